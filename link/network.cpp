// A port over the network: the connection, RFC 2217's negotiation and line settings, the
// device's bytes through telnet or as they are, and the close after the line's time.
#include "link/network.h"

#include "link/address.h"
#include "link/line_time.h"
#include "link/telnet.h"
#include "link/trace.h"
#include "system/clock.h"
#include "system/errno_kept.h"
#include "system/sockets.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// How long one wait on the socket may last before link_stop is looked at again (a
// console's interrupt on Windows does not end a wait).
constexpr int wait_step_ms = 50;
// A socket:// server that talks first does so at once: its telnet negotiation (or its
// refusal) comes within a round trip; a line's device never speaks first.
constexpr int first_words_min_ms = 200;
// What ser2net says to a client while another one holds its line, before it ends the
// connection.
constexpr char in_use_words[] = "in use";

} // namespace

struct network_link {
  socket_handle sock = no_socket;
  bool telnet = false;
  std::string where; // HOST:PORT
  int round_trip_ms = 1;
  telnet::reader reader;
  std::vector<uint8_t> data; // the device's bytes received and not taken yet, from taken on
  size_t taken = 0;
  bool ended = false; // the server ended the connection, or it failed
  int end_errno = 0;
  // Over RFC 2217: whether the server agreed to COM-PORT-OPTION or refused it, the
  // options already answered (so that no negotiation loops), and the last
  // acknowledgement of each com-port command.
  bool com_port_agreed = false;
  bool com_port_refused = false;
  std::bitset<256> answered;
  std::array<long, 13> acked{};
  std::array<bool, 13> has_ack{};
  std::string heard_text; // data that came before the line was set: a server's words
  size_t commands_heard = 0;

  ~network_link() {
    if (sock != no_socket) close_socket(sock, 0);
  }
  bool has_data() const { return taken < data.size(); }
};

void network_link_free::operator()(network_link* n) const {
  delete n;
}

namespace {

network_link& link_of(const serial_port& port) {
  return *port.network();
}

// Hands all of bytes to the server by the deadline; 0, or -1 with errno (EINTR when
// stoppable and link_stop is set, ETIMEDOUT when the connection stopped taking them).
int give_all(network_link& n, const std::vector<uint8_t>& bytes, deadline by, bool stoppable) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (stoppable && link_stop) {
      errno = EINTR;
      return -1;
    }
    const long w = give_bytes(n.sock, bytes.data() + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return -1;
    if (monotonic_clock::now() >= by) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (wait_socket(n.sock, true, std::min(ms_left(by), wait_step_ms)) < 0 && errno != EINTR)
      return -1;
  }
  return 0;
}

bool is_ours_to_do(uint8_t option) {
  return option == telnet::com_port || option == telnet::binary || option == telnet::sga;
}

bool is_theirs_to_do(uint8_t option) {
  return option == telnet::binary || option == telnet::sga;
}

// Answers what the server asked: an option the program offered or asked for is agreed
// already; any other is refused, once. Notes COM-PORT-OPTION's fate and the
// acknowledgements of com-port commands; NOTIFY-LINESTATE, NOTIFY-MODEMSTATE and the
// server's signature are taken and dropped.
void take_command(network_link& n, const telnet::command& c, std::vector<uint8_t>& answer) {
  ++n.commands_heard;
  switch (c.verb) {
  case telnet::do_:
    if (c.option == telnet::com_port) n.com_port_agreed = true;
    if (!is_ours_to_do(c.option) && !n.answered[c.option]) {
      telnet::add_option(telnet::wont, c.option, answer);
      n.answered[c.option] = true;
    }
    break;
  case telnet::dont:
    if (c.option == telnet::com_port) n.com_port_refused = true;
    break;
  case telnet::will:
    if (!is_theirs_to_do(c.option) && !n.answered[c.option]) {
      telnet::add_option(telnet::dont, c.option, answer);
      n.answered[c.option] = true;
    }
    break;
  case telnet::sb:
    if (c.option == telnet::com_port && !c.sub.empty() && c.sub[0] >= telnet::server_offset) {
      const size_t code = c.sub[0] - telnet::server_offset;
      if (code < n.acked.size()) {
        n.acked[code] = static_cast<long>(telnet::value_of(c.sub));
        n.has_ack[code] = true;
      }
    }
    break;
  default: break;
  }
}

// Notes that the connection is over, with errno e (the server's end: ECONNRESET).
void note_end(network_link& n, int e) {
  n.ended = true;
  n.end_errno = e;
}

// Reads into got what the server sent within wait_ms (nothing waits longer than a
// step): the count, or 0 for nothing yet or a signal (the caller looks at the clock and
// link_stop) and for the end of the connection, which is noted in n; errno kept.
long receive_within(network_link& n, int wait_ms, uint8_t* got, size_t size) {
  const errno_kept kept;
  if (wait_socket(n.sock, false, std::min(wait_ms, wait_step_ms)) <= 0) return 0;
  const long k = receive_bytes(n.sock, got, size);
  if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR))
    note_end(n, k == 0 ? ECONNRESET : errno);
  return k > 0 ? k : 0;
}

// Takes what the server sent within wait_ms: the device's bytes into n.data, the
// commands answered. false only when answering failed; the end of the connection is
// noted in n, errno kept.
bool take_in(network_link& n, int wait_ms) {
  if (n.ended) return true;
  uint8_t got[512];
  const long k = receive_within(n, wait_ms, got, sizeof got);
  if (k == 0) return true;
  if (n.taken == n.data.size()) {
    n.data.clear();
    n.taken = 0;
  }
  if (!n.telnet) {
    n.data.insert(n.data.end(), got, got + k);
    return true;
  }
  std::vector<telnet::command> commands;
  n.reader.take(got, static_cast<size_t>(k), n.data, commands);
  std::vector<uint8_t> answer;
  for (const telnet::command& c : commands)
    take_command(n, c, answer);
  return answer.empty() || give_all(n, answer, after_ms(ack_timeout_ms), false) == 0;
}

// Takes in until done() holds, the connection ends, or the deadline passes; the data
// that came meanwhile are kept as the server's words. 0 when done() held; -1 with
// errno otherwise (ETIMEDOUT, EINTR on link_stop, the connection's end).
template <class Done> int take_in_until(network_link& n, deadline by, Done done) {
  for (;;) {
    if (done()) return 0;
    if (n.has_data()) {
      n.heard_text.append(n.data.begin() + static_cast<long>(n.taken), n.data.end());
      n.taken = n.data.size();
    }
    if (n.ended) {
      errno = n.end_errno;
      return -1;
    }
    if (link_stop) {
      errno = EINTR;
      return -1;
    }
    if (monotonic_clock::now() >= by) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (!take_in(n, ms_left(by))) return -1;
  }
}

// The words for a server that ended the connection before the line was set: busy when
// it said its line is in use (EBUSY), else that it ended it.
void explain_end(const network_link& n, opening& o) {
  if (n.heard_text.find(in_use_words) != std::string::npos) {
    errno = EBUSY;
    return;
  }
  o.reason = n.where + " ended the connection";
  errno = n.end_errno;
}

std::vector<uint8_t> big_endian(unsigned long v, int bytes) {
  std::vector<uint8_t> out;
  for (int i = bytes - 1; i >= 0; --i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// A com-port command and the value its acknowledgement must carry.
struct line_setting {
  uint8_t code;
  unsigned long value;
  int size; // bytes of the value
  const char* name;
};

bool hear_first_words(network_link& n);

// Offers COM-PORT-OPTION and binary transmission, asks for suppress-go-ahead, and waits
// for the server to agree to COM-PORT-OPTION. false with o's reason or errno.
bool negotiate(network_link& n, opening& o) {
  if (!hear_first_words(n)) return false;
  if (n.ended) {
    explain_end(n, o);
    return false;
  }
  std::vector<uint8_t> offer;
  telnet::add_option(telnet::will, telnet::com_port, offer);
  telnet::add_option(telnet::will, telnet::binary, offer);
  telnet::add_option(telnet::do_, telnet::binary, offer);
  telnet::add_option(telnet::will, telnet::sga, offer);
  telnet::add_option(telnet::do_, telnet::sga, offer);
  if (give_all(n, offer, after_ms(ack_timeout_ms), true) != 0) return false;
  const int r = take_in_until(n, after_ms(ack_timeout_ms),
                              [&] { return n.com_port_agreed || n.com_port_refused; });
  if (r == 0 && n.com_port_agreed) return true;
  if (r != 0 && n.ended) {
    explain_end(n, o);
    return false;
  }
  if (r != 0 && errno != ETIMEDOUT) return false;
  o.reason = n.where + " is not an RFC 2217 port (it never agreed to COM-PORT-OPTION)";
  errno = EPROTO;
  return false;
}

// Sets the server's line to speed, 8 data bits, no parity, one stop bit, no flow
// control, all at once, and checks every acknowledgement. false with o's reason or
// errno.
bool set_line(network_link& n, int speed, opening& o) {
  const line_setting settings[] = {
      {telnet::set_baudrate, static_cast<unsigned long>(speed), 4, "SET-BAUDRATE"},
      {telnet::set_datasize, 8, 1, "SET-DATASIZE"},
      {telnet::set_parity, telnet::parity_none, 1, "SET-PARITY"},
      {telnet::set_stopsize, telnet::stopsize_one, 1, "SET-STOPSIZE"},
      {telnet::set_control, telnet::control_no_flow, 1, "SET-CONTROL"},
  };
  std::vector<uint8_t> asked;
  for (const line_setting& s : settings) {
    n.has_ack[s.code] = false;
    telnet::add_com_port(s.code, big_endian(s.value, s.size), asked);
  }
  if (give_all(n, asked, after_ms(ack_timeout_ms), true) != 0) return false;
  const int r = take_in_until(n, after_ms(ack_timeout_ms), [&] {
    return std::all_of(std::begin(settings), std::end(settings),
                       [&](const line_setting& s) { return n.has_ack[s.code]; });
  });
  if (r != 0 && n.ended) {
    explain_end(n, o);
    return false;
  }
  for (const line_setting& s : settings) {
    if (!n.has_ack[s.code]) {
      if (r != 0 && errno != ETIMEDOUT) return false;
      o.reason = n.where + " never acknowledged " + s.name;
      errno = ETIMEDOUT;
      return false;
    }
    if (n.acked[s.code] != static_cast<long>(s.value)) {
      o.reason = n.where + " answered " + s.name + " " + std::to_string(s.value) + " with " +
                 std::to_string(n.acked[s.code]);
      errno = EIO;
      return false;
    }
  }
  return true;
}

// Whether bytes begin with a telnet negotiation: IAC and WILL, WONT, DO or DONT.
bool is_telnet(const std::string& bytes) {
  return bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == telnet::iac &&
         static_cast<uint8_t>(bytes[1]) >= telnet::will;
}

// Takes what the server says first, before the program says anything: nothing within
// a few round trips, or its words up to a pause of a round trip. A server that refuses
// the connection (its line held by another client) says so and ends it; were the program
// to speak meanwhile, the end would be a reset, and a reset throws the words away.
// false with errno when the connection failed otherwise.
bool hear_first_words(network_link& n) {
  const deadline by = after_ms(std::max(first_words_min_ms, 3 * n.round_trip_ms));
  const int quiet_ms = std::max(trace_gap_ms, 2 * n.round_trip_ms);
  const auto heard = [&] { return n.heard_text.size() + n.commands_heard; };
  int r = take_in_until(n, by, [&] { return heard() > 0; });
  while (r == 0 && !n.ended) {
    const size_t before = heard();
    r = take_in_until(n, after_ms(quiet_ms), [&] { return heard() > before; });
  }
  return n.ended || errno == ETIMEDOUT;
}

// A socket:// server's first words, if it has any: a telnet negotiation means a telnet
// port, and a refusal that ends the connection a line held by another client. false
// with o's reason or errno; what else came is dropped as the input before a wake-up is.
bool listen_first(network_link& n, opening& o) {
  if (!hear_first_words(n)) return false;
  if (is_telnet(n.heard_text)) {
    o.reason =
        n.where + " is a telnet port (it opened with telnet negotiation): use rfc2217://" + n.where;
    errno = EPROTO;
    return false;
  }
  if (n.ended) {
    explain_end(n, o);
    return false;
  }
  n.heard_text.clear();
  return true;
}

int ms_since(deadline t) {
  return static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(monotonic_clock::now() - t).count());
}

} // namespace

opening open_network(const char* port, int speed) {
  opening o;
  network_address a;
  std::string why;
  if (!read_address(port, a, &why)) {
    o.reason = why;
    errno = EINVAL;
    return o;
  }
  auto n = std::unique_ptr<network_link, network_link_free>(new network_link);
  n->telnet = a.kind == port_kind::rfc2217;
  n->where = a.where;
  const auto started = monotonic_clock::now();
  n->sock = connect_tcp(a.host, a.service, connect_timeout_ms, &why);
  if (n->sock == no_socket) {
    if (!why.empty()) o.reason = "no host " + a.host + " (" + why + ")";
    return o;
  }
  // The connection took one round trip (its SYN and the answer); the line settings'
  // acknowledgements take another.
  n->round_trip_ms = std::max(1, ms_since(started));
  o.speed_tried = true;
  const auto asked = monotonic_clock::now();
  if (n->telnet ? !(negotiate(*n, o) && set_line(*n, speed, o)) : !listen_first(*n, o)) return o;
  if (n->telnet) n->round_trip_ms = std::max(n->round_trip_ms, ms_since(asked));
  serial_port& p = o.port;
  p.handle_ = n->sock;
  p.speed_ = speed;
  p.net_ = std::move(n);
  if (wire_trace)
    trace_opened(port,
                 p.net_->telnet ? "the server's line set over RFC 2217"
                                : "raw TCP, the line at the speed its server gave it",
                 speed);
  return o;
}

int network_read_byte(serial_port& port, uint8_t* b, int timeout_ms) {
  network_link& n = link_of(port);
  const deadline by = after_ms(timeout_ms + n.round_trip_ms);
  // For the trace: a first part of the wait that stays quiet ends the burst's line.
  if (wire_trace && trace_gathering() && !n.has_data()) {
    const deadline quiet = after_ms(std::min(trace_gap_ms, timeout_ms));
    while (!n.has_data() && !n.ended && !link_stop && monotonic_clock::now() < quiet)
      if (!take_in(n, ms_left(quiet))) break;
    if (!n.has_data()) trace_burst_over();
  }
  for (;;) {
    if (link_stop) {
      errno = EINTR;
      return -1;
    }
    if (n.has_data()) {
      *b = n.data[n.taken++];
      port.line().last_heard = monotonic_clock::now();
      if (wire_trace) trace_got(*b);
      return 0;
    }
    if (n.ended) {
      errno = n.end_errno;
      if (wire_trace) trace_failed(errno);
      return -1;
    }
    if (monotonic_clock::now() >= by) {
      if (wire_trace) trace_nothing(timeout_ms);
      errno = ETIMEDOUT;
      return -1;
    }
    if (!take_in(n, ms_left(by))) {
      if (wire_trace) trace_failed(errno);
      return -1;
    }
  }
}

int network_send_bytes(serial_port& port, const uint8_t* bytes, size_t n, deadline by,
                       bool stoppable) {
  network_link& l = link_of(port);
  std::vector<uint8_t> out;
  if (l.telnet)
    telnet::add_data(bytes, n, out);
  else
    out.assign(bytes, bytes + n);
  if (give_all(l, out, by, stoppable) != 0) return -1;
  if (wire_trace) trace_sent(bytes, n);
  note_sending(port, static_cast<int>(n));
  return 0;
}

void network_discard_input(const serial_port& port) {
  network_link& n = link_of(port);
  const errno_kept kept;
  take_in(n, 0);
  n.taken = n.data.size();
  if (n.telnet && !n.ended) {
    // Bytes still in the server's buffer, or on their way from it, would be taken as
    // the next reply: the server drops its own, and what comes before its
    // acknowledgement is dropped here.
    std::vector<uint8_t> purge;
    n.has_ack[telnet::purge_data] = false;
    telnet::add_com_port(telnet::purge_data, {telnet::purge_receive}, purge);
    if (give_all(n, purge, after_ms(ack_timeout_ms), false) == 0) {
      take_in_until(n, after_ms(ack_timeout_ms), [&] { return n.has_ack[telnet::purge_data]; });
      n.heard_text.clear();
    }
    n.taken = n.data.size();
  }
}

bool network_input_waiting(const serial_port& port) {
  network_link& n = link_of(port);
  if (!n.has_data()) take_in(n, 0);
  return n.has_data();
}

void close_network(serial_port& port) {
  if (!port.is_open()) return;
  const errno_kept kept;
  network_link& n = link_of(port);
  // The bytes handed over last are still on their way to the server and on its line:
  // the leave sequence reaches the device only if the connection lasts until then.
  if (!n.ended) {
    const auto sent_by = port.line().sent_by + std::chrono::milliseconds(n.round_trip_ms);
    while (monotonic_clock::now() < sent_by)
      std::this_thread::sleep_for(std::min<monotonic_clock::duration>(
          sent_by - monotonic_clock::now(), std::chrono::milliseconds(100)));
  }
  close_socket(n.sock, n.ended ? 0 : reply_timeout_ms);
  n.sock = no_socket;
  if (wire_trace) trace_closed();
  port.handle_ = serial_port::closed;
  port.net_.reset();
}
