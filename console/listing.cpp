// The configuration listing. It only prints: the command loop tidies the image
// (normalize) before it shows it. Whatever a device or file holds, its control and 8-bit
// characters print as \xHH (shown_text), so that none of them drives the terminal; only
// the GPS configuration string's line ends and tabs are printed as they are.
#include <cstdio>
#include <cstring>
#include <string>

#include "console/screens.h"
#include "image/texts.h"

using namespace layout;

namespace {

// A text field up to its first zero byte, and never past the field's last byte, so
// that an image that was not tidied cannot run a text into the next field.
void print_text(const char* format, const image& img, int pos, int size,
                std::string_view kept = {}) {
  const char* text = img.text(pos);
  const std::string shown =
      shown_text(std::string_view(text, strnlen(text, static_cast<size_t>(size))), kept);
  std::printf(format, shown.c_str());
}

// One byte as one character, or as \xHH.
std::string character(int c) {
  return shown_text(std::string(1, static_cast<char>(c)));
}

} // namespace

void print_content(const image& img, const device_identity& id, int speed) {
  std::puts(asterisk_rule);
  std::printf("Found Pinfinch software version %d ", id.version);
  std::printf("in %d baud mode.\n", speed);
  std::printf("%d bytes EEPROM contents:\n", img.size());
  std::puts(dash_rule);
  print_settings(img);
}

void print_settings(const image& img) {
  // The call with its fill, as the device holds it; SSIDs 10 to 15 as numbers, since
  // their bytes would show as ':' to '?' taken as characters.
  const address_text source = read_address(img.data() + source_call);
  std::printf("[1] Source address: \t%s-%s\t", shown_text(source.call).c_str(),
              shown_text(source.ssid).c_str());
  // With no paradigm to name, the pathing item shares the address line.
  if (img.path_first() == path_eu) std::puts("[P] Using New-EU Paradigm Digi Path");
  if (img.path_first() == path_n) std::puts("[P] Using New-N Paradigm Digi Path");
  std::fputs("[2] Proportional Pathing: ", stdout);
  if (img[pp_rate] == pp_disabled)
    std::puts("Disabled");
  else
    std::printf("%d\n", img[pp_rate]);

  std::printf("[3] Beacon interval:\t%d", img[beacon_interval]);
  std::puts(img.smart_beaconing() ? " (SmartBeaconing enabled)" : " (SmartBeaconing disabled)");
  std::printf("[4] TX Delay count:\t%d\n", img[txdelay]);
  std::printf("[5] Symbol table:\t%s\n", character(img[symbol_table]).c_str());
  std::printf("[6] Symbol id:\t\t%s\n", character(img[symbol_id]).c_str());
  print_text("[7] Beacon comment:\t%s\n", img, comment, comment_size);
  std::printf("[8] Comment interval:\t%d\n", img[comment_interval]);
  if (img.has_status_text())
    print_text("[9] Status text:\t%s\n", img, status_text, status_text_size);
  print_text("[C] GPS Config String:\t%s\n", img, gps_config, gps_config_size, "\r\n\t");

  if (img.smart_beaconing()) {
    std::printf("[D] Slow beacon rate:\t%d (minutes)\t", img[slow_rate]);
    std::printf("[E] Slow speed threshold:  %d (knots)\n", img[slow_speed]);
    std::printf("[F] Fast beacon rate:\t%d (seconds)\t", img[fast_rate]);
    std::printf("[G] Fast speed threshold:  %d (knots)\n", img[fast_speed]);
  }
  std::puts(img.sends_cse_spd() ? "[H] Course/Speed are enabled" : "[H] Course/Speed are disabled");
  std::puts(img.sends_alt() ? "[I] Altitude is enabled" : "[I] Altitude is disabled");
}
