// Field encoders: the worked examples as tables, the cuts at the field limits, the
// comment's marker bits, and the promise that nothing is written outside a field; the
// checks of typed values; the table of settings by name, each key's values stored,
// printed and read back, and refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "image/encoders.h"
#include "image/image.h"
#include "image/settings.h"
#include "image/values.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The image starts from a pattern with no zero bytes, so a stray write or a
// missing terminator shows as a difference.
class Encoder : public testing::Test {
protected:
  void SetUp() override {
    img = image(256);
    for (int i = 0; i < 256; ++i)
      img[i] = static_cast<uint8_t>(0x80 | (i * 7 + 3)); // byte 27: no option bit set
    before = img;
    std::memset(line, 'z', sizeof line);
  }

  // The comment encoder takes the room course/speed (7) and the altitude (10) need
  // from the option bits, bits 0 and 2 of byte 27: set here and in before alike.
  void take_room(int cse_spd, int alt) {
    uint8_t o = img[27] & static_cast<uint8_t>(~0x05);
    if (cse_spd != 0) o |= 0x01;
    if (alt != 0) o |= 0x04;
    img[27] = before[27] = o;
  }

  // A value line as the command loop holds it: the typed text, its zero byte, and
  // whatever the storage held behind them.
  char* typed(const std::string& text) {
    std::memcpy(line, text.c_str(), text.size() + 1);
    return line;
  }

  Bytes bytes_at(int pos, int n) const { return Bytes(img.data() + pos, img.data() + pos + n); }

  // Every byte outside [first, first + n) is as SetUp left it.
  void expect_unchanged_outside(int first, int n) const {
    for (int i = 0; i < 256; ++i) {
      if (i < first || i >= first + n) {
        EXPECT_EQ(img[i], before[i]) << "image byte " << i;
      }
    }
  }

  image img;
  image before;
  char line[130]; // the command loop's value line: 129 bytes and a zero byte
};

struct CallCase {
  const char* text;
  int pos;
  int flag;
  Bytes stored;
  const char* text_after; // the caller's text once the encoder is done
};

const CallCase call_cases[] = {
    {"N0CALL-9", 7, 0, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x72}, "N0CALL-9"},
    {"N0CALL", 7, 0, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x60}, "N0CALL"},
    {"n0call-5", 7, 0, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x6A}, "N0CALL-5"},
    {"TEST", 7, 0, {0xA8, 0x8A, 0xA6, 0xA8, 0x40, 0x40, 0x60}, "TEST"},
    {"TEST-3", 7, 0, {0xA8, 0x8A, 0xA6, 0xA8, 0x40, 0x40, 0x66}, "TEST-3"},
    {"N0CALLA", 7, 0, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x82}, "N0CALLA"},
    // SSIDs 10 to 15 are numbers of their own; anything longer keeps its first digit.
    {"N0CALL-10", 7, 0, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x74}, "N0CALL-10"},
    {"N0CALL-12", 7, 0, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x78}, "N0CALL-12"},
    {"n0call-15", 7, 0, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x7E}, "N0CALL-15"},
    {"N0CALL-16", 7, 0, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x62}, "N0CALL-16"},
    {"N0CALL-105", 7, 0, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x62}, "N0CALL-105"},
    {"N0CALL10", 7, 0, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x62}, "N0CALL10"},
    {"N0-CALL", 7, 0, {0x9C, 0x60, 0x40, 0x40, 0x40, 0x40, 0x86}, "N0-CALL"},
    {"", 7, 0, {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x60}, ""},
    {"RELAY", 14, 0, {0xA4, 0x8A, 0x98, 0x82, 0xB2, 0x40, 0x60}, "RELAY"},
    {"WIDE1-1", 14, 0, {0xAE, 0x92, 0x88, 0x8A, 0x62, 0x40, 0x62}, "WIDE1-1"},
    // Every digit is stored as it is, the 9 too: no case folding.
    {"w9abc-1", 7, 0, {0xAE, 0x72, 0x82, 0x84, 0x86, 0x40, 0x62}, "W9ABC-1"},
    {"k0123-4", 7, 0, {0x96, 0x60, 0x62, 0x64, 0x66, 0x40, 0x68}, "K0123-4"},
    {"45678", 7, 0, {0x68, 0x6A, 0x6C, 0x6E, 0x70, 0x40, 0x60}, "45678"},
    // A "-" with nothing after it is no SSID.
    {"N0CALL-", 7, 0, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x60}, "N0CALL-"},
    // The SSID character is taken as typed: no case change, no number conversion.
    {"n0call-x", 7, 0, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0xF0}, "N0CALL-x"},
    // Six characters, then the seventh is the SSID and the rest is ignored.
    {"abcdefgh", 7, 0, {0x82, 0x84, 0x86, 0x88, 0x8A, 0x8C, 0xCE}, "ABCDEFgh"},
    // Six characters and a "-": the character after it.
    {"abcdef-7", 7, 0, {0x82, 0x84, 0x86, 0x88, 0x8A, 0x8C, 0x6E}, "ABCDEF-7"},
    // Only the first "-" after the six characters is skipped.
    {"abcdef--", 7, 0, {0x82, 0x84, 0x86, 0x88, 0x8A, 0x8C, 0x5A}, "ABCDEF--"},
    // A blank folds to 0x00, in the image and in the caller's text.
    {"A B", 7, 0, {0x82, 0x00, 0x84, 0x40, 0x40, 0x40, 0x60}, "A"},
    // A byte above 0x7F: bit 5 cleared, shifted and kept to 8 bits.
    {"\xE9", 7, 0, {0x92, 0x40, 0x40, 0x40, 0x40, 0x40, 0x60}, "\xC9"},
    {"N0CALL-9", 7, 1, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x73}, "N0CALL-9"},
};

TEST_F(Encoder, CallSignTable) {
  for (const CallCase& c : call_cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\" at " + std::to_string(c.pos));
    SetUp();
    char* text = typed(c.text);
    set_call(img, text, c.pos, c.flag);
    EXPECT_EQ(bytes_at(c.pos, 7), c.stored);
    EXPECT_STREQ(text, c.text_after);
    expect_unchanged_outside(c.pos, 7);
  }
}

TEST_F(Encoder, CallSignBlankKeepsScanningPastTheFoldedZero) {
  char* text = typed("A B");
  set_call(img, text, 7, 0);
  // The text now reads "A", but the B behind the folded blank was still encoded.
  EXPECT_EQ(text[1], '\0');
  EXPECT_EQ(text[2], 'B');
}

TEST_F(Encoder, CallSignAtAPositionWithoutRoomWritesNothing) {
  set_call(img, typed("N0CALL"), 250, 0);
  set_call(img, typed("N0CALL"), -1, 0);
  expect_unchanged_outside(0, 0);
}

TEST_F(Encoder, CommentCutAt39) {
  struct {
    size_t typed_len;
    size_t stored_len;
  } cases[] = {{1, 1}, {38, 38}, {39, 39}, {40, 39}, {60, 39}, {129, 39}};
  for (const auto& c : cases) {
    SCOPED_TRACE("typed length " + std::to_string(c.typed_len));
    SetUp();
    std::string text(c.typed_len, 'c');
    set_comment(img, typed(text));
    EXPECT_EQ(bytes_at(32, c.stored_len), Bytes(c.stored_len, 'c'));
    EXPECT_EQ(img[32 + c.stored_len], 0);
    expect_unchanged_outside(32, static_cast<int>(c.stored_len) + 1);
  }
}

struct MarkerCase {
  int8_t cse_spd;
  int8_t alt;
  size_t len;
  bool first;
  bool second;
};

// The boundaries of the marker-bit table: the room, and one past it.
const MarkerCase marker_cases[] = {
    {0, 0, 39, false, false}, {0, 0, 2, false, false},  {7, 0, 36, false, false},
    {7, 0, 37, true, true},   {7, 0, 39, true, true},   {0, 10, 33, false, false},
    {0, 10, 34, false, true}, {0, 10, 39, false, true}, {7, 10, 26, false, false},
    {7, 10, 27, false, true}, {7, 10, 36, false, true}, {7, 10, 37, true, true},
    {7, 10, 60, true, true},
};

TEST_F(Encoder, CommentMarkerBits) {
  for (const MarkerCase& c : marker_cases) {
    SCOPED_TRACE("cse_spd " + std::to_string(c.cse_spd) + ", alt " + std::to_string(c.alt) +
                 ", length " + std::to_string(c.len));
    SetUp();
    take_room(c.cse_spd, c.alt);
    char* text = typed(std::string(c.len, 'c'));
    set_comment(img, text);
    uint8_t first = c.first ? 'c' | 0x80 : 'c';
    uint8_t second = c.second ? 'c' | 0x80 : 'c';
    EXPECT_EQ(img[32], first);
    EXPECT_EQ(img[33], second);
    // The bits are set in the caller's text first, then copied.
    EXPECT_EQ(static_cast<uint8_t>(text[0]), first);
    EXPECT_EQ(static_cast<uint8_t>(text[1]), second);
    size_t stored = std::min<size_t>(c.len, 39);
    EXPECT_EQ(bytes_at(34, static_cast<int>(stored) - 2), Bytes(stored - 2, 'c'));
    EXPECT_EQ(img[32 + stored], 0);
  }
}

TEST_F(Encoder, CommentMarkerBitAlreadySetStays) {
  set_comment(img, typed("\xE1"
                         "bc"));
  EXPECT_EQ(bytes_at(32, 4), (Bytes{0xE1, 'b', 'c', 0}));
}

// mark_comment sets the bits the rule gives for the stored comment and clears the others,
// and changes nothing else: neither the text nor a missing terminator.
TEST_F(Encoder, MarkCommentGivesTheRulesBitsAndNothingElse) {
  struct mark_case {
    int cse_spd, alt;
    int length; // characters of 'c' from byte 32, then a zero byte (40: none at all)
    bool stale; // both bits set before
    bool first, second;
  };
  const mark_case cases[] = {
      {0, 0, 10, true, false, false},
      {7, 10, 26, true, false, false},
      {7, 10, 27, false, false, true},
      {7, 0, 37, false, true, true},
      {7, 10, 40, false, true, true},
      {0, 0, 40, true, false, false},
      {7, 10, 0, true, false, false},
      // One character, then a terminator with a stale marker bit and the old bytes behind
      // it: the text ends at byte 33 all the same.
      {7, 10, 1, true, false, false},
  };
  for (const mark_case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + ", cse_spd " + std::to_string(c.cse_spd) +
                 ", alt " + std::to_string(c.alt));
    SetUp();
    take_room(c.cse_spd, c.alt);
    for (int i = 0; i < 40; ++i)
      img[32 + i] = i < c.length ? 'c' : i == c.length ? 0 : before[32 + i];
    if (c.stale) {
      img[32] |= 0x80;
      img[33] |= 0x80;
    }
    const image held = img;
    mark_comment(img);
    const uint8_t b32 = c.length > 0 ? 'c' : 0;
    const uint8_t b33 = c.length > 1 ? 'c' : c.length == 1 ? 0 : held[33] & 0x7F;
    EXPECT_EQ(img[32], static_cast<uint8_t>(b32 | (c.first ? 0x80 : 0)));
    EXPECT_EQ(img[33], static_cast<uint8_t>(b33 | (c.second ? 0x80 : 0)));
    for (int i = 0; i < 256; ++i)
      if (i != 32 && i != 33) {
        EXPECT_EQ(img[i], held[i]) << "image byte " << i;
      }
  }
}

TEST_F(Encoder, EmptyTextChangesOnlyTheFieldsFirstByte) {
  struct {
    void (*encode)(image&, char*);
    int field;
  } cases[] = {{set_comment, 32}, {set_status, 128}, {set_gpsconfig, 72}};
  for (const auto& c : cases) {
    SCOPED_TRACE("field at " + std::to_string(c.field));
    SetUp();
    take_room(7, 10);
    c.encode(img, typed(""));
    EXPECT_EQ(img[c.field], 0);
    expect_unchanged_outside(c.field, 1);
  }
}

// The stored comment is encoded again before every write-back, from its own field.
TEST_F(Encoder, CommentInPlaceOnTheImagesOwnField) {
  std::memset(&img[32], 'x', 37);
  img[69] = 0;
  img[70] = 'y'; // behind the terminator: kept
  img[71] = 'q'; // no terminator in the last byte yet
  before = img;
  take_room(7, 0);

  set_comment(img, img.text(32));

  EXPECT_EQ(img[32], 'x' | 0x80);
  EXPECT_EQ(img[33], 'x' | 0x80);
  EXPECT_EQ(img[71], 0);
  for (int i = 0; i < 256; ++i) {
    if (i != 32 && i != 33 && i != 71) {
      EXPECT_EQ(img[i], before[i]) << "image byte " << i;
    }
  }
}

TEST_F(Encoder, StatusCutAt127) {
  struct {
    size_t typed_len;
    size_t stored_len;
  } cases[] = {{1, 1}, {126, 126}, {127, 127}, {128, 127}, {129, 127}};
  for (const auto& c : cases) {
    SCOPED_TRACE("typed length " + std::to_string(c.typed_len));
    SetUp();
    set_status(img, typed(std::string(c.typed_len, 's')));
    EXPECT_EQ(bytes_at(128, static_cast<int>(c.stored_len)), Bytes(c.stored_len, 's'));
    EXPECT_EQ(img[128 + c.stored_len], 0);
    expect_unchanged_outside(128, static_cast<int>(c.stored_len) + 1);
  }
}

struct EscapeCase {
  const char* typed;
  std::string stored;
};

const EscapeCase escape_cases[] = {
    {R"(\r\n)", "\r\n"},
    {R"(\n\n)", "\n\n"},
    {R"(\r\n\r\n)", "\r\n\r\n"},
    {R"(\\n)", "\\n"},
    {R"(\\\n)", "\\\n"},
    {R"(\\\\)", "\\\\"},
    {R"(\x)", "\\x"},
    {R"(a\)", "a\\"},
    {R"($PXXX,1,0*3F\r\n)", "$PXXX,1,0*3F\r\n"},
    {R"(\t)", "\t"},
    {R"(\)", "\\"},
    {R"(\\t)", "\\t"},
    {R"(\R\N\T)", R"(\R\N\T)"},
    {"plain", "plain"},
};

TEST_F(Encoder, GpsConfigEscapeTable) {
  for (const EscapeCase& c : escape_cases) {
    SCOPED_TRACE(std::string("typed ") + c.typed);
    SetUp();
    char* text = typed(c.typed);
    set_gpsconfig(img, text);
    int n = static_cast<int>(c.stored.size());
    EXPECT_EQ(bytes_at(72, n), Bytes(c.stored.begin(), c.stored.end()));
    EXPECT_EQ(img[72 + n], 0);
    EXPECT_EQ(std::string(text), c.stored);
    expect_unchanged_outside(72, n + 1);
  }
}

TEST_F(Encoder, GpsConfigCutAfterConversion) {
  struct {
    std::string typed;
    std::string stored;
    size_t converted; // what gps_config_length tells beforehand
  } cases[] = {
      {std::string(55, 'g'), std::string(55, 'g'), 55},
      {std::string(56, 'g'), std::string(55, 'g'), 56},
      // Sixty typed characters with five escapes are 55 bytes: stored whole.
      {std::string(50, 'g') + R"(\r\n\t\\\n)", std::string(50, 'g') + "\r\n\t\\\n", 55},
      // One more converted byte than fits: the last escape's byte is cut.
      {std::string(51, 'g') + R"(\r\n\t\\\n)", std::string(51, 'g') + "\r\n\t\\", 56},
      // A backslash last, or before a character that is no escape, is a byte of its own.
      {std::string(54, 'g') + R"(\)", std::string(54, 'g') + "\\", 55},
      {std::string(54, 'g') + R"(\x)", std::string(54, 'g') + "\\", 56},
      {std::string(129, 'g'), std::string(55, 'g'), 129},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("typed length " + std::to_string(c.typed.size()));
    SetUp();
    EXPECT_EQ(gps_config_length(typed(c.typed)), c.converted);
    EXPECT_EQ(std::string(line), c.typed) << "gps_config_length changed the text";
    set_gpsconfig(img, typed(c.typed));
    int n = static_cast<int>(c.stored.size());
    EXPECT_EQ(bytes_at(72, n), Bytes(c.stored.begin(), c.stored.end()));
    EXPECT_EQ(img[72 + n], 0);
    expect_unchanged_outside(72, n + 1);
  }
}

// Every byte value, in every encoder, stays inside its field.
TEST_F(Encoder, AnyByteValueStaysInsideTheField) {
  for (int v = 1; v < 256; ++v) {
    SCOPED_TRACE("byte value " + std::to_string(v));
    std::string text(129, static_cast<char>(v));
    struct {
      void (*encode)(image&, char*);
      int field;
      int size;
    } cases[] = {{set_comment, 32, 40}, {set_status, 128, 128}, {set_gpsconfig, 72, 56}};
    for (const auto& c : cases) {
      SetUp();
      take_room(7, 10);
      c.encode(img, typed(text));
      expect_unchanged_outside(c.field, c.size);
      EXPECT_EQ(img[c.field + c.size - 1], 0);
    }
    SetUp();
    set_call(img, typed(text), 7, 0);
    expect_unchanged_outside(7, 7);
  }
}

// --- What a typed value must be ---------------------------------------------------

TEST(values, whole_number) {
  struct {
    const char* text;
    std::optional<long> number;
  } cases[] = {
      {"0", 0},
      {"60", 60},
      {" 60 ", 60},
      {"\t7\t", 7},
      {"255", 255},
      {"300", 300},
      {"007", 7},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"sixty", std::nullopt},
      {"60s", std::nullopt},
      {"6 0", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"0x10", std::nullopt},
      {"99999999999999999999999", LONG_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(whole_number(c.text), c.number);
  }
}

TEST(values, byte_value) {
  struct {
    const char* text;
    std::optional<uint8_t> value;
  } cases[] = {
      {"0", 0},
      {"255", 255},
      {" 60\t", 60},
      {"0255", 255},
      {"256", std::nullopt},
      {"300", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"sixty", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(byte_value(c.text), c.value);
  }
}

TEST(values, single_character) {
  struct {
    std::string text;
    std::optional<char> character;
  } cases[] = {
      {"/", '/'},
      {"\\", '\\'},
      {"x  \t", 'x'},
      {" ", ' '},
      {"  ", ' '},
      {"~", '~'},
      {"", std::nullopt},
      {"xy", std::nullopt},
      {"x y", std::nullopt},
      {" x", std::nullopt},
      {"\t", std::nullopt},
      {"\x7F", std::nullopt},
      {"\xE9", std::nullopt},
      {std::string(1, '\0'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(single_character(c.text), c.character);
  }
}

TEST(values, call_sign) {
  const char* good[] = {"N0CALL",   "n0call-9",  "DL1ABC-7",  "A",   "123456",
                        "N0CALL-0", "N0CALL-10", "N0CALL-15", "k9-1"};
  const char* bad[] = {"",
                       "-5",
                       "TOOLONG",
                       "N0CALL-16",
                       "N0CALL-A",
                       "N0CALL-",
                       "N0 CALL",
                       "N0CALL ",
                       " N0CALL",
                       "N0.CAL",
                       "N0CALL-05",
                       "N0CALL-9-1",
                       "TOOLONGCALL-99",
                       "N0CALL--1",
                       "\xC4"
                       "BC"};
  for (const char* t : good)
    EXPECT_TRUE(is_call_sign(t)) << t;
  for (const char* t : bad)
    EXPECT_FALSE(is_call_sign(t)) << t;
}

TEST(values, ssid_bytes) {
  for (int ssid = 0; ssid <= 15; ++ssid) {
    SCOPED_TRACE(ssid);
    EXPECT_EQ(ssid_byte(ssid), 0x60 + 2 * ssid);
    EXPECT_EQ(ssid_of(static_cast<uint8_t>(0x60 + 2 * ssid)), ssid);
    EXPECT_EQ(ssid_of(static_cast<uint8_t>(0x61 + 2 * ssid)), ssid); // bit 0 aside
  }
  EXPECT_EQ(ssid_of(0x5F), std::nullopt);
  EXPECT_EQ(ssid_of(0x80), std::nullopt);
  EXPECT_EQ(ssid_of(0x00), std::nullopt);
}

TEST(values, printable_texts) {
  EXPECT_TRUE(is_printable_text("", 39));
  EXPECT_TRUE(is_printable_text(" ~ printable ", 39));
  EXPECT_TRUE(is_printable_text(std::string(39, 'c'), 39));
  EXPECT_FALSE(is_printable_text(std::string(40, 'c'), 39));
  EXPECT_FALSE(is_printable_text("tab\there", 39));
  EXPECT_FALSE(is_printable_text("del\x7F", 39));
  EXPECT_FALSE(is_printable_text("\xE9t\xE9", 39));
  EXPECT_FALSE(is_printable_text(std::string("nul\0inside", 10), 39));
}

// The limit counts an escape as the one byte it becomes.
TEST(values, gps_texts) {
  const std::string crlf = "\\r\\n";
  const char* good[] = {"", "@NC10000100\\r\\n", "a\\tb", "\\\\", "\\x stays two bytes"};
  for (const char* t : good)
    EXPECT_TRUE(is_gps_text(t)) << t;
  EXPECT_TRUE(is_gps_text(std::string(55, 'g')));
  EXPECT_FALSE(is_gps_text(std::string(56, 'g')));
  std::string escapes;
  for (int i = 0; i < 27; ++i)
    escapes += crlf; // 108 characters, 54 bytes
  EXPECT_TRUE(is_gps_text(escapes + "x"));
  EXPECT_FALSE(is_gps_text(escapes + "xy"));
  EXPECT_TRUE(is_gps_text(escapes + "\\t"));
  EXPECT_FALSE(is_gps_text(escapes + "\\t\\t"));
  EXPECT_FALSE(is_gps_text("line\r\n")); // control characters only as escapes
  EXPECT_FALSE(is_gps_text("\x01"));
}

// --- The table of settings by name ------------------------------------------------

// The rows in the listing's order, each with the field of the byte map it names.
// The rows in the listing's order, each with the field of the byte map it names and the
// bytes it depends on besides: the option byte for the comment's marker bits, the
// comment for the option bits that move them.
TEST(settings_table, keys_and_fields_follow_the_listing) {
  struct row {
    std::string key;
    int field, size;
    int also = 0, also_size = 0;
  };
  const std::vector<row> want = {
      {"call", 7, 7},
      {"path", 14, 7},
      {"proportional-pathing", 21, 1},
      {"beacon-interval", 28, 1},
      {"txdelay", 29, 1},
      {"symbol-table", 30, 1},
      {"symbol", 31, 1},
      {"comment", 32, 40, 27, 1},
      {"comment-interval", 22, 1},
      {"status", 128, 128},
      {"gps-config", 72, 56},
      {"slow-rate", 24, 1},
      {"slow-speed", 25, 1},
      {"fast-rate", 23, 1},
      {"fast-speed", 26, 1},
      {"course-speed", 27, 1, 32, 40},
      {"altitude", 27, 1, 32, 40},
  };
  ASSERT_EQ(settings().size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    const setting& s = settings()[k];
    EXPECT_EQ(s.key, want[k].key);
    EXPECT_EQ(s.field, want[k].field) << s.key;
    EXPECT_EQ(s.size, want[k].size) << s.key;
    EXPECT_EQ(s.also, want[k].also) << s.key;
    EXPECT_EQ(s.also_size, want[k].also_size) << s.key;
    address_set bytes = address_set::range(want[k].field, want[k].size);
    bytes.add(want[k].also, want[k].also_size);
    EXPECT_EQ(footprint(s), bytes) << s.key;
    EXPECT_EQ(s.needs_status_text, want[k].key == "status") << s.key;
    EXPECT_EQ(find_setting(want[k].key), &s);
  }
  // Letters in any case, and nothing more or less.
  EXPECT_EQ(find_setting("Call"), &settings()[0]);
  EXPECT_EQ(find_setting("GPS-Config"), find_setting("gps-config"));
  EXPECT_EQ(find_setting("call "), nullptr);
  EXPECT_EQ(find_setting("cal"), nullptr);
  EXPECT_EQ(find_setting(""), nullptr);
}

struct stored_case {
  std::string key, value;
  int pos;
  Bytes bytes;         // what the image holds from pos on afterwards
  std::string printed; // as --get prints it
};

// The image every case starts from: a pattern with no zero byte and no option bit,
// so that a stray write shows and the comment gets no marker bits.
image pattern() {
  image img(256);
  for (int i = 0; i < 256; ++i)
    img[i] = static_cast<uint8_t>(0x80 | (i * 7 + 3));
  img[27] = 0xA2; // options: only bits the program does not interpret
  return img;
}

Bytes text_bytes(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

TEST(settings_table, values_store_their_bytes_and_print_as_they_read_back) {
  const std::string garmin = "$PGRMO,,2*75\r\n$PGRMO,GPGGA,1*20\r\n$PGRMO,GPVTG,1*24\r\n";
  const stored_case cases[] = {
      {"call", "dl1abc-12", 7, {0x88, 0x98, 0x62, 0x82, 0x84, 0x86, 0x78}, "DL1ABC-12"},
      {"call", "N0CALL", 7, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x60}, "N0CALL-0"},
      {"call", " A-15 ", 7, {0x82, 0x40, 0x40, 0x40, 0x40, 0x40, 0x7E}, "A-15"},
      {"call", "N0CALL-9", 7, {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x72}, "N0CALL-9"},
      {"path", "new-eu", 14, {0xA4, 0x8A, 0x98, 0x82, 0xB2, 0x40, 0x60}, "new-eu"},
      {"path", "NEW-N", 14, {0xAE, 0x92, 0x88, 0x8A, 0x62, 0x40, 0x62}, "new-n"},
      // Any other path as the device holds it; a paradigm's path by its name.
      {"path", "wide2-2", 14, {0xAE, 0x92, 0x88, 0x8A, 0x64, 0x40, 0x64}, "WIDE2-2"},
      {"path", "WIDE1", 14, {0xAE, 0x92, 0x88, 0x8A, 0x62, 0x40, 0x60}, "WIDE1-0"},
      {"path", "WIDE1-1", 14, {0xAE, 0x92, 0x88, 0x8A, 0x62, 0x40, 0x62}, "new-n"},
      {"path", "relay-0", 14, {0xA4, 0x8A, 0x98, 0x82, 0xB2, 0x40, 0x60}, "new-eu"},
      {"proportional-pathing", "off", 21, {0xFF}, "off"},
      {"proportional-pathing", "5", 21, {5}, "5"},
      {"proportional-pathing", "0", 21, {0}, "0"},
      {"beacon-interval", "0", 28, {0}, "0"},
      {"beacon-interval", " 255 ", 28, {255}, "255"},
      {"txdelay", "\"25\"", 29, {25}, "25"},
      {"symbol-table", "\\", 30, {'\\'}, "\\"},
      {"symbol", "\" \"", 31, {' '}, "\" \""},
      {"comment", "QRV on 144.800", 32, text_bytes("QRV on 144.800"), "QRV on 144.800"},
      {"comment", "\" two \"", 32, text_bytes(" two "), "\" two \""},
      // A blank or a double quote at one end alone is quoted too.
      {"comment", "\" QRV\"", 32, text_bytes(" QRV"), "\" QRV\""},
      {"comment", "\"QRV \"", 32, text_bytes("QRV "), "\"QRV \""},
      {"comment", "\"\"QRV\"", 32, text_bytes("\"QRV"), "\"\"QRV\""},
      {"comment", "QRV\"", 32, text_bytes("QRV\""), "\"QRV\"\""},
      // The value is everything after the first "=".
      {"comment", "QTH=JO62", 32, text_bytes("QTH=JO62"), "QTH=JO62"},
      {"comment", "==", 32, text_bytes("=="), "=="},
      {"comment", "\"\"q\"\"", 32, text_bytes("\"q\""), "\"\"q\"\""},
      {"comment", std::string(39, 'c'), 32, text_bytes(std::string(39, 'c')), std::string(39, 'c')},
      {"comment", "", 32, {0}, "\"\""},
      {"comment-interval", "10", 22, {10}, "10"},
      {"status", std::string(127, 's'), 128, text_bytes(std::string(127, 's')),
       std::string(127, 's')},
      {"status", "On the road", 128, text_bytes("On the road"), "On the road"},
      {"gps-config", "a\\tb\\r\\n", 72, text_bytes("a\tb\r\n"), "a\\tb\\r\\n"},
      {"gps-config", "x\\\\y", 72, text_bytes("x\\y"), "x\\\\y"},
      {"gps-config", "\\\\\\n", 72, text_bytes("\\\n"), "\\\\\\n"},
      {"gps-config", "garmin", 72, text_bytes(garmin),
       "$PGRMO,,2*75\\r\\n$PGRMO,GPGGA,1*20\\r\\n$PGRMO,GPVTG,1*24\\r\\n"},
      {"gps-config", "SiRF", 72,
       text_bytes("$PSRF103,04,00,00,01*20\r\n$PSRF103,05,00,01,01*20\r\n"),
       "$PSRF103,04,00,00,01*20\\r\\n$PSRF103,05,00,01,01*20\\r\\n"},
      {"gps-config", "sony", 72, text_bytes("@NC10000100\r\n"), "@NC10000100\\r\\n"},
      {"slow-rate", "30", 24, {30}, "30"},
      {"slow-speed", "5", 25, {5}, "5"},
      {"fast-rate", "60", 23, {60}, "60"},
      {"fast-speed", "70", 26, {70}, "70"},
      {"course-speed", "on", 27, {0xA3}, "on"},
      {"course-speed", "off", 27, {0xA2}, "off"},
      {"altitude", "On", 27, {0xA6}, "on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    assignment a;
    std::string why;
    ASSERT_TRUE(parse_assignment(c.key + " = " + c.value, a, why)) << why;
    ASSERT_EQ(a.row, find_setting(c.key));
    const image before = pattern();
    image img = before;
    a.row->store(img, a.value);
    EXPECT_EQ(Bytes(img.data() + c.pos, img.data() + c.pos + c.bytes.size()), c.bytes);
    for (int i = 0; i < 256; ++i) {
      if (i < c.pos || i >= c.pos + static_cast<int>(c.bytes.size())) {
        EXPECT_EQ(img[i], before[i]) << "image byte " << i;
      }
    }
    EXPECT_EQ(printed_value(*a.row, img), c.printed);
    EXPECT_TRUE(can_be_set(*a.row, img));
    EXPECT_EQ(setting_line(*a.row, img), c.key + " = " + c.printed);

    // The printed value, given again, stores the same bytes.
    assignment again;
    ASSERT_TRUE(parse_assignment(c.key + "=" + c.printed, again, why)) << why;
    image twice = before;
    again.row->store(twice, again.value);
    EXPECT_EQ(twice, img);
  }
}

// The comment is stored with the marker bits the option bits call for, and printed
// without them.
TEST(settings_table, comment_marker_bits_follow_the_options) {
  image img = pattern();
  img[27] = 0x01; // course and speed: room for 36 characters
  const setting& row = *find_setting("comment");
  row.store(img, std::string(37, 'm'));
  EXPECT_EQ(img[32], 'm' | 0x80);
  EXPECT_EQ(img[33], 'm' | 0x80);
  EXPECT_EQ(printed_value(row, img), std::string(37, 'm'));
}

// A setting is read and written through its footprint alone, so its store and print
// must look at nothing else: with every other byte changed, the same value prints the
// same, and storing a value changes the same bytes to the same values and no other.
TEST(settings_table, store_and_print_look_at_the_footprint_alone) {
  const std::pair<std::string, std::vector<std::string>> values[] = {
      {"call", {"DL1ABC-12", "N0CALL"}},
      {"path", {"new-eu", "new-n"}},
      {"proportional-pathing", {"off", "3"}},
      {"beacon-interval", {"0", "200"}},
      {"txdelay", {"40"}},
      {"symbol-table", {"\\"}},
      {"symbol", {"k"}},
      {"comment", {"", "Short", std::string(30, 'c'), std::string(39, 'c')}},
      {"comment-interval", {"7"}},
      {"status", {"", "QRV", std::string(127, 's')}},
      {"gps-config", {"garmin", "$GPGGA\\r\\n"}},
      {"slow-rate", {"12"}},
      {"slow-speed", {"9"}},
      {"fast-rate", {"90"}},
      {"fast-speed", {"70"}},
      {"course-speed", {"on", "off"}},
      {"altitude", {"on", "off"}},
  };
  ASSERT_EQ(std::size(values), settings().size());
  for (const auto& [key, texts] : values) {
    const setting& row = *find_setting(key);
    const address_set own = footprint(row);
    for (const uint8_t options : {0x00, 0x05}) {
      image a = pattern();
      a[27] = options;
      image b = a;
      for (int i = 0; i < 256; ++i)
        if (!own.has(i)) b[i] = static_cast<uint8_t>(~b[i]);
      SCOPED_TRACE(key + " with options " + std::to_string(options));
      EXPECT_EQ(row.print(a), row.print(b));
      for (const std::string& v : texts) {
        SCOPED_TRACE(v);
        ASSERT_TRUE(row.valid(v));
        image sa = a, sb = b;
        row.store(sa, v);
        row.store(sb, v);
        for (int i = 0; i < 256; ++i) {
          if (own.has(i)) {
            EXPECT_EQ(sa[i], sb[i]) << "byte " << i;
          } else {
            EXPECT_EQ(sa[i], a[i]) << "byte " << i << " stored outside the footprint";
          }
        }
      }
    }
  }
}

// After the settings are stored, the comment's marker bits follow the option bits
// written with it: when the comment changed, or when the option bits move the bits the
// rule gives. Marker bits that no change moves stay as the device holds them.
TEST(settings_table, marker_bits_follow_the_option_bits_that_move_them) {
  struct follow_case {
    const char* what;
    int length;            // of the comment held, of 'c'
    uint8_t held_options;  // byte 27 as the device holds it
    uint8_t held_markers;  // bit 0: first marker bit, bit 1: the second, as held
    uint8_t want_options;  // byte 27 after the settings were stored
    int new_length;        // -1: the comment stays
    uint8_t markers_after; // as above
  };
  const follow_case cases[] = {
      // 30 characters: course and speed leave 36, with the altitude 26.
      {"the altitude on moves the second bit", 30, 0x01, 0, 0x05, -1, 2},
      {"the altitude off clears it", 30, 0x05, 2, 0x01, -1, 0},
      {"course and speed off: 35 is more than 33 too, the bits stay", 35, 0x05, 2, 0x04, -1, 2},
      {"course and speed off: 30 fits in 33", 30, 0x05, 2, 0x04, -1, 0},
      {"stale bits that nothing moves stay", 10, 0x01, 3, 0x00, -1, 3},
      {"stale bits with the altitude on stay", 10, 0x01, 3, 0x05, -1, 3},
      {"a new comment takes the rule's bits", 10, 0x01, 3, 0x01, 12, 0},
      {"a new comment with the option bits written", 10, 0x01, 0, 0x05, 37, 3},
      {"a new comment of 30 with the altitude off", 30, 0x05, 2, 0x01, 30, 0},
  };
  for (const follow_case& c : cases) {
    SCOPED_TRACE(c.what);
    image held = pattern();
    for (int i = 32; i < 72; ++i)
      held[i] = i - 32 < c.length ? 'c' : 0;
    held[32] = static_cast<uint8_t>(held[32] | ((c.held_markers & 1) != 0 ? 0x80 : 0));
    held[33] = static_cast<uint8_t>(held[33] | ((c.held_markers & 2) != 0 ? 0x80 : 0));
    held[27] = c.held_options;
    image want = held;
    want[27] = c.want_options;
    if (c.new_length >= 0) find_setting("comment")->store(want, std::string(c.new_length, 'd'));
    const image stored = want;
    follow_option_bits(held, want);
    const char ch = c.new_length >= 0 ? 'd' : 'c';
    EXPECT_EQ(want[32], static_cast<uint8_t>(ch | ((c.markers_after & 1) != 0 ? 0x80 : 0)));
    EXPECT_EQ(want[33], static_cast<uint8_t>(ch | ((c.markers_after & 2) != 0 ? 0x80 : 0)));
    for (int i = 0; i < 256; ++i)
      if (i != 32 && i != 33) {
        EXPECT_EQ(want[i], stored[i]) << "byte " << i;
      }
  }
}

TEST(settings_table, what_a_key_does_not_take_is_refused_with_the_reason) {
  struct refusal {
    std::string text;
    std::string why;
  };
  const refusal cases[] = {
      {"txdelay=300", "txdelay ([4] TX Delay count) takes a number from 0 to 255, not '300'"},
      {"call = DL1ABCD",
       "call ([1] Source address) takes a call sign of 1 to 6 letters and digits, with an "
       "optional -SSID from 0 to 15, not 'DL1ABCD'"},
      {"symbol=\x01", "symbol ([6] Symbol id) takes one printable character, not '\\x01'"},
      {"bogus = 1", "no setting 'bogus' (pinfinch --list-keys lists them)"},
      {" = 1", "no setting '' (pinfinch --list-keys lists them)"},
      {"call DL1ABC", "'call DL1ABC' is not KEY = VALUE"},
      {"", "'' is not KEY = VALUE"},
      // A double quote that opens a value must close it.
      {"comment = \"unterminated",
       "comment ([7] Beacon comment): '\"unterminated' opens a double quote and does not close it"},
      {"symbol = \" ", "symbol ([6] Symbol id): '\"' opens a double quote and does not close it"},
      {"status=\"a\" b", "status ([9] Status text): '\"a\" b' opens a double quote and does not "
                         "close it"},
      // A backslash in the GPS string begins one of the escapes.
      {"gps-config = $GPGGA\\q\\r\\n",
       "gps-config ([C] GPS Config String): '\\q' is no escape; the escapes are \\r, \\n, \\t "
       "and \\\\ (a backslash)"},
      {"gps-config = \\\\\\",
       "gps-config ([C] GPS Config String): '\\' at the end is no escape; the escapes are \\r, "
       "\\n, \\t and \\\\ (a backslash)"},
      {"gps-config = a\\\x01",
       "gps-config ([C] GPS Config String): '\\\\x01' is no escape; the escapes are \\r, \\n, "
       "\\t and \\\\ (a backslash)"},
  };
  for (const auto& c : cases) {
    assignment a;
    std::string why;
    EXPECT_FALSE(parse_assignment(c.text, a, why)) << c.text;
    EXPECT_EQ(why, c.why);
  }
  const std::pair<std::string, std::vector<std::string>> bad[] = {
      {"call", {"", "N0CALL-16", "N0CALL-", "N0 CALL", "N0CALL-9-1", "\"N0CALL\"x"}},
      // A word is the whole word: not a text that begins with it (a zero byte after it
      // included, as a settings file may hold), nor one that it begins with.
      {"path",
       {"", "new-", "new-nn", std::string("new-n\0", 6), std::string("new-eu\0", 7), "WIDE2-16",
        "WIDE2-", "W*DE", "TOOLONG-1", "-2"}},
      {"proportional-pathing", {"", "6", "255", "-1", "on", "disabled", std::string("off\0", 4)}},
      {"beacon-interval", {"", "256", "-1", "abc", "1.5", "0x10", "60s"}},
      {"symbol-table", {"", "ab", "\t", "\xE9"}},
      {"comment", {std::string(40, 'c'), "tab\there", "\xE9t\xE9"}},
      {"status", {std::string(128, 's'), "\x7F"}},
      {"gps-config",
       {std::string(56, 'g'), "\x01", std::string(112, '\\'), "a\\", "\\x",
        std::string("sony\0", 5)}},
      {"course-speed", {"", "yes", "1", "enabled", std::string("on\0", 3)}},
      {"altitude", {"of", "onn", std::string("off\0", 4)}},
  };
  for (const auto& [key, values] : bad) {
    for (const auto& v : values) {
      assignment a;
      std::string why;
      EXPECT_FALSE(parse_assignment(key + "=" + v, a, why)) << key << " = " << v;
      EXPECT_EQ(why.rfind(key + " (", 0), 0u) << why;
    }
  }
}

TEST(settings_table, a_value_reads_without_blanks_and_quotes_around_it) {
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"x", "x"},
      {"  x \t", "x"},
      {"\" x \"", " x "},
      {"\"\"", ""},
      {"\"\"x\"\"", "\"x\""},
      {"a \"b\" c", "a \"b\" c"},
      {"a\"", "a\""},
      {" \"a\" ", "a"},
      {"", ""},
      // A double quote that opens the value and none that closes it.
      {"\"", std::nullopt},
      {" \" ", std::nullopt},
      {"\"abc", std::nullopt},
      {"\"a\"b", std::nullopt},
  };
  for (const auto& [written, value] : cases)
    EXPECT_EQ(read_value(written), value) << written;
}

// What a device set by other means holds, and no key takes or storing the printed
// value would not give back byte for byte, is printed as a comment.
TEST(settings_table, a_value_no_key_takes_is_printed_as_a_comment) {
  struct held {
    int pos;
    Bytes bytes;
    std::string key, line;
  };
  const held cases[] = {
      {14,
       {0xA8, 0x8A, 0x54, 0xA8, 0x40, 0x40, 0x60},
       "path",
       "# path = TE*T-0 (cannot be set by name)"},
      // WIDE2-2 with bit 0 of its SSID byte set, which storing WIDE2-2 clears.
      {14,
       {0xAE, 0x92, 0x88, 0x8A, 0x64, 0x40, 0x65},
       "path",
       "# path = WIDE2-2 (cannot be set by name)"},
      // WIDE1-1 with a fill byte of 0x41: no longer the New-N paradigm's path exactly.
      {14,
       {0xAE, 0x92, 0x88, 0x8A, 0x62, 0x41, 0x62},
       "path",
       "# path = WIDE1-1 (cannot be set by name)"},
      {7,
       {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x73},
       "call",
       "# call = N0CALL-9 (cannot be set by name)"},
      {32, {'a', 0x01, 'b', 0}, "comment", "# comment = a\\x01b (cannot be set by name)"},
      {30, {0}, "symbol-table", "# symbol-table = \"\" (cannot be set by name)"},
      {21, {246}, "proportional-pathing", "# proportional-pathing = 246 (cannot be set by name)"},
  };
  for (const auto& c : cases) {
    image img = pattern();
    std::copy(c.bytes.begin(), c.bytes.end(), img.data() + c.pos);
    EXPECT_FALSE(can_be_set(*find_setting(c.key), img)) << c.line;
    EXPECT_EQ(setting_line(*find_setting(c.key), img), c.line);
  }
}

} // namespace
