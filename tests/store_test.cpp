// Image files in-process: the Intel HEX reader against every bad form and the
// good variants tool chains write, the writer's records, raw files of every size
// around the two good ones, and the atomic save with its failures. Settings files:
// the forms a line may take, and every kind of bad line with its number.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "store/new_file.h"
#include "store/settings_file.h"
#include "store/store.h"
#include "tests/harness.h"
#include "tests/helpers.h"
#include "tests/store_shim.h"

namespace {

using helpers::as_text;
using helpers::read_file;
using helpers::write_file;

using bytes = std::vector<uint8_t>;

// A record with its checksum computed here: the two's complement of the byte sum.
std::string record(int count, int address, int type, const bytes& data) {
  // The count goes in as given and is not compared with data.size(), so the caller keeps the two
  // in step. The address is split high byte first: 256 becomes 01 00.
  bytes b = {static_cast<uint8_t>(count), static_cast<uint8_t>(address >> 8),
             static_cast<uint8_t>(address & 0xFF), static_cast<uint8_t>(type)};
  b.insert(b.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (uint8_t x : b)
    sum += x;
  // The unsigned negation wraps and the cast keeps its low byte, which brings the sum of the whole
  // record to 0 modulo 256. For 01 00 00 00 41 the sum is 0x42 and the checksum 0xBE.
  b.push_back(static_cast<uint8_t>(-sum));
  std::string s = ":";
  // Room for two digits and the terminator that snprintf adds.
  char hex[3];
  for (uint8_t x : b) {
    std::snprintf(hex, sizeof hex, "%02X", x);
    s += hex;
  }
  // The line end belongs to the record, so joined records make one line each and the line numbers
  // expected in the tests can be counted from the calls.
  return s + "\n";
}

// Byte a of the test pattern: every address its own value, so a shifted or
// misplaced byte shows.
bytes pattern(int size) {
  // 7 is odd, so a * 7 + 3 takes 256 different values modulo 256 before it repeats: address 36
  // gives 255 and address 37 gives 6. Beyond 256 bytes the pattern starts again.
  bytes b(static_cast<size_t>(size));
  for (int a = 0; a < size; ++a)
    b[static_cast<size_t>(a)] = static_cast<uint8_t>(a * 7 + 3);
  return b;
}

// The pattern's records from address first up to last, n bytes a record.
std::string records(int first, int last, int n) {
  // Both ends are included and last may be at most 255, since the data is cut from a pattern of
  // 256 bytes.
  const bytes p = pattern(256);
  std::string s;
  for (int a = first; a <= last; a += n) {
    // The last record is cut to what is left: records(0, 99, 33) gives three records of 33 bytes
    // and one of 1 byte.
    const int k = std::min(n, last - a + 1);
    s += record(k, a, 0, bytes(p.begin() + a, p.begin() + a + k));
  }
  return s;
}

// The end record has no data, address 0 and type 01, so its bytes add up to 1 and the checksum is
// FF.
const std::string eof = ":00000001FF\n";

// What one call of parse_hex gave: 0 for an accepted text or -1 for a refused one, the image, and
// the reason copied out of the local buffer.
struct parsed {
  int result;
  image_file f;
  std::string why;
};

parsed parse(const std::string& text) {
  parsed p{};
  // Starts as an empty string, so there is text to copy even if the parser writes no reason.
  char why[why_size] = "";
  // Filled with a value other than 0, so a byte the parser left unwritten is not mistaken for a
  // zero it stored. This has to come before the call.
  std::memset(p.f.bytes, 0xEE, sizeof p.f.bytes);
  p.result = parse_hex(text.data(), text.size(), p.f, why);
  p.why = why;
  return p;
}

// Copies the bytes into a vector so that EXPECT_EQ can compare and print them. The caller keeps n
// within the array.
bytes first(const image_file& f, int n) {
  return bytes(f.bytes, f.bytes + n);
}

// A text that must be accepted, with the image size it must give. The bytes need no field, because
// they are the pattern of that size in all the cases.
struct good_hex {
  const char* name;
  std::string text;
  int size;
};

TEST(intel_hex, good_files_give_their_bytes_whatever_the_record_layout) {
  // Swapped halves: records in any order.
  const std::string swapped = records(128, 255, 16) + records(0, 127, 16) + eof;
  // The end record is typed in lower case here, and the loop below lowers the data records.
  // Colons, decimal digits and line ends pass through tolower unchanged.
  std::string lower = records(0, 127, 16) + ":00000001ff\n";
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Rebuilds the text with a carriage return put in before each line feed, the end record's
  // included.
  std::string crlf;
  for (char c : records(0, 255, 32) + eof) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The uneven case mixes lengths: 33, 33, 33 and 1 bytes up to address 99, then four records of 7
  // bytes up to 127. Both extended address records there carry a base of 0, which moves nothing
  // and so is taken.
  const good_hex cases[] = {
      {"sixteen a record", records(0, 127, 16) + eof, 128},
      {"sixteen a record, 256", records(0, 255, 16) + eof, 256},
      {"one byte a record", records(0, 255, 1) + eof, 256},
      {"uneven records", records(0, 99, 33) + records(100, 127, 7) + eof, 128},
      {"records in any order", swapped, 256},
      {"lower case digits", lower, 128},
      {"CR LF line ends", crlf, 256},
      {"empty lines and no last line end", "\n" + records(0, 127, 16) + "\n\n" + ":00000001FF",
       128},
      {"extended addresses of 0",
       record(2, 0, 4, {0, 0}) + record(2, 0, 2, {0, 0}) + records(0, 127, 16) + eof, 128},
  };
  for (const auto& c : cases) {
    const parsed p = parse(c.text);
    // Size and bytes mean something only after a success, so a refusal ends the test here and
    // prints the parser's reason.
    ASSERT_EQ(p.result, 0) << c.name << ": " << p.why;
    EXPECT_EQ(p.f.size, c.size) << c.name;
    EXPECT_EQ(first(p.f, c.size), pattern(c.size)) << c.name;
  }
}

// A text that must be refused, with the start of the reason expected for it.
struct bad_hex {
  const char* name;
  std::string text;
  std::string why;
};

TEST(intel_hex, every_bad_form_is_refused_naming_the_line_and_the_fault) {
  const std::string head = records(0, 15, 16); // line 1
  std::string bad_sum = records(16, 31, 16);
  // The last character is the line end, so the one before it is the checksum's low digit. Swapping
  // it for 0, or for 1 if it is 0 already, makes the checksum wrong whatever it was.
  bad_sum[bad_sum.size() - 2] = bad_sum[bad_sum.size() - 2] == '0' ? '1' : '0';
  const bad_hex cases[] = {
      {"empty file", "", "no end-of-file record"},
      {"only the end", eof, "no data records"},
      {"no end-of-file record", records(0, 127, 16), "no end-of-file record"},
      {"no colon", head + "10001000" + records(16, 16, 1).substr(1),
       "line 2: not an Intel HEX record (no ':' at its start)"},
      {"not a digit", head + ":1G\n", "line 2: 'G' is not a hexadecimal digit"},
      {"blank inside", head + ":10 0\n", "line 2: byte 0x20 is not a hexadecimal digit"},
      {"odd digits", head + ":000000011\n", "line 2: an odd number of hexadecimal digits"},
      {"too short", head + ":00000001\n", "line 2: too short for a record"},
      {"count too large", head + ":0200000001FD\n",
       "line 2: the record says 2 data bytes but holds 1"},
      {"bad checksum", ":0100000041BF\n" + eof, "line 1: bad checksum BF (the record needs BE)"},
      {"bad checksum later", head + bad_sum + eof, "line 2: bad checksum"},
      // Every record's checksum counts, not only those of the data records.
      {"bad checksum on the end record", records(0, 127, 16) + ":00000001FE\n",
       "line 9: bad checksum FE (the record needs FF)"},
      {"bad checksum on an extended linear address",
       ":020000040000FB\n" + records(0, 127, 16) + eof,
       "line 1: bad checksum FB (the record needs FA)"},
      {"bad checksum on an extended segment address",
       records(0, 127, 16) + ":020000020000FB\n" + eof,
       "line 9: bad checksum FB (the record needs FC)"},
      {"beyond 255", records(0, 247, 8) + record(16, 248, 0, bytes(16, 1)) + eof,
       "line 32: data for addresses 248 to 263, beyond 255"},
      {"address above 255", record(1, 256, 0, {1}) + eof,
       "line 1: data for addresses 256 to 256, beyond 255"},
      {"byte given twice", records(0, 127, 16) + record(2, 126, 0, {1, 2}) + eof,
       "line 9: address 126 given twice"},
      {"a gap", records(0, 63, 16) + records(65, 127, 16) + eof, "no byte for address 64 (a gap)"},
      {"a gap at 0", records(1, 127, 16) + eof, "no byte for address 0 (a gap)"},
      {"too few bytes", records(0, 99, 16) + eof,
       "100 bytes (addresses 0 to 99); an image has 128 or 256 bytes"},
      {"between the sizes", records(0, 128, 16) + eof,
       "129 bytes (addresses 0 to 128); an image has 128 or 256 bytes"},
      {"end record with data", records(0, 127, 16) + record(1, 0, 1, {0}),
       "line 9: an end-of-file record with data"},
      {"more after the end", records(0, 63, 16) + eof + records(64, 127, 16),
       "line 6: more after the end-of-file record"},
      {"extended linear base", record(2, 0, 4, {0, 1}) + records(0, 127, 16) + eof,
       "line 1: an extended address record (type 04) pointing beyond 255"},
      {"extended segment base", record(2, 0, 2, {0x10, 0}) + records(0, 127, 16) + eof,
       "line 1: an extended address record (type 02) pointing beyond 255"},
      // A segment base is the record's value times 16: 0x0010 is 256, 0x000F is 240.
      {"extended segment base 256", record(2, 0, 2, {0, 0x10}) + records(0, 127, 16) + eof,
       "line 1: an extended address record (type 02) pointing beyond 255"},
      {"extended segment base inside", record(2, 0, 2, {0, 0x0F}) + records(0, 127, 16) + eof,
       "line 1: an extended segment address record (type 02) with base 240; only a base of 0 "
       "is taken"},
      {"extended segment base 16", record(2, 0, 2, {0, 1}) + records(0, 127, 16) + eof,
       "line 1: an extended segment address record (type 02) with base 16; only a base of 0 "
       "is taken"},
      {"extended record of one byte", records(0, 127, 16) + record(1, 0, 4, {0}) + eof,
       "line 9: an extended address record (type 04) with 1 data byte; it needs 2"},
      {"extended record of no byte", record(0, 0, 2, {}) + records(0, 127, 16) + eof,
       "line 1: an extended address record (type 02) with 0 data bytes; it needs 2"},
      {"start address record", records(0, 127, 16) + record(4, 0, 5, {0, 0, 0, 0}) + eof,
       "line 9: record type 05 has no place in an EEPROM image"},
      {"unknown type", record(0, 0, 6, {}) + eof,
       "line 1: record type 06 has no place in an EEPROM image"},
  };
  for (const auto& c : cases) {
    const parsed p = parse(c.text);
    EXPECT_EQ(p.result, -1) << c.name;
    EXPECT_EQ(p.why.substr(0, c.why.size()), c.why) << c.name;
  }
}

TEST(intel_hex, written_as_sixteen_bytes_a_record_and_the_end_record) {
  // With zero data the checksum depends on count and address alone: 0x10 + 0x00 gives F0 for the
  // first record, 0x10 + 0x10 gives E0 for the second, and so on down by 0x10.
  const bytes zero(128, 0);
  char out[hex_text_max];
  // The text's length is the returned count. The string below is built from it and does not count
  // on a terminator in out.
  const size_t n = format_hex(zero.data(), 128, out);
  // Sixteen zero bytes as 32 digits.
  const std::string z(32, '0');
  EXPECT_EQ(std::string(out, n), ":10000000" + z + "F0\n" + ":10001000" + z + "E0\n" + ":10002000" +
                                     z + "D0\n" + ":10003000" + z + "C0\n" + ":10004000" + z +
                                     "B0\n" + ":10005000" + z + "A0\n" + ":10006000" + z + "90\n" +
                                     ":10007000" + z + "80\n" + ":00000001FF\n");
  // A record of ones at 0xF0: 0x10 + 0xF0 + 16 gives 0x110, the checksum 0xF0.
  bytes ones(256, 0);
  for (int a = 240; a < 256; ++a)
    ones[static_cast<size_t>(a)] = 1;
  const size_t m = format_hex(ones.data(), 256, out);
  // A full record takes 44 characters: the colon, 8 digits of count, address and type, 32 of data,
  // 2 of checksum and the line end. Sixteen of them and the 12 of the end record make 716.
  ASSERT_EQ(m, 16u * 44 + 12);
  // Record 15, counted from 0, starts at address 15 * 16 = 240, which is where the ones are.
  EXPECT_EQ(std::string(out + 15 * 44, 44), ":1000F00001010101010101010101010101010101F0\n");
  // What is written reads back as the same bytes, at both sizes.
  for (int size : {128, 256}) {
    const size_t k = format_hex(pattern(size).data(), size, out);
    const parsed p = parse(std::string(out, k));
    ASSERT_EQ(p.result, 0) << p.why;
    EXPECT_EQ(p.f.size, size);
    EXPECT_EQ(first(p.f, size), pattern(size));
  }
}

TEST(image_names, hex_and_eep_endings_in_any_case_are_intel_hex) {
  // The ending has to be the last thing in the name and needs its dot: "hex", "a_hex" and "a.hex/"
  // fail on that. A dot in a folder's name does not count, and a name that is nothing but the
  // ending does.
  const std::pair<const char*, bool> cases[] = {
      {"a.hex", true},   {"A.HEX", true},  {"dir.bin/b.Eep", true},
      {".eep", true},    {"a.bin", false}, {"hex", false},
      {"a.hexx", false}, {"a_hex", false}, {"a.he", false},
      {"a.hex/", false}, {"", false},
  };
  for (const auto& [name, hex] : cases)
    EXPECT_EQ(is_hex_name(name), hex) << name;
}

// Names in the folder itself, without going into subfolders. Files whose names start with a dot
// are listed too, which is what lets the tests see a temporary file left behind. The folder must
// exist.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      out.push_back(e->d_name);
  closedir(d);
  // readdir gives names in no set order; sorted, they can be compared with a fixed list, which
  // must then be in sorted order as well.
  std::sort(out.begin(), out.end());
  return out;
}

// The same three results as for parse_hex, here from load_image, which starts from a path.
struct loaded {
  int result;
  image_file f;
  std::string why;
};

loaded load(const std::string& path) {
  // Everything starts at zero, so a refused load leaves defined values in the result.
  loaded l{};
  char why[why_size] = "";
  l.result = load_image(path.c_str(), l.f, why);
  l.why = why;
  return l;
}

TEST(raw_files, only_128_and_256_bytes_are_an_image) {
  harness::temp_dir dir;
  // An empty reason marks a size that is accepted. Above 256 the exact size is not named, so 257
  // and 5000 give the same text.
  const std::pair<int, std::string> cases[] = {
      {0, "0 bytes; an image has 128 or 256 bytes"},
      {127, "127 bytes; an image has 128 or 256 bytes"},
      {128, ""},
      {129, "129 bytes; an image has 128 or 256 bytes"},
      {255, "255 bytes; an image has 128 or 256 bytes"},
      {256, ""},
      {257, "more than 256 bytes; an image has 128 or 256 bytes"},
      {5000, "more than 256 bytes; an image has 128 or 256 bytes"},
  };
  for (const auto& [size, why] : cases) {
    const std::string path = dir / ("f" + std::to_string(size));
    // The pattern is made at least 256 bytes long and then cut to the size wanted, so the file has
    // exactly that many bytes, none at all for 0.
    const bytes b = pattern(std::max(size, 256));
    write_file(path, as_text(b).substr(0, static_cast<size_t>(size)));
    const loaded l = load(path);
    EXPECT_EQ(l.result, why.empty() ? 0 : -1) << size;
    EXPECT_EQ(l.why, why) << size;
    if (why.empty()) {
      EXPECT_EQ(l.f.size, size);
      EXPECT_EQ(first(l.f, size), pattern(size));
    }
  }
}

TEST(image_files, that_cannot_be_read_are_refused_with_the_system_reason) {
  harness::temp_dir dir;
  // One folder with a .hex name and one without, so that both the Intel HEX and the raw way of
  // loading meet a folder.
  ASSERT_EQ(mkdir((dir / "sub.hex").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  const std::pair<std::string, std::string> cases[] = {
      {dir / "missing", "No such file or directory"},
      {dir / "missing.hex", "No such file or directory"},
      {dir / "sub", "Is a directory"},
      {dir / "sub.hex", "Is a directory"},
      {dir / "sub/../../nowhere/x", "No such file or directory"},
      {"/dev/null", "a device, not a file"},
  };
  // The reasons are compared whole, so the system's own text must come through with nothing added
  // before or after it.
  for (const auto& [path, why] : cases) {
    const loaded l = load(path);
    EXPECT_EQ(l.result, -1) << path;
    EXPECT_EQ(l.why, why) << path;
  }
  // Empty lines are allowed in Intel HEX, so the content has no bad record to complain about; the
  // length of 70000 against the limit of 65536 decides.
  write_file(dir / "long.hex", std::string(70000, '\n'));
  EXPECT_EQ(load(dir / "long.hex").why, "more than 65536 bytes, too long for an image");
}

TEST(image_files, save_then_load_gives_the_bytes_back_in_both_formats) {
  harness::temp_dir dir;
  // Two names with an Intel HEX ending, one of them in capitals, and two that are saved raw, one
  // of them with no ending at all.
  for (const char* name : {"a.bin", "a.hex", "a.EEP", "noext"}) {
    for (int size : {128, 256}) {
      const std::string path = dir / name;
      char why[why_size] = "";
      ASSERT_EQ(save_image(path.c_str(), pattern(size).data(), size, why), 0) << why;
      const loaded l = load(path);
      ASSERT_EQ(l.result, 0) << name << ": " << l.why;
      EXPECT_EQ(l.f.size, size) << name;
      EXPECT_EQ(first(l.f, size), pattern(size)) << name;
      // The file is also read directly: a load that picks the format by name would hide a mistake
      // made the same way in saving and loading.
      const std::string content = read_file(path);
      if (is_hex_name(name))
        EXPECT_EQ(content.substr(content.size() - 12), ":00000001FF\n") << name;
      else
        EXPECT_EQ(content, as_text(pattern(size))) << name;
      // Both sizes use the same path, so the file goes before the next save. That save then
      // creates a new file, and the folder is empty at the end.
      unlink(path.c_str());
    }
  }
  EXPECT_TRUE(entries(dir.path()).empty()) << "a temporary file stayed behind";
}

TEST(image_files, a_save_replaces_the_old_file_whole_and_keeps_its_mode) {
  harness::temp_dir dir;
  const std::string path = dir / "keep.bin";
  // Longer than the 128 byte image, so any old bytes left after the new ones would show in the
  // comparison below.
  write_file(path, std::string(300, 'x'));
  // chmod sets the mode exactly, while a mode given at creation would pass through the umask.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  char why[why_size] = "";
  ASSERT_EQ(save_image(path.c_str(), pattern(128).data(), 128, why), 0) << why;
  EXPECT_EQ(read_file(path), as_text(pattern(128)));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits with set-user-ID, set-group-ID
  // and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.bin"});
}

// The new file takes exactly the mode of the one it replaces, bits the umask would strip
// included, and a file that was not there the mode the umask leaves; whether the new file
// is unnamed while it is written or has a temporary name from the start.
TEST(image_files, a_save_gives_exactly_the_replaced_files_mode_whatever_the_umask) {
  struct mode_case {
    mode_t umask;
    int old_mode; // -1: no file there before
    mode_t want;
  };
  const mode_case cases[] = {
      {022, 0666, 0666}, {077, 0644, 0644}, {077, 0604, 0604}, {027, 0751, 0751},
      {022, 0400, 0400}, {022, -1, 0644},   {077, -1, 0600},   {027, -1, 0640},
  };
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed where the file system has them" : "named");
    shim::no_unnamed_files(!unnamed);
    harness::temp_dir dir;
    const std::string path = dir / "mode.bin";
    for (const mode_case& c : cases) {
      if (c.old_mode >= 0) {
        write_file(path, "old");
        ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.old_mode)), 0);
      }
      const mode_t old_mask = umask(c.umask);
      char why[why_size] = "";
      const int r = save_image(path.c_str(), pattern(128).data(), 128, why);
      umask(old_mask);
      EXPECT_EQ(r, 0) << why;
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.want)
          << std::oct << "umask " << c.umask << ", old mode " << c.old_mode;
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"mode.bin"});
      unlink(path.c_str());
    }
    shim::no_unnamed_files(false);
  }
}

TEST(image_files, a_failed_save_leaves_the_name_as_it_was_and_no_temporary_file) {
  harness::temp_dir dir;
  const std::string path = dir / "old.hex";
  write_file(path, "the old file\n");
  // A file size limit below the image's 716 bytes of Intel HEX: the write into the
  // temporary file fails once it has begun.
  std::signal(SIGXFSZ, SIG_IGN);
  // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit fails
  // with EFBIG instead, and the save has an error to report.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  char why[why_size] = "";
  const int r = save_image(path.c_str(), pattern(256).data(), 256, why);
  // Put back before the result is looked at, because the limit holds for the whole process and a
  // failed check must not leave it in force for the tests that follow.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(std::string(why), "cannot write: File too large");
  // The old content is whole, which shows that the failing write went into another file and not
  // into this name.
  EXPECT_EQ(read_file(path), "the old file\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"old.hex"});

  // A folder that does not exist takes no temporary file.
  EXPECT_EQ(save_image((dir / "none/x.bin").c_str(), pattern(128).data(), 128, why), -1);
  EXPECT_EQ(std::string(why), "cannot create a file in its folder: No such file or directory");
}

TEST(image_files, only_a_regular_file_is_replaced) {
  harness::temp_dir dir;
  // The folder has a file in it, so a later check can tell that its content was left alone.
  const std::string folder = dir / "taken.hex";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  write_file(folder + "/inside", "kept");
  // Renaming a new file over a pipe would succeed and silently turn the pipe into a regular file,
  // so the refusal has to come from a check of the file type.
  const std::string fifo = dir / "fifo.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::pair<std::string, std::string> cases[] = {
      {folder, "Is a directory"},
      {fifo, "not a regular file, which a save would replace"},
  };
  for (const auto& [path, want] : cases) {
    char why[why_size] = "";
    EXPECT_EQ(save_image(path.c_str(), pattern(256).data(), 256, why), -1) << path;
    EXPECT_EQ(std::string(why), want) << path;
  }
  EXPECT_EQ(read_file(folder + "/inside"), "kept");
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was replaced";
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"fifo.bin", "taken.hex"}));
  // rmdir takes only an empty folder, so the file inside goes first.
  unlink((folder + "/inside").c_str());
  rmdir(folder.c_str());
}

// --- Links and temporary files -------------------------------------------------------

std::string link_text(const std::string& path) {
  // readlink adds no terminator, so the string is built from the count it returns. It gives -1 for
  // a name that is missing or is not a link, which becomes "(no link)" and fails the comparison
  // with a readable text.
  char to[4096];
  const ssize_t n = readlink(path.c_str(), to, sizeof to);
  return n < 0 ? "(no link)" : std::string(to, static_cast<size_t>(n));
}

// A save through a symbolic link replaces the file at its end in that file's folder, or
// creates it when the link points nowhere; the link stays as it was.
TEST(image_files, a_save_through_a_link_replaces_the_file_it_points_to) {
  harness::temp_dir dir;
  const std::string configs = dir / "configs";
  ASSERT_EQ(mkdir(configs.c_str(), 0755), 0);
  write_file(configs + "/beacon-2026.bin", std::string(300, 'x'));
  ASSERT_EQ(chmod((configs + "/beacon-2026.bin").c_str(), 0640), 0);
  // A relative link text is resolved from the folder the link is in, not from the current folder,
  // so "configs/..." leads to the right place wherever the test is run.
  ASSERT_EQ(symlink("configs/beacon-2026.bin", (dir / "beacon.bin").c_str()), 0);
  // The file this link points to does not exist yet; the save has to create it there.
  ASSERT_EQ(symlink("configs/new-2026.hex", (dir / "new.hex").c_str()), 0);
  // A chain: a relative link to an absolute one.
  ASSERT_EQ(symlink("b.bin", (dir / "a.bin").c_str()), 0);
  ASSERT_EQ(symlink((configs + "/c.bin").c_str(), (dir / "b.bin").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {dir / "beacon.bin", configs + "/beacon-2026.bin"},
      {dir / "new.hex", configs + "/new-2026.hex"},
      {dir / "a.bin", configs + "/c.bin"},
  };
  for (const auto& [name, file] : cases) {
    char why[why_size] = "";
    // Asked before the save, as a caller would. For the links whose file is still missing, the
    // answer must be yes as well.
    ASSERT_EQ(check_writable(name.c_str(), why), 0) << name << ": " << why;
    ASSERT_EQ(save_image(name.c_str(), pattern(128).data(), 128, why), 0) << name << ": " << why;
    // Loaded by the file's own name and not through the link, so the bytes are known to be at the
    // end of the link.
    const loaded l = load(file);
    ASSERT_EQ(l.result, 0) << file << ": " << l.why;
    EXPECT_EQ(first(l.f, 128), pattern(128)) << file;
  }
  // A save that renamed its new file onto the link itself would turn the link into a regular file,
  // and link_text would give "(no link)".
  EXPECT_EQ(link_text(dir / "beacon.bin"), "configs/beacon-2026.bin");
  EXPECT_EQ(link_text(dir / "new.hex"), "configs/new-2026.hex");
  EXPECT_EQ(link_text(dir / "a.bin"), "b.bin");
  EXPECT_EQ(link_text(dir / "b.bin"), configs + "/c.bin");
  struct stat st;
  ASSERT_EQ(stat((configs + "/beacon-2026.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Both folders are listed: the one with the links and the one with the files. A temporary file
  // left in either would be an extra name.
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"a.bin", "b.bin", "beacon.bin", "configs", "new.hex"}));
  EXPECT_EQ(entries(configs),
            (std::vector<std::string>{"beacon-2026.bin", "c.bin", "new-2026.hex"}));

  // Links that lead nowhere a file can be: in a circle, or into a missing folder.
  ASSERT_EQ(symlink("loop2.bin", (dir / "loop1.bin").c_str()), 0);
  ASSERT_EQ(symlink("loop1.bin", (dir / "loop2.bin").c_str()), 0);
  ASSERT_EQ(symlink("none/x.bin", (dir / "lost.bin").c_str()), 0);
  const std::pair<std::string, std::string> bad[] = {
      {dir / "loop1.bin", "Too many levels of symbolic links"},
      {dir / "lost.bin", "cannot create a file in its folder: No such file or directory"},
  };
  // The check and the save must refuse with the same reason, so a caller who asks first learns
  // what the save would have said.
  for (const auto& [name, want] : bad) {
    char why[why_size] = "";
    EXPECT_EQ(check_writable(name.c_str(), why), -1) << name;
    EXPECT_EQ(std::string(why), want) << name;
    EXPECT_EQ(save_image(name.c_str(), pattern(128).data(), 128, why), -1) << name;
    EXPECT_EQ(std::string(why), want) << name;
  }
  EXPECT_EQ(link_text(dir / "loop1.bin"), "loop2.bin");
  EXPECT_EQ(link_text(dir / "lost.bin"), "none/x.bin");
  // unlink removes the link itself and does not follow it, so this works for links that lead
  // nowhere.
  for (const char* n : {"loop1.bin", "loop2.bin", "lost.bin"})
    unlink((dir / n).c_str());
  for (const auto& e : entries(configs))
    unlink((configs + "/" + e).c_str());
  rmdir(configs.c_str());
}

// A save that was killed leaves its temporary file, ".NAME.pinfinch-PID-N", unlocked:
// the next save to NAME removes it, and nothing that only looks like one.
TEST(image_files, a_stale_temporary_file_is_removed_by_the_next_save_to_its_file) {
  harness::temp_dir dir;
  // Two numbers in place of PID and N, with one digit and with more. No process holds these files
  // open or locked, which makes them stale.
  const std::vector<std::string> stale = {".keep.bin.pinfinch-4194000-0",
                                          ".keep.bin.pinfinch-77-12"};
  // Each name misses the form in one point: a letter for N, text after N, no PID, no "pinfinch",
  // another file's name, no dot at the start.
  const std::vector<std::string> kept = {
      ".keep.bin.pinfinch-77-x",  ".keep.bin.pinfinch-77-0.old", ".keep.bin.pinfinch--0",
      ".keep.bin.77-0", // the form of earlier versions, which may as well be a user's file
      ".other.bin.pinfinch-77-0", "keep.bin.pinfinch-77-0"};
  for (const auto& n : stale)
    write_file(dir / n, "half a save");
  for (const auto& n : kept)
    write_file(dir / n, "not ours");
  char why[why_size] = "";
  ASSERT_EQ(save_image((dir / "keep.bin").c_str(), pattern(256).data(), 256, why), 0) << why;
  // What should be left is the look-alikes and the saved file, sorted because entries gives its
  // names sorted.
  std::vector<std::string> want = kept;
  want.push_back("keep.bin");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(dir.path()), want);
  EXPECT_EQ(read_file(dir / "keep.bin"), as_text(pattern(256)));
  for (const auto& n : kept)
    unlink((dir / n).c_str());
}

// A save's new file opened the way open (open_unnamed or open_named) opens it, in a
// child process that writes an image into it and then waits to be killed with SIGKILL,
// which no program can catch.
class save_in_progress {
public:
  save_in_progress(const std::string& target, int (*open)(const char*, mode_t, new_file&)) {
    // The pipe makes the parent wait until the child has finished writing: p[0] is the end to read
    // from, p[1] the end to write to.
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(p[0]);
      // The child keeps this object, and with it the open file, until it is killed. The kernel
      // then closes the file, as it would for a real save cut short.
      new_file f;
      const int r = open(target.c_str(), 0644, f);
      char said = r == 1 ? 'u' : 'e'; // no unnamed files here, or a failure
      // 'w' is said only after all 256 bytes went in; a short write counts as a failure.
      if (r == 0 && write(f.fd, pattern(256).data(), 256) == 256) said = 'w';
      // _exit ends the child without running exit handlers or flushing buffers copied from the
      // parent, which would otherwise act or print twice.
      if (write(p[1], &said, 1) != 1) _exit(1);
      // The child must not return from the constructor, or it would run the rest of the test as a
      // second copy. pause comes back after a caught signal, hence the loop.
      for (;;)
        pause();
    }
    // The parent gives up its own writing end. If it kept it, a child that died without a word
    // would leave the read below waiting for ever; closed, the read returns 0 and the result is
    // 'e'.
    close(p[1]);
    if (read(p[0], &said_, 1) != 1) said_ = 'e';
    close(p[0]);
  }
  // A failed ASSERT leaves the test early, and the child would then wait for ever if the
  // destructor did not end it.
  ~save_in_progress() { kill_it(); }
  // Two copies would hold the same process number and both try to end it.
  save_in_progress(const save_in_progress&) = delete;
  save_in_progress& operator=(const save_in_progress&) = delete;

  pid_t pid() const { return pid_; }
  // 'w' written and waiting, 'u' the file system has no unnamed files, 'e' a failure.
  char said() const { return said_; }
  void kill_it() {
    // A number of 0 or below means there is no child to end. Passed to kill, 0 would signal the
    // caller's whole process group and -1 nearly every process it may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Waits until the child is really gone, so its files are closed and their locks released
    // before the caller looks at the folder. It also leaves no zombie.
    waitpid(pid_, nullptr, 0);
    // Makes a second call do nothing, such as the destructor's after a test has called this
    // itself.
    pid_ = 0;
  }

private:
  pid_t pid_ = 0;
  char said_ = 'e';
};

// Where the file system has unnamed files, the new file has no name while it is
// written, so a save killed then leaves nothing behind.
TEST(image_files, a_save_killed_while_it_writes_leaves_no_file_behind) {
  harness::temp_dir dir;
  const std::string path = dir / "keep.bin";
  write_file(path, "the old file");
  save_in_progress save(path, open_unnamed);
  // Not every file system supports unnamed files. That is no fault of the save, so the test is
  // skipped and not failed.
  if (save.said() == 'u') GTEST_SKIP() << dir.path() << ": the file system has no unnamed files";
  ASSERT_EQ(save.said(), 'w');
  // At this moment the child has all 256 bytes written and the file open, yet the folder shows
  // only the old name.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.bin"});
  save.kill_it();
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.bin"});
  EXPECT_EQ(read_file(path), "the old file");
}

// Where it has none, the new file has its temporary name from the start: another save
// meanwhile leaves it to its running save, and once that save is killed the next save
// to the same file removes it.
TEST(image_files, a_temporary_file_stays_while_its_save_runs_and_goes_after_a_kill) {
  harness::temp_dir dir;
  const std::string path = dir / "keep.bin";
  write_file(path, "the old file");
  save_in_progress save(path, open_named);
  ASSERT_EQ(save.said(), 'w');
  // The name carries the child's process number, as the child opened the file, and 0 as its
  // counter. It stands first because '.' sorts before 'k'.
  const std::vector<std::string> both = {".keep.bin.pinfinch-" + std::to_string(save.pid()) + "-0",
                                         "keep.bin"};
  EXPECT_EQ(entries(dir.path()), both);
  char why[why_size] = "";
  // This save runs in the test's own process while the child still holds its file. It must succeed
  // and leave the child's file alone.
  ASSERT_EQ(save_image(path.c_str(), pattern(128).data(), 128, why), 0) << why;
  EXPECT_EQ(entries(dir.path()), both) << "a running save's file was taken away";
  save.kill_it();
  // The kill alone removes nothing, so the file is still there; clearing it away is the work of
  // the next save.
  EXPECT_EQ(entries(dir.path()), both);
  ASSERT_EQ(save_image(path.c_str(), pattern(256).data(), 256, why), 0) << why;
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.bin"});
  EXPECT_EQ(read_file(path), as_text(pattern(256)));
}

TEST(image_files, writability_is_checked_without_leaving_anything) {
  harness::temp_dir dir;
  write_file(dir / "plain", "x");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  // An empty reason marks a path that can be written. "plain/x.bin" uses a regular file as a
  // folder, so the system says "Not a directory" and not "No such file or directory".
  const std::pair<std::string, std::string> cases[] = {
      {dir / "new.bin", ""},
      {dir / "plain", ""},
      {dir / "sub", "Is a directory"},
      {dir / "none/x.bin", "cannot create a file in its folder: No such file or directory"},
      {dir / "plain/x.bin", "cannot create a file in its folder: Not a directory"},
      {dir / "fifo", "not a regular file, which a save would replace"},
  };
  for (const auto& [path, want] : cases) {
    char why[why_size] = "";
    EXPECT_EQ(check_writable(path.c_str(), why), want.empty() ? 0 : -1) << path;
    // After a success the content of why is not looked at; only the returned 0 counts.
    EXPECT_EQ(std::string(want.empty() ? "" : why), want) << path;
  }
  // "new.bin" was found writable but is not in the list, so the check left no file under that name
  // and no temporary one.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"fifo", "plain", "sub"}));
  EXPECT_EQ(read_file(dir / "plain"), "x");
  rmdir((dir / "sub").c_str());
}

// --- The system's calls failing under a save -----------------------------------------

// Each failure a save meets is reported with its step and the system's reason, and the
// file keeps its old bytes; no temporary file stays. The failures come from the stand-ins
// of store_shim.cpp, or from the file system itself where it can be made to refuse.
TEST(failing_calls, each_failure_is_reported_and_the_old_file_kept) {
  struct failure {
    const char* name;
    void (*arm)(int err);
    int err;
    std::string why;
  };
  const failure failures[] = {
      {"the flush to disk", shim::fail_fsync, EIO, "cannot flush to disk: Input/output error"},
      {"the link of the unnamed file to its temporary name", shim::fail_linkat, EPERM,
       "cannot replace: Operation not permitted"},
      {"the rename onto the file", shim::fail_rename, EXDEV,
       "cannot replace: Invalid cross-device link"},
  };
  for (const failure& f : failures) {
    SCOPED_TRACE(f.name);
    harness::temp_dir dir;
    const std::string path = dir / "keep.bin";
    write_file(path, "the old file\n");
    f.arm(f.err);
    char why[why_size] = "";
    const int r = save_image(path.c_str(), pattern(256).data(), 256, why);
    f.arm(0);
    EXPECT_EQ(r, -1) << "the save said it was done";
    EXPECT_EQ(std::string(why), f.why);
    EXPECT_EQ(read_file(path), "the old file\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.bin"});
  }
}

// An immutable file (chattr +i) cannot be renamed over, even by root: the save says so,
// where "Saved" would stand over a file that was not replaced.
TEST(failing_calls, an_immutable_file_is_not_replaced_and_the_save_says_so) {
  harness::temp_dir dir;
  const std::string path = dir / "keep.bin";
  write_file(path, "the old file\n");
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
    const int e = errno;
    close(fd);
    GTEST_SKIP() << "the file cannot be made immutable here: " << std::strerror(e);
  }
  char why[why_size] = "";
  const int r = save_image(path.c_str(), pattern(128).data(), 128, why);
  flags &= ~FS_IMMUTABLE_FL;
  ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
  close(fd);
  EXPECT_EQ(r, -1) << "the save said it was done";
  EXPECT_EQ(std::string(why), "cannot replace: Operation not permitted");
  EXPECT_EQ(read_file(path), "the old file\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.bin"});
}

// The new file's bytes reach the disk before it takes the file's name, and the folder's
// entry for that name after: a crash at any moment leaves the old file or the whole new one.
TEST(failing_calls, the_file_is_flushed_before_the_rename_and_its_folder_after) {
  harness::temp_dir dir;
  const std::string path = dir / "keep.hex";
  write_file(path, "the old file\n");
  shim::clear_calls();
  char why[why_size] = "";
  ASSERT_EQ(save_image(path.c_str(), pattern(256).data(), 256, why), 0) << why;
  std::vector<std::string> made;
  for (const auto& c : shim::calls())
    if (c != "linkat") made.push_back(c); // only where the file had no name
  EXPECT_EQ(made, (std::vector<std::string>{"fsync file", "rename", "fsync folder"}));
}

// The temporary name another save of this process holds (its lock taken, as a running
// save's is) is no name for this one: it takes the next, and the other file stays as it
// is. Taken as its own, the other save's bytes would replace the file.
TEST(failing_calls, a_temporary_name_in_use_is_passed_over) {
  harness::temp_dir dir;
  const std::string path = dir / "keep.bin";
  write_file(path, "the old file\n");
  const std::string taken = dir / (".keep.bin.pinfinch-" + std::to_string(getpid()) + "-0");
  write_file(taken, "another save's bytes\n");
  const int held = open(taken.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  char why[why_size] = "";
  const int r = save_image(path.c_str(), pattern(256).data(), 256, why);
  close(held);
  ASSERT_EQ(r, 0) << why;
  EXPECT_EQ(read_file(path), as_text(pattern(256)));
  EXPECT_EQ(read_file(taken), "another save's bytes\n");
  unlink(taken.c_str());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.bin"});
}

// A new file keeps its lock until it has the file's name: another save to the same file
// that clears away the temporary files of dead saves in the instant before the rename
// leaves it alone, and the rename succeeds. Both ways of making the new file.
TEST(failing_calls, a_new_file_is_locked_until_the_rename) {
  const std::pair<const char*, int (*)(const char*, mode_t, new_file&)> openers[] = {
      {"unnamed", open_unnamed}, {"named", open_named}};
  for (const auto& [name, opener] : openers) {
    SCOPED_TRACE(name);
    harness::temp_dir dir;
    const std::string path = dir / "keep.bin";
    write_file(path, "the old file\n");
    new_file f;
    const int r = opener(path.c_str(), 0644, f);
    if (r == 1) continue; // no unnamed files on this file system
    ASSERT_EQ(r, 0) << std::strerror(errno);
    ASSERT_EQ(write(f.fd, pattern(128).data(), 128), 128);
    shim::clean_up_before_rename();
    EXPECT_EQ(put_in_place(f, path.c_str()), 0) << std::strerror(errno);
    discard(f);
    EXPECT_EQ(read_file(path), as_text(pattern(128)));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.bin"});
  }
}

// Where the file system has no unnamed files the new file is locked as soon as it has its
// temporary name. A lock that another save holds (it took the name for a dead save's in
// that instant) leaves the name to that save, and the next name is taken; a file system
// without locks (ENOLCK on every call) still saves, with nothing left behind.
TEST(failing_calls, the_lock_of_a_named_new_file_decides_whether_its_name_is_taken) {
  struct lock_case {
    int err;
    int times;
    std::vector<std::string> left; // beside keep.bin; PID stands for this process's id
  };
  const lock_case cases[] = {
      {EWOULDBLOCK, 1, {".keep.bin.pinfinch-PID-0"}},
      {ENOLCK, -1, {}},
  };
  const std::string pid = std::to_string(getpid());
  for (const lock_case& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    harness::temp_dir dir;
    const std::string path = dir / "keep.bin";
    write_file(path, "the old file\n");
    shim::no_unnamed_files(true);
    shim::fail_flock(c.err, c.times);
    char why[why_size] = "";
    const int r = save_image(path.c_str(), pattern(256).data(), 256, why);
    shim::fail_flock(0);
    shim::no_unnamed_files(false);
    EXPECT_EQ(r, 0) << why;
    EXPECT_EQ(read_file(path), as_text(pattern(256)));
    std::vector<std::string> want = {"keep.bin"};
    for (std::string name : c.left)
      want.push_back(name.replace(name.find("PID"), 3, pid));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(entries(dir.path()), want);
    for (const std::string& name : entries(dir.path()))
      if (name != "keep.bin") {
        EXPECT_EQ(read_file(dir / name), "") << name << ": the other save's file was written";
        unlink((dir / name).c_str());
      }
  }
}

// --- Settings files ------------------------------------------------------------------

struct read_settings {
  // The outcome of parse_settings in plain types that EXPECT_EQ can compare and print. settings
  // and lines run side by side: entry i of one belongs to entry i of the other.
  int result;
  std::vector<std::pair<std::string, std::string>> settings; // key, value
  std::vector<int> lines;
  std::string why;
};

read_settings parse_text(const std::string& text) {
  read_settings p;
  std::vector<assignment> out;
  p.result = parse_settings(text.data(), text.size(), out, p.why);
  // Key and value are copied into strings here. After a refusal the list should be empty, so the
  // loop adds nothing.
  for (const auto& a : out) {
    p.settings.emplace_back(a.row->key, a.value);
    p.lines.push_back(a.line);
  }
  return p;
}

TEST(settings_files, take_blanks_quotes_comments_and_either_line_end) {
  const std::string text = "# beacon.conf\n"
                           "\n"
                           "call = DL1ABC-7\n"
                           "  comment\t=   \"  QRV on 144.800 \"  \r\n"
                           "TXDelay=25\r\n"
                           "   # a comment after blanks = not a setting\n"
                           "status =\n"
                           "gps-config = $GPGGA\\r\\n\n"
                           "\t \n"
                           "symbol = \"\"\"";
  // A UTF-8 byte-order mark at the start of the file is no part of its first line.
  for (const std::string start : {"", "\xEF\xBB\xBF"}) {
    const read_settings p = parse_text(start + text);
    ASSERT_EQ(p.result, 0) << p.why;
    EXPECT_EQ(p.settings, (std::vector<std::pair<std::string, std::string>>{
                              {"call", "DL1ABC-7"},
                              {"comment", "  QRV on 144.800 "},
                              {"txdelay", "25"},
                              {"status", ""},
                              {"gps-config", "$GPGGA\\r\\n"},
                              {"symbol", "\""},
                          }));
    EXPECT_EQ(p.lines, (std::vector<int>{3, 4, 5, 7, 8, 10}));
  }
  const read_settings marked = parse_text("\xEF\xBB\xBFtxdelay = 30\r\n");
  EXPECT_EQ(marked.result, 0) << marked.why;
  EXPECT_EQ(marked.settings, (std::vector<std::pair<std::string, std::string>>{{"txdelay", "30"}}));

  for (const char* empty : {"", "\n", "# nothing\n", "\r\n\r\n"}) {
    const read_settings e = parse_text(empty);
    EXPECT_EQ(e.result, 0) << e.why;
    EXPECT_TRUE(e.settings.empty());
  }
}

TEST(settings_files, every_bad_line_is_refused_with_its_number_and_nothing_is_taken) {
  const std::pair<std::string, std::string> cases[] = {
      {"call = N0CALL\ncal = N0CALL\n", "line 2: no setting 'cal'; did you mean 'call'?"},
      {"call = N0CALL\nCALL = DL1ABC\n", "line 2: call given twice (first on line 1)"},
      {"\n\ncall = N0CALL\ntxdelay = 1\ncall = DL1ABC\n",
       "line 5: call given twice (first on line 3)"},
      {"txdelay = 1\nbeacon-interval = 300\n",
       "line 2: beacon-interval ([3] Beacon interval) takes a number from 0 to 255 (0 is "
       "SmartBeaconing), not '300'"},
      {"call DL1ABC\n", "line 1: 'call DL1ABC' is not KEY = VALUE"},
      {"# header\r\n[beacon]\r\n", "line 2: '[beacon]' is not KEY = VALUE"},
      {"comment = \"" + std::string(40, 'c') + "\"\n",
       "line 1: comment ([7] Beacon comment) takes a text of at most 39 printable characters, "
       "not '" +
           std::string(40, 'c') + "'"},
      {std::string("symbol = \0\n", 11),
       "line 1: symbol ([6] Symbol id) takes one printable character, not '\\x00'"},
      {"Colour = red\n", "line 1: no setting 'Colour' (pinfinch --list-keys lists them)"},
      {"comment = Grüße\n",
       "line 1: comment ([7] Beacon comment): takes at most 39 ASCII characters; 'ü' is not one"},
      {"status = caf\xE9\n",
       "line 1: status ([9] Status text): takes at most 127 ASCII characters; '\\xE9' is not one"},
      {"symbol = \xF0\x9F\x9A\x97\n",
       "line 1: symbol ([6] Symbol id): takes one ASCII character; '\xF0\x9F\x9A\x97' is not one"},
      {"symbol = \xF0\x9F\x9A\n",
       "line 1: symbol ([6] Symbol id): takes one ASCII character; '\\xF0' is not one"},
      {"comment = \xC0\xAF\n",
       "line 1: comment ([7] Beacon comment): takes at most 39 ASCII characters; '\\xC0' is not "
       "one"},
      // Only the file's first three bytes may be a byte-order mark, and only a whole one.
      {"txdelay = 1\n\xEF\xBB\xBF"
       "call = N0CALL\n",
       "line 2: no setting '\\xEF\\xBB\\xBFcall' (pinfinch --list-keys lists them)"},
      {"\xEF\xBBtxdelay = 1\n", "line 1: no setting '\\xEF\\xBBtxdelay'; did you mean 'txdelay'?"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFtxdelay = 1\n",
       "line 1: no setting '\\xEF\\xBB\\xBFtxdelay' (pinfinch --list-keys lists them)"},
      {"comment = \"unterminated\r\n",
       "line 1: comment ([7] Beacon comment): '\"unterminated' opens a double quote and does not "
       "close it"},
  };
  for (const auto& [text, why] : cases) {
    const read_settings p = parse_text(text);
    EXPECT_EQ(p.result, -1) << text;
    EXPECT_EQ(p.why, why);
    EXPECT_TRUE(p.settings.empty()) << text;
  }
}

TEST(settings_files, are_read_whole_and_what_cannot_be_read_is_refused) {
  harness::temp_dir dir;
  write_file(dir / "beacon.conf", "call = DL1ABC-7\ntxdelay = 30\n");
  std::vector<assignment> out;
  std::string why;
  ASSERT_EQ(load_settings((dir / "beacon.conf").c_str(), out, why), 0) << why;
  // Checked with ASSERT because the lines below index into the list.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].row->key, std::string("txdelay"));
  EXPECT_EQ(out[1].value, "30");
  EXPECT_EQ(out[1].line, 2);

  // One byte over the limit of 65536. The lines are all empty, so nothing but the length can be
  // refused.
  write_file(dir / "long.conf", std::string(65537, '\n'));
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  const std::pair<std::string, std::string> cases[] = {
      {dir / "missing.conf", "No such file or directory"},
      {dir / "sub", "Is a directory"},
      {"/dev/null", "a device, not a file"},
      {dir / "long.conf", "more than 65536 bytes, too long for a settings file"},
  };
  for (const auto& [path, reason] : cases) {
    // One entry is put in before each call, so the empty list checked below shows that a failed
    // load clears what the caller had in it.
    out.assign(1, assignment{});
    EXPECT_EQ(load_settings(path.c_str(), out, why), -1) << path;
    EXPECT_EQ(why, reason);
    EXPECT_TRUE(out.empty()) << path;
  }
  rmdir((dir / "sub").c_str());
}

} // namespace
