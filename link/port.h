// The port's own operations, shared by the protocol code of the link.
#pragma once

#include <cstddef>
#include <cstdint>

// Waits up to timeout_ms for one byte and reads it into b. 0 on success; -1 with
// errno ETIMEDOUT when nothing came in time, EIO when the port delivered nothing,
// or the errno of the failed wait or read. Retries on EINTR against a deadline on
// the monotonic clock, so signals never stretch the bound.
int read_byte(int fd, uint8_t* b, int timeout_ms);

// Hands bytes to the port. The protocol never looks at what a write returns: a
// request that was not sent shows as a reply that does not come.
void send_bytes(int fd, const uint8_t* bytes, size_t n);

// Drops whatever the device sent that nobody asked for.
void discard_input(int fd);

// The time that chars characters take on the line at the current speed, in
// milliseconds, rounded up.
int char_times_ms(int chars);
