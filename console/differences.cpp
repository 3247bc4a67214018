// The differences between two images, setting by setting, for --compare.
//
// Every byte from 7 up belongs to a setting or is carried unshown (the bits a
// setting does not show, the bytes after a text's end); the device's own bytes 0
// to 6 are never restored and so do not count.
#include "console/differences.h"

#include "image/image.h"
#include "image/texts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

using namespace layout;

namespace {

// One value as text: room for the status text with every character escaped.
struct value {
  char s[4 * status_text_max + 8];
  size_t n = 0;
  value() { s[0] = '\0'; }
  void add(const char* text) {
    while (*text != '\0' && n + 1 < sizeof s)
      s[n++] = *text++;
    s[n] = '\0';
  }
  void add(char c) {
    const char t[] = {c, '\0'};
    add(t);
  }
  // A device's text, its control characters written as the GPS configuration command
  // takes them, and any other control or 8-bit byte as \xHH, so that no byte can break
  // the line or drive the terminal.
  void add_shown(std::string_view text) { add(shown_text(escaped_text(text)).c_str()); }
  void add_shown(uint8_t c) { add_shown(std::string(1, static_cast<char>(c))); }
  void add_number(int v) {
    char t[16];
    std::snprintf(t, sizeof t, "%d", v);
    add(t);
  }
};

bool operator==(const value& a, const value& b) {
  return std::strcmp(a.s, b.s) == 0;
}

// A text as the listing shows it (cut at its limit), quoted.
value text(const uint8_t* b, int pos, int max) {
  value v;
  v.add('"');
  for (int k = 0; k < max; ++k) {
    const uint8_t c = b[pos + k];
    if (c == 0) break;
    v.add_shown(c);
  }
  v.add('"');
  return v;
}

// A call sign with its SSID, without the fill: "N0CALL-9".
value call(const uint8_t* b, int pos) {
  value v;
  v.add_shown(read_address(b + pos).call_sign());
  return v;
}

value number(const uint8_t* b, int pos) {
  value v;
  v.add_number(b[pos]);
  return v;
}

value character(const uint8_t* b, int pos) {
  value v;
  v.add('\'');
  v.add_shown(b[pos]);
  v.add('\'');
  return v;
}

value pathing(const uint8_t* b, int pos) {
  if (b[pos] != pp_disabled) return number(b, pos);
  value v;
  v.add("Disabled");
  return v;
}

value option(const uint8_t* b, int mask) {
  value v;
  v.add((b[options] & mask) != 0 ? "enabled" : "disabled");
  return v;
}

value unused_bits(const uint8_t* b, int) {
  value v;
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", b[options] & ~(option_cse_spd | option_alt) & 0xFF);
  v.add(hex);
  return v;
}

// Addresses as runs: "40, 60 to 71".
value runs(const bool* differs, int from, int to) {
  value v;
  for (int a = from; a < to; ++a) {
    if (!differs[a]) continue;
    int b = a;
    while (b + 1 < to && differs[b + 1])
      ++b;
    if (v.n > 0) v.add(", ");
    v.add_number(a);
    if (b > a) {
      v.add(" to ");
      v.add_number(b);
    }
    a = b;
  }
  return v;
}

// The comparison in progress: which bytes a printed line accounts for, and how
// many lines count.
struct comparison {
  const uint8_t* dev;
  const uint8_t* file;
  const char* file_name;
  bool shown[room] = {};
  int count = 0;

  // One setting, shown by show(image, arg); first..last are its bytes.
  template <class F> void setting(const char* name, F show, int arg, int first, int last) {
    const value d = show(dev, arg);
    const value f = show(file, arg);
    if (d == f) return;
    std::printf("%s: %s on the device, %s in %s\n", name, d.s, f.s, file_name);
    for (int a = first; a <= last; ++a)
      shown[a] = true;
    ++count;
  }
};

// Without the marker bits, which are for the device and no part of the text.
value comment_text(const uint8_t* b, int) {
  image plain(room);
  std::copy(b, b + room, plain.data());
  clear_marker_bits(plain);
  return text(plain.data(), comment, comment_max);
}
value status(const uint8_t* b, int) {
  return text(b, status_text, status_text_max);
}
value gps(const uint8_t* b, int) {
  return text(b, gps_config, gps_config_max);
}

} // namespace

int print_differences(const uint8_t* dev, const uint8_t* file, int size, const char* file_name) {
  comparison c{dev, file, file_name};
  c.setting("[1] Source address", call, source_call, source_call, source_ssid);
  c.setting("[P] Digi Path", call, digi_path, digi_path, digi_path + address_size - 1);
  c.setting("[2] Proportional Pathing", pathing, pp_rate, pp_rate, pp_rate);
  c.setting("[3] Beacon interval", number, beacon_interval, beacon_interval, beacon_interval);
  c.setting("[4] TX Delay count", number, txdelay, txdelay, txdelay);
  c.setting("[5] Symbol table", character, symbol_table, symbol_table, symbol_table);
  c.setting("[6] Symbol id", character, symbol_id, symbol_id, symbol_id);
  c.setting("[7] Beacon comment", comment_text, 0, comment, comment_end);
  c.setting("[8] Comment interval", number, comment_interval, comment_interval, comment_interval);
  if (size == large_size) c.setting("[9] Status text", status, 0, status_text, status_text_end);
  c.setting("[C] GPS Config String", gps, 0, gps_config, gps_config_end);
  c.setting("[D] Slow beacon rate", number, slow_rate, slow_rate, slow_rate);
  c.setting("[E] Slow speed threshold", number, slow_speed, slow_speed, slow_speed);
  c.setting("[F] Fast beacon rate", number, fast_rate, fast_rate, fast_rate);
  c.setting("[G] Fast speed threshold", number, fast_speed, fast_speed, fast_speed);
  c.setting("[H] Course/Speed", option, option_cse_spd, options, options);
  c.setting("[I] Altitude", option, option_alt, options, options);
  c.setting("Unused option bits (no setting shows them)", unused_bits, 0, options, options);

  bool other[room] = {};
  bool any_other = false;
  for (int a = opaque + opaque_size; a < size; ++a) {
    other[a] = dev[a] != file[a] && !c.shown[a];
    any_other = any_other || other[a];
  }
  if (any_other) {
    std::printf("Bytes differ where no setting shows them (marker bits, the low bit of an "
                "address byte, bytes after a text's end): %s\n",
                runs(other, 0, size).s);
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
                runs(own, 0, opaque_size).s);
  return c.count;
}
