#include <cstdio>

#include "console/input.h"
#include "console/screens.h"

namespace {

constexpr const char* commands_before_status[] = {
    "0   Reread EEPROM",
    "1   Set Source address",
    "2   Set Proportional Pathing rate. A number greater than 5 disables option.",
    "3   Set Beacon interval",
    "4   Set TX delay (flags)",
    "5   Set Symbol table",
    "6   Set Symbol id",
    "7   Set Beacon comment text",
    "8   Set Beacon comment interval",
};

constexpr const char* status_command = "9   Set status text";

bool help_input_ended = false; // the help screen's wait has met the end of input

constexpr const char* commands_after_status[] = {
    "C   Set GPS Config String",
    "S   Enable SmartBeaconing",
    "D   Set Slow beacon rate (minutes)",
    "E   Set Slow speed threshold (knots)",
    "F   Set Fast beacon rate (seconds)",
    "G   Set Fast speed threshold (knots)",
    "H   Enable/Disable sending of Course and Speed",
    "I   Enable/Disable sending of Altitude (only if beacontext is short enough)",
    "P   Switch Paradigm",
    "N   Set GPS config string for enabling GGA & VTG on a Garmin GPS",
    "R   Set GPS config string for enabling VTG on a SiRF GPS",
    "Y   Set GPS config string for enabling VTG on a Sony GPS",
    "Q   Quit: leave programming mode and end the program",
};

} // namespace

void print_menu(bool with_status_text) {
  std::puts(asterisk_rule);
  std::puts("Options:");
  std::puts(dash_rule);
  for (const char* line : commands_before_status)
    std::puts(line);
  if (with_status_text) std::puts(status_command);
  for (const char* line : commands_after_status)
    std::puts(line);
  std::fputs("\nPress Enter to continue:", stdout);

  // End of input is final for this wait, as it is for a buffered stream of its own;
  // on a terminal another read would wait for a new line after the user's end of
  // file. Only this wait's own reads count: an end of input met at another prompt
  // (Ctrl-D at the connect prompt) leaves every help screen waiting as before.
  if (help_input_ended) return;
  // One line, whatever its length: the line reader drops what is past its limit,
  // up to and including the line end, so none of it reaches the command loop.
  char line[enter_limit + 1];
  read_line(line, enter_limit);
  if (read_met_end()) help_input_ended = true;
}
