// Error numbers in words on Windows.
#include "system/error_words.h"
#include "system/win32_text.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The words of the errno values the program reports and the C library of Windows
// has none or other words for: those the Linux build prints, so that a message reads
// the same on both systems.
struct words {
  int e;
  const char* text;
};
constexpr words own_words[] = {
    {EBUSY, "Device or resource busy"},
    {ETIMEDOUT, "Connection timed out"},
    {EINTR, "Interrupted system call"},
    {ELOOP, "Too many levels of symbolic links"},
    {ENAMETOOLONG, "File name too long"},
    {EOPNOTSUPP, "Operation not supported"},
    {ENOTTY, "Inappropriate ioctl for device"},
    {EILSEQ, "Invalid or incomplete multibyte or wide character"},
};

// The system's message for code, one line without its full stop's line end.
const char* system_words(unsigned long code) {
  static char text[512];
  wchar_t w[256];
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, w, sizeof w / sizeof w[0], nullptr);
  if (n == 0) {
    std::snprintf(text, sizeof text, "system error %lu", code);
    return text;
  }
  std::string s = narrow(w, static_cast<int>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  std::snprintf(text, sizeof text, "%s", s.c_str());
  return text;
}

} // namespace

const char* error_text(int e) {
  if (e >= system_error_base)
    return system_words(static_cast<unsigned long>(e - system_error_base));
  for (const words& w : own_words)
    if (w.e == e) return w.text;
  const char* t = std::strerror(e);
  if (t != nullptr && std::strncmp(t, "Unknown error", 13) != 0) return t;
  static char text[32];
  std::snprintf(text, sizeof text, "error %d", e);
  return text;
}
