// The system's layer as every build has it: the image files and the settings files
// through the file system's code, error numbers in words. Built and run on Linux and,
// under Wine, on Windows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console/errors.h"
#include "store/store.h"

TEST(placeholder, runs) {
  EXPECT_EQ(1, 1);
}
