// The standard streams on POSIX: descriptors 0, 1 and 2.
#include "console/streams.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Waits until standard input has something to read (or has ended or failed, which
// the read then tells). False when input_stop is set or a signal ended the wait.
// Signals are held back while the flag is tested and let in only inside the wait,
// so that one that comes just before the wait ends it instead of being missed.
bool wait_for_input() {
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  const bool stopped = input_stop != 0 || (ppoll(&p, 1, nullptr, &before) < 0 && errno == EINTR);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return !stopped;
}

} // namespace

bool prepare_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower ones are open by now, so this takes fd itself.
    if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) < 0) return false;
  }
  return true;
}

void restore_streams() {}

char** arguments_in_utf8(int, char** argv) {
  return argv;
}

bool input_is_terminal() {
  return isatty(STDIN_FILENO) != 0;
}

bool error_is_terminal() {
  return isatty(STDERR_FILENO) != 0;
}

bool error_redraws_in_place() {
  const char* term = std::getenv("TERM");
  return error_is_terminal() && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

// A terminal in its usual line mode hands over one line per read, whatever ended it:
// Enter, or Ctrl-D after some bytes.
bool input_is_line_terminal() {
  struct termios t;
  return tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ICANON) != 0;
}

bool input_echoes_control_keys() {
  struct termios t;
  return tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ISIG) != 0 && (t.c_lflag & ECHO) != 0 &&
         (t.c_lflag & ECHOCTL) != 0;
}

long read_input(char* p, size_t n) {
  for (;;) {
    if (!wait_for_input()) return read_interrupted;
    ssize_t r = read(STDIN_FILENO, p, n);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return static_cast<long>(r);
  }
}

int flush_standard_output() {
  if (std::fflush(stdout) != EOF) return 0;
  return errno != 0 ? errno : EIO;
}

bool output_reader_gone() {
  // A pipe whose reader has gone reports an error condition to a poll for writing.
  struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}
