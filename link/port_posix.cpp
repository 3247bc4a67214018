// The serial port on POSIX (Linux): opening it in raw mode for this program alone, the
// bounded byte wait and hand-over, giving it back.
//
// What is Linux's own here, and what another POSIX system would use instead: the
// low-latency request (TIOCGSERIAL, TIOCSSERIAL and ASYNC_LOW_LATENCY of
// <linux/serial.h>; macOS sets a USB adapter's latency with IOSSDATALAT, the BSDs
// have no such request), the device numbers of pseudo-terminals (major 136 to 143),
// and TIOCGEXCL, which tells whether another program set the exclusive mode.
#include "link/port.h"
#include "link/trace.h"
#include "system/clock.h"
#include "system/errno_kept.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

const char* const default_port = "/dev/ttyS0";

// What the opening found and changed, for the close to put back.
struct port_found {
  bool exclusive = false;       // this program set the terminal's exclusive mode
  bool latency_changed = false; // the low-latency request changed the driver's flags
  int flags_found = 0;          // the driver's serial flags before that
  struct termios settings {};   // the terminal settings before the opening
};

void port_found_free::operator()(port_found* f) const {
  delete f;
}

namespace {

// What the low-latency request did: whether it changed the driver's flags, those
// it found, and how it went, in words for the trace.
struct latency_request {
  bool changed = false;
  int found = 0;
  const char* how = "";
};

// Asks the driver to hand received bytes over at once: a USB serial adapter otherwise
// holds them until its latency timer runs out (16 ms on the common chips), and every
// exchange waits for one reply byte. A driver that refuses (a pseudo-terminal, EPERM,
// EINVAL, ENOTTY) is used as it is, without a word; errno is left as it was.
latency_request ask_low_latency(int fd) {
  const errno_kept kept;
  latency_request r;
  r.how = "low latency set";
  struct serial_struct ss;
  if (ioctl(fd, TIOCGSERIAL, &ss) < 0) {
    r.how = "no low latency: the driver has no serial flags";
  } else if ((ss.flags & ASYNC_LOW_LATENCY) != 0) {
    r.how = "low latency already on";
  } else {
    const int before = ss.flags;
    ss.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &ss) == 0)
      r = {true, before, r.how};
    else
      r.how = "no low latency: the driver refused it";
  }
  return r;
}

// Puts back the serial flags the low-latency request found.
void restore_latency(int fd, int flags) {
  const errno_kept kept;
  struct serial_struct ss;
  if (ioctl(fd, TIOCGSERIAL, &ss) == 0) {
    ss.flags = flags;
    ioctl(fd, TIOCSSERIAL, &ss);
  }
}

// Whether fd is the slave of a pseudo-terminal (the device numbers Linux gives them):
// a line without a speed, whose peer has every byte the moment it is written.
bool is_pseudo_terminal(int fd) {
  struct stat st;
  if (fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;
}

// Puts back the terminal settings the opening found, all but hang-up on close, which
// the opening cleared and which stays off: it would drop the modem lines at the
// close, and that resets some devices. On a pseudo-terminal the control flags (the
// speed, the character size) stay as the program set them: they mean nothing there,
// and its peer may not have taken the last bytes yet, which it reads at the speed
// in force then. errno is left as it was.
void restore_settings(int fd, struct termios found, bool pseudo) {
  const errno_kept kept;
  struct termios now;
  if (pseudo && tcgetattr(fd, &now) == 0) {
    found.c_cflag = now.c_cflag;
    cfsetispeed(&found, cfgetispeed(&now));
    cfsetospeed(&found, cfgetospeed(&now));
  }
  found.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  tcsetattr(fd, TCSANOW, &found);
}

// Gives up the exclusive mode, when this program set it, and closes fd without
// replacing errno: the caller reports the step that failed. On a pseudo-terminal, or
// a port that another process also keeps open, the exclusive mode would outlive the
// descriptor and lock out the next opening, so it is cleared before the close.
void give_up(int fd, bool exclusive) {
  const errno_kept kept;
  if (exclusive) ioctl(fd, TIOCNXCL);
  ::close(fd);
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
// refuses further openings by anyone without privileges. EBUSY when it is held,
// by a lock or by another program's exclusive mode (which a privileged opening
// passes, and must not take over); *exclusive tells whether this program set it.
int take_port(int fd, bool* exclusive) {
  *exclusive = false;
  if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
    if (errno == EWOULDBLOCK) errno = EBUSY;
    return -1;
  }
  int held = 0;
  if (ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0) {
    errno = EBUSY;
    return -1;
  }
  if (ioctl(fd, TIOCEXCL) < 0) return -1;
  *exclusive = true;
  return 0;
}

speed_t speed_code(int speed) {
  return speed == 9600 ? B9600 : B4800;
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

// Waits until the line has sent every byte handed to it, by its own clock: the driver
// counts a byte as sent once it is in the transmitter (a pseudo-terminal, at once),
// and a speed changed before the last of them is out would garble them.
void wait_sent(const serial_port& port) {
  while (monotonic_clock::now() < port.line().sent_by) {
    const auto left =
        std::chrono::ceil<std::chrono::microseconds>(port.line().sent_by - monotonic_clock::now());
    usleep(static_cast<useconds_t>(std::clamp<long>(left.count(), 1, 100'000)));
  }
}

// The descriptor of an open port.
int fd_of(const serial_port& port) {
  return static_cast<int>(port.handle());
}

} // namespace

opening open_line(const char* path, int speed) {
  opening o;
  // O_NOCTTY: a program without a controlling terminal (started by a service
  // manager or under setsid) would otherwise acquire the port as one, and a
  // hang-up of the port would then end it with SIGHUP instead of ending a cycle.
  // O_NONBLOCK: every wait on the port is a bounded poll, never a blocked call.
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return o;
  if (is_own_terminal(fd)) {
    ::close(fd);
    o.own_terminal = true;
    errno = EBUSY;
    return o;
  }
  bool exclusive = false;
  struct termios t;
  if (take_port(fd, &exclusive) < 0 || tcgetattr(fd, &t) < 0) {
    give_up(fd, exclusive);
    return o;
  }
  const struct termios found = t;
  o.speed_tried = true;
  make_raw(t, speed_code(speed));
  if (tcsetattr(fd, TCSANOW, &t) < 0) {
    give_up(fd, exclusive);
    return o;
  }
  // Last, so that no failure above has to undo it.
  const latency_request latency = ask_low_latency(fd);
  serial_port& p = o.port;
  p.handle_ = fd;
  p.speed_ = speed;
  p.found_.reset(new port_found{exclusive, latency.changed, latency.found, found});
  if (wire_trace) trace_opened(path, latency.how, speed);
  return o;
}

void serial_port::close_line() {
  if (!is_open()) return;
  // The leave sequence must reach the device before the port goes away, and before
  // the settings found go back, the speed among them.
  const int fd = fd_of(*this);
  const bool pseudo = is_pseudo_terminal(fd);
  drain(*this);
  if (!pseudo) wait_sent(*this);
  restore_settings(fd, found_->settings, pseudo);
  if (found_->latency_changed) restore_latency(fd, found_->flags_found);
  if (wire_trace) trace_closed();
  give_up(fd, found_->exclusive);
  handle_ = closed;
  found_.reset();
}

int wait_for_byte(serial_port& port, uint8_t* b, int ms) {
  const int fd = fd_of(port);
  // A signal that comes between the caller's test of link_stop and the wait is seen
  // when the wait ends: a reply ends it within milliseconds, the bound at the latest.
  // (Holding the signals back around the test, as the console's unbounded wait does,
  // would cost two more system calls on every exchange.)
  struct pollfd p = {fd, POLLIN, 0};
  const int r = poll(&p, 1, ms);
  if (r <= 0) return r; // EINTR among the failures: link_stop decides
  errno = 0;
  const ssize_t n = read(fd, b, 1);
  if (n == 1) return 1;
  if (n < 0 && errno == EINTR) return -1;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (n == 0 || errno == 0) errno = EIO;
  return -1;
}

long write_some(serial_port& port, const uint8_t* bytes, size_t n) {
  const ssize_t w = write(fd_of(port), bytes, n);
  if (w >= 0) return static_cast<long>(w);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

int wait_for_room(serial_port& port, int ms) {
  struct pollfd p = {fd_of(port), POLLOUT, 0};
  return poll(&p, 1, ms) < 0 && errno != EINTR ? -1 : 0;
}

int output_queued(const serial_port& port) {
  int queued = 0;
  return ioctl(fd_of(port), TIOCOUTQ, &queued) == 0 ? queued : -1;
}

void drop_output(const serial_port& port) {
  tcflush(fd_of(port), TCOFLUSH);
}

void line_discard_input(const serial_port& port) {
  tcflush(fd_of(port), TCIFLUSH);
}

bool line_input_waiting(const serial_port& port) {
  int queued = 0;
  return ioctl(fd_of(port), FIONREAD, &queued) == 0 && queued > 0;
}

void pause_us(int us) {
  usleep(static_cast<useconds_t>(us));
}
