// Reaching the device: opening, the prompt to connect, the handshake attempts, the read.
#include "cycle/connect.h"

#include "console/input.h"
#include "console/messages.h"
#include "cycle/ending.h"
#include "system/errno_kept.h"
#include "system/error_words.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Says why the port at path could not be had, in the caller's form.
void report_opening(const opening& o, const char* path, caller who) {
  const char* text = "Unable to initialize serial port";
  // EBUSY would send the user looking for another program that holds the port.
  const char* why = o.own_terminal ? "it is the terminal pinfinch runs in" : nullptr;
  if (who == caller::one_shot)
    complain_format(path, "%s: %s", text, why != nullptr ? why : error_text(errno));
  else if (why != nullptr)
    alert("%s: %s", text, why);
  else
    report(text);
}

// The handshake attempts on the open port in c: up to eleven, the port reopened at
// the next speed after each failed one. reached::image once the device is awake.
reached wake_device(const char* path, speed_plan& speeds, caller who, connection& c) {
  for (int retries = 0;; ++retries) {
    // An interrupt or a closed output: no further attempt.
    if (must_end()) return reached::no_device;
    say("Putting Pinfinch in programming mode...");
    const handshake h = identify_device(c.port, c.id);
    if (h == handshake::programming) return reached::image;
    if (h == handshake::other_layout && who == caller::one_shot) return reached::other_layout;
    if (must_end()) return reached::no_device;
    say("No programmable Pinfinch found");
    say("Reopening serial port...");
    c.port.close();
    opening o = open_port(path, speeds);
    if (!o.port.is_open()) {
      report_opening(o, path, who);
      return reached::no_port;
    }
    c.port = std::move(o.port);
    if (retries == handshake_retries) return reached::no_device;
    say("Retrying...");
  }
}

// The first address of at at which a and b differ, or -1.
int first_difference(const image& a, const image& b, const address_set& at) {
  for (int i = 0; i < a.size(); ++i)
    if (at.has(i) && a[i] != b[i]) return i;
  return -1;
}

// An image file holds 128 or 256 bytes; nothing else could be kept or compared.
bool fits_a_file(int size) {
  return size == layout::small_size || size == layout::large_size;
}

} // namespace

opening open_port(const char* path, speed_plan& speeds) {
  const int speed = speeds.next();
  opening o = init_serial(path, speed);
  if (o.speed_tried) {
    const errno_kept kept;
    say_format("Trying %d baud.", speed);
  }
  return o;
}

handshake identify_device(serial_port& port, device_identity& id) {
  const handshake h = enter_programming(port, id);
  if (h == handshake::no_reply) return h;
  say_format("Pinfinch ver: %d memver: %d in programming mode", id.version, id.memver);
  if (h == handshake::other_layout) say("Cannot handle this memver!");
  return h;
}

reached wake_device_up(const char* path, speed_plan& speeds, caller who, connection& c) {
  say("Initializing serial port...");
  opening o = open_port(path, speeds);
  if (!o.port.is_open()) {
    report_opening(o, path, who);
    return reached::no_port;
  }
  c.port = std::move(o.port);
  if (who == caller::cycle) {
    std::printf("Connect Pinfinch to the serial port (%s or COM1) and press Enter\n", path);
    char line[enter_limit + 1];
    flush_output();               // here, so that a failure is kept with its reason
    read_line(line, enter_limit); // any line, or the end of input, goes on
  }
  const reached woken = wake_device(path, speeds, who, c);
  if (woken != reached::image) return woken;
  if (who == caller::one_shot && !fits_a_file(c.id.size)) return reached::other_size;
  c.img = image(c.id.size);
  return reached::image;
}

bool read_current(connection& c, const address_set& at) {
  address_set read;
  return read_current(c, at, address_set{}, read);
}

bool read_current(connection& c, const address_set& at, const address_set& to_text_end,
                  address_set& read) {
  say("Reading current eeprom contents...");
  if (read_addresses(c.port, c.img, at, to_text_end, read) == 0) return true;
  if (!must_end()) report("Error reading eeprom contents");
  return false;
}

reached connect_device(const char* path, speed_plan& speeds, caller who, connection& c) {
  const reached woken = wake_device_up(path, speeds, who, c);
  if (woken != reached::image) return woken;
  if (!read_current(c, address_set::whole(c.img.size()))) return reached::no_image;
  return reached::image;
}

bool read_agrees(connection& c, const image& held, const char* held_as) {
  return read_agrees(c, held, held_as, address_set::whole(held.size()));
}

bool read_agrees(connection& c, const image& held, const char* held_as, const address_set& at) {
  image again = held;
  if (read_addresses(c.port, again, at) != 0) {
    if (!must_end()) report("Error reading eeprom contents");
    return false;
  }
  const int at_first = first_difference(held, again, at);
  if (at_first < 0) return true;
  alert("The EEPROM read differently at address %d: %d %s, %d now; nothing written", at_first,
        held[at_first], held_as, again[at_first]);
  return false;
}
