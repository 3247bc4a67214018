// The cycle driver through the built binary, against the simulated device on a real
// pseudo-terminal: the lines of a cycle in their order, the handshake attempts and
// their speeds on the wire, the ends of a cycle with their reports, the leave
// sequence, the second between cycles, and the descriptors the process holds. The
// tests that watch one cycle follow another give the program a terminal as its
// standard input, since a script's program ends at the first cycle that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"
#include "tests/harness.h"
#include "tests/helpers.h"
#include "tests/texts.h"

namespace {

using helpers::device_of;
using helpers::of_kind;

using namespace std::chrono_literals;
using harness::stream;
using texts::choice_prompt;
using texts::ready_line;
using texts::stars;
using bytes = std::vector<uint8_t>;

const std::string any_line = "\x01<any non-empty line>"; // the banner's attribution lines

// Eleven attempts of 2.1 s each and the second between cycles, with room to spare.
constexpr auto eleven_attempts = 90s;

std::vector<std::string> banner() {
  return {"", stars, "Pinfinch programmer", any_line, any_line, "memver: 4", stars, ""};
}

std::string connect_prompt(const std::string& path) {
  return "Connect Pinfinch to the serial port (" + path + " or COM1) and press Enter";
}

std::string trying(int speed) {
  return "Trying " + std::to_string(speed) + " baud.";
}

// The start of every cycle that gets its port open.
std::vector<std::string> cycle_start(const std::string& path, int speed) {
  auto l = banner();
  l.insert(l.end(), {"Initializing serial port...", trying(speed), connect_prompt(path)});
  return l;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (want[i] == any_line) {
      EXPECT_FALSE(got[i].empty()) << "line " << i;
      continue;
    }
    if (got[i] != want[i]) {
      ADD_FAILURE() << "line " << i << ": got \"" << got[i] << "\", want \"" << want[i] << "\"";
      return;
    }
  }
  EXPECT_EQ(got.size(), want.size());
}

// The pause between cycles is one second; a cycle's own end (the leave sequence, the
// closing) adds little to it, and a pause of two seconds must not pass.
void expect_about_a_second(double gap, const std::string& where) {
  EXPECT_GE(gap, 0.9) << where;
  EXPECT_LE(gap, 1.8) << where;
}

// The leave sequence: the burst "$GP" 80 times, a pause, 80 times again.
bytes leave_sequence() {
  bytes b;
  for (int i = 0; i < 160; ++i)
    b.insert(b.end(), {'$', 'G', 'P'});
  return b;
}

// What the device heard after the last event of kind k.
std::vector<sim::event> after_last(const std::vector<sim::event>& ev, sim::event_kind k) {
  auto it = std::find_if(ev.rbegin(), ev.rend(), [k](const sim::event& e) { return e.kind == k; });
  return std::vector<sim::event>(it.base(), ev.end());
}

// Waits until the whole leave sequence after the last read has been heard: the device
// leaves programming mode at its first burst, before the rest has been taken in.
bool wait_left(const sim::device& d) {
  return d.wait_until([](const sim::device& s) {
    return after_last(s.events(), sim::event_kind::read).size() >= 160u;
  });
}

bool all_leave(const std::vector<sim::event>& ev) {
  return std::all_of(ev.begin(), ev.end(),
                     [](const sim::event& e) { return e.kind == sim::event_kind::leave; });
}

// The process holds its three standard streams and, at most, the port of the cycle
// in progress: nothing left over from earlier openings or cycles.
void expect_only(const harness::process& p, const std::vector<std::string>& ports) {
  if (harness::windows_program) return; // its handles are Wine's, out of sight
  auto fds = p.descriptors();
  ASSERT_GE(fds.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fds[i].fd, i);
    if (i == 0 && p.input_is_terminal())
      EXPECT_TRUE(fds[i].terminal && fds[i].target.rfind("/dev/pts/", 0) == 0) << fds[i].target;
    else
      EXPECT_EQ(fds[i].target.rfind("pipe:", 0), 0u) << fds[i].target;
  }
  std::vector<std::string> rest;
  for (size_t i = 3; i < fds.size(); ++i) {
    rest.push_back(fds[i].target);
    EXPECT_TRUE(fds[i].terminal || ports.empty()) << fds[i].target << " is not a terminal";
  }
  EXPECT_EQ(rest, ports);
}

// --- No device -------------------------------------------------------------------------

TEST(cycle, without_a_device_eleven_attempts_then_the_next_cycle_a_second_later) {
  sim::options o = device_of(256);
  o.fault.silent = true;
  sim::device d(o);
  const std::string port = d.slave_path();
  const auto start = harness::clock::now();
  harness::process p(PINFINCH_BIN, {port}, harness::input::terminal);

  ASSERT_TRUE(p.wait_for(stream::out, connect_prompt(port)));
  expect_only(p, {port});
  p.send("");
  ASSERT_TRUE(p.wait_for(stream::out, connect_prompt(port), 2, eleven_attempts));
  const auto wall = harness::clock::now() - start;

  // Every failed attempt reopens the port at the other speed; only the first ten
  // are followed by a retry. The next cycle carries on with the alternation.
  std::vector<std::string> want = cycle_start(port, 4800);
  for (int attempt = 1; attempt <= 11; ++attempt) {
    append(want, {"Putting Pinfinch in programming mode...", "No programmable Pinfinch found",
                  "Reopening serial port...", trying(attempt % 2 ? 9600 : 4800)});
    if (attempt <= 10) want.push_back("Retrying...");
  }
  append(want, cycle_start(port, 4800));
  expect_lines(harness::lines(p.text(stream::out)), want);
  EXPECT_EQ(p.text(stream::err), "");

  // On the wire: a leave sequence before each of the eleven wake-up bytes, at the
  // speed of the opening, and one more to end the cycle.
  const bytes leave = leave_sequence();
  bytes heard;
  for (int i = 0; i < 11; ++i) {
    heard.insert(heard.end(), leave.begin(), leave.end());
    heard.push_back('!');
  }
  heard.insert(heard.end(), leave.begin(), leave.end());
  ASSERT_TRUE(
      d.wait_until([&](const sim::device& s) { return s.received().size() >= heard.size(); }));
  EXPECT_EQ(d.received(), heard);
  const auto ev = d.events();
  const auto wakes = of_kind(ev, sim::event_kind::wake);
  ASSERT_EQ(wakes.size(), 11u);
  for (size_t i = 0; i < wakes.size(); ++i)
    EXPECT_EQ(wakes[i].speed, i % 2 ? 9600 : 4800);
  const auto last = after_last(ev, sim::event_kind::wake);
  EXPECT_EQ(last.size(), 160u);
  EXPECT_TRUE(all_leave(last));
  for (const auto& e : last)
    EXPECT_EQ(e.speed, 9600) << "the leave sequence at the wrong speed";

  const auto gap = p.seconds_between(stream::out, trying(9600) + "\n", 6, "Pinfinch programmer", 2);
  ASSERT_TRUE(gap.has_value());
  expect_about_a_second(*gap, "after the eleventh attempt");

  // Twelve openings in the first cycle, and only the second cycle's port is held.
  expect_only(p, {port});
  // Waiting on the device and on the console, the program must not spin.
  EXPECT_LT(p.cpu_ms(), std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() / 4);
}

// --- A device found late, and the end of input ---------------------------------------

TEST(cycle, a_device_that_answers_on_the_third_attempt_is_read_after_one_enter) {
  sim::options o = device_of(256);
  o.fault.answer_from = 3;
  sim::device d(o);
  const std::string port = d.slave_path();
  harness::process p(PINFINCH_BIN, {port});
  ASSERT_TRUE(p.wait_for(stream::out, connect_prompt(port)));
  p.send("");
  ASSERT_TRUE(p.wait_for(stream::out, choice_prompt, 1, 30s));

  std::vector<std::string> want = cycle_start(port, 4800);
  append(want, {"Putting Pinfinch in programming mode...", "No programmable Pinfinch found",
                "Reopening serial port...", trying(9600), "Retrying...",
                "Putting Pinfinch in programming mode...", "No programmable Pinfinch found",
                "Reopening serial port...", trying(4800), "Retrying...",
                "Putting Pinfinch in programming mode...", ready_line,
                "Reading current eeprom contents..."});
  auto got = harness::lines(p.text(stream::out));
  ASSERT_GE(got.size(), want.size());
  got.resize(want.size());
  expect_lines(got, want);
  EXPECT_EQ(harness::count(p.text(stream::out), connect_prompt(port)), 1);
  EXPECT_EQ(p.text(stream::err), "");

  auto reads = of_kind(d.events(), sim::event_kind::read);
  ASSERT_EQ(reads.size(), 256u);
  for (int a = 0; a < 256; ++a)
    EXPECT_EQ(reads[a].addr, a);
  expect_only(p, {port});

  // End of input at the choice prompt ends the program, the device released.
  p.close_stdin();
  auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  ASSERT_TRUE(wait_left(d));
  const auto last = after_last(d.events(), sim::event_kind::read);
  EXPECT_EQ(last.size(), 160u);
  EXPECT_TRUE(all_leave(last));
}

TEST(cycle, at_end_of_input_the_program_shows_the_listing_and_ends_at_the_choice) {
  sim::device d(device_of(128));
  const std::string port = d.slave_path();
  harness::process p(PINFINCH_BIN, {port});
  p.close_stdin(); // the wait for Enter passes at once
  auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value()) << p.text(stream::out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;

  const std::string out = p.text(stream::out);
  std::vector<std::string> want = cycle_start(port, 4800);
  append(want, {"Putting Pinfinch in programming mode...", ready_line,
                "Reading current eeprom contents..."});
  auto got = harness::lines(out);
  ASSERT_GE(got.size(), want.size());
  got.resize(want.size());
  expect_lines(got, want);
  EXPECT_NE(out.find("Found Pinfinch software version 5"), std::string::npos) << "no listing";
  // The program ends the prompt's line itself, since a terminal does not echo Ctrl-D.
  const std::string end = choice_prompt + "\n";
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), end.size())), end);
  EXPECT_EQ(harness::count(out, choice_prompt), 1);
  EXPECT_EQ(p.text(stream::err), "");

  const bytes tail = leave_sequence();
  ASSERT_TRUE(wait_left(d));
  const auto ev = d.events();
  EXPECT_EQ(of_kind(ev, sim::event_kind::read).size(), 128u);
  const auto last = after_last(ev, sim::event_kind::read);
  EXPECT_EQ(last.size(), 160u);
  EXPECT_TRUE(all_leave(last));
  const bytes heard = d.received();
  ASSERT_GE(heard.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), heard.end() - static_cast<long>(tail.size())));
}

// --- Ports that cannot be had ------------------------------------------------------------

struct unusable_case {
  const char* name;
  const char* path; // nullptr: a regular file made for the test
  int err;
};

void PrintTo(const unusable_case& c, std::ostream* os) {
  *os << c.name;
}

// The lines of standard error that each cycle gives for a port at path that cannot be
// had with the error err. The Windows program opens a file or a device that is no port,
// and the system's words for the first question asked of it (under Wine the words for
// ERROR_INVALID_HANDLE) are followed by a line that says what they mean.
std::vector<std::string> reports_for(const std::string& path, int err) {
  const std::string text = "Unable to initialize serial port: ";
  if (!harness::windows_program || err != ENOTTY) return {text + std::strerror(err)};
  return {text + "Invalid handle", path + " is not a serial port"};
}

class unusable_port : public ::testing::TestWithParam<unusable_case> {};

TEST_P(unusable_port, is_reported_and_a_new_cycle_starts_every_second) {
  const unusable_case& c = GetParam();
  harness::temp_file file;
  const std::string path = c.path != nullptr ? c.path : file.path();
  harness::process p(PINFINCH_BIN, {path}, harness::input::terminal);
  const std::vector<std::string> reports = reports_for(path, c.err);
  ASSERT_TRUE(p.wait_for(stream::err, reports.back() + "\n", 3)) << p.text(stream::err);

  const auto err = harness::lines(p.text(stream::err));
  ASSERT_GE(err.size(), 3 * reports.size());
  for (size_t i = 0; i < err.size(); ++i)
    EXPECT_EQ(err[i], reports[i % reports.size()]) << "line " << i;
  std::vector<std::string> want;
  for (int cycle = 0; cycle < 3; ++cycle) {
    append(want, banner());
    want.push_back("Initializing serial port...");
  }
  auto got = harness::lines(p.text(stream::out));
  ASSERT_GE(got.size(), want.size());
  got.resize(want.size());
  expect_lines(got, want);

  for (int k = 1; k <= 2; ++k) {
    auto gap =
        p.seconds_between(stream::out, "Pinfinch programmer", k, "Pinfinch programmer", k + 1);
    ASSERT_TRUE(gap.has_value());
    expect_about_a_second(*gap, "cycle " + std::to_string(k));
  }
  // Between cycles nothing is open; within one, at most the path just tried.
  if (harness::windows_program) return;
  auto fds = p.descriptors();
  ASSERT_GE(fds.size(), 3u);
  EXPECT_LE(fds.size(), 4u);
  if (fds.size() == 4) {
    EXPECT_EQ(fds[3].target, path);
  }
}

INSTANTIATE_TEST_SUITE_P(
    paths, unusable_port,
    ::testing::Values(unusable_case{"missing", "/nonexistent/ttyPF0", ENOENT},
                      unusable_case{"regular_file", nullptr, ENOTTY},
                      // The system's device that takes every byte.
                      unusable_case{"dev_null", harness::windows_program ? "NUL" : "/dev/null",
                                    ENOTTY}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A port that goes away --------------------------------------------------------------

TEST(cycle, a_reopening_that_fails_ends_the_cycle_without_the_leave_sequence) {
  harness::temp_dir dir;
  sim::options o = device_of(256);
  o.fault.silent = true;
  o.link = dir / "ttyPF";
  sim::device d(o);
  harness::process p(PINFINCH_BIN, {o.link}, harness::input::terminal);
  ASSERT_TRUE(p.wait_for(stream::out, connect_prompt(o.link)));
  p.send("");
  // The path goes away during the fourth attempt; the device itself stays, so it
  // would hear a leave sequence sent after that.
  ASSERT_TRUE(d.wait_until(
      [](const sim::device& s) { return of_kind(s.events(), sim::event_kind::wake).size() >= 4; },
      20s));
  ASSERT_EQ(unlink(o.link.c_str()), 0) << std::strerror(errno);
  const std::string report =
      std::string("Unable to initialize serial port: ") + std::strerror(ENOENT) + "\n";
  ASSERT_TRUE(p.wait_for(stream::err, report, 2, 20s)) << p.text(stream::err);

  std::vector<std::string> want = cycle_start(o.link, 4800);
  for (int attempt = 1; attempt <= 3; ++attempt)
    append(want, {"Putting Pinfinch in programming mode...", "No programmable Pinfinch found",
                  "Reopening serial port...", trying(attempt % 2 ? 9600 : 4800), "Retrying..."});
  append(want, {"Putting Pinfinch in programming mode...", "No programmable Pinfinch found",
                "Reopening serial port..."});
  append(want, banner());
  want.push_back("Initializing serial port...");
  auto got = harness::lines(p.text(stream::out));
  ASSERT_GE(got.size(), want.size());
  got.resize(want.size());
  expect_lines(got, want);
  EXPECT_TRUE(after_last(d.events(), sim::event_kind::wake).empty());
  EXPECT_EQ(of_kind(d.events(), sim::event_kind::wake).size(), 4u);
  // The first report ends the first cycle; the next one starts a second later.
  auto reported = p.appeared(stream::err, report);
  auto next = p.appeared(stream::out, "Pinfinch programmer", 2);
  ASSERT_TRUE(reported && next);
  expect_about_a_second(std::chrono::duration<double>(*next - *reported).count(),
                        "after the report");
}

TEST(cycle, a_device_that_hangs_up_during_the_read_ends_the_cycle_with_its_report) {
  // The program is given a link, as a udev name would be, never the pseudo-terminal's
  // own path: once the device has hung up the kernel may give that number to another
  // terminal, which the next cycle would then open and set to raw mode.
  harness::temp_dir dir;
  sim::options o = device_of(256);
  o.fault.hangup_after = 30;
  o.link = dir / "ttyPF";
  sim::device d(o);
  harness::process p(PINFINCH_BIN, {o.link}, harness::input::terminal);
  ASSERT_TRUE(p.wait_for(stream::out, connect_prompt(o.link)));
  p.send("");
  // A cable pulled out takes its path with it, the link first; so the next cycle,
  // a second after the report, finds no port at all.
  // Only the link is watched: the pseudo-terminal's own number may already belong to
  // another test's terminal by the time this one looks.
  ASSERT_TRUE(d.wait_until([&](const sim::device&) {
    struct stat st;
    return lstat(o.link.c_str(), &st) < 0 && errno == ENOENT;
  })) << "the link outlived the hang-up";
  const std::string report = "Error reading eeprom contents: " + texts::device_gone_reason + "\n";
  const std::string gone =
      std::string("Unable to initialize serial port: ") + std::strerror(ENOENT) + "\n";
  ASSERT_TRUE(p.wait_for(stream::err, report + gone)) << p.text(stream::err);
  auto reported = p.appeared(stream::err, report);
  auto next = p.appeared(stream::out, "Pinfinch programmer", 2);
  ASSERT_TRUE(reported && next);
  expect_about_a_second(std::chrono::duration<double>(*next - *reported).count(),
                        "after the report");

  std::vector<std::string> want = cycle_start(o.link, 4800);
  append(want, {"Putting Pinfinch in programming mode...", ready_line,
                "Reading current eeprom contents..."});
  append(want, banner());
  want.push_back("Initializing serial port...");
  auto got = harness::lines(p.text(stream::out));
  ASSERT_GE(got.size(), want.size());
  got.resize(want.size());
  expect_lines(got, want);
}

// --- A read that fails, cycle after cycle --------------------------------------------------

TEST(cycle, a_failed_read_is_reported_the_device_released_and_nothing_kept_open) {
  sim::device d(device_of(256));
  const std::string port = d.slave_path();
  harness::process p(PINFINCH_BIN, {port}, harness::input::terminal);
  const std::string report =
      std::string("Error reading eeprom contents: ") + std::strerror(ETIMEDOUT) + "\n";
  const int cycles = 3;
  std::vector<std::string> want;
  for (int k = 1; k <= cycles; ++k) {
    SCOPED_TRACE("cycle " + std::to_string(k));
    ASSERT_TRUE(p.wait_for(stream::out, connect_prompt(port), k));
    expect_only(p, {port});
    if (k > 1) {
      // The cycle before ended with the leave sequence after its last request.
      const auto last = after_last(d.events(), sim::event_kind::read);
      EXPECT_EQ(last.size(), 160u);
      EXPECT_TRUE(all_leave(last));
      EXPECT_FALSE(d.programming());
      auto reported = p.appeared(stream::err, report, k - 1);
      auto next = p.appeared(stream::out, "Pinfinch programmer", k);
      ASSERT_TRUE(reported && next);
      expect_about_a_second(std::chrono::duration<double>(*next - *reported).count(),
                            "after the report");
    }
    // The device stops answering in the middle of this cycle's read.
    sim::faults f;
    f.mute_after = d.requests() + 20;
    d.set_faults(f);
    d.clear_record();
    p.send("");
    ASSERT_TRUE(p.wait_for(stream::err, report, k, 15s)) << p.text(stream::err);
    append(want, cycle_start(port, k % 2 ? 4800 : 9600));
    append(want, {"Putting Pinfinch in programming mode...", ready_line,
                  "Reading current eeprom contents..."});
    const auto reads = of_kind(d.events(), sim::event_kind::read);
    ASSERT_EQ(reads.size(), 21u) << "the read went on past the request that got no answer";
    EXPECT_EQ(reads.back().addr, 20);
  }
  ASSERT_TRUE(p.wait_for(stream::out, connect_prompt(port), cycles + 1));
  append(want, cycle_start(port, cycles % 2 ? 9600 : 4800));
  expect_lines(harness::lines(p.text(stream::out)), want);
  std::string reports;
  for (int k = 0; k < cycles; ++k)
    reports += report;
  EXPECT_EQ(p.text(stream::err), reports);
}

} // namespace
