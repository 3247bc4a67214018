// Reaching the device: opening, the prompt to connect, the handshake attempts, the read.
#include "cycle/session.h"

#include "console/input.h"
#include "console/messages.h"
#include "cycle/ending.h"
#include "cycle/member.h"
#include "link/address.h"
#include "store/settings_file.h"
#include "store/store.h"
#include "system/errno_kept.h"
#include "system/error_words.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Says why the port at path could not be had, in the caller's form.
void report_opening(const opening& o, const char* path, caller who) {
  const char* text = "Unable to initialize serial port";
  // EBUSY would send the user looking for another program that holds the port.
  const char* why = o.own_terminal      ? "it is the terminal pinfinch runs in"
                    : !o.reason.empty() ? o.reason.c_str()
                                        : nullptr;
  if (who == caller::one_shot)
    complain_format(path, "%s: %s", text, why != nullptr ? why : error_text(errno));
  else if (why != nullptr)
    alert("%s: %s", text, why);
  else
    report(text);
  if (why == nullptr && !o.advice.empty()) alert("%s", o.advice.c_str());
}

// The handshake attempts on the open port in c: up to eleven, the port reopened at
// the next speed after each failed one. reached::image once the device is awake.
reached wake(const char* path, speed_plan& speeds, caller who, connection& c) {
  for (int retries = 0;; ++retries) {
    // An interrupt or a closed output: no further attempt.
    if (must_end()) return reached::no_device;
    say("Putting Pinfinch in programming mode...");
    const handshake h = identify_device(c.port, c.id);
    if (h == handshake::programming) return reached::image;
    if (h == handshake::other_layout && who == caller::one_shot) return reached::other_layout;
    if (must_end()) return reached::no_device;
    if (keeps_its_speed(path))
      say_format("No programmable Pinfinch found at %d baud, %s", speeds.fixed(), one_speed_note);
    else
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

// The first address of addresses at which a and b differ, or -1.
int first_difference(const image& a, const image& b, const address_set& addresses) {
  for (int i = 0; i < a.size(); ++i)
    if (addresses.has(i) && a[i] != b[i]) return i;
  return -1;
}

// An image file holds 128 or 256 bytes; nothing else could be kept or compared.
bool fits_a_file(int size) {
  return size == layout::small_size || size == layout::large_size;
}

} // namespace

opening open_port(const char* path, speed_plan& speeds) {
  // A socket:// port's server keeps its line's speed: the one speed it is taken to run at.
  const int speed = keeps_its_speed(path) ? speeds.fixed() : speeds.next();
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
  note_identity(id);
  say_format("Pinfinch ver: %d memver: %d in programming mode", id.version, id.memver);
  if (h == handshake::other_layout) say("Cannot handle this memver!");
  return h;
}

reached reach(const char* path, speed_plan& speeds, caller who, connection& c) {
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
  const reached woken = wake(path, speeds, who, c);
  if (woken != reached::image) return woken;
  if (who == caller::one_shot && !fits_a_file(c.id.size)) return reached::other_size;
  c.img = image(c.id.size);
  if (who == caller::one_shot) read_call_for_member(c.port, c.img);
  return reached::image;
}

bool read_first(connection& c, const address_set& addresses) {
  address_set read;
  return read_first(c, addresses, address_set{}, read);
}

bool read_first(connection& c, const address_set& addresses, const address_set& to_text_end,
                address_set& read) {
  say("Reading current eeprom contents...");
  if (read_addresses(c.port, c.img, addresses, to_text_end, read) == 0) {
    note_call(c.img, read);
    return true;
  }
  if (!must_end()) report("Error reading eeprom contents");
  return false;
}

reached reach_and_read(const char* path, speed_plan& speeds, caller who, connection& c) {
  const reached woken = reach(path, speeds, who, c);
  if (woken != reached::image) return woken;
  if (!read_first(c, address_set::whole(c.img.size()))) return reached::no_image;
  return reached::image;
}

bool read_again(connection& c, const image& held, const char* held_as) {
  return read_again(c, held, held_as, address_set::whole(held.size()));
}

bool read_again(connection& c, const image& held, const char* held_as,
                const address_set& addresses) {
  image again = held;
  if (read_addresses(c.port, again, addresses) != 0) {
    if (!must_end()) report("Error reading eeprom contents");
    return false;
  }
  const int at_first = first_difference(held, again, addresses);
  if (at_first < 0) {
    note_call(again, addresses);
    return true;
  }
  alert("The EEPROM read differently at address %d: %d %s, %d now; nothing written", at_first,
        held[at_first], held_as, again[at_first]);
  return false;
}

namespace {

// The write of addresses, and its report. How to make the device whole after a
// second interrupt depends on who wrote: the menu writes every byte at its next change, a
// one-shot command run again writes the bytes that still differ.
bool write_reported(serial_port& port, const image& img, const address_set& addresses,
                    const char* to_finish) {
  // Once begun, the write runs to its end on a first interrupt: a device left with
  // the first bytes new and the rest old would go on the air that way. An interrupt
  // that came before is obeyed at once, and nothing is written.
  if (!guard_write_back()) return false;
  say("Writing eeprom contents...");
  const int r = write_addresses(port, img, addresses, write_back_goes_on);
  end_write_back(r == 0 ? addresses.count() : -1);
  if (r == 0) return true;
  const int stop = write_back_stopped_at();
  if (stop < 0) {
    report("Error writing eeprom");
    return false;
  }
  alert("Error writing eeprom: stopped by a second interrupt at byte %d of %d: the bytes below %d "
        "are new, the rest as they were; %s",
        stop, img.size(), stop, to_finish);
  return false;
}

} // namespace

bool write_image(serial_port& port, const image& img) {
  return write_reported(port, img, address_set::whole(img.size()),
                        "run pinfinch again and write any change to write the whole image");
}

bool write_image(serial_port& port, const image& img, const address_set& addresses) {
  return write_reported(port, img, addresses, "run the same command again to write the rest");
}

using namespace exit_status;

const char dry_run_line[] = "Dry run: nothing was written to the device";

bool load_or_complain(const char* file, image_file& f) {
  char why[why_size];
  if (load_image(file, f, why) == 0) return true;
  // An interrupt that ended the wait for a FIFO's bytes is no fault of the file.
  if (must_end()) return false;
  // A settings file (what --get prints) given for an image is told apart, with the
  // command that takes it.
  std::vector<assignment> settings;
  std::string not_settings;
  if (load_settings(file, settings, not_settings) == 0 && !settings.empty())
    complain_format(file,
                    "a settings file, not an image; pinfinch --apply %s PORT writes its "
                    "settings to a device",
                    file);
  else
    complain(file, why);
  return false;
}

bool load_or_complain(const char* file, image& img) {
  image_file f;
  if (!load_or_complain(file, f)) return false;
  img = image(f.size);
  std::memcpy(img.data(), f.bytes, static_cast<size_t>(f.size));
  return true;
}

namespace {

// Says why a one-shot command got no further than how far it reached.
bool reached_or_complain(reached r, const char* port, const speed_plan& speeds,
                         const connection& c) {
  switch (r) {
  case reached::image: return true;
  case reached::no_device:
    if (must_end()) return false;
    // With --speed, the device may well be at the other one.
    if (keeps_its_speed(port))
      complain_format(port, "No programmable Pinfinch found at %d baud, %s", speeds.fixed(),
                      one_speed_note);
    else if (speeds.only() != 0)
      complain_format(port,
                      "No programmable Pinfinch found at %d baud, the only speed tried (--speed)",
                      speeds.only());
    else
      complain(port, "No programmable Pinfinch found");
    return false;
  case reached::other_layout:
    complain_format(port, "the device has memory layout %d; pinfinch handles layout %d only",
                    c.id.memver, layout::version);
    return false;
  case reached::other_size:
    complain_format(port, "the device has %d bytes of EEPROM, not 128 or 256", c.id.size);
    return false;
  default: return false;
  }
}

} // namespace

bool reach_and_read_or_say_why(const char* port, speed_plan& speeds, connection& c) {
  return reached_or_complain(reach_and_read(port, speeds, caller::one_shot, c), port, speeds, c);
}

bool reach_or_say_why(const char* port, speed_plan& speeds, connection& c) {
  return reached_or_complain(reach(port, speeds, caller::one_shot, c), port, speeds, c);
}

int write_and_verify(connection& c, const image& want, const address_set& addresses,
                     const address_set& check, address_set* missed) {
  // As in the command loop: once begun, the write runs to its end on a first
  // interrupt, and so does its check then; an interrupt after the write stops the
  // check, and the program's last line says that the bytes were not verified.
  if (!addresses.empty() && !write_image(c.port, want, addresses)) return failed;
  note_written(want, addresses);
  if (!check_goes_on()) return failed;
  say("Verifying eeprom contents...");
  if (read_addresses(c.port, c.img, check) != 0) {
    if (!must_end()) report("Error reading eeprom contents");
    return failed;
  }
  for (int a = 0; a < want.size(); ++a) {
    if (!check.has(a) || c.img[a] == want[a]) continue;
    if (!addresses.has(a) && missed != nullptr) {
      missed->add(a, 1);
      continue;
    }
    alert("Verification failed at address %d: %d written, %d read back", a, want[a], c.img[a]);
    note_checked(false);
    return failed;
  }
  // Bytes found missed are still to be written: until they are, the write is not whole.
  if (missed == nullptr || missed->empty()) {
    note_checked(true);
    note_verified();
  }
  return done;
}
