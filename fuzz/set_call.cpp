// set_call over arbitrary call-sign texts, positions and flags.
//
// Input: a position byte (0..249 as it is, 250..252 for the source address, 253..255
// for the path), a flag byte, then the text (at most 140 bytes; a zero byte in it
// ends the text there). The text lives in a heap block of exactly its own size, so a
// read past its zero byte is a memory fault.
//
// The reference follows the table of where the SSID character comes from, worked out
// from the position of the first "-" rather than by a scan like the encoder's.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "fuzz/fuzz.h"
#include "image/encoders.h"
#include "image/image.h"

using namespace layout;

namespace {

image ee_image(256); // the image under test

constexpr size_t text_cap = 140;
constexpr int last_position = room - address_size; // 249

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

struct expected_call {
  std::array<uint8_t, address_size> bytes;
  std::string text; // the caller's text afterwards
};

expected_call reference(const std::string& s, int flag) {
  const size_t n = s.size();
  size_t dash = s.find('-');
  bool early_dash = dash != std::string::npos && dash < address_chars;
  size_t chars = early_dash ? dash : std::min(n, static_cast<size_t>(address_chars));

  // Where the SSID character stands, or n when there is none.
  size_t at = n;
  bool dashed = early_dash;
  if (early_dash)
    at = dash + 1;
  else if (n > address_chars) {
    dashed = s[address_chars] == '-';
    at = dashed ? address_chars + 1 : address_chars;
  }

  expected_call e;
  e.text = s;
  for (size_t k = 0; k < address_chars; ++k) {
    if (k < chars) {
      auto c = static_cast<unsigned char>(s[k]);
      if (!is_digit(c)) c &= 0xDF;
      e.text[k] = static_cast<char>(c);
      e.bytes[k] = static_cast<uint8_t>(c << 1);
    } else {
      e.bytes[k] = address_fill;
    }
  }
  uint8_t ssid = at < n ? static_cast<uint8_t>(static_cast<unsigned char>(s[at]) << 1) : ssid_none;
  // "-10" to "-15": SSIDs 10 to 15, 0x60 plus twice the number.
  if (dashed && n - at == 2 && s[at] == '1' && s[at + 1] >= '0' && s[at + 1] <= '5')
    ssid = static_cast<uint8_t>(0x60 + 2 * (10 + (s[at + 1] - '0')));
  if (flag != 0) ssid |= 0x01;
  e.bytes[address_chars] = ssid;
  return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in{data, size};
  uint8_t p = in.byte();
  int pos = p <= last_position ? p : (p < 253 ? source_call : digi_path);
  int flag = static_cast<int8_t>(in.byte());
  size_t len = std::min(in.left(), text_cap);

  auto text = std::make_unique<char[]>(len + 1);
  std::memcpy(text.get(), in.rest(), len);
  text[len] = '\0';
  const std::string given(text.get()); // up to the first zero byte
  const std::string whole(text.get(), len + 1);

  for (int i = 0; i < room; ++i)
    ee_image[i] = static_cast<uint8_t>(i * 37 + p);
  const auto before = ee_image;

  set_call(ee_image, text.get(), pos, flag);

  const expected_call e = reference(given, flag);
  for (int i = 0; i < room; ++i) {
    if (i >= pos && i < pos + address_size)
      FUZZ_CHECK(ee_image[i] == e.bytes[i - pos]);
    else
      FUZZ_CHECK(ee_image[i] == before[i]); // only the seven bytes of the field change
  }
  // Upper-casing touches the call-sign characters and nothing after the text's end.
  FUZZ_CHECK(std::memcmp(text.get(), e.text.data(), e.text.size()) == 0);
  FUZZ_CHECK(std::memcmp(text.get() + given.size(), whole.data() + given.size(),
                         len + 1 - given.size()) == 0);
  return 0;
}
