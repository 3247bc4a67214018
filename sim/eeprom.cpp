// The EEPROM the simulated device keeps: the sample configuration, or an image file in
// the formats the program saves (store/), written again after every change.
#include "sim/state.h"

#include "store/store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// Whether nothing is at path yet (a dangling link counts as nothing: the save replaces it).
bool missing(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) < 0 && errno == ENOENT;
}

} // namespace

// The sample configuration as the device's EEPROM holds it, byte for byte: N0CALL-9,
// the path WIDE1-1, proportional pathing off, SmartBeaconing with slow rate 30, slow
// speed 5, fast rate 60 and fast speed 60, course and speed on, txdelay 25, the symbol
// "/>", the comment "Test beacon" with interval 10, the GPS string "@NC10000100\r\n"
// and the status text "On the road". Bytes 0 to 6 mean nothing to a programmer, which
// must carry them back unchanged; they are non-zero so that a test sees them.
std::array<uint8_t, 256> builtin_image() {
  std::array<uint8_t, 256> b{};
  const uint8_t head[32] = {
      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, // 0..6: carried unread
      0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x72, // 7..13: N0CALL-9
      0xAE, 0x92, 0x88, 0x8A, 0x62, 0x40, 0x62, // 14..20: WIDE1-1
      0xFF,                                     // 21: proportional pathing off
      0x0A,                                     // 22: comment interval 10
      0x3C, 0x1E, 0x05, 0x3C,                   // 23..26: fast 60, slow 30, 5, 60
      0x01,                                     // 27: course and speed on
      0x00,                                     // 28: beacon interval 0
      0x19,                                     // 29: txdelay 25
      0x2F, 0x3E,                               // 30, 31: "/" and ">"
  };
  const uint8_t comment[] = "Test beacon"; // from byte 32
  const uint8_t gps[] = "@NC10000100\r\n"; // from byte 72
  const uint8_t status[] = "On the road";  // from byte 128
  std::memcpy(&b[0], head, sizeof head);
  std::memcpy(&b[32], comment, sizeof comment);
  std::memcpy(&b[72], gps, sizeof gps);
  std::memcpy(&b[128], status, sizeof status);
  return b;
}

bool device::state::store(std::string& why) {
  char hex[hex_text_max];
  const bool as_hex = is_hex_name(opt.file.c_str());
  const size_t n = as_hex ? format_hex(eeprom.data(), opt.size, hex) : eeprom.size();
  const uint8_t* text = as_hex ? reinterpret_cast<const uint8_t*>(hex) : eeprom.data();
  std::string tmp = opt.file + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = describe("cannot save " + tmp);
    return false;
  }
  if (!write_all(fd, text, n)) {
    why = describe("cannot save " + tmp);
    close(fd);
    unlink(tmp.c_str());
    return false;
  }
  if (close(fd) < 0) {
    why = describe("cannot save " + tmp);
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), opt.file.c_str()) < 0) {
    why = describe("cannot save " + opt.file);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

void device::state::save() {
  if (std::string why; !store(why)) fail(why);
}

// The file is read as the program reads the files it saves (store/), so that the
// device takes what a save stored. Without a size given, the file's own counts.
void device::state::load() {
  auto b = builtin_image();
  if (opt.file.empty() || missing(opt.file)) {
    if (opt.size == 0) opt.size = 256;
    eeprom.assign(b.begin(), b.begin() + opt.size);
    if (opt.file.empty()) return;
    keep_or_throw();
    // Always said, logging or not: a misspelt name would otherwise go unnoticed.
    std::fprintf(stderr,
                 "pinfinch-sim: %s did not exist: created it with the sample "
                 "configuration (%d bytes)\n",
                 opt.file.c_str(), opt.size);
    return;
  }
  image_file f;
  char why[why_size];
  if (load_image(opt.file.c_str(), f, why) != 0) throw std::runtime_error(opt.file + ": " + why);
  if (opt.size != 0 && f.size != opt.size)
    throw std::runtime_error(opt.file + ": a " + std::to_string(f.size) +
                             "-byte image, but the device is to have " + std::to_string(opt.size) +
                             " bytes (--size " + std::to_string(opt.size) + ")");
  opt.size = f.size;
  eeprom.assign(f.bytes, f.bytes + f.size);
  // Saved once now, unchanged, so that a file that cannot be kept (its folder cannot be
  // written) stops the device at its start, not at every write.
  keep_or_throw();
}

void device::state::keep_or_throw() {
  if (std::string why; !store(why)) throw std::runtime_error(why);
}

} // namespace sim
