// Windows' refusals of an opening as the program reports them: a port held by another
// program is busy, a file the user may not open is a permission, a name with nothing
// behind it is not found.
#include <gtest/gtest.h>

#include <cerrno>

#include <windows.h>

#include "system/error_words.h"
#include "system/win32_errors.h"

namespace {

TEST(opening_refusals, are_busy_only_for_a_port_and_keep_their_own_words_else) {
  struct refusal {
    unsigned long code;
    bool device;
    int want;
  };
  const refusal cases[] = {
      {ERROR_ACCESS_DENIED, true, EBUSY},
      {ERROR_ACCESS_DENIED, false, EACCES},
      {ERROR_SHARING_VIOLATION, true, EBUSY},
      {ERROR_SHARING_VIOLATION, false, EBUSY},
      {ERROR_FILE_NOT_FOUND, true, ENOENT},
      {ERROR_PATH_NOT_FOUND, false, ENOENT},
      {ERROR_INVALID_FUNCTION, true, system_error_base + 1},
  };
  for (const refusal& r : cases)
    EXPECT_EQ(errno_of_opening(r.code, r.device), r.want) << r.code << " device " << r.device;
  EXPECT_STREQ(error_text(errno_of_opening(ERROR_ACCESS_DENIED, false)), "Permission denied");
}

} // namespace
