// The simulated device: one serving thread on the master side of a pseudo-terminal.
//
// The thread runs a small event loop. Bytes read from the master become "heard"
// at once, or, with line-time emulation, when their ten bit times on the wire would
// have ended; replies are queued with the moment they are due and written at that
// moment. Waits are taken against absolute deadlines on the monotonic clock, so a
// late wake-up never pushes the next byte later too. Everything the test thread can
// see sits behind one mutex; the queues and the parser belong to the thread.
#include "sim/sim.h"

#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace sim {

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t wake_byte = 0x21;                   // '!'
constexpr uint8_t leave_burst[] = {0x24, 0x47, 0x50}; // "$GP"
constexpr uint8_t read_cmd = 0x52;                    // 'R'
constexpr uint8_t write_cmd = 0x57;                   // 'W'
constexpr uint8_t magic[] = {0x50, 0x46};             // "PF"
constexpr uint8_t wrong_second = 0x58;                // 'X'

// How long the thread may sleep before it looks at stop requests and faults again.
constexpr auto poll_period = 5ms;
// A transfer's log line is written once the line has been quiet this long.
constexpr auto quiet_for_log = 250ms;
// How long a hang-up waits for the program to read what was already sent.
constexpr auto drain_bound = 500ms;
// A timer wakes the thread some tens of microseconds late (more on a virtual
// machine), a lateness the program would be charged with; a reply's deadline is
// therefore slept for only up to this margin and the rest is spun on the clock.
constexpr auto spin_margin = 200us;
// A byte written to the master reaches the slave's queue a moment later, handed over
// by the kernel's work queue, so an empty queue means "read by the program" only once
// the bytes have been seen there or have had this long to get there.
constexpr auto handover_time = 20ms;

struct speed_code {
  speed_t code;
  int baud;
};
constexpr speed_code speed_codes[] = {
    {B0, 0},         {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},
    {B150, 150},     {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},
    {B1800, 1800},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
    {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
};

int baud_of(const termios& t) {
  speed_t s = cfgetospeed(&t);
  for (const auto& c : speed_codes)
    if (c.code == s) return c.baud;
  return -1;
}

// Ten bit times: start bit, eight data bits, stop bit. Zero when there is no speed.
clock::duration byte_time(int baud) {
  if (baud <= 0) return clock::duration::zero();
  return std::chrono::duration_cast<clock::duration>(
      std::chrono::nanoseconds(10'000'000'000LL / baud));
}

// steady_clock is CLOCK_MONOTONIC, so its time points are absolute deadlines for
// clock_nanosleep, and a sleep that ends late does not move the next deadline.
void sleep_until(clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

std::string describe(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Whether nothing is at path yet (a dangling link counts as nothing: the save replaces it).
bool missing(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) < 0 && errno == ENOENT;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The program is not reading and the slave's queue is full; wait for room.
        pollfd pf{fd, POLLOUT, 0};
        if (poll(&pf, 1, 100) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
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

struct device::state {
  explicit state(const options& o) : opt(o), f(o.fault) {}

  // --- Set at construction, read-only afterwards ---------------------------------
  options opt;
  std::string path;
  clock::time_point started = clock::now();
  std::thread th;

  // --- Shared with the test thread, behind mu ---------------------------------------
  mutable std::mutex mu;
  std::condition_variable cv;
  int master = -1;
  int own_slave = -1; // kept open so the program's closing never hangs up the master
  std::vector<uint8_t> ee;
  faults f;
  std::vector<event> ev;
  std::vector<uint8_t> rx;
  int requests = 0;
  int wakes = 0;
  bool prog = false;
  termios tio{}; // last attributes read from the line
  bool stop = false;
  bool want_hangup = false;
  bool hung = false;
  std::chrono::microseconds worst{0};
  std::chrono::microseconds total{0};
  long timed = 0;

  // --- The serving thread's own -------------------------------------------------------
  struct in_byte {
    uint8_t b;
    int baud;
    clock::time_point heard;
  };
  struct out_byte {
    uint8_t b;
    clock::time_point due;
    bool timed;
  };
  std::deque<in_byte> inq;
  std::deque<out_byte> outq;
  clock::time_point rx_end{};  // when the receive line is free again
  clock::time_point tx_free{}; // when the transmit line is free again
  clock::time_point drain_start{};
  clock::time_point last_write{};
  bool draining = false;
  bool seen_pending = false; // the last answer was seen waiting in the slave's queue

  enum class parse { idle, dollar, dollar_g, read_addr, write_addr, write_data };
  parse ps = parse::idle;
  int write_addr = 0;

  // The log tells transfers, not bytes: runs of like events are counted and written
  // as one line when the run ends.
  enum class run_kind { none, leave, read, write, stray, wrong_speed };
  struct run {
    run_kind kind = run_kind::none;
    int count = 0;
    int unanswered = 0;
    int first = 0;
    int last = 0;
    int baud = 0;
    bool left = false; // the run took the device out of programming mode
    clock::time_point at{};
  } lr;

  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void fail(const std::string& what);
  void flush_run();
  void count_run(run_kind k, int addr, bool answered, int baud);

  void serve();
  void hear_the_rest();
  void read_batch();
  void take(const uint8_t* p, size_t n, clock::time_point seen);
  void hear(uint8_t b, int baud, clock::time_point at);
  void wake(int baud, clock::time_point at);
  void leave(int baud);
  void request_read(int addr, int baud, clock::time_point at);
  void request_write(int addr, uint8_t data, int baud, clock::time_point at);
  bool muted() const;
  // From byte split_at on, the bytes go gap_ms after the ones before.
  void send(const std::vector<uint8_t>& bytes, clock::time_point at, int baud, int split_at = -1,
            int gap_ms = 0);
  void send_answer(int addr, uint8_t b, clock::time_point at, int baud);
  void flush_output();
  void check_hangup(clock::time_point now);
  void close_line();
  void remove_link();
  bool store(std::string& why);
  void save();
  void keep_or_throw();
  void load();
};

// --- Log ---------------------------------------------------------------------------------

void device::state::note(const char* fmt, ...) {
  if (!opt.log) return;
  double t = std::chrono::duration<double>(clock::now() - started).count();
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "pinfinch-sim [%8.3f] %s\n", t, text);
}

// Failures of the device itself are always reported, logging or not.
void device::state::fail(const std::string& what) {
  std::fprintf(stderr, "pinfinch-sim: %s\n", what.c_str());
}

void device::state::flush_run() {
  run r = lr;
  lr = run{};
  switch (r.kind) {
  case run_kind::none: return;
  case run_kind::leave:
    note("heard %d leave burst%s%s", r.count, r.count == 1 ? "" : "s",
         r.left ? ": left programming mode" : " (normal mode)");
    return;
  case run_kind::read:
  case run_kind::write: {
    const char* verb = r.kind == run_kind::read ? "read" : "wrote";
    if (r.unanswered == 0 && r.count == 1)
      note("%s 1 byte (address %d)", verb, r.first);
    else if (r.unanswered == 0)
      note("%s %d bytes (addresses %d to %d)", verb, r.count, r.first, r.last);
    else
      note("%s %d byte%s (addresses %d to %d), %d request%s not answered", verb, r.count,
           r.count == 1 ? "" : "s", r.first, r.last, r.unanswered, r.unanswered == 1 ? "" : "s");
    return;
  }
  case run_kind::stray:
    note("ignored %d byte%s outside any exchange", r.count, r.count == 1 ? "" : "s");
    return;
  case run_kind::wrong_speed:
    note("ignored %d byte%s sent at %d baud: the device runs at %d baud", r.count,
         r.count == 1 ? "" : "s", r.baud, opt.speed);
    return;
  }
}

void device::state::count_run(run_kind k, int addr, bool answered, int baud) {
  // A transfer of some addresses only shows as a run for each stretch of them, so that
  // the log names every address read or written.
  const bool addressed = k == run_kind::read || k == run_kind::write;
  if (lr.kind != k || (k == run_kind::wrong_speed && lr.baud != baud) ||
      (addressed && addr != lr.last + 1)) {
    flush_run();
    lr.kind = k;
    lr.first = addr;
    lr.baud = baud;
  }
  ++lr.count;
  lr.last = addr;
  if (!answered) ++lr.unanswered;
  lr.at = clock::now();
}

// --- Serving -----------------------------------------------------------------------------

void device::state::serve() {
  // The default timer slack of 50 us would be lateness on every timed byte; this
  // thread's timers should fire when asked. Failing that, the device is only less exact.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  for (;;) {
    {
      std::unique_lock lk(mu);
      if (stop) break;
      if (want_hangup && !hung) close_line();
      if (hung) {
        cv.wait(lk, [this] { return stop; });
        break;
      }
    }
    auto now = clock::now();
    auto next = now + poll_period;
    if (!inq.empty()) next = std::min(next, inq.front().heard);
    if (!outq.empty()) next = std::min(next, outq.front().due);
    // poll counts in milliseconds: it takes the coarse part of the wait, and
    // clock_nanosleep the last stretch to a close deadline.
    auto coarse = std::chrono::duration_cast<std::chrono::milliseconds>(next - now - 1ms);
    pollfd pf{master, POLLIN, 0};
    int r = poll(&pf, 1, static_cast<int>(std::max<int64_t>(0, coarse.count())));
    if (r < 0 && errno != EINTR) {
      fail(describe("poll on the pseudo-terminal"));
      sleep_until(clock::now() + poll_period);
    } else if (r > 0 && (pf.revents & POLLIN)) {
      read_batch();
    } else if (r > 0) {
      // POLLHUP or POLLERR without data: nothing to read, and no reason to spin.
      sleep_until(clock::now() + poll_period);
    }

    now = clock::now();
    bool close = false;
    clock::time_point d{};
    if (!inq.empty()) close = true, d = inq.front().heard;
    if (!outq.empty() && (!close || outq.front().due < d)) close = true, d = outq.front().due;
    if (close && d > now && d - now <= 2ms) {
      // Only a reply's deadline is what the program sees; a byte heard late still
      // counts from its own deadline, so those are simply slept for.
      const bool reply = !outq.empty() && outq.front().due == d;
      sleep_until(reply ? d - spin_margin : d);
      while (reply && clock::now() < d) {
      }
    }

    now = clock::now();
    {
      std::lock_guard lk(mu);
      while (!inq.empty() && inq.front().heard <= now) {
        auto b = inq.front();
        inq.pop_front();
        hear(b.b, b.baud, b.heard);
      }
    }
    flush_output();
    std::lock_guard lk(mu);
    check_hangup(clock::now());
    if (lr.kind != run_kind::none && clock::now() - lr.at > quiet_for_log) flush_run();
  }
  hear_the_rest();
}

// Stopped: what the program sent before it let go of the port is still heard, at once,
// since the line's time no longer matters, so that the record and the log end with it: a
// leave sequence sent just before the program closed the port, above all.
void device::state::hear_the_rest() {
  // Bounded, in case the program were still sending.
  for (int batch = 0; master >= 0 && batch < 64; ++batch) {
    pollfd pf{master, POLLIN, 0};
    if (poll(&pf, 1, 0) <= 0 || (pf.revents & POLLIN) == 0) break;
    read_batch();
  }
  std::lock_guard lk(mu);
  while (!inq.empty()) {
    auto b = inq.front();
    inq.pop_front();
    hear(b.b, b.baud, b.heard);
  }
  flush_run();
}

void device::state::read_batch() {
  uint8_t buf[4096];
  auto seen = clock::now();
  ssize_t n = read(master, buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    fail(describe("read from the pseudo-terminal"));
    sleep_until(clock::now() + poll_period);
    return;
  }
  take(buf, static_cast<size_t>(n), seen);
}

// A batch of bytes as it came off the line. On Linux the master reports the
// attributes the program set on the slave, so the speed is the program's.
void device::state::take(const uint8_t* p, size_t n, clock::time_point seen) {
  std::lock_guard lk(mu);
  termios t;
  if (tcgetattr(master, &t) == 0)
    tio = t;
  else
    fail(describe("tcgetattr on the pseudo-terminal"));
  int baud = baud_of(tio);
  if (opt.speed != 0 && baud != opt.speed) {
    // A UART at another speed hears framing errors and garbage, never these bytes.
    for (size_t i = 0; i < n; ++i) {
      ev.push_back({event_kind::ignored, 0, p[i], baud});
      count_run(run_kind::wrong_speed, 0, true, baud);
    }
    return;
  }
  rx.insert(rx.end(), p, p + n);
  auto bt = opt.line_time ? byte_time(baud) : clock::duration::zero();
  for (size_t i = 0; i < n; ++i) {
    auto heard = seen;
    if (bt > clock::duration::zero()) {
      rx_end = std::max(rx_end, seen) + bt;
      heard = rx_end;
    }
    inq.push_back({p[i], baud, heard});
  }
}

// The protocol, one byte at a time. Bytes after 'R' and 'W' are an address and a
// data byte whatever their value, so "$GP" or '!' inside a request is no command.
void device::state::hear(uint8_t b, int baud, clock::time_point at) {
  auto ignore = [&](uint8_t x) {
    ev.push_back({event_kind::ignored, 0, x, baud});
    count_run(run_kind::stray, 0, true, baud);
  };
  switch (ps) {
  case parse::read_addr:
    ps = parse::idle;
    request_read(b, baud, at);
    return;
  case parse::write_addr:
    write_addr = b;
    ps = parse::write_data;
    return;
  case parse::write_data:
    ps = parse::idle;
    request_write(write_addr, b, baud, at);
    return;
  case parse::dollar:
    ps = parse::idle;
    if (b == leave_burst[1]) {
      ps = parse::dollar_g;
      return;
    }
    ignore(leave_burst[0]);
    break;
  case parse::dollar_g:
    ps = parse::idle;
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
    ps = parse::dollar;
  else if (!prog && b == wake_byte)
    wake(baud, at);
  else if (prog && b == read_cmd)
    ps = parse::read_addr;
  else if (prog && b == write_cmd)
    ps = parse::write_addr;
  else
    ignore(b);
}

void device::state::leave(int baud) {
  ev.push_back({event_kind::leave, 0, 0, baud});
  count_run(run_kind::leave, 0, true, baud);
  if (prog) lr.left = true;
  prog = false;
}

void device::state::wake(int baud, clock::time_point at) {
  flush_run();
  ++wakes;
  ev.push_back({event_kind::wake, wakes, 0, baud});
  if (wakes < f.answer_from) {
    note("wake-up %d at %d baud: not answered (the device answers from wake-up %d on)", wakes, baud,
         f.answer_from);
    return;
  }
  prog = true;
  std::vector<uint8_t> id = {magic[0], f.wrong_magic ? wrong_second : magic[1],
                             static_cast<uint8_t>(opt.version), static_cast<uint8_t>(opt.memver)};
  if (opt.reply_top >= 0)
    id.push_back(static_cast<uint8_t>(opt.reply_top));
  else if (opt.size == 256)
    id.push_back(255); // highest address of a 256-byte EEPROM
  if (f.short_reply > 0 && static_cast<size_t>(f.short_reply) < id.size())
    id.resize(static_cast<size_t>(f.short_reply));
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
  if (f.silent) {
    note("wake-up %d at %d baud: programming mode, silent", wakes, baud);
    return;
  }
  bool split = f.split_reply && id.size() == 5;
  note("wake-up %d at %d baud: programming mode, identification %s%s%s", wakes, baud, shown.c_str(),
       split ? " (split 4 + 1)" : "", f.ident_tail.empty() ? "" : ", and a tail of its own");
  id.insert(id.end(), f.ident_tail.begin(), f.ident_tail.end());
  send(id, at + std::chrono::milliseconds(f.ident_delay_ms), baud, split ? 4 : -1, f.split_gap_ms);
}

// A muted or hanging-up device hears requests but no longer acts on them.
bool device::state::muted() const {
  return (f.mute_after >= 0 && requests > f.mute_after) ||
         (f.hangup_after >= 0 && requests > f.hangup_after);
}

void device::state::request_read(int addr, int baud, clock::time_point at) {
  ++requests;
  ev.push_back({event_kind::read, addr, 0, baud});
  bool answer = !muted() && !f.silent && addr < opt.size;
  count_run(run_kind::read, addr, answer, baud);
  if (!answer) return;
  uint8_t b = ee[static_cast<size_t>(addr)];
  if (addr == f.flip_once_at) {
    f.flip_once_at = -1;
    b = static_cast<uint8_t>(~b);
    flush_run();
    note("read of address %d answered 0x%02X, its byte 0x%02X with every bit inverted (once)", addr,
         b, static_cast<uint8_t>(~b));
  }
  send_answer(addr, b, at, baud);
}

void device::state::request_write(int addr, uint8_t data, int baud, clock::time_point at) {
  ++requests;
  ev.push_back({event_kind::write, addr, data, baud});
  bool store = !muted() && addr < opt.size;
  bool answer = store && !f.silent;
  count_run(run_kind::write, addr, answer, baud);
  if (!store) return;
  ee[static_cast<size_t>(addr)] = addr == f.weak_cell_at ? static_cast<uint8_t>(data ^ 1) : data;
  if (!opt.file.empty()) save();
  if (!answer) return;
  const uint8_t echo = addr == f.bad_echo_at ? static_cast<uint8_t>(~data) : data;
  send_answer(addr, echo, at, baud);
}

// The answer to a request of addr: once, or twice for answer_twice_at, the second copy
// twice_gap_ms after the first, as split_gap_ms parts the identification.
void device::state::send_answer(int addr, uint8_t b, clock::time_point at, int baud) {
  if (addr == f.answer_twice_at)
    send({b, b}, at, baud, 1, f.twice_gap_ms);
  else
    send({b}, at, baud);
}

// Queues a reply. A byte is due when the transmit line is free and the request has
// been heard whole, plus its own time on the wire.
void device::state::send(const std::vector<uint8_t>& bytes, clock::time_point at, int baud,
                         int split_at, int gap_ms) {
  auto bt = opt.line_time ? byte_time(baud) : clock::duration::zero();
  const auto latency =
      std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(opt.latency_ms));
  bool timed = bt > clock::duration::zero();
  auto t = at;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (static_cast<int>(i) == split_at) t = tx_free + std::chrono::milliseconds(gap_ms);
    auto due = std::max(tx_free, t) + bt;
    tx_free = due;
    // The adapter's timer delays the handover, not the line: tx_free stays as it was.
    outq.push_back({bytes[i], due + latency, timed || latency > clock::duration::zero()});
  }
}

// Writes every byte that is due, those due together in one write.
void device::state::flush_output() {
  std::lock_guard lk(mu);
  if (outq.empty() || master < 0) return;
  auto now = clock::now();
  std::vector<uint8_t> out;
  while (!outq.empty() && outq.front().due <= now) {
    const auto& o = outq.front();
    if (o.timed) {
      auto late = std::chrono::duration_cast<std::chrono::microseconds>(now - o.due);
      worst = std::max(worst, late);
      total += late;
      ++timed;
    }
    out.push_back(o.b);
    outq.pop_front();
  }
  if (out.empty()) return;
  if (!write_all(master, out.data(), out.size())) fail(describe("write to the pseudo-terminal"));
  last_write = clock::now();
}

// hangup_after: once the last answer is on its way and the program has read it (or
// the bound has passed), the line goes.
void device::state::check_hangup(clock::time_point now) {
  if (hung || f.hangup_after < 0 || requests < f.hangup_after || !outq.empty()) return;
  if (!draining) {
    draining = true;
    drain_start = now;
    seen_pending = false;
  }
  int pending = 0;
  // Should the queue not be readable, the bound below still ends the wait.
  if (ioctl(own_slave, FIONREAD, &pending) < 0) pending = 1;
  if (pending > 0) seen_pending = true;
  bool taken = pending == 0 && (seen_pending || now - last_write >= handover_time);
  if (!taken && now - drain_start < drain_bound) return;
  flush_run();
  note("hanging up after %d request%s", f.hangup_after, f.hangup_after == 1 ? "" : "s");
  close_line();
}

void device::state::close_line() {
  flush_run();
  // The link goes first: once the master is closed the kernel may give the terminal's
  // number to another program, and a link left behind would lead the next opening there.
  remove_link();
  termios t;
  if (tcgetattr(master, &t) == 0) tio = t;
  if (close(master) < 0) fail(describe("close of the pseudo-terminal master"));
  if (close(own_slave) < 0) fail(describe("close of the pseudo-terminal slave"));
  master = -1;
  own_slave = -1;
  hung = true;
  inq.clear();
  outq.clear();
  note("hung up: %s is gone", path.c_str());
  cv.notify_all();
}

// Only our own link: another device may have replaced it since.
void device::state::remove_link() {
  if (opt.link.empty()) return;
  char to[256];
  ssize_t n = readlink(opt.link.c_str(), to, sizeof to - 1);
  if (n < 0 || std::string(to, static_cast<size_t>(n)) != path) return;
  if (unlink(opt.link.c_str()) < 0) fail(describe("cannot remove the link " + opt.link));
}

// Written whole to a new file and renamed over the old one, so a reader never sees
// half an EEPROM; in the format the program saves under that name, so that a file
// stays what it was. Not flushed to disk: that would hold up every echo of a
// write-back. False, with why, when it could not be done.
bool device::state::store(std::string& why) {
  char hex[hex_text_max];
  const bool as_hex = is_hex_name(opt.file.c_str());
  const size_t n = as_hex ? format_hex(ee.data(), opt.size, hex) : ee.size();
  const uint8_t* text = as_hex ? reinterpret_cast<const uint8_t*>(hex) : ee.data();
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
    ee.assign(b.begin(), b.begin() + opt.size);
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
  ee.assign(f.bytes, f.bytes + f.size);
  // Saved once now, unchanged, so that a file that cannot be kept (its folder cannot be
  // written) stops the device at its start, not at every write.
  keep_or_throw();
}

void device::state::keep_or_throw() {
  if (std::string why; !store(why)) throw std::runtime_error(why);
}

// --- The device as tests see it ----------------------------------------------------------

device::device(const options& opt) : s_(std::make_unique<state>(opt)) {
  if (opt.size != 256 && opt.size != 128 && opt.size != 0)
    throw std::runtime_error("EEPROM size must be 128 or 256 bytes, not " +
                             std::to_string(opt.size));
  if (opt.speed != 0 && opt.speed != 4800 && opt.speed != 9600)
    throw std::runtime_error("speed must be 4800, 9600 or 0 (any), not " +
                             std::to_string(opt.speed));
  s_->load();

  int m, sl;
  char name[128];
  if (openpty(&m, &sl, name, nullptr, nullptr) < 0) throw std::runtime_error(describe("openpty"));
  auto give_up = [&](const std::string& what) {
    std::string e = describe(what);
    close(m);
    close(sl);
    throw std::runtime_error(e);
  };
  // Raw, and at a speed that is neither of the device's, so that nothing is heard
  // until the program has set the port up.
  termios t;
  if (tcgetattr(sl, &t) < 0) give_up("tcgetattr on the pseudo-terminal");
  cfmakeraw(&t);
  if (cfsetspeed(&t, B38400) < 0) give_up("cfsetspeed");
  if (tcsetattr(sl, TCSANOW, &t) < 0) give_up("tcsetattr on the pseudo-terminal");
  int fl = fcntl(m, F_GETFL);
  if (fl < 0 || fcntl(m, F_SETFL, fl | O_NONBLOCK) < 0) give_up("fcntl on the pseudo-terminal");
  // The test process starts programs of its own; they must not inherit the device's side.
  if (fcntl(m, F_SETFD, FD_CLOEXEC) < 0 || fcntl(sl, F_SETFD, FD_CLOEXEC) < 0)
    give_up("fcntl on the pseudo-terminal");
  s_->master = m;
  s_->own_slave = sl;
  s_->tio = t;
  s_->path = name;

  if (!opt.link.empty()) {
    struct stat st;
    if (lstat(opt.link.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        errno = EEXIST;
        give_up(opt.link + " (not a symbolic link, left alone)");
      }
      if (unlink(opt.link.c_str()) < 0) give_up(opt.link);
    }
    if (symlink(name, opt.link.c_str()) < 0) give_up(opt.link);
  }

  const std::string latency =
      opt.latency_ms > 0 ? ", latency " + std::to_string(opt.latency_ms) + " ms" : "";
  const std::string kept = opt.file.empty() ? "" : ", EEPROM kept in " + opt.file;
  s_->note("%d-byte device, software version %d, layout version %d, %s%s%s%s, on %s", s_->opt.size,
           opt.version, opt.memver,
           opt.speed == 0 ? "any speed" : (std::to_string(opt.speed) + " baud").c_str(),
           opt.line_time ? ", line time" : "", latency.c_str(), kept.c_str(), name);
  try {
    s_->th = std::thread([st = s_.get()] { st->serve(); });
  } catch (const std::system_error& e) {
    if (!opt.link.empty()) unlink(opt.link.c_str());
    close(m);
    close(sl);
    throw std::runtime_error(std::string("the device's thread: ") + e.what());
  }
}

device::~device() {
  {
    std::lock_guard lk(s_->mu);
    s_->stop = true;
    s_->cv.notify_all();
  }
  s_->th.join();
  s_->remove_link();
  if (s_->master >= 0) close(s_->master);
  if (s_->own_slave >= 0) close(s_->own_slave);
}

const std::string& device::slave_path() const {
  return s_->path;
}

std::vector<uint8_t> device::eeprom() const {
  std::lock_guard lk(s_->mu);
  return s_->ee;
}

void device::set_eeprom(const std::vector<uint8_t>& bytes) {
  std::lock_guard lk(s_->mu);
  if (bytes.size() != s_->ee.size())
    throw std::invalid_argument("set_eeprom needs " + std::to_string(s_->ee.size()) +
                                " bytes, not " + std::to_string(bytes.size()));
  s_->ee = bytes;
  if (!s_->opt.file.empty()) s_->save();
}

void device::set_faults(const faults& f) {
  std::lock_guard lk(s_->mu);
  s_->f = f;
}

void device::inject(const std::vector<uint8_t>& bytes) {
  std::lock_guard lk(s_->mu);
  if (s_->master < 0) throw std::runtime_error("inject: the device has hung up");
  if (!write_all(s_->master, bytes.data(), bytes.size()))
    throw std::runtime_error(describe("inject: write to the pseudo-terminal"));
  s_->note("sent %zu stray byte%s", bytes.size(), bytes.size() == 1 ? "" : "s");
}

void device::hangup() {
  std::unique_lock lk(s_->mu);
  s_->want_hangup = true;
  s_->cv.wait(lk, [this] { return s_->hung; });
}

bool device::programming() const {
  std::lock_guard lk(s_->mu);
  return s_->prog;
}

struct termios device::slave_termios() const {
  std::lock_guard lk(s_->mu);
  if (s_->master >= 0) {
    termios t;
    if (tcgetattr(s_->master, &t) == 0) s_->tio = t;
  }
  return s_->tio;
}

std::vector<event> device::events() const {
  std::lock_guard lk(s_->mu);
  return s_->ev;
}

std::vector<uint8_t> device::received() const {
  std::lock_guard lk(s_->mu);
  return s_->rx;
}

void device::clear_record() {
  std::lock_guard lk(s_->mu);
  s_->ev.clear();
  s_->rx.clear();
}

int device::requests() const {
  std::lock_guard lk(s_->mu);
  return s_->requests;
}

std::chrono::microseconds device::worst_lateness() const {
  std::lock_guard lk(s_->mu);
  return s_->worst;
}

std::chrono::microseconds device::total_lateness() const {
  std::lock_guard lk(s_->mu);
  return s_->total;
}

long device::timed_bytes() const {
  std::lock_guard lk(s_->mu);
  return s_->timed;
}

} // namespace sim
