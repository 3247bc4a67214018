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
  if (!reach_and_read_or_say_why(port, speeds, c)) return failed;
  // A file is kept only when two reads agree: one misread byte would be restored later.
  if (!read_again(c, c.img, "as first read")) return failed;
  c.port.release();
  // After an interrupt nothing more is done: the save did not happen.
  if (must_end()) return failed;
  const int size = c.img.size();
  if (save_image(file, c.img.data(), size, why) != 0) {
    complain(file, why);
    return refused;
  }
  note_saved(file); // an interrupt during the save did not stop it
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
  if (!read_again(c, held, "as first read")) return failed;
  c.port.release();
  // After an interrupt nothing more is done: a script would take the report as whole.
  if (must_end()) return failed;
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
  if (!reach_and_read_or_say_why(port, speeds, c)) return failed;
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
  if (!read_again(c, held, "as first read", to_write)) return failed;
  address_set missed;
  int r = write_and_verify(c, want, to_write, address_set::whole(size), &missed);
  // The device's own bytes are never written: whichever of their two reads was wrong,
  // they are as they were.
  for (int a = layout::opaque; a < layout::opaque + layout::opaque_size; ++a)
    missed.remove(a);
  // The rewrite is part of the write: after a first interrupt it runs too.
  if (r == done && !missed.empty())
    r = write_and_verify(c, want, missed, missed);
  else if (r == done)
    note_checked(true); // only the device's own bytes differed: nothing was missed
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
  if (!reach_and_read_or_say_why(port, speeds, c)) return refused;
  const int size = c.img.size();
  if (f.size != size) {
    c.port.release();
    complain_size(file, f.size, size);
    return refused;
  }
  if (!read_again(c, c.img, "as first read")) return refused;
  c.port.release();
  // After an interrupt nothing more is done: a script would take the result as whole.
  if (must_end()) return refused;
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
