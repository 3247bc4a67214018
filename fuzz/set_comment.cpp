// set_comment on a copy of the text, as command 7 hands it the value line, and in
// place on the image's own comment field, as every write-back does.
//
// Input: a mode byte (bit 0: in place; bit 1: for a copy, a buffer of just the
// field's 40 bytes instead of the value line's 130), a byte whose bit 0 switches
// course and speed on (option bit 0: room 7), a byte whose bit 0 switches the altitude
// on (option bit 2: room 10), then the text, or for the in-place form the 40 bytes of the
// field (a field without any zero byte included). The buffer is a heap block of
// exactly its size, so a write past it is a memory fault.
#include <algorithm>
#include <cstring>
#include <memory>

#include "console/input.h"
#include "fuzz/fuzz.h"
#include "image/encoders.h"
#include "image/image.h"

using namespace layout;

namespace {

image ee_image(256);     // the image under test
uint8_t option_bits = 0; // course/speed and altitude, as the input switches them

// The marker bits that the rule gives for a stored comment of len characters.
int cse_spd_room() {
  return (option_bits & option_cse_spd) != 0 ? cse_spd_size : 0;
}
int alt_room() {
  return (option_bits & option_alt) != 0 ? alt_size : 0;
}
bool first_marker(size_t len) {
  return static_cast<int>(len) > comment_room - cse_spd_room();
}
bool second_marker(size_t len) {
  return static_cast<int>(len) > comment_room - cse_spd_room() - alt_room();
}

void fill_image(uint8_t seed) {
  for (int i = 0; i < room; ++i)
    ee_image[i] = static_cast<uint8_t>(i * 29 + seed);
  ee_image[options] = option_bits;
}

// The stored comment keeps to its field: at most 39 characters, a zero byte after
// them inside the field.
void check_field_bounded() {
  const char* f = ee_image.text(comment);
  size_t len = strnlen(f, comment_size);
  FUZZ_CHECK(len <= static_cast<size_t>(comment_max));
}

void on_copy(input_reader& in, size_t buf_size, uint8_t seed) {
  auto buf = value_buffer(in, buf_size);
  const std::string given(buf.get());
  const std::string old_buf(buf.get(), buf_size);

  fill_image(seed);
  const auto before = ee_image;
  set_comment(ee_image, buf.get());

  auto expect_image = before;
  std::string expect_buf = old_buf;
  if (given.empty()) {
    expect_image[comment] = 0;
  } else {
    const size_t n = std::min(given.size(), static_cast<size_t>(comment_max));
    std::string t = given.substr(0, n);
    t.push_back('\0');
    if (first_marker(n)) t[0] = static_cast<char>(t[0] | marker_bit);
    if (second_marker(n)) t[1] = static_cast<char>(t[1] | marker_bit);
    std::memcpy(expect_image.text(comment), t.data(), t.size());
    expect_buf[comment_max] = '\0';
    expect_buf[0] = t[0];
    if (n >= 2) expect_buf[1] = t[1];
    FUZZ_CHECK(ee_image[comment + n] == 0);
    check_field_bounded();
  }
  FUZZ_CHECK(ee_image == expect_image); // bytes 32..71 only, as the rule says
  FUZZ_CHECK(std::memcmp(buf.get(), expect_buf.data(), buf_size) == 0);
}

void in_place(input_reader& in, uint8_t seed) {
  fill_image(seed);
  for (int i = 0; i < comment_size; ++i)
    ee_image[comment + i] = in.byte();
  const auto before = ee_image;

  set_comment(ee_image, ee_image.text(comment));

  auto expect = before;
  if (before[comment] != 0) {
    const size_t n = strnlen(before.text(comment), comment_max);
    expect[comment_end] = 0;
    if (first_marker(n)) expect[comment] |= marker_bit;
    if (second_marker(n)) expect[comment + 1] |= marker_bit;
    FUZZ_CHECK(ee_image[comment + n] == 0);
    check_field_bounded();
  }
  FUZZ_CHECK(ee_image == expect);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in{data, size};
  const uint8_t mode = in.byte();
  option_bits = (in.byte() & 1) != 0 ? option_cse_spd : 0;
  if ((in.byte() & 1) != 0) option_bits |= option_alt;
  const uint8_t seed = static_cast<uint8_t>(size);

  if ((mode & 1) != 0)
    in_place(in, seed);
  else
    on_copy(in, (mode & 2) != 0 ? comment_size : value_limit + 1, seed);
  return 0;
}
