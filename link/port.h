// The port's own operations, shared by the protocol code of the link: private to link/,
// which alone includes it. The system's port code (link/port_posix.cpp,
// link/port_win32.cpp) does what differs; link/port.cpp what does not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "link/serial_port.h"
#include "system/clock.h"

using deadline = monotonic_clock::time_point;

// The bound of every wait for a reply byte or echo, and what the drain before the close
// waits beyond the line's own time.
inline constexpr int reply_timeout_ms = 1000;

// The moment ms milliseconds from now, on the monotonic clock.
deadline after_ms(int ms);

// Waits up to timeout_ms for one byte and reads it into b, noting when it was heard.
// 0 on success; -1 with
// errno ETIMEDOUT when nothing came in time, EIO when the port delivered nothing,
// EINTR when link_stop is set, or the errno of the failed wait or read. Retries on
// EINTR against a deadline on the monotonic clock, so signals never stretch the
// bound.
int read_byte(serial_port& port, uint8_t* b, int timeout_ms);

// Hands n bytes to the port by the deadline, noting when the line will have sent
// them. 0 when the port took them all; -1
// with errno ETIMEDOUT when the line stopped taking bytes in time, EINTR when
// stoppable and link_stop is set, or the errno of the failed wait or write.
int send_bytes(serial_port& port, const uint8_t* bytes, size_t n, deadline by, bool stoppable);

// Drops whatever the device sent that nobody asked for.
void discard_input(const serial_port& port);

// Whether bytes the device sent wait unread on the port.
bool input_waiting(const serial_port& port);

// Pauses for us microseconds; on POSIX a signal ends the pause early.
void pause_us(int us);

// Milliseconds left until by, rounded up, and never below 0.
int ms_left(deadline by);

// The line sends what it is given one character after the other: notes that n more
// characters were handed to it.
void note_sending(serial_port& port, int n);

// The time that chars characters take on the line at speed, in milliseconds,
// rounded up.
int char_times_ms(int chars, int speed);

// The operations above for a serial line, by the system's own port code (a port over
// the network has its own, link/network.h; link/port.cpp picks one or the other).
opening open_line(const char* path, int speed);
int line_read_byte(serial_port& port, uint8_t* b, int timeout_ms);
int line_send_bytes(serial_port& port, const uint8_t* bytes, size_t n, deadline by, bool stoppable);
void line_discard_input(const serial_port& port);
bool line_input_waiting(const serial_port& port);
