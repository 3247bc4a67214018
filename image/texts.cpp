/*
 * Turns a seven-byte address field into characters and an SSID, and makes byte strings fit to
 * print. read_address keeps the padding blanks, and call_sign drops them only in the copy it
 * returns, so the stored text stays as read.
 */
#include "image/texts.h"

#include "image/image.h"
#include "image/values.h"

#include <cstdio>

address_text read_address(const uint8_t* field) {
  address_text a;
  for (int k = 0; k < layout::address_chars; ++k)
    a.call += static_cast<char>(field[k] >> 1);
  const uint8_t ssid_byte = field[layout::address_chars];
  const auto ssid = ssid_of(ssid_byte);
  a.ssid = ssid ? std::to_string(*ssid) : std::string(1, static_cast<char>(ssid_byte >> 1));
  return a;
}

std::string address_text::call_sign() const {
  std::string s = call;
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  s += '-';
  s += ssid;
  return s;
}

std::string shown_text(std::string_view text, std::string_view kept) {
  std::string s;
  for (char c : text) {
    // Unsigned, so that a byte such as 0xE9 prints as \xE9; a negative char would be widened and
    // fill hex with F digits.
    const auto u = static_cast<unsigned char>(c);
    if (is_printable(u) || kept.find(c) != std::string_view::npos) {
      s += c;
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", u);
    s += hex;
  }
  return s;
}

std::string escaped_text(std::string_view text) {
  std::string s;
  for (char c : text) {
    switch (c) {
    case '\\': s += "\\\\"; break;
    case '\r': s += "\\r"; break;
    case '\n': s += "\\n"; break;
    case '\t': s += "\\t"; break;
    default: s += c;
    }
  }
  return s;
}
