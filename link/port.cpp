// The serial port: opening it in raw mode, the bounded byte wait, closing it.
#include "link/link.h"
#include "link/port.h"
#include "link/trace.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

int baud = 1;

namespace {

// The serial flags the driver had when the port was opened, to be put back before it
// is closed; fd is -1 when nothing was changed. One port is open at a time.
struct found_flags {
  int fd = -1;
  int flags = 0;
} found;

// Asks the driver to hand received bytes over at once: a USB serial adapter otherwise
// holds them until its latency timer runs out (16 ms on the common chips), and every
// exchange waits for one reply byte. A driver that refuses (a pseudo-terminal, EPERM,
// EINVAL, ENOTTY) is used as it is, without a word; errno is left as it was. The
// result says how it went, for the wire trace.
const char* ask_low_latency(int fd) {
  const int e = errno;
  const char* how = "low latency set";
  struct serial_struct ss;
  if (ioctl(fd, TIOCGSERIAL, &ss) < 0) {
    how = "no low latency: the driver has no serial flags";
  } else if ((ss.flags & ASYNC_LOW_LATENCY) != 0) {
    how = "low latency already on";
  } else {
    const int before = ss.flags;
    ss.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &ss) == 0)
      found = {fd, before};
    else
      how = "no low latency: the driver refused it";
  }
  errno = e;
  return how;
}

// Whether more received bytes wait to be read, for the trace to keep a burst on one
// line; errno is left as it was.
bool more_waiting(int fd) {
  const int e = errno;
  int n = 0;
  const bool more = ioctl(fd, FIONREAD, &n) == 0 && n > 0;
  errno = e;
  return more;
}

// Puts back the flags ask_low_latency found, if it changed them.
void restore_latency(int fd) {
  if (found.fd != fd) return;
  const int e = errno;
  struct serial_struct ss;
  if (ioctl(fd, TIOCGSERIAL, &ss) == 0) {
    ss.flags = found.flags;
    ioctl(fd, TIOCSSERIAL, &ss);
  }
  found = {};
  errno = e;
}

// Closes fd without replacing errno: the caller reports the step that failed.
void close_keeping_errno(int fd) {
  int e = errno;
  close(fd);
  errno = e;
}

// The port settings, in one place: start from what the port had, clear what raw
// mode clears, then replace the control word whole.
void make_raw(struct termios& t, speed_t speed) {
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // 8N1, receiver on, modem lines ignored, no flow control, no hang-up on close.
  t.c_cflag = CS8 | CREAD | CLOCAL | speed;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
}

}  // namespace

int init_serial(const char* path) {
  baud = baud ? 0 : 1;
  // O_NOCTTY: a program without a controlling terminal (started by a service
  // manager or under setsid) would otherwise acquire the port as one, and a
  // hang-up of the port would then end it with SIGHUP instead of ending a cycle.
  int fd = open(path, O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  struct termios t;
  if (tcgetattr(fd, &t) < 0) {
    close_keeping_errno(fd);
    return -1;
  }
  std::printf("Trying %d baud.\n", baud ? 9600 : 4800);
  make_raw(t, baud ? B9600 : B4800);
  if (tcsetattr(fd, TCSANOW, &t) < 0) {
    close_keeping_errno(fd);
    return -1;
  }
  const char* latency = ask_low_latency(fd);  // last, so that no failure above has to undo it
  if (wire_trace) trace_opened(path, latency);
  return fd;
}

void close_serial(int fd) {
  // The leave sequence must reach the device before the port goes away.
  while (tcdrain(fd) < 0 && errno == EINTR) {
  }
  restore_latency(fd);
  if (wire_trace) trace_closed();
  close(fd);
}

int read_byte(int fd, uint8_t* b, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left < 0) left = 0;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) {
      if (clock::now() < deadline) continue;
      if (wire_trace) trace_nothing(timeout_ms);
      errno = ETIMEDOUT;
      return -1;
    }
    errno = 0;
    ssize_t n = read(fd, b, 1);
    if (n == 1) {
      if (wire_trace) trace_got(*b, more_waiting(fd));
      return 0;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == 0) errno = EIO;
    if (wire_trace) trace_failed(errno);
    return -1;
  }
}

void send_bytes(int fd, const uint8_t* bytes, size_t n) {
  if (wire_trace) trace_sent(bytes, n);
  ssize_t r = write(fd, bytes, n);
  (void)r;
}

void discard_input(int fd) { tcflush(fd, TCIFLUSH); }

int char_times_ms(int chars) {
  const int bits_per_second = baud ? 9600 : 4800;
  return (chars * 10 * 1000 + bits_per_second - 1) / bits_per_second;
}
