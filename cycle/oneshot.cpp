// The one-shot commands: --save, --restore, --compare and --show.
#include "cycle/oneshot.h"

#include "console/differences.h"
#include "console/messages.h"
#include "console/screens.h"
#include "cycle/cycle.h"
#include "cycle/ending.h"
#include "cycle/settings_commands.h"
#include "store/store.h"

#include <cstdio>
#include <cstring>

using namespace exit_status;

bool load_or_complain(const char* file, image_file& f) {
  char why[why_size];
  if (load_image(file, f, why) == 0) return true;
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

bool read_device(const char* port, speed_plan& speeds, connection& c) {
  switch (connect_device(port, speeds, caller::one_shot, c)) {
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

// Writes want (for --restore the device's bytes 0 to 6, the file's from 7 up) and
// reads it back.
int write_and_verify(connection& c, const image& want) {
  // As in the command loop: once begun, the write runs to its end on a first
  // interrupt; the check after it does not.
  if (!write_image(c.port, want) || must_end()) return failed;
  say("Verifying eeprom contents...");
  if (read_eeprom(c.port, c.img) != 0) {
    if (!must_end()) report("Error reading eeprom contents");
    return failed;
  }
  for (int a = 0; a < want.size(); ++a) {
    if (c.img[a] == want[a]) continue;
    alert("Verification failed at address %d: %d written, %d read back", a, want[a], c.img[a]);
    return failed;
  }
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
  // Nothing is written from an image that a second read does not confirm: its bytes 0
  // to 6 go back to the device.
  if (!read_agrees(c, c.img, "as first read")) return failed;
  // Bytes 0 to 6 are the device's own: they go back as they were read.
  image want = c.img;
  std::memcpy(want.data() + layout::opaque_size, f.bytes + layout::opaque_size,
              static_cast<size_t>(size - layout::opaque_size));
  if (dry_run) {
    c.port.release();
    if (print_differences(c.img.data(), want.data(), size, file) == 0)
      std::puts("Nothing to change");
    say("Dry run: nothing was written to the device");
    return done;
  }
  const int r = write_and_verify(c, want);
  c.port.release();
  if (r == done) std::printf("Restored %s onto the device (%d bytes)\n", file, size);
  return r;
}

int compare(const char* file, const char* port, speed_plan& speeds) {
  image_file f;
  if (!load_or_complain(file, f)) return refused;
  connection c;
  if (!read_device(port, speeds, c)) return refused;
  c.port.release();
  const int size = c.img.size();
  if (f.size != size) {
    complain_size(file, f.size, size);
    return refused;
  }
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
