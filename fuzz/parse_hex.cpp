// parse_hex, the Intel HEX reader of image files, over arbitrary texts. The fuzz
// input is the file's text itself, in libFuzzer's own block of exactly that size,
// so a read past the text is a memory fault.
//
// Promises: a text is taken (0) only as an image of 128 or 256 bytes, and then
// every byte of it was set from the text (none is left as it was before the call),
// and writing the image again and reading that back gives the same bytes. A text
// that is refused (-1) comes with a reason, one line within why_size.
#include <cstring>

#include "fuzz/fuzz.h"
#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  // Two fills that no text could give both of: a byte the text did not set keeps
  // its fill, which differs between the two runs.
  image_file a, b;
  std::memset(a.bytes, 0x00, sizeof a.bytes);
  std::memset(b.bytes, 0xFF, sizeof b.bytes);
  a.size = b.size = -1;
  char why_a[why_size], why_b[why_size];
  std::memset(why_a, 'x', sizeof why_a);
  std::memset(why_b, 'x', sizeof why_b);
  const int ra = parse_hex(text, size, a, why_a);
  const int rb = parse_hex(text, size, b, why_b);
  FUZZ_CHECK(ra == rb);
  if (ra != 0) {
    FUZZ_CHECK(ra == -1);
    const size_t n = strnlen(why_a, why_size);
    FUZZ_CHECK(n > 0 && n < why_size);
    FUZZ_CHECK(std::memchr(why_a, '\n', n) == nullptr);
    FUZZ_CHECK(std::strcmp(why_a, why_b) == 0);
    return 0;
  }
  FUZZ_CHECK(a.size == 128 || a.size == 256);
  FUZZ_CHECK(b.size == a.size);
  FUZZ_CHECK(std::memcmp(a.bytes, b.bytes, static_cast<size_t>(a.size)) == 0);

  char again[hex_text_max];
  const size_t n = format_hex(a.bytes, a.size, again);
  FUZZ_CHECK(n <= hex_text_max);
  image_file c;
  char why_c[why_size];
  FUZZ_CHECK(parse_hex(again, n, c, why_c) == 0);
  FUZZ_CHECK(c.size == a.size);
  FUZZ_CHECK(std::memcmp(c.bytes, a.bytes, static_cast<size_t>(a.size)) == 0);
  return 0;
}
