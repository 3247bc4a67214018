// The command loop: listing, choice, value, check, change, write-back.
#include "cycle/cycle.h"

#include "console/input.h"
#include "console/messages.h"
#include "console/screens.h"
#include "console/streams.h"
#include "cycle/ending.h"
#include "image/encoders.h"
#include "image/presets.h"
#include "image/texts.h"
#include "image/values.h"

#include <cstdio>
#include <cstring>
#include <optional>

using namespace layout;

namespace {

// What a command calls for afterwards. A refused value, or a choice that is no command,
// changed nothing; quit leaves the command loop as the end of input does.
enum class outcome { write, nothing, refused, quit, failed };

bool takes_no_value(char c) {
  return c != '\0' && std::strchr("?0HhIiNnPpQqRrSsYy", c) != nullptr;
}

// A choice line is one key, blanks after it allowed: a word or a number typed as a
// choice (exit, help, 12) is no command by its first letter.
bool is_one_key(const char* line) {
  size_t n = std::strlen(line);
  while (n > 1 && (line[n - 1] == ' ' || line[n - 1] == '\t'))
    --n;
  return n <= 1;
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// "ALLOWED: typed", the typed line shown as it was, but for its bytes that are no
// printable character, which show as \xNN so that none can disturb a terminal.
outcome refuse(const char* allowed, const char* typed) {
  std::printf("%s: %s\n", allowed, *typed == '\0' ? "(empty line)" : shown_text(typed).c_str());
  return outcome::refused;
}

// The user knows what reached the device: a text longer than its field says so.
void tell_cut(bool cut, int max, const char* unit) {
  if (cut) std::printf("Cut to %d %s\n", max, unit);
}

outcome set_byte(image& img, const char* message, int pos, const char* value) {
  const std::optional<uint8_t> n = byte_value(value);
  if (!n) return refuse("Not a number from 0 to 255", value);
  std::puts(message);
  img[pos] = *n;
  return outcome::write;
}

outcome set_symbol(image& img, const char* message, int pos, const char* value) {
  const std::optional<char> c = single_character(value);
  if (!c) return refuse("Not one printable character", value);
  std::puts(message);
  img[pos] = static_cast<uint8_t>(*c);
  return outcome::write;
}

outcome set_source(image& img, char* value) {
  if (!is_call_sign(value))
    return refuse("Not a call sign (1 to 6 letters and digits, optional -SSID 0 to 15)", value);
  std::puts("Setting source address...");
  set_call(img, value, source_call, 0);
  return outcome::write;
}

// The texts that the listing shows as they are: a control character or an escape
// sequence among them would reach the terminal. The same check as the settings by name.
constexpr char not_text[] = "Not a text of printable characters";

outcome set_comment_text(image& img, char* value) {
  if (!is_printable_text(value)) return refuse(not_text, value);
  std::puts("Setting comment string...");
  const bool cut = std::strlen(value) > static_cast<size_t>(comment_max);
  set_comment(img, value);
  tell_cut(cut, comment_max, "characters");
  return outcome::write;
}

outcome set_status_text(image& img, char* value) {
  if (!is_printable_text(value)) return refuse(not_text, value);
  std::puts("Setting status string...");
  const bool cut = std::strlen(value) > static_cast<size_t>(status_text_max);
  set_status(img, value);
  tell_cut(cut, status_text_max, "characters");
  return outcome::write;
}

// The limit counts a converted escape as the one byte it becomes.
outcome set_gps_config(image& img, char* value) {
  std::puts("Setting GPS configuration string...");
  const bool cut = gps_config_length(value) > static_cast<size_t>(gps_config_max);
  set_gpsconfig(img, value);
  tell_cut(cut, gps_config_max, "bytes");
  return outcome::write;
}

template <size_t N> outcome set_gps_text(image& img, const char* message, const char (&text)[N]) {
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
  const std::optional<long> n = whole_number(value);
  if (!n) return refuse("Not a number from 0 to 5, or above 5 to disable", value);
  if (*n > pp_rate_max) {
    std::puts("Disabling Proportional Pathing...");
    img[pp_rate] = pp_disabled;
  } else {
    std::puts("Setting Proportional Pathing...");
    img[pp_rate] = static_cast<uint8_t>(*n);
  }
  return outcome::write;
}

// Refused as a value is: from a script, a line that is no command means the script is out
// of step (a line too few or too many before it), and its next lines would be taken for
// what they were not written as.
outcome unknown() {
  std::puts("Unknown option");
  return outcome::refused;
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
  case '1': return set_source(img, value);
  case '2': return set_pp_rate(img, value);
  case '3': return set_byte(img, "Setting beacon interval...", beacon_interval, value);
  case '4': return set_byte(img, "Setting txdelay...", txdelay, value);
  case '5': return set_symbol(img, "Setting table...", symbol_table, value);
  case '6': return set_symbol(img, "Setting id...", symbol_id, value);
  case '7': return set_comment_text(img, value);
  case '8': return set_byte(img, "Beacon comment interval...", comment_interval, value);
  case '9':
    if (!img.has_status_text()) return unknown();
    return set_status_text(img, value);
  case '?': print_menu(img.has_status_text()); return outcome::nothing;
  case 'C': return set_gps_config(img, value);
  case 'D': return set_byte(img, "Setting slow beacon rate...", slow_rate, value);
  case 'E': return set_byte(img, "Setting slow speed threshold...", slow_speed, value);
  case 'F': return set_byte(img, "Setting fast beacon rate...", fast_rate, value);
  case 'G': return set_byte(img, "Setting fast speed threshold...", fast_speed, value);
  case 'H': return toggle_cse_spd(img);
  case 'I': return toggle_alt(img);
  case 'N': return set_gps_text(img, "Setting GPS config string for Garmin...", garmin_gps);
  case 'P': return switch_paradigm(img, value);
  case 'Q': return outcome::quit;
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
  note_checked(true); // every byte confirmed by its echo
  rec.held = c.img;
  return true;
}

// A script goes on as written for a device that took the value, or for a command that was
// none; its next lines would change a device in another state than meant. It ends at a
// refusal, as it does after a failed cycle; a person at a terminal reads it and goes on.
bool refusal_ends_the_run() {
  return !input_is_terminal();
}

// A terminal does not echo Ctrl-D: end the prompt's line so the shell's own
// prompt starts on a line of its own.
int end_of_input() {
  std::putchar('\n');
  return 0;
}

} // namespace

namespace {

// The write of the addresses at, and its report. How to make the device whole after a
// second interrupt depends on who wrote: the menu writes every byte at its next change, a
// one-shot command run again writes the bytes that still differ.
bool write_reported(serial_port& port, const image& img, const address_set& at,
                    const char* to_finish) {
  // Once begun, the write runs to its end on a first interrupt: a device left with
  // the first bytes new and the rest old would go on the air that way. An interrupt
  // that came before is obeyed at once, and nothing is written.
  if (!guard_write_back()) return false;
  say("Writing eeprom contents...");
  const int r = write_addresses(port, img, at, write_back_goes_on);
  end_write_back(r == 0 ? at.count() : -1);
  if (r == 0) return true;
  const int stop = write_back_stopped_at();
  if (stop < 0) {
    report("Error writing eeprom");
    return false;
  }
  alert("Error writing eeprom: stopped by a second interrupt at byte %d of %d: the bytes below %d "
        "are new, the rest as they were; %s",
        stop, img.size(), stop, to_finish);
  return false;
}

} // namespace

bool write_image(serial_port& port, const image& img) {
  return write_reported(port, img, address_set::whole(img.size()),
                        "run pinfinch again and write any change to write the whole image");
}

bool write_image(serial_port& port, const image& img, const address_set& at) {
  return write_reported(port, img, at, "run the same command again to write the rest");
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
    settle_write_back();
    normalize(c.img);
    print_content(c.img, c.id, c.port.speed());
    std::printf("\n%s\n", asterisk_rule);
    std::fputs("Type your choice and press Enter (? for help): ", stdout);
    flush_output(); // here, so that a failure is kept with its reason
    if (!read_line(choice, choice_limit)) return must_end() ? 1 : end_of_input();
    if (!is_one_key(choice)) {
      unknown();
      if (refusal_ends_the_run()) return 1;
      continue;
    }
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
    case outcome::refused:
      if (refusal_ends_the_run()) return 1;
      break;
    case outcome::quit: return 0;
    case outcome::failed: return 1;
    case outcome::nothing: break;
    }
  }
}
