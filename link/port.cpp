// The serial port, what every system does alike: moving and giving back the port, the
// line's clock, the arithmetic of the line time.
#include "link/port.h"
#include "link/address.h"
#include "link/network.h"
#include "system/clock.h"

#include <algorithm>

deadline after_ms(int ms) {
  return monotonic_clock::now() + std::chrono::milliseconds(ms);
}

int ms_left(deadline by) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(by - monotonic_clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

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

void note_sending(serial_port& port, int n) {
  auto& by = port.line().sent_by;
  by = std::max(by, monotonic_clock::now()) +
       std::chrono::microseconds(static_cast<long>(n) * 10'000'000L / port.speed());
}

int char_times_ms(int chars, int speed) {
  return (chars * 10 * 1000 + speed - 1) / speed;
}
