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
// Bytes taken after a complete identification before the line must have gone quiet;
// a line that chatters on gives no usable reply.
constexpr int ident_tail_max = 8;

// How long the line must stay quiet after the last reply of a transfer: a reply sent
// twice, or one shifted by a stray byte, comes as soon as a reply would, so the
// handshake's quiet time, which outlasts an adapter's chunking, is long enough.
int quiet_window_ms() { return std::max(ident_quiet_min_ms, char_times_ms(10)); }

// A byte within the quiet window after the last reply means the exchanges were out
// of step: every reply from the first one taken wrongly was stored one place off,
// though each looked right. The one wait of the transfer that costs time when all is
// well. A wait that fails or is interrupted instead says nothing about the replies.
bool out_of_step(int fd) {
  uint8_t extra;
  if (read_byte(fd, &extra, quiet_window_ms()) != 0) return false;
  errno = EIO;
  return true;
}

// Sends leave_copies bursts by the deadline; false once the line stops taking them.
bool send_bursts(int fd, deadline by) {
  for (int i = 0; i < leave_copies; ++i)
    if (send_bytes(fd, leave_burst, sizeof leave_burst, by, false) != 0) return false;
  return true;
}

// A request must be on its way within the bound of its reply; a line that takes
// nothing fails the exchange like a reply that does not come.
int send_request(int fd, const uint8_t* req, size_t n) {
  return send_bytes(fd, req, n, after_ms(reply_timeout_ms), true);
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
  // Interrupts do not cut the sequence short; a stalled line does, once the whole
  // sequence has had its line time and the reply bound on top.
  const deadline by =
      after_ms(char_times_ms(2 * leave_copies * static_cast<int>(sizeof leave_burst)) +
               reply_timeout_ms);
  if (!send_bursts(fd, by)) return;
  pause_between_bursts();
  send_bursts(fd, by);
}

int judge_reply(const uint8_t* reply, size_t n) {
  if (n != ident_max - 1 && n != ident_max) return 1;
  if (reply[0] != ident_magic[0] || reply[1] != ident_magic[1]) return 1;
  // Every setting lives at or below address 127: a smaller top cannot be this
  // device's size (a CR after a four-byte reply would read as 13).
  if (n == ident_max && reply[4] < small_eeprom_top) return 1;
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
  if (send_request(fd, &wake_byte, 1) != 0) return 1;
  usleep(wake_pause_us);  // an interrupt ends the pause early; the wait below sees it

  uint8_t reply[ident_max];
  if (read_byte(fd, &reply[0], ident_timeout_ms) != 0) return 1;
  const int quiet_ms = quiet_window_ms();
  size_t n = 1;
  while (n < ident_max && read_byte(fd, &reply[n], quiet_ms) == 0) ++n;
  // Bytes after a complete reply (a trailing zero, CR LF) are taken until the line is
  // quiet; left waiting, the first would be taken as the first read's reply.
  if (n == ident_max) {
    uint8_t tail;
    int extra = 0;
    while (read_byte(fd, &tail, quiet_ms) == 0)
      if (++extra == ident_tail_max) return 1;
  }
  return judge_reply(reply, n);
}

int read_eeprom(int fd) {
  discard_input(fd);  // a stale byte taken as a reply would shift the whole image
  const int total = eeprom_size + 1;
  note_progress(0, total);
  for (int a = 0; a <= eeprom_size; ++a) {
    const uint8_t req[] = {read_cmd, static_cast<uint8_t>(a)};
    if (send_request(fd, req, sizeof req) != 0) return ended_short(-1, total);
    if (read_byte(fd, &ee_data[a], reply_timeout_ms) != 0) return ended_short(-1, total);
    note_progress(a + 1, total);
  }
  if (out_of_step(fd)) return ended_short(-1, total);
  return 0;
}

int write_eeprom(int fd) { return write_eeprom(fd, nullptr); }

int write_eeprom(int fd, void (*each)(int address)) {
  discard_input(fd);
  const int total = eeprom_size + 1;
  note_progress(0, total);
  for (int a = 0; a <= eeprom_size; ++a) {
    const uint8_t req[] = {write_cmd, static_cast<uint8_t>(a), ee_data[a]};
    if (send_request(fd, req, sizeof req) != 0) return ended_short(-1, total);
    uint8_t echo;
    if (read_byte(fd, &echo, reply_timeout_ms) != 0) return ended_short(-1, total);
    if (echo != ee_data[a]) {
      errno = EIO;  // the device stored something other than what was sent
      return ended_short(1, total);
    }
    note_progress(a + 1, total);
    if (each != nullptr) each(a);
  }
  // An echo too many: the echoes matched one place off, not the bytes sent.
  if (out_of_step(fd)) return ended_short(1, total);
  return 0;
}
