#include "console/input.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

volatile std::sig_atomic_t input_stop = 0;

namespace {

bool ended = false;   // a read has met the end of input
bool broken = false;  // a read has failed: standard input cannot be read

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

}  // namespace

bool input_ended() { return ended; }

bool read_line(char* buf, size_t limit) {
  buf[0] = '\0';
  // Nobody would see the prompt: no wait for an answer to it.
  if (std::fflush(stdout) == EOF) return false;
  // A failed read counts as an empty line, once: a descriptor that cannot be read
  // fails again at once, and taking every failure as a line would run the command
  // loop round without end. From then on standard input counts as ended.
  if (broken) return false;
  // One byte per read: a pipe or file hands over everything it has, and taking
  // more than this line would steal the next prompt's answer.
  size_t n = 0;
  while (n < limit) {
    // A signal ends the wait, so that the cycle sees why (an interrupt); standard
    // input has not ended.
    if (!wait_for_input()) {
      buf[0] = '\0';
      errno = EINTR;
      return false;
    }
    char c;
    ssize_t r = read(STDIN_FILENO, &c, 1);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r < 0) {
      broken = ended = true;
      return true;
    }
    if (r == 0) {
      ended = true;
      if (n == 0) return false;
      break;  // a last line without its line end
    }
    buf[n++] = c;
    if (c == '\n') break;
  }
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) --n;
  buf[n] = '\0';
  return true;
}
