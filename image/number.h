// The number rule of the command loop's value lines.
#pragma once

#include <cstdint>

// A typed number: its value modulo 256, and whether it is greater than 5.
struct number {
  uint8_t low;
  bool above_five;
};

// Leading white space, one optional sign, decimal digits up to the first other
// character; no digits give 0. Any number of digits is safe.
number parse_number(const char* text);
