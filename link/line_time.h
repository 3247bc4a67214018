// The line's time, which the serial line, the ports over the network and the protocol
// keep and read alike: the bound of a reply, when the line will have sent what it was
// handed, how long characters take on it. Private to link/ (link/line_time.cpp).
#pragma once

#include "link/serial_port.h"

// The bound of every wait for a reply byte or echo, and what the drain before the close
// waits beyond the line's own time.
inline constexpr int reply_timeout_ms = 1000;

// The line sends what it is given one character after the other: notes that n more
// characters were handed to it.
void note_sending(serial_port& port, int n);

// The time that chars characters take on the line at speed, in milliseconds,
// rounded up.
int char_times_ms(int chars, int speed);
