// The one-shot commands: --save, --restore, --compare and --show.
#include "cycle/oneshot.h"

#include "console/differences.h"
#include "console/screens.h"
#include "cycle/cycle.h"
#include "cycle/ending.h"
#include "image/image.h"
#include "link/link.h"
#include "store/store.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int done = 0;
constexpr int failed = 1;  // the device or a transfer; for compare: they differ
constexpr int refused = 2; // a file, or a device of another size

// "pinfinch: NAME: what is wrong" on standard error, after the progress lines.
void complain(const char* name, const char* why) {
  flush_output();
  std::fprintf(stderr, "pinfinch: %s: %s\n", name, why);
}

// Reads file into f; false after the complaint.
bool load_or_complain(const char* file, image_file& f) {
  char why[why_size];
  if (load_image(file, f, why) == 0) return true;
  complain(file, why);
  return false;
}

void complain_size(const char* file, int file_size, int device_size) {
  char why[why_size];
  std::snprintf(why, sizeof why, "%d bytes, but the device has %d", file_size, device_size);
  complain(file, why);
}

// Opens the port, wakes the device and reads its image into ee_data. The port in
// programming mode, or -1 after the failure has been reported, with no port open.
int read_device(const char* port) {
  say("Initializing serial port...");
  int fd = init_serial(port);
  if (fd < 0) {
    report("Unable to initialize serial port");
    return -1;
  }
  fd = wake_device(port, fd);
  if (fd == no_device && !must_end()) complain(port, "No programmable Pinfinch found");
  if (fd < 0) return -1;
  const int size = eeprom_size + 1;
  if (size != small_image && size != large_image) {
    // An image file holds 128 or 256 bytes; nothing else could be kept or compared.
    char why[why_size];
    std::snprintf(why, sizeof why, "the device has %d bytes of EEPROM, not 128 or 256", size);
    complain(port, why);
    release(fd);
    return -1;
  }
  say("Reading current eeprom contents...");
  if (read_eeprom(fd) != 0) {
    if (!must_end()) report("Error reading eeprom contents");
    release(fd);
    return -1;
  }
  return fd;
}

int save(const char* file, const char* port) {
  char why[why_size];
  if (check_writable(file, why) != 0) {
    complain(file, why);
    return refused;
  }
  const int fd = read_device(port);
  if (fd < 0) return failed;
  release(fd);
  const int size = eeprom_size + 1;
  if (save_image(file, ee_data.data(), size, why) != 0) {
    complain(file, why);
    return refused;
  }
  std::printf("Saved %d bytes to %s\n", size, file);
  return done;
}

// Writes want (the device's bytes 0 to 6, the file's from 7 up) and reads it back.
int write_and_verify(int fd, const uint8_t* want, int size) {
  std::memcpy(ee_data.data(), want, static_cast<size_t>(size));
  // As in the command loop: once begun, the write runs to its end on a first
  // interrupt; the check after it does not.
  if (!write_image(fd) || must_end()) return failed;
  say("Verifying eeprom contents...");
  if (read_eeprom(fd) != 0) {
    if (!must_end()) report("Error reading eeprom contents");
    return failed;
  }
  for (int a = 0; a < size; ++a) {
    if (ee_data[a] == want[a]) continue;
    flush_output();
    std::fprintf(stderr, "Verification failed at address %d: %d written, %d read back\n", a,
                 want[a], ee_data[a]);
    return failed;
  }
  return done;
}

int restore(const char* file, const char* port) {
  image_file f;
  if (!load_or_complain(file, f)) return refused;
  const int fd = read_device(port);
  if (fd < 0) return failed;
  const int size = eeprom_size + 1;
  if (f.size != size) {
    release(fd);
    complain_size(file, f.size, size);
    return refused;
  }
  // Bytes 0 to 6 are the device's own: they go back as they were read.
  uint8_t want[image_bytes];
  std::memcpy(want, ee_data.data(), opaque_size);
  std::memcpy(want + opaque_size, f.bytes + opaque_size, static_cast<size_t>(size - opaque_size));
  const int r = write_and_verify(fd, want, size);
  release(fd);
  if (r == done) std::printf("Restored %s onto the device (%d bytes)\n", file, size);
  return r;
}

int compare(const char* file, const char* port) {
  image_file f;
  if (!load_or_complain(file, f)) return refused;
  const int fd = read_device(port);
  if (fd < 0) return refused;
  release(fd);
  const int size = eeprom_size + 1;
  if (f.size != size) {
    complain_size(file, f.size, size);
    return refused;
  }
  if (print_differences(ee_data.data(), f.bytes, size, file) != 0) return failed;
  std::printf("The device holds the configuration in %s\n", file);
  return done;
}

int show(const char* file) {
  image_file f;
  if (!load_or_complain(file, f)) return refused;
  std::memcpy(ee_data.data(), f.bytes, static_cast<size_t>(f.size));
  eeprom_size = static_cast<uint8_t>(f.size - 1);
  print_settings();
  return done;
}

} // namespace

int run_oneshot(run_mode mode, const char* file, const char* port) {
  switch (mode) {
  case run_mode::save:
    return save(file, port);
  case run_mode::restore:
    return restore(file, port);
  case run_mode::compare:
    return compare(file, port);
  default:
    return show(file);
  }
}
