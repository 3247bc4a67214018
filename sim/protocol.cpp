// What the simulated device hears and answers: the wire protocol, one byte at a time,
// from its own reading of the message tables.
#include "sim/state.h"

#include <chrono>
#include <string>

namespace sim {

namespace {

constexpr uint8_t wake_byte = 0x21;                   // '!'
constexpr uint8_t leave_burst[] = {0x24, 0x47, 0x50}; // "$GP"
constexpr uint8_t read_cmd = 0x52;                    // 'R'
constexpr uint8_t write_cmd = 0x57;                   // 'W'
constexpr uint8_t magic[] = {0x50, 0x46};             // "PF"
constexpr uint8_t wrong_second = 0x58;                // 'X'

} // namespace

void device::state::hear(uint8_t b, int baud, monotonic_clock::time_point at) {
  auto ignore = [&](uint8_t x) {
    events.push_back({event_kind::ignored, 0, x, baud});
    count_run(run_kind::stray, 0, true, baud);
  };
  switch (parser) {
  case parse::read_addr:
    parser = parse::idle;
    request_read(b, baud, at);
    return;
  case parse::write_addr:
    write_addr = b;
    parser = parse::write_data;
    return;
  case parse::write_data:
    parser = parse::idle;
    request_write(write_addr, b, baud, at);
    return;
  case parse::dollar:
    parser = parse::idle;
    if (b == leave_burst[1]) {
      parser = parse::dollar_g;
      return;
    }
    ignore(leave_burst[0]);
    break;
  case parse::dollar_g:
    parser = parse::idle;
    if (b == leave_burst[2]) {
      leave(baud);
      return;
    }
    ignore(leave_burst[0]);
    ignore(leave_burst[1]);
    break;
  case parse::idle: break;
  }
  if (b == leave_burst[0])
    parser = parse::dollar;
  else if (!in_programming && b == wake_byte)
    wake(baud, at);
  else if (in_programming && b == read_cmd)
    parser = parse::read_addr;
  else if (in_programming && b == write_cmd)
    parser = parse::write_addr;
  else
    ignore(b);
}

void device::state::leave(int baud) {
  events.push_back({event_kind::leave, 0, 0, baud});
  count_run(run_kind::leave, 0, true, baud);
  if (in_programming) log_run.left = true;
  in_programming = false;
}

void device::state::wake(int baud, monotonic_clock::time_point at) {
  flush_run();
  ++wakes;
  events.push_back({event_kind::wake, wakes, 0, baud});
  if (wakes < armed.answer_from) {
    note("wake-up %d at %d baud: not answered (the device answers from wake-up %d on)", wakes, baud,
         armed.answer_from);
    return;
  }
  in_programming = true;
  std::vector<uint8_t> id = {magic[0], armed.wrong_magic ? wrong_second : magic[1],
                             static_cast<uint8_t>(opt.version), static_cast<uint8_t>(opt.memver)};
  if (opt.reply_top >= 0)
    id.push_back(static_cast<uint8_t>(opt.reply_top));
  else if (opt.size == 256)
    id.push_back(255); // highest address of a 256-byte EEPROM
  if (armed.short_reply > 0 && static_cast<size_t>(armed.short_reply) < id.size())
    id.resize(static_cast<size_t>(armed.short_reply));
  // The magic as characters, the numbers as numbers: "PF" 5 4 255.
  std::string shown;
  for (size_t i = 0; i < id.size(); ++i) {
    bool text = i < sizeof magic && id[i] >= 0x20 && id[i] < 0x7F;
    if (i == 0 && text) shown += '"';
    if (text)
      shown += static_cast<char>(id[i]);
    else
      shown.append(i == 0 ? "" : " ").append(std::to_string(id[i]));
    if (text && (i + 1 == sizeof magic || i + 1 == id.size())) shown += '"';
  }
  if (armed.silent) {
    note("wake-up %d at %d baud: programming mode, silent", wakes, baud);
    return;
  }
  bool split = armed.split_reply && id.size() == 5;
  note("wake-up %d at %d baud: programming mode, identification %s%s%s", wakes, baud, shown.c_str(),
       split ? " (split 4 + 1)" : "", armed.ident_tail.empty() ? "" : ", and a tail of its own");
  id.insert(id.end(), armed.ident_tail.begin(), armed.ident_tail.end());
  send(id, at + std::chrono::milliseconds(armed.ident_delay_ms), baud, split ? 4 : -1,
       armed.split_gap_ms);
}

// A muted or hanging-up device hears requests but no longer acts on them.
bool device::state::muted() const {
  return (armed.mute_after >= 0 && requests > armed.mute_after) ||
         (armed.hangup_after >= 0 && requests > armed.hangup_after);
}

void device::state::request_read(int addr, int baud, monotonic_clock::time_point at) {
  ++requests;
  events.push_back({event_kind::read, addr, 0, baud});
  bool answer = !muted() && !armed.silent && addr < opt.size;
  count_run(run_kind::read, addr, answer, baud);
  if (!answer) return;
  uint8_t b = eeprom[static_cast<size_t>(addr)];
  if (addr == armed.flip_once_at) {
    armed.flip_once_at = -1;
    b = static_cast<uint8_t>(~b);
    flush_run();
    note("read of address %d answered 0x%02X, its byte 0x%02X with every bit inverted (once)", addr,
         b, static_cast<uint8_t>(~b));
  }
  send_answer(addr, b, at, baud);
}

void device::state::request_write(int addr, uint8_t data, int baud,
                                  monotonic_clock::time_point at) {
  ++requests;
  events.push_back({event_kind::write, addr, data, baud});
  bool store = !muted() && addr < opt.size;
  bool answer = store && !armed.silent;
  count_run(run_kind::write, addr, answer, baud);
  if (!store) return;
  eeprom[static_cast<size_t>(addr)] =
      addr == armed.weak_cell_at ? static_cast<uint8_t>(data ^ 1) : data;
  if (!opt.file.empty()) save();
  if (!answer) return;
  const uint8_t echo = addr == armed.bad_echo_at ? static_cast<uint8_t>(~data) : data;
  send_answer(addr, echo, at, baud);
}

// The answer to a request of addr: once, or twice for answer_twice_at, the second copy
// twice_gap_ms after the first, as split_gap_ms parts the identification.
void device::state::send_answer(int addr, uint8_t b, monotonic_clock::time_point at, int baud) {
  if (addr == armed.answer_twice_at)
    send({b, b}, at, baud, 1, armed.twice_gap_ms);
  else
    send({b}, at, baud);
}

// Queues a reply. A byte is due when the transmit line is free and the request has
// been heard whole, plus its own time on the wire.

} // namespace sim
