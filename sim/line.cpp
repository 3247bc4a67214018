// The simulated device's line: one serving thread on the master side of a pseudo-terminal.
//
// The thread runs a small event loop. Bytes read from the master become "heard"
// at once, or, with line-time emulation, when their ten bit times on the wire would
// have ended; outgoing are queued with the moment they are due and written at that
// moment. Waits are taken against absolute deadlines on the monotonic clock, so a
// late wake-up never pushes the next byte later too. Everything the test thread can
// see sits behind one lock; the queues and the parser belong to the thread.
#include "sim/state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace sim {

namespace {

using namespace std::chrono_literals;

// How long the thread may sleep before it looks at stop requests and faults again.
constexpr auto poll_period = 5ms;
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

// monotonic_clock is CLOCK_MONOTONIC, so its time points are absolute deadlines for
// clock_nanosleep, and a sleep that ends late does not move the next deadline.
void sleep_until(monotonic_clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

} // namespace

std::string describe(const std::string& what) {
  return what + ": " + std::strerror(errno);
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

// Ten bit times: start bit, eight data bits, stop bit. Zero when there is no speed.
monotonic_clock::duration byte_time(int baud) {
  if (baud <= 0) return monotonic_clock::duration::zero();
  return std::chrono::duration_cast<monotonic_clock::duration>(
      std::chrono::nanoseconds(10'000'000'000LL / baud));
}

void device::state::serve() {
  // The default timer slack of 50 us would be lateness on every timed byte; this
  // thread's timers should fire when asked. Failing that, the device is only less exact.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  for (;;) {
    {
      std::unique_lock lk(lock);
      if (stop) break;
      if (want_hangup && !hung) close_line();
      if (hung) {
        cv.wait(lk, [this] { return stop; });
        break;
      }
    }
    auto now = monotonic_clock::now();
    auto next = now + poll_period;
    if (!incoming.empty()) next = std::min(next, incoming.front().heard);
    if (!outgoing.empty()) next = std::min(next, outgoing.front().due);
    // poll counts in milliseconds: it takes the coarse part of the wait, and
    // clock_nanosleep the last stretch to a close deadline.
    auto coarse = std::chrono::duration_cast<std::chrono::milliseconds>(next - now - 1ms);
    pollfd pf{master, POLLIN, 0};
    int r = poll(&pf, 1, static_cast<int>(std::max<int64_t>(0, coarse.count())));
    if (r < 0 && errno != EINTR) {
      fail(describe("poll on the pseudo-terminal"));
      sleep_until(monotonic_clock::now() + poll_period);
    } else if (r > 0 && (pf.revents & POLLIN)) {
      read_batch();
    } else if (r > 0) {
      // POLLHUP or POLLERR without data: nothing to read, and no reason to spin.
      sleep_until(monotonic_clock::now() + poll_period);
    }

    now = monotonic_clock::now();
    bool close = false;
    monotonic_clock::time_point d{};
    if (!incoming.empty()) close = true, d = incoming.front().heard;
    if (!outgoing.empty() && (!close || outgoing.front().due < d))
      close = true, d = outgoing.front().due;
    if (close && d > now && d - now <= 2ms) {
      // Only a reply's deadline is what the program sees; a byte heard late still
      // counts from its own deadline, so those are simply slept for.
      const bool reply = !outgoing.empty() && outgoing.front().due == d;
      sleep_until(reply ? d - spin_margin : d);
      while (reply && monotonic_clock::now() < d) {
      }
    }

    now = monotonic_clock::now();
    {
      std::lock_guard lk(lock);
      while (!incoming.empty() && incoming.front().heard <= now) {
        auto b = incoming.front();
        incoming.pop_front();
        hear(b.b, b.baud, b.heard);
      }
    }
    flush_output();
    std::lock_guard lk(lock);
    check_hangup(monotonic_clock::now());
    flush_quiet_run();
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
  std::lock_guard lk(lock);
  while (!incoming.empty()) {
    auto b = incoming.front();
    incoming.pop_front();
    hear(b.b, b.baud, b.heard);
  }
  flush_run();
}

void device::state::read_batch() {
  uint8_t buf[4096];
  auto seen = monotonic_clock::now();
  ssize_t n = read(master, buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    fail(describe("read from the pseudo-terminal"));
    sleep_until(monotonic_clock::now() + poll_period);
    return;
  }
  take(buf, static_cast<size_t>(n), seen);
}

// A batch of bytes as it came off the line. On Linux the master reports the
// attributes the program set on the slave, so the speed is the program's.
void device::state::take(const uint8_t* p, size_t n, monotonic_clock::time_point seen) {
  std::lock_guard lk(lock);
  termios t;
  if (tcgetattr(master, &t) == 0)
    line_attributes = t;
  else
    fail(describe("tcgetattr on the pseudo-terminal"));
  int baud = baud_of(line_attributes);
  if (opt.speed != 0 && baud != opt.speed) {
    // A UART at another speed hears framing errors and garbage, never these bytes.
    for (size_t i = 0; i < n; ++i) {
      events.push_back({event_kind::ignored, 0, p[i], baud});
      count_run(run_kind::wrong_speed, 0, true, baud);
    }
    return;
  }
  received.insert(received.end(), p, p + n);
  auto bt = opt.line_time ? byte_time(baud) : monotonic_clock::duration::zero();
  for (size_t i = 0; i < n; ++i) {
    auto heard = seen;
    if (bt > monotonic_clock::duration::zero()) {
      receive_free = std::max(receive_free, seen) + bt;
      heard = receive_free;
    }
    incoming.push_back({p[i], baud, heard});
  }
}

// The protocol, one byte at a time. Bytes after 'R' and 'W' are an address and a
// data byte whatever their value, so "$GP" or '!' inside a request is no command.
void device::state::send(const std::vector<uint8_t>& bytes, monotonic_clock::time_point at,
                         int baud, int split_at, int gap_ms) {
  auto bt = opt.line_time ? byte_time(baud) : monotonic_clock::duration::zero();
  const auto latency = std::chrono::duration_cast<monotonic_clock::duration>(
      std::chrono::milliseconds(opt.latency_ms));
  bool timed = bt > monotonic_clock::duration::zero();
  auto t = at;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (static_cast<int>(i) == split_at) t = transmit_free + std::chrono::milliseconds(gap_ms);
    auto due = std::max(transmit_free, t) + bt;
    transmit_free = due;
    // The adapter's timer delays the handover, not the line: transmit_free stays as it was.
    outgoing.push_back(
        {bytes[i], due + latency, timed || latency > monotonic_clock::duration::zero()});
  }
}

// Writes every byte that is due, those due together in one write.
void device::state::flush_output() {
  std::lock_guard lk(lock);
  if (outgoing.empty() || master < 0) return;
  auto now = monotonic_clock::now();
  std::vector<uint8_t> out;
  while (!outgoing.empty() && outgoing.front().due <= now) {
    const auto& o = outgoing.front();
    if (o.timed) {
      auto late = std::chrono::duration_cast<std::chrono::microseconds>(now - o.due);
      worst = std::max(worst, late);
      total += late;
      ++timed;
    }
    out.push_back(o.b);
    outgoing.pop_front();
  }
  if (out.empty()) return;
  if (!write_all(master, out.data(), out.size())) fail(describe("write to the pseudo-terminal"));
  last_write = monotonic_clock::now();
}

// hangup_after: once the last answer is on its way and the program has read it (or
// the bound has passed), the line goes.
void device::state::check_hangup(monotonic_clock::time_point now) {
  if (hung || armed.hangup_after < 0 || requests < armed.hangup_after || !outgoing.empty()) return;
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
  note("hanging up after %d request%s", armed.hangup_after, armed.hangup_after == 1 ? "" : "s");
  close_line();
}

void device::state::close_line() {
  flush_run();
  // The link goes first: once the master is closed the kernel may give the terminal's
  // number to another program, and a link left behind would lead the next opening there.
  remove_link();
  termios t;
  if (tcgetattr(master, &t) == 0) line_attributes = t;
  if (close(master) < 0) fail(describe("close of the pseudo-terminal master"));
  if (close(own_slave) < 0) fail(describe("close of the pseudo-terminal slave"));
  master = -1;
  own_slave = -1;
  hung = true;
  incoming.clear();
  outgoing.clear();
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

} // namespace sim
