// The cycle driver: banner, connection, command loop.
#include "cycle/cycle.h"

#include "console/screens.h"

#include <cstdio>

namespace {

void print_banner() {
  std::printf("\n%s\n", asterisk_rule);
  std::puts("Pinfinch programmer");
  // PINFINCH_VERSION must expand to a string literal, as the compiler joins it to the text on
  // either side.
  std::puts("pinfinch " PINFINCH_VERSION
            ", the configuration programmer for Pinfinch APRS beacons");
  std::puts("From the pinfinch developers; free software, MIT License; see pinfinch(1)");
  std::printf("memver: %d\n", layout::version);
  std::printf("%s\n\n", asterisk_rule);
}

} // namespace

int run_cycle(const char* path, speed_plan& speeds) {
  print_banner();
  // Local to this call, so each cycle starts with a fresh connection, destroyed on either return,
  // after run_commands has given its status.
  connection c;
  if (reach_and_read(path, speeds, caller::cycle, c) != reached::image) return 1;
  return run_commands(c);
}
