// Error numbers in words on POSIX: the C library's own.
#include "system/error_words.h"

#include <cstring>

const char* error_text(int e) {
  return std::strerror(e);
}
