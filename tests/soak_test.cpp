// A soak of random commands typed into one running program, against the simulated
// device with 128 and with 256 bytes: after every write-back the device holds, byte for
// byte over its whole EEPROM, the image the program meant to write, and a command that
// is refused writes nothing.
//
// The test keeps a model of the program: the image in memory, the values the listing
// derives and H and I toggle, and the device's EEPROM. It models the numeric, symbol,
// toggle, S, N, R, Y and P commands, the way the console cuts lines, the choice line
// that is one key (blanks after it allowed), the checks that refuse a value, and the
// four text encoders (call sign, comment with its marker bits, status text, GPS
// configuration with its escapes) with the notice of a cut text, each written here
// from the device's byte map and the rules of the menu, so that a fault in the
// program's own cannot hide in the model. It applies what every listing does to the
// image (marker bits cleared, terminators written) and the write-back's encoding of
// the stored comment.
//
// Standard input is a pipe, as in a script: a refused value ends the program with
// status 1, and q with status 0, each after the leave sequence and nothing written.
// The soak then starts the program again, which reads the device afresh, and goes on.
//
// Random texts hold any byte but two: the line feed, which ends a line, and the zero
// byte. A line reaches the commands as a zero-terminated string, so a zero byte would
// only end the text early and hide the bytes behind it; every byte that is typed
// should count. A text never ends in a carriage return either, since the console
// removes those; lines that end in CR LF are sent on purpose and their text compared
// without it. Lines longer than the console's limits are sent too: their rest, up to
// and including the line feed, is dropped, as the model expects.
//
// The run is reproducible: the seed is printed, PINFINCH_SOAK_SEED repeats a run and
// PINFINCH_SOAK_COMMANDS changes its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "sim/sim.h"
#include "tests/harness.h"
#include "tests/helpers.h"
#include "tests/texts.h"

namespace {

using helpers::choice_limit;
using helpers::enter_limit;
using helpers::relay;
using helpers::shown;
using helpers::value_limit;
using helpers::wide1_1;

using namespace std::chrono_literals;
using harness::stream;
using texts::choice_prompt;
using bytes = std::vector<uint8_t>;

constexpr uint64_t default_seed = 20240605;
constexpr int default_commands = 300;

constexpr char no_value[] = "?0HhIiNnPpQqRrSsYy";

const std::string garmin = "$PGRMO,,2*75\r\n$PGRMO,GPGGA,1*20\r\n$PGRMO,GPVTG,1*24\r\n";
const std::string sirf = "$PSRF103,04,00,00,01*20\r\n$PSRF103,05,00,01,01*20\r\n";
const std::string sony = "@NC10000100\r\n";

uint64_t from_environment(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

// The same numbers for one seed on every platform: the engine is fixed by the
// standard, and none of the library's distributions is used.
class dice {
public:
  explicit dice(uint64_t seed) : e_(seed) {}
  int below(size_t n) { return static_cast<int>(e_() % n); }
  bool one_in(int n) { return below(static_cast<size_t>(n)) == 0; }
  char pick(const std::string& from) { return from[static_cast<size_t>(below(from.size()))]; }

private:
  std::mt19937_64 e_;
};

// --- What is typed ----------------------------------------------------------------------

// Any byte but the line feed and the zero byte; never a carriage return last.
std::string any_text(dice& d, int min, int max) {
  const int n = min + d.below(static_cast<size_t>(max - min + 1));
  std::string s;
  for (int i = 0; i < n; ++i) {
    char c;
    do {
      c = static_cast<char>(1 + d.below(255));
    } while (c == '\n' || (i == n - 1 && c == '\r'));
    s += c;
  }
  return s;
}

// Printable characters (0x20 to 0x7E), as a comment or a status text takes them.
std::string printable_text(dice& d, int min, int max) {
  const int n = min + d.below(static_cast<size_t>(max - min + 1));
  std::string s;
  for (int i = 0; i < n; ++i)
    s += static_cast<char>(0x20 + d.below(0x5F));
  return s;
}

// A comment or a status text: mostly printable, around its limit now and then, and
// now and then with any byte, which is refused.
std::string shown_text(dice& d, int limit) {
  if (d.one_in(8)) return any_text(d, 0, 60);
  return d.one_in(4)
             ? printable_text(d, limit - 3, std::min(limit + 3, static_cast<int>(value_limit)))
             : printable_text(d, 0, 60);
}

std::string digits(dice& d, int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += static_cast<char>('0' + d.below(10));
  return s;
}

// A value for a numeric command: mostly a whole number, with blanks around it, leading
// zeros or blanks up past the line's limit; now and then one that is refused.
std::string number_text(dice& d) {
  if (d.one_in(8)) {
    switch (d.below(9)) {
    case 0: return "";
    case 1: return "abc";
    case 2: return d.pick("+-") + std::to_string(d.below(300));
    case 3: return " \t" + std::to_string(d.below(600)) + "abc";
    case 4: return std::to_string(d.below(10)) + " " + std::to_string(d.below(10));
    case 5: return std::to_string(256 + d.below(1000));
    case 6: return d.pick("+-") + std::string();
    default: return any_text(d, 1, 12);
    }
  }
  switch (d.below(12)) {
  case 0: return digits(d, 30); // command 2 disables; the others refuse it
  case 1: return std::string(29, '0') + digits(d, 1);
  case 2: return " \t" + std::to_string(d.below(256)) + " ";
  case 3: return std::to_string(d.below(256)) + std::string(value_limit, ' ') + any_text(d, 1, 20);
  case 4:
  case 5: return std::to_string(d.below(7));
  default: return std::to_string(d.below(256));
  }
}

// A call sign, mostly one the program takes: 1 to 6 letters and digits, maybe an SSID.
std::string call_text(dice& d) {
  const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (d.one_in(8)) return any_text(d, 0, 12);
  if (d.one_in(8)) return "N0CALL-1" + std::to_string(d.below(8)); // SSIDs 10 to 17
  std::string s;
  const int n = 1 + d.below(d.one_in(10) ? 8 : 6);
  for (int i = 0; i < n; ++i)
    s += d.pick(chars);
  if (d.one_in(2)) s += "-" + std::to_string(d.below(16));
  if (d.one_in(20)) s.insert(s.begin() + d.below(s.size() + 1), d.pick("- ."));
  return s;
}

// A symbol: mostly one printable character, maybe with blanks after it.
std::string symbol_text(dice& d) {
  if (d.one_in(6)) return d.one_in(3) ? "" : any_text(d, 1, 3);
  std::string s(1, static_cast<char>(0x20 + d.below(0x5F)));
  if (d.one_in(4)) s += d.one_in(2) ? " " : " \t";
  return s;
}

std::string gps_text(dice& d) {
  const char* pieces[] = {"\\r", "\\n", "\\t", "\\\\", "\\x", "\\", "$PSRF", ",", "*20"};
  std::string s;
  const int n = d.below(40);
  for (int i = 0; i < n && s.size() < value_limit - 12; ++i)
    s += d.one_in(2) ? std::string(pieces[d.below(std::size(pieces))]) : any_text(d, 1, 4);
  while (!s.empty() && s.back() == '\r')
    s.pop_back();
  return s;
}

// A value line for the command cmd, its line end not yet added.
std::string value_for(dice& d, char cmd) {
  const char c = cmd >= 'a' && cmd <= 'z' ? static_cast<char>(cmd - 'a' + 'A') : cmd;
  // A text's rest spills past the line's limit; a number's in number_text.
  if (std::strchr("79C", c) != nullptr && d.one_in(20))
    return c == 'C' ? any_text(d, value_limit + 1, 2 * value_limit)
                    : printable_text(d, value_limit + 1, 2 * value_limit);
  switch (c) {
  case '1': return call_text(d);
  case '2':
  case '3':
  case '4':
  case '8':
  case 'D':
  case 'E':
  case 'F':
  case 'G': return number_text(d);
  case '5':
  case '6': return symbol_text(d);
  case '7': return shown_text(d, 39);
  case '9': return shown_text(d, 127);
  case 'C': return gps_text(d);
  default: return any_text(d, 0, 40);
  }
}

// A choice line, its line end not yet added.
std::string choice_for(dice& d) {
  const int r = d.below(100);
  std::string c;
  if (r < 34) {
    c = d.pick("2348DdEeFfGg");
  } else if (r < 39) {
    c = d.pick("56");
  } else if (r < 44) {
    c = "1";
  } else if (r < 52) {
    c = "7";
  } else if (r < 58) {
    c = "9";
  } else if (r < 64) {
    c = d.pick("Cc");
  } else if (r < 79) {
    c = d.pick("HhIiNnPpRrSsYy");
  } else if (r < 82) {
    c = "0";
  } else if (r < 85) {
    c = "?";
  } else if (r < 92) {
    // Refused: no command, a character that is none, or more than one key.
    const std::string refused[] = {"",  "x",  "Z",    " 3",   "\x7F", "\xC3\xA9",
                                   "-", "12", "exit", "help", "q5",   "x \t"};
    return refused[d.below(std::size(refused))];
  } else if (r < 93) {
    c = d.pick("qQ"); // the program ends
  } else {
    // Longer than a choice line: its rest is dropped.
    return d.pick("123456789CDEFGHINPRSY0?x") + any_text(d, 80, 200);
  }
  if (d.one_in(6)) c += d.one_in(2) ? " " : "\t "; // blanks after a key: the key alone
  if (d.one_in(12)) c += " " + any_text(d, 1, 20); // more than a key: no command
  return c;
}

std::string line_end(dice& d) {
  return d.one_in(8) ? "\r\n" : "\n";
}

// --- The model ----------------------------------------------------------------------------

// One read of the console: one line through its line feed, of which the first limit
// bytes are kept, trailing line ends removed. Every line sent ends in a line feed, so
// the queue never ends in the middle of one.
std::string take(std::string& queue, size_t limit) {
  const size_t end = queue.find('\n');
  const size_t n = end == std::string::npos ? queue.size() : end + 1;
  std::string piece = queue.substr(0, std::min(n, limit));
  queue.erase(0, n);
  while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r'))
    piece.pop_back();
  return piece;
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// A whole decimal number, blanks around it allowed and nothing else: its value, capped
// at 1000 (the model only asks whether it is above 5 or above 255), or -1.
long whole_of(const std::string& v) {
  size_t b = 0, e = v.size();
  while (b < e && blank(v[b]))
    ++b;
  while (e > b && blank(v[e - 1]))
    --e;
  if (b == e) return -1;
  long n = 0;
  for (size_t i = b; i < e; ++i) {
    if (v[i] < '0' || v[i] > '9') return -1;
    n = std::min(n * 10 + (v[i] - '0'), 1000L);
  }
  return n;
}

// One printable character, blanks after it allowed: the character, or -1.
int symbol_of(const std::string& v) {
  if (v.empty() || v[0] < 0x20 || v[0] > 0x7E) return -1;
  for (size_t i = 1; i < v.size(); ++i)
    if (!blank(v[i])) return -1;
  return v[0];
}

// 1 to 6 letters and digits, then maybe "-" and an SSID from 0 to 15 as it is written.
bool is_call(const std::string& v) {
  const size_t dash = v.find('-');
  const std::string call = v.substr(0, dash);
  if (call.empty() || call.size() > 6) return false;
  for (char c : call)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  if (dash == std::string::npos) return true;
  for (int ssid = 0; ssid <= 15; ++ssid)
    if (v.substr(dash + 1) == std::to_string(ssid)) return true;
  return false;
}

// The key of a choice line: the line, blanks after its first character removed.
std::string key_of(std::string choice) {
  while (choice.size() > 1 && blank(choice.back()))
    choice.pop_back();
  return choice;
}

// One pass of the command loop as the model sees it.
struct pass {
  std::string choice;
  std::string value;
  bool reread = false;
  bool unknown = false;
  bool help = false;
  bool refused = false;         // the value: the program ends with status 1
  bool quit = false;            // q: the program ends with status 0
  bool cut = false;             // a text cut at its field's limit, and said so
  bool confirm = false;         // a second read of the whole EEPROM comes first: the
                                // cycle's first write-back waits for it
  std::optional<bytes> written; // the image that the write-back sends

  // From a script a refused value, and a line that is no command, end the program with
  // status 1; q with status 0.
  bool ends() const { return refused || unknown || quit; }
};

// Positions in the device's EEPROM.
constexpr int at_call = 7;     // source address, 7 bytes
constexpr int at_path = 14;    // digipeater path, 7 bytes
constexpr int at_options = 27; // bit 0 course and speed, bit 2 altitude
constexpr int at_comment = 32; // 40 bytes, 39 characters
constexpr int at_gps = 72;     // 56 bytes, 55 characters
constexpr int at_status = 128; // 128 bytes, 127 characters, 256-byte devices only

struct model {
  int size;
  bytes mem;              // the image in the program's memory, addresses 0..size-1
  bytes dev;              // the device's EEPROM
  int8_t cse = 0;         // course and speed: 7 or 0
  int8_t alt = 0;         // altitude: 10 or 0
  bool confirmed = false; // a second read has confirmed the first in this run

  // What every listing does before the choice prompt.
  void listing() {
    cse = (mem[at_options] & 0x01) != 0 ? 7 : 0;
    alt = (mem[at_options] & 0x04) != 0 ? 10 : 0;
    mem[at_comment] &= 0x7F;
    mem[at_comment + 1] &= 0x7F;
    mem[71] = 0;
    mem[127] = 0;
    if (size == 256) mem[255] = 0;
  }

  void put(int pos, const bytes& b) { std::copy(b.begin(), b.end(), mem.begin() + pos); }
  void put_text(int pos, const std::string& s) {
    std::copy(s.begin(), s.end(), mem.begin() + pos);
    mem[static_cast<size_t>(pos) + s.size()] = 0;
  }

  // Six address characters, each the character shifted left one bit: a digit as it
  // is, anything else with bit 5 cleared; 0x40 from the text's end or its first "-".
  // Then the SSID: the character after that "-" (or the seventh character), shifted,
  // or 0x60 when there is none; "-10" to "-15" at the end give 0x74 to 0x7E.
  void set_call(const std::string& t, int pos) {
    size_t i = 0;
    const auto at = [&](size_t k) { return k < t.size() ? static_cast<uint8_t>(t[k]) : 0; };
    for (int k = 0; k < 6; ++k) {
      uint8_t c = at(i);
      if (c == 0 || c == '-') {
        mem[pos + k] = 0x40;
        continue;
      }
      if (c < '0' || c > '9') c &= 0xDF;
      mem[pos + k] = static_cast<uint8_t>(c << 1);
      ++i;
    }
    const bool dashed = at(i) == '-';
    if (dashed) ++i;
    mem[pos + 6] = at(i) == 0 ? 0x60 : static_cast<uint8_t>(at(i) << 1);
    if (dashed && t.size() == i + 2 && t[i] == '1' && t[i + 1] >= '0' && t[i + 1] <= '5')
      mem[pos + 6] = static_cast<uint8_t>(0x60 + 2 * (10 + (t[i + 1] - '0')));
  }

  // The comment's marker bits: the first when its length leaves no room for course
  // and speed within 43 characters, the second when it leaves none for them and the
  // altitude. Bits already set stay set.
  void mark(std::string& t) const {
    const int n = static_cast<int>(t.size());
    if (n > 43 - cse) t[0] = static_cast<char>(t[0] | 0x80);
    if (n > 43 - cse - alt) t[1] = static_cast<char>(t[1] | 0x80);
  }

  // The texts the listing shows take printable characters alone; false when refused.
  static bool printable(const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  }

  bool set_comment(std::string t, bool& cut) {
    if (!printable(t)) return false;
    cut = t.size() > 39;
    if (t.empty()) {
      mem[at_comment] = 0;
      return true;
    }
    if (t.size() > 39) t.resize(39);
    mark(t);
    put_text(at_comment, t);
    return true;
  }

  // The stored comment encoded again from its own field: its last byte becomes a
  // terminator, whether or not the text reaches it.
  void set_stored_comment() {
    if (mem[at_comment] == 0) return;
    mem[at_comment + 39] = 0;
    std::string t(reinterpret_cast<const char*>(&mem[at_comment]));
    mark(t);
    put_text(at_comment, t);
  }

  bool set_status(std::string t, bool& cut) {
    if (!printable(t)) return false;
    cut = t.size() > 127;
    if (t.empty()) {
      mem[at_status] = 0;
      return true;
    }
    if (t.size() > 127) t.resize(127);
    put_text(at_status, t);
    return true;
  }

  // Backslash sequences \\ \t \r \n become their one character, scanned left to right;
  // any other backslash stays. The cut at 55 bytes comes after the conversion.
  void set_gpsconfig(const std::string& t, bool& cut) {
    cut = false;
    if (t.empty()) {
      mem[at_gps] = 0;
      return;
    }
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
      const char next = i + 1 < t.size() ? t[i + 1] : '\0';
      const char* from = "\\trn";
      const char* to = "\\\t\r\n";
      const char* hit = t[i] == '\\' && next != '\0' ? std::strchr(from, next) : nullptr;
      if (hit != nullptr) {
        out += to[hit - from];
        ++i;
      } else {
        out += t[i];
      }
    }
    cut = out.size() > 55;
    if (cut) out.resize(55);
    put_text(at_gps, out);
  }

  void write_back(pass& p) {
    p.confirm = !p.reread && !confirmed;
    confirmed = true;
    set_stored_comment();
    p.written = mem;
    dev = mem;
  }

  // A number from 0 to 255 into pos; false when the value is refused.
  bool set_byte(const pass& p, int pos) {
    const long n = whole_of(p.value);
    if (n < 0 || n > 255) return false;
    mem[pos] = static_cast<uint8_t>(n);
    return true;
  }

  bool set_pathing(const pass& p) {
    const long n = whole_of(p.value);
    if (n < 0) return false;
    mem[21] = n > 5 ? 255 : static_cast<uint8_t>(n);
    return true;
  }

  bool set_symbol(const pass& p, int pos) {
    const int c = symbol_of(p.value);
    if (c < 0) return false;
    mem[pos] = static_cast<uint8_t>(c);
    return true;
  }

  bool set_source(const pass& p) {
    if (!is_call(p.value)) return false;
    set_call(p.value, at_call);
    return true;
  }

  // Carries out the command of p.choice with p.value, as far as it is not refused.
  void carry_out(pass& p) {
    const std::string key = key_of(p.choice);
    if (key.size() > 1) {
      p.unknown = true;
      return;
    }
    bool taken = true;
    const char c = key.empty() ? '\0' : key[0];
    switch (c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c) {
    case '0':
      p.reread = true;
      mem = dev; // no listing comes between: the device's marker bits stay
      break;
    case '1': taken = set_source(p); break;
    case '2': taken = set_pathing(p); break;
    case '3': taken = set_byte(p, 28); break;
    case '4': taken = set_byte(p, 29); break;
    case '5': taken = set_symbol(p, 30); break;
    case '6': taken = set_symbol(p, 31); break;
    case '7': taken = set_comment(p.value, p.cut); break;
    case '8': taken = set_byte(p, 22); break;
    case '9':
      if (size != 256) {
        p.unknown = true;
        return;
      }
      taken = set_status(p.value, p.cut);
      break;
    case '?': p.help = true; return;
    case 'C': set_gpsconfig(p.value, p.cut); break;
    case 'D': taken = set_byte(p, 24); break;
    case 'E': taken = set_byte(p, 25); break;
    case 'F': taken = set_byte(p, 23); break;
    case 'G': taken = set_byte(p, 26); break;
    case 'H':
      mem[at_options] ^= 0x01;
      cse = cse == 0 ? 7 : 0;
      break;
    case 'I':
      mem[at_options] ^= 0x04;
      alt = alt == 0 ? 10 : 0;
      break;
    case 'N': put_text(at_gps, garmin); break;
    case 'P': put(at_path, (mem[at_path] >> 1) == 'W' ? relay : wide1_1); break;
    case 'Q': p.quit = true; return;
    case 'R': put_text(at_gps, sirf); break;
    case 'S': mem[28] = 0; break;
    case 'Y': put_text(at_gps, sony); break;
    default: p.unknown = true; return;
    }
    if (!taken) {
      p.refused = true;
      return;
    }
    write_back(p);
  }
};

bool takes_value(const std::string& choice) {
  const std::string key = key_of(choice);
  if (key.size() > 1) return false;
  return key.empty() || std::strchr(no_value, key[0]) == nullptr;
}

// Types one choice line (and whatever it leads the program to ask for) and runs the
// model over it, until the program would wait for a choice again. Returns the bytes
// to send; the passes are appended to done.
std::string step(dice& d, model& m, std::vector<pass>& done) {
  std::string sent = choice_for(d) + line_end(d);
  std::string queue = sent;
  const auto more = [&](const std::string& line) {
    sent += line;
    queue += line;
  };
  while (!queue.empty()) {
    m.listing();
    pass p;
    p.choice = take(queue, choice_limit);
    if (takes_value(p.choice)) {
      if (queue.empty()) more(value_for(d, p.choice.empty() ? '\0' : p.choice[0]) + line_end(d));
      p.value = take(queue, value_limit);
    }
    m.carry_out(p);
    if (p.ends()) {
      // The program reads no further line; nothing more is typed.
      done.push_back(p);
      break;
    }
    if (p.help) {
      // The help screen waits for Enter: one line, however long.
      if (queue.empty()) more(any_text(d, 0, 20) + "\n");
      take(queue, enter_limit);
    }
    done.push_back(p);
  }
  return sent;
}

// --- The run --------------------------------------------------------------------------------

std::string describe(const pass& p) {
  return "choice " + shown(p.choice) + ", value " + shown(p.value);
}

// What the device heard while the passes ran: a reread's requests, every write-back's
// requests with the model's image, nothing for a refused command or the help screen;
// and when the program ended, the whole leave sequence (160 bursts) after them.
void expect_heard(const sim::device& d, const std::vector<pass>& passes, int size, bool ended) {
  const auto ev = d.events();
  size_t at = 0;
  for (const auto& p : passes) {
    SCOPED_TRACE(describe(p));
    if (p.reread || p.confirm) {
      for (int a = 0; a < size; ++a, ++at) {
        ASSERT_LT(at, ev.size()) << "the reread stopped at address " << a;
        ASSERT_EQ(ev[at].kind, sim::event_kind::read) << "address " << a;
        ASSERT_EQ(ev[at].addr, a);
      }
    }
    if (!p.written) continue;
    for (int a = 0; a < size; ++a, ++at) {
      ASSERT_LT(at, ev.size()) << "the write-back stopped at address " << a;
      ASSERT_EQ(ev[at].kind, sim::event_kind::write) << "address " << a;
      ASSERT_EQ(ev[at].addr, a);
      EXPECT_EQ(ev[at].data, (*p.written)[a]) << "address " << a;
    }
  }
  if (ended) {
    for (int burst = 0; burst < 160; ++burst, ++at) {
      ASSERT_LT(at, ev.size()) << "the leave sequence stopped at burst " << burst;
      ASSERT_EQ(ev[at].kind, sim::event_kind::leave) << "burst " << burst;
    }
  }
  EXPECT_EQ(at, ev.size()) << "more heard than the commands asked for";
}

// What one run of the program did, as the model counts it.
struct tally {
  int writes = 0, rereads = 0, unknown = 0, refused = 0, cuts = 0, helps = 0, quits = 0;

  void add(const pass& p) {
    writes += p.written ? 1 : 0;
    rereads += p.reread ? 1 : 0;
    unknown += p.unknown ? 1 : 0;
    refused += p.refused ? 1 : 0;
    cuts += p.cut ? 1 : 0;
    helps += p.help ? 1 : 0;
    quits += p.quit ? 1 : 0;
  }
  void add(const tally& t) {
    writes += t.writes, rereads += t.rereads, unknown += t.unknown, refused += t.refused;
    cuts += t.cuts, helps += t.helps, quits += t.quits;
  }
};

// The program on the device, past the connect prompt and the image read.
std::unique_ptr<harness::process> start_program(const sim::device& dev) {
  auto p =
      std::make_unique<harness::process>(PINFINCH_BIN, std::vector<std::string>{dev.slave_path()});
  EXPECT_TRUE(p->wait_for(stream::out, "press Enter")) << p->text(stream::err);
  p->send("");
  EXPECT_TRUE(p->wait_for(stream::out, choice_prompt));
  return p;
}

// Its lines of the commands, counted on standard output, against the model's count.
void expect_said(const harness::process& p, const tally& t) {
  const std::string out = p.text(stream::out);
  EXPECT_EQ(harness::count(out, "Writing eeprom contents...\n"), t.writes);
  EXPECT_EQ(harness::count(out, "Unknown option\n"), t.unknown);
  EXPECT_EQ(harness::count(out, "Not a number from 0 to 255: ") +
                harness::count(out, "Not a number from 0 to 5, or above 5 to disable: ") +
                harness::count(out, "Not one printable character: ") +
                harness::count(out, "Not a text of printable characters: ") +
                harness::count(out, "Not a call sign (1 to 6 letters and digits, optional -SSID "
                                    "0 to 15): "),
            t.refused);
  EXPECT_EQ(harness::count(out, "\nCut to "), t.cuts);
}

class soak : public ::testing::TestWithParam<int> {};

TEST_P(soak, every_write_back_is_the_image_the_program_meant) {
  const int size = GetParam();
  const uint64_t seed = from_environment("PINFINCH_SOAK_SEED", default_seed);
  const int commands =
      static_cast<int>(from_environment("PINFINCH_SOAK_COMMANDS", default_commands));
  std::printf("soak of %d commands on a %d-byte device, seed %llu (PINFINCH_SOAK_SEED)\n", commands,
              size, static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  dice d(seed + static_cast<uint64_t>(size));

  // A random image: texts without terminators, marker bits, any option bits, any path.
  bytes start(static_cast<size_t>(size));
  for (auto& b : start)
    b = static_cast<uint8_t>(d.below(256));
  // The path's first character with bit 0 set, which names no character: W on the
  // small device, R on the large one. Only the first P sees it; every P writes it clear.
  start[at_path] = static_cast<uint8_t>((size == 256 ? 'R' : 'W') << 1 | 1);
  sim::options o;
  o.size = size;
  sim::device dev(o);
  dev.set_eeprom(start);
  auto p = start_program(dev);
  ASSERT_FALSE(::testing::Test::HasFailure());

  model m{size, start, start};
  int prompts = 1;
  int ran = 0, runs = 1;
  tally all, run;
  while (ran < commands) {
    std::vector<pass> passes;
    const std::string sent = step(d, m, passes);
    dev.clear_record();
    p->send_raw(sent);
    SCOPED_TRACE("typed " + shown(sent) + " after " + std::to_string(ran) + " commands");
    const pass& last = passes.back();
    if (last.ends()) {
      const auto status = p->wait_exit(20s);
      ASSERT_TRUE(status.has_value()) << "the program did not end";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == (last.quit ? 0 : 1))
          << "status " << *status;
      dev.wait_until([](const sim::device& s) {
        const auto ev = s.events();
        return std::count_if(ev.begin(), ev.end(), [](const sim::event& e) {
                 return e.kind == sim::event_kind::leave;
               }) >= 160;
      });
    } else {
      prompts += static_cast<int>(passes.size());
      ASSERT_TRUE(p->wait_for(stream::out, choice_prompt, prompts, 20s))
          << p->text(stream::err) << "the program did not come back to the choice";
    }
    expect_heard(dev, passes, size, last.ends());
    ASSERT_EQ(dev.eeprom(), m.dev) << "the device's EEPROM";
    ASSERT_EQ(p->text(stream::err), "");
    for (const auto& ps : passes)
      run.add(ps);
    ran += static_cast<int>(passes.size());
    if (last.ends()) {
      // A new run reads the device afresh; the soak goes on from there.
      expect_said(*p, run);
      all.add(run);
      run = tally();
      p = start_program(dev);
      ++runs;
      prompts = 1;
      m.mem = m.dev;
      m.confirmed = false;
    }
    if (::testing::Test::HasFailure()) return;
  }

  p->close_stdin();
  const auto status = p->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  EXPECT_TRUE(dev.wait_until([](const sim::device& s) { return !s.programming(); }));
  EXPECT_EQ(dev.eeprom(), m.dev);
  expect_said(*p, run);
  all.add(run);
  std::printf("%d commands in %d runs: %d write-backs (%d after a reread), %d unknown, %d values "
              "refused, %d quits, %d texts cut, %d help screens; every write-back exact\n",
              ran, runs, all.writes, all.rereads, all.unknown, all.refused, all.quits, all.cuts,
              all.helps);
}

INSTANTIATE_TEST_SUITE_P(sizes, soak, ::testing::Values(128, 256),
                         [](const auto& info) { return std::to_string(info.param) + "_bytes"; });

} // namespace
