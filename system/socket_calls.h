// The system's part of the TCP connections, behind system/sockets.h: for system/ alone.
// Each system has a source of its own (system/sockets_posix.cpp, sockets_win32.cpp);
// what both do alike is in system/sockets.cpp.
#pragma once

#include "system/clock.h"
#include "system/sockets.h"

// --- What both systems share (system/sockets.cpp) -----------------------------------

// Waits for a non-blocking connect on s to end by the deadline; 0 connected, -1 with
// errno (ETIMEDOUT when the time ran out).
int finish_connect(socket_handle s, deadline by);

// Closes s without replacing errno: the caller reports the step that failed.
void give_up(socket_handle s);

// --- Each system's own -------------------------------------------------------------

// How the connect that s was ready after ended: 0 connected, -1 with errno (the
// connect's own failure, or that of asking for it).
int connect_outcome(socket_handle s);

// Ends what s sends (the other side reads the end of the connection after the bytes
// handed over); 0, or -1 with errno.
int end_sending(socket_handle s);

// Closes s at once, errno left as the system leaves it.
void close_now(socket_handle s);
