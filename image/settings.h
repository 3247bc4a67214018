// Settings by name: one row for each setting of the listing, in the listing's order.
//
// A row is all the program knows of one setting as a named value: its key (on the
// command line and in settings files), the label of its listing line, its field, what
// a value may be (a check, and the words that tell the user), how a checked value is
// stored and how the stored value is printed. Values are stored through the encoders
// the menu's commands use, so that a key and its menu command give the same bytes,
// and printed so that reading the printed value back stores the same bytes. --get,
// --set, --apply and the settings file reader all go through these rows, and no other
// list of the keys exists. The rows know nothing of ports or files.
//
// A value reads the same wherever it is given (--set KEY=VALUE, a line of a settings
// file): the blanks around it do not count, and a value in double quotes is what
// stands between them; a value that begins with a double quote must end with one. A
// value is printed in double quotes exactly when it would not read back otherwise:
// when it is empty, or begins or ends with a blank or a double quote. The GPS
// configuration string is printed with the escapes its encoder takes (\r, \n, \t,
// \\), so that its control characters never break the line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "image/image.h"

struct setting;

// What the menu's own command of a row did: refused (nothing stored; the row's
// menu_refusal is shown with the line typed), or stored, with the line said first and
// a line after it ("Cut to 39 characters"), either empty for none.
struct menu_change {
  bool refused = false;
  std::string said;
  std::string after;
};

struct setting {
  const char* key;
  char menu_key;    // its command in the menu, and the "[K]" of its label
  const char* name; // its label after "[K] "
  int field;        // the first byte of the field
  int size;         // and its bytes
  // The bytes that storing and printing the value look at besides its field: the option
  // byte for the comment, whose marker bits follow it; the comment for the two option
  // switches, whose change may move those marker bits. A setting is read, checked and
  // written through its field and these bytes alone (footprint).
  int also = 0;
  int also_size = 0;
  bool needs_status_text = false; // only a 256-byte device has the field
  const char* allowed;            // what a value may be: "a number from 0 to 255"
  bool (*valid)(std::string_view value);
  // Stores a value that passed valid. The comment's marker bits follow the option
  // bits img holds at the time; the caller encodes the comment again once every
  // setting is stored, as the menu's write-back does.
  void (*store)(image& img, std::string_view value);
  // The stored value as it would be given, not yet quoted. A device set by other
  // means may hold what valid refuses (a byte of 0 in a symbol field prints as the
  // empty text) or what storing the printed value would not give back exactly.
  std::string (*print)(const image& img);
  // For a value valid refuses: the reason in words, when one more precise than
  // "takes ALLOWED" can be given; else the empty text.
  std::string (*why_not)(std::string_view value) = nullptr;

  // Its lines of the listing, as they are printed: the label, the value, and what
  // follows (a line end, or a tab where the next setting shares the line); empty where
  // the listing shows nothing of it (the SmartBeaconing rates when it is off).
  std::string (*listing)(const setting& row, const image& img);
  // Its value as the comparison of two images shows it (--compare).
  std::string (*compared)(const image& img);

  // The menu: the help screen's line after "K   ", and its place there among every
  // command, settings or not (lower first).
  const char* help;
  int help_rank;
  bool takes_value = true; // the menu asks for a value after the key
  // The menu's line before the change, and the one before the
  // line typed when the value is refused.
  const char* menu_said = nullptr;
  const char* menu_refusal = nullptr;
  // The menu's own check and store where its rule is not the one by name (the menu's C
  // keeps unknown escapes, its 2 takes a number above 5 as off); without it the menu
  // checks with valid, says menu_said and stores with store.
  menu_change (*menu)(const setting& row, image& img, char* value) = nullptr;
};

// The label of row: "[K] NAME", its menu key and its name.
std::string label(const setting& row);

// The row whose menu command is key (in upper case), or nullptr.
const setting* find_menu_setting(char key);

// The bytes of row's field and its also bytes.
address_set footprint(const setting& row);

// The bytes of the footprint that reading row's value needs: a text (the comment, the
// status text, the GPS string) only as far as its end. always_read are read in any case: the
// bytes that are no text, and a text's first byte (the comment's first two, which hold
// its marker bits); to_text_end are the text's further characters, read only up to its
// terminator.
struct value_bytes {
  address_set always_read;
  address_set to_text_end;
};
value_bytes reading(const setting& row);

// The bytes that storing value (one row takes) may change, whatever the image held.
address_set stored_at(const setting& row, std::string_view value);

// After the settings given were stored into want, which held as the device holds it
// before: the comment's marker bits follow the option bits want now holds, when the
// comment was changed or when the option bits changed the bits the rule gives. Marker
// bits that the option bits leave as they were stay as the device holds them, even
// when they are not the rule's.
void follow_option_bits(const image& held, image& want);

// Every row, in the listing's order.
std::span<const setting> settings();

// The row of key, its letters in any case, or nullptr.
const setting* find_setting(std::string_view key);

// The refusal of a key that names no setting: "no setting 'calll'; did you mean
// 'call'?" when a key is near it, else the hint that --list-keys lists them.
std::string no_such_key(std::string_view key);

// A value as it is written: without the blanks around it, and without the double
// quotes around it when it has them. Empty for a value that begins with a double
// quote and has no second one at its end to close it.
std::optional<std::string_view> read_value(std::string_view written);

// The stored value of row in img as --get prints it, in double quotes when needed, its
// control and 8-bit characters as \xHH (shown_text): one value is one line.
std::string printed_value(const setting& row, const image& img);

// Whether the printed value is one that row takes back and storing it gives the
// field's bytes as img holds them (the comment's marker bits aside, which follow the
// option bits), so that applying it stores what img holds.
bool can_be_set(const setting& row, const image& img);

// The line --get prints for row: "key = value"; or, when the value cannot be set
// (can_be_set), "# key = value (cannot be set by name)" with its control and 8-bit
// characters as \xHH, so that a file of these lines can always be applied and leaves
// such a setting as it is.
std::string setting_line(const setting& row, const image& img);

// One setting given by name, checked against its row.
struct assignment {
  const setting* row = nullptr;
  std::string value; // as read_value gives it
  int line = 0;      // in a settings file; 0 on the command line
};

// Takes "KEY = VALUE" apart (the blanks around KEY and VALUE do not count) and checks
// KEY and VALUE against the table. False when either is wrong, with why: the problem
// on one line, naming the key and what it takes; a text with no "=" is said not to be
// form, as its reader names it ("KEY=VALUE" on the command line).
bool parse_assignment(std::string_view text, assignment& a, std::string& why,
                      std::string_view form = "KEY = VALUE");
