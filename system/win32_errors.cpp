// The errno that stands for a Windows system error.
#include "system/win32_errors.h"
#include "system/error_words.h"

#include <windows.h>

#include <cerrno>

// Maps Windows error codes to errno values through one table, which the opening and last-error
// helpers share.
int errno_of(unsigned long code) {
  switch (code) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND: return ENOENT;
  case ERROR_ACCESS_DENIED: return EACCES;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS: return EEXIST;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL: return ENOSPC;
  case ERROR_BROKEN_PIPE:
  case ERROR_NO_DATA:
  case ERROR_PIPE_NOT_CONNECTED: return EPIPE;
  case ERROR_SEM_TIMEOUT: return ETIMEDOUT;
  case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
  // Code 32 becomes 16777216 + 32 = 16777248; error_text subtracts the base again.
  default: return system_error_base + static_cast<int>(code);
  }
}

int errno_of_opening(unsigned long code, bool device) {
  // Tested before the table, which would give EACCES for a busy device.
  if (code == ERROR_SHARING_VIOLATION || (device && code == ERROR_ACCESS_DENIED)) return EBUSY;
  return errno_of(code);
}

int fail_with_last_error() {
  // Call this before any other system call can replace the last error.
  errno = errno_of(GetLastError());
  return -1;
}
