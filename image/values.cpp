/*
 * Checks typed text and decodes the SSID byte, with no state kept between calls. The parsers build
 * on one another: byte_value narrows whole_number, which trims through trim_blanks, and
 * is_call_sign hands its tail to is_ssid.
 */
#include "image/values.h"

#include <climits>
#include <cstring>

#include "image/encoders.h"
#include "image/image.h"

namespace {

constexpr int ssid_max = 15;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// "0" to "15": the digits of an SSID, as a call sign's tail after its "-".
bool is_ssid(std::string_view s) {
  if (s.empty() || s.size() > 2) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  if (s.size() == 2 && s[0] == '0') return false;
  const int n = s.size() == 1 ? s[0] - '0' : (s[0] - '0') * 10 + (s[1] - '0');
  return n <= ssid_max;
}

} // namespace

std::optional<int> ssid_of(uint8_t b) {
  // Both bytes lose bit 0 before the subtraction, so 0x74 and 0x75 both give 10. The difference is
  // an int and goes negative for bytes below the range.
  const int n = ((b >> 1) - (layout::ssid_none >> 1));
  if (n < 0 || n > ssid_max) return std::nullopt;
  return n;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back()))
    text.remove_suffix(1);
  return text;
}

std::optional<long> whole_number(std::string_view text) {
  text = trim_blanks(text);
  if (text.empty()) return std::nullopt;
  long n = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const int d = c - '0';
    // Compares before multiplying, so the sum never overflows. Once n is LONG_MAX it stays there,
    // yet the loop goes on, so a letter after a long run of digits is still refused.
    n = n > (LONG_MAX - d) / 10 ? LONG_MAX : n * 10 + d;
  }
  return n;
}

std::optional<uint8_t> byte_value(std::string_view text) {
  const std::optional<long> n = whole_number(text);
  if (!n || *n > UINT8_MAX) return std::nullopt;
  return static_cast<uint8_t>(*n);
}

bool is_printable(unsigned char c) {
  return c >= 0x20 && c <= 0x7E;
}

std::optional<char> single_character(std::string_view text) {
  if (text.empty() || !is_printable(static_cast<unsigned char>(text[0]))) return std::nullopt;
  // Only what follows is trimmed: a blank may be the character itself.
  if (!trim_blanks(text.substr(1)).empty()) return std::nullopt;
  return text[0];
}

bool is_call_sign(std::string_view text) {
  const size_t dash = text.find('-');
  // Without a dash, npos makes this the whole text. The first dash splits, so A-1-2 leaves the
  // tail 1-2, which is_ssid refuses as too long.
  const std::string_view call = text.substr(0, dash);
  if (call.empty() || call.size() > static_cast<size_t>(layout::address_chars)) return false;
  for (char c : call)
    if (!is_digit(c) && !is_letter(c)) return false;
  return dash == std::string_view::npos || is_ssid(text.substr(dash + 1));
}

bool is_printable_text(std::string_view text) {
  for (char c : text)
    if (!is_printable(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_printable_text(std::string_view text, size_t max) {
  return text.size() <= max && is_printable_text(text);
}

bool is_gps_text(std::string_view text) {
  // An escape is two characters for one byte, so a longer text cannot come to 55.
  char typed[2 * layout::gps_config_max + 1];
  // Must come before the copy: it bounds text to what typed holds beside the terminator, and it
  // refuses a null byte, which would end the count early.
  if (!is_printable_text(text, sizeof typed - 1)) return false;
  std::memcpy(typed, text.data(), text.size());
  typed[text.size()] = '\0';
  return gps_config_length(typed) <= static_cast<size_t>(layout::gps_config_max);
}

size_t unknown_escape(std::string_view text) {
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '\\') continue;
    // The end is tested first, so nothing past the text is read. In \\q the first two characters
    // pass as a pair and the result is npos; in \q it is 0.
    if (k + 1 == text.size() || escaped(text[k + 1]) == 0) return k;
    ++k; // the escape's second character starts nothing
  }
  return std::string_view::npos;
}
