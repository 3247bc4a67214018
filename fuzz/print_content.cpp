// normalize and print_content, as the command loop calls them, over arbitrary images,
// speeds and identification values.
//
// Input: the device's top address, its software version and a speed byte (bit 0:
// 9600 baud, else 4800), one byte each, then the 256 bytes of the image (missing
// bytes are 0). The listing is captured and compared, byte for byte, with a reference
// listing built here, in which every text field is taken at most up to its limit (39,
// 55, 127 characters) whatever the image holds: so nothing may be printed past a
// field; and every byte shown that is not printable ASCII is written \xHH (the GPS
// string's CR, LF and tab aside), so that no image drives the terminal. Afterwards the image may
// differ only in the five changes that normalize makes, and print_content changes nothing.
#include <cstring>
#include <string>

#include "console/screens.h"
#include "fuzz/fuzz.h"
#include "image/image.h"

using namespace layout;

namespace {

template <typename... Args> void add(std::string& out, const char* format, Args... args) {
  char line[128];
  int n = std::snprintf(line, sizeof line, format, args...);
  FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) < sizeof line);
  out.append(line, static_cast<size_t>(n));
}

// Text as the listing may show it: printable ASCII and the characters of kept as they
// are, every other byte as \xHH.
std::string shown(const std::string& text, const char* kept = "") {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 0x20 && u <= 0x7E) || (c != 0 && std::strchr(kept, c) != nullptr))
      out.push_back(c);
    else
      add(out, "\\x%02X", u);
  }
  return out;
}

std::string shown(char c) {
  return shown(std::string(1, c));
}

// The text at pos, ending at its first zero byte or after max characters.
std::string field(const image& e, int pos, int max, const char* kept = "") {
  const char* p = e.text(pos);
  return shown(std::string(p, strnlen(p, static_cast<size_t>(max))), kept);
}

std::string reference(const image& e, int version, int speed) {
  std::string out;
  out += std::string(76, '*') + "\n";
  add(out, "Found Pinfinch software version %d in %d baud mode.\n", version, speed);
  add(out, "%d bytes EEPROM contents:\n", e.size());
  out += std::string(76, '-') + "\n";
  out += "[1] Source address: \t";
  for (int k = 0; k < address_chars; ++k)
    out += shown(static_cast<char>(e[source_call + k] >> 1));
  out += "-";
  // SSID bytes 0x74 to 0x7F (bit 0 aside, the shifted ':' to '?') stand for SSIDs 10
  // to 15 and show as the number; every other byte as the character it gives.
  const int ssid = (e[source_ssid] >> 1) - '0';
  if (ssid >= 10 && ssid <= 15)
    add(out, "%d", ssid);
  else
    out += shown(static_cast<char>(e[source_ssid] >> 1));
  out += "\t";
  if ((e[digi_path] >> 1) == path_eu) out += "[P] Using New-EU Paradigm Digi Path\n";
  if ((e[digi_path] >> 1) == path_n) out += "[P] Using New-N Paradigm Digi Path\n";
  out += "[2] Proportional Pathing: ";
  if (e[pp_rate] == pp_disabled)
    out += "Disabled\n";
  else
    add(out, "%d\n", e[pp_rate]);
  add(out, "[3] Beacon interval:\t%d", e[beacon_interval]);
  out += e[beacon_interval] != 0 ? " (SmartBeaconing disabled)\n" : " (SmartBeaconing enabled)\n";
  add(out, "[4] TX Delay count:\t%d\n", e[txdelay]);
  out += "[5] Symbol table:\t";
  out += shown(static_cast<char>(e[symbol_table]));
  out += "\n[6] Symbol id:\t\t";
  out += shown(static_cast<char>(e[symbol_id]));
  out += "\n[7] Beacon comment:\t" + field(e, comment, comment_max) + "\n";
  add(out, "[8] Comment interval:\t%d\n", e[comment_interval]);
  if (e.size() == 256) out += "[9] Status text:\t" + field(e, status_text, status_text_max) + "\n";
  out += "[C] GPS Config String:\t" + field(e, gps_config, gps_config_max, "\r\n\t") + "\n";
  if (e[beacon_interval] == 0) {
    add(out, "[D] Slow beacon rate:\t%d (minutes)\t", e[slow_rate]);
    add(out, "[E] Slow speed threshold:  %d (knots)\n", e[slow_speed]);
    add(out, "[F] Fast beacon rate:\t%d (seconds)\t", e[fast_rate]);
    add(out, "[G] Fast speed threshold:  %d (knots)\n", e[fast_speed]);
  }
  out += (e[options] & option_cse_spd) != 0 ? "[H] Course/Speed are enabled\n"
                                            : "[H] Course/Speed are disabled\n";
  out +=
      (e[options] & option_alt) != 0 ? "[I] Altitude is enabled\n" : "[I] Altitude is disabled\n";
  return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  capture_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in{data, size};
  image img(in.byte() + 1);
  device_identity id;
  id.version = static_cast<int8_t>(in.byte());
  id.size = img.size();
  const int speed = (in.byte() & 1) != 0 ? 9600 : 4800;
  for (int i = 0; i < room; ++i)
    img[i] = in.byte();

  image expect = img;
  expect[comment] &= static_cast<uint8_t>(~marker_bit);
  expect[comment + 1] &= static_cast<uint8_t>(~marker_bit);
  expect[comment_end] = 0;
  expect[gps_config_end] = 0;
  if (img.size() == 256) expect[status_text_end] = 0;
  // Built from the image before it was tidied: the limits come from the reference.
  image shown = img;
  shown[comment] &= static_cast<uint8_t>(~marker_bit);
  shown[comment + 1] &= static_cast<uint8_t>(~marker_bit);
  const std::string want = reference(shown, id.version, speed);

  normalize(img);
  FUZZ_CHECK(img == expect); // the five changes only
  begin_capture();
  print_content(img, id, speed);
  const std::string got = end_capture();

  FUZZ_CHECK(got == want);
  FUZZ_CHECK(img == expect); // the listing changes nothing
  return 0;
}
