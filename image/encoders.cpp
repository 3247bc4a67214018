#include "image/encoders.h"

#include <cstring>

using namespace layout;

namespace {

// Cleared in every character of a call sign but the digits: it folds letters to
// upper case (and turns a blank into 0x00).
constexpr unsigned char case_bit = 0x20;
constexpr uint8_t ssid_extension_bit = 0x01;

uint8_t shift_in(unsigned char c) {
  return static_cast<uint8_t>(c << 1);
}

// Stores text[0..len] (its zero byte included) at img[pos]. memmove, since the
// comment encoder is handed the image's own comment field as its text.
void store(image& img, int pos, const char* text, size_t len) {
  std::memmove(img.text(pos), text, len + 1);
}

// Cuts a non-empty text at max characters and stores it at pos; an empty text only
// empties the field, leaving the old bytes behind its first one in place.
void store_cut(image& img, int pos, char* text, int max) {
  if (text[0] == '\0') {
    img[pos] = 0;
    return;
  }
  text[max] = '\0';
  store(img, pos, text, std::strlen(text));
}

// The device appends course/speed and altitude to the comment; the marker bits tell it
// which of them no longer fit in a comment of n characters.
struct markers {
  bool first, second;
};

markers markers_for(int n, extension_sizes taken) {
  return {n > comment_room - taken.cse_spd, n > comment_room - taken.cse_spd - taken.alt};
}

} // namespace

char escaped(char c) {
  switch (c) {
  case '\\': return '\\';
  case 't': return '\t';
  case 'r': return '\r';
  case 'n': return '\n';
  default: return 0;
  }
}

void set_call(image& img, char* text, int pos, int flag) {
  // A position that leaves no room for the whole address field writes nothing.
  if (pos < 0 || pos > room - address_size) return;
  char* p = text;
  for (int k = 0; k < address_chars; ++k) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '\0' || c == '-') {
      img[pos + k] = address_fill;
      continue;
    }
    if (c < '0' || c > '9') {
      c &= static_cast<unsigned char>(~case_bit);
      *p = static_cast<char>(c);
    }
    img[pos + k] = shift_in(c);
    ++p;
  }
  const bool dashed = *p == '-';
  if (dashed) ++p;
  uint8_t ssid = *p == '\0' ? ssid_none : shift_in(static_cast<unsigned char>(*p));
  // APRS uses SSIDs up to 15: "-10" to "-15" are one number, whose bytes follow the
  // digits' (0x74 to 0x7E). Any other SSID text keeps its first character alone.
  if (dashed && p[0] == '1' && p[1] >= '0' && p[1] <= '5' && p[2] == '\0')
    ssid = ssid_byte(10 + (p[1] - '0'));
  if (flag != 0) ssid |= ssid_extension_bit;
  img[pos + address_chars] = ssid;
}

void set_comment(image& img, char* text) {
  if (text[0] == '\0') {
    img[comment] = 0;
    return;
  }
  text[comment_max] = '\0';
  size_t len = std::strlen(text);
  const markers m = markers_for(static_cast<int>(len), img.extensions());
  if (m.first) text[0] = static_cast<char>(text[0] | marker_bit);
  if (m.second) text[1] = static_cast<char>(text[1] | marker_bit);
  store(img, comment, text, len);
}

void mark_comment(image& img) {
  // The text without its marker bits, never past its limit: a comment that fills its
  // field has no terminator.
  image plain = img;
  clear_marker_bits(plain);
  const int n = static_cast<int>(strnlen(plain.text(comment), comment_max));
  const markers m = markers_for(n, img.extensions());
  const auto with = [](uint8_t b, bool bit) {
    return static_cast<uint8_t>(bit ? b | marker_bit : b & ~marker_bit);
  };
  img[comment] = with(img[comment], m.first);
  img[comment + 1] = with(img[comment + 1], m.second);
}

void set_status(image& img, char* text) {
  store_cut(img, status_text, text, status_text_max);
}

void set_gpsconfig(image& img, char* text) {
  // One pass with a read and a write position: a converted character is behind
  // the read position at once, so it never starts another escape.
  const char* r = text;
  char* w = text;
  while (*r != '\0') {
    char c = r[0] == '\\' ? escaped(r[1]) : 0;
    if (c != 0) {
      *w++ = c;
      r += 2;
    } else {
      *w++ = *r++;
    }
  }
  *w = '\0';
  store_cut(img, gps_config, text, gps_config_max);
}

size_t gps_config_length(const char* text) {
  size_t n = 0;
  for (const char* r = text; *r != '\0'; ++n)
    r += r[0] == '\\' && escaped(r[1]) != 0 ? 2 : 1;
  return n;
}
