// TCP connections: what both systems do alike, on the primitives of system/socket_calls.h.
#include "system/errno_kept.h"
#include "system/socket_calls.h"

#include <cerrno>

// Waits for a connect, and for the other side's end at closing, against one fixed deadline each,
// so repeated waits never extend the time.
int finish_connect(socket_handle s, deadline by) {
  for (;;) {
    const int r = wait_socket(s, true, ms_left(by));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      // A wait may return slightly early; only the clock decides ETIMEDOUT.
      if (monotonic_clock::now() < by) continue;
      errno = ETIMEDOUT;
      return -1;
    }
    return connect_outcome(s);
  }
}

void give_up(socket_handle s) {
  const errno_kept kept;
  close_now(s);
}

void close_socket(socket_handle s, int linger_ms) {
  const errno_kept kept;
  const deadline by = after_ms(linger_ms);
  if (end_sending(s) == 0) {
    uint8_t dropped[256];
    // Time out, a failure, a signal or the other side's end stops this.
    while (wait_socket(s, false, ms_left(by)) > 0 && receive_bytes(s, dropped, sizeof dropped) > 0)
      ;
  }
  close_now(s);
}
