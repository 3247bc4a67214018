// set_gpsconfig over arbitrary texts, as command C hands it the value line.
//
// Input: a mode byte (bit 0: a buffer of just the field's 56 bytes instead of the
// value line's 130), then the text (a zero byte in it ends the text there). The
// buffer is a heap block of exactly its size, so a write past it is a memory fault.
//
// The reference converts into a new string, one character or escape at a time, and
// cuts afterwards; the encoder converts in place. gps_config_length, which tells the
// command loop beforehand whether the text will be cut, must give the reference's
// length and leave the text as it is.
#include <algorithm>
#include <cstring>
#include <memory>

#include "console/input.h"
#include "fuzz/fuzz.h"
#include "image/encoders.h"
#include "image/image.h"

using namespace layout;

namespace {

image ee_image(256); // the image under test

std::string convert(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char next = s[i + 1];
      const char* from = "\\trn";
      const char* to = "\\\t\r\n";
      const char* hit = std::strchr(from, next);
      if (next != '\0' && hit != nullptr) {
        out.push_back(to[hit - from]);
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in{data, size};
  const size_t buf_size = (in.byte() & 1) != 0 ? gps_config_size : value_limit + 1;
  auto buf = value_buffer(in, buf_size);
  const std::string given(buf.get());

  for (int i = 0; i < room; ++i)
    ee_image[i] = static_cast<uint8_t>(i * 41 + size);
  auto expect = ee_image;

  FUZZ_CHECK(gps_config_length(buf.get()) == convert(given).size());
  FUZZ_CHECK(given == buf.get());
  set_gpsconfig(ee_image, buf.get());

  if (given.empty()) {
    expect[gps_config] = 0;
  } else {
    const std::string conv = convert(given);
    const size_t n = std::min(conv.size(), static_cast<size_t>(gps_config_max));
    std::memcpy(&expect[gps_config], conv.data(), n);
    expect[gps_config + n] = 0;
    // Stored: at most 55 bytes, their terminator inside the field.
    FUZZ_CHECK(strnlen(ee_image.text(gps_config), gps_config_size) == n);
    // The converted text is what the caller's buffer holds too, cut the same way.
    FUZZ_CHECK(std::memcmp(buf.get(), conv.data(), n) == 0 && buf[n] == '\0');
  }
  FUZZ_CHECK(ee_image == expect); // bytes 72..127 only
  return 0;
}
