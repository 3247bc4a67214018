// parse_number, the number rule of the command loop, over arbitrary bytes.
//
// The input (a zero byte in it ends the line there) is the value line. The reference
// takes the low byte from the last eight digits alone (10^8 is a multiple of 256, so
// the digits before them add nothing modulo 256) and judges "greater than 5" by the
// digit string itself, however long it is.
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "image/number.h"
#include "fuzz/fuzz.h"

namespace {

number reference(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0)
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t first = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) != 0)
    ++i;
  std::string digits = s.substr(first, i - first);

  unsigned long long tail = 0;
  for (size_t k = digits.size() > 8 ? digits.size() - 8 : 0; k < digits.size(); ++k)
    tail = tail * 10 + static_cast<unsigned>(digits[k] - '0');
  unsigned low = static_cast<unsigned>(tail % 256);
  if (negative) low = (256 - low) % 256;

  size_t lead = digits.find_first_not_of('0');
  std::string value = lead == std::string::npos ? "" : digits.substr(lead);
  bool above = !negative && (value.size() > 1 || (value.size() == 1 && value[0] > '5'));
  return {static_cast<uint8_t>(low), above};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  const std::string line(p, strnlen(p, size));
  // A block of exactly the line's size, so a read past its zero byte is a memory fault.
  auto text = std::make_unique<char[]>(line.size() + 1);
  std::memcpy(text.get(), line.c_str(), line.size() + 1);
  const number got = parse_number(text.get());
  const number want = reference(line);
  FUZZ_CHECK(got.low == want.low);
  FUZZ_CHECK(got.above_five == want.above_five);
  return 0;
}
