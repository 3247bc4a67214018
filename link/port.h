// The port's own operations, shared by the protocol code of the link: private to link/,
// which alone includes it. The system's port code (link/port_posix.cpp,
// link/port_win32.cpp) does what differs; link/port.cpp what does not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "link/line_time.h"
#include "link/serial_port.h"
#include "system/clock.h"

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

// Waits until the line has sent what was written, for at most its line time and the
// reply bound. A line that stops taking bytes has the rest thrown away, since the close
// would otherwise wait for them too.
void drain(serial_port& port);

// --- What each system's port code gives (link/port_posix.cpp, link/port_win32.cpp) ---

// Waits up to ms, 1 or more (on Windows, at most a step of its own), for one byte and
// reads it into b: 1 when it came, 0 when nothing came in that time, -1 with errno when
// the wait or the read failed (EINTR for a signal, which the caller answers by looking
// at link_stop; EIO for a port that delivered nothing).
int wait_for_byte(serial_port& port, uint8_t* b, int ms);

// Hands up to n bytes to the port: how many it took (0 when the line takes nothing now),
// or -1 with errno.
long write_some(serial_port& port, const uint8_t* bytes, size_t n);

// Waits up to ms for the line to take bytes again; -1 with errno when the wait failed.
int wait_for_room(serial_port& port, int ms);

// The bytes handed to the port and not yet sent; -1 (POSIX) or 0 (Windows) when the
// system cannot tell.
int output_queued(const serial_port& port);

// Throws away what was handed to the port and not yet sent.
void drop_output(const serial_port& port);

// Drops whatever the device sent that nobody asked for.
void discard_input(const serial_port& port);

// Whether bytes the device sent wait unread on the port.
bool input_waiting(const serial_port& port);

// Pauses for us microseconds; on POSIX a signal ends the pause early.
void pause_us(int us);

// The operations above for a serial line (a port over the network has its own,
// link/network.h; link/port.cpp picks one or the other): the opening and the last two by
// the system's own port code, the wait and the hand-over by link/port.cpp over the
// system's primitives above.
opening open_line(const char* path, int speed);
int line_read_byte(serial_port& port, uint8_t* b, int timeout_ms);
int line_send_bytes(serial_port& port, const uint8_t* bytes, size_t n, deadline by, bool stoppable);
void line_discard_input(const serial_port& port);
bool line_input_waiting(const serial_port& port);
