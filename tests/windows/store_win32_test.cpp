// The store's calls to the system on Windows, seen through stand-ins that this test links in
// place of kernel32's: it defines the import pointers (__imp_NAME) that the store's calls go
// through, so the linker takes these, which record each call and make the real one. A save
// flushes its new file to the disk (FlushFileBuffers) before that file takes the name, and
// the rename replaces the old file and goes to the disk before it returns
// (MOVEFILE_REPLACE_EXISTING, MOVEFILE_WRITE_THROUGH).
//
// An image file may be a named pipe, whose writer takes as long as it likes: it is read
// to its end, and the wait for its bytes ends once file_stop is set.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "store/store.h"

namespace {

namespace fs = std::filesystem;

struct call {
  std::string what;  // "flush" or "move"
  std::wstring file; // the file's name, without its folder
  DWORD flags = 0;   // of a move
};
std::vector<call> calls;

// kernel32's own function of that name, as the type F of its pointer (through void (*)(),
// the type that a cast between function types goes by without a warning).
template <typename F> F real(const char* name) {
  const FARPROC f = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name);
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(f));
}

std::wstring base_of(const std::wstring& path) {
  const size_t at = path.find_last_of(L"\\/");
  return at == std::wstring::npos ? path : path.substr(at + 1);
}

BOOL WINAPI flush_seen(HANDLE h) {
  wchar_t name[MAX_PATH * 2] = L"";
  const DWORD n = GetFinalPathNameByHandleW(h, name, MAX_PATH * 2, FILE_NAME_NORMALIZED);
  calls.push_back({"flush", n > 0 ? base_of(name) : L"?"});
  return real<BOOL(WINAPI*)(HANDLE)>("FlushFileBuffers")(h);
}

BOOL WINAPI move_seen(LPCWSTR from, LPCWSTR to, DWORD flags) {
  calls.push_back({"move", base_of(from), flags});
  return real<BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD)>("MoveFileExW")(from, to, flags);
}

} // namespace

extern "C" {
BOOL(WINAPI* __imp_FlushFileBuffers)(HANDLE) = flush_seen;
BOOL(WINAPI* __imp_MoveFileExW)(LPCWSTR, LPCWSTR, DWORD) = move_seen;
}

namespace {

TEST(save, flushes_the_new_file_then_renames_it_written_through) {
  const fs::path dir = fs::temp_directory_path() / "pinfinch-store-calls";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::vector<uint8_t> image(256, 0x5A);
  for (const char* name : {"beacon.bin", "beacon.hex"}) {
    SCOPED_TRACE(name);
    calls.clear();
    char why[why_size] = "";
    const std::string path = (dir / name).string();
    ASSERT_EQ(save_image(path.c_str(), image.data(), 256, why), 0) << why;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "flush");
    EXPECT_EQ(calls[1].what, "move");
    // The file flushed is the one renamed: the temporary file beside the target.
    EXPECT_EQ(calls[0].file, calls[1].file);
    EXPECT_EQ(calls[1].file.rfind(L"." + fs::path(name).wstring() + L".pinfinch-", 0), 0u);
    EXPECT_EQ(calls[1].flags,
              static_cast<DWORD>(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  }
  fs::remove_all(dir);
}

// A named pipe of this test, its writing end, which an image file's read connects to.
class image_pipe {
public:
  explicit image_pipe(const char* what)
      : name_("\\\\.\\pipe\\pinfinch-test-" + std::to_string(GetCurrentProcessId()) + "-" + what),
        h_(CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                            large_image, large_image, 0, nullptr)) {}
  ~image_pipe() { close(); }
  image_pipe(const image_pipe&) = delete;
  image_pipe& operator=(const image_pipe&) = delete;

  const std::string& name() const { return name_; }
  bool made() const { return h_ != INVALID_HANDLE_VALUE; }
  // Waits for the reader's connection.
  bool connected() {
    return ConnectNamedPipe(h_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
  }
  bool write(const uint8_t* bytes, DWORD n) {
    DWORD written = 0;
    return WriteFile(h_, bytes, n, &written, nullptr) && written == n;
  }
  // Waits until the reader has read everything written.
  bool read_through() { return FlushFileBuffers(h_); }
  // The writer's end: the reader's, once it has read what was written.
  void close() {
    if (h_ == INVALID_HANDLE_VALUE) return;
    FlushFileBuffers(h_);
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

private:
  std::string name_;
  HANDLE h_;
};

struct loaded {
  int result;
  std::string why;
  image_file f;
};

std::future<loaded> load_in_turn(const std::string& path) {
  return std::async(std::launch::async, [path] {
    loaded l{};
    char why[why_size] = "";
    l.result = load_image(path.c_str(), l.f, why);
    l.why = why;
    return l;
  });
}

constexpr auto generous = std::chrono::seconds(10);

TEST(image_pipe, is_read_to_its_writers_end_in_the_parts_it_comes_in) {
  std::future<loaded> load; // made before the pipe, so that the pipe's end ends its read
  image_pipe pipe("parts");
  ASSERT_TRUE(pipe.made()) << GetLastError();
  load = load_in_turn(pipe.name());
  ASSERT_TRUE(pipe.connected()) << GetLastError();
  std::vector<uint8_t> image(256);
  for (size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<uint8_t>(255 - i);
  ASSERT_TRUE(pipe.write(image.data(), 100)) << GetLastError();
  ASSERT_TRUE(pipe.write(image.data() + 100, 156)) << GetLastError();
  pipe.close();
  ASSERT_EQ(load.wait_for(generous), std::future_status::ready);
  const loaded l = load.get();
  ASSERT_EQ(l.result, 0) << l.why;
  ASSERT_EQ(l.f.size, 256);
  EXPECT_EQ(std::vector<uint8_t>(l.f.bytes, l.f.bytes + 256), image);
}

// The writer sends a part and then nothing: the read of the rest waits until the stop.
TEST(image_pipe, whose_writer_goes_silent_is_given_up_at_the_stop) {
  std::future<loaded> load; // made before the pipe, so that the pipe's end ends its read
  image_pipe pipe("stop");
  ASSERT_TRUE(pipe.made()) << GetLastError();
  load = load_in_turn(pipe.name());
  ASSERT_TRUE(pipe.connected()) << GetLastError();
  const std::vector<uint8_t> part(100, 0x5A);
  ASSERT_TRUE(pipe.write(part.data(), 100)) << GetLastError();
  ASSERT_TRUE(pipe.read_through()) << GetLastError();
  file_stop = 1;
  const bool ended = load.wait_for(generous) == std::future_status::ready;
  pipe.close(); // a read still waiting ends here, at the pipe's end
  const loaded l = load.get();
  file_stop = 0;
  ASSERT_TRUE(ended) << "the read went on waiting after the stop";
  EXPECT_EQ(l.result, -1);
  EXPECT_EQ(l.why, "Interrupted system call");
}

} // namespace
