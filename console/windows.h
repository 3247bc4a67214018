// What the Windows sources of the program share: UTF-8 names as the wide-character
// calls take them, and the errno that stands for a system error.
#pragma once

#include <string>

// The UTF-8 text s as UTF-16 for the wide-character calls; bytes that are no UTF-8
// become U+FFFD, so that such a name is refused by the system, not taken for another.
std::wstring wide(const char* s);

// UTF-16 text as UTF-8.
std::string narrow(const wchar_t* s, int n = -1);

// The errno for a system error code: the C library's number where one means the same
// (ENOENT for a file or a path not found, EACCES, EEXIST, ENOSPC, EPIPE for a pipe
// without a reader, ETIMEDOUT),
// else system_error_base plus the code, which error_text gives the system's words for.
int errno_of(unsigned long code);

// Sets errno for GetLastError() and returns -1.
int fail_with_last_error();
