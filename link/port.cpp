// The serial port: opening it in raw mode for this program alone, the bounded byte
// wait and hand-over, closing it.
#include "link/link.h"
#include "link/port.h"
#include "link/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

int baud = 1;
volatile std::sig_atomic_t link_stop = 0;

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

// For the trace: the bytes of a burst come close together, so a wait that stays
// quiet for trace_gap_ms ends the burst's line. It takes the first part of the wait,
// never more than the wait's own bound, which therefore holds as without the trace.
void end_quiet_burst(int fd, int timeout_ms) {
  const int e = errno;
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, std::min(trace_gap_ms, timeout_ms)) == 0) trace_burst_over();
  errno = e;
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

using clock = std::chrono::steady_clock;

// Milliseconds left until by, rounded up, and never below 0.
int ms_left(deadline by) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(by - clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// Gives up the exclusive mode and closes fd without replacing errno: the caller
// reports the step that failed. On a pseudo-terminal, or a port that another
// process also keeps open, the exclusive mode would outlive the descriptor and lock
// out the next opening, so it is cleared before every close.
void give_up(int fd) {
  int e = errno;
  ioctl(fd, TIOCNXCL);
  close(fd);
  errno = e;
}

// Whether fd is the terminal this program runs in: the same device as standard
// input, output or error, or the controlling terminal under any name (/dev/tty).
// Raw mode and leave bursts there would take the user's own keyboard away.
bool is_own_terminal(int fd) {
  struct stat port;
  if (!isatty(fd) || fstat(fd, &port) < 0) return false;
  for (int s = STDIN_FILENO; s <= STDERR_FILENO; ++s) {
    struct stat st;
    if (isatty(s) && fstat(s, &st) == 0 && st.st_rdev == port.st_rdev) return true;
  }
  const pid_t sid = tcgetsid(fd);
  return sid >= 0 && sid == getsid(0);
}

// Takes the port for this program alone: a lock that every cooperating program
// (a second pinfinch among them) sees, and the terminal's exclusive mode, which
// refuses further openings by anyone without privileges. EBUSY when it is held.
int take_port(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
    if (errno == EWOULDBLOCK) errno = EBUSY;
    return -1;
  }
  return ioctl(fd, TIOCEXCL);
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

// Waits until the line has sent what was written, for at most its line time and
// the reply bound. A line that stops taking bytes has the rest thrown away, since
// the close would otherwise wait for them too.
void drain(int fd) {
  int queued = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) < 0 || queued <= 0) return;
  const deadline by = after_ms(char_times_ms(queued) + reply_timeout_ms);
  const useconds_t step = static_cast<useconds_t>(std::clamp(char_times_ms(8), 1, 10)) * 1000;
  while (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
    if (clock::now() >= by) {
      tcflush(fd, TCOFLUSH);
      return;
    }
    usleep(step);  // a signal only ends one step early
  }
}

}  // namespace

deadline after_ms(int ms) { return clock::now() + std::chrono::milliseconds(ms); }

int init_serial(const char* path) {
  baud = baud ? 0 : 1;
  // O_NOCTTY: a program without a controlling terminal (started by a service
  // manager or under setsid) would otherwise acquire the port as one, and a
  // hang-up of the port would then end it with SIGHUP instead of ending a cycle.
  // O_NONBLOCK: every wait on the port is a bounded poll, never a blocked call.
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (is_own_terminal(fd)) {
    close(fd);
    errno = EBUSY;
    return -1;
  }
  struct termios t;
  if (take_port(fd) < 0 || tcgetattr(fd, &t) < 0) {
    give_up(fd);
    return -1;
  }
  std::printf("Trying %d baud.\n", baud ? 9600 : 4800);
  make_raw(t, baud ? B9600 : B4800);
  if (tcsetattr(fd, TCSANOW, &t) < 0) {
    give_up(fd);
    return -1;
  }
  const char* latency = ask_low_latency(fd);  // last, so that no failure above has to undo it
  if (wire_trace) trace_opened(path, latency);
  return fd;
}

void close_serial(int fd) {
  // The leave sequence must reach the device before the port goes away.
  drain(fd);
  restore_latency(fd);
  if (wire_trace) trace_closed();
  give_up(fd);
}

int read_byte(int fd, uint8_t* b, int timeout_ms) {
  const deadline by = after_ms(timeout_ms);
  if (wire_trace && trace_gathering()) end_quiet_burst(fd, timeout_ms);
  for (;;) {
    if (link_stop) {
      errno = EINTR;
      return -1;
    }
    // A signal that comes between the test above and the wait is seen when the wait
    // ends: a reply ends it within milliseconds, the bound at the latest. (Holding
    // the signals back around the test, as the console's unbounded wait does, would
    // cost two more system calls on every exchange.)
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, ms_left(by));
    if (r < 0) {
      if (errno == EINTR) continue;  // link_stop decides
      return -1;
    }
    if (r == 0) {
      if (clock::now() < by) continue;
      if (wire_trace) trace_nothing(timeout_ms);
      errno = ETIMEDOUT;
      return -1;
    }
    errno = 0;
    ssize_t n = read(fd, b, 1);
    if (n == 1) {
      if (wire_trace) trace_got(*b);
      return 0;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n == 0 || errno == 0) errno = EIO;
    if (wire_trace) trace_failed(errno);
    return -1;
  }
}

int send_bytes(int fd, const uint8_t* bytes, size_t n, deadline by, bool stoppable) {
  size_t done = 0;
  while (done < n) {
    if (stoppable && link_stop) {
      errno = EINTR;
      return -1;
    }
    ssize_t w = write(fd, bytes + done, n - done);
    if (w > 0) {
      if (wire_trace) trace_sent(bytes + done, static_cast<size_t>(w));
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    // The line takes nothing more for now: wait for room until the deadline.
    if (clock::now() >= by) {
      errno = ETIMEDOUT;
      return -1;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, ms_left(by)) < 0 && errno != EINTR) return -1;
  }
  return 0;
}

void discard_input(int fd) { tcflush(fd, TCIFLUSH); }

int char_times_ms(int chars) {
  const int bits_per_second = baud ? 9600 : 4800;
  return (chars * 10 * 1000 + bits_per_second - 1) / bits_per_second;
}
