// UTF-8 names as the wide-character calls of Windows take them, and their text back.
#pragma once

#include <string>

// The UTF-8 text s as UTF-16 for the wide-character calls; bytes that are no UTF-8
// become U+FFFD, so that such a name is refused by the system, not taken for another.
std::wstring wide(const char* s);

// UTF-16 text as UTF-8.
std::string narrow(const wchar_t* s, int n = -1);
