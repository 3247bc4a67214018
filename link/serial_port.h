// The device link's port: the serial port opened, held and given back.
//
// Nothing else in the program talks to the port; the protocol (link/protocol.h) speaks
// through it, and the system's own port code (link/port.h, private to link/) does what
// each system does differently.
//
// The port is held exclusively while it is open: a lock on the open file and the
// terminal's exclusive mode, so that no other program (a terminal program, a modem
// manager probing new ports, a second pinfinch) takes the device's replies.
//
// The link prints nothing (but the wire trace, when it is on): what the user sees of
// an opening or a handshake is the caller's to say.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "system/clock.h"

// The wire trace: when on, the port code describes on standard error every opening,
// every byte sent and received with the milliseconds since the opening and the speed,
// every wait that ended without a byte, and every close (link/trace.h). Off by default.
extern bool wire_trace;

// Turns the wire trace on. before_line, when given, runs before each trace line is
// written: the program gives it the flush of standard output, so that in one file with
// it (2>&1) each trace line stands after the lines printed before it.
void start_wire_trace(void (*before_line)());

// Set from a signal handler to make the link give up: a wait for the device, or a
// request waiting for room on the line, then ends at once with EINTR instead of
// going on to its deadline. The leave sequence and the drain before close are
// never cut short (each has a bound of its own), so the device is always released.
extern volatile std::sig_atomic_t link_stop;

struct opening;

// The port as the opening found it, and what the program changed on it, as the
// system keeps them: on POSIX the terminal settings, the exclusive mode (when this
// program set it) and the driver's serial flags; on Windows the device control block
// and the time-outs. Defined by the system's own port code (link/port_posix.cpp,
// link/port_win32.cpp), which alone reads it.
struct port_found;
struct port_found_free {
  void operator()(port_found* f) const;
};

// A port over the network (rfc2217://HOST:PORT or socket://HOST:PORT, link/address.h):
// the connection and what the program knows of it. Defined by link/network.cpp.
struct network_link;
struct network_link_free {
  void operator()(network_link* n) const;
};

// The name of the port used when none is given: the first serial port of the system.
extern const char* const default_port;

// An open serial port and everything the program changed on it: the system's handle
// of it (a descriptor, locked, on POSIX; a HANDLE on Windows), what the opening
// found, and the speed it runs at. It is moved, never copied, and gives itself back
// once: release() (the leave sequence, then close()) runs when its holder goes out of
// scope, however that happens.
class serial_port {
public:
  serial_port() = default;
  ~serial_port() { release(); }
  serial_port(serial_port&& other) noexcept { take(other); }
  serial_port& operator=(serial_port&& other) noexcept;
  serial_port(const serial_port&) = delete;
  serial_port& operator=(const serial_port&) = delete;

  bool is_open() const { return handle_ != closed; }
  // The descriptor (POSIX) or the HANDLE's value (Windows), for the system's own calls;
  // a port over the network, its socket.
  std::intptr_t handle() const { return handle_; }
  // The connection of a port over the network; nullptr for a serial line.
  network_link* network() const { return net_.get(); }
  int speed() const { return speed_; } // 4800 or 9600

  // The line's timing as the link has measured it: the slowest reply so far (from the
  // request handed to the port to its reply read), when a byte was last heard, and
  // when the line will have sent every byte handed to it.
  struct timing {
    int slowest_reply_ms = 0;
    monotonic_clock::time_point last_heard{};
    monotonic_clock::time_point sent_by{};
  };
  timing& line() { return line_; }
  const timing& line() const { return line_; }

  // Sends the leave sequence that returns the device to normal operation, then
  // closes. Nothing when the port is not open.
  void release();
  // Waits until what was written has been sent (for a bounded time: a line that has
  // stopped taking bytes has them thrown away), puts back the terminal settings and
  // the serial flags that the opening found (but hang-up on close stays off: dropping
  // the modem lines could reset a device), gives up the exclusive use when this
  // program took it, then closes the descriptor, errno kept. Nothing when the port is
  // not open.
  void close();

  // What the opening found, for the system's own port code.
  port_found& found() { return *found_; }

private:
  friend opening open_line(const char* path, int speed);
  friend opening open_network(const char* port, int speed);
  friend void close_network(serial_port& port);
  void take(serial_port& other) noexcept;
  // close() of a serial line, by the system's own port code.
  void close_line();

  // No descriptor is -1, and no HANDLE is INVALID_HANDLE_VALUE, also -1.
  static constexpr std::intptr_t closed = -1;
  std::intptr_t handle_ = closed;
  int speed_ = 0;
  std::unique_ptr<port_found, port_found_free> found_;
  std::unique_ptr<network_link, network_link_free> net_;
  timing line_;
};

// What an opening came to: the port, open on success; otherwise closed, with errno
// of the failed step. speed_tried tells that the opening got as far as setting the
// speed (the port may still have refused it); own_terminal that path is this
// program's own terminal (errno EBUSY), a reason of its own for the user; reason, when
// not empty, the words for a failure that errno does not tell (a server that is not
// what the port's form says, a host name that does not resolve).
struct opening {
  serial_port port;
  bool speed_tried = false;
  bool own_terminal = false;
  std::string reason;
  // A plain-language line for a failure whose system words are obscure (a name the
  // system knows with no device behind it), or empty.
  std::string advice;
};

// Opens path read-write at speed (4800 or 9600), takes it for this program alone and
// puts it in raw mode. errno EBUSY when another program holds the port (a lock on it,
// or the terminal's exclusive mode set by another program, which even a privileged
// opening respects), or when path is this program's own terminal (standard input,
// output or error, or the controlling terminal), which is refused before any setting
// is changed.
// Last it asks the driver for low latency (ASYNC_LOW_LATENCY), which brings a USB
// adapter's latency timer down from 16 ms to 1 ms; a driver that refuses is used as
// it is, silently.
// On Windows path is a port name (COM1 to COM256, in any letter case; the \\.\ prefix
// that COM10 and up need is added) or a device path as given (\\.\COM3), in UTF-8.
// Windows opens a port for one program at a time: one that another program holds is
// EBUSY too. The driver's own latency setting stays as the user set it.
// path may also be rfc2217://HOST:PORT or socket://HOST:PORT (link/address.h): the
// program then connects to that server (link/network.cpp) and, over RFC 2217, sets the
// line there to speed; over a socket:// port speed is what the line is taken to run at.
// A server that holds its line for another client is EBUSY as well.
opening init_serial(const char* path, int speed);
