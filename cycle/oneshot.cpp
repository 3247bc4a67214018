// The one-shot commands: --save, --restore, --compare and --show.
#include "cycle/oneshot.h"

#include "console/differences.h"
#include "console/messages.h"
#include "console/screens.h"
#include "cycle/cycle.h"
#include "cycle/ending.h"
#include "cycle/settings_commands.h"
#include "store/settings_file.h"
#include "store/store.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
    if (speeds.only() != 0)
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

bool read_device(const char* port, speed_plan& speeds, connection& c) {
  return reached_or_complain(connect_device(port, speeds, caller::one_shot, c), port, speeds, c);
}

bool reach_device(const char* port, speed_plan& speeds, connection& c) {
  return reached_or_complain(wake_device_up(port, speeds, caller::one_shot, c), port, speeds, c);
}

int write_and_verify(connection& c, const image& want, const address_set& at,
                     const address_set& check, address_set* missed) {
  // As in the command loop: once begun, the write runs to its end on a first
  // interrupt, and so does its check then; an interrupt after the write stops the
  // check, and the program's last line says that the bytes were not verified.
  if (!at.empty() && !write_image(c.port, want, at)) return failed;
  if (!check_goes_on()) return failed;
  say("Verifying eeprom contents...");
  if (read_addresses(c.port, c.img, check) != 0) {
    if (!must_end()) report("Error reading eeprom contents");
    return failed;
  }
  for (int a = 0; a < want.size(); ++a) {
    if (!check.has(a) || c.img[a] == want[a]) continue;
    if (!at.has(a) && missed != nullptr) {
      missed->add(a, 1);
      continue;
    }
    alert("Verification failed at address %d: %d written, %d read back", a, want[a], c.img[a]);
    note_checked(false);
    return failed;
  }
  note_checked(true);
  return done;
}

namespace {

void complain_size(const char* file, int file_size, int device_size) {
  complain_format(file, "%d bytes, but the device has %d", file_size, device_size);
}

int save(const char* file, const char* port, speed_plan& speeds) {
  char why[why_size];
  if (check_writable(file, why) != 0) {
    complain(file, why);
    return refused;
  }
  connection c;
  if (!read_device(port, speeds, c)) return failed;
  // A file is kept only when two reads agree: one misread byte would be restored later.
  if (!read_agrees(c, c.img, "as first read")) return failed;
  c.port.release();
  // After an interrupt nothing more is done: the save did not happen.
  if (must_end()) return failed;
  const int size = c.img.size();
  if (save_image(file, c.img.data(), size, why) != 0) {
    complain(file, why);
    return refused;
  }
  std::printf("Saved %d bytes to %s\n", size, file);
  return done;
}

// The bytes of the device's own area (0 to 6) that differ from the file's, by both of
// the reads given: a restore never writes them, so they are neither written nor held.
int own_bytes_differing(const image& first, const image& second, const image_file& f) {
  int n = 0;
  for (int a = layout::opaque; a < layout::opaque + layout::opaque_size; ++a)
    n += first[a] != f.bytes[a] && second[a] != f.bytes[a] ? 1 : 0;
  return n;
}

void say_own_bytes(int n) {
  if (n == 1)
    std::puts("1 byte of the identification area differs and is never written");
  else if (n > 1)
    std::printf("%d bytes of the identification area differ and are never written\n", n);
}

// What a restore would write, from the whole image read twice: a byte misread by the
// first read would otherwise be reported as held, or as to be written. The bytes it
// names are those the restore writes when its reads are right.
int restore_dry_run(connection& c, const image& held, const image& want, const image_file& f,
                    const char* file) {
  if (!read_agrees(c, held, "as first read")) return failed;
  c.port.release();
  if (print_differences(held.data(), want.data(), held.size(), file) == 0)
    std::puts("Nothing to change");
  say_own_bytes(own_bytes_differing(held, held, f));
  std::puts(dry_run_line);
  return done;
}

// Writes the bytes of the file that the device does not hold already. Nothing is written
// from an image that a second read does not confirm: the bytes to be written are read
// again first. After the writes the whole image is read back: a byte misread by the first
// read as the file's already, and so not written, shows there, and is written then.
int restore(const char* file, const char* port, speed_plan& speeds, bool dry_run) {
  image_file f;
  if (!load_or_complain(file, f)) return refused;
  connection c;
  if (!read_device(port, speeds, c)) return failed;
  const int size = c.img.size();
  if (f.size != size) {
    c.port.release();
    complain_size(file, f.size, size);
    return refused;
  }
  // Bytes 0 to 6 are the device's own: they stay as they are, and are never written.
  const image held = c.img;
  image want = held;
  std::memcpy(want.data() + layout::opaque_size, f.bytes + layout::opaque_size,
              static_cast<size_t>(size - layout::opaque_size));
  if (dry_run) return restore_dry_run(c, held, want, f, file);
  const address_set to_write = differing(held, want, address_set::whole(size));
  if (!read_agrees(c, held, "as first read", to_write)) return failed;
  address_set missed;
  int r = write_and_verify(c, want, to_write, address_set::whole(size), &missed);
  // The device's own bytes are never written: whichever of their two reads was wrong,
  // they are as they were.
  for (int a = layout::opaque; a < layout::opaque + layout::opaque_size; ++a)
    missed.remove(a);
  if (r == done && !missed.empty()) r = write_and_verify(c, want, missed, missed);
  c.port.release();
  if (r != done) return r;
  // c's image holds the whole read-back, the device's own bytes included.
  const int own = own_bytes_differing(held, c.img, f);
  const int written = to_write.count() + missed.count();
  if (written == 0)
    std::puts("Nothing to change");
  else
    std::printf("Restored %s onto the device: %d byte%s written, %d already held\n", file, written,
                written == 1 ? "" : "s", size - written - own);
  say_own_bytes(own);
  return done;
}

// Compares the file with the device's image as two whole reads give it alike: a byte
// misread once would show as a difference that is not there, or hide one that is. Reads
// that disagree end it as a failed read does, with status 2: it could not compare.
int compare(const char* file, const char* port, speed_plan& speeds) {
  image_file f;
  if (!load_or_complain(file, f)) return refused;
  connection c;
  if (!read_device(port, speeds, c)) return refused;
  const int size = c.img.size();
  if (f.size != size) {
    c.port.release();
    complain_size(file, f.size, size);
    return refused;
  }
  if (!read_agrees(c, c.img, "as first read")) return refused;
  c.port.release();
  if (print_differences(c.img.data(), f.bytes, size, file) != 0) return failed;
  std::printf("The device holds the configuration in %s\n", file);
  return done;
}

int show(const char* file) {
  image img;
  if (!load_or_complain(file, img)) return refused;
  normalize(img);
  print_settings(img);
  return done;
}

} // namespace

int run_oneshot(const command_line& cl, const char* port, speed_plan& speeds) {
  switch (cl.mode) {
  case run_mode::save: return save(cl.file, port, speeds);
  case run_mode::restore: return restore(cl.file, port, speeds, cl.dry_run);
  case run_mode::compare: return compare(cl.file, port, speeds);
  case run_mode::get: return get_settings(cl, port, speeds);
  case run_mode::set: return set_settings(cl, port, speeds);
  default: return show(cl.file);
  }
}
