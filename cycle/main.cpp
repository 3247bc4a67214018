// pinfinch: reads and changes the configuration of a Pinfinch APRS beacon.
#include "cycle/cycle.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

void print_usage() {
  std::printf(
      "Usage: pinfinch [PORT]\n"
      "       pinfinch -h | --help | --version\n"
      "Read and change the configuration of a Pinfinch APRS beacon on the serial port\n"
      "PORT (default %s). Connect the device, press Enter, then change one\n"
      "setting at a time; every change is written back and verified byte by byte.\n"
      "The program starts over a second after the device is lost, and ends at the\n"
      "end of standard input or on an interrupt (Ctrl-C). See pinfinch(1).\n"
      "\n"
      "  -h, --help     show this help and exit\n"
      "  --version      show the version and exit\n",
      default_port);
}

}  // namespace

int main(int argc, char** argv) {
  // Only these two words are options; anything else is the port path.
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    print_usage();
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("pinfinch " PINFINCH_VERSION);
    return 0;
  }
  for (;;) {
    if (mainloop(argc, argv) == 0) return 0;
    std::fflush(stdout);
    sleep(1);
  }
}
