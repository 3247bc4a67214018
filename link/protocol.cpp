// The programming-mode protocol: leave sequence, handshake, image transfers.
#include "image/image.h"
#include "link/link.h"
#include "link/port.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr uint8_t leave_burst[] = {'$', 'G', 'P'};
constexpr uint8_t wake_byte = '!';
constexpr uint8_t ident_magic[] = {'P', 'F'};
constexpr uint8_t read_cmd = 'R';
constexpr uint8_t write_cmd = 'W';

// USB serial adapters hand bytes over in chunks up to 16 ms apart, so a reply is
// complete only once the line has been quiet longer than that.
constexpr int ident_quiet_min_ms = 30;

void send_bursts(int fd) {
  for (int i = 0; i < leave_copies; ++i) send_bytes(fd, leave_burst, sizeof leave_burst);
}

// A gap of a few microseconds between the two halves: a countdown whose every
// step is a store the optimiser must keep.
volatile int pause_sink;
void pause_between_bursts() {
  for (int i = 8000; i > 0; --i) pause_sink = i;
}

// Tells whoever shows the transfer how far it is; the link itself prints nothing.
void note_progress(int done, int total) {
  if (transfer_progress != nullptr) transfer_progress(done, total);
}

// A transfer that stops before its last byte: the display is told, errno kept.
int ended_short(int r, int total) {
  const int e = errno;
  note_progress(-1, total);
  errno = e;
  return r;
}

}  // namespace

void (*transfer_progress)(int done, int total) = nullptr;

void leave_programming(int fd) {
  send_bursts(fd);
  pause_between_bursts();
  send_bursts(fd);
}

int judge_reply(const uint8_t* reply, size_t n) {
  if (n != ident_max - 1 && n != ident_max) return 1;
  if (reply[0] != ident_magic[0] || reply[1] != ident_magic[1]) return 1;
  tversion = static_cast<int8_t>(reply[2]);
  tmemver = static_cast<int8_t>(reply[3]);
  eeprom_size = n == ident_max ? reply[4] : small_eeprom_top;
  std::printf("Pinfinch ver: %d memver: %d in programming mode\n", tversion, tmemver);
  if (tmemver == layout_version) return 0;
  std::puts("Cannot handle this memver!");
  return 1;
}

int enter_programming(int fd) {
  leave_programming(fd);
  discard_input(fd);  // nothing heard before the wake-up byte is its reply
  send_bytes(fd, &wake_byte, 1);
  usleep(wake_pause_us);

  uint8_t reply[ident_max];
  if (read_byte(fd, &reply[0], ident_timeout_ms) != 0) return 1;
  const int quiet_ms = std::max(ident_quiet_min_ms, char_times_ms(10));
  size_t n = 1;
  while (n < ident_max && read_byte(fd, &reply[n], quiet_ms) == 0) ++n;
  return judge_reply(reply, n);
}

int read_eeprom(int fd) {
  discard_input(fd);  // a stale byte taken as a reply would shift the whole image
  const int total = eeprom_size + 1;
  note_progress(0, total);
  for (int a = 0; a <= eeprom_size; ++a) {
    const uint8_t req[] = {read_cmd, static_cast<uint8_t>(a)};
    send_bytes(fd, req, sizeof req);
    if (read_byte(fd, &ee_data[a], reply_timeout_ms) != 0) return ended_short(-1, total);
    note_progress(a + 1, total);
  }
  return 0;
}

int write_eeprom(int fd) {
  discard_input(fd);
  const int total = eeprom_size + 1;
  note_progress(0, total);
  for (int a = 0; a <= eeprom_size; ++a) {
    const uint8_t req[] = {write_cmd, static_cast<uint8_t>(a), ee_data[a]};
    send_bytes(fd, req, sizeof req);
    uint8_t echo;
    if (read_byte(fd, &echo, reply_timeout_ms) != 0) return ended_short(-1, total);
    if (echo != ee_data[a]) {
      errno = EIO;  // the device stored something other than what was sent
      return ended_short(1, total);
    }
    note_progress(a + 1, total);
  }
  return 0;
}
