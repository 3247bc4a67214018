// Error numbers in words on POSIX: the C library's own.
#include "console/errors.h"

#include <cstring>

const char* error_text(int e) {
  return std::strerror(e);
}
