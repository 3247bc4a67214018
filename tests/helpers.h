// Small helpers that several test files share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace helpers {

using bytes = std::vector<uint8_t>;

// The console's line limits, in bytes: a choice line, a value line, the wait for Enter
// (and the help screen's wait).
inline constexpr size_t choice_limit = 79;
inline constexpr size_t value_limit = 129;
inline constexpr size_t enter_limit = 80;

// The paths the paradigm switch writes, as address fields: RELAY with SSID 0, WIDE1-1.
inline const bytes relay = {0xA4, 0x8A, 0x98, 0x82, 0xB2, 0x40, 0x60};
inline const bytes wide1_1 = {0xAE, 0x92, 0x88, 0x8A, 0x62, 0x40, 0x62};

// The events of one kind, in the order heard.
inline std::vector<sim::event> of_kind(const std::vector<sim::event>& ev, sim::event_kind k) {
  std::vector<sim::event> out;
  std::copy_if(ev.begin(), ev.end(), std::back_inserter(out),
               [k](const sim::event& e) { return e.kind == k; });
  return out;
}

// A simulated device of size bytes, every other option as it comes.
inline sim::options device_of(int size) {
  sim::options o;
  o.size = size;
  return o;
}

// A typed line as it can be read in a failure message: in quotes, every byte that is no
// printable character (and the backslash) as \xNN.
inline std::string shown(const std::string& s) {
  std::string r;
  char buf[8];
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      r += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      r += buf;
    }
  }
  return "\"" + r + "\"";
}

} // namespace helpers
