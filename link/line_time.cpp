// The line's time: ten bit times a character, at the port's speed.
#include "link/line_time.h"

#include "system/clock.h"

#include <algorithm>
#include <chrono>

void note_sending(serial_port& port, int n) {
  auto& by = port.line().sent_by;
  by = std::max(by, monotonic_clock::now()) +
       std::chrono::microseconds(static_cast<long>(n) * 10'000'000L / port.speed());
}

int char_times_ms(int chars, int speed) {
  return (chars * 10 * 1000 + speed - 1) / speed;
}
