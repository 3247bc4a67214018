// TCP connections, as the system gives them: POSIX sockets (system/sockets_posix.cpp) or
// Winsock (system/sockets_win32.cpp), with what both do alike (the wait for a connect,
// the close) in system/sockets.cpp. The network ports of the link use nothing else of
// the system's network calls.
//
// Every socket is non-blocking, and every wait is bounded: a connection is either made
// by its deadline or given up, and the link's reads and writes wait for readiness with
// the bounds of the exchanges. Results are 0 or a count on success and -1 with errno
// on failure (ECONNREFUSED, ETIMEDOUT, ECONNRESET, EPIPE, EAGAIN for "not now",
// EINTR for a wait a signal ended; on Windows the error codes that have no errno are
// system_error_base plus the code, as everywhere in the program).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A connected socket: a descriptor on POSIX, a SOCKET on Windows; no_socket is none.
using socket_handle = std::intptr_t;
inline constexpr socket_handle no_socket = -1;

// Connects to host (a name, an IPv4 address or an IPv6 address without brackets) at
// service (a port number in digits) by trying its addresses in turn until one accepts,
// all within timeout_ms. The socket is non-blocking, with Nagle's delay off (every
// request is a few bytes that must go at once). no_socket on failure, with errno of the
// last address tried; a name that does not resolve leaves errno ENOENT and the
// resolver's words in *why (empty otherwise).
socket_handle connect_tcp(const std::string& host, const std::string& service, int timeout_ms,
                          std::string* why);

// Waits up to timeout_ms until s can be read (bytes, the end of the connection or an
// error wait there), or written when for_writing. 1 ready, 0 not within the time,
// -1 with errno (EINTR for a signal).
int wait_socket(socket_handle s, bool for_writing, int timeout_ms);

// Reads up to n bytes that wait on s. The count (1 or more), 0 at the end of the
// connection, or -1 with errno (EAGAIN when nothing waits).
long receive_bytes(socket_handle s, uint8_t* to, size_t n);

// Hands up to n bytes to s, never with a signal for a connection the other side has
// closed. The count taken, or -1 with errno (EAGAIN when s takes nothing now, EPIPE or
// ECONNRESET for a connection gone).
long give_bytes(socket_handle s, const uint8_t* from, size_t n);

// Closes s: what was handed to it still goes out, then the end of the connection, and
// what the other side still sends is dropped until it ends the connection too, for at
// most linger_ms. (Closed with bytes unread, a socket is reset, and a reset may throw
// away what the other side has not read yet.) errno is left as it was.
void close_socket(socket_handle s, int linger_ms);
