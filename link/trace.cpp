// The wire trace, written by the port code's one place of writing and one of reading.
#include "link/trace.h"

#include "link/serial_port.h"
#include "system/clock.h"
#include "system/error_words.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

bool wire_trace = false;

namespace {

void (*before_each_line)() = nullptr;

constexpr size_t line_max = 16; // bytes on one line

monotonic_clock::time_point opened_at;
int line_speed = 0; // of the port opened last

// The write being counted: its bytes, how often it came again, and when last.
struct repeated_write {
  uint8_t bytes[line_max];
  size_t n = 0;
  long again = 0;
  monotonic_clock::time_point last;
} rw;

// Bytes received and not yet written out, and when the first of them came.
struct gathered {
  uint8_t bytes[line_max];
  size_t n = 0;
  monotonic_clock::time_point first;
} got;

// One line at a time, written whole: standard error is unbuffered, and a line in
// pieces could be split by the program's other output.
struct line {
  char text[320];
  size_t n = 0;
  void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // What the program asked for before each line first (standard output's flush).
  void out() {
    if (before_each_line != nullptr) before_each_line();
    std::fwrite(text, 1, n, stderr);
  }
};

void line::add(const char* format, ...) {
  if (n >= sizeof text) return;
  va_list ap;
  va_start(ap, format);
  const int r = std::vsnprintf(text + n, sizeof text - n, format, ap);
  va_end(ap);
  if (r > 0) n = std::min(sizeof text - 1, n + static_cast<size_t>(r));
}

line stamped(monotonic_clock::time_point at) {
  line l;
  const double ms = std::chrono::duration<double, std::milli>(at - opened_at).count();
  l.add("trace %9.3f ms  %d baud  ", ms, line_speed);
  return l;
}

void add_bytes(line& l, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    l.add("%s%02x", i ? " " : "", b[i]);
  l.add("  \"");
  for (size_t i = 0; i < n; ++i)
    l.add("%c", b[i] >= 0x20 && b[i] < 0x7f ? b[i] : '.');
  l.add("\"\n");
}

// Ends the count of a repeated write, if it came again at all.
void end_repeats() {
  if (rw.again > 0) {
    line l = stamped(rw.last);
    l.add("sent the same %ld time%s more\n", rw.again, rw.again == 1 ? "" : "s");
    l.out();
  }
  rw.n = 0;
  rw.again = 0;
}

void end_gathered() {
  if (got.n == 0) return;
  line l = stamped(got.first);
  l.add("got  ");
  add_bytes(l, got.bytes, got.n);
  l.out();
  got.n = 0;
}

} // namespace

void start_wire_trace(void (*before_line)()) {
  wire_trace = true;
  before_each_line = before_line;
}

void trace_opened(const char* path, const char* latency, int speed) {
  opened_at = monotonic_clock::now();
  line_speed = speed;
  rw = {};
  got = {};
  line l = stamped(opened_at);
  l.add("opened %s, %s\n", path, latency);
  l.out();
}

void trace_sent(const uint8_t* bytes, size_t n) {
  const auto now = monotonic_clock::now();
  end_gathered();
  if (n > 0 && n == rw.n && std::memcmp(bytes, rw.bytes, n) == 0) {
    ++rw.again;
    rw.last = now;
    return;
  }
  end_repeats();
  line l = stamped(now);
  l.add("sent ");
  add_bytes(l, bytes, std::min(n, line_max));
  l.out();
  if (n <= line_max) {
    std::memcpy(rw.bytes, bytes, n);
    rw.n = n;
  }
}

void trace_got(uint8_t b) {
  const auto now = monotonic_clock::now();
  end_repeats();
  if (got.n == 0) got.first = now;
  got.bytes[got.n++] = b;
  if (got.n == line_max) end_gathered();
}

bool trace_gathering() {
  return got.n > 0;
}

void trace_burst_over() {
  end_gathered();
}

void trace_nothing(int ms) {
  end_repeats();
  end_gathered();
  line l = stamped(monotonic_clock::now());
  l.add("nothing came for %d ms\n", ms);
  l.out();
}

void trace_failed(int e) {
  end_repeats();
  end_gathered();
  line l = stamped(monotonic_clock::now());
  l.add("read failed: %s\n", error_text(e));
  l.out();
}

void trace_closed() {
  end_repeats();
  end_gathered();
  line l = stamped(monotonic_clock::now());
  l.add("closed\n");
  l.out();
}
