// The settings by name: --get, --set and --apply, and --list-keys.
#include "cycle/settings_commands.h"

#include "console/messages.h"
#include "cycle/oneshot.h"
#include "image/encoders.h"
#include "image/settings.h"
#include "store/settings_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using namespace exit_status;

namespace {

constexpr char no_status_text[] = "status: a 128-byte EEPROM has no status text";

// The image of file or, without one, of the device on port (opened at the speeds of
// speeds), tidied as the listing shows it. False after the complaint; the device is
// given back before this returns.
bool read_image(const char* file, const char* port, speed_plan& speeds, image& img) {
  if (file != nullptr) {
    if (!load_or_complain(file, img)) return false;
  } else {
    connection c;
    if (!read_device(port, speeds, c)) return false;
    c.port.release();
    img = c.img;
  }
  normalize(img);
  return true;
}

// Every setting asked for: the file's, then the command line's, whose value wins over
// the file's for the same key. False after the complaint.
bool gather(const command_line& cl, std::vector<assignment>& given) {
  std::string why;
  if (cl.file != nullptr && load_settings(cl.file, given, why) != 0) {
    complain(cl.file, why.c_str());
    return false;
  }
  std::vector<const setting*> on_line;
  for (const char* text : cl.sets) {
    assignment a;
    if (!parse_assignment(text, a, why)) {
      usage_error("--set: %s", why.c_str());
      return false;
    }
    if (std::find(on_line.begin(), on_line.end(), a.row) != on_line.end()) {
      usage_error("--set: %s given twice", a.row->key);
      return false;
    }
    on_line.push_back(a.row);
    std::erase_if(given, [&](const assignment& b) { return b.row == a.row; });
    given.push_back(std::move(a));
  }
  return true;
}

// Where a setting was given, for a complaint that comes after the read.
void complain_about(const command_line& cl, const assignment& a, const char* why) {
  if (a.line > 0)
    complain_format(cl.file, "line %d: %s", a.line, why);
  else
    complain("--set", why);
}

const assignment* given_for(const std::vector<assignment>& given, const setting& row) {
  for (const assignment& a : given)
    if (a.row == &row) return &a;
  return nullptr;
}

// Stores every given setting in want, in the table's order, with a line for each one
// whose value changes; a setting whose value stays is left as the device holds it.
// The number of settings changed.
int apply_settings(const std::vector<assignment>& given, image& want) {
  int changed = 0;
  for (const setting& row : settings()) {
    const assignment* a = given_for(given, row);
    if (a == nullptr) continue;
    image trial = want;
    row.store(trial, a->value);
    const std::string before = printed_value(row, want);
    const std::string after = printed_value(row, trial);
    if (before == after) continue;
    std::printf("%s: %s -> %s\n", row.key, before.c_str(), after.c_str());
    want = trial;
    ++changed;
  }
  return changed;
}

} // namespace

int get_settings(const command_line& cl, const char* port, speed_plan& speeds) {
  const setting* only = cl.key != nullptr ? find_setting(cl.key) : nullptr;
  image img;
  if (!read_image(cl.file, port, speeds, img)) return cl.file != nullptr ? refused : failed;
  if (only != nullptr) {
    if (only->needs_status_text && !img.has_status_text()) {
      complain(cl.file != nullptr ? cl.file : port, no_status_text);
      return refused;
    }
    std::puts(printed_value(*only, img).c_str());
    return done;
  }
  for (const setting& row : settings())
    if (!row.needs_status_text || img.has_status_text()) std::puts(setting_line(row, img).c_str());
  return done;
}

int set_settings(const command_line& cl, const char* port, speed_plan& speeds) {
  std::vector<assignment> given;
  if (!gather(cl, given)) return refused;
  connection c;
  if (!read_device(port, speeds, c)) return failed;
  for (const assignment& a : given) {
    if (!a.row->needs_status_text || c.img.has_status_text()) continue;
    c.port.release();
    complain_about(cl, a, no_status_text);
    return refused;
  }
  // Nothing is said or written from an image that a second read does not confirm:
  // every byte the settings leave goes back to the device as read, and the old values
  // shown are the device's.
  if (!read_agrees(c, c.img, "as first read")) return failed;
  image want = c.img;
  normalize(want);
  if (apply_settings(given, want) == 0) {
    c.port.release();
    std::puts("Nothing to change");
    return done;
  }
  // As the menu's write-back: the comment's marker bits follow the option bits
  // written with it, whichever settings changed.
  normalize(want);
  set_comment(want, want.text(layout::comment));
  if (cl.dry_run) {
    c.port.release();
    say("Dry run: nothing was written to the device");
    return done;
  }
  const int r = write_and_verify(c, want);
  c.port.release();
  return r;
}

void print_keys(bool described) {
  if (!described) {
    for (const setting& row : settings())
      std::puts(row.key);
    return;
  }
  // Three columns, each as wide as its longest entry and two blanks.
  int key_width = 0;
  int label_width = 0;
  for (const setting& row : settings()) {
    key_width = std::max(key_width, static_cast<int>(std::strlen(row.key)));
    label_width = std::max(label_width, static_cast<int>(std::strlen(row.label)));
  }
  for (const setting& row : settings())
    std::printf("%-*s  %-*s  %s%s\n", key_width, row.key, label_width, row.label, row.allowed,
                row.needs_status_text ? "; 256-byte devices only" : "");
}
