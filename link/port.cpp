// The serial port, what every system does alike: the stop flag, moving the port, the
// choice between a serial line and a port over the network, the serial line's bounded wait
// for a byte and hand-over of bytes with their trace and the line's clock, the drain before
// the close. Each system's port code gives the primitives
// under them (link/port.h).
#include "link/port.h"
#include "link/address.h"
#include "link/network.h"
#include "link/trace.h"
#include "system/clock.h"

#include <algorithm>
#include <cerrno>

volatile std::sig_atomic_t link_stop = 0;

void serial_port::take(serial_port& other) noexcept {
  handle_ = other.handle_;
  speed_ = other.speed_;
  found_ = std::move(other.found_);
  net_ = std::move(other.net_);
  line_ = other.line_;
  other.handle_ = closed;
}

serial_port& serial_port::operator=(serial_port&& other) noexcept {
  if (this != &other) {
    release();
    take(other);
  }
  return *this;
}

// A port is a serial line or a connection over the network, told apart by its form
// when it is opened and by its connection afterwards.

opening init_serial(const char* path, int speed) {
  return port_kind_of(path) == port_kind::line ? open_line(path, speed) : open_network(path, speed);
}

void serial_port::close() {
  if (net_ != nullptr)
    close_network(*this);
  else
    close_line();
}

int read_byte(serial_port& port, uint8_t* b, int timeout_ms) {
  return port.network() != nullptr ? network_read_byte(port, b, timeout_ms)
                                   : line_read_byte(port, b, timeout_ms);
}

int send_bytes(serial_port& port, const uint8_t* bytes, size_t n, deadline by, bool stoppable) {
  return port.network() != nullptr ? network_send_bytes(port, bytes, n, by, stoppable)
                                   : line_send_bytes(port, bytes, n, by, stoppable);
}

void discard_input(const serial_port& port) {
  if (port.network() != nullptr)
    network_discard_input(port);
  else
    line_discard_input(port);
}

bool input_waiting(const serial_port& port) {
  return port.network() != nullptr ? network_input_waiting(port) : line_input_waiting(port);
}

int line_read_byte(serial_port& port, uint8_t* b, int timeout_ms) {
  const deadline by = after_ms(timeout_ms);
  // For the trace: the bytes of a burst come close together, so a first part of the
  // wait that stays quiet for trace_gap_ms ends the burst's line. It never takes more
  // than the wait's own bound, which therefore holds as without the trace.
  bool burst = wire_trace && trace_gathering();
  for (;;) {
    if (link_stop) {
      errno = EINTR;
      return -1;
    }
    // Never a wait of 0 ms: on Windows it would be a read without a bound.
    const int left = ms_left(by);
    if (left == 0) {
      if (wire_trace) trace_nothing(timeout_ms);
      errno = ETIMEDOUT;
      return -1;
    }
    const int r = wait_for_byte(port, b, burst ? std::min(left, trace_gap_ms) : left);
    if (r == 1) {
      port.line().last_heard = monotonic_clock::now();
      if (wire_trace) trace_got(*b);
      return 0;
    }
    if (r < 0 && errno == EINTR) continue; // link_stop decides
    if (r < 0) {
      if (wire_trace) trace_failed(errno);
      return -1;
    }
    if (burst) trace_burst_over();
    burst = false;
  }
}

int line_send_bytes(serial_port& port, const uint8_t* bytes, size_t n, deadline by,
                    bool stoppable) {
  size_t done = 0;
  while (done < n) {
    if (stoppable && link_stop) {
      errno = EINTR;
      return -1;
    }
    const long w = write_some(port, bytes + done, n - done);
    if (w < 0) return -1;
    if (w > 0) {
      if (wire_trace) trace_sent(bytes + done, static_cast<size_t>(w));
      done += static_cast<size_t>(w);
      note_sending(port, static_cast<int>(w));
      continue;
    }
    // The line takes nothing more for now: wait for room until the deadline.
    if (monotonic_clock::now() >= by) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (wait_for_room(port, ms_left(by)) < 0) return -1;
  }
  return 0;
}

void drain(serial_port& port) {
  const int queued = output_queued(port);
  if (queued <= 0) return;
  const int speed = port.speed();
  const deadline by = after_ms(char_times_ms(queued, speed) + reply_timeout_ms);
  const int step_ms = std::clamp(char_times_ms(8, speed), 1, 10);
  while (output_queued(port) > 0) {
    if (monotonic_clock::now() >= by) {
      drop_output(port);
      return;
    }
    pause_us(step_ms * 1000); // a signal only ends one step early
  }
}
