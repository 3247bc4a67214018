// The device link's protocol: the handshake and the transfers of programming mode, over
// the port of link/serial_port.h.
//
// An exchange is strictly stop-and-wait: the link sends a request and takes the next byte the port
// delivers as the reply, one request in flight at a time. Every wait for a reply
// byte is bounded (reply_timeout_ms); the link never retries or resynchronises,
// which is the cycle driver's business. A transfer ends with the line quiet for a
// short window after its last reply: a byte in that window means a reply too many
// put the exchanges out of step, and the transfer fails with EIO.
//
// How long "quiet" is follows the line: the link measures how long the device's
// replies take to come and makes the quiet window three times the slowest it has
// seen on the port, never less than 30 ms (a USB adapter hands bytes over in chunks
// up to 16 ms apart; a Bluetooth link may take 40 ms and more for every reply). Every
// transfer starts on a quiet line too: what waits unread at its start is dropped,
// and a byte that comes while the link waits for quiet fails the transfer with EIO.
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
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image.h"
#include "link/serial_port.h"

inline constexpr int ident_timeout_ms = 2000; // for the identification reply
inline constexpr int wake_pause_us = 100000;  // after the wake-up byte
inline constexpr int leave_copies = 80;       // leave bursts per half sequence
inline constexpr int ident_max = 5;           // bytes of the long identification

// Sends the leave sequence that returns the device to normal operation; gives up
// on a line that stops taking bytes, after the sequence's own line time and the
// reply bound.
void leave_programming(serial_port& port);

// How a handshake went.
enum class handshake {
  programming,  // the device is in programming mode, with layout version 4
  no_reply,     // no usable identification reply
  other_layout, // a well-formed reply of a device with another layout version
};

// Wakes the device and takes its identification into id, which is changed only by a
// well-formed reply (programming or other_layout).
handshake enter_programming(serial_port& port, device_identity& id);

// Judges an identification reply of n bytes (what the handshake read), as
// enter_programming does.
handshake judge_reply(const uint8_t* reply, size_t n, device_identity& id);

// The quiet window of a transfer on port, before its first request and after its last
// reply, in milliseconds: three times the slowest reply seen on the port, never less
// than 30 ms or ten characters' line time.
int transfer_window_ms(const serial_port& port);

// Told how far a transfer is: (0, total) before the first exchange, (n, total) once n
// bytes are done, (-1, total) when a transfer ends short; total is the number of
// addresses it moves. Empty unless the program sets it (its progress display).
extern void (*transfer_progress)(int done, int total);

// Reads the addresses that img has (below img.size()), in ascending order, into
// img; its other bytes are left as they are. A transfer of its own: it starts on a
// quiet line and ends with the quiet window. 0 or -1 (errno EIO for a byte after the
// last reply); 0 at once, with nothing sent, when no address is asked for.
int read_addresses(serial_port& port, image& img, const address_set& addresses);

// read_addresses of addresses, and besides each address of to_text_end whose address below was
// read in the same transfer as a byte other than zero: the characters of a text after
// its first, as far as its terminator (the first zero byte, which is read too) and no
// further. read is given the addresses read.
int read_addresses(serial_port& port, image& img, const address_set& addresses,
                   const address_set& to_text_end, address_set& read);

// Reads addresses 0..img.size()-1 into img: read_addresses of the whole image.
int read_eeprom(serial_port& port, image& img);

// Writes the bytes of img at the addresses that img has, in ascending order,
// checking each echo. 0, -1 or 1 (an echo that differs, or a byte after the last
// echo; errno EIO); 0 at once when no address is asked for. goes_on, when given, is
// asked before every request with the address it is to write, so that the caller can
// act between bytes: false stops the write there, -1 with errno EINTR, the bytes of addresses
// below that address written and the others not sent.
int write_addresses(serial_port& port, const image& img, const address_set& addresses,
                    bool (*goes_on)(int address));

// Writes addresses 0..img.size()-1 from img: write_addresses of the whole image, whose
// goes_on is asked with the address to write, which is the bytes confirmed so far.
int write_eeprom(serial_port& port, const image& img, bool (*goes_on)(int address));
