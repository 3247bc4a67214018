// UTF-8 and UTF-16, as the wide-character calls of Windows take them.
#include "system/win32_text.h"

#include <windows.h>

std::wstring wide(const char* s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  if (n <= 0) return L"\xFFFD";
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  w.resize(static_cast<size_t>(n - 1)); // without the terminator
  return w;
}

std::string narrow(const wchar_t* s, int n) {
  const int k = WideCharToMultiByte(CP_UTF8, 0, s, n, nullptr, 0, nullptr, nullptr);
  if (k <= 0) return "";
  std::string out(static_cast<size_t>(k), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, n, out.data(), k, nullptr, nullptr);
  if (n < 0) out.resize(static_cast<size_t>(k - 1));
  return out;
}
