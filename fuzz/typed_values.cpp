// The checks of typed values (whole_number, byte_value, single_character,
// is_call_sign) over arbitrary bytes.
//
// The input (a zero byte in it ends the line there) is the value line. Each reference
// is written from the rule as the user reads it: whole_number compares the digit
// string with the largest long's as text, so it needs no arithmetic that could
// overflow; the call sign is matched by a regular expression.
#include <climits>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "image/values.h"

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t';
}

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b]))
    ++b;
  while (e > b && blank(s[e - 1]))
    --e;
  return s.substr(b, e - b);
}

std::optional<long> whole_reference(const std::string& line) {
  const std::string t = trimmed(line);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const size_t lead = t.find_first_not_of('0');
  const std::string digits = lead == std::string::npos ? "0" : t.substr(lead);
  const std::string top = std::to_string(LONG_MAX);
  if (digits.size() > top.size() || (digits.size() == top.size() && digits > top)) return LONG_MAX;
  return std::stol(digits);
}

std::optional<char> character_reference(const std::string& line) {
  if (line.empty() || line[0] < 0x20 || line[0] > 0x7E) return std::nullopt;
  for (size_t i = 1; i < line.size(); ++i)
    if (!blank(line[i])) return std::nullopt;
  return line[0];
}

bool call_reference(const std::string& line) {
  static const std::regex call("[A-Za-z0-9]{1,6}(-([0-9]|1[0-5]))?");
  return std::regex_match(line, call);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  const std::string line(p, strnlen(p, size));
  const std::string_view text(line);

  const std::optional<long> n = whole_number(text);
  FUZZ_CHECK(n == whole_reference(line));
  const std::optional<uint8_t> b = byte_value(text);
  FUZZ_CHECK(b.has_value() == (n.has_value() && *n <= 255));
  FUZZ_CHECK(!b || *b == *n);
  FUZZ_CHECK(single_character(text) == character_reference(line));
  FUZZ_CHECK(is_call_sign(text) == call_reference(line));
  return 0;
}
