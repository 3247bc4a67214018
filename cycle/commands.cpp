// The command loop: listing, choice, value, check, change, write-back.
#include "cycle/cycle.h"

#include "console/input.h"
#include "console/messages.h"
#include "console/screens.h"
#include "console/streams.h"
#include "cycle/ending.h"
#include "image/encoders.h"
#include "image/presets.h"
#include "image/settings.h"
#include "image/texts.h"
#include "image/values.h"

#include <cstdio>
#include <cstring>
#include <vector>

using namespace layout;

namespace {

// What a command calls for afterwards. A refused value, or a choice that is no command,
// changed nothing; quit leaves the command loop as the end of input does.
enum class outcome { write, nothing, refused, quit, failed };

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

template <size_t N> outcome set_gps_text(image& img, const char* message, const char (&text)[N]) {
  std::puts(message);
  std::memcpy(img.text(gps_config), text, N);
  return outcome::write;
}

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
  if (!read_again(c, rec.held, rec.confirmed ? "as written" : "as first read"))
    return outcome::failed;
  c.img = rec.held;
  rec.confirmed = true;
  return outcome::write;
}

// The commands that are no setting: their keys, their help screen lines (none for ?),
// their places there among the settings' commands, and what they do. None takes a value.
struct command {
  char key;
  const char* help;
  int help_rank;
  outcome (*run)(connection& c, device_record& rec);
};

constexpr command commands[] = {
    {'0', "Reread EEPROM", 0, reread},
    {'?', nullptr, 0,
     [](connection& c, device_record&) {
       print_menu(c.img.has_status_text(), menu_commands());
       return outcome::nothing;
     }},
    {'S', "Enable SmartBeaconing", 105,
     [](connection& c, device_record&) {
       std::puts("Enabling SmartBeaconing...");
       c.img[beacon_interval] = 0;
       return outcome::write;
     }},
    {'N', "Set GPS config string for enabling GGA & VTG on a Garmin GPS", 180,
     [](connection& c, device_record&) {
       return set_gps_text(c.img, "Setting GPS config string for Garmin...", garmin_gps);
     }},
    {'R', "Set GPS config string for enabling VTG on a SiRF GPS", 190,
     [](connection& c, device_record&) {
       return set_gps_text(c.img, "Setting GPS config string for SiRF...", sirf_gps);
     }},
    {'Y', "Set GPS config string for enabling VTG on a Sony GPS", 200,
     [](connection& c, device_record&) {
       return set_gps_text(c.img, "Setting GPS config string for Sony...", sony_gps);
     }},
    {'Q', "Quit: leave programming mode and end the program", 210,
     [](connection&, device_record&) { return outcome::quit; }},
};

const command* find_command(char key) {
  for (const command& k : commands)
    if (k.key == key) return &k;
  return nullptr;
}

// A command that takes no value: one that is no setting, or a setting's that switches.
bool takes_no_value(char c) {
  const char key = upper(c);
  if (find_command(key) != nullptr) return true;
  const setting* row = find_menu_setting(key);
  return row != nullptr && !row->takes_value;
}

// A setting's menu command: its own rule, or the check and store of its row by name.
outcome change(const setting& row, image& img, char* value) {
  if (row.menu == nullptr) {
    if (!row.valid(value)) return refuse(row.menu_refusal, value);
    std::puts(row.menu_said);
    row.store(img, value);
    return outcome::write;
  }
  const menu_change m = row.menu(row, img, value);
  if (m.refused) return refuse(row.menu_refusal, value);
  std::puts(m.said.c_str());
  if (!m.after.empty()) std::puts(m.after.c_str());
  return outcome::write;
}

outcome carry_out(connection& c, device_record& rec, char cmd, char* value) {
  const char key = upper(cmd);
  if (const command* k = find_command(key)) return k->run(c, rec);
  const setting* row = find_menu_setting(key);
  // The status text's command is unknown on a device without one.
  if (row == nullptr || (row->needs_status_text && !c.img.has_status_text())) return unknown();
  return change(*row, c.img, value);
}

// Sends the whole image back, the comment's marker bits derived afresh from the option
// bits about to be written (the stored comment encoded again in place: after a reread
// no listing has cleared the bits read, and the rule only adds to them). The first
// write-back of a cycle waits for a second read that agrees with the first: a byte
// misread once would otherwise go into the EEPROM, bytes 0 to 6 included.
bool write_back(connection& c, device_record& rec) {
  if (!rec.confirmed) {
    if (!read_again(c, rec.held, "as first read")) return false;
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

std::vector<help_line> menu_commands() {
  std::vector<help_line> lines;
  for (const command& k : commands)
    if (k.help != nullptr) lines.push_back({k.key, k.help, k.help_rank});
  return lines;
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
