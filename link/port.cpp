// The serial port, what every system does alike: moving and giving back the port, the
// line's clock, the arithmetic of the line time.
#include "link/port.h"
#include "system/clock.h"

#include <algorithm>

deadline after_ms(int ms) {
  return monotonic_clock::now() + std::chrono::milliseconds(ms);
}

int ms_left(deadline by) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(by - monotonic_clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

void serial_port::take(serial_port& other) noexcept {
  handle_ = other.handle_;
  speed_ = other.speed_;
  found_ = std::move(other.found_);
  line_ = other.line_;
  other.handle_ = closed;
}

serial_port& serial_port::operator=(serial_port&& other) noexcept {
  if (this != &other) {
    release();
    take(other);
  }
  return *this;
}

void note_sending(serial_port& port, int n) {
  auto& by = port.line().sent_by;
  by = std::max(by, monotonic_clock::now()) +
       std::chrono::microseconds(static_cast<long>(n) * 10'000'000L / port.speed());
}

int char_times_ms(int chars, int speed) {
  return (chars * 10 * 1000 + speed - 1) / speed;
}
