// The port operations of link/port.h for a port over the network (link/network.cpp):
// rfc2217://HOST:PORT, a Telnet Com Port Control server that sets its line to the
// speed asked, and socket://HOST:PORT, a plain TCP connection to a line that keeps the
// speed its server gave it. link/port.cpp picks these or the serial line's.
//
// Opening connects within connect_timeout_ms. Over RFC 2217 the program then offers
// COM-PORT-OPTION and asks for binary transmission and suppress-go-ahead both ways;
// the server must agree to COM-PORT-OPTION within ack_timeout_ms, and then acknowledge
// the speed (exactly the one asked), 8 data bits, no parity, one stop bit and no flow
// control within the same bound. The modem lines are never touched. A socket:// server
// that opens with telnet negotiation is a telnet port, refused before anything is sent.
// A server that answers a connection with "Port already in use" and ends it holds its
// line for another client: EBUSY, as a local port another program holds.
//
// Reads wait the link's own bound plus the round trip that the connection measured;
// the input is discarded on the server's side too (PURGE-DATA) before it is discarded
// here. The close waits until the line has had the time to send every byte handed to
// it (at the speed in force) and the round trip on top, so that the leave sequence
// reaches the device before the connection ends.
#pragma once

#include "link/serial_port.h"
#include "system/clock.h"

#include <cstddef>
#include <cstdint>

inline constexpr int connect_timeout_ms = 5000;
inline constexpr int ack_timeout_ms = 3000;

opening open_network(const char* port, int speed);
int network_read_byte(serial_port& port, uint8_t* b, int timeout_ms);
int network_send_bytes(serial_port& port, const uint8_t* bytes, size_t n, deadline by,
                       bool stoppable);
void network_discard_input(const serial_port& port);
bool network_input_waiting(const serial_port& port);
void close_network(serial_port& port);
