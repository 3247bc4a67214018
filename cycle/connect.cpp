// Reaching the device: opening, the prompt to connect, the handshake attempts, the read.
#include "cycle/connect.h"

#include "console/input.h"
#include "console/messages.h"
#include "cycle/ending.h"

#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

// The handshake attempts on the open port in c: up to eleven, the port reopened at
// the next speed after each failed one. reached::image once the device is awake.
reached wake_device(const char* path, speed_plan& speeds, connection& c) {
  for (int retries = 0;; ++retries) {
    // An interrupt or a closed output: no further attempt.
    if (must_end()) return reached::no_device;
    say("Putting Pinfinch in programming mode...");
    if (identify_device(c.port, c.id) == handshake::programming) return reached::image;
    if (must_end()) return reached::no_device;
    say("No programmable Pinfinch found");
    say("Reopening serial port...");
    c.port.close();
    c.port = open_port(path, speeds);
    if (!c.port.is_open()) {
      report("Unable to initialize serial port");
      return reached::no_port;
    }
    if (retries == handshake_retries) return reached::no_device;
    say("Retrying...");
  }
}

// An image file holds 128 or 256 bytes; nothing else could be kept or compared.
bool fits_a_file(int size) { return size == layout::small_size || size == layout::large_size; }

}  // namespace

serial_port open_port(const char* path, speed_plan& speeds) {
  const int speed = speeds.next();
  opening o = init_serial(path, speed);
  if (o.speed_tried) {
    const int e = errno;
    say_format("Trying %d baud.", speed);
    errno = e;
  }
  return std::move(o.port);
}

handshake identify_device(serial_port& port, device_identity& id) {
  const handshake h = enter_programming(port, id);
  if (h == handshake::no_reply) return h;
  say_format("Pinfinch ver: %d memver: %d in programming mode", id.version, id.memver);
  if (h == handshake::other_layout) say("Cannot handle this memver!");
  return h;
}

reached connect_device(const char* path, speed_plan& speeds, bool ask_for_device,
                       bool only_file_sizes, connection& c) {
  say("Initializing serial port...");
  c.port = open_port(path, speeds);
  if (!c.port.is_open()) {
    report("Unable to initialize serial port");
    return reached::no_port;
  }
  if (ask_for_device) {
    std::printf("Connect Pinfinch to the serial port (%s or COM1) and press Enter\n", path);
    char line[enter_limit + 1];
    flush_output();                // here, so that a failure is kept with its reason
    read_line(line, enter_limit);  // any line, or the end of input, goes on
  }
  const reached woken = wake_device(path, speeds, c);
  if (woken != reached::image) return woken;
  if (only_file_sizes && !fits_a_file(c.id.size)) return reached::other_size;
  say("Reading current eeprom contents...");
  c.img = image(c.id.size);
  if (read_eeprom(c.port, c.img) != 0) {
    if (!must_end()) report("Error reading eeprom contents");
    return reached::no_image;
  }
  return reached::image;
}
