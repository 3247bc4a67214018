// set_status over arbitrary texts, as command 9 hands it the value line.
//
// Input: a mode byte (bit 0: a buffer of just the field's 128 bytes instead of the
// value line's 130), then the text (a zero byte in it ends the text there). The
// buffer is a heap block of exactly its size, so a write past it is a memory fault.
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
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in{data, size};
  const size_t buf_size = (in.byte() & 1) != 0 ? status_text_size : value_limit + 1;
  auto buf = value_buffer(in, buf_size);
  const std::string given(buf.get());
  std::string expect_buf(buf.get(), buf_size);

  for (int i = 0; i < room; ++i)
    ee_image[i] = static_cast<uint8_t>(i * 31 + size);
  auto expect = ee_image;

  set_status(ee_image, buf.get());

  if (given.empty()) {
    expect[status_text] = 0;
  } else {
    const size_t n = std::min(given.size(), static_cast<size_t>(status_text_max));
    std::memcpy(&expect[status_text], given.data(), n);
    expect[status_text + n] = 0;
    expect_buf[status_text_max] = '\0';
    // Stored: at most 127 characters, their terminator inside the field.
    FUZZ_CHECK(strnlen(ee_image.text(status_text), status_text_size) == n);
  }
  FUZZ_CHECK(ee_image == expect); // bytes 128..255 only
  FUZZ_CHECK(std::memcmp(buf.get(), expect_buf.data(), buf_size) == 0);
  return 0;
}
