// Faults of the device and of the port, through the built binary against the simulated
// device on a real pseudo-terminal.
//
// The matrix runs one program per fault and checks, for each: the exact lines of the
// cycle that meets the fault and the exact report on standard error; whether the leave
// sequence reached the device; the next cycle's banner about a second after the end;
// that the program then works again once the fault is gone; and that its processor
// time over the run stays small, since a wait that spins would take nearly all of it.
// A few faults the program must simply survive (a split identification, stray bytes)
// have a table of their own. The programs that go through more than one cycle run with
// a terminal as their standard input: a script's program ends at the first failure.
//
// Every run also samples the descriptors of the process, at the prompts and between
// cycles: its three standard streams and, at most, the port of the cycle in progress.
// A long run through every way a cycle can end does the same fifteen times over.
//
// The program is always given a symbolic link to the device, never the slave's own
// path. A hang-up removes the link and then the slave's node, so the port vanishes
// by name before the program's next opening; the test also keeps the pseudo-terminal's
// number reserved (it holds a descriptor of the slave) so that no other test running
// at the same time can be given it. A link also lets a test take the path away and
// bring it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"
#include "tests/harness.h"
#include "tests/helpers.h"
#include "tests/texts.h"

namespace {

using helpers::of_kind;

using namespace std::chrono_literals;
using harness::stream;
using texts::attempt_line;
using texts::choice_prompt;
using texts::connect_tail;
using texts::ready_line;
using texts::stars;
using texts::title;
using texts::value_prompt;
using bytes = std::vector<uint8_t>;

const std::string any_line = "\x01<one non-empty line>";
const std::string any_lines = "\x02<any number of lines>";

// Eleven attempts of a silent device take 23 s; this leaves room for a loaded machine.
constexpr auto eleven_silent_attempts = 90s;

std::string report(const std::string& text, int err) {
  return text + ": " + std::strerror(err) + "\n";
}
std::string report(const std::string& text, const std::string& reason) {
  return text + ": " + reason + "\n";
}
const std::string port_gone = report("Unable to initialize serial port", ENOENT);

std::string trying(int speed) {
  return "Trying " + std::to_string(speed) + " baud.";
}

// The speed of the n-th opening of the port in the process, counting from 0.
int speed_of(int n) {
  return n % 2 == 0 ? 4800 : 9600;
}

std::string connect_prompt(const std::string& path) {
  return "Connect Pinfinch to the serial port (" + path + " or COM1) and press Enter";
}

std::vector<std::string> banner() {
  return {"", stars, title, any_line, any_line, "memver: 4", stars, ""};
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// got matches want line by line; any_line stands for one non-empty line and
// any_lines for any number of lines.
bool matches(const std::vector<std::string>& got, size_t g, const std::vector<std::string>& want,
             size_t w) {
  if (w == want.size()) return g == got.size();
  if (want[w] == any_lines) {
    for (size_t k = g; k <= got.size(); ++k)
      if (matches(got, k, want, w + 1)) return true;
    return false;
  }
  if (g == got.size()) return false;
  if (want[w] == any_line ? got[g].empty() : got[g] != want[w]) return false;
  return matches(got, g + 1, want, w + 1);
}

std::string joined(const std::vector<std::string>& l) {
  std::string s;
  for (const auto& x : l)
    s += (x == any_line || x == any_lines ? x.substr(1) : x) + "\n";
  return s;
}

void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  EXPECT_TRUE(matches(got, 0, want, 0)) << "got:\n" << joined(got) << "want:\n" << joined(want);
}

// The lines of the k-th cycle (from 1) on standard output, its banner included, up to
// the banner of the next one; empty until the next banner has begun.
std::vector<std::string> cycle_lines(const harness::process& p, int k) {
  const auto all = harness::lines(p.text(stream::out));
  std::vector<size_t> starts;
  for (size_t i = 2; i < all.size(); ++i)
    if (all[i] == title && all[i - 1] == stars && all[i - 2].empty()) starts.push_back(i - 2);
  if (starts.size() < static_cast<size_t>(k) + 1) return {};
  return std::vector<std::string>(all.begin() + static_cast<long>(starts[k - 1]),
                                  all.begin() + static_cast<long>(starts[k]));
}

double seconds(harness::clock::time_point a, harness::clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The next cycle starts one second after a cycle ends; the end itself (the leave
// sequence, the closing) adds little, and a pause of two seconds must not pass.
void expect_about_a_second(std::optional<harness::clock::time_point> end,
                           std::optional<harness::clock::time_point> next,
                           const std::string& what) {
  ASSERT_TRUE(end && next) << what;
  const double gap = seconds(*end, *next);
  EXPECT_GE(gap, 0.9) << what;
  EXPECT_LE(gap, 1.8) << what;
}

// --- Descriptors ------------------------------------------------------------------------

// Whether descriptor i is the one the harness gave: a pipe, or for standard input
// the pseudo-terminal when the program was started on one.
bool is_given(const harness::process& p, const harness::descriptor& d, int i) {
  if (d.fd != i) return false;
  if (i == 0 && p.input_is_terminal()) return d.terminal && d.target.rfind("/dev/pts/", 0) == 0;
  return d.target.rfind("pipe:", 0) == 0;
}

// What the process holds beyond its standard streams, which must be the harness's
// three pipes (or its terminal); a description of the fault instead when they are not.
std::vector<std::string> beyond_standard(const harness::process& p) {
  const auto fds = p.descriptors();
  std::vector<std::string> rest;
  for (int i = 0; i < 3; ++i)
    if (static_cast<int>(fds.size()) <= i || !is_given(p, fds[static_cast<size_t>(i)], i))
      rest.push_back("<descriptor " + std::to_string(i) + " is not the one given>");
  for (size_t i = 3; i < fds.size(); ++i)
    rest.push_back(fds[i].target);
  return rest;
}

// At a prompt the program waits with the port of its cycle open, and nothing else.
void expect_holds_port(const harness::process& p, const std::string& port) {
  if (harness::windows_program) return; // its handles are Wine's, out of sight
  EXPECT_EQ(beyond_standard(p), std::vector<std::string>{port});
}

// Within a cycle the port is closed and opened again; at any moment at most one is held.
void expect_at_most_port(const harness::process& p, const std::string& port) {
  if (harness::windows_program) return; // its handles are Wine's, out of sight
  const auto rest = beyond_standard(p);
  EXPECT_TRUE(rest.empty() || rest == std::vector<std::string>{port}) << joined(rest);
}

void expect_holds_nothing(const harness::process& p) {
  if (harness::windows_program) return; // its handles are Wine's, out of sight
  EXPECT_EQ(beyond_standard(p), std::vector<std::string>{});
}

// Between cycles nothing is open: the ended cycle's port is given back before the
// pause, not at the next cycle. Polled until the next cycle's banner begins. The Windows
// program's handles are Wine's: with device, the pseudo-terminal behind its port, no
// process but the test holds that device (a handle that is never closed keeps the wine
// server's descriptor of it open, and Windows would refuse the next opening as busy).
void expect_released(const harness::process& p, int banners_so_far,
                     const std::string& device = "") {
  if (harness::windows_program && device.empty()) return;
  const auto deadline = harness::clock::now() + harness::default_timeout;
  std::vector<std::string> rest;
  while (harness::clock::now() < deadline) {
    rest = harness::windows_program ? harness::held_elsewhere(device) : beyond_standard(p);
    if (rest.empty()) return;
    if (p.appeared(stream::out, title, banners_so_far + 1)) break;
    std::this_thread::sleep_for(2ms);
  }
  ADD_FAILURE() << "held through the pause between cycles:\n" << joined(rest);
}

// A program that waits as it should uses a few milliseconds for its work and none
// for its waits (20 ms at most over these runs, sanitizers included); one that spins
// in a wait uses all the time it waits. A tenth of the run, with room for start-up and
// the transfers, tells the two apart on any machine.
void expect_little_processor_time(const harness::process& p, harness::clock::time_point since) {
  const long wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(harness::clock::now() - since).count();
  const long cpu = p.cpu_ms();
  EXPECT_LT(cpu, wall / 10 + 100) << "processor time " << cpu << " ms over " << wall << " ms";
  std::printf("processor time %ld ms over %ld ms\n", cpu, wall);
}

// --- The device's side --------------------------------------------------------------------

// A directory of the test's own holding the symbolic link that the program is given.
class port_link {
public:
  port_link() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pinfinch-fault-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    path_ = dir_ + "/ttyPF";
  }
  ~port_link() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  port_link(const port_link&) = delete;
  port_link& operator=(const port_link&) = delete;

  const std::string& path() const { return path_; }
  void remove() { ASSERT_EQ(unlink(path_.c_str()), 0) << std::strerror(errno); }
  void restore(const std::string& to) {
    ASSERT_EQ(symlink(to.c_str(), path_.c_str()), 0) << std::strerror(errno);
  }

private:
  std::string dir_;
  std::string path_;
};

// A descriptor of the slave held by the test keeps the pseudo-terminal's number from
// being given to anyone else after a hang-up has removed its node.
class reservation {
public:
  explicit reservation(const std::string& slave)
      : fd_(open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {
    if (fd_ < 0) throw std::runtime_error("cannot hold " + slave + ": " + std::strerror(errno));
  }
  ~reservation() { close(fd_); }
  reservation(const reservation&) = delete;
  reservation& operator=(const reservation&) = delete;

private:
  int fd_;
};

bool is_traffic(const sim::event& e) {
  return e.kind == sim::event_kind::wake || e.kind == sim::event_kind::read ||
         e.kind == sim::event_kind::write;
}

// What the device heard after its last wake-up byte or request.
std::vector<sim::event> after_traffic(const std::vector<sim::event>& ev) {
  auto it = std::find_if(ev.rbegin(), ev.rend(), is_traffic);
  return std::vector<sim::event>(it.base(), ev.end());
}

// The whole leave sequence, at the speed of the port it went out on, and nothing after.
void expect_left(const sim::device& d, int speed) {
  ASSERT_TRUE(d.wait_until([](const sim::device& s) {
    return after_traffic(s.events()).size() >= 160u;
  })) << "the leave sequence did not reach the device";
  const auto tail = after_traffic(d.events());
  EXPECT_EQ(tail.size(), 160u); // 80 bursts, a pause, 80 again
  for (const auto& e : tail) {
    EXPECT_EQ(e.kind, sim::event_kind::leave);
    EXPECT_EQ(e.speed, speed) << "the leave sequence at the wrong speed";
  }
  EXPECT_FALSE(d.programming());
}

// The faults in force from the start with those of arm added, whose counts of
// requests (mute_after, hangup_after) run from now, or from the end of the next later
// requests. A fault that strikes once (flip_once_at) has struck by now: only arm's is set.
sim::faults from_now(const sim::device& d, sim::faults f, const sim::faults& arm, int later = 0) {
  if (arm.mute_after >= 0) f.mute_after = d.requests() + later + arm.mute_after;
  if (arm.hangup_after >= 0) f.hangup_after = d.requests() + later + arm.hangup_after;
  if (arm.bad_echo_at >= 0) f.bad_echo_at = arm.bad_echo_at;
  f.flip_once_at = arm.flip_once_at;
  return f;
}

// An image as the program writes it back after "4" and value, for an image that the
// listing leaves as it is: the built-in one, whose comment is short and carries no
// marker bits and whose terminators are in place, and what the program wrote of it.
bytes with_txdelay(bytes image, uint8_t value) {
  image[29] = value; // txdelay
  return image;
}

// The speed of the last opening that got as far as setting the port up.
int last_speed(const harness::process& p) {
  const std::string out = p.text(stream::out);
  const size_t at = out.rfind("Trying ");
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 7);
}

// After a fault has gone: the cycle whose connect prompt is the n-th reads the device,
// writes a change back exactly, and the end of input ends the program with the device
// released and no further report.
void expect_works_again(harness::process& p, sim::device& d, int n, const std::string& port) {
  SCOPED_TRACE("the cycle after the fault");
  d.set_faults({});
  ASSERT_TRUE(p.wait_for(stream::out, connect_tail, n)) << p.text(stream::out);
  expect_holds_port(p, port);
  const std::string err = p.text(stream::err);
  const int prompts = harness::count(p.text(stream::out), choice_prompt);
  p.send("");
  ASSERT_TRUE(p.wait_for(stream::out, choice_prompt, prompts + 1)) << p.text(stream::out);
  expect_holds_port(p, port);
  const bytes before = d.eeprom();
  p.send("4");
  p.send("77");
  ASSERT_TRUE(p.wait_for(stream::out, choice_prompt, prompts + 2)) << p.text(stream::out);
  EXPECT_EQ(d.eeprom(), with_txdelay(before, 77));
  p.close_stdin();
  const auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  expect_left(d, last_speed(p));
  EXPECT_EQ(p.text(stream::err), err) << "a report after the fault had gone";
}

// --- The matrix: faults that end a cycle ---------------------------------------------------

// first_change: the read that the cycle's first write-back waits for.
enum class phase { handshake, first_read, reread, first_change, write_back };
enum class loss { none, at_connect, at_choice }; // when the port's path is taken away
enum class then { next_cycle, path_lost };       // what the cycles after the fault see

struct fault_row {
  const char* name;
  int size = 256;
  int memver = 4;
  sim::faults start{}; // in force from the beginning
  sim::faults arm{};   // set when the phase begins, counts from then on
  phase at = phase::handshake;
  int attempts = 11;                // handshake attempts that fail in the cycle
  std::vector<std::string> ident{}; // what each failed attempt prints of the reply
  loss path = loss::none;
  std::string err{}; // standard error of the cycle, exact
  bool leave = true; // the leave sequence must reach the device
  int last = -1;     // the transfer's last request, which got no answer or a wrong one
  int cycles = 1;    // cycles that meet the fault, one after the other
  then after = then::next_cycle;
  bool recovers = true; // false: the fault cannot be taken away from this device
};

void PrintTo(const fault_row& r, std::ostream* os) {
  *os << r.name;
}

// The lines of one cycle after the connect prompt, for a cycle whose first opening is
// the o-th of the process.
std::vector<std::string> fault_lines(const fault_row& r, int o) {
  std::vector<std::string> l;
  if (r.at == phase::handshake) {
    for (int a = 1; a <= r.attempts; ++a) {
      l.push_back(attempt_line);
      append(l, r.ident);
      append(l, {"No programmable Pinfinch found", "Reopening serial port..."});
      if (r.path == loss::at_connect) break; // the reopening fails: no speed line
      l.push_back(trying(speed_of(o + a)));
      if (a < r.attempts) l.push_back("Retrying...");
    }
    return l;
  }
  append(l, {attempt_line, ready_line, "Reading current eeprom contents..."});
  if (r.at == phase::reread)
    append(l, {any_lines, "", stars, choice_prompt + "Rereading current eeprom contents..."});
  if (r.at == phase::first_change)
    append(l, {any_lines, "", stars, choice_prompt + value_prompt + "Setting txdelay..."});
  if (r.at == phase::write_back)
    append(l, {any_lines, "", stars, choice_prompt + value_prompt + "Setting txdelay...",
               "Writing eeprom contents..."});
  return l;
}

// Openings of the port in one cycle that meets the fault.
int openings(const fault_row& r) {
  if (r.at != phase::handshake) return 1;
  if (r.path == loss::at_connect) return 2;
  return r.attempts + 1;
}

std::vector<fault_row> fault_rows() {
  const auto read_failed = [](auto e) { return report("Error reading eeprom contents", e); };
  const auto write_failed = [](auto e) { return report("Error writing eeprom", e); };
  std::vector<fault_row> rows;
  // The handshake: eleven attempts, no report, the leave sequence on the last port.
  rows.push_back({.name = "silent", .start = {.silent = true}, .cycles = 2});
  rows.push_back({.name = "wrong_identification", .start = {.wrong_magic = true}, .cycles = 2});
  rows.push_back({.name = "three_byte_identification", .start = {.short_reply = 3}});
  rows.push_back(
      {.name = "layout_version_5",
       .memver = 5,
       .ident = {"Pinfinch ver: 5 memver: 5 in programming mode", "Cannot handle this memver!"},
       .recovers = false});
  // An echo that differs: the write stops there.
  for (int at : {0, 100, 255})
    rows.push_back({.name = at == 0     ? "echo_differs_at_address_0"
                            : at == 100 ? "echo_differs_at_address_100"
                                        : "echo_differs_at_address_255",
                    .start = {.bad_echo_at = at},
                    .at = phase::write_back,
                    .err = write_failed(EIO),
                    .last = at});
  rows.push_back({.name = "echo_differs_at_address_127_of_128",
                  .size = 128,
                  .start = {.bad_echo_at = 127},
                  .at = phase::write_back,
                  .err = write_failed(EIO),
                  .last = 127});
  // A device that stops answering, then one that hangs up, in each transfer.
  rows.push_back({.name = "silent_during_first_read",
                  .arm = {.mute_after = 100},
                  .at = phase::first_read,
                  .err = read_failed(ETIMEDOUT),
                  .last = 100,
                  .cycles = 2});
  rows.push_back({.name = "silent_during_reread",
                  .arm = {.mute_after = 50},
                  .at = phase::reread,
                  .err = read_failed(ETIMEDOUT),
                  .last = 50});
  // Byte 3, one of the device's own, misread once by the first read: the built-in
  // image's 0x14 read as 0xEB. The second read differs from it there, and the change
  // writes nothing; the next cycle starts over with a read of its own.
  const int own = sim::builtin_image()[3];
  rows.push_back({.name = "byte_misread_once",
                  .start = {.flip_once_at = 3},
                  .at = phase::first_change,
                  .err = "The EEPROM read differently at address 3: " + std::to_string(255 - own) +
                         " as first read, " + std::to_string(own) + " now; nothing written\n"});
  rows.push_back({.name = "silent_during_write_back",
                  .arm = {.mute_after = 50},
                  .at = phase::write_back,
                  .err = write_failed(ETIMEDOUT),
                  .last = 50});
  for (phase at : {phase::first_read, phase::reread, phase::write_back})
    rows.push_back({.name = at == phase::first_read ? "hangup_during_first_read"
                            : at == phase::reread   ? "hangup_during_reread"
                                                    : "hangup_during_write_back",
                    .arm = {.hangup_after = 50},
                    .at = at,
                    .err = at == phase::write_back ? write_failed(texts::device_gone_reason)
                                                   : read_failed(texts::device_gone_reason),
                    .leave = false,
                    .after = then::path_lost});
  // The port's path taken away: at the connect prompt the handshake's reopening
  // fails; at the choice prompt the cycle goes on with the port it holds, and the
  // next cycle's opening fails.
  rows.push_back({.name = "path_gone_at_connect_prompt",
                  .start = {.wrong_magic = true},
                  .path = loss::at_connect,
                  .err = port_gone,
                  .leave = false,
                  .after = then::path_lost});
  rows.push_back({.name = "path_gone_before_the_next_cycle",
                  .arm = {.bad_echo_at = 0},
                  .at = phase::write_back,
                  .path = loss::at_choice,
                  .err = write_failed(EIO),
                  .after = then::path_lost});
  return rows;
}

class fault_matrix : public ::testing::TestWithParam<fault_row> {};

TEST_P(fault_matrix, reported_released_and_survived) {
  const fault_row& r = GetParam();
  const auto started = harness::clock::now();
  port_link link;
  sim::options o;
  o.size = r.size;
  o.memver = r.memver;
  o.fault = r.start;
  o.link = link.path();
  auto d = std::make_unique<sim::device>(o);
  const std::string port = d->slave_path();
  auto hold = std::make_unique<reservation>(port);
  harness::process p(PINFINCH_BIN, {link.path()}, harness::input::terminal);
  const auto timeout = r.start.silent ? eleven_silent_attempts : harness::default_timeout;

  std::string err; // standard error as it must be so far
  int opened = 0;  // openings of the port so far
  for (int k = 1; k <= r.cycles; ++k) {
    SCOPED_TRACE("cycle " + std::to_string(k));
    ASSERT_TRUE(p.wait_for(stream::out, connect_prompt(link.path()), k)) << p.text(stream::out);
    expect_holds_port(p, port);
    if (r.path == loss::at_connect) link.remove();
    if (r.at == phase::handshake || r.at == phase::first_read) {
      d->set_faults(from_now(*d, r.start, r.arm));
      d->clear_record();
    }
    p.send("");
    if (r.at == phase::reread || r.at == phase::first_change || r.at == phase::write_back) {
      ASSERT_TRUE(p.wait_for(stream::out, choice_prompt, k)) << p.text(stream::out);
      expect_holds_port(p, port);
      if (r.path == loss::at_choice) link.remove();
      // The cycle's first write-back comes after a second read of the whole EEPROM.
      d->set_faults(from_now(*d, r.start, r.arm, r.at == phase::write_back ? r.size : 0));
      d->clear_record();
      if (r.at == phase::reread) {
        p.send("0");
      } else {
        p.send("4");
        p.send("33");
      }
    }
    if (r.at == phase::handshake && r.path != loss::at_connect) {
      // While the attempts go on the port is closed and reopened: never two at once.
      for (int a = 1; a <= r.attempts; ++a) {
        ASSERT_TRUE(p.wait_for(stream::out, attempt_line, (k - 1) * r.attempts + a, timeout))
            << p.text(stream::out) << p.text(stream::err);
        expect_at_most_port(p, port);
      }
    }

    // The end of the cycle: its report, or the last line that it prints.
    err += r.err;
    std::optional<harness::clock::time_point> ended;
    if (r.err.empty()) {
      ASSERT_TRUE(p.wait_for(stream::out, "Reopening serial port...", k * r.attempts, timeout));
      ended = p.appeared(stream::out, "Reopening serial port...", k * r.attempts);
    } else {
      ASSERT_TRUE(p.wait_for(stream::err, err, 1, timeout)) << p.text(stream::err);
      ended = p.appeared(stream::err, err);
    }
    if (r.arm.hangup_after >= 0) {
      // Reported, and a second before the next opening: the link must be gone already.
      struct stat st;
      EXPECT_NE(lstat(link.path().c_str(), &st), 0) << "the device's link outlived its hang-up";
    }
    expect_released(p, k, port);
    ASSERT_TRUE(p.wait_for(stream::out, title, k + 1)) << p.text(stream::out);
    expect_about_a_second(ended, p.appeared(stream::out, title, k + 1),
                          "from the end of the cycle to the next banner");

    std::vector<std::string> want = banner();
    append(want,
           {"Initializing serial port...", trying(speed_of(opened)), connect_prompt(link.path())});
    append(want, fault_lines(r, opened));
    expect_lines(cycle_lines(p, k), want);
    EXPECT_EQ(p.text(stream::err).substr(0, err.size()), err);

    if (r.last >= 0) {
      // The transfer stopped at the request that failed: nothing after it was sent.
      const auto kind = r.at == phase::write_back ? sim::event_kind::write : sim::event_kind::read;
      const auto requests = of_kind(d->events(), kind);
      ASSERT_EQ(requests.size(), static_cast<size_t>(r.last) + 1);
      for (size_t a = 0; a < requests.size(); ++a)
        EXPECT_EQ(requests[a].addr, static_cast<int>(a));
    }
    // Only a write-back writes.
    if (r.at != phase::write_back) {
      EXPECT_TRUE(of_kind(d->events(), sim::event_kind::write).empty()) << "written to the device";
    }
    if (r.leave) {
      expect_left(*d, speed_of(opened + openings(r) - 1));
    } else {
      EXPECT_TRUE(after_traffic(d->events()).empty()) << "sent to the device after the fault";
    }
    opened += openings(r);
    // Every later step would wait its full time for what this one did not see.
    if (HasFailure()) return;
  }

  if (r.after == then::path_lost) {
    // A new cycle every second, each ending at once with the same report.
    ASSERT_TRUE(p.wait_for(stream::err, err + port_gone + port_gone, 1, 5s)) << p.text(stream::err);
    expect_holds_nothing(p);
    if (r.arm.hangup_after >= 0) {
      EXPECT_NE(access(port.c_str(), F_OK), 0) << "the slave's node outlived the hang-up";
    }
    const int first = r.cycles + 1; // the first cycle without a port
    ASSERT_TRUE(p.wait_for(stream::out, title, first + 1));
    auto want = banner();
    want.push_back("Initializing serial port...");
    expect_lines(cycle_lines(p, first), want);
    expect_about_a_second(p.appeared(stream::out, title, first),
                          p.appeared(stream::out, title, first + 1), "from banner to banner");
    expect_about_a_second(p.appeared(stream::err, err + port_gone),
                          p.appeared(stream::out, title, first + 1), "from report to banner");
    const std::string rest = p.text(stream::err).substr(err.size());
    EXPECT_EQ(rest, [&] {
      std::string s;
      for (int i = 0; i < harness::count(rest, port_gone); ++i)
        s += port_gone;
      return s;
    }()) << "only the report of the missing path";
  }

  expect_little_processor_time(p, started);
  if (HasFailure()) return;

  // The port comes back: the link again, or a new device behind it after a hang-up.
  if (r.after == then::path_lost) {
    if (r.arm.hangup_after >= 0) {
      hold.reset();
      d.reset();
      o.fault = {};
      d = std::make_unique<sim::device>(o);
    } else {
      link.restore(port);
    }
  }
  if (r.recovers) {
    expect_works_again(p, *d, r.cycles + 1, d->slave_path());
  } else {
    ASSERT_TRUE(p.wait_for(stream::out, connect_tail, r.cycles + 1));
    expect_holds_port(p, port);
  }
}

INSTANTIATE_TEST_SUITE_P(faults, fault_matrix, ::testing::ValuesIn(fault_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Faults the program must survive ----------------------------------------------------------

struct survive_row {
  const char* name;
  sim::faults start{};
  int failed_attempts = 0; // attempts that fail before the device answers
  bytes before_enter{};    // stray bytes on the line while the program waits for Enter
  bytes before_command{};  // stray bytes on the line while it waits for a choice
  bool reread = false;     // the command is 0, not a change of the transmit delay
  bool line_time = false;  // every byte takes its ten bit times on the line
};

void PrintTo(const survive_row& r, std::ostream* os) {
  *os << r.name;
}

std::vector<survive_row> survive_rows() {
  return {
      // Judged as five bytes: the transfers cover 256 addresses, none shifted. On the
      // wire's own time, so that the reply comes after the pause that follows the
      // wake-up byte, as it does from a device at the end of a cable.
      {.name = "split_identification", .start = {.split_reply = true}, .line_time = true},
      {.name = "split_identification_20_ms_apart",
       .start = {.split_reply = true, .split_gap_ms = 20},
       .line_time = true},
      // Before the wake-up byte: what looks like an identification of another device,
      // which a handshake that took it would show as version 9 of a 128-byte device.
      {.name = "stray_bytes_before_the_handshake",
       .before_enter = {'P', 'F', 9, 4, 0x7F, 0xEE, '!', 'P'}},
      // Between transfers: bytes that would be taken as echoes or as the image's first bytes.
      {.name = "stray_bytes_before_a_write_back", .before_command = {0xEE, 0xEE, 0xEE}},
      {.name = "stray_bytes_before_a_reread", .before_command = {0x99, 0x98}, .reread = true},
      {.name = "answers_from_the_fourth_wake_up",
       .start = {.answer_from = 4},
       .failed_attempts = 3},
  };
}

class survived_fault : public ::testing::TestWithParam<survive_row> {};

TEST_P(survived_fault, the_cycle_goes_on_and_the_device_gets_the_right_image) {
  const survive_row& r = GetParam();
  const auto started = harness::clock::now();
  port_link link;
  sim::options o;
  o.fault = r.start;
  o.link = link.path();
  o.line_time = r.line_time;
  sim::device d(o);
  const std::string port = d.slave_path();
  harness::process p(PINFINCH_BIN, {link.path()});

  ASSERT_TRUE(p.wait_for(stream::out, connect_tail)) << p.text(stream::out);
  expect_holds_port(p, port);
  if (!r.before_enter.empty()) d.inject(r.before_enter);
  d.clear_record();
  p.send("");
  ASSERT_TRUE(p.wait_for(stream::out, choice_prompt, 1, 30s)) << p.text(stream::out);
  expect_holds_port(p, port);

  std::vector<std::string> want = banner();
  append(want, {"Initializing serial port...", trying(4800), connect_prompt(link.path())});
  for (int a = 1; a <= r.failed_attempts; ++a)
    append(want, {attempt_line, "No programmable Pinfinch found", "Reopening serial port...",
                  trying(speed_of(a)), "Retrying..."});
  append(want, {attempt_line, ready_line, "Reading current eeprom contents...", stars,
                "Found Pinfinch software version 5 in " +
                    std::to_string(speed_of(r.failed_attempts)) + " baud mode.",
                "256 bytes EEPROM contents:", any_lines, "", stars, choice_prompt});
  expect_lines(harness::lines(p.text(stream::out)), want);
  EXPECT_EQ(of_kind(d.events(), sim::event_kind::read).size(), 256u);

  const auto builtin = sim::builtin_image();
  const bytes image(builtin.begin(), builtin.end());
  if (!r.before_command.empty()) d.inject(r.before_command);
  d.clear_record();
  if (r.reread) {
    p.send("0");
  } else {
    p.send("4");
    p.send("33");
  }
  ASSERT_TRUE(p.wait_for(stream::out, choice_prompt, 2)) << p.text(stream::out);
  // A reread gives back what the device holds; the write-back sends it unchanged.
  // Either way a second read comes first: the reread, or the read that the cycle's
  // first write-back waits for.
  const bytes want_image = r.reread ? image : with_txdelay(image, 33);
  const auto ev = d.events();
  const size_t reads = 256;
  ASSERT_EQ(ev.size(), reads + 256) << "requests heard";
  for (size_t a = 0; a < ev.size(); ++a) {
    const bool is_read = a < reads;
    EXPECT_EQ(ev[a].kind, is_read ? sim::event_kind::read : sim::event_kind::write) << a;
    EXPECT_EQ(ev[a].addr, static_cast<int>(is_read ? a : a - reads)) << a;
    if (!is_read) {
      EXPECT_EQ(ev[a].data, want_image[a - reads]) << "address " << a - reads;
    }
  }
  EXPECT_EQ(d.eeprom(), want_image);

  expect_little_processor_time(p, started);

  p.close_stdin();
  const auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  expect_left(d, speed_of(r.failed_attempts));
  EXPECT_EQ(p.text(stream::err), "");
}

INSTANTIATE_TEST_SUITE_P(faults, survived_fault, ::testing::ValuesIn(survive_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Descriptor hygiene: fifteen cycles through every way a cycle ends ---------------------

// One program, three rounds of the five ways a cycle can end, in an order that lets each
// set up the next: the write-back fails; the image read fails; eleven attempts fail
// (the device answers with a wrong identification, so they take a second, not 23);
// the port's path goes at the connect prompt and the reopening fails; and the next
// cycle's first opening fails, after which the path comes back. The descriptors are
// sampled at every prompt, during the attempts and between cycles. A descriptor left
// behind by any cycle would show at the next prompt as a second one, so a leak shows
// in the first round; the later ones show that it does not build up, and there are few
// of them because every cycle costs its second of pause.
TEST(descriptors, fifteen_cycles_through_every_way_a_cycle_ends) {
  const auto started = harness::clock::now();
  port_link link;
  sim::options o;
  o.size = 128;
  o.link = link.path();
  sim::device d(o);
  const std::string port = d.slave_path();
  harness::process p(PINFINCH_BIN, {link.path()}, harness::input::terminal);
  const std::string write_failed = report("Error writing eeprom", EIO);
  const std::string read_failed = report("Error reading eeprom contents", ETIMEDOUT);
  const auto count = [&](stream s, const std::string& what) {
    return harness::count(p.text(s), what);
  };
  const auto cycles = [&] { return count(stream::out, title); };
  // Waits for the next occurrence after those seen when the step began.
  const auto next = [&](stream s, const std::string& what, int seen) {
    return p.wait_for(s, what, seen + 1);
  };

  const int rounds = 3;
  int connects = 0;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      SCOPED_TRACE("the write-back fails");
      ASSERT_TRUE(p.wait_for(stream::out, connect_tail, ++connects)) << p.text(stream::out);
      const int cycle = cycles();
      expect_holds_port(p, port);
      d.set_faults({});
      const int prompts = count(stream::out, choice_prompt);
      p.send("");
      ASSERT_TRUE(next(stream::out, choice_prompt, prompts));
      expect_holds_port(p, port);
      d.set_faults({.bad_echo_at = 5});
      const int seen = count(stream::err, write_failed);
      p.send("4");
      p.send("33");
      ASSERT_TRUE(next(stream::err, write_failed, seen)) << p.text(stream::err);
      expect_released(p, cycle);
    }
    {
      SCOPED_TRACE("the image read fails");
      ASSERT_TRUE(p.wait_for(stream::out, connect_tail, ++connects));
      const int cycle = cycles();
      expect_holds_port(p, port);
      d.set_faults({.mute_after = d.requests() + 10});
      const int seen = count(stream::err, read_failed);
      p.send("");
      ASSERT_TRUE(next(stream::err, read_failed, seen)) << p.text(stream::err);
      expect_released(p, cycle);
    }
    {
      SCOPED_TRACE("eleven attempts fail");
      ASSERT_TRUE(p.wait_for(stream::out, connect_tail, ++connects));
      const int cycle = cycles();
      expect_holds_port(p, port);
      d.set_faults({.wrong_magic = true});
      const int attempts = count(stream::out, attempt_line);
      const int reopenings = count(stream::out, "Reopening serial port...");
      p.send("");
      for (int a = 1; a <= 11; ++a) {
        ASSERT_TRUE(p.wait_for(stream::out, attempt_line, attempts + a));
        expect_at_most_port(p, port);
      }
      ASSERT_TRUE(p.wait_for(stream::out, "Reopening serial port...", reopenings + 11));
      expect_released(p, cycle);
    }
    {
      SCOPED_TRACE("the reopening fails");
      ASSERT_TRUE(p.wait_for(stream::out, connect_tail, ++connects));
      expect_holds_port(p, port);
      d.set_faults({.wrong_magic = true});
      link.remove();
      const int seen = count(stream::err, port_gone);
      p.send("");
      ASSERT_TRUE(next(stream::err, port_gone, seen)) << p.text(stream::err);
      expect_holds_nothing(p); // and nothing can be opened until the path is back
    }
    {
      SCOPED_TRACE("the first opening fails");
      const int seen = count(stream::err, port_gone);
      ASSERT_TRUE(next(stream::err, port_gone, seen));
      expect_holds_nothing(p);
      link.restore(port);
    }
    if (::testing::Test::HasFailure()) return;
  }

  // The next cycle finds the device; the end of input ends the program there.
  ASSERT_TRUE(p.wait_for(stream::out, connect_tail, ++connects));
  expect_holds_port(p, port);
  EXPECT_GE(cycles() - 1, 5 * rounds);
  // Only the three reports, as many as the rounds asked for. Had the path come back
  // later than the next opening, that cycle would have failed its first opening too.
  const std::string err = p.text(stream::err);
  EXPECT_EQ(count(stream::err, write_failed), rounds);
  EXPECT_EQ(count(stream::err, read_failed), rounds);
  EXPECT_GE(count(stream::err, port_gone), 2 * rounds);
  EXPECT_EQ(err.size(), rounds * (write_failed.size() + read_failed.size()) +
                            count(stream::err, port_gone) * port_gone.size());
  std::printf("%d cycles, %d first openings failed\n", cycles() - 1,
              count(stream::err, port_gone) - rounds);
  expect_little_processor_time(p, started);

  d.set_faults({});
  p.close_stdin();
  const auto status = p.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  expect_left(d, last_speed(p));
}

} // namespace

// --- A program in a session of its own ---------------------------------------------------

// Started in a session of its own (from a service manager, or under setsid), the
// program must not take the port as its controlling terminal: a hang-up would then
// end it with SIGHUP, where it must report the loss and go on with the next cycle.
TEST(session_leader, survives_the_port_hanging_up) {
  port_link link;
  sim::options o;
  o.link = link.path();
  sim::device d(o);
  reservation hold(d.slave_path());
  harness::process p("/usr/bin/setsid", {"--wait", PINFINCH_BIN, link.path()},
                     harness::input::terminal);
  ASSERT_TRUE(p.wait_for(stream::out, connect_prompt(link.path()))) << p.text(stream::err);
  d.set_faults(from_now(d, {}, {.hangup_after = 50}));
  p.send("");
  const std::string lost = report("Error reading eeprom contents", texts::device_gone_reason);
  ASSERT_TRUE(p.wait_for(stream::err, lost + port_gone + port_gone, 1, 5s)) << p.text(stream::err);
  EXPECT_FALSE(p.wait_exit(200ms).has_value()) << "the program ended";
}
