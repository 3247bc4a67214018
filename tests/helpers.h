// Small helpers that several test files share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// A text as the image holds it, its zero byte included.
inline bytes text(const std::string& s) {
  bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// A character with bit 7 set, as a comment's marker bit sets it.
inline uint8_t marked(char c) {
  return static_cast<uint8_t>(static_cast<uint8_t>(c) | 0x80);
}

// b placed into image from pos on.
inline void put(bytes& image, int pos, const bytes& b) {
  std::copy(b.begin(), b.end(), image.begin() + pos);
}

// The positions where two images differ, "" when they are equal.
inline std::string diff(const bytes& got, const bytes& want) {
  if (got.size() != want.size())
    return std::to_string(got.size()) + " bytes, not " + std::to_string(want.size());
  std::string d;
  char buf[48];
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) {
      std::snprintf(buf, sizeof buf, " [%zu] is 0x%02X, not 0x%02X;", i, got[i], want[i]);
      d += buf;
    }
  return d;
}

// How many requests (or other events) of one kind the device has heard.
inline int count_kind(const sim::device& d, sim::event_kind k) {
  const auto ev = d.events();
  return static_cast<int>(
      std::count_if(ev.begin(), ev.end(), [k](const sim::event& e) { return e.kind == k; }));
}

// The requests the device heard, in order: "R27" a read of address 27, "W29=26" a write
// of 26 to address 29.
inline std::vector<std::string> requests(const sim::device& d) {
  std::vector<std::string> r;
  for (const sim::event& e : d.events()) {
    if (e.kind == sim::event_kind::read) r.push_back("R" + std::to_string(e.addr));
    if (e.kind == sim::event_kind::write)
      r.push_back("W" + std::to_string(e.addr) + "=" + std::to_string(e.data));
  }
  return r;
}

// The program's last act on the wire is the whole leave sequence: the device is back in
// normal mode and the port was drained before it was closed. The device may still be
// taking the bytes in when the program has ended.
inline void expect_released(const sim::device& d) {
  std::string want;
  for (int i = 0; i < 160; ++i)
    want += "$GP";
  const bool left = d.wait_until([&](const sim::device& s) {
    const auto r = s.received();
    return r.size() >= want.size() &&
           std::string(r.end() - static_cast<long>(want.size()), r.end()) == want &&
           !s.programming();
  });
  EXPECT_TRUE(left) << "the device did not hear the leave sequence last";
}

// Files on disk, whole.
inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}
inline std::string as_text(const bytes& b) {
  return std::string(b.begin(), b.end());
}

} // namespace helpers
