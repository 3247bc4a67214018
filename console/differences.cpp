// The differences between two images, setting by setting, for --compare.
//
// Every byte from 7 up belongs to a setting or is carried unshown (the bits a
// setting does not show, the bytes after a text's end); the device's own bytes 0
// to 6 are never restored and so do not count.
#include "console/differences.h"

#include "image/image.h"
#include "image/settings.h"

#include <algorithm>
#include <cstdio>
#include <string>

using namespace layout;

namespace {

// Addresses as runs: "40, 60 to 71".
std::string runs(const bool* differs, int from, int to) {
  std::string v;
  for (int a = from; a < to; ++a) {
    if (!differs[a]) continue;
    int b = a;
    while (b + 1 < to && differs[b + 1])
      ++b;
    if (!v.empty()) v += ", ";
    v += std::to_string(a);
    if (b > a) {
      v += " to ";
      v += std::to_string(b);
    }
    a = b;
  }
  return v;
}

// The comparison in progress: which bytes a printed line accounts for, and how
// many lines count.
struct comparison {
  const char* file_name;
  bool shown[room] = {};
  int count = 0;

  // One line when the two differ; first..last are the bytes it accounts for.
  void line(const std::string& name, const std::string& d, const std::string& f, int first,
            int last) {
    if (d == f) return;
    std::printf("%s: %s on the device, %s in %s\n", name.c_str(), d.c_str(), f.c_str(), file_name);
    for (int a = first; a <= last; ++a)
      shown[a] = true;
    ++count;
  }
};

// Whether the table has row for a device of size bytes.
bool applies(const setting& row, int size) {
  return !row.needs_status_text || size == large_size;
}

// The option bits no setting shows: those whose change alters no setting's value, so
// that a new switch in the table is no longer counted here.
int unshown_option_bits(int size) {
  const image blank(size);
  int unshown = 0;
  for (int bit = 1; bit < 0x100; bit <<= 1) {
    image flipped = blank;
    flipped[options] = static_cast<uint8_t>(bit);
    const auto& rows = settings();
    if (std::none_of(rows.begin(), rows.end(), [&](const setting& row) {
          return applies(row, size) && row.compared(flipped) != row.compared(blank);
        }))
      unshown |= bit;
  }
  return unshown;
}

std::string unused_bits(const image& img, int unshown) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", img[options] & unshown);
  return hex;
}

// An image of size bytes from bytes (room bytes, as every image and image file holds).
image image_of(const uint8_t* bytes, int size) {
  image img(size);
  std::copy(bytes, bytes + room, img.data());
  return img;
}

} // namespace

int print_differences(const uint8_t* dev, const uint8_t* file, int size, const char* file_name) {
  const image d = image_of(dev, size);
  const image f = image_of(file, size);
  comparison c{file_name};
  for (const setting& row : settings()) {
    if (!applies(row, size)) continue;
    c.line(label(row), row.compared(d), row.compared(f), row.field, row.field + row.size - 1);
  }
  const int unshown = unshown_option_bits(size);
  c.line("Unused option bits (no setting shows them)", unused_bits(d, unshown),
         unused_bits(f, unshown), options, options);

  bool other[room] = {};
  bool any_other = false;
  for (int a = opaque + opaque_size; a < size; ++a) {
    other[a] = dev[a] != file[a] && !c.shown[a];
    any_other = any_other || other[a];
  }
  if (any_other) {
    std::printf("Bytes differ where no setting shows them (marker bits, the low bit of an "
                "address byte, bytes after a text's end): %s\n",
                runs(other, 0, size).c_str());
    ++c.count;
  }
  bool own[room] = {};
  bool any_own = false;
  for (int a = opaque; a < opaque + opaque_size; ++a) {
    own[a] = dev[a] != file[a];
    any_own = any_own || own[a];
  }
  if (any_own)
    std::printf("The device's own bytes differ at %s (never restored, not counted)\n",
                runs(own, 0, opaque_size).c_str());
  return c.count;
}
