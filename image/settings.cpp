// The table of settings by name: each row's check, store and print.
#include "image/settings.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "image/encoders.h"
#include "image/presets.h"
#include "image/texts.h"
#include "image/values.h"

using namespace layout;

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether text is the whole of word (written in lower case), letters in any case. The
// two ranges are compared as ranges: a text that only begins with word, or a word
// that only begins with text, is not it.
bool is_word(std::string_view text, std::string_view word) {
  return std::ranges::equal(text, word, [](char t, char w) { return lower(t) == w; });
}

// The length of the UTF-8 character at the start of s when its bytes are a well-formed
// one from U+00A0 up, which a terminal prints as one character (U+0080 to U+009F are
// controls), else 0.
size_t printable_utf8_length(std::string_view s) {
  const auto byte = [s](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char first = byte(0);
  const size_t n = first >= 0xC2 && first <= 0xDF   ? 2
                   : first >= 0xE0 && first <= 0xEF ? 3
                   : first >= 0xF0 && first <= 0xF4 ? 4
                                                    : 0;
  if (n == 0 || s.size() < n) return 0;
  unsigned long code = first & (0x7Fu >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(k) & 0x3Fu);
  }
  constexpr unsigned long least[] = {0, 0, 0xA0, 0x800, 0x10000}; // no overlong forms
  if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

// For a value with a character past ASCII: "takes WHAT; 'ü' is not one", the character
// as typed when its bytes are one printable UTF-8 character, else its first byte as
// \xHH; empty for a value of ASCII alone, whose reason is the row's "takes ALLOWED".
std::string ascii_why_not(std::string_view v, const char* what) {
  const auto past = std::ranges::find_if(v, [](char c) { return (c & 0x80) != 0; });
  if (past == v.end()) return {};
  const std::string_view rest = v.substr(static_cast<size_t>(past - v.begin()));
  const size_t n = printable_utf8_length(rest);
  std::string why = "takes ";
  why += what;
  why += "; '";
  why += n > 0 ? std::string(rest.substr(0, n)) : shown_text(rest.substr(0, 1));
  why += "' is not one";
  return why;
}

// The menu's own checks of numbers and characters, so that the two take the same.
bool is_byte_number(std::string_view v) {
  return byte_value(v).has_value();
}

// Dereferences without a check, so v must already have passed is_byte_number or, for a pathing
// rate, valid_pathing.
uint8_t byte_of(std::string_view v) {
  return *byte_value(v);
}

// The encoders work on a changeable text whose storage spans the field.
template <size_t N> struct text_buffer {
  // The zero fill ends the text: at most N - 1 characters are copied over it, so the last byte
  // stays zero. Longer input is cut without notice, which is why the valid checks must bound the
  // length first.
  char s[N] = {};
  explicit text_buffer(std::string_view v) {
    const size_t n = v.size() < N - 1 ? v.size() : N - 1;
    std::memcpy(s, v.data(), n);
  }
};

// A text field up to its first zero byte, never past max characters.
std::string field_text(const image& img, int pos, int max) {
  // strnlen stops at max, so a field filled to the end without a zero byte is not read past its
  // limit.
  const char* t = img.text(pos);
  return std::string(t, strnlen(t, static_cast<size_t>(max)));
}

// --- call and path --------------------------------------------------------------------

// An address field of seven bytes, as set_call stores a call sign; the SSID 0 to 15.
void store_address(image& img, int pos, std::string_view v) {
  text_buffer<16> t(v); // a call sign is at most 9 characters
  set_call(img, t.s, pos, 0);
}

// The address field at pos as a call sign with its SSID; an SSID byte that stands for
// none of 0 to 15 as the character it gives.
std::string call_sign_at(const image& img, int pos) {
  return read_address(img.data() + pos).call_sign();
}

void store_call(image& img, std::string_view v) {
  store_address(img, source_call, v);
}

std::string print_call(const image& img) {
  return call_sign_at(img, source_call);
}

// The two paths of the menu's P by the paradigms' names, or any path as a call sign.
bool valid_path(std::string_view v) {
  return is_word(v, "new-n") || is_word(v, "new-eu") || is_call_sign(v);
}

void store_path(image& img, std::string_view v) {
  if (is_word(v, "new-n")) v = new_n_path;
  if (is_word(v, "new-eu")) v = new_eu_path;
  store_address(img, digi_path, v);
}

// Whether the path field holds exactly the bytes that storing path gives.
bool holds_path(const image& img, const char* path) {
  image stored = img;
  store_address(stored, digi_path, path);
  return std::equal(img.data() + digi_path, img.data() + digi_path + address_size,
                    stored.data() + digi_path);
}

// A paradigm's path by its name; any other path as the device holds it.
std::string print_path(const image& img) {
  if (holds_path(img, new_n_path)) return "new-n";
  if (holds_path(img, new_eu_path)) return "new-eu";
  return call_sign_at(img, digi_path);
}

// --- proportional-pathing --------------------------------------------------------------

bool valid_pathing(std::string_view v) {
  // The word is tried first because whole_number gives nothing for letters. A number too long for
  // a long comes back as the largest long and so fails the upper limit too.
  if (is_word(v, "off")) return true;
  const auto n = whole_number(v);
  return n && *n <= pp_rate_max;
}

void store_pathing(image& img, std::string_view v) {
  // The test for "off" must come before byte_of, which would dereference an empty optional for
  // that word.
  img[pp_rate] = is_word(v, "off") ? pp_disabled : byte_of(v);
}

std::string print_pathing(const image& img) {
  // A stored byte that is neither pp_disabled nor within pp_rate_max still prints as its number;
  // valid_pathing refuses that number, so the row counts as one that cannot be set.
  return img[pp_rate] == pp_disabled ? "off" : std::to_string(img[pp_rate]);
}

// --- numbers, characters and switches ---------------------------------------------------

template <int pos> void store_byte(image& img, std::string_view v) {
  // The field's position is a template argument because a table row holds a plain function pointer
  // with no room for it; each field gets its own instance.
  img[pos] = byte_of(v);
}

template <int pos> std::string print_byte(const image& img) {
  return std::to_string(img[pos]);
}

bool valid_character(std::string_view v) {
  return single_character(v).has_value();
}

template <int pos> void store_character(image& img, std::string_view v) {
  // Relies on valid_character having passed, since the optional is dereferenced unchecked. Blanks
  // after the character are dropped by single_character, so "> " stores only '>'.
  img[pos] = static_cast<uint8_t>(*single_character(v));
}

template <int pos> std::string print_character(const image& img) {
  // The zero byte becomes an empty text instead of a string holding a zero. single_character
  // refuses both that and bytes outside printable ASCII, so such a field is listed as not
  // settable.
  return img[pos] == 0 ? std::string() : std::string(1, static_cast<char>(img[pos]));
}

std::string character_why_not(std::string_view v) {
  return ascii_why_not(v, "one ASCII character");
}

bool valid_switch(std::string_view v) {
  return is_word(v, "on") || is_word(v, "off");
}

template <uint8_t bit> void store_switch(image& img, std::string_view v) {
  // Several switches share the options byte, so only the named bit is set or cleared and the
  // others keep their state. Whatever is not "on" clears the bit, which makes valid_switch a
  // precondition.
  if (is_word(v, "on"))
    img[options] |= bit;
  else
    img[options] &= static_cast<uint8_t>(~bit);
}

template <uint8_t bit> std::string print_switch(const image& img) {
  return (img[options] & bit) != 0 ? "on" : "off";
}

// --- texts -----------------------------------------------------------------------------

bool valid_comment(std::string_view v) {
  return is_printable_text(v, comment_max);
}

std::string comment_why_not(std::string_view v) {
  return ascii_why_not(v, "at most 39 ASCII characters");
}

void store_comment(image& img, std::string_view v) {
  text_buffer<comment_size> t(v);
  set_comment(img, t.s);
}

// Without the marker bits, which are for the device and no part of the text.
std::string print_comment(const image& img) {
  image plain = img;
  clear_marker_bits(plain);
  return field_text(plain, comment, comment_max);
}

bool valid_status(std::string_view v) {
  return is_printable_text(v, status_text_max);
}

std::string status_why_not(std::string_view v) {
  return ascii_why_not(v, "at most 127 ASCII characters");
}

void store_status(image& img, std::string_view v) {
  text_buffer<status_text_size> t(v);
  set_status(img, t.s);
}

std::string print_status(const image& img) {
  return field_text(img, status_text, status_text_max);
}

// The built-in receiver strings of the menu's N, R and Y, by name; nullptr for a text.
const char* receiver(std::string_view v) {
  if (is_word(v, "garmin")) return garmin_gps;
  if (is_word(v, "sirf")) return sirf_gps;
  if (is_word(v, "sony")) return sony_gps;
  return nullptr;
}

bool valid_gps(std::string_view v) {
  return receiver(v) != nullptr || (is_gps_text(v) && unknown_escape(v) == std::string_view::npos);
}

std::string gps_why_not(std::string_view v) {
  if (std::string why = ascii_why_not(v, "ASCII characters only"); !why.empty()) return why;
  const size_t at = unknown_escape(v);
  if (at == std::string_view::npos) return {};
  std::string why = "'";
  why += shown_text(v.substr(at, 2));
  why += at + 1 == v.size() ? "' at the end" : "'";
  why += " is no escape; the escapes are \\r, \\n, \\t and \\\\ (a backslash)";
  return why;
}

void store_gps(image& img, std::string_view v) {
  // The built-in strings already hold real carriage returns and line feeds, while typed text holds
  // two-character escapes; both go through the same encoder.
  const char* r = receiver(v);
  // Typed text may take two characters for each byte it comes to.
  text_buffer<2 * gps_config_max + 1> t(r != nullptr ? std::string_view(r) : v);
  set_gpsconfig(img, t.s);
}

std::string print_gps(const image& img) {
  return escaped_text(field_text(img, gps_config, gps_config_max));
}

// --- the listing's lines ------------------------------------------------------------------

// "LABEL" GAP VALUE TAIL: one setting's part of the listing as it is printed.
std::string listed(const setting& row, const char* gap, const std::string& value,
                   const char* tail = "\n") {
  std::string s = label(row);
  s += gap;
  s += value;
  s += tail;
  return s;
}

// A text field up to its first zero byte, and never past the field's last byte, so
// that an image that was not tidied cannot run a text into the next field.
std::string listed_text(const image& img, int pos, int size, std::string_view kept = {}) {
  return shown_text(field_text(img, pos, size), kept);
}

// One byte as one character, or as \xHH.
std::string listed_character(uint8_t c) {
  return shown_text(std::string(1, static_cast<char>(c)));
}

// The call with its fill, as the device holds it; SSIDs 10 to 15 as numbers, since
// their bytes would show as ':' to '?' taken as characters. The path's line shares the
// source address's.
std::string list_call(const setting& row, const image& img) {
  const address_text source = read_address(img.data() + source_call);
  return listed(row, ": \t", shown_text(source.call) + "-" + shown_text(source.ssid), "\t");
}

// With no paradigm to name, the path shows nothing.
std::string list_path(const setting& row, const image& img) {
  const char* paradigm = img.path_first() == path_eu  ? "New-EU"
                         : img.path_first() == path_n ? "New-N"
                                                      : nullptr;
  if (paradigm == nullptr) return {};
  std::string s = label(row).substr(0, 4);
  s += "Using ";
  s += paradigm;
  s += " Paradigm ";
  s += row.name;
  s += "\n";
  return s;
}

std::string list_pathing(const setting& row, const image& img) {
  return listed(row, ": ", img[pp_rate] == pp_disabled ? "Disabled" : std::to_string(img[pp_rate]));
}

std::string list_interval(const setting& row, const image& img) {
  return listed(row, ":\t", std::to_string(img[beacon_interval]),
                img.smart_beaconing() ? " (SmartBeaconing enabled)\n"
                                      : " (SmartBeaconing disabled)\n");
}

template <int pos> std::string list_byte(const setting& row, const image& img) {
  return listed(row, ":\t", std::to_string(img[pos]));
}

std::string list_symbol_table(const setting& row, const image& img) {
  return listed(row, ":\t", listed_character(img[symbol_table]));
}

std::string list_symbol(const setting& row, const image& img) {
  return listed(row, ":\t\t", listed_character(img[symbol_id]));
}

std::string list_comment(const setting& row, const image& img) {
  return listed(row, ":\t", listed_text(img, comment, comment_size));
}

std::string list_status(const setting& row, const image& img) {
  return img.has_status_text() ? listed(row, ":\t", listed_text(img, status_text, status_text_size))
                               : std::string();
}

// The GPS string keeps its line ends and tabs.
std::string list_gps(const setting& row, const image& img) {
  return listed(row, ":\t", listed_text(img, gps_config, gps_config_size, "\r\n\t"));
}

// The SmartBeaconing rates only while it is on, two to a line.
template <int pos>
std::string list_smart(const setting& row, const image& img, const char* gap, const char* tail) {
  return img.smart_beaconing() ? listed(row, gap, std::to_string(img[pos]), tail) : std::string();
}
std::string list_slow_rate(const setting& row, const image& img) {
  return list_smart<slow_rate>(row, img, ":\t", " (minutes)\t");
}
std::string list_slow_speed(const setting& row, const image& img) {
  return list_smart<slow_speed>(row, img, ":  ", " (knots)\n");
}
std::string list_fast_rate(const setting& row, const image& img) {
  return list_smart<fast_rate>(row, img, ":\t", " (seconds)\t");
}
std::string list_fast_speed(const setting& row, const image& img) {
  return list_smart<fast_speed>(row, img, ":  ", " (knots)\n");
}

// An option switch: "[H] Course/Speed are enabled", "[I] Altitude is enabled".
template <uint8_t bit, bool plural> std::string list_switch(const setting& row, const image& img) {
  return listed(row, plural ? " are " : " is ", (img[options] & bit) != 0 ? "enabled" : "disabled");
}

// --- the comparison's values -----------------------------------------------------------

// A device's text, its control characters written as the GPS configuration command
// takes them, and any other control or 8-bit byte as \xHH, so that no byte can break
// the line or drive the terminal.
std::string compared_text(std::string_view text) {
  return shown_text(escaped_text(text));
}

// A call sign with its SSID, without the fill: "N0CALL-9".
template <int pos> std::string compare_address(const image& img) {
  return compared_text(read_address(img.data() + pos).call_sign());
}

std::string compare_pathing(const image& img) {
  return img[pp_rate] == pp_disabled ? "Disabled" : std::to_string(img[pp_rate]);
}

template <int pos> std::string compare_byte(const image& img) {
  return std::to_string(img[pos]);
}

// Built by appending: GCC 12 at -O3 warns of an overlap that cannot happen in
// "'" + std::string&& (a known false -Wrestrict), and CI's builds take warnings as errors.
template <int pos> std::string compare_character(const image& img) {
  std::string quoted = "'";
  quoted += compared_text(std::string(1, static_cast<char>(img[pos])));
  quoted += '\'';
  return quoted;
}

// A text as the listing shows it (the comment without its marker bits, cut at its
// limit), quoted.
template <int pos, int max> std::string compare_text(const image& img) {
  image plain = img;
  if (pos == comment) clear_marker_bits(plain);
  return '"' + compared_text(field_text(plain, pos, max)) + '"';
}

template <uint8_t bit> std::string compare_switch(const image& img) {
  return (img[options] & bit) != 0 ? "enabled" : "disabled";
}

// --- the menu's own rules ---------------------------------------------------------------

menu_change refusal() {
  return {true, "", ""};
}

menu_change saying(std::string said, std::string after = "") {
  return {false, std::move(said), std::move(after)};
}

// The user knows what reached the device: a text longer than its field says so.
std::string cut_line(bool cut, int max, const char* unit) {
  return cut ? "Cut to " + std::to_string(max) + " " + unit : std::string();
}

// The texts that the listing shows as they are: a control character or an escape
// sequence among them would reach the terminal. The same check as by name, but for
// the length: the menu cuts a longer text and says so.
menu_change menu_comment(const setting& row, image& img, char* value) {
  if (!is_printable_text(value)) return refusal();
  const bool cut = std::strlen(value) > static_cast<size_t>(comment_max);
  set_comment(img, value);
  return saying(row.menu_said, cut_line(cut, comment_max, "characters"));
}

menu_change menu_status(const setting& row, image& img, char* value) {
  if (!is_printable_text(value)) return refusal();
  const bool cut = std::strlen(value) > static_cast<size_t>(status_text_max);
  set_status(img, value);
  return saying(row.menu_said, cut_line(cut, status_text_max, "characters"));
}

// Any text, its unknown escapes kept as they stand; the limit counts a converted escape
// as the one byte it becomes.
menu_change menu_gps(const setting& row, image& img, char* value) {
  const bool cut = gps_config_length(value) > static_cast<size_t>(gps_config_max);
  set_gpsconfig(img, value);
  return saying(row.menu_said, cut_line(cut, gps_config_max, "bytes"));
}

// A number above 5 switches proportional pathing off.
menu_change menu_pathing(const setting& row, image& img, char* value) {
  const std::optional<long> n = whole_number(value);
  if (!n) return refusal();
  if (*n > pp_rate_max) {
    img[pp_rate] = pp_disabled;
    return saying("Disabling Proportional Pathing...");
  }
  img[pp_rate] = static_cast<uint8_t>(*n);
  return saying(row.menu_said);
}

// The paradigm switches to the other one; the value line holds the path's text.
menu_change menu_paradigm(const setting&, image& img, char* value) {
  const bool to_eu = img.path_first() == path_n;
  const char* path = to_eu ? new_eu_path : new_n_path;
  std::memcpy(value, path, std::strlen(path) + 1);
  set_call(img, value, digi_path, 0);
  return saying(to_eu ? "Switching to New-EU Paradigm..." : "Switching to New-N Paradigm...");
}

// An option switch's key turns it over: "Enabling NAME..." or "Disabling NAME...".
template <uint8_t bit> menu_change menu_switch(const setting& row, image& img, char*) {
  const bool was = (img[options] & bit) != 0;
  img[options] ^= bit;
  return saying(std::string(was ? "Disabling " : "Enabling ") + row.name + "...");
}

// --- the table ----------------------------------------------------------------------------

constexpr char byte_value[] = "a number from 0 to 255";
constexpr char switched[] = "on or off";
constexpr char character[] = "one printable character";
constexpr char not_a_byte[] = "Not a number from 0 to 255";
constexpr char not_a_character[] = "Not one printable character";
constexpr char not_text[] = "Not a text of printable characters";

constexpr setting table[] = {
    {.key = "call",
     .menu_key = '1',
     .name = "Source address",
     .field = source_call,
     .size = address_size,
     .allowed = "a call sign of 1 to 6 letters and digits, with an optional -SSID from 0 to 15",
     .valid = is_call_sign,
     .store = store_call,
     .print = print_call,
     .listing = list_call,
     .compared = compare_address<source_call>,
     .help = "Set Source address",
     .help_rank = 10,
     .menu_said = "Setting source address...",
     .menu_refusal = "Not a call sign (1 to 6 letters and digits, optional -SSID 0 to 15)"},
    {.key = "path",
     .menu_key = 'P',
     .name = "Digi Path",
     .field = digi_path,
     .size = address_size,
     .allowed = "new-n (WIDE1-1), new-eu (RELAY), or a path of 1 to 6 letters and digits with "
                "an optional -SSID from 0 to 15",
     .valid = valid_path,
     .store = store_path,
     .print = print_path,
     .listing = list_path,
     .compared = compare_address<digi_path>,
     .help = "Switch Paradigm",
     .help_rank = 170,
     .takes_value = false,
     .menu = menu_paradigm},
    {.key = "proportional-pathing",
     .menu_key = '2',
     .name = "Proportional Pathing",
     .field = pp_rate,
     .size = 1,
     .allowed = "off or a number from 0 to 5",
     .valid = valid_pathing,
     .store = store_pathing,
     .print = print_pathing,
     .listing = list_pathing,
     .compared = compare_pathing,
     .help = "Set Proportional Pathing rate. A number greater than 5 disables option.",
     .help_rank = 20,
     .menu_said = "Setting Proportional Pathing...",
     .menu_refusal = "Not a number from 0 to 5, or above 5 to disable",
     .menu = menu_pathing},
    {.key = "beacon-interval",
     .menu_key = '3',
     .name = "Beacon interval",
     .field = beacon_interval,
     .size = 1,
     .allowed = "a number from 0 to 255 (0 is SmartBeaconing)",
     .valid = is_byte_number,
     .store = store_byte<beacon_interval>,
     .print = print_byte<beacon_interval>,
     .listing = list_interval,
     .compared = compare_byte<beacon_interval>,
     .help = "Set Beacon interval",
     .help_rank = 30,
     .menu_said = "Setting beacon interval...",
     .menu_refusal = not_a_byte},
    {.key = "txdelay",
     .menu_key = '4',
     .name = "TX Delay count",
     .field = txdelay,
     .size = 1,
     .allowed = byte_value,
     .valid = is_byte_number,
     .store = store_byte<txdelay>,
     .print = print_byte<txdelay>,
     .listing = list_byte<txdelay>,
     .compared = compare_byte<txdelay>,
     .help = "Set TX delay (flags)",
     .help_rank = 40,
     .menu_said = "Setting txdelay...",
     .menu_refusal = not_a_byte},
    {.key = "symbol-table",
     .menu_key = '5',
     .name = "Symbol table",
     .field = symbol_table,
     .size = 1,
     .allowed = character,
     .valid = valid_character,
     .store = store_character<symbol_table>,
     .print = print_character<symbol_table>,
     .why_not = character_why_not,
     .listing = list_symbol_table,
     .compared = compare_character<symbol_table>,
     .help = "Set Symbol table",
     .help_rank = 50,
     .menu_said = "Setting table...",
     .menu_refusal = not_a_character},
    {.key = "symbol",
     .menu_key = '6',
     .name = "Symbol id",
     .field = symbol_id,
     .size = 1,
     .allowed = character,
     .valid = valid_character,
     .store = store_character<symbol_id>,
     .print = print_character<symbol_id>,
     .why_not = character_why_not,
     .listing = list_symbol,
     .compared = compare_character<symbol_id>,
     .help = "Set Symbol id",
     .help_rank = 60,
     .menu_said = "Setting id...",
     .menu_refusal = not_a_character},
    {.key = "comment",
     .menu_key = '7',
     .name = "Beacon comment",
     .field = comment,
     .size = comment_size,
     .also = options,
     .also_size = 1,
     .allowed = "a text of at most 39 printable characters",
     .valid = valid_comment,
     .store = store_comment,
     .print = print_comment,
     .why_not = comment_why_not,
     .listing = list_comment,
     .compared = compare_text<comment, comment_max>,
     .help = "Set Beacon comment text",
     .help_rank = 70,
     .menu_said = "Setting comment string...",
     .menu_refusal = not_text,
     .menu = menu_comment},
    {.key = "comment-interval",
     .menu_key = '8',
     .name = "Comment interval",
     .field = comment_interval,
     .size = 1,
     .allowed = byte_value,
     .valid = is_byte_number,
     .store = store_byte<comment_interval>,
     .print = print_byte<comment_interval>,
     .listing = list_byte<comment_interval>,
     .compared = compare_byte<comment_interval>,
     .help = "Set Beacon comment interval",
     .help_rank = 80,
     .menu_said = "Beacon comment interval...",
     .menu_refusal = not_a_byte},
    {.key = "status",
     .menu_key = '9',
     .name = "Status text",
     .field = status_text,
     .size = status_text_size,
     .needs_status_text = true,
     .allowed = "a text of at most 127 printable characters",
     .valid = valid_status,
     .store = store_status,
     .print = print_status,
     .why_not = status_why_not,
     .listing = list_status,
     .compared = compare_text<status_text, status_text_max>,
     .help = "Set status text",
     .help_rank = 90,
     .menu_said = "Setting status string...",
     .menu_refusal = not_text,
     .menu = menu_status},
    {.key = "gps-config",
     .menu_key = 'C',
     .name = "GPS Config String",
     .field = gps_config,
     .size = gps_config_size,
     .allowed = "garmin, sirf, sony, or a text of printable characters that comes to at most 55 "
                "bytes once its escapes \\r, \\n, \\t and \\\\ are converted",
     .valid = valid_gps,
     .store = store_gps,
     .print = print_gps,
     .why_not = gps_why_not,
     .listing = list_gps,
     .compared = compare_text<gps_config, gps_config_max>,
     .help = "Set GPS Config String",
     .help_rank = 100,
     .menu_said = "Setting GPS configuration string...",
     .menu = menu_gps},
    {.key = "slow-rate",
     .menu_key = 'D',
     .name = "Slow beacon rate",
     .field = slow_rate,
     .size = 1,
     .allowed = byte_value,
     .valid = is_byte_number,
     .store = store_byte<slow_rate>,
     .print = print_byte<slow_rate>,
     .listing = list_slow_rate,
     .compared = compare_byte<slow_rate>,
     .help = "Set Slow beacon rate (minutes)",
     .help_rank = 110,
     .menu_said = "Setting slow beacon rate...",
     .menu_refusal = not_a_byte},
    {.key = "slow-speed",
     .menu_key = 'E',
     .name = "Slow speed threshold",
     .field = slow_speed,
     .size = 1,
     .allowed = byte_value,
     .valid = is_byte_number,
     .store = store_byte<slow_speed>,
     .print = print_byte<slow_speed>,
     .listing = list_slow_speed,
     .compared = compare_byte<slow_speed>,
     .help = "Set Slow speed threshold (knots)",
     .help_rank = 120,
     .menu_said = "Setting slow speed threshold...",
     .menu_refusal = not_a_byte},
    {.key = "fast-rate",
     .menu_key = 'F',
     .name = "Fast beacon rate",
     .field = fast_rate,
     .size = 1,
     .allowed = byte_value,
     .valid = is_byte_number,
     .store = store_byte<fast_rate>,
     .print = print_byte<fast_rate>,
     .listing = list_fast_rate,
     .compared = compare_byte<fast_rate>,
     .help = "Set Fast beacon rate (seconds)",
     .help_rank = 130,
     .menu_said = "Setting fast beacon rate...",
     .menu_refusal = not_a_byte},
    {.key = "fast-speed",
     .menu_key = 'G',
     .name = "Fast speed threshold",
     .field = fast_speed,
     .size = 1,
     .allowed = byte_value,
     .valid = is_byte_number,
     .store = store_byte<fast_speed>,
     .print = print_byte<fast_speed>,
     .listing = list_fast_speed,
     .compared = compare_byte<fast_speed>,
     .help = "Set Fast speed threshold (knots)",
     .help_rank = 140,
     .menu_said = "Setting fast speed threshold...",
     .menu_refusal = not_a_byte},
    {.key = "course-speed",
     .menu_key = 'H',
     .name = "Course/Speed",
     .field = options,
     .size = 1,
     .also = comment,
     .also_size = comment_size,
     .allowed = switched,
     .valid = valid_switch,
     .store = store_switch<option_cse_spd>,
     .print = print_switch<option_cse_spd>,
     .listing = list_switch<option_cse_spd, true>,
     .compared = compare_switch<option_cse_spd>,
     .help = "Enable/Disable sending of Course and Speed",
     .help_rank = 150,
     .takes_value = false,
     .menu = menu_switch<option_cse_spd>},
    {.key = "altitude",
     .menu_key = 'I',
     .name = "Altitude",
     .field = options,
     .size = 1,
     .also = comment,
     .also_size = comment_size,
     .allowed = switched,
     .valid = valid_switch,
     .store = store_switch<option_alt>,
     .print = print_switch<option_alt>,
     .listing = list_switch<option_alt, false>,
     .compared = compare_switch<option_alt>,
     .help = "Enable/Disable sending of Altitude (only if beacontext is short enough)",
     .help_rank = 160,
     .takes_value = false,
     .menu = menu_switch<option_alt>},
};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// text between single quotes, as a message shows it. The messages are built by
// appending: GCC 12 at -O3 takes the insert of "text" + string for an overlapping copy
// (-Wrestrict).
std::string in_quotes(std::string_view text) {
  std::string s = "'";
  s += shown_text(text);
  s += '\'';
  return s;
}

// The edits that turn a into b, a's letters in any case: a character put in, left out or
// changed, or two neighbours swapped, each one edit.
size_t edits_between(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t changed = lower(a[i - 1]) == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + changed});
      if (i > 1 && j > 1 && lower(a[i - 1]) == b[j - 2] && lower(a[i - 2]) == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The key a mistyped key was most likely meant to be: the first of the closest within
// one edit (two for a key of more than four characters), else the one key that begins
// with it (three characters at least); nullptr when none is near.
const setting* nearest_setting(std::string_view key) {
  const size_t most = key.size() > 4 ? 2 : 1;
  const setting* best = nullptr;
  size_t best_edits = most + 1;
  for (const setting& s : table) {
    const size_t n = edits_between(key, s.key);
    if (n < best_edits) {
      best = &s;
      best_edits = n;
    }
  }
  if (best != nullptr || key.size() < 3) return best;
  for (const setting& s : table) {
    if (!is_word(key, std::string_view(s.key).substr(0, key.size()))) continue;
    if (best != nullptr) return nullptr; // it begins two keys
    best = &s;
  }
  return best;
}

bool needs_quotes(std::string_view v) {
  // The empty test must stay first, since front and back are undefined on an empty view.
  return v.empty() || is_blank(v.front()) || is_blank(v.back()) || v.front() == '"' ||
         v.back() == '"';
}

} // namespace

// The span views a table with static storage, so rows and pointers to them stay valid for the
// whole run.
std::span<const setting> settings() {
  return table;
}

address_set footprint(const setting& row) {
  address_set addresses = address_set::range(row.field, row.size);
  addresses.add(row.also, row.also_size);
  return addresses;
}

namespace {

// The most characters the text at field holds, or 0 for a field that is no text.
int text_max(int field) {
  switch (field) {
  case comment: return comment_max;
  case gps_config: return gps_config_max;
  case status_text: return status_text_max;
  default: return 0;
  }
}

void add_reading(value_bytes& r, int first, int size) {
  const int max = text_max(first);
  if (max == 0) {
    r.always_read.add(first, size);
    return;
  }
  // The comment's marker bits follow the option bits in its first two bytes, whatever
  // its length; every text is read no further than the last character it can have.
  const int always = first == comment ? 2 : 1;
  r.always_read.add(first, always);
  r.to_text_end.add(first + always, max - always);
}

} // namespace

value_bytes reading(const setting& row) {
  value_bytes r;
  add_reading(r, row.field, row.size);
  if (row.also_size > 0) add_reading(r, row.also, row.also_size);
  return r;
}

address_set stored_at(const setting& row, std::string_view value) {
  // A byte stored is unlike all zero bits or unlike all one bits, whatever its value.
  image zeros(room);
  image ones(room);
  std::memset(ones.data(), 0xFF, room);
  image a = zeros;
  image b = ones;
  row.store(a, value);
  row.store(b, value);
  address_set addresses = differing(zeros, a, address_set::whole(room));
  addresses.add(differing(ones, b, address_set::whole(room)));
  return addresses;
}

void follow_option_bits(const image& held, image& want) {
  const auto bits = [](const image& img) {
    return std::pair(img[comment] & marker_bit, img[comment + 1] & marker_bit);
  };
  image before = held;
  mark_comment(before);
  image after = want;
  mark_comment(after);
  const bool comment_changed =
      !differing(held, want, address_set::range(comment, comment_size)).empty();
  if (comment_changed || bits(before) != bits(after)) want = after;
}

std::string label(const setting& row) {
  std::string s = "[";
  s += row.menu_key;
  s += "] ";
  s += row.name;
  return s;
}

const setting* find_menu_setting(char key) {
  for (const setting& s : table)
    if (key == s.menu_key) return &s;
  return nullptr;
}

const setting* find_setting(std::string_view key) {
  for (const setting& s : table)
    if (is_word(key, s.key)) return &s;
  return nullptr;
}

std::string no_such_key(std::string_view key) {
  std::string why = "no setting ";
  why += in_quotes(key);
  if (const setting* near = nearest_setting(key)) {
    why += "; did you mean '";
    why += near->key;
    why += "'?";
  } else {
    why += " (pinfinch --list-keys lists them)";
  }
  return why;
}

std::optional<std::string_view> read_value(std::string_view written) {
  const std::string_view v = trim_blanks(written);
  if (v.empty() || v.front() != '"') return v;
  if (v.size() < 2 || v.back() != '"') return std::nullopt;
  return v.substr(1, v.size() - 2);
}

std::string printed_value(const setting& row, const image& img) {
  const std::string v = shown_text(row.print(img));
  return needs_quotes(v) ? '"' + v + '"' : v;
}

bool can_be_set(const setting& row, const image& img) {
  const std::string v = row.print(img);
  if (!row.valid(v)) return false;
  image held = img;
  image stored = img;
  row.store(stored, v);
  normalize(held);
  normalize(stored);
  const uint8_t* from = held.data() + row.field;
  return std::equal(from, from + row.size, stored.data() + row.field);
}

std::string setting_line(const setting& row, const image& img) {
  std::string line = row.key;
  line += " = ";
  line += printed_value(row, img);
  // A settable line is returned as it stands: the row's valid function has accepted its value, so
  // no control character can break the line. Only a refused value needs shown_text, and the
  // leading # turns its line into a comment.
  if (can_be_set(row, img)) return line;
  std::string comment = "# ";
  comment += shown_text(line);
  comment += " (cannot be set by name)";
  return comment;
}

bool parse_assignment(std::string_view text, assignment& a, std::string& why,
                      std::string_view form) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    why = in_quotes(text);
    why += " is not ";
    why += form;
    return false;
  }
  const std::string_view key = trim_blanks(text.substr(0, eq));
  const setting* row = find_setting(key);
  if (row == nullptr) {
    why = no_such_key(key);
    return false;
  }
  const std::optional<std::string_view> value = read_value(text.substr(eq + 1));
  why = row->key;
  why += " (";
  why += label(*row);
  why += ")";
  if (!value) {
    why += ": ";
    why += in_quotes(trim_blanks(text.substr(eq + 1)));
    why += " opens a double quote and does not close it";
    return false;
  }
  if (!row->valid(*value)) {
    const std::string precisely = row->why_not != nullptr ? row->why_not(*value) : "";
    if (!precisely.empty()) {
      why += ": ";
      why += precisely;
    } else {
      why += " takes ";
      why += row->allowed;
      why += ", not ";
      why += in_quotes(*value);
    }
    return false;
  }
  why.clear();
  a.row = row;
  a.value = std::string(*value);
  return true;
}
