// The command loop: listing, choice, value, change, write-back.
#include "cycle/cycle.h"

#include "console/input.h"
#include "console/messages.h"
#include "console/screens.h"
#include "cycle/ending.h"
#include "image/encoders.h"
#include "image/number.h"

#include <cstdio>
#include <cstring>

using namespace layout;

namespace {

// Receiver set-up strings, copied with their zero byte.
constexpr char garmin_gps[] = "$PGRMO,,2*75\r\n$PGRMO,GPGGA,1*20\r\n$PGRMO,GPVTG,1*24\r\n";
constexpr char sirf_gps[] = "$PSRF103,04,00,00,01*20\r\n$PSRF103,05,00,01,01*20\r\n";
constexpr char sony_gps[] = "@NC10000100\r\n";
static_assert(sizeof garmin_gps <= gps_config_size && sizeof sirf_gps <= gps_config_size &&
              sizeof sony_gps <= gps_config_size);

constexpr char new_eu_path[] = "RELAY";
constexpr char new_n_path[] = "WIDE1-1";

// What a command calls for afterwards.
enum class outcome { write, nothing, failed };

bool takes_no_value(char c) {
  return c != '\0' && std::strchr("?0HhIiNnPpRrSsYy", c) != nullptr;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

outcome set_byte(image& img, const char* message, int pos, const char* value) {
  std::puts(message);
  img[pos] = parse_number(value).low;
  return outcome::write;
}

template <size_t N>
outcome set_gps_text(image& img, const char* message, const char (&text)[N]) {
  std::puts(message);
  std::memcpy(img.text(gps_config), text, N);
  return outcome::write;
}

outcome toggle_cse_spd(image& img) {
  std::puts(img.sends_cse_spd() ? "Disabling Course/Speed..." : "Enabling Course/Speed...");
  img[options] ^= option_cse_spd;
  return outcome::write;
}

outcome toggle_alt(image& img) {
  std::puts(img.sends_alt() ? "Disabling Altitude..." : "Enabling Altitude...");
  img[options] ^= option_alt;
  return outcome::write;
}

outcome switch_paradigm(image& img, char* value) {
  if (img.path_first() == path_n) {
    std::puts("Switching to New-EU Paradigm...");
    std::memcpy(value, new_eu_path, sizeof new_eu_path);
  } else {
    std::puts("Switching to New-N Paradigm...");
    std::memcpy(value, new_n_path, sizeof new_n_path);
  }
  set_call(img, value, digi_path, 0);
  return outcome::write;
}

outcome set_pp_rate(image& img, const char* value) {
  number n = parse_number(value);
  if (n.above_five) {
    std::puts("Disabling Proportional Pathing...");
    img[pp_rate] = pp_disabled;
  } else {
    std::puts("Setting Proportional Pathing...");
    img[pp_rate] = n.low;
  }
  return outcome::write;
}

outcome unknown() {
  std::puts("Unknown option");
  return outcome::nothing;
}

// What the device holds as far as the program knows: the image as first read, until
// a second read has confirmed it; from the first write-back on, the image as written,
// every byte confirmed by its echo.
struct device_record {
  image held;
  bool confirmed = false;
};

// The reread is compared with what the device holds: a difference is a misread (or a
// device changed behind the program's back), and nothing is written from it.
outcome reread(connection& c, device_record& rec) {
  say("Rereading current eeprom contents...");
  if (!read_agrees(c, rec.held, rec.confirmed ? "as written" : "as first read"))
    return outcome::failed;
  c.img = rec.held;
  rec.confirmed = true;
  return outcome::write;
}

outcome carry_out(connection& c, device_record& rec, char cmd, char* value) {
  image& img = c.img;
  switch (upper(cmd)) {
  case '0': return reread(c, rec);
  case '1':
    std::puts("Setting source address...");
    set_call(img, value, source_call, 0);
    return outcome::write;
  case '2': return set_pp_rate(img, value);
  case '3': return set_byte(img, "Setting beacon interval...", beacon_interval, value);
  case '4': return set_byte(img, "Setting txdelay...", txdelay, value);
  case '5':
    std::puts("Setting table...");
    img[symbol_table] = static_cast<uint8_t>(value[0]);
    return outcome::write;
  case '6':
    std::puts("Setting id...");
    img[symbol_id] = static_cast<uint8_t>(value[0]);
    return outcome::write;
  case '7':
    std::puts("Setting comment string...");
    set_comment(img, value);
    return outcome::write;
  case '8': return set_byte(img, "Beacon comment interval...", comment_interval, value);
  case '9':
    if (!img.has_status_text()) return unknown();
    std::puts("Setting status string...");
    set_status(img, value);
    return outcome::write;
  case '?':
    print_menu(img.has_status_text());
    return outcome::nothing;
  case 'C':
    std::puts("Setting GPS configuration string...");
    set_gpsconfig(img, value);
    return outcome::write;
  case 'D': return set_byte(img, "Setting slow beacon rate...", slow_rate, value);
  case 'E': return set_byte(img, "Setting slow speed threshold...", slow_speed, value);
  case 'F': return set_byte(img, "Setting fast beacon rate...", fast_rate, value);
  case 'G': return set_byte(img, "Setting fast speed threshold...", fast_speed, value);
  case 'H': return toggle_cse_spd(img);
  case 'I': return toggle_alt(img);
  case 'N': return set_gps_text(img, "Setting GPS config string for Garmin...", garmin_gps);
  case 'P': return switch_paradigm(img, value);
  case 'R': return set_gps_text(img, "Setting GPS config string for SiRF...", sirf_gps);
  case 'S':
    std::puts("Enabling SmartBeaconing...");
    img[beacon_interval] = 0;
    return outcome::write;
  case 'Y': return set_gps_text(img, "Setting GPS config string for Sony...", sony_gps);
  default: return unknown();
  }
}

// Sends the whole image back, the comment's marker bits derived afresh from the option
// bits about to be written (the stored comment encoded again in place: after a reread
// no listing has cleared the bits read, and the rule only adds to them). The first
// write-back of a cycle waits for a second read that agrees with the first: a byte
// misread once would otherwise go into the EEPROM, bytes 0 to 6 included.
bool write_back(connection& c, device_record& rec) {
  if (!rec.confirmed) {
    if (!read_agrees(c, rec.held, "as first read")) return false;
    rec.confirmed = true;
  }
  set_comment(c.img, c.img.text(comment));
  if (!write_image(c.port, c.img)) return false;
  rec.held = c.img;
  return true;
}

// A terminal does not echo Ctrl-D: end the prompt's line so the shell's own
// prompt starts on a line of its own.
int end_of_input() {
  std::putchar('\n');
  return 0;
}

}  // namespace

bool write_image(serial_port& port, const image& img) {
  // Once begun, the write runs to its end on a first interrupt: a device left with
  // the first bytes new and the rest old would go on the air that way. An interrupt
  // that came before is obeyed at once, and nothing is written.
  if (!guard_write_back()) return false;
  say("Writing eeprom contents...");
  const int r = write_eeprom(port, img, notice_interrupt);
  end_write_back();
  if (r == 0) return true;
  report("Error writing eeprom");
  return false;
}

int run_commands(connection& c) {
  device_record rec{c.img};
  char choice[choice_limit + 1];
  // The paradigm switch writes its path text here too; the encoders write their
  // terminator up to offset 127, so the line must hold at least 128 bytes.
  char value[value_limit + 1];
  static_assert(sizeof value >= status_text_size);
  for (;;) {
    // An interrupt or a closed output, at a prompt, in the help screen's wait or
    // after a write-back: the cycle ends and the program with it.
    if (must_end()) return 1;
    normalize(c.img);
    print_content(c.img, c.id, c.port.speed());
    std::printf("\n%s\n", asterisk_rule);
    std::fputs("Type your choice and press Enter (? for help): ", stdout);
    flush_output();  // here, so that a failure is kept with its reason
    if (!read_line(choice, choice_limit)) return must_end() ? 1 : end_of_input();
    const char cmd = choice[0];
    value[0] = '\0';
    if (!takes_no_value(cmd)) {
      std::fputs("New value: ", stdout);
      flush_output();
      if (!read_line(value, value_limit)) return must_end() ? 1 : end_of_input();
    }
    switch (carry_out(c, rec, cmd, value)) {
    case outcome::write:
      if (!write_back(c, rec)) return 1;
      break;
    case outcome::failed: return 1;
    case outcome::nothing: break;
    }
  }
}
