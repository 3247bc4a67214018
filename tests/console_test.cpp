// The two screens: the configuration listing, byte for byte and in its edge cases,
// and the help screen with its wait on standard input.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "console/input.h"
#include "console/progress.h"
#include "console/screens.h"
#include "cycle/cycle.h"
#include "image/image.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::abort();
  }
}

// Runs f with the descriptor of stream (stdout or stderr) on a temporary file and
// returns what reached it. The flush at the end stands in for the command loop's
// flush before its next wait.
template <typename F> std::string capture(FILE* stream, F f) {
  const int fd = fileno(stream);
  check(std::fflush(stream) == 0, "fflush");
  int saved = dup(fd);
  check(saved >= 0, "dup");
  FILE* tmp = std::tmpfile();
  check(tmp != nullptr, "tmpfile");
  check(dup2(fileno(tmp), fd) >= 0, "dup2");
  f();
  check(std::fflush(stream) == 0, "fflush");
  check(dup2(saved, fd) >= 0, "dup2");
  close(saved);
  std::string out;
  std::rewind(tmp);
  for (int c; (c = std::fgetc(tmp)) != EOF;)
    out.push_back(static_cast<char>(c));
  std::fclose(tmp);
  return out;
}

template <typename F> std::string capture_stdout(F f) {
  return capture(stdout, f);
}

// The text as a terminal shows it: tab stops every eight columns; a carriage
// return only moves the cursor back to the first column.
std::string expand_tabs(const std::string& s) {
  std::string out;
  size_t col = 0;
  for (char c : s) {
    if (c == '\t') {
      do {
        out.push_back(' ');
      } while (++col % 8 != 0);
    } else if (c == '\r') {
      col = 0;
    } else {
      out.push_back(c);
      col = c == '\n' ? 0 : col + 1;
    }
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(s.substr(start, nl - start));
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

const std::string stars(76, '*');
const std::string dashes(76, '-');

// ---------------------------------------------------------------------------------
// The configuration listing

const std::string sample_listing =
    stars + "\n" +
    "Found Pinfinch software version 5 in 4800 baud mode.\n"
    "256 bytes EEPROM contents:\n" +
    dashes + "\n" +
    "[1] Source address: \tN0CALL-9\t[P] Using New-N Paradigm Digi Path\n"
    "[2] Proportional Pathing: Disabled\n"
    "[3] Beacon interval:\t0 (SmartBeaconing enabled)\n"
    "[4] TX Delay count:\t25\n"
    "[5] Symbol table:\t/\n"
    "[6] Symbol id:\t\t>\n"
    "[7] Beacon comment:\tTest beacon\n"
    "[8] Comment interval:\t10\n"
    "[9] Status text:\tOn the road\n"
    "[C] GPS Config String:\t@NC10000100\r\n"
    "\n"
    "[D] Slow beacon rate:\t30 (minutes)\t[E] Slow speed threshold:  5 (knots)\n"
    "[F] Fast beacon rate:\t60 (seconds)\t[G] Fast speed threshold:  60 (knots)\n"
    "[H] Course/Speed are enabled\n"
    "[I] Altitude is disabled\n";

// The same listing as a terminal shows it.
const std::string sample_on_screen =
    R"(****************************************************************************
Found Pinfinch software version 5 in 4800 baud mode.
256 bytes EEPROM contents:
----------------------------------------------------------------------------
[1] Source address:     N0CALL-9        [P] Using New-N Paradigm Digi Path
[2] Proportional Pathing: Disabled
[3] Beacon interval:    0 (SmartBeaconing enabled)
[4] TX Delay count:     25
[5] Symbol table:       /
[6] Symbol id:          >
[7] Beacon comment:     Test beacon
[8] Comment interval:   10
[9] Status text:        On the road
[C] GPS Config String:  @NC10000100

[D] Slow beacon rate:   30 (minutes)    [E] Slow speed threshold:  5 (knots)
[F] Fast beacon rate:   60 (seconds)    [G] Fast speed threshold:  60 (knots)
[H] Course/Speed are enabled
[I] Altitude is disabled
)";

void put_text(image& img, int pos, const std::string& text) {
  std::memcpy(img.text(pos), text.c_str(), text.size() + 1);
}

void put_address(image& img, int pos, const std::string& call, uint8_t ssid_byte) {
  for (int k = 0; k < 6; ++k) {
    char c = k < static_cast<int>(call.size()) ? call[k] : ' ';
    img[pos + k] = static_cast<uint8_t>(c << 1);
  }
  img[pos + 6] = ssid_byte;
}

// The same bytes, size of them the device's.
image resized(const image& img, int size) {
  image r(size);
  std::memcpy(r.data(), img.data(), 256);
  return r;
}

// A 256-byte device at 4800 baud, software version 5, with the sample settings.
class Listing : public testing::Test {
protected:
  void SetUp() override {
    img = image(256);
    id = {5, 4, 256};
    speed = 4800;
    put_address(7, "N0CALL", '9' << 1); // source address and SSID, bytes 7 to 13
    put_address(14, "WIDE1", '1' << 1); // path, bytes 14 to 20
    img[21] = 255;                      // proportional pathing off
    img[28] = 0;                        // beacon interval: SmartBeaconing
    img[29] = 25;                       // txdelay
    img[30] = '/';                      // symbol table
    img[31] = '>';                      // symbol id
    put_text(32, "Test beacon");        // comment, bytes 32 to 71
    img[22] = 10;                       // comment interval
    put_text(128, "On the road");       // status text, bytes 128 to 255
    put_text(72, "@NC10000100\r\n");    // GPS configuration, bytes 72 to 127
    img[24] = 30;                       // slow rate
    img[25] = 5;                        // slow speed
    img[23] = 60;                       // fast rate
    img[26] = 60;                       // fast speed
    img[27] = 0x01;                     // options: course and speed on
  }

  // What the command loop does before every choice: the image tidied, then shown.
  std::string list() {
    return capture_stdout([&] {
      normalize(img);
      print_content(img, id, speed);
    });
  }
  std::vector<std::string> list_lines() { return lines_of(list()); }

  void put_text(int pos, const std::string& text) { ::put_text(img, pos, text); }
  void put_address(int pos, const std::string& call, uint8_t ssid_byte) {
    ::put_address(img, pos, call, ssid_byte);
  }

  image img;
  device_identity id;
  int speed = 4800;
};

TEST_F(Listing, Sample) {
  std::string out = list();
  EXPECT_EQ(out, sample_listing);
  EXPECT_EQ(expand_tabs(out), sample_on_screen);
}

TEST_F(Listing, SampleWithNoParadigmAndPathingRate3) {
  put_address(14, "", 0x60);
  img[21] = 3;
  std::string out = list();
  EXPECT_EQ(out,
            replaced(sample_listing,
                     "[P] Using New-N Paradigm Digi Path\n[2] Proportional Pathing: Disabled\n",
                     "[2] Proportional Pathing: 3\n"));
  EXPECT_EQ(lines_of(expand_tabs(out))[4],
            "[1] Source address:     N0CALL-9        [2] Proportional Pathing: 3");
}

TEST_F(Listing, ParadigmFromTheFirstPathCharacter) {
  const std::string address = "[1] Source address: \tN0CALL-9\t";
  const std::string eu = "[P] Using New-EU Paradigm Digi Path";
  const std::string n = "[P] Using New-N Paradigm Digi Path";
  const std::string pathing = "[2] Proportional Pathing: Disabled";
  struct {
    uint8_t first;
    const std::string* paradigm; // nullptr: the pathing item shares the line
  } cases[] = {
      {'R' << 1, &eu},     {('R' << 1) | 1, &eu}, {'W' << 1, &n},  {('W' << 1) | 1, &n},
      {0x00, nullptr},     {0x01, nullptr},       {0x40, nullptr}, {'S' << 1, nullptr},
      {'r' << 1, nullptr}, {'R', nullptr},        {0xFF, nullptr}, {'w' << 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("first path byte " + std::to_string(c.first));
    img[14] = c.first;
    std::string out = list();
    std::vector<std::string> lines = lines_of(out);
    if (c.paradigm != nullptr) {
      EXPECT_EQ(lines[4], address + *c.paradigm);
      EXPECT_EQ(lines[5], pathing);
    } else {
      EXPECT_EQ(lines[4], address + pathing);
      EXPECT_EQ(out.find("[P]"), std::string::npos);
    }
  }
}

TEST_F(Listing, PathingRate) {
  struct {
    uint8_t rate;
    const char* shown;
  } cases[] = {{0, "0"}, {5, "5"}, {128, "128"}, {254, "254"}, {255, "Disabled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    img[21] = c.rate;
    EXPECT_EQ(list_lines()[5], std::string("[2] Proportional Pathing: ") + c.shown);
  }
}

TEST_F(Listing, SmartBeaconingOn) {
  img[24] = 255;
  img[25] = 128;
  img[23] = 200;
  img[26] = 129;
  std::vector<std::string> lines = list_lines();
  EXPECT_TRUE(img.smart_beaconing());
  EXPECT_EQ(lines[6], "[3] Beacon interval:\t0 (SmartBeaconing enabled)");
  EXPECT_EQ(lines[15],
            "[D] Slow beacon rate:\t255 (minutes)\t[E] Slow speed threshold:  128 (knots)");
  EXPECT_EQ(lines[16],
            "[F] Fast beacon rate:\t200 (seconds)\t[G] Fast speed threshold:  129 (knots)");
}

TEST_F(Listing, SmartBeaconingOff) {
  for (uint8_t interval : {1, 60, 200, 255}) {
    SCOPED_TRACE(static_cast<int>(interval));
    img[28] = interval;
    std::string out = list();
    EXPECT_FALSE(img.smart_beaconing());
    std::string line = "[3] Beacon interval:\t" + std::to_string(interval);
    std::string expected =
        replaced(sample_listing, "[3] Beacon interval:\t0 (SmartBeaconing enabled)",
                 line + " (SmartBeaconing disabled)");
    expected =
        replaced(expected,
                 "[D] Slow beacon rate:\t30 (minutes)\t[E] Slow speed threshold:  5 (knots)\n"
                 "[F] Fast beacon rate:\t60 (seconds)\t[G] Fast speed threshold:  60 (knots)\n",
                 "");
    EXPECT_EQ(out, expected);
  }
}

TEST_F(Listing, ImageBytesAreUnsigned) {
  img[29] = 200;
  img[22] = 255;
  img[30] = 0xB0;
  img[31] = 0xFF;
  std::vector<std::string> lines = list_lines();
  EXPECT_EQ(lines[7], "[4] TX Delay count:\t200");
  // 8-bit characters print as \xHH, so that none reaches the terminal.
  EXPECT_EQ(lines[8], "[5] Symbol table:\t\\xB0");
  EXPECT_EQ(lines[9], "[6] Symbol id:\t\t\\xFF");
  EXPECT_EQ(lines[11], "[8] Comment interval:\t255");
}

TEST_F(Listing, SoftwareVersionIsSigned) {
  struct {
    uint8_t reported;
    const char* shown;
  } cases[] = {{0, "0"}, {5, "5"}, {127, "127"}, {128, "-128"}, {200, "-56"}, {255, "-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    id.version = static_cast<int8_t>(c.reported);
    EXPECT_EQ(list_lines()[1],
              std::string("Found Pinfinch software version ") + c.shown + " in 4800 baud mode.");
  }
}

TEST_F(Listing, SpeedOfThePort) {
  struct {
    int speed;
    const char* shown;
  } cases[] = {{4800, "4800"}, {9600, "9600"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    speed = c.speed;
    EXPECT_EQ(list_lines()[1],
              std::string("Found Pinfinch software version 5 in ") + c.shown + " baud mode.");
  }
}

TEST_F(Listing, SmallDeviceHasNoStatusLineAndKeepsByte255) {
  img = resized(img, 128);
  std::memset(&img[128], 's', 128); // room the device does not have
  std::string out = list();
  std::string expected = replaced(sample_listing, "256 bytes", "128 bytes");
  expected = replaced(expected, "[9] Status text:\tOn the road\n", "");
  EXPECT_EQ(out, expected);
  for (int i = 128; i < 256; ++i)
    EXPECT_EQ(img[i], 's') << "image byte " << i;
}

TEST_F(Listing, OnlySize255HasAStatusText) {
  for (uint8_t size : {0, 63, 127, 254}) {
    SCOPED_TRACE(static_cast<int>(size));
    img = resized(img, size + 1);
    std::string out = list();
    EXPECT_NE(out.find(std::to_string(size + 1) + " bytes EEPROM contents:\n"), std::string::npos);
    EXPECT_EQ(out.find("[9]"), std::string::npos);
  }
}

TEST_F(Listing, MarkerBitsAreClearedInTheImage) {
  img[32] |= 0x80;
  img[33] |= 0x80;
  EXPECT_EQ(list(), sample_listing);
  EXPECT_EQ(img[32], 'T');
  EXPECT_EQ(img[33], 'e');
}

TEST_F(Listing, OneCharacterCommentWithAMarkedTerminator) {
  img[32] = 'A' | 0x80;
  img[33] = 0x80;
  img[34] = 'B';
  EXPECT_EQ(list_lines()[10], "[7] Beacon comment:\tA");
  EXPECT_EQ(img[32], 'A');
  EXPECT_EQ(img[33], 0);
}

// Text fields with no zero byte anywhere: each shows its limit and is terminated.
TEST_F(Listing, FullFieldsAreCutAtTheirLastByte) {
  std::memset(&img[32], 'c', 40);
  std::memset(&img[72], 'g', 56);
  std::memset(&img[128], 's', 128);
  std::vector<std::string> lines = list_lines();
  EXPECT_EQ(lines[10], "[7] Beacon comment:\t" + std::string(39, 'c'));
  EXPECT_EQ(lines[12], "[9] Status text:\t" + std::string(127, 's'));
  EXPECT_EQ(lines[13], "[C] GPS Config String:\t" + std::string(55, 'g'));
  EXPECT_EQ(img[71], 0);
  EXPECT_EQ(img[127], 0);
  EXPECT_EQ(img[255], 0);
}

// The listing changes five bytes of the image and nothing else, for any contents.
TEST_F(Listing, ChangesExactlyItsFiveBytes) {
  for (uint8_t size : {127, 255}) {
    for (int v = 0; v < 256; ++v) {
      SCOPED_TRACE("size " + std::to_string(size) + ", every byte " + std::to_string(v));
      img = image(size + 1);
      std::memset(img.data(), v, 256);
      image expected = img;
      expected[32] &= static_cast<uint8_t>(~0x80);
      expected[33] &= static_cast<uint8_t>(~0x80);
      expected[71] = 0;
      expected[127] = 0;
      if (size == 255) expected[255] = 0;
      list();
      EXPECT_EQ(img, expected);
    }
  }
}

TEST_F(Listing, ShortCallSignShowsTheFill) {
  put_address(7, "TEST", 0x60);
  EXPECT_EQ(list_lines()[4].substr(0, 30), "[1] Source address: \tTEST  -0\t");
}

// SSIDs 10 to 15 show as numbers; every other SSID byte as the character it gives.
TEST_F(Listing, SsidByte) {
  struct {
    uint8_t ssid_byte;
    const char* shown;
  } cases[] = {{0x60, "-0"},  {0x72, "-9"},  {0x73, "-9"},  {0x74, "-10"},
               {0x75, "-10"}, {0x78, "-12"}, {0x7E, "-15"}, {0x7F, "-15"},
               {0x80, "-@"},  {0xF0, "-x"},  {0x5E, "-/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    img[13] = c.ssid_byte;
    EXPECT_EQ(list_lines()[4], std::string("[1] Source address: \tN0CALL") + c.shown +
                                   "\t[P] Using New-N Paradigm Digi Path");
  }
}

TEST_F(Listing, OptionBits) {
  struct {
    uint8_t bits;
    bool cse_spd;
    bool alt;
  } cases[] = {{0x00, false, false}, {0x01, true, false},  {0x04, false, true}, {0x05, true, true},
               {0x02, false, false}, {0xFA, false, false}, {0xFF, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("options " + std::to_string(c.bits));
    img[27] = c.bits;
    std::vector<std::string> lines = list_lines();
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(lines[17],
              c.cse_spd ? "[H] Course/Speed are enabled" : "[H] Course/Speed are disabled");
    EXPECT_EQ(lines[18], c.alt ? "[I] Altitude is enabled" : "[I] Altitude is disabled");
    EXPECT_EQ(img.extensions().cse_spd, c.cse_spd ? 7 : 0);
    EXPECT_EQ(img.extensions().alt, c.alt ? 10 : 0);
  }
}

// Its tabs and line ends are written raw, as the listing's form; any other control or
// 8-bit byte as \xHH.
TEST_F(Listing, GpsConfigKeepsItsTabsAndLineEndsAlone) {
  put_text(72, "a\tb\rc\nd\x01\xFE\x1B[2J");
  std::string out = list();
  EXPECT_NE(out.find("[C] GPS Config String:\ta\tb\rc\nd\\x01\\xFE\\x1B[2J\n"), std::string::npos)
      << out;
}

TEST_F(Listing, SecondListingEqualsTheFirst) {
  img[32] |= 0x80;
  img[33] |= 0x80;
  img[71] = 'x';
  img[127] = 'x';
  img[255] = 'x';
  std::string first = list();
  image after_first = img;
  std::string second = list();
  EXPECT_EQ(second, first);
  EXPECT_EQ(img, after_first);
}

// ---------------------------------------------------------------------------------
// The help screen

std::string help_screen(bool status) {
  std::string s = stars + "\nOptions:\n" + dashes + "\n" +
                  "0   Reread EEPROM\n"
                  "1   Set Source address\n"
                  "2   Set Proportional Pathing rate. A number greater than 5 disables option.\n"
                  "3   Set Beacon interval\n"
                  "4   Set TX delay (flags)\n"
                  "5   Set Symbol table\n"
                  "6   Set Symbol id\n"
                  "7   Set Beacon comment text\n"
                  "8   Set Beacon comment interval\n";
  if (status) s += "9   Set status text\n";
  return s + "C   Set GPS Config String\n"
             "S   Enable SmartBeaconing\n"
             "D   Set Slow beacon rate (minutes)\n"
             "E   Set Slow speed threshold (knots)\n"
             "F   Set Fast beacon rate (seconds)\n"
             "G   Set Fast speed threshold (knots)\n"
             "H   Enable/Disable sending of Course and Speed\n"
             "I   Enable/Disable sending of Altitude (only if beacontext is short enough)\n"
             "P   Switch Paradigm\n"
             "N   Set GPS config string for enabling GGA & VTG on a Garmin GPS\n"
             "R   Set GPS config string for enabling VTG on a SiRF GPS\n"
             "Y   Set GPS config string for enabling VTG on a Sony GPS\n"
             "Q   Quit: leave programming mode and end the program\n"
             "\n"
             "Press Enter to continue:";
}

// Standard input is a pipe the test writes into; the write end stays open, so a
// read that wants more than was written waits rather than meeting end of input.
class HelpScreen : public testing::Test {
protected:
  void SetUp() override {
    saved_in = dup(STDIN_FILENO);
    check(saved_in >= 0, "dup");
    int p[2];
    check(pipe(p) == 0, "pipe");
    check(dup2(p[0], STDIN_FILENO) >= 0, "dup2");
    close(p[0]);
    feed = p[1];
  }

  void TearDown() override {
    close(feed);
    check(dup2(saved_in, STDIN_FILENO) >= 0, "dup2");
    close(saved_in);
  }

  void type(const std::string& s) const {
    check(write(feed, s.data(), s.size()) == static_cast<ssize_t>(s.size()), "write");
  }

  static int unread() {
    int n = -1;
    check(ioctl(STDIN_FILENO, FIONREAD, &n) == 0, "ioctl");
    return n;
  }

  int saved_in = -1;
  int feed = -1;
};

TEST_F(HelpScreen, With256Bytes) {
  type("\n");
  const std::string out =
      capture_stdout([] { print_menu(image(256).has_status_text(), menu_commands()); });
  EXPECT_EQ(out, help_screen(true));
  EXPECT_EQ(unread(), 0);
  // 26 lines, the status text's between the comment interval's and the GPS string's,
  // the quit line last, then the empty line and the prompt.
  const auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 28u);
  EXPECT_EQ(lines[11], "8   Set Beacon comment interval");
  EXPECT_EQ(lines[12], "9   Set status text");
  EXPECT_EQ(lines[13], "C   Set GPS Config String");
  EXPECT_EQ(lines[25], "Q   Quit: leave programming mode and end the program");
  EXPECT_EQ(lines[26], "");
}

TEST_F(HelpScreen, WithAnyOtherSize) {
  for (int size : {1, 128, 255}) {
    SCOPED_TRACE(size);
    type("\n");
    const std::string out =
        capture_stdout([&] { print_menu(image(size).has_status_text(), menu_commands()); });
    EXPECT_EQ(out, help_screen(false));
    // 25 lines: no status text line.
    const auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 27u);
    EXPECT_EQ(lines[12], "C   Set GPS Config String");
    EXPECT_EQ(out.find("\n9 "), std::string::npos);
  }
}

// The wait takes one whole line; the next read waits for a line typed after the wait.
TEST_F(HelpScreen, WaitTakesOneLine) {
  const std::string lines[] = {
      "\n",
      "abc\n",
      "\xFF\n", // a byte that must not read as end of file
      std::string(79, 'x') + "\n",
      std::string(80, 'y') + "\n",
      std::string(247, 'z') + "\n",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE("line of " + std::to_string(line.size()) + " bytes");
    type(line);
    capture_stdout([] { print_menu(true, menu_commands()); });
    EXPECT_EQ(unread(), 0);
    EXPECT_FALSE(read_met_end());
    type("next\n");
    char buf[80];
    ASSERT_TRUE(read_line(buf, 79));
    EXPECT_STREQ(buf, "next");
  }
}

// End of input is met once per process, so this runs in a child of its own.
TEST(HelpScreenDeathTest, EndOfInputReturnsAtOnceEverAfter) {
  EXPECT_EXIT(
      {
        int null = open("/dev/null", O_WRONLY);
        check(null >= 0 && dup2(null, STDOUT_FILENO) >= 0, "stdout to /dev/null");
        int p[2];
        check(pipe(p) == 0 && dup2(p[0], STDIN_FILENO) >= 0, "stdin from a pipe");
        close(p[1]); // nothing typed, input ended
        print_menu(true, menu_commands());
        if (!read_met_end()) std::_Exit(2);

        // Input that arrives later is not taken by the help screen, but the
        // command loop's own reads still get it.
        check(pipe(p) == 0 && dup2(p[0], STDIN_FILENO) >= 0, "stdin from a pipe");
        check(write(p[1], "x\n", 2) == 2, "write");
        print_menu(true, menu_commands());
        print_menu(false, menu_commands());
        int n = -1;
        check(ioctl(STDIN_FILENO, FIONREAD, &n) == 0, "ioctl");
        if (n != 2) std::_Exit(5);
        char buf[80];
        if (!read_line(buf, 79) || std::strcmp(buf, "x") != 0) std::_Exit(6);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// --- Progress display -----------------------------------------------------------------------

// Runs f with descriptor 2 on a temporary file and returns what reached it.
template <typename F> std::string capture_stderr(F f) {
  return capture(stderr, f);
}

// Each update writes over the last one from the line's start; the end, done or short,
// blanks as many columns as were shown and leaves the cursor at the start of the line.
TEST(progress, updates_in_place_and_wipes_what_it_showed) {
  struct Case {
    const char* name;
    int last; // the call that ends the transfer: 256 (done) or -1 (ended short)
  };
  for (const Case c : {Case{"done", 256}, Case{"ended short", -1}}) {
    SCOPED_TRACE(c.name);
    const std::string got = capture_stderr([&] {
      show_progress(0, 256);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      show_progress(200, 256);
      show_progress(c.last, 256);
    });
    EXPECT_EQ(got, "\r0 of 256 bytes\r200 of 256 bytes\r" + std::string(16, ' ') + "\r");
  }
  // A transfer that ends before anything was shown leaves nothing to wipe.
  EXPECT_EQ(capture_stderr([] { show_progress(-1, 128); }), "");
}

// At most one update in every 50 ms, the first one at once: a transfer's calls in a
// tight loop give one update, and one more for every 50 ms the loop took.
TEST(progress, updates_at_most_twenty_times_a_second) {
  constexpr int total = 1000000;
  std::chrono::steady_clock::duration took{};
  const std::string got = capture_stderr([&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (int done = 0; done < total; ++done)
      show_progress(done, total);
    took = std::chrono::steady_clock::now() - t0;
    show_progress(total, total);
  });
  long updates = 0;
  for (size_t at = got.find(" of 1000000 bytes"); at != std::string::npos;
       at = got.find(" of 1000000 bytes", at + 1))
    ++updates;
  EXPECT_EQ(got.rfind("\r0 of 1000000 bytes", 0), 0u);
  EXPECT_LE(updates, 1 + took / std::chrono::milliseconds(50)) << got;
  EXPECT_EQ(got.substr(got.size() - 1), "\r");
}

} // namespace
