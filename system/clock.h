// The one clock of the program's waits, deadlines and time stamps: the monotonic clock,
// which no change of the system's time moves, so that a bound is never stretched.
#pragma once

#include <chrono>

using monotonic_clock = std::chrono::steady_clock;
