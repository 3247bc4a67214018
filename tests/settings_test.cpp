// The settings by name through the built binary, against the simulated device on a
// real pseudo-terminal, at both sizes: --get of a device and of a file; --get then
// --apply onto a device holding other settings; a second --apply that writes nothing;
// each key set by name giving the image its menu command gives; every kind of bad
// key, value and file refused before a byte reaches the device; --dry-run; --set and
// --apply together; SSIDs 0 to 15 through the menu and by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "sim/sim.h"
#include "tests/harness.h"
#include "tests/helpers.h"
#include "tests/texts.h"

namespace {

using helpers::count_kind;
using helpers::device_of;
using helpers::diff;
using helpers::expect_released;
using helpers::marked;
using helpers::put;
using helpers::requests;
using helpers::text;
using helpers::write_file;

using namespace std::chrono_literals;
using harness::stream;
using bytes = std::vector<uint8_t>;

// What a one-shot command says on standard error up to the handshake, and up to the
// image read.
const std::string woken = "Initializing serial port...\nTrying 4800 baud.\n" + texts::attempt_line +
                          "\n" + texts::ready_line + "\n";
const std::string handshake = woken + "Reading current eeprom contents...\n";
const std::string written = "Writing eeprom contents...\nVerifying eeprom contents...\n";
const std::string dry_run = "Dry run: nothing was written to the device";

// What one run of the program leaves behind. The two streams are kept apart because the tests
// expect results on standard output, and progress and errors on standard error.
struct result {
  int status; // exit status, or -1 when the program did not end normally
  std::string out, err;
};

// Runs pinfinch with args and the lines on standard input, then its end.
result run(const std::vector<std::string>& args, const std::vector<std::string>& input = {}) {
  harness::process p(PINFINCH_BIN, args);
  for (const auto& l : input)
    p.send(l);
  // The menu tests type no quit command, so the end of the input is what ends an interactive run.
  p.close_stdin();
  const auto status = p.wait_exit(60s);
  int code = -1;
  // A run that outlasts the 60 seconds gives no status, and one killed by a signal has no exit
  // code to extract. Both leave -1, which no test expects, so both show up as a failed status
  // check.
  if (status && WIFEXITED(*status)) code = WEXITSTATUS(*status);
  return {code, p.text(stream::out), p.text(stream::err)};
}

// The sample configuration cut to the device's size, which may be at most the sample's 256 bytes.
// At 128 the cut falls just where the status text starts.
bytes builtin(int size) {
  const auto b = sim::builtin_image();
  return bytes(b.begin(), b.begin() + size);
}

// --- --get --------------------------------------------------------------------------

// The simulated device's sample configuration, as --get prints it.
std::vector<std::string> sample_lines(int size) {
  std::vector<std::string> l = {
      "call = N0CALL-9",
      "path = new-n",
      "proportional-pathing = off",
      "beacon-interval = 0",
      "txdelay = 25",
      "symbol-table = /",
      "symbol = >",
      "comment = Test beacon",
      "comment-interval = 10",
      "status = On the road",
      "gps-config = @NC10000100\\r\\n",
      "slow-rate = 30",
      "slow-speed = 5",
      "fast-rate = 60",
      "fast-speed = 60",
      "course-speed = on",
      "altitude = off",
  };
  // Index 9 is the status line. The text lives at byte 128 and up, so a 128-byte device prints 16
  // lines instead of 17. A key added above it in the list would shift this index.
  if (size == 128) l.erase(l.begin() + 9);
  return l;
}

// Reads the same bytes twice, once over the line and once from an image file, and expects the same
// lines from both. No size is passed for either source: the program has to find out for itself
// whether there is a status text to print.
TEST(get, prints_every_setting_of_the_device_or_of_a_file_and_writes_nothing) {
  for (int size : {128, 256}) {
    SCOPED_TRACE(size);
    sim::device d(device_of(size));
    const result r = run({"--get", d.slave_path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(harness::lines(r.out), sample_lines(size));
    EXPECT_EQ(r.err, handshake);
    EXPECT_EQ(count_kind(d, sim::event_kind::write), 0);
    expect_released(d);

    harness::temp_dir dir;
    const std::string file = dir / "sample.bin";
    const bytes b = builtin(size);
    write_file(file, std::string(b.begin(), b.end()));
    const result f = run({"--get", "--in", file});
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(harness::lines(f.out), sample_lines(size));
    // A file needs no serial port, so even without --quiet there is no handshake to report.
    EXPECT_EQ(f.err, "");
  }
}

// The bare value is meant for scripts: no key, no "=". For gps-config the output ends in the four
// characters \r\n as escapes, then one real newline. One device serves all four runs, so each run
// must leave it ready for the next.
TEST(get, a_key_prints_its_value_alone) {
  sim::device d(device_of(256));
  const std::pair<std::string, std::string> cases[] = {
      {"call", "N0CALL-9\n"},
      {"gps-config", "@NC10000100\\r\\n\n"},
      {"status", "On the road\n"},
      {"course-speed", "on\n"},
  };
  for (const auto& [key, out] : cases) {
    const result r = run({"--quiet", "--get", key, d.slave_path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "") << "--quiet leaves only the result";
  }
  expect_released(d);
}

TEST(get, the_status_text_of_a_128_byte_device_is_refused_with_status_2) {
  sim::device d(device_of(128));
  const result r = run({"--get", "call", "status", d.slave_path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, woken + "pinfinch: " + d.slave_path() +
                       ": status: a 128-byte EEPROM has no status text\n");
  EXPECT_EQ(count_kind(d, sim::event_kind::read), 0) << "known from the handshake";
  expect_released(d);

  harness::temp_dir dir;
  write_file(dir / "small.bin", std::string(128, 'x'));
  const result f = run({"--get", "status", "--in", dir / "small.bin"});
  EXPECT_EQ(f.status, 2);
  EXPECT_EQ(f.err, "pinfinch: " + (dir / "small.bin") +
                       ": status: a 128-byte EEPROM has no status text\n");
}

// Each setting unlike the sample's, the texts longer than its; the bytes after each
// text's end are 0, as in the sample.
bytes other_image(int size) {
  // Built at the full 256 bytes so that the status text can be placed at 128, then cut to size at
  // the end.
  bytes b(256, 0);
  // Bytes 0 to 6 appear in no setting. They differ from the sample's 0x11 to 0x17, so the apply
  // test can tell whether they were wrongly carried over.
  put(b, 0, {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27});
  // Each character is stored shifted left by one bit: 'D' is 0x44 and becomes 0x88. The seventh
  // byte holds the SSID as 0x60 + 2 * SSID, so 12 gives 0x60 + 24 = 0x78.
  put(b, 7, {0x88, 0x98, 0x62, 0x82, 0x84, 0x86, 0x78});  // DL1ABC-12
  // Names shorter than six characters are filled up with spaces, here one, stored as 0x20 shifted
  // to 0x40. The last byte, 0x60, is SSID 0.
  put(b, 14, {0xA4, 0x8A, 0x98, 0x82, 0xB2, 0x40, 0x60}); // RELAY
  b[21] = 3;                                              // proportional pathing
  b[22] = 7;                                              // comment interval
  b[23] = 90;                                             // fast rate
  b[24] = 20;                                             // slow rate
  b[25] = 4;                                              // slow speed
  b[26] = 50;                                             // fast speed
  // 0xA5 is 0x80 + 0x20 + 0x04 + 0x01. Bit 0 is course and speed, bit 2 is altitude; bits 5 and 7
  // are the two that must not travel through --get and --apply.
  b[27] = 0xA5; // course and speed, altitude, and two bits no setting shows
  b[28] = 120;  // beacon interval
  b[29] = 40;   // txdelay
  b[30] = '\\';
  b[31] = 'k';
  // 30 characters: more than the 26 that course, speed and the altitude leave, so the
  // second marker bit is set.
  const std::string comment = " QRV on 144.800, 73 de DL1ABC ";
  // Guards the expectation below: if the text is edited to another length, a different set of
  // marker bits could be due.
  EXPECT_EQ(comment.size(), 30u);
  put(b, 32, text(comment));
  // Position 33 is the comment's second character. It has to be marked after the plain text is
  // put, which would overwrite it. The first character stays unmarked at this length.
  b[33] = marked('Q');
  // Carriage return, line feed, tab and backslash are all here, so that every escape is printed by
  // --get and converted back by --apply.
  put(b, 72, text("$PSRF100,0,4800,8,1,0*0F\r\n\t\\end"));
  // The two trailing spaces force quotes around the printed value, and the inner quotes show that
  // those are printed as they are, without escapes.
  put(b, 128, text("Mobile on 144.800 \"QRV\"  "));
  return bytes(b.begin(), b.begin() + size);
}

// How --get must print other_image. Texts with a space at either end come in quotes, a backslash
// in the GPS string is doubled, and byte 27 shows as two "on" lines with nothing for its other two
// bits.
std::vector<std::string> other_lines(int size) {
  std::vector<std::string> l = {
      "call = DL1ABC-12",
      "path = new-eu",
      "proportional-pathing = 3",
      "beacon-interval = 120",
      "txdelay = 40",
      "symbol-table = \\",
      "symbol = k",
      "comment = \" QRV on 144.800, 73 de DL1ABC \"",
      "comment-interval = 7",
      "status = \"Mobile on 144.800 \"QRV\"  \"",
      "gps-config = $PSRF100,0,4800,8,1,0*0F\\r\\n\\t\\\\end",
      "slow-rate = 20",
      "slow-speed = 4",
      "fast-rate = 90",
      "fast-speed = 50",
      "course-speed = on",
      "altitude = on",
  };
  if (size == 128) l.erase(l.begin() + 9);
  return l;
}

// --- --get, then --apply ------------------------------------------------------------

TEST(apply, of_what_get_printed_gives_every_setting_back_and_a_second_writes_nothing) {
  for (int size : {128, 256}) {
    SCOPED_TRACE(size);
    harness::temp_dir dir;
    const std::string conf = dir / "beacon.conf";
    sim::device source(device_of(size));
    source.set_eeprom(other_image(size));
    const result got = run({"--get", source.slave_path()});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(harness::lines(got.out), other_lines(size));
    write_file(conf, got.out);

    sim::device target(device_of(size));
    const result applied = run({"--apply", conf, target.slave_path()});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(applied.err, handshake + written);
    // One line for each setting that changes: all but course-speed, on in both.
    const auto lines = harness::lines(applied.out);
    EXPECT_EQ(lines.size(), size == 256 ? 16u : 15u) << applied.out;
    EXPECT_EQ(lines.front(), "call: N0CALL-9 -> DL1ABC-12");
    EXPECT_EQ(lines[2], "proportional-pathing: off -> 3");
    EXPECT_EQ(lines.back(), "altitude: off -> on");
    EXPECT_EQ(applied.out.find("course-speed"), std::string::npos);
    expect_released(target);

    // Bytes 7 and up as the source holds them, the option bits no setting shows
    // aside; bytes 0 to 6 are the target's own.
    bytes want = other_image(size);
    put(want, 0, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17});
    want[27] = 0x05;
    EXPECT_EQ(diff(target.eeprom(), want), "");
    // Every setting lives in bytes 7 and up: they are read, each text as far as the end
    // of the longer of the two (the device's and the one written), and read again to
    // confirm it; then each byte that differs is written and read back, and no other.
    // Bytes 7 to 31; the comment to the terminator of the new one's 30 characters, byte
    // 62; the GPS string to that of the new one's 31, byte 103; the status text to that
    // of its 25, byte 153.
    const int bytes_read = 25 + (62 - 32 + 1) + (103 - 72 + 1) + (size == 256 ? 153 - 128 + 1 : 0);
    const bytes before = builtin(size);
    int differ = 0;
    for (int a = 0; a < size; ++a)
      differ += before[a] != want[a] ? 1 : 0;
    EXPECT_EQ(count_kind(target, sim::event_kind::write), differ);
    EXPECT_EQ(count_kind(target, sim::event_kind::read), 2 * bytes_read + differ);

    target.clear_record();
    const result again = run({"--apply", conf, target.slave_path()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "Nothing to change\n");
    EXPECT_EQ(again.err, handshake);
    EXPECT_EQ(count_kind(target, sim::event_kind::write), 0) << "a second apply wrote";
    EXPECT_EQ(count_kind(target, sim::event_kind::read), 2 * bytes_read)
        << "the read and its check";
    expect_released(target);
  }
}

// UTF-8 text as UTF-16 with its byte-order mark, the code units in the byte order given.
std::string utf16_of(const std::string& utf8, bool big_endian) {
  std::string out;
  auto put_unit = [&](unsigned u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  };
  put_unit(0xFEFF);
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    unsigned cp = n == 1 ? c : c & (0x3F >> (n - 1));
    for (int k = 1; k < n; ++k)
      cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += static_cast<size_t>(n);
    if (cp < 0x10000) {
      put_unit(cp);
    } else {
      put_unit(0xD800 + ((cp - 0x10000) >> 10));
      put_unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

// Text with CR LF line ends, as PowerShell writes its lines on Windows.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// "--get > beacon.conf" as each PowerShell writes the file, then "--apply beacon.conf":
// Windows PowerShell 5.1 writes UTF-16 (little-endian) with its byte-order mark, PowerShell 7
// UTF-8 without one, both with CR LF; UTF-16 big-endian is the other order an editor may
// save. A comment in letters beyond ASCII (one beyond the first 65536 characters, which
// UTF-16 writes as two units) is read as such and skipped. Each file gives every setting
// back.
TEST(apply, of_what_get_printed_holds_in_the_encodings_windows_writes) {
  struct encoding {
    const char* name;
    std::string (*of)(const std::string&);
  };
  const encoding encodings[] = {
      {"UTF-16 LE with its mark, CR LF (PowerShell 5.1)",
       [](const std::string& t) { return utf16_of(with_crlf(t), false); }},
      {"UTF-16 BE with its mark, CR LF",
       [](const std::string& t) { return utf16_of(with_crlf(t), true); }},
      {"UTF-8, CR LF (PowerShell 7)", [](const std::string& t) { return with_crlf(t); }},
  };
  sim::device source(device_of(256));
  source.set_eeprom(other_image(256));
  const result got = run({"--get", source.slave_path()});
  ASSERT_EQ(got.status, 0) << got.err;
  const std::string text = "# Sicherung M\u00e4rz \u65e5\u672c \U0001F4E1\n" + got.out;
  for (const encoding& e : encodings) {
    SCOPED_TRACE(e.name);
    harness::temp_dir dir;
    write_file(dir / "beacon.conf", e.of(text));
    sim::device target(device_of(256));
    const result applied = run({"--quiet", "--apply", dir / "beacon.conf", target.slave_path()});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(harness::lines(applied.out).size(), 16u) << applied.out;
    bytes want = other_image(256);
    put(want, 0, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}); // the target's own bytes
    want[27] = 0x05;
    EXPECT_EQ(diff(target.eeprom(), want), "");
    expect_released(target);
  }
}

// A file that begins with UTF-16's mark but is no UTF-16 text after it (an odd count of
// bytes, half a pair of units) is refused, and nothing of it is taken.
TEST(apply, a_file_with_utf16s_mark_that_is_no_utf16_is_refused) {
  const std::string calls = "call = DL1ABC\r\n";
  const std::string bad[] = {utf16_of(calls, false) + "x", utf16_of(calls, true) + "x",
                             utf16_of(calls, false) + std::string("\x3D\xD8", 2)};
  for (const std::string& content : bad) {
    harness::temp_dir dir;
    write_file(dir / "beacon.conf", content);
    sim::device d(device_of(256));
    const result r = run({"--apply", dir / "beacon.conf", d.slave_path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "pinfinch: " + (dir / "beacon.conf") +
                         ": not UTF-16 text, though it begins with UTF-16's byte-order mark\n");
    EXPECT_TRUE(d.received().empty());
  }
}

// --- Values as every command prints them ---------------------------------------------

// The sample holding what no value given by name stores: an escape character in the
// call sign, a DEL for the symbol, escape sequences, a line feed, a BEL and an 8-bit
// byte in the texts, and the line ends of the GPS string beside an escape.
bytes hostile() {
  bytes b = builtin(256);
  b[12] = 0x1B << 1; // the call sign's sixth character
  b[31] = 0x7F;      // symbol id
  put(b, 32, text("Hi\x1B[2J\nN0PE-1\x07\xE9"));
  put(b, 72, text("\x1B[5m\r\n"));
  put(b, 128, text("On\x1B]0;pwned\x07 road\x9B"));
  return b;
}

// Every command that prints a device's or a file's values prints their control and
// 8-bit bytes as \xHH: one value is one line and nothing reaches the terminal that
// could drive it. Only the listing's GPS string keeps its line ends, as its form; the
// one-line forms write them as the GPS string is given (\r\n).
TEST(printed_values, no_control_or_8_bit_byte_reaches_the_output_of_any_command) {
  harness::temp_dir dir;
  const std::string file = dir / "hostile.bin";
  const bytes h = hostile();
  write_file(file, std::string(h.begin(), h.end()));
  const std::string sample = dir / "sample.bin";
  const bytes b = builtin(256);
  write_file(sample, std::string(b.begin(), b.end()));
  const std::vector<std::string> listing = {
      "[1] Source address: \tN0CAL\\x1B-9\t[P] Using New-N Paradigm Digi Path",
      "[6] Symbol id:\t\t\\x7F",
      "[7] Beacon comment:\tHi\\x1B[2J\\x0AN0PE-1\\x07\\xE9",
      "[9] Status text:\tOn\\x1B]0;pwned\\x07 road\\x9B",
      "[C] GPS Config String:\t\\x1B[5m\r",
  };
  const std::vector<std::string> values = {
      "N0CAL\\x1B-9",
      "\\x7F",
      "Hi\\x1B[2J\\x0AN0PE-1\\x07\\xE9",
      "On\\x1B]0;pwned\\x07 road\\x9B",
      "\\x1B[5m\\r\\n",
  };
  const std::vector<std::string> keys = {"call", "symbol", "comment", "status", "gps-config"};
  struct printing {
    const char* name;
    std::vector<std::string> args; // PORT and FILE stand for the device and the file
    int status;
    std::vector<std::string> lines; // lines the output holds, in this order
    bool whole = false;             // they are the whole output
    bool line_ends_kept = false;    // a carriage return may stand before a line feed
  };
  std::vector<std::string> get_keys = {"--get"};
  get_keys.insert(get_keys.end(), keys.begin(), keys.end());
  std::vector<std::string> get_in = get_keys;
  get_in.insert(get_in.end(), {"--in", "FILE"});
  get_keys.push_back("PORT");
  const printing cases[] = {
      {"the menu's listing", {"PORT"}, 0, listing, false, true},
      {"--show", {"--show", "FILE"}, 0, listing, false, true},
      {"--get with keys", get_keys, 0, values, true},
      {"--get --in with keys", get_in, 0, values, true},
      {"--get",
       {"--get", "PORT"},
       0,
       {"# call = N0CAL\\x1B-9 (cannot be set by name)", "# symbol = \\x7F (cannot be set by name)",
        "# comment = Hi\\x1B[2J\\x0AN0PE-1\\x07\\xE9 (cannot be set by name)",
        "# status = On\\x1B]0;pwned\\x07 road\\x9B (cannot be set by name)",
        "# gps-config = \\x1B[5m\\r\\n (cannot be set by name)"}},
      {"--get --in",
       {"--get", "--in", "FILE"},
       0,
       {"# call = N0CAL\\x1B-9 (cannot be set by name)"}},
      {"--compare",
       {"--compare", "SAMPLE", "PORT"},
       1,
       {"[1] Source address: N0CAL\\x1B-9 on the device, N0CALL-9 in SAMPLE",
        "[6] Symbol id: '\\x7F' on the device, '>' in SAMPLE",
        "[7] Beacon comment: \"Hi\\x1B[2J\\nN0PE-1\\x07\\xE9\" on the device, \"Test beacon\" in "
        "SAMPLE",
        "[9] Status text: \"On\\x1B]0;pwned\\x07 road\\x9B\" on the device, \"On the road\" in "
        "SAMPLE",
        "[C] GPS Config String: \"\\x1B[5m\\r\\n\" on the device, \"@NC10000100\\r\\n\" in "
        "SAMPLE"}},
      {"--set",
       {"--set", "comment=Hello", "--set", "status=Road", "--dry-run", "PORT"},
       0,
       {"comment: Hi\\x1B[2J\\x0AN0PE-1\\x07\\xE9 -> Hello",
        "status: On\\x1B]0;pwned\\x07 road\\x9B -> Road", dry_run},
       true},
  };
  for (const printing& c : cases) {
    SCOPED_TRACE(c.name);
    sim::device d(device_of(256));
    d.set_eeprom(h);
    std::vector<std::string> args = {"--quiet"};
    for (const std::string& a : c.args)
      args.push_back(a == "PORT"     ? d.slave_path()
                     : a == "FILE"   ? file
                     : a == "SAMPLE" ? sample
                                     : a);
    if (c.args.size() == 1) args.erase(args.begin()); // the menu takes no --quiet
    const result r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (size_t k = 0; k < r.out.size(); ++k) {
      const auto u = static_cast<unsigned char>(r.out[k]);
      const bool kept =
          u == '\n' || u == '\t' ||
          (c.line_ends_kept && u == '\r' && k + 1 < r.out.size() && r.out[k + 1] == '\n');
      EXPECT_TRUE(kept || (u >= 0x20 && u < 0x7F))
          << "byte " << static_cast<int>(u) << " at " << k << " of\n"
          << r.out;
    }
    std::string out = r.out;
    for (size_t at; (at = out.find(sample)) != std::string::npos;)
      out.replace(at, sample.size(), "SAMPLE");
    const std::vector<std::string> got = harness::lines(out);
    if (c.whole) {
      EXPECT_EQ(got, c.lines);
      continue;
    }
    auto from = got.begin();
    for (const std::string& line : c.lines) {
      const auto at = std::find(from, got.end(), line);
      EXPECT_NE(at, got.end()) << "no line \"" << line << "\" in order in\n" << r.out;
      if (at != got.end()) from = at + 1;
    }
  }
}

// What --get printed of such a device, applied to it, changes nothing: each value that
// cannot be set is a comment line, and the others are the device's.
TEST(printed_values, what_get_printed_of_them_applies_back_as_nothing_to_change) {
  harness::temp_dir dir;
  sim::device d(device_of(256));
  d.set_eeprom(hostile());
  const result got = run({"--quiet", "--get", d.slave_path()});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(harness::lines(got.out).size(), 17u) << got.out;
  write_file(dir / "beacon.conf", got.out);
  const result applied = run({"--quiet", "--apply", dir / "beacon.conf", d.slave_path()});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out, "Nothing to change\n");
  EXPECT_EQ(count_kind(d, sim::event_kind::write), 0);
  EXPECT_EQ(d.eeprom(), hostile());
  expect_released(d);
}

// --- Each key by name and by its menu command ---------------------------------------

constexpr char comment37[] = "0123456789abcdefghijklmnopqrstuvwxyzA";
// The text that menu command N and its keyword both store. It comes to 14 + 19 + 19 = 52 bytes,
// within the 55 that a GPS string may have.
const std::string garmin = "$PGRMO,,2*75\r\n$PGRMO,GPGGA,1*20\r\n$PGRMO,GPVTG,1*24\r\n";
const std::string sirf = "$PSRF103,04,00,00,01*20\r\n$PSRF103,05,00,01,01*20\r\n";
// This is the string the sample configuration already holds. Setting it is a change when starting
// from menu_start, but none when starting from the plain sample.
const std::string sony = "@NC10000100\r\n";

// The sample with the unused option bits set (course and speed on, altitude off), a
// comment of 37 characters with the two marker bits that gives, and a GPS string
// unlike the built-in ones.
bytes menu_start(int size) {
  bytes b = builtin(256);
  // 0xFB has every bit set but 0x04, the altitude. Turning course and speed off must therefore
  // give 0xFA and turning altitude on 0xFF; a write that rebuilt the byte from the two known bits
  // would lose the rest.
  b[27] = 0xFB;
  put(b, 32, text(comment37));
  // The marks go on after the plain text has been put, which would otherwise wipe them out.
  b[32] = marked(comment37[0]);
  b[33] = marked(comment37[1]);
  put(b, 72, text("$PSRF100,0,4800,8,1,0*0F\r\n"));
  return bytes(b.begin(), b.begin() + size);
}

// One setting reached by two routes. The test that uses it starts two devices from menu_start, one
// changed by --set and one by the menu, and expects both to end with the same bytes.
struct by_name {
  std::string key, value;                 // --set KEY=VALUE
  std::vector<std::string> menu;          // the lines typed after the connect prompt
  // Positions not given here must keep what menu_start holds, so a stray change anywhere in the
  // EEPROM fails the case.
  std::vector<std::pair<int, bytes>> set; // what the positions hold afterwards
  std::string line;                       // the change line of --set
};

std::vector<by_name> by_name_cases() {
  const uint8_t c0 = static_cast<uint8_t>(comment37[0]), c1 = static_cast<uint8_t>(comment37[1]);
  return {
      {"call",
       "DL1ABC-7",
       {"1", "DL1ABC-7"},
       {{7, {0x88, 0x98, 0x62, 0x82, 0x84, 0x86, 0x6E}}},
       "call: N0CALL-9 -> DL1ABC-7"},
      {"call",
       "dl1abc-12",
       {"1", "dl1abc-12"},
       {{7, {0x88, 0x98, 0x62, 0x82, 0x84, 0x86, 0x78}}},
       "call: N0CALL-9 -> DL1ABC-12"},
      {"path",
       "new-eu",
       {"P"},
       {{14, {0xA4, 0x8A, 0x98, 0x82, 0xB2, 0x40, 0x60}}},
       "path: new-n -> new-eu"},
      {"proportional-pathing", "4", {"2", "4"}, {{21, {4}}}, "proportional-pathing: off -> 4"},
      {"beacon-interval", "60", {"3", "60"}, {{28, {60}}}, "beacon-interval: 0 -> 60"},
      {"txdelay", "40", {"4", "40"}, {{29, {40}}}, "txdelay: 25 -> 40"},
      {"symbol-table", "\\", {"5", "\\"}, {{30, {'\\'}}}, "symbol-table: / -> \\"},
      {"symbol", "k", {"6", "k"}, {{31, {'k'}}}, "symbol: > -> k"},
      {"comment",
       "Short one",
       {"7", "Short one"},
       {{32, text("Short one")}},
       std::string("comment: ") + comment37 + " -> Short one"},
      {"comment",
       "QTH=JO62",
       {"7", "QTH=JO62"},
       {{32, text("QTH=JO62")}},
       std::string("comment: ") + comment37 + " -> QTH=JO62"},
      {"comment-interval", "17", {"8", "17"}, {{22, {17}}}, "comment-interval: 10 -> 17"},
      {"status", "QRV", {"9", "QRV"}, {{128, text("QRV")}}, "status: On the road -> QRV"},
      {"gps-config",
       "garmin",
       {"N"},
       {{72, text(garmin)}},
       "gps-config: $PSRF100,0,4800,8,1,0*0F\\r\\n -> "
       "$PGRMO,,2*75\\r\\n$PGRMO,GPGGA,1*20\\r\\n$PGRMO,GPVTG,1*24\\r\\n"},
      {"gps-config",
       "sirf",
       {"R"},
       {{72, text(sirf)}},
       "gps-config: $PSRF100,0,4800,8,1,0*0F\\r\\n -> "
       "$PSRF103,04,00,00,01*20\\r\\n$PSRF103,05,00,01,01*20\\r\\n"},
      {"gps-config",
       "sony",
       {"Y"},
       {{72, text(sony)}},
       "gps-config: $PSRF100,0,4800,8,1,0*0F\\r\\n -> @NC10000100\\r\\n"},
      {"gps-config",
       "$GPGGA\\t1\\r\\n",
       {"C", "$GPGGA\\t1\\r\\n"},
       {{72, text("$GPGGA\t1\r\n")}},
       "gps-config: $PSRF100,0,4800,8,1,0*0F\\r\\n -> $GPGGA\\t1\\r\\n"},
      {"slow-rate", "12", {"D", "12"}, {{24, {12}}}, "slow-rate: 30 -> 12"},
      {"slow-speed", "9", {"E", "9"}, {{25, {9}}}, "slow-speed: 5 -> 9"},
      {"fast-rate", "90", {"F", "90"}, {{23, {90}}}, "fast-rate: 60 -> 90"},
      {"fast-speed", "70", {"G", "70"}, {{26, {70}}}, "fast-speed: 60 -> 70"},
      // The comment's marker bits follow the option bits written with it.
      {"course-speed",
       "off",
       {"H"},
       {{27, {0xFA}}, {32, {c0, c1}}},
       "course-speed: on -> off\ncomment: marker bits 1 1 -> 0 0"},
      {"altitude", "on", {"I"}, {{27, {0xFF}}}, "altitude: off -> on"},
  };
}

TEST(by_name, every_key_covered_here_is_every_key_the_program_lists) {
  const result r = run({"--list-keys"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> keys = {"call",
                                         "path",
                                         "proportional-pathing",
                                         "beacon-interval",
                                         "txdelay",
                                         "symbol-table",
                                         "symbol",
                                         "comment",
                                         "comment-interval",
                                         "status",
                                         "gps-config",
                                         "slow-rate",
                                         "slow-speed",
                                         "fast-rate",
                                         "fast-speed",
                                         "course-speed",
                                         "altitude"};
  // The order counts as well as the names. A key added to the program fails here until this list
  // has it, and then fails the loop below until by_name_cases has an entry for it.
  EXPECT_EQ(harness::lines(r.out), keys);
  for (const auto& k : keys) {
    const auto cases = by_name_cases();
    EXPECT_TRUE(
        std::any_of(cases.begin(), cases.end(), [&](const by_name& c) { return c.key == k; }))
        << k << " is not set by name and by the menu below";
  }
}

// --list-keys --long: the keys in the same order, each with its listing line and what it
// takes, in columns.
TEST(by_name, list_keys_long_describes_every_key_the_program_lists) {
  const result bare = run({"--list-keys"});
  const result described = run({"--list-keys", "--long"});
  EXPECT_EQ(described.status, 0);
  EXPECT_EQ(described.err, "");
  const auto keys = harness::lines(bare.out);
  const auto lines = harness::lines(described.out);
  ASSERT_EQ(lines.size(), keys.size()) << described.out;
  for (size_t k = 0; k < keys.size(); ++k) {
    EXPECT_EQ(lines[k].substr(0, keys[k].size() + 2), keys[k] + "  ") << lines[k];
    EXPECT_EQ(lines[k].find('[', keys[k].size()), 22u) << lines[k]; // the labels' column
  }
  EXPECT_EQ(lines[0],
            "call                  [1] Source address        a call sign of 1 to 6 letters "
            "and digits, with an optional -SSID from 0 to 15");
  EXPECT_EQ(lines[4], "txdelay               [4] TX Delay count        a number from 0 to 255");
  EXPECT_EQ(lines[9], "status                [9] Status text           a text of at most 127 "
                      "printable characters; 256-byte devices only");
  EXPECT_EQ(lines[16], "altitude              [I] Altitude              on or off");
}

TEST(by_name, each_key_gives_the_image_its_menu_command_gives) {
  for (int size : {128, 256}) {
    for (const by_name& c : by_name_cases()) {
      if (c.key == "status" && size == 128) continue; // refused, below
      SCOPED_TRACE(std::to_string(size) + " " + c.key + "=" + c.value);
      // The expected image is worked out from the table and not from either device, so an error
      // shared by both routes is still caught.
      bytes want = menu_start(size);
      for (const auto& [pos, b] : c.set)
        put(want, pos, b);

      sim::device named(device_of(size));
      // Both devices get the same starting image; otherwise the final comparison between them
      // would mean nothing.
      named.set_eeprom(menu_start(size));
      const result r = run({"--set", c.key + "=" + c.value, named.slave_path()});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.line + "\n");
      EXPECT_EQ(r.err, handshake + written);
      EXPECT_EQ(diff(named.eeprom(), want), "");

      sim::device menu(device_of(size));
      menu.set_eeprom(menu_start(size));
      // The empty line answers the connect prompt. Without it the first menu command would be
      // taken as that answer.
      std::vector<std::string> typed = {""}; // the connect prompt
      typed.insert(typed.end(), c.menu.begin(), c.menu.end());
      const result m = run({menu.slave_path()}, typed);
      EXPECT_EQ(m.status, 0) << m.err;
      EXPECT_EQ(diff(named.eeprom(), menu.eeprom()), "") << "by name against the menu";
      // Each case runs the program twice, so the first failing one ends the test instead of
      // repeating a common fault through the rest of the table.
      if (HasFailure()) return;
    }
  }
}

// A key is the same key whatever the case of its letters, in --get, --set and a
// settings file, as the menu's commands are; what is printed names it in lower case.
TEST(by_name, keys_match_whatever_their_case) {
  harness::temp_dir dir;
  write_file(dir / "upper.conf", "Comment = Hi\nSLOW-RATE = 31\n");
  struct any_case {
    std::vector<std::string> args; // before the port
    std::string out;
    bool writes;
  };
  const any_case cases[] = {
      {{"--get", "CALL", "Symbol", "gps-CONFIG"}, "N0CALL-9\n>\n@NC10000100\\r\\n\n", false},
      {{"--get=TXDELAY"}, "25\n", false},
      {{"--set", "TXDelay=30", "--set", "Altitude=ON"},
       "txdelay: 25 -> 30\naltitude: off -> on\n",
       true},
      {{"--apply", dir / "upper.conf"}, "comment: Test beacon -> Hi\nslow-rate: 30 -> 31\n", true},
  };
  for (const any_case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    sim::device d(device_of(256));
    std::vector<std::string> args = {"--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(d.slave_path());
    const result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(count_kind(d, sim::event_kind::write) > 0, c.writes);
    expect_released(d);
  }
}

TEST(by_name, a_value_the_device_holds_already_writes_nothing) {
  sim::device d(device_of(256));
  // None of these match the stored form literally: the call sign is in lower case, the GPS string
  // is a keyword and the number has spaces around it. The comparison with the device must come
  // after the values are converted.
  const result same = run({"--set", "call=n0call-9", "--set", "gps-config=sony", "--set",
                           "path=new-n", "--set", "txdelay= 25 ", d.slave_path()});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "Nothing to change\n");
  EXPECT_EQ(count_kind(d, sim::event_kind::write), 0);
  EXPECT_EQ(d.eeprom(), builtin(256));
  expect_released(d);
}

// A value is unchanged only when every byte it stores is held already: a device whose
// SSID byte has bit 0 set shows the same text as the value given, yet storing the value
// clears the bit, as the menu's command does.
TEST(by_name, a_value_shown_alike_but_held_in_other_bytes_is_written) {
  struct held_case {
    std::string key, value;
    int at;                        // the byte that differs
    uint8_t held;                  // as the device holds it
    uint8_t stored;                // as the value stores it
    bytes start;                   // the device's image
    std::vector<std::string> menu; // the menu's lines for the same value; none: no command
  };
  bytes odd_call = builtin(256);
  odd_call[13] = 0x73; // SSID 9 with bit 0 set
  bytes odd_path = builtin(256);
  put(odd_path, 14, {0xAE, 0x92, 0x88, 0x8A, 0x64, 0x40, 0x65}); // WIDE2-2, bit 0 set
  const held_case cases[] = {
      {"call", "N0CALL-9", 13, 0x73, 0x72, odd_call, {"1", "N0CALL-9"}},
      {"path", "WIDE2-2", 20, 0x65, 0x64, odd_path, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    sim::device d(device_of(256));
    d.set_eeprom(c.start);
    const result r = run({"--quiet", "--set", c.key + "=" + c.value, d.slave_path()});
    EXPECT_EQ(r.status, 0) << r.err;
    char change[64];
    std::snprintf(change, sizeof change, " (byte %d: 0x%02X -> 0x%02X)\n", c.at, c.held, c.stored);
    EXPECT_EQ(r.out, c.key + ": " + c.value + " -> " + c.value + change);
    bytes want = c.start;
    want[c.at] = c.stored;
    EXPECT_EQ(diff(d.eeprom(), want), "");
    EXPECT_EQ(count_kind(d, sim::event_kind::write), 1);
    expect_released(d);
    if (c.menu.empty()) continue;
    sim::device menu(device_of(256));
    menu.set_eeprom(c.start);
    std::vector<std::string> typed = {""}; // the connect prompt
    typed.insert(typed.end(), c.menu.begin(), c.menu.end());
    const result m = run({menu.slave_path()}, typed);
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(diff(menu.eeprom(), want), "") << "by name against the menu";
  }
}

TEST(by_name, the_status_text_of_a_128_byte_device_is_refused_after_the_handshake) {
  harness::temp_dir dir;
  write_file(dir / "club.conf", "txdelay = 30\n\nstatus = QRV\n");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--set", "txdelay=30", "--set", "status=QRV"}, "pinfinch: --set: "},
      {{"--apply", dir / "club.conf"}, "pinfinch: " + (dir / "club.conf") + ": line 3: "},
  };
  for (const auto& [args, name] : cases) {
    sim::device d(device_of(128));
    std::vector<std::string> a = args;
    a.push_back(d.slave_path());
    const result r = run(a);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, woken + name + "status: a 128-byte EEPROM has no status text\n");
    EXPECT_EQ(count_kind(d, sim::event_kind::read), 0);
    EXPECT_EQ(count_kind(d, sim::event_kind::write), 0);
    EXPECT_EQ(d.eeprom(), builtin(128));
    expect_released(d);
  }
}

// --- Refusals before the port is opened ---------------------------------------------

struct refusal {
  // Arguments without the device's path, which the test appends at the end.
  std::vector<std::string> args; // before the port
  // The message without the leading "pinfinch: " and the final newline, both added in the
  // comparison.
  std::string err;
};

TEST(by_name, every_bad_key_or_value_is_refused_with_status_2_before_the_port) {
  const std::string number = "takes a number from 0 to 255, not ";
  const refusal cases[] = {
      {{"--set", "txdelay=256"}, "--set: txdelay ([4] TX Delay count) " + number + "'256'"},
      {{"--set", "slow-rate=-1"}, "--set: slow-rate ([D] Slow beacon rate) " + number + "'-1'"},
      {{"--set", "fast-speed=fast"},
       "--set: fast-speed ([G] Fast speed threshold) " + number + "'fast'"},
      {{"--set", "comment-interval="},
       "--set: comment-interval ([8] Comment interval) " + number + "''"},
      {{"--set", "beacon-interval=300"},
       "--set: beacon-interval ([3] Beacon interval) takes a number from 0 to 255 (0 is "
       "SmartBeaconing), not '300'"},
      {{"--set", "proportional-pathing=6"},
       "--set: proportional-pathing ([2] Proportional Pathing) takes off or a number from 0 to "
       "5, not '6'"},
      {{"--set", "call=DL1ABCD"},
       "--set: call ([1] Source address) takes a call sign of 1 to 6 letters and digits, with an "
       "optional -SSID from 0 to 15, not 'DL1ABCD'"},
      {{"--set", "call=DL1ABC-16"},
       "--set: call ([1] Source address) takes a call sign of 1 to 6 letters and digits, with an "
       "optional -SSID from 0 to 15, not 'DL1ABC-16'"},
      {{"--set", "path=WIDE2-16"},
       "--set: path ([P] Digi Path) takes new-n (WIDE1-1), new-eu (RELAY), or a path of 1 to 6 "
       "letters and digits with an optional -SSID from 0 to 15, not 'WIDE2-16'"},
      {{"--set", "symbol=ab"},
       "--set: symbol ([6] Symbol id) takes one printable character, not "
       "'ab'"},
      {{"--set", "comment=" + std::string(40, 'c')},
       "--set: comment ([7] Beacon comment) takes a text of at most 39 printable characters, not "
       "'" +
           std::string(40, 'c') + "'"},
      {{"--set", "status=" + std::string(128, 's')},
       "--set: status ([9] Status text) takes a text of at most 127 printable characters, not '" +
           std::string(128, 's') + "'"},
      {{"--set", "gps-config=" + std::string(56, 'g')},
       "--set: gps-config ([C] GPS Config String) takes garmin, sirf, sony, or a text of "
       "printable characters that comes to at most 55 bytes once its escapes \\r, \\n, \\t and "
       "\\\\ are converted, not '" +
           std::string(56, 'g') + "'"},
      {{"--set", "gps-config=$PSRF100\\r\\q"},
       "--set: gps-config ([C] GPS Config String): '\\q' is no escape; the escapes are \\r, "
       "\\n, \\t and \\\\ (a backslash)"},
      {{"--set", "comment=\"Club net"},
       "--set: comment ([7] Beacon comment): '\"Club net' opens a double quote and does not "
       "close it"},
      {{"--set", "altitude=yes"}, "--set: altitude ([I] Altitude) takes on or off, not 'yes'"},
      {{"--set", "colour=red"}, "--set: no setting 'colour' (pinfinch --list-keys lists them)"},
      // An operand of the form KEY=VALUE after --set is one more setting.
      {{"--set", "txdelay=26", "frobnicate=1"},
       "--set: no setting 'frobnicate' (pinfinch --list-keys lists them)"},
      {{"--set", "txdelay=26", "txdelay=27"}, "--set: txdelay given twice"},
      {{"--set", "call"}, "--set: 'call' is not KEY=VALUE"},
      {{"--set", "calll=N0CALL"}, "--set: no setting 'calll'; did you mean 'call'?"},
      {{"--set", "symbol-tabel=/"},
       "--set: no setting 'symbol-tabel'; did you mean 'symbol-table'?"},
      {{"--set", "gps=sony"}, "--set: no setting 'gps'; did you mean 'gps-config'?"},
      {{"--set", "slow=3"}, "--set: no setting 'slow' (pinfinch --list-keys lists them)"},
      {{"--set", "CALL=A", "--set", "call=B"}, "--set: call given twice"},
      // Past ASCII: the first such character as it was typed when it is one, else as \xHH
      // (a C1 control; a byte that is no UTF-8 at all, which Windows cannot take on a
      // command line, is a settings file's case).
      {{"--set", "comment=Grüße"},
       "--set: comment ([7] Beacon comment): takes at most 39 ASCII characters; 'ü' is not one"},
      {{"--set", "status=\xC2\x9B"
                 "2J"},
       "--set: status ([9] Status text): takes at most 127 ASCII characters; '\\xC2' is not one"},
      {{"--set", "symbol=€"},
       "--set: symbol ([6] Symbol id): takes one ASCII character; '€' is not one"},
      {{"--set", "gps-config=$PSRF°"},
       "--set: gps-config ([C] GPS Config String): takes ASCII characters only; '°' is not "
       "one"},
      {{"--set", "call=A", "--set", "call=B"}, "--set: call given twice"},
      // A good --set does not make a later bad one pass.
      {{"--set", "txdelay=1", "--set", "symbol=\x01"},
       "--set: symbol ([6] Symbol id) takes one printable character, not '\\x01'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    sim::device d(device_of(256));
    std::vector<std::string> args = c.args;
    args.push_back(d.slave_path());
    const result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "pinfinch: " + c.err + "\n" + texts::help_hint);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(d.received().empty()) << "bytes reached the device";
  }
}

TEST(by_name, every_bad_settings_file_is_refused_with_its_line_before_the_port) {
  harness::temp_dir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"call = DL1ABC\ncolour = red\n",
       "line 2: no setting 'colour' (pinfinch --list-keys lists them)"},
      {"# club\ncall = DL1ABC\n\ncall = DL1XYZ\n", "line 4: call given twice (first on line 2)"},
      {"txdelay = 1\r\ntxdelay: 2\r\n", "line 2: 'txdelay: 2' is not KEY = VALUE"},
      {"\n\n\ntxdelay = 999\n", "line 4: txdelay ([4] TX Delay count) takes a number from 0 to "
                                "255, not '999'"},
      {"comment = \"" + std::string(39, 'c') + "\"\ncomment-interval = off\n",
       "line 2: comment-interval ([8] Comment interval) takes a number from 0 to 255, not 'off'"},
      {"txdelay = 1\ncomment = \"unterminated\n",
       "line 2: comment ([7] Beacon comment): '\"unterminated' opens a double quote and does "
       "not close it"},
      {"gps-config = @NC\\q\\r\\n\n",
       "line 1: gps-config ([C] GPS Config String): '\\q' is no escape; the escapes are \\r, "
       "\\n, \\t and \\\\ (a backslash)"},
  };
  for (const auto& [content, why] : cases) {
    SCOPED_TRACE(why);
    const std::string conf = dir / "bad.conf";
    write_file(conf, content);
    sim::device d(device_of(256));
    // The command line's good values do not make the file pass.
    const result r = run({"--apply", conf, "--set", "txdelay=5", d.slave_path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "pinfinch: " + conf + ": " + why + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(d.received().empty()) << "bytes reached the device";
  }
  // What is no regular file is refused at once: a FIFO that nothing writes is not
  // waited on.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0) << std::strerror(errno);
  const std::pair<std::string, std::string> unread[] = {
      {dir / "none.conf", "No such file or directory"},
      {dir / "fifo", "a FIFO, not a regular file"},
      {dir / "sub", "Is a directory"},
      {"/dev/null", "a device, not a file"},
  };
  for (const auto& [path, why] : unread) {
    sim::device d(device_of(256));
    const result r = run({"--apply", path, d.slave_path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "pinfinch: " + path + ": " + why + "\n");
    EXPECT_TRUE(d.received().empty());
  }
  unlink((dir / "fifo").c_str());
  rmdir((dir / "sub").c_str());
}

// A file that an editor began with a UTF-8 byte-order mark and ended its lines with CR LF.
TEST(apply, reads_a_file_that_begins_with_a_byte_order_mark) {
  harness::temp_dir dir;
  write_file(dir / "beacon.conf", "\xEF\xBB\xBFtxdelay = 40\r\ncomment = \"Club net\"\r\n");
  sim::device d(device_of(256));
  const result r = run({"--quiet", "--apply", dir / "beacon.conf", d.slave_path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "txdelay: 25 -> 40\ncomment: Test beacon -> Club net\n");
  EXPECT_EQ(d.eeprom()[29], 40);
  expect_released(d);
}

// A file that --get --in cannot read is a bad file, status 2; a device that cannot be
// reached is a failure, status 1, for --set and --apply as for every one-shot command.
TEST(by_name, a_bad_file_ends_with_status_2_and_no_device_with_status_1) {
  harness::temp_dir dir;
  write_file(dir / "short.bin", std::string(100, 'x'));
  write_file(dir / "one.conf", "txdelay = 30\n");
  for (const std::string& file : {dir / "none.bin", dir / "short.bin", dir.path()}) {
    for (const std::vector<std::string>& keys :
         {std::vector<std::string>{}, std::vector<std::string>{"call", "txdelay"}}) {
      std::vector<std::string> args = {"--get"};
      args.insert(args.end(), keys.begin(), keys.end());
      args.insert(args.end(), {"--in", file});
      SCOPED_TRACE(::testing::PrintToString(args));
      const result r = run(args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("pinfinch: " + file + ": ", 0), 0u) << r.err;
    }
  }
  sim::options other = device_of(256);
  other.memver = 5;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--set", "txdelay=30"},
        std::vector<std::string>{"--apply", dir / "one.conf"},
        std::vector<std::string>{"--get", "txdelay"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> to_nothing = args;
    to_nothing.push_back(dir / "no-such-port");
    const result r = run(to_nothing);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(harness::lines(r.err).back(),
              "pinfinch: " + (dir / "no-such-port") +
                  ": Unable to initialize serial port: No such file or directory");

    sim::device d(other);
    std::vector<std::string> to_other = args;
    to_other.push_back(d.slave_path());
    const result o = run(to_other);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(harness::lines(o.err).back(),
              "pinfinch: " + d.slave_path() +
                  ": the device has memory layout 5; pinfinch handles layout 4 only");
    EXPECT_EQ(count_kind(d, sim::event_kind::read), 0);
    expect_released(d);
  }
}

// --- --set with --apply; --dry-run; a write that fails ------------------------------

TEST(by_name, the_command_line_wins_over_the_file) {
  harness::temp_dir dir;
  const std::string conf = dir / "club.conf";
  // Holds beacon-interval last and comment before it, unlike the program's own key order, so the
  // output below shows which order is used.
  write_file(conf, "# the club's common set-up\n"
                   "call = CLUB\n"
                   "path = new-eu\n"
                   "comment = \"Club net Mondays \"\n"
                   "beacon-interval = 120\n");
  sim::device d(device_of(256));
  const result r = run({"--quiet", "--apply", conf, "--set", "call=dl1abc-9", "--set",
                        "beacon-interval=60", d.slave_path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // One line per key, although call and beacon-interval were given twice: the file's CLUB and 120
  // never appear. The order is the program's, with beacon-interval ahead of comment. --quiet does
  // not suppress these lines, as they are the result.
  EXPECT_EQ(harness::lines(r.out), (std::vector<std::string>{
                                       "call: N0CALL-9 -> DL1ABC-9",
                                       "path: new-n -> new-eu",
                                       "beacon-interval: 0 -> 60",
                                       "comment: Test beacon -> \"Club net Mondays \"",
                                   }));
  bytes want = builtin(256);
  // The SSID byte for 9 is 0x60 + 18 = 0x72.
  put(want, 7, {0x88, 0x98, 0x62, 0x82, 0x84, 0x86, 0x72});
  put(want, 14, {0xA4, 0x8A, 0x98, 0x82, 0xB2, 0x40, 0x60});
  want[28] = 60;
  put(want, 32, text("Club net Mondays "));
  EXPECT_EQ(diff(d.eeprom(), want), "");
  expect_released(d);
}

TEST(dry_run, shows_what_would_change_and_sends_no_write_request) {
  harness::temp_dir dir;
  const std::string conf = dir / "b.conf";
  write_file(conf, "txdelay = 40\n");
  const std::string image_file = dir / "other.bin";
  const bytes other = other_image(256);
  write_file(image_file, std::string(other.begin(), other.end()));
  struct dry {
    std::vector<std::string> args;
    std::vector<std::string> out;
  };
  const dry cases[] = {
      {{"--dry-run", "--set", "txdelay=40"}, {"txdelay: 25 -> 40"}},
      {{"--apply", conf, "--set", "altitude=on", "--dry-run"},
       {"txdelay: 25 -> 40", "altitude: off -> on"}},
      {{"--dry-run", "--set", "txdelay=25"}, {"Nothing to change"}},
      {{"--restore", image_file, "--dry-run"},
       {"[1] Source address: N0CALL-9 on the device, DL1ABC-12 in " + image_file,
        "[P] Digi Path: WIDE1-1 on the device, RELAY-0 in " + image_file}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    sim::device d(device_of(256));
    std::vector<std::string> args = c.args;
    args.push_back(d.slave_path());
    const result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = harness::lines(r.out);
    ASSERT_GE(lines.size(), c.out.size() + 1) << r.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.out.size()), c.out);
    // On standard output, with what would change, whatever else is said or not.
    EXPECT_EQ(lines.back(), dry_run);
    EXPECT_EQ(r.err, handshake);
    const result quiet = run([&] {
      auto q = args;
      q.insert(q.begin(), "--quiet");
      return q;
    }());
    EXPECT_EQ(quiet.out, r.out) << "--quiet leaves the result whole";
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(count_kind(d, sim::event_kind::write), 0) << "a dry run wrote";
    EXPECT_EQ(d.eeprom(), builtin(256));
    expect_released(d);
  }
}

// --- A path other than the paradigms' -----------------------------------------------

const bytes wide2_2 = {0xAE, 0x92, 0x88, 0x8A, 0x64, 0x40, 0x64};

TEST(path, another_than_the_paradigms_is_printed_as_held_and_set_back_exactly) {
  harness::temp_dir dir;
  sim::device held(device_of(256));
  bytes b = builtin(256);
  put(b, 14, wide2_2);
  held.set_eeprom(b);
  const result got = run({"--quiet", "--get", held.slave_path()});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(harness::lines(got.out)[1], "path = WIDE2-2");
  const result one = run({"--quiet", "--get", "path", held.slave_path()});
  EXPECT_EQ(one.out, "WIDE2-2\n");

  // Onto a device holding the New-N paradigm's WIDE1-1: that line gives the path alone.
  write_file(dir / "beacon.conf", got.out);
  sim::device target(device_of(256));
  const result applied = run({"--quiet", "--apply", dir / "beacon.conf", target.slave_path()});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out, "path: new-n -> WIDE2-2\n");
  EXPECT_EQ(diff(target.eeprom(), b), "");

  // The paradigms' names still work.
  const result named = run({"--quiet", "--set", "path=new-n", held.slave_path()});
  EXPECT_EQ(named.out, "path: WIDE2-2 -> new-n\n");
  EXPECT_EQ(diff(held.eeprom(), builtin(256)), "");
  const result typed = run({"--quiet", "--set", "path=wide2-2", held.slave_path()});
  EXPECT_EQ(typed.out, "path: new-n -> WIDE2-2\n");
  EXPECT_EQ(diff(held.eeprom(), b), "");
  expect_released(held);
  expect_released(target);
}

// A path whose bytes no value given by name stores (here bit 0 of its SSID byte set) is
// printed commented out, and applying what --get printed leaves it as it is.
TEST(path, that_cannot_be_set_back_is_printed_commented_out_and_left_alone) {
  harness::temp_dir dir;
  sim::device d(device_of(256));
  bytes b = builtin(256);
  put(b, 14, {0xAE, 0x92, 0x88, 0x8A, 0x64, 0x40, 0x65});
  d.set_eeprom(b);
  const result got = run({"--quiet", "--get", d.slave_path()});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(harness::lines(got.out)[1], "# path = WIDE2-2 (cannot be set by name)");
  write_file(dir / "beacon.conf", got.out);
  const result applied = run({"--quiet", "--apply", dir / "beacon.conf", d.slave_path()});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out, "Nothing to change\n");
  EXPECT_EQ(count_kind(d, sim::event_kind::write), 0);
  EXPECT_EQ(d.eeprom(), b);
  expect_released(d);
}

// --speed goes with the settings by name as with the other one-shot commands.
TEST(by_name, speed_reaches_a_device_at_9600_baud_alone) {
  sim::options o = device_of(256);
  // The simulated device now hears bytes sent at 9600 baud and ignores those sent at any other
  // speed.
  o.speed = 9600;
  sim::device d(o);
  const result r = run({"--speed", "9600", "--set", "txdelay=40", d.slave_path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "txdelay: 25 -> 40\n");
  EXPECT_EQ(harness::count(r.err, "Trying 9600 baud."), 1);
  // Naming a speed replaces the usual first attempt at 4800 instead of coming after it.
  EXPECT_EQ(harness::count(r.err, "Trying 4800 baud."), 0);
  EXPECT_EQ(d.eeprom()[29], 40);
  // The same option in its joined form, with "=", which must work as the separate form above does.
  const result got = run({"--quiet", "--speed=9600", "--get", "txdelay", d.slave_path()});
  EXPECT_EQ(got.out, "40\n");
  expect_released(d);
}

// A byte misread once among those a command reads (line noise): the second read
// disagrees, and nothing is printed as a value or written. A byte misread elsewhere is
// never read, and changes nothing.
TEST(misread, among_the_bytes_read_stops_the_command_elsewhere_changes_nothing) {
  const auto differs = [](int at, int first, int now) {
    return handshake + "The EEPROM read differently at address " + std::to_string(at) + ": " +
           std::to_string(first) + " as first read, " + std::to_string(now) +
           " now; nothing written\n";
  };
  struct misread_case {
    std::vector<std::string> args; // before the port
    int flip;                      // the address read with every bit inverted, once
    int status;
    std::string out, err;
  };
  // txdelay is 25 (0x19), read as 230; the option byte 1, read as 254; byte 40 of the
  // comment 'c' (0x63), read as 156.
  const misread_case cases[] = {
      {{"--set", "txdelay=40"}, 29, 1, "", differs(29, 230, 25)},
      {{"--set", "comment=Hello"}, 27, 1, "", differs(27, 254, 1)},
      {{"--set", "comment=Hello"}, 40, 1, "", differs(40, 156, 99)},
      // The terminator of "Test beacon" read as 255: the first read goes on to byte 44,
      // the second reads the same bytes and finds byte 43 a zero.
      {{"--set", "comment=Hello"}, 43, 1, "", differs(43, 255, 0)},
      {{"--set", "txdelay=40"}, 30, 0, "txdelay: 25 -> 40\n", handshake + written},
      {{"--get"}, 29, 1, "", differs(29, 230, 25)},
      {{"--get", "call", "txdelay"}, 29, 1, "", differs(29, 230, 25)},
      {{"--get", "call", "txdelay"}, 28, 0, "N0CALL-9\n25\n", handshake},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + std::to_string(c.flip));
    sim::options o = device_of(256);
    o.fault.flip_once_at = c.flip;
    sim::device d(o);
    std::vector<std::string> args = c.args;
    args.push_back(d.slave_path());
    const result r = run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.status != 0) {
      EXPECT_EQ(count_kind(d, sim::event_kind::write), 0);
      EXPECT_EQ(d.eeprom(), builtin(256));
    }
    expect_released(d);
  }
}

TEST(by_name, a_write_that_reads_back_wrong_is_reported_as_restore_reports_it) {
  sim::options o = device_of(256);
  o.fault.weak_cell_at = 29; // txdelay: stored with bit 0 inverted
  sim::device d(o);
  const result r = run({"--set", "txdelay=40", d.slave_path()});
  EXPECT_EQ(r.status, 1);
  // The change line is printed before the write starts, so it is there even though the write then
  // fails.
  EXPECT_EQ(r.out, "txdelay: 25 -> 40\n");
  // 40 is 0x28, and with bit 0 inverted the cell holds 0x29, which is 41.
  EXPECT_EQ(r.err,
            handshake + written + "Verification failed at address 29: 40 written, 41 read back\n");
  expect_released(d);
}

// --- The bytes on the line ------------------------------------------------------------

// A read of each address of the stretches, first to last.
std::vector<std::string> reads(std::initializer_list<std::pair<int, int>> stretches) {
  std::vector<std::string> r;
  for (const auto& [first, last] : stretches)
    for (int a = first; a <= last; ++a)
      r.push_back("R" + std::to_string(a));
  return r;
}

std::vector<std::string> then(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The sample with a comment of 30 characters, course, speed and the altitude on: 30 is
// more than the 26 characters they leave, so the second marker bit is set.
const std::string thirty = "QRV 144.800 and 433.500, 73 de";
bytes long_comment() {
  bytes b = builtin(256);
  b[27] = 0x05;
  put(b, 32, text(thirty));
  b[33] = marked(thirty[1]);
  return b;
}

// The sample with course, speed and the altitude on, and the comment "AB net" with a
// second marker bit its 6 characters do not call for.
bytes stale_marker() {
  bytes b = builtin(256);
  b[27] = 0x05;
  put(b, 32, text("AB net"));
  b[33] = marked('B');
  return b;
}

// The sample with a comment that fills its field without a terminator (bytes 32 to 71),
// the first marker bit set where the rule for a short comment sets none, and bytes 127
// and 255 not zero: what the listing would tidy.
bytes untidy() {
  bytes b = builtin(256);
  for (int a = 32; a <= 71; ++a)
    b[a] = static_cast<uint8_t>('a' + (a - 32) % 26);
  b[32] = marked('a');
  b[127] = 'y';
  b[255] = 'z';
  return b;
}

TEST(wire, a_command_reads_its_settings_bytes_twice_and_writes_only_those_that_differ) {
  harness::temp_dir dir;
  write_file(dir / "two.conf", "txdelay = 30\nsymbol = k\n");
  const std::string other(30, 'x');
  struct wire_case {
    bytes start;
    std::vector<std::string> args; // before the port
    std::vector<std::string> heard;
    std::string out;
  };
  const wire_case cases[] = {
      // The option byte the comment's marker bits follow and the comment as far as the
      // terminator of "Test beacon" (byte 43), which covers the bytes "Hello" writes,
      // twice; the five bytes of "Hello" and its terminator that differ from "Test
      // beacon" ('e' at 33 is the same), then those read back.
      {builtin(256),
       {"--set", "comment=Hello"},
       then(
           then(reads({{27, 27}, {32, 43}}), reads({{27, 27}, {32, 43}})),
           {"W32=72", "W34=108", "W35=108", "W36=111", "W37=0", "R32", "R34", "R35", "R36", "R37"}),
       "comment: Test beacon -> Hello\n"},
      // N0CALL-9 to N0CALL-7: the SSID byte alone, 0x72 to 0x6E.
      {builtin(256),
       {"--set", "call=N0CALL-7"},
       then(then(reads({{7, 13}}), reads({{7, 13}})), {"W13=110", "R13"}),
       "call: N0CALL-9 -> N0CALL-7\n"},
      // Two settings after one --set: "Club net" against "Test beacon" differs at 32 to
      // 35, 37, 39 and the terminator at 40.
      {builtin(256),
       {"--set", "txdelay=26", "comment=Club net"},
       then(then(reads({{27, 27}, {29, 29}, {32, 43}}), reads({{27, 27}, {29, 29}, {32, 43}})),
            {"W29=26", "W32=67", "W33=108", "W34=117", "W35=98", "W37=110", "W39=116", "W40=0",
             "R29", "R32", "R33", "R34", "R35", "R37", "R39", "R40"}),
       "txdelay: 25 -> 26\ncomment: Test beacon -> Club net\n"},
      {builtin(256),
       {"--apply", dir / "two.conf"},
       then(then(reads({{29, 29}, {31, 31}}), reads({{29, 29}, {31, 31}})),
            {"W29=30", "W31=107", "R29", "R31"}),
       "txdelay: 25 -> 30\nsymbol: > -> k\n"},
      {builtin(256),
       {"--get", "call", "txdelay"},
       then(reads({{7, 13}, {29, 29}}), reads({{7, 13}, {29, 29}})),
       "N0CALL-9\n25\n"},
      // Texts as far as their terminators: "Test beacon" to byte 43 (with the option byte
      // the comment row reads besides), "On the road" to byte 139.
      {builtin(256),
       {"--get", "comment", "status"},
       then(reads({{27, 27}, {32, 43}, {128, 139}}), reads({{27, 27}, {32, 43}, {128, 139}})),
       "Test beacon\nOn the road\n"},
      // Nothing tidied with a change: the comment without its terminator, its stale
      // marker bit, bytes 127 and 255 stay as they are.
      {untidy(), {"--set", "txdelay=1"}, {"R29", "R29", "W29=1", "R29"}, "txdelay: 25 -> 1\n"},
      {untidy(),
       {"--dry-run", "--set", "txdelay=1"},
       {"R29", "R29"},
       "txdelay: 25 -> 1\n" + dry_run + "\n"},
      // A new comment writes its text and terminator; the bytes after them, byte 71
      // among them, stay. The old comment has no terminator: it is read as far as its
      // 39th character, byte 70.
      {untidy(),
       {"--set", "comment=Short"},
       then(then(reads({{27, 27}, {32, 70}}), reads({{27, 27}, {32, 70}})),
            {"W32=83", "W33=104", "W34=111", "W35=114", "W36=116", "W37=0", "R32", "R33", "R34",
             "R35", "R36", "R37"}),
       "comment: abcdefghijklmnopqrstuvwxyzabcdefghijklm -> Short\n"},
      // The comment and an option bit in one run: the marker bits follow the option bits
      // written, and "abc..." (30 characters) needs none with the altitude off.
      {long_comment(),
       {"--set", "comment=" + other, "--set", "altitude=off"},
       then(then(reads({{27, 27}, {32, 62}}), reads({{27, 27}, {32, 62}})),
            then({"W27=1"}, then(
                                [&] {
                                  std::vector<std::string> w;
                                  for (int a = 32; a < 62; ++a)
                                    w.push_back("W" + std::to_string(a) + "=120");
                                  return w;
                                }(),
                                then(reads({{27, 27}}), reads({{32, 61}}))))),
       "comment: " + thirty + " -> " + other + "\naltitude: on -> off\n"},
      // A new comment with an option switch: stored while the altitude is still on, the
      // 35 characters take the second marker bit, which the altitude switched off takes
      // away again, though the device's comment held that bit already (a stale one: its
      // 6 characters need none) and the new comment begins as the old one did.
      {stale_marker(),
       {"--set", "comment=AB" + std::string(33, 'x'), "--set", "altitude=off"},
       then(then(reads({{27, 27}, {32, 67}}), reads({{27, 27}, {32, 67}})),
            then({"W27=1", "W33=66"}, then(
                                          [] {
                                            std::vector<std::string> w;
                                            for (int a = 34; a < 67; ++a)
                                              w.push_back("W" + std::to_string(a) + "=120");
                                            return w;
                                          }(),
                                          reads({{27, 27}, {33, 66}})))),
       "comment: AB net -> AB" + std::string(33, 'x') + "\naltitude: on -> off\n"},
      // The status text and the GPS string as far as their ends too: "On the road" to
      // byte 139, "@NC10000100\r\n" to byte 85.
      {builtin(256),
       {"--set", "status=QRV"},
       then(then(reads({{128, 139}}), reads({{128, 139}})),
            {"W128=81", "W129=82", "W130=86", "W131=0", "R128", "R129", "R130", "R131"}),
       "status: On the road -> QRV\n"},
      {builtin(256),
       {"--set", "gps-config=$GPGGA\\r\\n"},
       then(then(reads({{72, 85}}), reads({{72, 85}})),
            then({"W72=36", "W73=71", "W74=80", "W75=71", "W76=71", "W77=65", "W78=13", "W79=10",
                  "W80=0"},
                 reads({{72, 80}}))),
       "gps-config: @NC10000100\\r\\n -> $GPGGA\\r\\n\n"},
      // An option bit alone moves the marker bit it decides, and says so: byte 33 loses
      // its marker bit, 'R' (0x52) again.
      {long_comment(),
       {"--set", "altitude=off"},
       then(then(reads({{27, 27}, {32, 62}}), reads({{27, 27}, {32, 62}})),
            {"W27=1", "W33=82", "R27", "R33"}),
       "altitude: on -> off\ncomment: marker bits 0 1 -> 0 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    sim::device d(device_of(256));
    d.set_eeprom(c.start);
    std::vector<std::string> args = c.args;
    args.push_back(d.slave_path());
    const result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(requests(d), c.heard);
    expect_released(d);
  }
}

// What pinfinch-sim logs of a change: the comment as far as its end and the option byte
// read, twice, and only the bytes that differ written and read back, each stretch of
// addresses on a line of its own.
TEST(wire, the_simulated_devices_log_names_every_address_read_and_written) {
  harness::temp_dir dir;
  const std::string link = dir / "port";
  harness::process sim(PINFINCH_SIM_BIN, {"--link", link});
  ASSERT_TRUE(sim.wait_for(stream::out, "\n")) << sim.text(stream::err);
  const result r = run({"--quiet", "--set", "comment=Hello", link});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
  ASSERT_TRUE(sim.wait_exit().has_value());
  std::vector<std::string> transfers;
  for (const std::string& l : harness::lines(sim.text(stream::err))) {
    const size_t at = l.find("] ");
    if (at == std::string::npos) continue;
    const std::string what = l.substr(at + 2);
    if (what.rfind("read ", 0) == 0 || what.rfind("wrote ", 0) == 0) transfers.push_back(what);
  }
  EXPECT_EQ(transfers, (std::vector<std::string>{
                           "read 1 byte (address 27)",
                           "read 12 bytes (addresses 32 to 43)",
                           "read 1 byte (address 27)",
                           "read 12 bytes (addresses 32 to 43)",
                           "wrote 1 byte (address 32)",
                           "wrote 4 bytes (addresses 34 to 37)",
                           "read 1 byte (address 32)",
                           "read 4 bytes (addresses 34 to 37)",
                       }))
      << sim.text(stream::err);
}

// The whole image is read, twice, by --get without a key.
TEST(wire, get_of_every_setting_reads_the_whole_image_twice) {
  sim::device d(device_of(128));
  const result r = run({"--get", d.slave_path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(requests(d), then(reads({{0, 127}}), reads({{0, 127}})));
}

// --- SSIDs 0 to 15 --------------------------------------------------------------------

TEST(ssid, zero_to_fifteen_round_trip_through_the_menu) {
  sim::device d(device_of(256));
  std::vector<std::string> typed = {""};
  for (int n = 0; n <= 15; ++n)
    typed.insert(typed.end(), {"1", "N0CALL-" + std::to_string(n)});
  const result r = run({d.slave_path()}, typed);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<int> ssid_bytes;
  // Address 13 is the seventh byte of the call sign that starts at 7. Its writes are collected in
  // order, so a value written twice or out of turn fails the comparison below.
  for (const auto& e : d.events())
    if (e.kind == sim::event_kind::write && e.addr == 13) ssid_bytes.push_back(e.data);
  std::vector<int> want;
  // Runs from 0x60 for SSID 0 to 0x60 + 30 = 0x7E for SSID 15.
  for (int n = 0; n <= 15; ++n)
    want.push_back(0x60 + 2 * n);
  EXPECT_EQ(ssid_bytes, want);
  // The listing after each write-back shows the SSID typed.
  size_t at = r.out.find("[1] Source address:"); // the first listing, before any change
  for (int n = 0; n <= 15; ++n) {
    // The tab at the end matters: without it "N0CALL-1" would also be found in the listing of
    // "N0CALL-12".
    const std::string shown = "[1] Source address: \tN0CALL-" + std::to_string(n) + "\t";
    // Starting past the last match makes the listings appear in the order the SSIDs were typed.
    at = r.out.find(shown, at + 1);
    EXPECT_NE(at, std::string::npos) << shown;
    // npos + 1 wraps round to 0, so going on would search from the start of the output again and
    // could match an earlier listing.
    if (at == std::string::npos) return;
  }
}

TEST(ssid, zero_to_fifteen_round_trip_by_name) {
  // One device is kept for all 16 values. It starts at SSID 9 and each step differs from the one
  // before, so every --set has something to write.
  sim::device d(device_of(128));
  for (int n = 0; n <= 15; ++n) {
    const std::string call = "N0CALL-" + std::to_string(n);
    SCOPED_TRACE(call);
    const result set = run({"--quiet", "--set", "call=" + call, d.slave_path()});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(d.eeprom()[13], 0x60 + 2 * n);
    const result got = run({"--quiet", "--get", "call", d.slave_path()});
    // SSID 0 is expected as "-0": it is printed like the others and not left out.
    EXPECT_EQ(got.out, call + "\n");
  }
}

TEST(ssid, a_device_holding_ssid_byte_0x78_is_listed_as_12) {
  for (int size : {128, 256}) {
    SCOPED_TRACE(size);
    sim::device d(device_of(size));
    bytes b = builtin(size);
    // 0x78 is 0x60 + 2 * 12. Shifted back like a call sign letter it would be 0x3C, the character
    // '<', so an SSID above 9 has to be shown as a number.
    b[13] = 0x78;
    d.set_eeprom(b);
    const result listing = run({d.slave_path()}, {""}); // the listing once, then the end
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("[1] Source address: \tN0CALL-12\t"), std::string::npos)
        << listing.out;
    const result got = run({"--quiet", "--get", "call", d.slave_path()});
    EXPECT_EQ(got.out, "N0CALL-12\n");
    // Neither the listing nor --get may alter the EEPROM, even when the SSID has two digits.
    EXPECT_EQ(d.eeprom(), b);
  }
}

} // namespace
