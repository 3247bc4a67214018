// The cycle driver: banner, port, Enter, handshake attempts, image read.
#include "cycle/cycle.h"

#include "console/input.h"
#include "console/screens.h"
#include "cycle/ending.h"
#include "image/image.h"
#include "link/link.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void print_banner() {
  std::printf("\n%s\n", asterisk_rule);
  std::puts("Pinfinch programmer");
  std::puts("pinfinch " PINFINCH_VERSION
            ", the configuration programmer for Pinfinch APRS beacons");
  std::puts("From the pinfinch developers; free software, MIT License; see pinfinch(1)");
  std::printf("memver: %d\n", layout_version);
  std::printf("%s\n\n", asterisk_rule);
}

}  // namespace

void release(int fd) {
  leave_programming(fd);
  close_serial(fd);
}

void report(const char* text) {
  // A report must never read "...: Success"; a step that failed without saying
  // why is an input/output error as far as the user can tell.
  int e = errno != 0 ? errno : EIO;
  flush_output();  // keep the report after the progress lines that led to it
  std::fprintf(stderr, "%s: %s\n", text, std::strerror(e));
}

void say(const char* line) {
  std::puts(line);
  flush_output();
}

int wake_device(const char* path, int fd) {
  for (int retries = 0;; ++retries) {
    // An interrupt or a closed output: no further attempt.
    if (must_end()) {
      release(fd);
      return no_device;
    }
    say("Putting Pinfinch in programming mode...");
    if (enter_programming(fd) == 0) return fd;
    if (must_end()) {
      release(fd);
      return no_device;
    }
    std::puts("No programmable Pinfinch found");
    std::puts("Reopening serial port...");
    close_serial(fd);
    fd = init_serial(path);
    if (fd < 0) {
      report("Unable to initialize serial port");
      return no_port;
    }
    if (retries == handshake_retries) {
      release(fd);
      return no_device;
    }
    std::puts("Retrying...");
  }
}

int mainloop(const char* path) {
  print_banner();
  std::puts("Initializing serial port...");
  int fd = init_serial(path);
  if (fd < 0) {
    report("Unable to initialize serial port");
    return 1;
  }
  std::printf("Connect Pinfinch to the serial port (%s or COM1) and press Enter\n", path);
  char line[enter_limit + 1];
  flush_output();  // here, so that a failure is kept with its reason
  read_line(line, enter_limit);  // any line, or the end of input, goes on

  fd = wake_device(path, fd);
  if (fd < 0) return 1;
  say("Reading current eeprom contents...");
  if (read_eeprom(fd) != 0) {
    if (!must_end()) report("Error reading eeprom contents");
    release(fd);
    return 1;
  }
  int r = run_commands(fd);
  release(fd);
  return r;
}
