// The settings by name: --get, --set and --apply, and --list-keys.
#include "cycle/settings_commands.h"

#include "console/messages.h"
#include "cycle/ending.h"
#include "cycle/session.h"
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

// The bytes the rows' values are read from on a device of size bytes, each text as far
// as its end.
value_bytes bytes_of(const std::vector<const setting*>& rows, int size) {
  value_bytes all;
  for (const setting* row : rows) {
    const value_bytes r = reading(*row);
    all.always_read.add(r.always_read);
    all.to_text_end.add(r.to_text_end);
  }
  all.always_read = all.always_read.below(size);
  all.to_text_end = all.to_text_end.below(size);
  return all;
}

// The first row that a device of size bytes does not have, or nullptr.
const setting* missing_on(const std::vector<const setting*>& rows, int size) {
  for (const setting* row : rows)
    if (row->needs_status_text && size != layout::large_size) return row;
  return nullptr;
}

// Reads the bytes of the device that c has reached, each text as far as its end, twice:
// the second read reads what the first did, and nothing is printed or written from a
// byte that the two do not give alike. read is given the addresses read. False after
// the report.
bool read_twice(connection& c, const value_bytes& wanted, address_set& read) {
  return read_first(c, wanted.always_read, wanted.to_text_end, read) &&
         read_again(c, c.img, "as first read", read);
}

// Where a setting was given, for a complaint that comes after the handshake.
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

// The bytes that storing a value into from changed in to. The comment's marker bits do
// not count: they follow the option bits afterwards (follow_option_bits), which says so
// when they move.
address_set stored_bytes(const setting& row, const image& from, const image& to) {
  image a = from;
  image b = to;
  clear_marker_bits(a);
  clear_marker_bits(b);
  return differing(a, b, footprint(row));
}

// " (byte 13: 0x73 -> 0x72)": the bytes of a change whose value prints as it did.
std::string byte_changes(const image& from, const image& to, const address_set& addresses) {
  std::string s;
  for (int i = 0; i < from.size(); ++i) {
    if (!addresses.has(i)) continue;
    char b[40];
    std::snprintf(b, sizeof b, "%sbyte %d: 0x%02X -> 0x%02X", s.empty() ? " (" : ", ", i, from[i],
                  to[i]);
    s += b;
  }
  return s.empty() ? s : s + ")";
}

// Stores every given setting in want, in the table's order, with a line for each one
// that changes a byte; a setting whose bytes the device holds already is left as it
// holds them, even when it prints as the value given. Whether the comment was among
// the changes.
bool apply_settings(const std::vector<assignment>& given, image& want) {
  bool comment_told = false;
  for (const setting& row : settings()) {
    const assignment* a = given_for(given, row);
    if (a == nullptr) continue;
    image trial = want;
    row.store(trial, a->value);
    const address_set changed = stored_bytes(row, want, trial);
    if (changed.empty()) continue;
    const std::string before = printed_value(row, want);
    const std::string after = printed_value(row, trial);
    // A value that prints alike but is held in other bytes (bit 0 of an SSID byte) says
    // which bytes change, or the line would say nothing changes.
    const std::string bytes = before == after ? byte_changes(want, trial, changed) : "";
    std::printf("%s: %s -> %s%s\n", row.key, before.c_str(), after.c_str(), bytes.c_str());
    want = trial;
    comment_told = comment_told || row.field == layout::comment;
  }
  return comment_told;
}

// The comment's marker bits as a change line shows them: "0 1".
std::string marker_bits(const image& img) {
  std::string s = (img[layout::comment] & layout::marker_bit) != 0 ? "1" : "0";
  s += (img[layout::comment + 1] & layout::marker_bit) != 0 ? " 1" : " 0";
  return s;
}

} // namespace

bool gather_settings(const command_line& cl, const char* file, std::vector<assignment>& given) {
  std::string why;
  if (file != nullptr && load_settings(file, given, why) != 0) {
    complain(file, why.c_str());
    return false;
  }
  std::vector<const setting*> on_line;
  for (const char* text : cl.sets) {
    assignment a;
    if (!parse_assignment(text, a, why, "KEY=VALUE")) {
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

int get_settings(const command_line& cl, const char* port, speed_plan& speeds) {
  std::vector<const setting*> rows;
  for (const char* key : cl.keys)
    rows.push_back(find_setting(key));
  const char* from = cl.file != nullptr ? cl.file : port;
  image img;
  if (cl.file != nullptr) {
    if (!load_or_complain(cl.file, img)) return refused;
    if (missing_on(rows, img.size()) != nullptr) {
      complain(from, no_status_text);
      return refused;
    }
  } else {
    connection c;
    if (!reach_or_say_why(port, speeds, c)) return failed;
    if (missing_on(rows, c.img.size()) != nullptr) {
      c.port.release();
      complain(from, no_status_text);
      return refused;
    }
    // Without a key every setting is printed: the whole image; keys read their bytes alone.
    const int size = c.img.size();
    const value_bytes wanted =
        rows.empty() ? value_bytes{address_set::whole(size), {}} : bytes_of(rows, size);
    address_set read;
    if (!read_twice(c, wanted, read)) return failed;
    c.port.release();
    // After an interrupt nothing more is done.
    if (must_end()) return failed;
    img = c.img;
  }
  for (const setting* row : rows)
    std::puts(printed_value(*row, img).c_str());
  if (rows.empty())
    for (const setting& row : settings())
      if (!row.needs_status_text || img.has_status_text())
        std::puts(setting_line(row, img).c_str());
  return done;
}

int set_settings(const command_line& cl, const char* port, speed_plan& speeds) {
  std::vector<assignment> given;
  if (!gather_settings(cl, cl.file, given)) return refused;
  std::vector<const setting*> rows;
  for (const assignment& a : given)
    rows.push_back(a.row);
  connection c;
  if (!reach_or_say_why(port, speeds, c)) return failed;
  const int size = c.img.size();
  if (const setting* row = missing_on(rows, size)) {
    c.port.release();
    complain_about(cl, *given_for(given, *row), no_status_text);
    return refused;
  }
  // Only the bytes the settings' values are read from (each text as far as its end) and
  // those the new values store are read, and read twice: every byte a change is
  // computed from, and every one it writes, is the device's, and the old values shown
  // are the device's.
  value_bytes wanted = bytes_of(rows, size);
  for (const assignment& a : given)
    wanted.always_read.add(stored_at(*a.row, a.value));
  wanted.always_read = wanted.always_read.below(size);
  address_set read;
  if (!read_twice(c, wanted, read)) return failed;
  const image held = c.img;
  image want = held;
  const bool comment_told = apply_settings(given, want);
  // As the menu's write-back: the comment's marker bits follow the option bits written
  // with it.
  follow_option_bits(held, want);
  if (!comment_told && marker_bits(held) != marker_bits(want))
    std::printf("comment: marker bits %s -> %s\n", marker_bits(held).c_str(),
                marker_bits(want).c_str());
  // A change writes only what it names: bytes the device holds already, or that no
  // setting given lives in, stay as they are.
  const address_set to_write = differing(held, want, read);
  if (to_write.empty() || cl.dry_run) {
    c.port.release();
    if (to_write.empty()) std::puts("Nothing to change");
    if (cl.dry_run) std::puts(dry_run_line);
    return done;
  }
  const int r = write_and_verify(c, want, to_write, to_write);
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
    label_width = std::max(label_width, static_cast<int>(label(row).size()));
  }
  for (const setting& row : settings())
    std::printf("%-*s  %-*s  %s%s\n", key_width, row.key, label_width, label(row).c_str(),
                row.allowed, row.needs_status_text ? "; 256-byte devices only" : "");
}
