// Cycle control: the endless sequence of cycles and the command loop inside one.
//
// A cycle prints the banner, opens the port, waits for Enter, makes up to eleven
// handshake attempts (reopening the port at the other speed after each failure),
// reads the image and runs the command loop. Every way a cycle ends leaves the
// device in normal mode when a port is open and closes the port; main starts the
// next cycle a second later.
#pragma once

#include <cstdint>

inline constexpr const char* default_port = "/dev/ttyS0";
inline constexpr int handshake_retries = 10;  // eleven attempts in all

// One cycle. 1 when the cycle ends; 0 when standard input ended at a prompt of the
// command loop, after which the program stops.
int mainloop(int argc, char** argv);

// The command loop on the open port, after the image has been read. 1 after a
// failed transfer has been reported; 0 at the end of standard input.
int run_commands(int fd);

// A typed number: its value modulo 256, and whether it is greater than 5.
struct number {
  uint8_t low;
  bool above_five;
};

// Leading white space, one optional sign, decimal digits up to the first other
// character; no digits give 0. Any number of digits is safe.
number parse_number(const char* text);

// Reports a failure that ends a cycle on standard error: "TEXT: description".
void report(const char* text);

// Prints a progress line and shows it at once, since a wait on the device follows.
void say(const char* line);
