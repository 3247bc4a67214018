// What the system's layer gives every build alike: image files and settings files
// through the file system's code (names in UTF-8, bytes as they are, line ends as
// written), and error numbers in words. Built and run on Linux and, under Wine, on
// Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "store/settings_file.h"
#include "store/store.h"
#include "system/error_words.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// UTF-8 text as the program takes it, and as the file system library takes it.
std::string utf8(const std::u8string& s) {
  return std::string(s.begin(), s.end());
}
std::u8string as_u8(const std::string& s) {
  return std::u8string(s.begin(), s.end());
}

// A folder of the test's own, removed with everything in it.
class folder {
public:
  folder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() / (std::string("pinfinch-") + info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~folder() { fs::remove_all(path_); }
  folder(const folder&) = delete;
  folder& operator=(const folder&) = delete;

  // The name in the folder, as the program takes names: UTF-8.
  std::string operator/(const std::string& name) const {
    return utf8((path_ / fs::path(as_u8(name))).u8string());
  }
  // The folder's entries, in UTF-8.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_))
      out.push_back(utf8(e.path().filename().u8string()));
    return out;
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

std::string content_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Every byte value, so that a line feed, a carriage return or a Ctrl-Z that a text
// mode would change shows.
bytes every_byte(int size) {
  bytes b(static_cast<size_t>(size));
  for (int a = 0; a < size; ++a)
    b[static_cast<size_t>(a)] = static_cast<uint8_t>(255 - a);
  return b;
}

std::string as_text(const bytes& b) {
  return std::string(b.begin(), b.end());
}

int save(const std::string& path, const bytes& b, std::string& why) {
  char w[why_size] = "";
  const int r = save_image(path.c_str(), b.data(), static_cast<int>(b.size()), w);
  why = w;
  return r;
}

TEST(image_files, are_saved_and_read_back_byte_for_byte_in_both_formats) {
  folder dir;
  for (const std::string name : {"beacon.bin", "beacon.hex"}) {
    for (int size : {128, 256}) {
      const std::string path = dir / name;
      std::string why;
      ASSERT_EQ(save(path, every_byte(size), why), 0) << why;
      image_file f{};
      char w[why_size] = "";
      ASSERT_EQ(load_image(path.c_str(), f, w), 0) << w;
      EXPECT_EQ(f.size, size);
      EXPECT_EQ(bytes(f.bytes, f.bytes + size), every_byte(size));
      const std::string text = content_of(dir.path() / fs::path(as_u8(name)));
      if (name == "beacon.bin") {
        EXPECT_EQ(text, as_text(every_byte(size)));
      } else {
        // Sixteen bytes a record and the end record, each line ended by a line feed
        // alone, as on every system.
        EXPECT_EQ(text.find('\r'), std::string::npos);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), size / 16 + 1);
        EXPECT_EQ(text.substr(text.size() - 12), ":00000001FF\n");
      }
    }
  }
  EXPECT_EQ(dir.entries().size(), 2u) << "a temporary file stayed behind";
}

TEST(image_files, take_names_in_utf8) {
  folder dir;
  const std::string name = utf8(u8"Bake-\u00e4\u00f6\u00fc-\u65e5\u672c.hex");
  std::string why;
  ASSERT_EQ(save(dir / name, every_byte(256), why), 0) << why;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
  image_file f{};
  char w[why_size] = "";
  ASSERT_EQ(load_image((dir / name).c_str(), f, w), 0) << w;
  EXPECT_EQ(bytes(f.bytes, f.bytes + 256), every_byte(256));
}

#ifdef _WIN32
constexpr bool on_windows = true;
#else
constexpr bool on_windows = false;
#endif

// Windows drops the blanks and dots that end a name: "trail.hex " is the file trail.hex,
// so a save and a load judge the name by the file it makes, a hex file. Linux keeps a name
// as it is given, which is then no .hex name, and the file holds the bytes as they are.
TEST(image_files, a_name_is_judged_by_the_file_the_system_makes_of_it) {
  const std::pair<std::string, std::string> names[] = {
      {"trail.hex ", "trail.hex"}, {"trail dot.hex.", "trail dot.hex"}, {"two.hex. .", "two.hex"}};
  for (const auto& [given, windows_file] : names) {
    SCOPED_TRACE("'" + given + "'");
    folder dir;
    const std::string file = on_windows ? windows_file : given;
    std::string why;
    ASSERT_EQ(save(dir / given, every_byte(128), why), 0) << why;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{file});
    const std::string text = content_of(dir.path() / file);
    EXPECT_EQ(text.substr(0, 1), on_windows ? ":" : std::string(1, '\xFF'));
    image_file f{};
    char w[why_size] = "";
    ASSERT_EQ(load_image((dir / given).c_str(), f, w), 0) << w;
    EXPECT_EQ(bytes(f.bytes, f.bytes + f.size), every_byte(128));
  }
}

// A name relative to a drive's current folder, "Z:beacon.bin" on Windows: the file is made
// in that folder, and nothing else stays there (a temporary name ".Z:beacon.bin..." would
// be a stream of a file ".Z"). On Linux the same name is a file of its own.
TEST(image_files, a_name_relative_to_a_drive_is_saved_in_its_folder) {
  folder dir;
  const fs::path was = fs::current_path();
  fs::current_path(dir.path());
  const std::string drive = on_windows ? fs::current_path().string().substr(0, 1) : "Z";
  std::string why;
  const int r = save(drive + ":beacon.bin", every_byte(256), why);
  fs::current_path(was);
  ASSERT_EQ(r, 0) << why;
  const std::string file = on_windows ? "beacon.bin" : drive + ":beacon.bin";
  EXPECT_EQ(dir.entries(), std::vector<std::string>{file});
  EXPECT_EQ(content_of(dir.path() / file), as_text(every_byte(256)));
}

// A save that was killed leaves its temporary file, ".NAME.pinfinch-PID-N": the next save to
// NAME removes it (a name in letters beyond ASCII too, read back from the folder's listing),
// and nothing that only looks like one.
TEST(image_files, a_stale_temporary_file_is_removed_by_the_next_save_to_its_file) {
  const std::string name = utf8(u8"B\u00e4ke.bin");
  folder dir;
  for (const std::string& stale :
       {"." + name + ".pinfinch-4194000-0", "." + name + ".pinfinch-77-12"})
    write(dir.path() / fs::path(as_u8(stale)), "half a save");
  const std::vector<std::string> kept = {"." + name + ".pinfinch-77-x", "." + name + ".pinfinch--0",
                                         ".other.bin.pinfinch-77-0"};
  for (const std::string& k : kept)
    write(dir.path() / fs::path(as_u8(k)), "not ours");
  std::string why;
  ASSERT_EQ(save(dir / name, every_byte(128), why), 0) << why;
  std::vector<std::string> want = kept;
  want.push_back(name);
  std::sort(want.begin(), want.end());
  std::vector<std::string> got = dir.entries();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST(image_files, a_save_replaces_the_old_file_whole_and_leaves_nothing_else) {
  folder dir;
  write(dir.path() / "keep.bin", std::string(300, 'x'));
  std::string why;
  ASSERT_EQ(save(dir / "keep.bin", every_byte(128), why), 0) << why;
  EXPECT_EQ(content_of(dir.path() / "keep.bin"), as_text(every_byte(128)));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"keep.bin"});
}

TEST(image_files, that_cannot_be_had_are_refused_with_the_reason_in_words) {
  folder dir;
  fs::create_directories(dir.path() / "sub");
  image_file f{};
  char w[why_size] = "";
  EXPECT_EQ(load_image((dir / "missing.hex").c_str(), f, w), -1);
  EXPECT_STREQ(w, "No such file or directory");
  EXPECT_EQ(load_image((dir / "sub").c_str(), f, w), -1);
  EXPECT_STREQ(w, "Is a directory");
  std::string why;
  EXPECT_EQ(save(dir / "sub", every_byte(128), why), -1);
  EXPECT_EQ(why, "Is a directory");
  EXPECT_EQ(save(dir / "none/x.bin", every_byte(128), why), -1);
  EXPECT_EQ(why, "cannot create a file in its folder: No such file or directory");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"sub"});
}

TEST(settings_files, are_read_alike_with_either_line_end) {
  folder dir;
  for (const char* end : {"\n", "\r\n"}) {
    SCOPED_TRACE(end[0] == '\r' ? "CR LF" : "LF");
    write(dir.path() / "beacon.conf", std::string("# beacon\n") + "call = DL1ABC-7" + end +
                                          "comment = \"QRV\"" + end + end + "txdelay = 25" + end);
    std::vector<assignment> got;
    std::string why;
    ASSERT_EQ(load_settings((dir / "beacon.conf").c_str(), got, why), 0) << why;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_STREQ(got[0].row->key, "call");
    EXPECT_EQ(got[0].value, "DL1ABC-7");
    EXPECT_EQ(got[1].value, "QRV");
    EXPECT_EQ(got[2].value, "25");
    EXPECT_EQ(got[2].line, 5);
  }
}

TEST(error_words, are_those_of_the_linux_build_for_every_number_the_program_reports) {
  const std::pair<int, const char*> words[] = {
      {EBUSY, "Device or resource busy"},
      {ETIMEDOUT, "Connection timed out"},
      {EIO, "Input/output error"},
      {EINTR, "Interrupted system call"},
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {EEXIST, "File exists"},
      {EISDIR, "Is a directory"},
      {ENOSPC, "No space left on device"},
      {EPIPE, "Broken pipe"},
  };
  for (const auto& [e, text] : words)
    EXPECT_STREQ(error_text(e), text) << e;
}

} // namespace
