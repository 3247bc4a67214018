// The command loop through the built binary, against the simulated device on a real
// pseudo-terminal: what each command prints, which bytes reach the device's EEPROM in
// the write-back that follows it (every other byte going back exactly as it was), the
// refusals that write nothing, the console's line rules, a device lost in the middle
// of a transfer, and the end of standard input, typed or piped.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

#include "sim/sim.h"
#include "tests/harness.h"
#include "tests/helpers.h"
#include "tests/texts.h"

namespace {

using helpers::device_of;
using helpers::diff;
using helpers::marked;
using helpers::of_kind;
using helpers::put;
using helpers::relay;
using helpers::shown;
using helpers::text;
using helpers::wide1_1;

using namespace std::chrono_literals;
using harness::stream;
using texts::choice_prompt;
using texts::connect_tail;
using texts::stars;
using texts::value_prompt;
using bytes = std::vector<uint8_t>;

const std::string writing = "Writing eeprom contents...\n";
// How every listing begins; the first opening of the port runs at 4800 baud.
const std::string listing_head = stars + "\nFound Pinfinch software version 5 in 4800 baud mode.\n";
const std::string help_end = "\nPress Enter to continue:";

const std::string thirty_digits = "123456789012345678901234567890"; // 210 modulo 256
const std::string thirty_digits_of_4 = std::string(29, '0') + "4";
// Too long for course and speed (7 characters) within the device's 43, and for the
// altitude (10) alone, short enough for neither of them.
constexpr char comment37[] = "0123456789abcdefghijklmnopqrstuvwxyzA";
constexpr int length37 = sizeof comment37 - 1;
// Room is 43 - 7 = 36 characters with course and speed, 43 - 10 = 33 with the altitude.
static_assert(length37 == 37);

// Every byte behind a text's terminator, up to the field's last byte, made non-zero, so
// that a command which disturbs them shows.
void fill_tail(std::array<uint8_t, 256>& b, int first, int last) {
  const size_t n = std::strlen(reinterpret_cast<const char*>(&b[first]));
  for (int i = first + static_cast<int>(n) + 1; i < last; ++i)
    b[i] = static_cast<uint8_t>('a' + i % 26);
}

// The device's built-in sample, with every bit of options that the program does not
// interpret set (course and speed on, altitude off), and the texts' tails filled.
bytes start_image(int size) {
  auto b = sim::builtin_image();
  b[27] = 0xFB;           // options
  fill_tail(b, 32, 71);   // comment, up to its last byte
  fill_tail(b, 72, 127);  // GPS configuration string
  fill_tail(b, 128, 255); // status text
  return bytes(b.begin(), b.begin() + size);
}

// Write-backs, in order: each one every address from 0 up with the image's byte, and
// nothing else heard in between.
void expect_write_backs(const std::vector<sim::event>& ev, const std::vector<bytes>& images) {
  size_t total = 0;
  for (const auto& im : images)
    total += im.size();
  ASSERT_EQ(ev.size(), total) << "events heard";
  size_t at = 0;
  for (size_t k = 0; k < images.size(); ++k) {
    bytes sent;
    for (size_t a = 0; a < images[k].size(); ++a, ++at) {
      ASSERT_EQ(ev[at].kind, sim::event_kind::write) << "write-back " << k << ", event " << a;
      ASSERT_EQ(ev[at].addr, static_cast<int>(a)) << "write-back " << k;
      sent.push_back(ev[at].data);
    }
    EXPECT_EQ(diff(sent, images[k]), "") << "write-back " << k;
  }
}

// The first write-back of a cycle comes after a second read of the whole EEPROM, which
// must agree with the first: every address from 0 up, read once more. The events after
// it.
std::vector<sim::event> past_confirming_read(const std::vector<sim::event>& ev, size_t size) {
  EXPECT_GE(ev.size(), size) << "no second read before the first write-back";
  if (ev.size() < size) return {};
  for (size_t a = 0; a < size; ++a) {
    EXPECT_TRUE(ev[a].kind == sim::event_kind::read && ev[a].addr == static_cast<int>(a))
        << "event " << a << " of the read before the first write-back";
  }
  return std::vector<sim::event>(ev.begin() + static_cast<long>(size), ev.end());
}

// Exactly the leave sequence from position from of ev to its end.
void expect_leave_sequence(const std::vector<sim::event>& ev, size_t from) {
  ASSERT_EQ(ev.size() - std::min(from, ev.size()), 160u);
  for (size_t i = from; i < ev.size(); ++i)
    ASSERT_EQ(ev[i].kind, sim::event_kind::leave) << "event " << i;
}

// A device with the given EEPROM and the program on it, past the connect prompt and
// the image read, waiting for the first choice. It keeps count of the prompts, so each
// call can cut out the output that belongs to one command.
class session {
public:
  session(int size, const bytes& start, harness::input in = harness::input::pipe)
      : d(device_of(size)), expected(start) {
    d.set_eeprom(start);
    p = std::make_unique<harness::process>(PINFINCH_BIN, std::vector<std::string>{d.slave_path()},
                                           in);
    if (!p->wait_for(stream::out, connect_tail)) ADD_FAILURE() << "no connect prompt";
    p->send("");
    next();
  }

  // Waits for the n-th choice prompt from now; the output before it since the last one.
  std::string next(int n = 1) {
    prompts += n;
    if (!p->wait_for(stream::out, choice_prompt, prompts, patience())) {
      lost = true;
      ADD_FAILURE() << "no choice prompt " << prompts << "; output since the last one:\n"
                    << p->text(stream::out).substr(mark);
      return "";
    }
    const std::string out = p->text(stream::out);
    EXPECT_EQ(out.substr(out.size() - choice_prompt.size()), choice_prompt)
        << "output after the prompt";
    std::string seg = out.substr(mark, out.size() - choice_prompt.size() - mark);
    mark = out.size();
    return seg;
  }

  // Sends a line once the n-th occurrence of what comes before it has been printed.
  void answer(const std::string& wait, int& count, const std::string& line) {
    if (!p->wait_for(stream::out, wait, ++count, patience())) {
      lost = true;
      ADD_FAILURE() << "no \"" << wait << "\" " << count << "; output since the last prompt:\n"
                    << p->text(stream::out).substr(mark);
    }
    p->send(line);
  }

  // Once a prompt has failed to come the dialogue is out of step: later waits would
  // only run out one after the other, so they look without waiting.
  std::chrono::milliseconds patience() const { return lost ? 0ms : harness::default_timeout; }

  // Types a choice and, when one is asked for, a value; the output up to the next prompt.
  std::string type(const std::string& choice, const std::optional<std::string>& value) {
    d.clear_record();
    p->send(choice);
    if (value) answer(value_prompt, values, *value);
    return next();
  }

  // The events of a command that writes back: the write-back, past the second read of
  // the cycle's first one.
  std::vector<sim::event> write_events() {
    auto ev = d.events();
    if (confirmed) return ev;
    confirmed = true;
    return past_confirming_read(ev, expected.size());
  }

  sim::device d;
  bytes expected;         // what the device should hold after the last command
  bool confirmed = false; // a second read has confirmed the first this cycle
  std::unique_ptr<harness::process> p;
  int prompts = 0;
  int values = 0;
  size_t mark = 0;   // offset of standard output just past the last choice prompt
  bool lost = false; // a prompt did not come
};

// --- The commands as tables ------------------------------------------------------------

struct step {
  std::string choice;
  std::optional<std::string> value;       // the line typed at "New value: "; none when not asked
  std::string message;                    // the command's line, "" for none
  std::vector<std::pair<int, bytes>> set; // what the positions hold afterwards: 7 source
                                          // address, 14 path, 21 pp rate, 22 comment
                                          // interval, 23 fast rate, 24 slow rate, 25 slow
                                          // speed, 26 fast speed, 27 options, 28 beacon
                                          // interval, 29 txdelay, 30 symbol table, 31 id,
                                          // 32 comment, 72 GPS string, 128 status text
  bool writes = true;
  std::string shows = ""; // a piece of the listing that follows
};

// One step: the lines printed up to the next listing, the whole write-back (or nothing
// heard at all), and the device's EEPROM, all against the image so far plus the step's
// changes.
void run(session& s, const step& st) {
  SCOPED_TRACE("choice " + shown(st.choice) + (st.value ? ", value " + shown(*st.value) : ""));
  const std::string seg = s.type(st.choice, st.value);
  std::string want = st.value ? value_prompt : "";
  if (!st.message.empty()) want += st.message + "\n";
  if (st.writes) want += writing;
  want += listing_head;
  EXPECT_EQ(seg.substr(0, want.size()), want);
  if (!st.shows.empty()) {
    EXPECT_NE(seg.find(st.shows), std::string::npos) << seg;
  }

  for (const auto& [pos, b] : st.set)
    put(s.expected, pos, b);
  if (st.writes) {
    expect_write_backs(s.write_events(), {s.expected});
  } else {
    const auto ev = s.d.events();
    EXPECT_TRUE(ev.empty()) << ev.size() << " events heard for a command that writes nothing";
  }
  EXPECT_EQ(diff(s.d.eeprom(), s.expected), "");
  EXPECT_EQ(s.p->text(stream::err), "");
}

struct script {
  std::string name;
  int size;
  void (*prepare)(bytes&); // changes the start image, or nullptr
  std::vector<step> steps;
  // A terminal for scripts with refused values or lines that are no command: from a pipe
  // the first would end the program, since a script goes on as if the device had taken it.
  harness::input in = harness::input::pipe;
};

// The number rule, the same for every numeric command: a whole decimal number, blanks
// around it allowed. The commands of one byte take 0 to 255; command 2 takes 0 to 5,
// and any larger number, by its true value, disables proportional pathing (255).
// Anything else is refused by both, and nothing is written.
struct number_case {
  std::string typed;              // printable, so that the refusal shows it as typed
  std::optional<uint8_t> pathing; // what command 2 stores; none: refused
  std::optional<uint8_t> byte;    // what commands 3 and 4 store; none: refused
};

const std::vector<number_case> number_cases = {
    {"5", 5, 5},
    {"6", 255, 6},
    {"0", 0, 0},
    {"255", 255, 255},
    {" 60 ", 255, 60},
    {"007", 255, 7},
    {thirty_digits_of_4, 4, 4},
    {"300", 255, std::nullopt},
    {"256", 255, std::nullopt},
    {"261", 255, std::nullopt}, // above 5, though its low byte is not
    {thirty_digits, 255, std::nullopt},
    {"-1", std::nullopt, std::nullopt},
    {"-0", std::nullopt, std::nullopt},
    {"+3", std::nullopt, std::nullopt},
    {"", std::nullopt, std::nullopt},
    {"abc", std::nullopt, std::nullopt},
    {"sixty", std::nullopt, std::nullopt},
    {"-" + thirty_digits, std::nullopt, std::nullopt},
    {" +3 apples", std::nullopt, std::nullopt},
    {"7-", std::nullopt, std::nullopt},
    {"60s", std::nullopt, std::nullopt},
    {"6 0", std::nullopt, std::nullopt},
};

const std::string not_a_byte = "Not a number from 0 to 255: ";
const std::string not_a_rate = "Not a number from 0 to 5, or above 5 to disable: ";

// A printable typed line as a refusal shows it.
std::string refused_line(const std::string& typed) {
  return typed.empty() ? "(empty line)" : typed;
}

step number_step(const std::string& choice, const std::string& message, int pos,
                 const std::string& typed, std::optional<uint8_t> stored) {
  if (!stored) return {choice, typed, not_a_byte + refused_line(typed), {}, false};
  return {choice, typed, message, {{pos, {*stored}}}};
}

std::vector<step> number_steps() {
  std::vector<step> out;
  for (const auto& n : number_cases) {
    if (n.pathing) {
      out.push_back({"2",
                     n.typed,
                     *n.pathing == 255 ? "Disabling Proportional Pathing..."
                                       : "Setting Proportional Pathing...",
                     {{21, {*n.pathing}}}});
    } else {
      out.push_back({"2", n.typed, not_a_rate + refused_line(n.typed), {}, false});
    }
    out.push_back(number_step("3", "Setting beacon interval...", 28, n.typed, n.byte));
    out.push_back(number_step("4", "Setting txdelay...", 29, n.typed, n.byte));
  }
  // What the next listing makes of them; a refused value leaves it as it was.
  out.push_back({"2",
                 "0",
                 "Setting Proportional Pathing...",
                 {{21, {0}}},
                 true,
                 "[2] Proportional Pathing: 0\n"});
  out.push_back({"2", "-1", not_a_rate + "-1", {}, false, "[2] Proportional Pathing: 0\n"});
  out.push_back({"2",
                 "99999999999",
                 "Disabling Proportional Pathing...",
                 {{21, {255}}},
                 true,
                 "[2] Proportional Pathing: Disabled\n"});
  out.push_back({"3",
                 "0",
                 "Setting beacon interval...",
                 {{28, {0}}},
                 true,
                 "[3] Beacon interval:\t0 (SmartBeaconing enabled)\n"});
  out.push_back({"3",
                 "300",
                 not_a_byte + "300",
                 {},
                 false,
                 "[3] Beacon interval:\t0 (SmartBeaconing enabled)\n"});
  // A byte that is no printable character shows as \xNN.
  out.push_back({"3", "\t-1", not_a_byte + "\\x09-1", {}, false});
  return out;
}

// Each kind of bad value for the other commands of one byte, and for the call sign and
// the symbol; a good value after them is stored as ever.
std::vector<step> refusal_steps() {
  std::vector<step> out;
  const struct {
    std::string choice;
    int pos;
    std::string message;
  } bytes_commands[] = {
      {"8", 22, "Beacon comment interval..."},      {"d", 24, "Setting slow beacon rate..."},
      {"E", 25, "Setting slow speed threshold..."}, {"f", 23, "Setting fast beacon rate..."},
      {"G", 26, "Setting fast speed threshold..."},
  };
  for (const auto& c : bytes_commands) {
    for (const std::string bad : {"", "sixty", "60s", "-5", "+5", "256"})
      out.push_back({c.choice, bad, not_a_byte + refused_line(bad), {}, false});
    out.push_back({c.choice, "255", c.message, {{c.pos, {255}}}});
  }
  const std::string not_a_call =
      "Not a call sign (1 to 6 letters and digits, optional -SSID 0 to 15): ";
  for (const std::string bad : {"", "-5", "TOOLONG", "TOOLONGCALL-99", "n0call-20", "N0CALL-16",
                                "N0CALL-A", "N0CALL-", "N0 CALL", " n0call", "n0call ", "N0.CAL"})
    out.push_back({"1", bad, not_a_call + refused_line(bad), {}, false});
  out.push_back({"1",
                 "dl1abc-15",
                 "Setting source address...",
                 {{7, {0x88, 0x98, 0x62, 0x82, 0x84, 0x86, 0x7E}}},
                 true,
                 "[1] Source address: \tDL1ABC-15\t"});
  const std::string not_a_char = "Not one printable character: ";
  for (const std::string choice : {"5", "6"}) {
    for (const std::string bad : {"", "xyz", "x y", " /"})
      out.push_back({choice, bad, not_a_char + refused_line(bad), {}, false});
    out.push_back({choice, "\xE9", not_a_char + "\\xE9", {}, false});
    out.push_back({choice, "\t", not_a_char + "\\x09", {}, false});
  }
  // A control character, an escape sequence or an 8-bit byte in a text the listing shows.
  const std::string not_text = "Not a text of printable characters: ";
  for (const std::string choice : {"7", "9"}) {
    out.push_back({choice, "A\tB\x1B[31mRED", not_text + "A\\x09B\\x1B[31mRED", {}, false});
    out.push_back({choice, "caf\xE9", not_text + "caf\\xE9", {}, false});
    out.push_back({choice,
                   std::string(45, 'c') + "\x01",
                   not_text + std::string(45, 'c') + "\\x01",
                   {},
                   false});
  }
  out.push_back({"5", "\\ ", "Setting table...", {{30, {'\\'}}}, true, "table:\t\\\n"});
  out.push_back({"6", " ", "Setting id...", {{31, {' '}}}, true, "[6] Symbol id:\t\t \n"});
  return out;
}

void options_off(bytes& b) {
  b[27] = 0xFA; // options: course/speed and altitude off, every other bit set
}

void comment_of_37(bytes& b) {
  b[27] = 0xFA;                // course/speed and altitude off, every other bit set
  put(b, 32, text(comment37)); // the comment
}

void both_extensions_on(bytes& b) {
  b[27] = 0xFF; // options: course/speed and altitude on, every other bit set
}

void path_test(bytes& b) {
  put(b, 14, {0xA8, 0x8A, 0xA6, 0xA8, 0x40, 0x40, 0x60}); // the path TEST
}

void path_w_with_bit_0(bytes& b) {
  b[14] = static_cast<uint8_t>('W' << 1 | 1); // the path's first character
}

const char garmin[] = "$PGRMO,,2*75\r\n$PGRMO,GPGGA,1*20\r\n$PGRMO,GPVTG,1*24\r\n";
const char sirf[] = "$PSRF103,04,00,00,01*20\r\n$PSRF103,05,00,01,01*20\r\n";
const char sony[] = "@NC10000100\r\n";

std::vector<script> scripts() {
  const std::string courses = "Enabling Course/Speed...";
  const std::string no_courses = "Disabling Course/Speed...";
  const std::string alt = "Enabling Altitude...";
  const std::string no_alt = "Disabling Altitude...";
  const std::string eu = "Switching to New-EU Paradigm...";
  const std::string n = "Switching to New-N Paradigm...";
  const uint8_t c0 = static_cast<uint8_t>(comment37[0]), c1 = static_cast<uint8_t>(comment37[1]);
  return {
      {"numbers", 256, nullptr, number_steps(), harness::input::terminal},
      {"refused_values", 256, nullptr, refusal_steps(), harness::input::terminal},
      {"single_bytes",
       256,
       nullptr,
       {
           {"5", "\\", "Setting table...", {{30, {'\\'}}}, true, "table:\t\\\n"},
           {"5", "", "Not one printable character: (empty line)", {}, false},
           {"5", "xyz", "Not one printable character: xyz", {}, false, "table:\t\\\n"},
           {"6", "k", "Setting id...", {{31, {'k'}}}, true, "[6] Symbol id:\t\tk\n"},
           {"6", "\xE9", "Not one printable character: \\xE9", {}, false},
           {"8", "17", "Beacon comment interval...", {{22, {17}}}},
           {"8", "-2", not_a_byte + "-2", {}, false},
           {"d", "12", "Setting slow beacon rate...", {{24, {12}}}},
           {"D", "300", not_a_byte + "300", {}, false},
           {"e", "9", "Setting slow speed threshold...", {{25, {9}}}},
           {"E", "-1", not_a_byte + "-1", {}, false},
           {"f", "90", "Setting fast beacon rate...", {{23, {90}}}},
           {"F", "abc", not_a_byte + "abc", {}, false},
           {"g", "70", "Setting fast speed threshold...", {{26, {70}}}},
           {"G", "256", not_a_byte + "256", {}, false, "[G] Fast speed threshold:  70 (knots)\n"},
           {"3", "60", "Setting beacon interval...", {{28, {60}}}},
           {"s",
            std::nullopt,
            "Enabling SmartBeaconing...",
            {{28, {0}}},
            true,
            "[3] Beacon interval:\t0 (SmartBeaconing enabled)\n"},
           {"3", "1", "Setting beacon interval...", {{28, {1}}}},
           {"S", std::nullopt, "Enabling SmartBeaconing...", {{28, {0}}}},
           {"S", std::nullopt, "Enabling SmartBeaconing...", {}},
       },
       harness::input::terminal},
      {"texts",
       256,
       nullptr,
       {
           {"1",
            "n0call-5",
            "Setting source address...",
            {{7, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x6A}}},
            true,
            "[1] Source address: \tN0CALL-5\t"},
           {"1",
            "TEST",
            "Setting source address...",
            {{7, {0xA8, 0x8A, 0xA6, 0xA8, 0x40, 0x40, 0x60}}}},
           // 39 characters kept, and said so; with course and speed on, both marker bits.
           {"7",
            std::string(45, 'c'),
            "Setting comment string...\nCut to 39 characters",
            {{32, text(std::string(39, 'c'))}, {32, {marked('c'), marked('c')}}}},
           {"7",
            std::string(39, 'd'),
            "Setting comment string...",
            {{32, text(std::string(39, 'd'))}, {32, {marked('d'), marked('d')}}}},
           {"4", "3", "Setting txdelay...", {{29, {3}}}},
           {"7",
            "abc ",
            "Setting comment string...",
            {{32, text("abc ")}},
            true,
            "[7] Beacon comment:\tabc \n"},
           {"7", "", "Setting comment string...", {{32, {0}}}},
           {"C",
            "a\\tb\\r\\n\\x",
            "Setting GPS configuration string...",
            {{72, text("a\tb\r\n\\x")}}},
           {"c", "", "Setting GPS configuration string...", {{72, {0}}}},
           // The limit counts a converted escape as one byte: 60 typed, 55 stored.
           {"C",
            std::string(50, 'g') + "\\r\\n\\t\\\\\\n",
            "Setting GPS configuration string...",
            {{72, text(std::string(50, 'g') + "\r\n\t\\\n")}}},
           {"C",
            std::string(56, 'g'),
            "Setting GPS configuration string...\nCut to 55 bytes",
            {{72, text(std::string(55, 'g'))}}},
           {"9",
            "On air",
            "Setting status string...",
            {{128, text("On air")}},
            true,
            "[9] Status text:\tOn air\n"},
           {"9",
            std::string(127, 's'),
            "Setting status string...",
            {{128, text(std::string(127, 's'))}}},
           {"9",
            std::string(128, 't'),
            "Setting status string...\nCut to 127 characters",
            {{128, text(std::string(127, 't'))}}},
           {"9", "", "Setting status string...", {{128, {0}}}},
       }},
      {"gps_receivers",
       256,
       nullptr,
       {
           {"N", std::nullopt, "Setting GPS config string for Garmin...", {{72, text(garmin)}}},
           {"r", std::nullopt, "Setting GPS config string for SiRF...", {{72, text(sirf)}}},
           {"Y", std::nullopt, "Setting GPS config string for Sony...", {{72, text(sony)}}},
           {"n", std::nullopt, "Setting GPS config string for Garmin...", {{72, text(garmin)}}},
           {"R", std::nullopt, "Setting GPS config string for SiRF...", {{72, text(sirf)}}},
           {"y", std::nullopt, "Setting GPS config string for Sony...", {{72, text(sony)}}},
       }},
      {"gps_receivers_on_128_bytes",
       128,
       nullptr,
       {
           {"N", std::nullopt, "Setting GPS config string for Garmin...", {{72, text(garmin)}}},
       }},
      // The marker bits of a stored comment of 37 characters follow the option bits
      // written with them, the new value of a toggle included.
      {"course_speed_and_altitude",
       256,
       comment_of_37,
       {
           {"H",
            std::nullopt,
            courses,
            {{27, {0xFB}}, {32, {marked(c0), marked(c1)}}},
            true,
            "[H] Course/Speed are enabled\n"},
           {"h",
            std::nullopt,
            no_courses,
            {{27, {0xFA}}, {32, {c0, c1}}},
            true,
            "[H] Course/Speed are disabled\n"},
           {"I",
            std::nullopt,
            alt,
            {{27, {0xFE}}, {32, {c0, marked(c1)}}},
            true,
            "[I] Altitude is enabled\n"},
           {"H", std::nullopt, courses, {{27, {0xFF}}, {32, {marked(c0), marked(c1)}}}},
           {"i",
            std::nullopt,
            no_alt,
            {{27, {0xFB}}, {32, {marked(c0), marked(c1)}}},
            true,
            "[I] Altitude is disabled\n"},
           {"h", std::nullopt, no_courses, {{27, {0xFA}}, {32, {c0, c1}}}},
           {"4", "1", "Setting txdelay...", {{29, {1}}}},
       }},
      // Each marker bit at the length where it starts: with course and speed and the
      // altitude on, the room is 36 characters for the first bit and 26 for the second;
      // with the altitude alone, 43 and 33.
      {"marker_bits_at_their_boundaries",
       256,
       both_extensions_on,
       {
           {"7",
            std::string(26, 'a'),
            "Setting comment string...",
            {{32, text(std::string(26, 'a'))}}},
           {"7",
            std::string(27, 'b'),
            "Setting comment string...",
            {{32, text(std::string(27, 'b'))}, {32, {'b', marked('b')}}}},
           {"7",
            std::string(36, 'c'),
            "Setting comment string...",
            {{32, text(std::string(36, 'c'))}, {32, {'c', marked('c')}}}},
           {"7",
            std::string(37, 'd'),
            "Setting comment string...",
            {{32, text(std::string(37, 'd'))}, {32, {marked('d'), marked('d')}}}},
           {"h", std::nullopt, no_courses, {{27, {0xFE}}, {32, {'d', marked('d')}}}},
           {"7",
            std::string(33, 'e'),
            "Setting comment string...",
            {{32, text(std::string(33, 'e'))}}},
           {"7",
            std::string(34, 'f'),
            "Setting comment string...",
            {{32, text(std::string(34, 'f'))}, {32, {'f', marked('f')}}}},
       }},
      {"toggles_keep_the_other_option_bits",
       128,
       options_off,
       {
           {"i", std::nullopt, alt, {{27, {0xFE}}}},
           {"I", std::nullopt, no_alt, {{27, {0xFA}}}},
           {"h", std::nullopt, courses, {{27, {0xFB}}}},
           {"H", std::nullopt, no_courses, {{27, {0xFA}}}},
       }},
      {"paradigm_from_wide",
       256,
       nullptr,
       {
           {"P", std::nullopt, eu, {{14, relay}}, true, "[P] Using New-EU Paradigm Digi Path\n"},
           {"p", std::nullopt, n, {{14, wide1_1}}, true, "[P] Using New-N Paradigm Digi Path\n"},
           {"P", std::nullopt, eu, {{14, relay}}},
       }},
      {"paradigm_from_another_letter",
       256,
       path_test,
       {
           {"p", std::nullopt, n, {{14, wide1_1}}},
           {"P", std::nullopt, eu, {{14, relay}}},
       }},
      {"paradigm_reads_the_letter_without_bit_0",
       128,
       path_w_with_bit_0,
       {
           {"P", std::nullopt, eu, {{14, relay}}},
       }},
      // Each asks for a value, is refused and writes nothing.
      {"refusals_on_128_bytes",
       128,
       nullptr,
       {
           {"", "", "Unknown option", {}, false},
           {"x", "4", "Unknown option", {}, false},
           {"9", "On air", "Unknown option", {}, false},
           {" 4", std::nullopt, "Unknown option", {}, false},
           {"\xFF", "", "Unknown option", {}, false},
           {"4", "8", "Setting txdelay...", {{29, {8}}}},
           {"9", "", "Unknown option", {}, false},
       },
       harness::input::terminal},
      {"refusals_on_256_bytes",
       256,
       nullptr,
       {
           {"", "", "Unknown option", {}, false},
           {"x", "", "Unknown option", {}, false},
           {"-", "1", "Unknown option", {}, false},
       },
       harness::input::terminal},
      // A choice is one key, blanks after it allowed; a longer line is no command by
      // its first character, and no value line is asked for.
      {"choice_lines",
       256,
       nullptr,
       {
           {"exit", std::nullopt, "Unknown option", {}, false},
           {"help", std::nullopt, "Unknown option", {}, false},
           {"12", std::nullopt, "Unknown option", {}, false},
           {"quit", std::nullopt, "Unknown option", {}, false},
           {"1 and the rest of the line", std::nullopt, "Unknown option", {}, false},
           {"1 ",
            "TEST",
            "Setting source address...",
            {{7, {0xA8, 0x8A, 0xA6, 0xA8, 0x40, 0x40, 0x60}}}},
           {"h \t", std::nullopt, "Disabling Course/Speed...", {{27, {0xFA}}}},
           {"4\t", "9", "Setting txdelay...", {{29, {9}}}},
           {"x ", "", "Unknown option", {}, false},
           {"   ", "", "Unknown option", {}, false},
       },
       harness::input::terminal},
      {"line_ends",
       256,
       nullptr,
       {
           {"4\r", "7\r", "Setting txdelay...", {{29, {7}}}},
           {"7\r", "abc \r", "Setting comment string...", {{32, text("abc ")}}},
           {"5\r\r", "/\r\r", "Setting table...", {{30, {'/'}}}},
           {"h\r", std::nullopt, "Disabling Course/Speed...", {{27, {0xFA}}}},
           {"1",
            "n0call\r",
            "Setting source address...",
            {{7, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x60}}}},
       }},
  };
}

class commands : public ::testing::TestWithParam<script> {};
void PrintTo(const script& sc, std::ostream* os) {
  *os << sc.name;
}

// Whether a step's lines can be typed where the script types them. A Windows console
// hands over the characters of keys, so the steps that type bytes that are no UTF-8, or
// control characters other than a tab, are the Linux program's alone; all of them are
// refused values, which change nothing that a later step builds on.
bool typeable(harness::input in, const step& st) {
  if (!harness::windows_program || in != harness::input::terminal) return true;
  const auto is_text = [](const std::string& line) {
    for (size_t i = 0; i < line.size();) {
      const auto c = static_cast<unsigned char>(line[i]);
      const size_t n = c < 0x80                ? 1
                       : c >= 0xC2 && c < 0xE0 ? 2
                       : c >= 0xE0 && c < 0xF0 ? 3
                       : c >= 0xF0 && c < 0xF5 ? 4
                                               : 0;
      if (n == 0 || (c < 0x20 && c != '\t') || c == 0x7F || i + n > line.size()) return false;
      for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(line[i + k]) & 0xC0) != 0x80) return false;
      i += n;
    }
    return true;
  };
  return is_text(st.choice) && (!st.value || is_text(*st.value));
}

TEST_P(commands, print_their_message_and_write_back_only_their_bytes) {
  const script& sc = GetParam();
  bytes start = start_image(sc.size);
  if (sc.prepare != nullptr) sc.prepare(start);
  session s(sc.size, start, sc.in);
  for (const auto& st : sc.steps) {
    if (!typeable(sc.in, st)) continue;
    run(s, st);
    // The steps build on one another, and each would wait its full time for prompts
    // that a failed one has put out of step.
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(tables, commands, ::testing::ValuesIn(scripts()),
                         [](const auto& info) { return info.param.name; });

// --- Command 0 ---------------------------------------------------------------------------

TEST(reread, writes_back_what_it_read_with_the_comment_encoded_again) {
  // A marker bit that the rule would not give, as the device holds it: the first
  // listing clears it in memory, but no listing runs between the reread and its
  // write-back, so it goes back set.
  bytes dev = start_image(256);
  dev[32] = marked(static_cast<char>(dev[32]));
  session s(256, dev);
  const std::string reread = "Rereading current eeprom contents...\n" + writing + listing_head;
  std::string seg = s.type("0", std::nullopt);
  EXPECT_EQ(seg.substr(0, reread.size()), reread);
  // The reread is the second read of the cycle, and it agrees with the first.
  const auto ev = s.write_events();
  expect_write_backs(ev, {dev});

  // The listing has cleared the bit since; the next write-back follows the rule.
  s.expected = dev;
  run(s, {"4", "25", "Setting txdelay...", {{29, {25}}, {32, {'T'}}}});

  // A reread after a write-back is compared with the image written, every byte of
  // which the device echoed.
  seg = s.type("0", std::nullopt);
  EXPECT_EQ(seg.substr(0, reread.size()), reread);
  const auto again = s.d.events();
  ASSERT_EQ(again.size(), 2u * 256);
  for (int a = 0; a < 256; ++a)
    ASSERT_TRUE(again[a].kind == sim::event_kind::read && again[a].addr == a) << "event " << a;
  expect_write_backs(std::vector<sim::event>(again.begin() + 256, again.end()), {s.expected});
}

// A byte that reads differently from what the device holds, as the program knows it,
// is no image to write: misread once, it would go into the EEPROM. Changed behind the
// program's back, it is reported in the same way. Nothing is written; the cycle ends
// as a failed transfer does, and a script with it.
TEST(reread, that_differs_from_what_the_device_holds_is_reported_and_nothing_written) {
  struct {
    const char* name;
    bool after_a_write_back;
    int at;
    const char* as;
  } cases[] = {{"before any write-back", false, 29, "as first read"},
               {"after a write-back", true, 200, "as written"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session s(256, start_image(256));
    if (c.after_a_write_back) run(s, {"4", "31", "Setting txdelay...", {{29, {31}}}});
    bytes dev = s.expected;
    const uint8_t held = dev[c.at];
    dev[c.at] = static_cast<uint8_t>(held ^ 0x10);
    s.d.set_eeprom(dev);
    s.d.clear_record();
    s.p->send("0");
    const auto status = s.p->wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
    EXPECT_EQ(s.p->text(stream::err), "The EEPROM read differently at address " +
                                          std::to_string(c.at) + ": " + std::to_string(held) + " " +
                                          c.as + ", " + std::to_string(dev[c.at]) +
                                          " now; nothing written\n");
    ASSERT_TRUE(s.d.wait_until([](const sim::device& d) {
      return of_kind(d.events(), sim::event_kind::leave).size() >= 160u;
    }));
    const auto ev = s.d.events();
    EXPECT_EQ(of_kind(ev, sim::event_kind::read).size(), 256u);
    EXPECT_TRUE(of_kind(ev, sim::event_kind::write).empty());
    EXPECT_EQ(diff(s.d.eeprom(), dev), "");
  }
}

// --- The help screen ----------------------------------------------------------------------

TEST(help, waits_for_its_own_line_and_writes_nothing) {
  session s(256, start_image(256));
  int helps = 0;
  for (const std::string& enter : {std::string("3"), std::string(100, '4'), std::string()}) {
    SCOPED_TRACE("the line that ends the wait: " + shown(enter));
    s.d.clear_record();
    s.p->send("?");
    // The line sent here would be a command of its own if the screen did not wait.
    s.answer(help_end, helps, enter);
    const std::string seg = s.next();
    const std::string head =
        stars + "\nOptions:\n" + std::string(76, '-') + "\n0   Reread EEPROM\n";
    EXPECT_EQ(seg.substr(0, head.size()), head);
    EXPECT_NE(seg.find("\n9   Set status text\n"), std::string::npos);
    const size_t end = seg.find(help_end);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(seg.substr(end + help_end.size(), listing_head.size()), listing_head);
    EXPECT_EQ(seg.find(value_prompt), std::string::npos) << seg;
    EXPECT_TRUE(s.d.events().empty());
  }
  run(s, {"4", "8", "Setting txdelay...", {{29, {8}}}});
}

// --- Lines longer than a read takes ---------------------------------------------------------

// A line longer than its read's limit is one line all the same: its first bytes up to
// the limit are kept, and the rest, up to and including its line feed, is dropped, so
// that the user's one line never runs as a second command or value. The help screen's
// wait takes one line too, however it ends.
struct long_case {
  std::string name;
  std::vector<std::string> lines; // each sent with a line feed, all at once
  std::vector<std::vector<std::pair<int, bytes>>> write_backs; // the changes, in turn
};

void PrintTo(const long_case& c, std::ostream* os) {
  *os << c.name;
}

class long_lines : public ::testing::TestWithParam<long_case> {};

TEST_P(long_lines, keep_their_first_bytes_and_drop_the_rest) {
  const long_case& c = GetParam();
  session s(256, start_image(256));
  s.d.clear_record();
  std::string all;
  for (const auto& l : c.lines)
    all += l + "\n";
  s.p->send_raw(all);
  s.p->close_stdin();
  const auto status = s.p->wait_exit();
  ASSERT_TRUE(status.has_value()) << s.p->text(stream::out).substr(s.mark);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  EXPECT_EQ(s.p->text(stream::err), "");

  std::vector<bytes> images;
  for (const auto& changes : c.write_backs) {
    for (const auto& [pos, b] : changes)
      put(s.expected, pos, b);
    images.push_back(s.expected);
  }
  ASSERT_TRUE(s.d.wait_until([](const sim::device& d) {
    return of_kind(d.events(), sim::event_kind::leave).size() >= 160u;
  }));
  const auto ev = images.empty() ? s.d.events() : s.write_events();
  const size_t writes = 256 * images.size();
  ASSERT_GE(ev.size(), writes);
  expect_write_backs(std::vector<sim::event>(ev.begin(), ev.begin() + static_cast<long>(writes)),
                     images);
  expect_leave_sequence(ev, writes);
  EXPECT_EQ(diff(s.d.eeprom(), s.expected), "");
}

INSTANTIATE_TEST_SUITE_P(
    lines, long_lines,
    ::testing::Values(
        // 80 bytes: command 4 and its blanks, then a "3" behind the limit, which goes
        // rather than be the value; "8" is the value. (A line that is no command would
        // end the script; see script_test.)
        long_case{
            "a_choice_line_past_its_limit", {"4" + std::string(78, ' ') + "3", "8"}, {{{29, {8}}}}},
        // 79 bytes and the line feed: the line feed ends this line, "8" is the value.
        long_case{
            "a_choice_line_of_exactly_79_bytes", {"4" + std::string(78, ' '), "8"}, {{{29, {8}}}}},
        // A value of 130 bytes: its last byte, "H", is no next choice.
        long_case{"a_value_line_past_its_limit",
                  {"4", "42" + std::string(127, ' ') + "H"},
                  {{{29, {42}}}}},
        // A status text of 136 bytes ending in "see you": its tail is no command S.
        long_case{"a_status_text_past_the_value_line",
                  {"9", std::string(129, 'q') + "see you"},
                  {{{128, bytes(127, 'q')}, {255, {0}}}}},
        // A line of a command without a value: the "I" behind the limit is no command;
        // "h" is the next one.
        long_case{"a_no_value_command_past_its_limit",
                  {"H" + std::string(78, ' ') + "I", "h"},
                  {{{27, {0xFA}}}, {{27, {0xFB}}}}},
        // The help screen's line of 80 bytes whose last is a carriage return: its line
        // feed is the wait's, and "3" and "60" are the next command.
        long_case{"a_help_line_ending_in_a_carriage_return_at_the_limit",
                  {"?", std::string(79, 'a') + "\r", "3", "60"},
                  {{{28, {60}}}}},
        long_case{"a_help_line_holding_a_zero_byte",
                  {"?", "a" + std::string(1, '\0') + std::string(90, 'a'), "3", "60"},
                  {{{28, {60}}}}}),
    [](const auto& info) { return info.param.name; });

// --- A device lost in the middle of a transfer ----------------------------------------------

struct failure_case {
  std::string name;
  std::string choice;
  std::optional<std::string> value;
  int mute_in;      // the device answers this many more requests, or -1
  int bad_echo;     // the address whose echo differs, or -1
  std::string said; // standard output from the choice to the next banner
  std::string report;
  sim::event_kind kind; // the requests of the transfer
  int requests;         // how many were sent
  int before = 0;       // requests of the reads before them: the second read of the
                        // cycle, before its first write-back
};

class lost_device : public ::testing::TestWithParam<failure_case> {};
void PrintTo(const failure_case& c, std::ostream* os) {
  *os << c.name;
}

TEST_P(lost_device, is_reported_released_and_the_next_cycle_follows_a_second_later) {
  const failure_case& c = GetParam();
  // On a terminal the next cycle follows; a script's program would end instead.
  session s(256, start_image(256), harness::input::terminal);
  sim::faults f;
  if (c.mute_in >= 0) f.mute_after = s.d.requests() + c.mute_in;
  f.bad_echo_at = c.bad_echo;
  s.d.set_faults(f);
  s.d.clear_record();
  s.p->send(c.choice);
  if (c.value) s.answer(value_prompt, s.values, *c.value);

  ASSERT_TRUE(s.p->wait_for(stream::err, c.report, 1, 15s)) << s.p->text(stream::err);
  ASSERT_TRUE(s.p->wait_for(stream::out, connect_tail, 2)) << s.p->text(stream::out);
  EXPECT_EQ(s.p->text(stream::err), c.report);
  const std::string out = s.p->text(stream::out);
  const std::string banner = "\n" + stars + "\nPinfinch programmer\n";
  const size_t next = out.find(banner, s.mark);
  ASSERT_NE(next, std::string::npos);
  EXPECT_EQ(out.substr(s.mark, next - s.mark), (c.value ? value_prompt : "") + c.said);

  // The transfer stopped at the request that failed; the leave sequence followed, and
  // the next cycle waits for Enter before it sends anything.
  ASSERT_TRUE(s.d.wait_until([](const sim::device& d) {
    return of_kind(d.events(), sim::event_kind::leave).size() >= 160u;
  }));
  const auto all = s.d.events();
  const auto ev = c.before == 0 ? all : past_confirming_read(all, static_cast<size_t>(c.before));
  ASSERT_GE(ev.size(), static_cast<size_t>(c.requests));
  for (int a = 0; a < c.requests; ++a)
    ASSERT_TRUE(ev[a].kind == c.kind && ev[a].addr == a) << "event " << a;
  expect_leave_sequence(ev, static_cast<size_t>(c.requests));
  EXPECT_FALSE(s.d.programming());

  auto reported = s.p->appeared(stream::err, c.report);
  auto banner2 = s.p->appeared(stream::out, "Pinfinch programmer", 2);
  ASSERT_TRUE(reported && banner2);
  const double gap = std::chrono::duration<double>(*banner2 - *reported).count();
  EXPECT_GE(gap, 0.8);
  EXPECT_LE(gap, 3.0);
}

INSTANTIATE_TEST_SUITE_P(
    faults, lost_device,
    ::testing::Values(
        failure_case{"mute_during_a_write_back", "4", "9", 256 + 100, -1,
                     "Setting txdelay...\n" + writing,
                     std::string("Error writing eeprom: ") + std::strerror(ETIMEDOUT) + "\n",
                     sim::event_kind::write, 101, 256},
        failure_case{"wrong_echo_during_a_write_back", "h", std::nullopt, -1, 40,
                     "Disabling Course/Speed...\n" + writing,
                     "Error writing eeprom: Input/output error\n", sim::event_kind::write, 41, 256},
        failure_case{"mute_during_a_reread", "0", std::nullopt, 50, -1,
                     "Rereading current eeprom contents...\n",
                     std::string("Error reading eeprom contents: ") + std::strerror(ETIMEDOUT) +
                         "\n",
                     sim::event_kind::read, 51}),
    [](const auto& info) { return info.param.name; });

// --- End of input ----------------------------------------------------------------------------

struct eof_case {
  std::string name;
  std::string typed;   // sent after the first choice prompt
  std::string wait;    // standard input is closed once this has been printed
  std::string printed; // how standard output goes on from the first choice prompt
  int prompts;         // choice prompts among it
  std::string last;    // how standard output ends: the prompt's line is ended
  std::vector<std::pair<int, bytes>> set;
};

class end_of_input : public ::testing::TestWithParam<eof_case> {};
void PrintTo(const eof_case& c, std::ostream* os) {
  *os << c.name;
}

TEST_P(end_of_input, releases_the_device_and_ends_with_status_0) {
  const eof_case& c = GetParam();
  session s(256, start_image(256));
  s.d.clear_record();
  s.p->send_raw(c.typed);
  if (c.wait == value_prompt) {
    ASSERT_TRUE(s.p->wait_for(stream::out, value_prompt));
  }
  if (!harness::windows_program) {
    const auto fds = s.p->descriptors();
    ASSERT_EQ(fds.size(), 4u) << "the three streams and the port";
    EXPECT_TRUE(fds[3].terminal) << fds[3].target;
  }
  s.p->close_stdin();
  const auto status = s.p->wait_exit();
  ASSERT_TRUE(status.has_value()) << s.p->text(stream::out).substr(s.mark);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;

  const std::string all = s.p->text(stream::out);
  const std::string out = all.substr(s.mark);
  EXPECT_EQ(out.substr(0, c.printed.size()), c.printed);
  EXPECT_EQ(all.substr(all.size() - std::min(all.size(), c.last.size())), c.last);
  EXPECT_EQ(harness::count(out, choice_prompt), c.prompts);
  EXPECT_EQ(s.p->text(stream::err), "");

  // The leave sequence was on the line before the port was closed and the process ended.
  for (const auto& [pos, b] : c.set)
    put(s.expected, pos, b);
  ASSERT_TRUE(s.d.wait_until([](const sim::device& d) {
    return of_kind(d.events(), sim::event_kind::leave).size() >= 160u;
  }));
  const auto ev = c.set.empty() ? s.d.events() : s.write_events();
  const size_t writes = c.set.empty() ? 0 : s.expected.size();
  ASSERT_GE(ev.size(), writes);
  expect_write_backs(std::vector<sim::event>(ev.begin(), ev.begin() + static_cast<long>(writes)),
                     writes ? std::vector<bytes>{s.expected} : std::vector<bytes>{});
  expect_leave_sequence(ev, writes);
  EXPECT_FALSE(s.d.programming());
  EXPECT_EQ(diff(s.d.eeprom(), s.expected), "");
}

INSTANTIATE_TEST_SUITE_P(
    prompts, end_of_input,
    ::testing::Values(
        eof_case{"at_the_choice_prompt", "", choice_prompt, "", 0, choice_prompt + "\n", {}},
        eof_case{
            "at_the_value_prompt", "4\n", value_prompt, value_prompt, 0, value_prompt + "\n", {}},
        eof_case{"at_the_value_prompt_of_an_unknown_choice",
                 "\n",
                 value_prompt,
                 value_prompt,
                 0,
                 value_prompt + "\n",
                 {}},
        // The last line is taken without its line end; then the choice meets the end.
        eof_case{"after_a_last_line_without_its_line_end",
                 "4\n7",
                 value_prompt,
                 value_prompt + "Setting txdelay...\n" + writing + listing_head,
                 1,
                 choice_prompt + "\n",
                 {{29, {7}}}}),
    [](const auto& info) { return info.param.name; });

// --- A piped script ---------------------------------------------------------------------------

// Each line of the script with what the program prints before it reads that line.
struct script_line {
  std::string line;
  std::string after;
};

const std::vector<script_line> script_lines = {
    {"", connect_tail},
    {"4", choice_prompt},
    {"33", value_prompt},
    {"H", choice_prompt},
    {"7", choice_prompt},
    {"piped comment", value_prompt},
    {"P", choice_prompt},
    {"?", choice_prompt},
    {"", help_end},
    {"C", choice_prompt},
    {"$X\\r\\n", value_prompt},
    {"9", choice_prompt},
    {"piped status", value_prompt},
    {"3", choice_prompt},
    {"120", value_prompt},
    {"n", choice_prompt},
};

struct finished {
  std::string out;
  std::string err;
  bytes heard;
  bytes eeprom;
};

// Runs the script to its end, each line typed once the program asks for it, or all of
// it given at once; either way standard input is closed after the last line.
finished run_script(bool piped) {
  sim::device d(device_of(256));
  d.set_eeprom(start_image(256));
  harness::process p(PINFINCH_BIN, {d.slave_path()});
  std::map<std::string, int> seen;
  std::string all;
  for (const auto& l : script_lines) {
    if (piped) {
      all += l.line + "\n";
      continue;
    }
    if (!p.wait_for(stream::out, l.after, ++seen[l.after]))
      ADD_FAILURE() << "no \"" << l.after << "\" " << seen[l.after] << " before " << shown(l.line);
    p.send(l.line);
  }
  if (piped) {
    p.send_raw(all);
  } else if (!p.wait_for(stream::out, choice_prompt, seen[choice_prompt] + 1)) {
    ADD_FAILURE() << "no last choice prompt";
  }
  p.close_stdin();
  const auto status = p.wait_exit();
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The device leaves programming mode at the first burst; wait for the whole sequence.
  EXPECT_TRUE(d.wait_until([](const sim::device& s) {
    const auto ev = s.events();
    const auto last = std::find_if(ev.rbegin(), ev.rend(), [](const sim::event& e) {
      return e.kind != sim::event_kind::leave;
    });
    return !s.programming() && last - ev.rbegin() >= 160;
  }));

  finished f{p.text(stream::out), p.text(stream::err), d.received(), d.eeprom()};
  // The port's path is the one thing that differs from one device to the next.
  for (size_t at; (at = f.out.find(d.slave_path())) != std::string::npos;)
    f.out.replace(at, d.slave_path().size(), "PORT");
  return f;
}

TEST(scripted_use, a_piped_script_changes_the_device_as_typing_it_does) {
  const finished typed = run_script(false);
  const finished piped = run_script(true);
  EXPECT_EQ(piped.out, typed.out);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(typed.err, "");
  EXPECT_EQ(piped.heard, typed.heard) << "bytes on the line";
  EXPECT_EQ(diff(piped.eeprom, typed.eeprom), "");

  // And the script did what it says.
  bytes want = start_image(256);
  want[29] = 33;
  want[27] = 0xFA;
  put(want, 32, text("piped comment"));
  put(want, 14, relay);
  put(want, 128, text("piped status"));
  want[28] = 120;
  put(want, 72, text(garmin));
  EXPECT_EQ(diff(typed.eeprom, want), "");
  EXPECT_EQ(harness::count(typed.out, writing), 8);
}

} // namespace

// --- Standard input that cannot be read ------------------------------------------------------

// A descriptor whose every read fails (here a directory) gives one empty line and then
// counts as ended: one listing, the device released, status 0, and no endless loop.
TEST(unreadable_input, counts_as_ended_after_one_failed_read) {
  sim::device d(device_of(256));
  harness::process p("/bin/sh", {"-c", "exec \"$0\" \"$1\" < /", PINFINCH_BIN, d.slave_path()});
  const auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value()) << "still running; output:\n"
                                  << p.text(stream::out).substr(0, 4000);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  const std::string out = p.text(stream::out);
  EXPECT_EQ(harness::count(out, "Found Pinfinch software version"), 1);
  EXPECT_EQ(harness::count(out, choice_prompt), 1);
  EXPECT_EQ(harness::count(out, "Unknown option"), 0);
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), choice_prompt.size() + 1)),
            choice_prompt + "\n");
  ASSERT_TRUE(d.wait_until([](const sim::device& s) {
    return of_kind(s.events(), sim::event_kind::leave).size() >= 320u;
  }));
  EXPECT_FALSE(d.programming());
}

// A read that fails part-way through a line drops that line's bytes with it: the line
// counts as empty, and nothing that an earlier, longer line left in the buffer comes
// back behind its bytes. Standard input is a socket whose peer resets it after
// "XYZ"; then input counts as ended.
TEST(unreadable_input, a_read_that_fails_part_way_counts_as_an_empty_line) {
  session s(256, start_image(256), harness::input::socket);
  s.d.clear_record();
  s.p->send_raw("7\n" + std::string(60, 'L') + "\n7\nXYZ");
  s.p->reset_stdin();
  const auto status = s.p->wait_exit();
  ASSERT_TRUE(status.has_value()) << s.p->text(stream::out).substr(s.mark);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  EXPECT_EQ(harness::count(s.p->text(stream::out), "Setting comment string...\n"), 2);

  // The first comment: 39 of the Ls, both marker bits set (39 is more than 43 - 7 and
  // 43 - 7 - 0, course and speed on and the altitude off), its zero at byte 71.
  bytes first = s.expected;
  for (int a = 32; a <= 70; ++a)
    first[static_cast<size_t>(a)] = 'L';
  first[32] = 0xCC;
  first[33] = 0xCC;
  first[71] = 0x00;
  // The second, empty: a zero at byte 32, the rest of the field as the listing left
  // it, marker bits cleared.
  bytes second = first;
  second[32] = 0x00;
  second[33] = 'L';
  ASSERT_TRUE(s.d.wait_until([](const sim::device& d) {
    return of_kind(d.events(), sim::event_kind::leave).size() >= 160u;
  }));
  const auto ev = s.write_events();
  ASSERT_GE(ev.size(), 512u);
  expect_write_backs(std::vector<sim::event>(ev.begin(), ev.begin() + 512), {first, second});
  expect_leave_sequence(ev, 512);
  EXPECT_EQ(diff(s.d.eeprom(), second), "");
}
