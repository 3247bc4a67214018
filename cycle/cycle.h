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

// One cycle on the port at path. 1 when the cycle ends; 0 when standard input
// ended at a prompt of the command loop, after which the program stops.
int mainloop(const char* path);

// The handshake attempts on the open port fd: up to eleven, the port reopened at
// the other speed after each failed one, with the progress lines of a cycle.
// Returns the descriptor of the port with the device in programming mode, or one
// of the two values below; either way no port is open then.
inline constexpr int no_port = -1;    // a reopening failed; reported
inline constexpr int no_device = -2;  // the eleventh attempt failed, or an interrupt
                                      // came; device released
int wake_device(const char* path, int fd);

// Returns the device to normal operation and closes the port once the leave
// sequence has been sent.
void release(int fd);

// Writes the whole of ee_data to the device, "Writing eeprom contents..." first. A
// first interrupt lets the write run to its end; a failure is reported ("Error
// writing eeprom"). False when it failed or the program must end before it began.
bool write_image(int fd);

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
