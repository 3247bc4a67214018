#include "console/input.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace {

bool ended = false;   // a read has met the end of input
bool broken = false;  // a read has failed: standard input cannot be read

// Waits for standard input when it was left non-blocking by another program.
// False when a signal interrupted the wait.
bool wait_for_input() {
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  return poll(&p, 1, -1) >= 0 || errno != EINTR;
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
    char c;
    ssize_t r = read(STDIN_FILENO, &c, 1);
    // A signal ends the wait, so that the cycle sees why (an interrupt); standard
    // input has not ended.
    if (r < 0 && errno == EINTR) {
      buf[0] = '\0';
      return false;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for_input()) return false;
      continue;
    }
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
