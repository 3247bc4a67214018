// pinfinch: reads and changes the configuration of a Pinfinch APRS beacon.
#include "cycle/cycle.h"
#include "cycle/options.h"

#include <cstdio>
#include <unistd.h>

namespace {

void print_usage() {
  print_synopsis(stdout);
  std::printf(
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
  command_line cl;
  if (parse_options(argc, argv, cl) != 0) return 2;
  const char* port = cl.port != nullptr ? cl.port : default_port;
  switch (cl.mode) {
    case run_mode::help:
      print_usage();
      return 0;
    case run_mode::version:
      std::puts("pinfinch " PINFINCH_VERSION);
      return 0;
    default:
      break;
  }
  for (;;) {
    if (mainloop(port) == 0) return 0;
    std::fflush(stdout);
    sleep(1);
  }
}
