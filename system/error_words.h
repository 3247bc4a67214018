// The words for an error number, as the program's reports give them.
//
// Error numbers are errno values. On Windows a system error that the C library has no
// errno for is kept as system_error_base plus its code (GetLastError), and its words
// are the system's own (FormatMessage), in UTF-8; an errno value the C library of
// Windows has no words for gets those the program's Linux build prints.
#pragma once

inline constexpr int system_error_base = 1 << 24;

const char* error_text(int e);
