// The one clock of the program's waits, deadlines and time stamps: the monotonic clock,
// which no change of the system's time moves, so that a bound is never stretched.
#pragma once

#include <chrono>

using monotonic_clock = std::chrono::steady_clock;
using deadline = monotonic_clock::time_point;

// The moment ms milliseconds from now.
inline deadline after_ms(int ms) {
  return monotonic_clock::now() + std::chrono::milliseconds(ms);
}

// Milliseconds left until by, rounded up, and never below 0: what a wait in whole
// milliseconds (poll, select, a time-out of the system's) is given.
inline int ms_left(deadline by) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(by - monotonic_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}
