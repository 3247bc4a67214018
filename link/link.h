// The device link: the serial port and the programming-mode protocol.
//
// Nothing else in the program talks to the port. An exchange is strictly
// stop-and-wait: the link sends a request and takes the next byte the port
// delivers as the reply, one request in flight at a time. Every wait for a reply
// byte is bounded (reply_timeout_ms); the link never retries or resynchronises,
// which is the cycle driver's business. A transfer ends with the line quiet for a
// short window after its last reply: a byte in that window means a reply too many
// put the exchanges out of step, and the transfer fails with EIO.
//
// Wire messages (raw bytes, no framing):
//   leave burst   "$GP"                    sent 80 times, a pause, 80 times again
//   wake-up       '!'                      answered by the identification reply
//   ident reply   'P' 'F' version memver [top]   four bytes mean top = 127; a top
//                 below 127 is no usable reply; bytes after five are taken and dropped
//   read request  'R' address              answered by the byte at address
//   write request 'W' address byte         answered by an echo of byte
//
// Results: 0 success; -1 a system call failed or a reply did not come, errno
// telling why (ETIMEDOUT for a reply that did not come within the bound or a
// request the line did not take within it, EIO for a port that delivered nothing,
// EINTR for a wait given up on link_stop); 1 a refused or mismatched answer (for
// an echo that differs errno is EIO). No result is ever left with errno 0.
//
// The port is held exclusively while it is open: a lock on the open file and the
// terminal's exclusive mode, so that no other program (a terminal program, a modem
// manager probing new ports, a second pinfinch) takes the device's replies.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// Speed selector: 0 for 4800 baud, 1 for 9600 baud. Starts at 1 and flips on
// every init_serial call, so the openings of the process run 4800, 9600, 4800...
extern int baud;

// The wire trace: when on, the port code describes on standard error every opening,
// every byte sent and received with the milliseconds since the opening and the speed,
// every wait that ended without a byte, and every close (link/trace.h). Off by default.
extern bool wire_trace;

inline constexpr int reply_timeout_ms = 1000;  // per reply byte or echo
inline constexpr int ident_timeout_ms = 2000;  // for the identification reply
inline constexpr int wake_pause_us = 100000;   // after the wake-up byte
inline constexpr int leave_copies = 80;        // leave bursts per half sequence
inline constexpr int ident_max = 5;            // bytes of the long identification

// Set from a signal handler to make the link give up: a wait for the device, or a
// request waiting for room on the line, then ends at once with EINTR instead of
// going on to its deadline. The leave sequence and the drain before close are
// never cut short (each has a bound of its own), so the device is always released.
extern volatile std::sig_atomic_t link_stop;

// Flips the speed, opens path read-write, takes it for this program alone and
// puts it in raw mode at that speed; prints "Trying N baud." Returns the
// descriptor, or -1 with errno of the failed step: EBUSY when another program
// holds the port, or when path is this program's own terminal (standard input,
// output or error, or the controlling terminal), which is refused before any
// setting is changed.
// Last it asks the driver for low latency (ASYNC_LOW_LATENCY), which brings a USB
// adapter's latency timer down from 16 ms to 1 ms; a driver that refuses is used as
// it is, silently.
int init_serial(const char* path);

// Waits until what was written has been sent (for a bounded time: a line that
// has stopped taking bytes has them thrown away), puts back the serial flags that
// init_serial found, gives up the exclusive use, then closes the descriptor.
void close_serial(int fd);

// Sends the leave sequence that returns the device to normal operation; gives up
// on a line that stops taking bytes, after the sequence's own line time and the
// reply bound.
void leave_programming(int fd);

// Wakes the device and takes its identification. 0: programming mode with layout
// version 4; 1: no usable reply or another layout version.
int enter_programming(int fd);

// Judges an identification reply of n bytes (what the handshake read). Stores
// tversion, tmemver and eeprom_size and prints the identification line when the
// reply is well-formed; result as for enter_programming.
int judge_reply(const uint8_t* reply, size_t n);

// Told how far read_eeprom and write_eeprom are: (0, total) before the first
// exchange, (n, total) once n bytes are done, (-1, total) when a transfer ends
// short. Empty unless the program sets it (its progress display).
extern void (*transfer_progress)(int done, int total);

// Reads addresses 0..eeprom_size into ee_data. 0 or -1 (errno EIO for a byte after
// the last reply).
int read_eeprom(int fd);

// Writes addresses 0..eeprom_size from ee_data, checking each echo. 0, -1 or 1 (an
// echo that differs, or a byte after the last echo; errno EIO).
// each, when given, is called after every confirmed byte with its address, so that
// the caller can act between bytes without stopping the transfer.
int write_eeprom(int fd);
int write_eeprom(int fd, void (*each)(int address));
