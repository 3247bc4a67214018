// parse_settings, the settings file reader, over arbitrary texts. The fuzz input is
// the file's text itself, in libFuzzer's own block of exactly that size, so a read
// past the text is a memory fault.
//
// Promises: a text that is taken (0) gives settings of the table, each key once, each
// value one its key takes, on lines in increasing order within the text. Storing them
// into an image, printing those settings as --get prints them and reading the printed
// lines again gives settings that store the same image, and none of the printed lines
// is a comment: what a file sets can always be read back and set again. A text that
// is refused (-1) comes with a reason on one line that names the line, or, for a text
// that begins with UTF-16's byte-order mark and is no UTF-16 after it, says so.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "image/settings.h"
#include "store/settings_file.h"

namespace {

// The image that settings give, stored in the table's order from an image of zeros.
image stored(const std::vector<assignment>& given) {
  image img(256);
  for (const setting& row : settings())
    for (const assignment& a : given)
      if (a.row == &row) row.store(img, a.value);
  return img;
}

size_t lines_in(const char* text, size_t size) {
  size_t n = size > 0 && text[size - 1] != '\n' ? 1 : 0;
  for (size_t k = 0; k < size; ++k)
    n += text[k] == '\n';
  return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  std::vector<assignment> given;
  std::string why;
  const int r = parse_settings(text, size, given, why);
  if (r != 0) {
    FUZZ_CHECK(r == -1);
    FUZZ_CHECK(given.empty());
    const bool utf16_mark =
        size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF));
    FUZZ_CHECK(why.rfind("line ", 0) == 0 ||
               (utf16_mark && why.find("UTF-16") != std::string::npos));
    FUZZ_CHECK(why.find('\n') == std::string::npos);
    return 0;
  }
  int last = 0;
  for (const assignment& a : given) {
    FUZZ_CHECK(a.row != nullptr && find_setting(a.row->key) == a.row);
    FUZZ_CHECK(a.row->valid(a.value));
    FUZZ_CHECK(a.line > last && static_cast<size_t>(a.line) <= lines_in(text, size));
    last = a.line;
    for (const assignment& b : given)
      FUZZ_CHECK(&a == &b || a.row != b.row);
  }

  const image img = stored(given);
  std::string printed;
  for (const assignment& a : given) {
    const std::string line = setting_line(*a.row, img);
    FUZZ_CHECK(line.rfind("# ", 0) != 0);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    printed += line + "\n";
  }
  std::vector<assignment> again;
  FUZZ_CHECK(parse_settings(printed.data(), printed.size(), again, why) == 0);
  FUZZ_CHECK(again.size() == given.size());
  FUZZ_CHECK(stored(again) == img);
  return 0;
}
