#include "console/input.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {
bool ended = false;
}

bool input_ended() { return ended; }

bool read_line(char* buf, size_t limit) {
  std::fflush(stdout);
  // One byte per read: a pipe or file hands over everything it has, and taking
  // more than this line would steal the next prompt's answer.
  size_t n = 0;
  while (n < limit) {
    char c;
    ssize_t r = read(STDIN_FILENO, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      n = 0;  // a failed read counts as an empty line
      break;
    }
    if (r == 0) {
      if (n == 0) {
        ended = true;
        buf[0] = '\0';
        return false;
      }
      break;  // a last line without its line end
    }
    buf[n++] = c;
    if (c == '\n') break;
  }
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) --n;
  buf[n] = '\0';
  return true;
}
