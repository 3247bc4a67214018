// How the program ends, through the built binary against the simulated device with
// line time on, so that a transfer lasts long enough to be hit: interrupts at every
// place (a write-back runs to its end on the first one), a standard output that takes
// nothing more, a line that stops taking bytes, and the port held by one program at a
// time. Whenever the device was in programming mode, the wire must end with the whole
// leave sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <pwd.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"
#include "tests/harness.h"
#include "tests/texts.h"

namespace {

using namespace std::chrono_literals;
using harness::stream;
using texts::choice_prompt;
using texts::connect_tail;
using texts::value_prompt;
using bytes = std::vector<uint8_t>;

// The leave sequence: "$GP" 80 times, a pause, 80 times again.
constexpr size_t leave_bursts = 160;

const std::string notice =
    "Interrupted: finishing the write-back, then leaving programming mode; interrupt again "
    "to stop now\n";
const std::string busy = "Unable to initialize serial port: Device or resource busy\n";
const std::string writing = "Writing eeprom contents...";

// A 256-byte write-back at 4800 baud with line time takes about 2 s; a run through
// the handshake, the read and the write-back well under 10 s, with room for load.
constexpr auto run_timeout = 30s;

// The program keeps a signal ignored that it was started with ignored (nohup, a
// background job of a script). The tests stand for a user at a terminal, whose
// programs start with the defaults, whatever the test runner itself was given.
class default_signals : public ::testing::Environment {
public:
  void SetUp() override {
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
      std::signal(sig, SIG_DFL);
  }
};
[[maybe_unused]] ::testing::Environment* const defaults =
    ::testing::AddGlobalTestEnvironment(new default_signals);

sim::options line_timed(int size) {
  sim::options o;
  o.size = size;
  o.line_time = true;
  return o;
}

bool is_traffic(const sim::event& e) {
  return e.kind == sim::event_kind::wake || e.kind == sim::event_kind::read ||
         e.kind == sim::event_kind::write;
}

int count_of(const std::vector<sim::event>& ev, sim::event_kind k) {
  return static_cast<int>(
      std::count_if(ev.begin(), ev.end(), [k](const sim::event& e) { return e.kind == k; }));
}

// What the device heard after its last wake-up byte or request.
std::vector<sim::event> after_traffic(const std::vector<sim::event>& ev) {
  auto it = std::find_if(ev.rbegin(), ev.rend(), is_traffic);
  return std::vector<sim::event>(it.base(), ev.end());
}

// The wire ends with the whole leave sequence and nothing after it.
void expect_left(const sim::device& d) {
  ASSERT_TRUE(d.wait_until(
      [](const sim::device& s) { return after_traffic(s.events()).size() >= leave_bursts; },
      run_timeout))
      << "the leave sequence did not reach the device";
  const auto tail = after_traffic(d.events());
  EXPECT_EQ(tail.size(), leave_bursts);
  for (const auto& e : tail)
    EXPECT_EQ(e.kind, sim::event_kind::leave);
  EXPECT_FALSE(d.programming());
}

void expect_ended_by(const std::optional<int>& status, int sig) {
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
  if (WIFSIGNALED(*status)) {
    EXPECT_EQ(WTERMSIG(*status), sig) << strsignal(WTERMSIG(*status));
  }
}

void signal_process(const harness::process& p, int sig) {
  ASSERT_EQ(::kill(p.pid(), sig), 0) << std::strerror(errno);
}

// Starts the program on the device and takes it to its first choice prompt.
void to_choice_prompt(harness::process& p) {
  ASSERT_TRUE(p.wait_for(stream::out, connect_tail));
  p.send("");
  ASSERT_TRUE(p.wait_for(stream::out, choice_prompt, 1, run_timeout)) << p.text(stream::out);
}

// A change that spans a whole text field, so that a write-back cut short leaves a mix
// of new and old bytes there: on a 256-byte device a status text of 127 characters
// (bytes 128 to 254, the terminator at 255), on a 128-byte device a GPS configuration
// string of 55 characters (bytes 72 to 126, the terminator at 127).
struct change {
  std::string command;
  std::string text;
  size_t first;
};

change whole_field(int size) {
  const size_t n = size == 256 ? 127 : 55;
  std::string text;
  for (size_t i = 0; i < n; ++i)
    text += static_cast<char>('A' + i % 26);
  return size == 256 ? change{"9", text, 128} : change{"C", text, 72};
}

bytes changed(bytes image, const change& c) {
  std::copy(c.text.begin(), c.text.end(), image.begin() + static_cast<long>(c.first));
  image[c.first + c.text.size()] = 0;
  return image;
}

// --- An interrupt during a write-back ----------------------------------------------------

struct cut {
  const char* name;
  int sig;
  int size;
  int after_writes; // the interrupt comes once the device has heard this many write
                    // requests; 0: as soon as "Writing eeprom contents..." shows
  bool notice;      // the write-back is certainly still running when it comes
};

void PrintTo(const cut& c, std::ostream* os) {
  *os << c.name;
}

class interrupted_write_back : public ::testing::TestWithParam<cut> {};

TEST_P(interrupted_write_back, finishes_then_leaves_and_ends_by_the_signal) {
  const cut& c = GetParam();
  sim::device d(line_timed(c.size));
  harness::process p(PINFINCH_BIN, {d.slave_path()});
  to_choice_prompt(p);

  const change ch = whole_field(c.size);
  const bytes want = changed(d.eeprom(), ch);
  d.clear_record();
  p.send(ch.command);
  p.send(ch.text);
  if (c.after_writes == 0) {
    ASSERT_TRUE(p.wait_for(stream::out, writing, 1, run_timeout));
  } else {
    ASSERT_TRUE(d.wait_until(
        [&](const sim::device& s) {
          return count_of(s.events(), sim::event_kind::write) >= c.after_writes;
        },
        run_timeout));
  }
  signal_process(p, c.sig);

  expect_ended_by(p.wait_exit(run_timeout), c.sig);
  EXPECT_EQ(d.eeprom(), want) << "the image on the device is not the new one";
  const auto ev = d.events();
  EXPECT_EQ(count_of(ev, sim::event_kind::write), c.size);
  EXPECT_EQ(count_of(ev, sim::event_kind::read), 0);
  expect_left(d);
  if (c.notice)
    EXPECT_EQ(p.text(stream::err), notice);
  else
    EXPECT_TRUE(p.text(stream::err).empty() || p.text(stream::err) == notice)
        << p.text(stream::err);
  // Nothing was begun after the interrupt: the write-back was the last one.
  EXPECT_EQ(harness::count(p.text(stream::out), writing), 1);
}

INSTANTIATE_TEST_SUITE_P(
    points, interrupted_write_back,
    ::testing::Values(cut{"sigint_at_the_progress_line_256", SIGINT, 256, 0, true},
                      cut{"sigterm_after_the_first_byte_256", SIGTERM, 256, 1, true},
                      cut{"sigint_after_64_of_256", SIGINT, 256, 64, true},
                      cut{"sigterm_after_127_of_256", SIGTERM, 256, 127, true},
                      cut{"sigint_after_128_of_256", SIGINT, 256, 128, true},
                      cut{"sigterm_after_191_of_256", SIGTERM, 256, 191, true},
                      cut{"sigint_after_240_of_256", SIGINT, 256, 240, true},
                      cut{"sigterm_after_255_of_256", SIGTERM, 256, 255, false},
                      cut{"sigint_after_all_256", SIGINT, 256, 256, false},
                      cut{"sigterm_at_the_progress_line_128", SIGTERM, 128, 0, true},
                      cut{"sigint_after_72_of_128", SIGINT, 128, 72, true},
                      cut{"sigterm_after_100_of_128", SIGTERM, 128, 100, true},
                      cut{"sigint_after_127_of_128", SIGINT, 128, 127, false}),
    [](const ::testing::TestParamInfo<cut>& i) { return std::string(i.param.name); });

TEST(interrupt, a_second_interrupt_stops_the_write_back_at_once_and_still_leaves) {
  sim::device d(line_timed(256));
  harness::process p(PINFINCH_BIN, {d.slave_path()});
  to_choice_prompt(p);
  const change ch = whole_field(256);
  d.clear_record();
  p.send(ch.command);
  p.send(ch.text);
  ASSERT_TRUE(d.wait_until(
      [](const sim::device& s) { return count_of(s.events(), sim::event_kind::write) >= 20; },
      run_timeout));
  signal_process(p, SIGINT);
  ASSERT_TRUE(p.wait_for(stream::err, notice, 1, run_timeout));
  signal_process(p, SIGINT);

  expect_ended_by(p.wait_exit(run_timeout), SIGINT);
  // About 230 bytes, two seconds of line time, were still to go.
  EXPECT_LT(count_of(d.events(), sim::event_kind::write), 256);
  EXPECT_EQ(p.text(stream::err), notice + "Error writing eeprom: Interrupted system call\n");
  expect_left(d);
}

TEST(interrupt, a_restore_runs_its_write_to_the_end_and_skips_the_check_after_it) {
  sim::device d(line_timed(256));
  // A raw image whose every byte from 7 up differs from the device's; bytes 0 to 6
  // are the device's own and go back as they were.
  bytes file(256);
  for (int a = 0; a < 256; ++a)
    file[a] = static_cast<uint8_t>(255 - a);
  harness::temp_file f;
  {
    std::ofstream out(f.path(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
    ASSERT_TRUE(out.good());
  }
  bytes want = d.eeprom();
  std::copy(file.begin() + 7, file.end(), want.begin() + 7);
  ASSERT_NE(want, d.eeprom());

  harness::process p(PINFINCH_BIN, {"--restore", f.path(), d.slave_path()});
  ASSERT_TRUE(d.wait_until(
      [](const sim::device& s) { return count_of(s.events(), sim::event_kind::write) >= 100; },
      run_timeout));
  signal_process(p, SIGINT);

  expect_ended_by(p.wait_exit(run_timeout), SIGINT);
  EXPECT_EQ(d.eeprom(), want);
  const auto ev = d.events();
  EXPECT_EQ(count_of(ev, sim::event_kind::write), 256);
  EXPECT_EQ(count_of(ev, sim::event_kind::read), 256) << "the check after the write was run";
  EXPECT_EQ(p.text(stream::err), notice);
  expect_left(d);
}

// --- An interrupt anywhere else ends the program at once --------------------------------

enum class place { handshake, image_read, choice, value, help };

struct stop {
  const char* name;
  place at;
  int sig;
};

void PrintTo(const stop& s, std::ostream* os) {
  *os << s.name;
}

class interrupted : public ::testing::TestWithParam<stop> {};

TEST_P(interrupted, stops_at_once_leaves_and_ends_by_the_signal) {
  const stop& s = GetParam();
  sim::options o = line_timed(256);
  o.fault.silent = s.at == place::handshake;
  sim::device d(o);
  harness::process p(PINFINCH_BIN, {d.slave_path()});
  ASSERT_TRUE(p.wait_for(stream::out, connect_tail));
  switch (s.at) {
  case place::handshake:
    p.send("");
    ASSERT_TRUE(d.wait_until(
        [](const sim::device& v) { return count_of(v.events(), sim::event_kind::wake) >= 1; },
        run_timeout));
    break;
  case place::image_read:
    p.send("");
    ASSERT_TRUE(d.wait_until(
        [](const sim::device& v) { return count_of(v.events(), sim::event_kind::read) >= 50; },
        run_timeout));
    break;
  case place::choice:
    p.send("");
    ASSERT_TRUE(p.wait_for(stream::out, choice_prompt, 1, run_timeout));
    break;
  case place::value:
    p.send("");
    p.send("4");
    ASSERT_TRUE(p.wait_for(stream::out, value_prompt, 1, run_timeout));
    break;
  case place::help:
    p.send("");
    p.send("?");
    ASSERT_TRUE(p.wait_for(stream::out, "Press Enter to continue:", 1, run_timeout));
    break;
  }
  const bytes before = d.eeprom();
  signal_process(p, s.sig);

  expect_ended_by(p.wait_exit(run_timeout), s.sig);
  const auto ev = d.events();
  // At once: no second attempt, the image read not carried on to its end, nothing
  // written, no report.
  EXPECT_EQ(count_of(ev, sim::event_kind::wake), 1);
  const int reads = count_of(ev, sim::event_kind::read);
  if (s.at == place::handshake) {
    EXPECT_EQ(reads, 0);
  } else if (s.at == place::image_read) {
    EXPECT_GE(reads, 50);
    EXPECT_LT(reads, 256) << "the image read went on after the interrupt"; // 1.5 s to go
  } else {
    EXPECT_EQ(reads, 256);
  }
  EXPECT_EQ(count_of(ev, sim::event_kind::write), 0);
  EXPECT_EQ(d.eeprom(), before);
  EXPECT_EQ(p.text(stream::err), "");
  EXPECT_EQ(harness::count(p.text(stream::out), texts::attempt_line), 1);
  expect_left(d);
}

INSTANTIATE_TEST_SUITE_P(
    places, interrupted,
    ::testing::Values(stop{"sigint_in_the_handshake", place::handshake, SIGINT},
                      stop{"sigterm_in_the_image_read", place::image_read, SIGTERM},
                      stop{"sigint_at_the_choice_prompt", place::choice, SIGINT},
                      stop{"sighup_at_the_choice_prompt", place::choice, SIGHUP},
                      stop{"sigint_at_the_value_prompt", place::value, SIGINT},
                      stop{"sigterm_in_the_help_screen_wait", place::help, SIGTERM}),
    [](const ::testing::TestParamInfo<stop>& i) { return std::string(i.param.name); });

} // namespace
