// The store's calls to the system on Windows, seen through stand-ins that this test links in
// place of kernel32's: it defines the import pointers (__imp_NAME) that the store's calls go
// through, so the linker takes these, which record each call and make the real one. A save
// flushes its new file to the disk (FlushFileBuffers) before that file takes the name, and
// the rename replaces the old file and goes to the disk before it returns
// (MOVEFILE_REPLACE_EXISTING, MOVEFILE_WRITE_THROUGH).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <filesystem>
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

} // namespace
