// A test that does not apply to the program under test ends before it starts, with the
// reason and the status that CTest counts as skipped (77): CTest sets PINFINCH_SKIP
// for it (tests/wine/skips.cmake).
#include <cstdio>
#include <cstdlib>

namespace {

const bool skipped = [] {
  const char* why = std::getenv("PINFINCH_SKIP");
  if (why == nullptr || *why == '\0') return false;
  std::printf("Skipped: %s\n", why);
  std::fflush(stdout);
  std::_Exit(77);
}();

} // namespace
