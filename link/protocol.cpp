// The programming-mode protocol: leave sequence, handshake, transfers of an image's bytes.
#include "link/protocol.h"
#include "link/port.h"
#include "system/clock.h"
#include "system/errno_kept.h"

#include <algorithm>
#include <cerrno>

namespace {

constexpr uint8_t leave_burst[] = {'$', 'G', 'P'};
constexpr uint8_t wake_byte = '!';
constexpr uint8_t ident_magic[] = {'P', 'F'};
constexpr uint8_t read_cmd = 'R';
constexpr uint8_t write_cmd = 'W';
// The top address the four-byte identification stands for.
constexpr uint8_t small_top = layout::small_size - 1;

// USB serial adapters hand bytes over in chunks up to 16 ms apart, so a reply is
// complete only once the line has been quiet longer than that.
constexpr int ident_quiet_min_ms = 30;
// Bytes taken after a complete identification before the line must have gone quiet;
// a line that chatters on gives no usable reply.
constexpr int ident_tail_max = 8;

// How long the line must be quiet for the identification to be over: longer than an
// adapter's chunking and than ten characters on the line.
int ident_quiet_ms(const serial_port& port) {
  return std::max(ident_quiet_min_ms, char_times_ms(10, port.speed()));
}

// A reply sent twice, or one shifted by a stray byte, comes one reply's time after the
// last one taken, however slow the line: three times the slowest reply seen on the port
// leaves room for a reply that comes late among late ones.
constexpr int reply_multiple = 3;

// Milliseconds since t, up to a day: longer is as good as for ever here.
int ms_since(monotonic_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_clock::now() - t).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 86'400'000));
}

// A byte within the quiet window after the last reply means the exchanges were out
// of step: every reply from the first one taken wrongly was stored one place off,
// though each looked right. The one wait of the transfer that costs time when all is
// well. A wait that fails or is interrupted instead says nothing about the replies.
bool out_of_step(serial_port& port) {
  uint8_t extra;
  if (read_byte(port, &extra, transfer_window_ms(port)) != 0) return false;
  errno = EIO;
  return true;
}

// Every transfer starts on a quiet line. What waits unread is dropped (a stray byte
// heard long ago would otherwise be the first reply), and the line must then stay
// quiet for the window, counted from the last byte heard: a byte within it is a reply
// still on its way, so the exchanges before were out of step (EIO). An interrupt
// (EINTR) or a port that fails ends the wait as it ends any other. A line quiet for a
// window already, as after a person typed a value, costs no wait at all.
bool starts_quiet(serial_port& port) {
  if (input_waiting(port)) port.line().last_heard = monotonic_clock::now();
  discard_input(port);
  const int left = transfer_window_ms(port) - ms_since(port.line().last_heard);
  if (left <= 0) return true;
  uint8_t extra;
  if (read_byte(port, &extra, left) == 0) {
    errno = EIO;
    return false;
  }
  return errno == ETIMEDOUT;
}

// Notes how long the reply to a request handed over at sent took to come.
void note_reply_time(serial_port& port, monotonic_clock::time_point sent) {
  int& slowest = port.line().slowest_reply_ms;
  slowest = std::max(slowest, ms_since(sent) + 1); // rounded up
}

// Sends leave_copies bursts by the deadline; false once the line stops taking them.
bool send_bursts(serial_port& port, deadline by) {
  for (int i = 0; i < leave_copies; ++i)
    if (send_bytes(port, leave_burst, sizeof leave_burst, by, false) != 0) return false;
  return true;
}

// A request must be on its way within the bound of its reply; a line that takes
// nothing fails the exchange like a reply that does not come.
int send_request(serial_port& port, const uint8_t* req, size_t n) {
  return send_bytes(port, req, n, after_ms(reply_timeout_ms), true);
}

// A gap of a few microseconds between the two halves: a countdown whose every
// step is a store the optimiser must keep.
volatile int pause_sink;
void pause_between_bursts() {
  for (int i = 8000; i > 0; --i)
    pause_sink = i;
}

// Tells whoever shows the transfer how far it is; the link itself prints nothing.
void note_progress(int done, int total) {
  if (transfer_progress != nullptr) transfer_progress(done, total);
}

// A transfer that stops before its last byte: the display is told, errno kept.
int ended_short(int r, int total) {
  const errno_kept kept;
  note_progress(-1, total);
  return r;
}

} // namespace

void (*transfer_progress)(int done, int total) = nullptr;

int transfer_window_ms(const serial_port& port) {
  return std::max(ident_quiet_ms(port), reply_multiple * port.line().slowest_reply_ms);
}

void leave_programming(serial_port& port) {
  // Interrupts do not cut the sequence short; a stalled line does, once the whole
  // sequence has had its line time and the reply bound on top.
  const deadline by = after_ms(
      char_times_ms(2 * leave_copies * static_cast<int>(sizeof leave_burst), port.speed()) +
      reply_timeout_ms);
  if (!send_bursts(port, by)) return;
  pause_between_bursts();
  send_bursts(port, by);
}

void serial_port::release() {
  if (!is_open()) return;
  leave_programming(*this);
  close();
}

handshake judge_reply(const uint8_t* reply, size_t n, device_identity& id) {
  if (n != ident_max - 1 && n != ident_max) return handshake::no_reply;
  if (reply[0] != ident_magic[0] || reply[1] != ident_magic[1]) return handshake::no_reply;
  // Every setting lives at or below address 127: a smaller top cannot be this
  // device's size (a CR after a four-byte reply would read as 13).
  if (n == ident_max && reply[4] < small_top) return handshake::no_reply;
  id.version = static_cast<int8_t>(reply[2]);
  id.memver = static_cast<int8_t>(reply[3]);
  id.size = (n == ident_max ? reply[4] : small_top) + 1;
  return id.memver == layout::version ? handshake::programming : handshake::other_layout;
}

handshake enter_programming(serial_port& port, device_identity& id) {
  leave_programming(port);
  discard_input(port); // nothing heard before the wake-up byte is its reply
  if (send_request(port, &wake_byte, 1) != 0) return handshake::no_reply;
  pause_us(wake_pause_us); // an interrupt ends the pause early; the wait below sees it

  uint8_t reply[ident_max];
  if (read_byte(port, &reply[0], ident_timeout_ms) != 0) return handshake::no_reply;
  const int quiet_ms = ident_quiet_ms(port);
  size_t n = 1;
  while (n < ident_max && read_byte(port, &reply[n], quiet_ms) == 0)
    ++n;
  // Bytes after a complete reply (a trailing zero, CR LF) are taken until the line is
  // quiet; left waiting, the first would be taken as the first read's reply.
  if (n == ident_max) {
    uint8_t tail;
    int extra = 0;
    while (read_byte(port, &tail, quiet_ms) == 0)
      if (++extra == ident_tail_max) return handshake::no_reply;
  }
  return judge_reply(reply, n, id);
}

int read_addresses(serial_port& port, image& img, const address_set& addresses) {
  address_set read;
  return read_addresses(port, img, addresses, address_set{}, read);
}

int read_addresses(serial_port& port, image& img, const address_set& addresses,
                   const address_set& to_text_end, address_set& read) {
  read = address_set{};
  const address_set fixed = addresses.below(img.size());
  address_set wanted = fixed;
  wanted.add(to_text_end.below(img.size()));
  if (wanted.empty()) return 0;
  if (!starts_quiet(port)) return -1; // a stray byte taken as a reply would shift the image
  // Counts the addresses still to come; a text's bytes after its end drop out of it.
  int total = wanted.count();
  note_progress(0, total);
  int done = 0;
  for (int a = 0; a < img.size(); ++a) {
    if (!wanted.has(a)) continue;
    if (!fixed.has(a) && !(read.has(a - 1) && img[a - 1] != 0)) {
      note_progress(done, --total);
      continue;
    }
    const uint8_t req[] = {read_cmd, static_cast<uint8_t>(a)};
    if (send_request(port, req, sizeof req) != 0) return ended_short(-1, total);
    const auto sent = monotonic_clock::now();
    if (read_byte(port, &img[a], reply_timeout_ms) != 0) return ended_short(-1, total);
    note_reply_time(port, sent);
    read.add(a, 1);
    note_progress(++done, total);
  }
  if (out_of_step(port)) return ended_short(-1, total);
  return 0;
}

int read_eeprom(serial_port& port, image& img) {
  return read_addresses(port, img, address_set::whole(img.size()));
}

int write_addresses(serial_port& port, const image& img, const address_set& addresses,
                    bool (*goes_on)(int address)) {
  const address_set wanted = addresses.below(img.size());
  if (wanted.empty()) return 0;
  if (!starts_quiet(port)) return -1; // a late reply would be taken as the first echo
  const int total = wanted.count();
  note_progress(0, total);
  int done = 0;
  for (int a = 0; a < img.size(); ++a) {
    if (!wanted.has(a)) continue;
    if (goes_on != nullptr && !goes_on(a)) {
      errno = EINTR;
      return ended_short(-1, total);
    }
    const uint8_t req[] = {write_cmd, static_cast<uint8_t>(a), img[a]};
    if (send_request(port, req, sizeof req) != 0) return ended_short(-1, total);
    const auto sent = monotonic_clock::now();
    uint8_t echo;
    if (read_byte(port, &echo, reply_timeout_ms) != 0) return ended_short(-1, total);
    note_reply_time(port, sent);
    if (echo != img[a]) {
      errno = EIO; // the device stored something other than what was sent
      return ended_short(1, total);
    }
    note_progress(++done, total);
  }
  // An echo too many: the echoes matched one place off, not the bytes sent.
  if (out_of_step(port)) return ended_short(1, total);
  return 0;
}

int write_eeprom(serial_port& port, const image& img, bool (*goes_on)(int address)) {
  return write_addresses(port, img, address_set::whole(img.size()), goes_on);
}
