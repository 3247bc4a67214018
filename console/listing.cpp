#include <cstdio>

#include "console/screens.h"
#include "image/image.h"
#include "link/link.h"

namespace {

// Address characters are stored shifted left by one bit.
int shifted(int pos) {
  return ee_data[pos] >> 1;
}

const char* text_at(int pos) {
  return reinterpret_cast<const char*>(&ee_data[pos]);
}

} // namespace

void print_content() {
  std::puts(asterisk_rule);
  std::printf("Found Pinfinch software version %d ", tversion);
  std::printf("in %d baud mode.\n", baud != 0 ? 9600 : 4800);
  std::printf("%d bytes EEPROM contents:\n", eeprom_size + 1);
  std::puts(dash_rule);
  print_settings();
}

void print_settings() {
  std::fputs("[1] Source address: \t", stdout);
  for (int k = 0; k < address_chars; ++k)
    std::putchar(shifted(source_call + k));
  std::printf("-%c\t", shifted(source_ssid));
  // With no paradigm to name, the pathing item shares the address line.
  if (shifted(digi_path) == path_eu) std::puts("[P] Using New-EU Paradigm Digi Path");
  if (shifted(digi_path) == path_n) std::puts("[P] Using New-N Paradigm Digi Path");
  std::fputs("[2] Proportional Pathing: ", stdout);
  if (ee_data[pp_rate] == pp_disabled)
    std::puts("Disabled");
  else
    std::printf("%d\n", ee_data[pp_rate]);

  std::printf("[3] Beacon interval:\t%d", ee_data[beacon_interval]);
  if (ee_data[beacon_interval] != 0) {
    sb_enabled = 0;
    std::puts(" (SmartBeaconing disabled)");
  } else {
    sb_enabled = 1;
    std::puts(" (SmartBeaconing enabled)");
  }
  std::printf("[4] TX Delay count:\t%d\n", ee_data[txdelay]);
  std::printf("[5] Symbol table:\t%c\n", ee_data[symbol_table]);
  std::printf("[6] Symbol id:\t\t%c\n", ee_data[symbol_id]);

  // The marker bits are for the device, not for the reader; the write-back
  // derives them afresh. The terminators keep every text inside its field.
  ee_data[comment] &= static_cast<uint8_t>(~marker_bit);
  ee_data[comment + 1] &= static_cast<uint8_t>(~marker_bit);
  ee_data[comment_end] = 0;
  std::printf("[7] Beacon comment:\t%s\n", text_at(comment));
  std::printf("[8] Comment interval:\t%d\n", ee_data[comment_interval]);
  if (has_status_text()) {
    ee_data[status_text_end] = 0;
    std::printf("[9] Status text:\t%s\n", text_at(status_text));
  }
  ee_data[gps_config_end] = 0;
  std::printf("[C] GPS Config String:\t%s\n", text_at(gps_config));

  if (sb_enabled == 1) {
    std::printf("[D] Slow beacon rate:\t%d (minutes)\t", ee_data[slow_rate]);
    std::printf("[E] Slow speed threshold:  %d (knots)\n", ee_data[slow_speed]);
    std::printf("[F] Fast beacon rate:\t%d (seconds)\t", ee_data[fast_rate]);
    std::printf("[G] Fast speed threshold:  %d (knots)\n", ee_data[fast_speed]);
  }

  if ((ee_data[options] & option_cse_spd) != 0) {
    cse_spd_enabled = cse_spd_size;
    std::puts("[H] Course/Speed are enabled");
  } else {
    cse_spd_enabled = 0;
    std::puts("[H] Course/Speed are disabled");
  }
  if ((ee_data[options] & option_alt) != 0) {
    alt_enabled = alt_size;
    std::puts("[I] Altitude is enabled");
  } else {
    alt_enabled = 0;
    std::puts("[I] Altitude is disabled");
  }
}
