// Console line input, the same on every system: the lines taken from what the system's
// reads of standard input hand over (console/streams.h).
#include "console/input.h"

#include "console/streams.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

volatile std::sig_atomic_t input_stop = 0;

namespace {

bool broken = false;     // a read has failed: standard input cannot be read
bool last_ended = false; // the last read_line call met the end of input or failed

// What taking one line came to.
enum class taken { line, end, failure, interrupted };

taken failed_read(long r) {
  return r == read_interrupted ? taken::interrupted : taken::failure;
}

// From a terminal: one read is the line; what is past the limit is dropped. The
// terminal's line buffer holds 4096 bytes, so one read of that size takes the whole
// line; a longer read result without its line end is followed to its end all the same.
taken take_from_terminal(char* buf, size_t limit, size_t& n) {
  char line[4096];
  long r = read_input(line, sizeof line);
  if (r < 0) return failed_read(r);
  if (r == 0) return taken::end;
  n = std::min(static_cast<size_t>(r), limit);
  std::memcpy(buf, line, n);
  while (static_cast<size_t>(r) == sizeof line && line[r - 1] != '\n') {
    r = read_input(line, sizeof line);
    if (r < 0) return failed_read(r);
    if (r == 0) break;
  }
  return taken::line;
}

// From a pipe, a file or a socket: one byte per read, since such input hands over
// everything it has, and taking more than this line would steal the next prompt's
// answer. The bytes past the limit are read up to the line feed and dropped, so that
// the rest of an over-long line never runs as the next command or value.
taken take_from_stream(char* buf, size_t limit, size_t& n) {
  for (;;) {
    char c;
    long r = read_input(&c, 1);
    if (r < 0) return failed_read(r);
    if (r == 0) return taken::end;
    if (n < limit) buf[n++] = c;
    if (c == '\n') return taken::line;
  }
}

} // namespace

bool read_met_end() {
  return last_ended;
}

bool read_line(char* buf, size_t limit) {
  buf[0] = '\0';
  last_ended = false;
  // Nobody would see the prompt: no wait for an answer to it.
  if (std::fflush(stdout) == EOF) return false;
  // A failed read counts as an empty line, once: a descriptor that cannot be read
  // fails again at once, and taking every failure as a line would run the command
  // loop round without end. From then on standard input counts as ended.
  if (broken) {
    last_ended = true;
    return false;
  }
  size_t n = 0;
  // A line terminal hands over one line per read, whatever ended it: read byte by
  // byte, a line ended by Ctrl-D would run on into the next one.
  const taken t = input_is_line_terminal() ? take_from_terminal(buf, limit, n)
                                           : take_from_stream(buf, limit, n);
  if (t == taken::interrupted) {
    // A signal ended the wait, so that the cycle sees why (an interrupt); standard
    // input has not ended, and the bytes of the line so far go with it.
    buf[0] = '\0';
    errno = EINTR;
    return false;
  }
  if (t == taken::failure) {
    // The bytes this line had so far are dropped with it: a line cut short by a
    // failed read is no line the user finished.
    broken = last_ended = true;
    buf[0] = '\0';
    return true;
  }
  if (t == taken::end) {
    last_ended = true;
    if (n == 0) return false; // else a last line without its line end
  }
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
    --n;
  buf[n] = '\0';
  return true;
}
