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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <pty.h>
#include <pwd.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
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
// programs start with the defaults, whatever the test runner itself was given. A
// program ended by SIGQUIT leaves no core file behind.
class default_signals : public ::testing::Environment {
public:
  void SetUp() override {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
      std::signal(sig, SIG_DFL);
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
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

TEST_P(interrupted_write_back, finishes_then_leaves_says_so_and_ends_by_the_signal) {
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
  // Only the second read that the cycle's first write-back waits for.
  EXPECT_EQ(count_of(ev, sim::event_kind::read), c.size);
  expect_left(d);
  // The last line says what the write-back came to. An interrupt after the last byte's
  // echo may find it ended already, and the next command not yet begun, or begun.
  const std::string done = "Interrupted: " + std::to_string(c.size) +
                           " bytes written and verified; the device is back in normal operation\n";
  if (c.notice)
    EXPECT_EQ(p.text(stream::err), notice + done);
  else
    EXPECT_TRUE(p.text(stream::err) == done || p.text(stream::err) == notice + done ||
                p.text(stream::err) == "Interrupted: nothing written since the last change\n")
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
                      cut{"sigint_after_127_of_128", SIGINT, 128, 127, false},
                      cut{"sigquit_after_64_of_256", SIGQUIT, 256, 64, true},
                      cut{"sighup_after_100_of_128", SIGHUP, 128, 100, true}),
    [](const ::testing::TestParamInfo<cut>& i) { return std::string(i.param.name); });

// The program ends by the first interrupt's signal, whichever signal came second. The
// write stops between two bytes, so that the report can say what the device holds: the
// bytes below the one it names new, the others as they were.
TEST(interrupt, a_second_interrupt_stops_the_write_back_between_two_bytes_and_still_leaves) {
  const std::pair<int, int> signals[] = {
      {SIGINT, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGHUP}, {SIGQUIT, SIGINT}};
  for (const auto& [first, second] : signals) {
    SCOPED_TRACE(std::string(strsignal(first)) + ", then " + strsignal(second));
    sim::device d(line_timed(256));
    harness::process p(PINFINCH_BIN, {d.slave_path()});
    to_choice_prompt(p);
    const bytes before = d.eeprom();
    const change ch = whole_field(256);
    const bytes want = changed(before, ch);
    d.clear_record();
    p.send(ch.command);
    p.send(ch.text);
    ASSERT_TRUE(d.wait_until(
        [](const sim::device& s) { return count_of(s.events(), sim::event_kind::write) >= 130; },
        run_timeout));
    signal_process(p, first);
    ASSERT_TRUE(p.wait_for(stream::err, notice, 1, run_timeout));
    signal_process(p, second);

    expect_ended_by(p.wait_exit(run_timeout), first);
    // About 120 bytes, a second of line time, were still to go when the first came.
    const int n = count_of(d.events(), sim::event_kind::write);
    EXPECT_GE(n, 130);
    EXPECT_LT(n, 256);
    bytes held = want;
    std::copy(before.begin() + n, before.end(), held.begin() + n);
    EXPECT_EQ(d.eeprom(), held) << "the device holds other bytes than the report says";
    const std::string at = std::to_string(n);
    EXPECT_EQ(p.text(stream::err),
              notice + "Error writing eeprom: stopped by a second interrupt at byte " + at +
                  " of 256: the bytes below " + at +
                  " are new, the rest as they were; run pinfinch again and write any change to "
                  "write the whole image\n");
    expect_left(d);
  }
}

// A raw image file unlike the device's in most bytes from 7 up (byte a holds 255 - a),
// and what the device holds once it is restored: bytes 0 to 6 are the device's own and
// stay as they are.
struct unlike_file {
  harness::temp_file f;
  bytes want;
  explicit unlike_file(const bytes& held) : want(held) {
    bytes file(256);
    for (int a = 0; a < 256; ++a)
      file[a] = static_cast<uint8_t>(255 - a);
    std::ofstream out(f.path(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
    out.close();
    EXPECT_TRUE(out.good()) << "the image file could not be written";
    std::copy(file.begin() + 7, file.end(), want.begin() + 7);
  }
};

// A first interrupt lets a restore's write run to its end, and the check after it: its
// result line stands, and the last line says that the bytes were written and verified.
TEST(interrupt, a_restore_runs_its_write_and_its_check_to_the_end) {
  sim::device d(line_timed(256));
  const unlike_file u(d.eeprom());
  const harness::temp_file& f = u.f;
  const bytes& want = u.want;
  int to_write = 0;
  for (int a = 0; a < 256; ++a)
    to_write += want[a] != d.eeprom()[a] ? 1 : 0;
  ASSERT_GT(to_write, 100);

  harness::process p(PINFINCH_BIN, {"--restore", f.path(), d.slave_path()});
  ASSERT_TRUE(d.wait_until(
      [](const sim::device& s) { return count_of(s.events(), sim::event_kind::write) >= 100; },
      run_timeout));
  signal_process(p, SIGINT);

  expect_ended_by(p.wait_exit(run_timeout), SIGINT);
  EXPECT_EQ(d.eeprom(), want);
  const auto ev = d.events();
  // Every byte the device did not hold yet is written; the read, and the read that
  // confirms those bytes, came first, and the whole image is read back after the write.
  EXPECT_EQ(count_of(ev, sim::event_kind::write), to_write);
  EXPECT_EQ(count_of(ev, sim::event_kind::read), 256 + to_write + 256)
      << "the check after the write was not run whole";
  // A one-shot command's progress lines go to standard error.
  const std::string n = std::to_string(to_write);
  EXPECT_EQ(p.text(stream::err),
            "Initializing serial port...\nTrying 4800 baud.\n" + texts::attempt_line + "\n" +
                texts::ready_line + "\nReading current eeprom contents...\n" + writing + "\n" +
                notice + "Verifying eeprom contents...\nInterrupted: " + n +
                " bytes written and verified; the device is back in normal operation\n");
  EXPECT_TRUE(
      p.text(stream::out)
          .starts_with("Restored " + f.path() + " onto the device: " + n + " bytes written, "))
      << p.text(stream::out);
  expect_left(d);
}

// The rewrite of a byte that the first read misread as the file's, and that the read-back
// found missed, is part of the restore's write: a first interrupt lets it run, and its
// read-back, to the end. The byte the first read misread: byte 200, the file's the inverse
// of the device's. A weak cell there fails the rewrite's check, which then says so last.
struct missed_cut {
  const char* name;
  bool weak; // the cell at byte 200 stores bit 0 inverted
};

void PrintTo(const missed_cut& c, std::ostream* os) {
  *os << c.name;
}

class interrupted_rewrite : public ::testing::TestWithParam<missed_cut> {};

TEST_P(interrupted_rewrite, runs_to_its_end_after_a_first_interrupt) {
  const missed_cut& c = GetParam();
  sim::options o = line_timed(256);
  o.fault.flip_once_at = 200;
  if (c.weak) o.fault.weak_cell_at = 200;
  sim::device d(o);
  const bytes before = d.eeprom();
  bytes file(256);
  for (int a = 0; a < 256; ++a)
    file[a] = static_cast<uint8_t>(255 - a);
  file[200] = static_cast<uint8_t>(~before[200]);
  const harness::temp_file f;
  {
    std::ofstream out(f.path(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), 256);
  }
  bytes want = file;
  std::copy(before.begin(), before.begin() + 7, want.begin());
  int differing = 0;
  for (int a = 7; a < 256; ++a)
    differing += want[a] != before[a] ? 1 : 0;
  ASSERT_GT(differing, 100);

  harness::process p(PINFINCH_BIN, {"--restore", f.path(), d.slave_path()});
  ASSERT_TRUE(d.wait_until(
      [](const sim::device& s) { return count_of(s.events(), sim::event_kind::write) >= 100; },
      run_timeout));
  signal_process(p, SIGINT);

  expect_ended_by(p.wait_exit(run_timeout), SIGINT);
  expect_left(d);
  const auto ev = d.events();
  // Byte 200 written once, after the others; the whole image read back, then byte 200.
  EXPECT_EQ(count_of(ev, sim::event_kind::write), differing);
  EXPECT_EQ(count_of(ev, sim::event_kind::read), 256 + (differing - 1) + 256 + 1);
  const auto lines = harness::lines(p.text(stream::err));
  ASSERT_FALSE(lines.empty());
  const std::string out = p.text(stream::out);
  if (c.weak) {
    want[200] ^= 1;
    EXPECT_EQ(lines.back(), "Verification failed at address 200: " + std::to_string(file[200]) +
                                " written, " + std::to_string(want[200]) + " read back")
        << p.text(stream::err);
    EXPECT_EQ(out, "");
  } else {
    const std::string n = std::to_string(differing);
    EXPECT_EQ(lines.back(), "Interrupted: " + n +
                                " bytes written and verified; the device is back in normal "
                                "operation")
        << p.text(stream::err);
    EXPECT_TRUE(
        out.starts_with("Restored " + f.path() + " onto the device: " + n + " bytes written, "))
        << out;
  }
  EXPECT_EQ(d.eeprom(), want);
}

INSTANTIATE_TEST_SUITE_P(restore, interrupted_rewrite,
                         ::testing::Values(missed_cut{"of_a_misread_byte", false},
                                           missed_cut{"onto_a_weak_cell", true}),
                         [](const ::testing::TestParamInfo<missed_cut>& i) {
                           return std::string(i.param.name);
                         });

// A second interrupt stops a restore's write between two bytes as it stops the menu's; the
// report says what the device holds and that the same command, run again, writes the rest
// (it writes only the bytes that still differ).
TEST(interrupt, a_second_interrupt_stops_a_restores_write_and_says_to_run_it_again) {
  sim::device d(line_timed(256));
  const bytes before = d.eeprom();
  const unlike_file u(before);
  const harness::temp_file& f = u.f;
  const bytes& want = u.want;

  harness::process p(PINFINCH_BIN, {"--restore", f.path(), d.slave_path()});
  ASSERT_TRUE(d.wait_until(
      [](const sim::device& s) { return count_of(s.events(), sim::event_kind::write) >= 100; },
      run_timeout));
  signal_process(p, SIGINT);
  ASSERT_TRUE(p.wait_for(stream::err, notice, 1, run_timeout));
  signal_process(p, SIGINT);
  expect_ended_by(p.wait_exit(run_timeout), SIGINT);

  static const std::regex report(
      R"(Error writing eeprom: stopped by a second interrupt at byte ([0-9]+) of 256: the bytes )"
      R"(below ([0-9]+) are new, the rest as they were; run the same command again to write the )"
      R"(rest\n$)");
  std::smatch m;
  const std::string err = p.text(stream::err);
  ASSERT_TRUE(std::regex_search(err, m, report)) << err;
  const int at = std::stoi(m[1]);
  EXPECT_EQ(std::stoi(m[2]), at);
  EXPECT_GE(at, 100);
  EXPECT_LT(at, 256);
  bytes held = want;
  std::copy(before.begin() + at, before.end(), held.begin() + at);
  EXPECT_EQ(d.eeprom(), held) << "the device holds other bytes than the report says";
  expect_left(d);

  // Run again, the same command writes what is still missing and nothing else.
  d.clear_record();
  harness::process again(PINFINCH_BIN, {"--quiet", "--restore", f.path(), d.slave_path()});
  const auto status = again.wait_exit(run_timeout);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << again.text(stream::err);
  EXPECT_EQ(d.eeprom(), want);
  int missing = 0;
  for (int a = 0; a < 256; ++a)
    missing += held[a] != want[a] ? 1 : 0;
  EXPECT_EQ(count_of(d.events(), sim::event_kind::write), missing);
}

// An interrupt after a save's read ends the program by the signal, and the save did not
// happen: no file is replaced, and none is left under a temporary name. A script would
// otherwise see an interrupted save that in fact took place. It comes just after the
// first read, in the quiet wait after its last reply, or while the second read runs.
//
// The quiet wait cannot be seen from the device's side, so it is made long: through an
// adapter 150 ms late every reply takes 150 ms, the last one comes 150 ms after its
// request is heard, and the line must then stay quiet for three times the slowest
// reply, about 450 ms. The interrupt comes 375 ms after that request, in the middle.
TEST(interrupt, after_a_saves_read_replaces_no_file) {
  struct when {
    const char* name;
    sim::options device;
    bool (*reached)(const sim::device&);
    std::chrono::milliseconds then; // how long after that the interrupt comes
  };
  sim::options slow;
  slow.size = 128;
  slow.latency_ms = 150;
  const when cases[] = {
      {"just after the first read", slow,
       [](const sim::device& s) {
         const auto ev = s.events();
         return std::any_of(ev.begin(), ev.end(), [](const sim::event& e) {
           return e.kind == sim::event_kind::read && e.addr == 127;
         });
       },
       375ms},
      {"during the second read", line_timed(256),
       [](const sim::device& s) { return count_of(s.events(), sim::event_kind::read) >= 300; },
       0ms},
  };
  for (const when& c : cases) {
    SCOPED_TRACE(c.name);
    harness::temp_dir dir;
    const std::string file = dir / "old.bin";
    std::ofstream(file) << "the old file\n";
    sim::device d(c.device);
    harness::process p(PINFINCH_BIN, {"--save", file, d.slave_path()});
    ASSERT_TRUE(d.wait_until(c.reached, 60s)) << p.text(stream::out) << p.text(stream::err);
    std::this_thread::sleep_for(c.then);
    signal_process(p, SIGINT);

    expect_ended_by(p.wait_exit(run_timeout), SIGINT);
    std::ifstream in(file);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "the old file\n");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"old.bin"});
    EXPECT_EQ(harness::count(p.text(stream::out) + p.text(stream::err), "Saved"), 0);
    EXPECT_EQ(count_of(d.events(), sim::event_kind::write), 0);
    expect_left(d);
  }
}

// An interrupt in the quiet wait after the read that confirms --get's first one ends
// the program by the signal with nothing printed: the command did not finish, and a
// script would otherwise take the values of an interrupted run. The wait is made long
// as for the save above: replies 150 ms late, a window of about 450 ms after the last,
// the interrupt 375 ms after its request was heard.
TEST(interrupt, after_a_gets_read_prints_nothing) {
  sim::options slow;
  slow.size = 128;
  slow.latency_ms = 150;
  sim::device d(slow);
  harness::process p(PINFINCH_BIN, {"--get", "beacon-interval", d.slave_path()});
  ASSERT_TRUE(d.wait_until(
      [](const sim::device& s) { return count_of(s.events(), sim::event_kind::read) == 2; }, 60s))
      << p.text(stream::err);
  std::this_thread::sleep_for(375ms);
  signal_process(p, SIGINT);
  expect_ended_by(p.wait_exit(run_timeout), SIGINT);
  EXPECT_EQ(p.text(stream::out), "");
  expect_left(d);
}

// The same for the commands that read the whole image twice and print what they found:
// --compare and --restore --dry-run, interrupted in the quiet wait after their second read,
// print no result. A 128-byte device, replies 150 ms late: 256 reads, the interrupt 375 ms
// after the last request was heard.
struct last_wait_cut {
  const char* name;
  std::vector<std::string> args; // FILE stands for an image file one byte unlike the device's
};

void PrintTo(const last_wait_cut& c, std::ostream* os) {
  *os << c.name;
}

class interrupted_last_wait : public ::testing::TestWithParam<last_wait_cut> {};

TEST_P(interrupted_last_wait, prints_no_result) {
  sim::options slow;
  slow.size = 128;
  slow.latency_ms = 150;
  sim::device d(slow);
  bytes file = d.eeprom();
  file.resize(128);
  file[28] = static_cast<uint8_t>(file[28] + 1); // beacon interval
  const harness::temp_file f;
  {
    std::ofstream out(f.path(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), 128);
  }
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args)
    args.push_back(a == "FILE" ? f.path() : a);
  args.push_back(d.slave_path());
  harness::process p(PINFINCH_BIN, args);
  ASSERT_TRUE(d.wait_until(
      [](const sim::device& s) { return count_of(s.events(), sim::event_kind::read) == 256; },
      120s))
      << p.text(stream::err);
  std::this_thread::sleep_for(375ms);
  signal_process(p, SIGINT);
  expect_ended_by(p.wait_exit(run_timeout), SIGINT);
  EXPECT_EQ(p.text(stream::out), "");
  const auto lines = harness::lines(p.text(stream::err));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Interrupted: nothing written") << p.text(stream::err);
  EXPECT_EQ(count_of(d.events(), sim::event_kind::write), 0);
  expect_left(d);
}

INSTANTIATE_TEST_SUITE_P(
    commands, interrupted_last_wait,
    ::testing::Values(last_wait_cut{"compare", {"--compare", "FILE"}},
                      last_wait_cut{"restore_dry_run", {"--dry-run", "--restore", "FILE"}}),
    [](const ::testing::TestParamInfo<last_wait_cut>& i) { return std::string(i.param.name); });

// --- What an interrupted one-shot command says last ---------------------------------------

// Whatever a one-shot command was doing when the interrupt came, the program's last line
// tells the truth, once: nothing written (an interrupt in the handshake or a read); the
// bytes written and verified, the device back in normal operation (a first interrupt in
// the write, which runs to its end, and its check after it); or the bytes written but
// not verified (an interrupt in the check, which stops it).
enum class when { handshake, read, write, check };

struct oneshot_cut {
  const char* name;
  std::vector<std::string> args; // before the port: FILE stands for an image file unlike
                                 // the device's, SAVED for a file to save into, STATUS for
                                 // a status text of 127 characters, CONF for a settings
                                 // file that sets it
  when at;
  int sig;
};

void PrintTo(const oneshot_cut& c, std::ostream* os) {
  *os << c.name;
}

class interrupted_oneshot : public ::testing::TestWithParam<oneshot_cut> {};

// The reads heard after the last write.
int reads_after_writes(const std::vector<sim::event>& ev) {
  const auto last = std::find_if(
      ev.rbegin(), ev.rend(), [](const sim::event& e) { return e.kind == sim::event_kind::write; });
  if (last == ev.rend()) return 0;
  return static_cast<int>(std::count_if(
      ev.rbegin(), last, [](const sim::event& e) { return e.kind == sim::event_kind::read; }));
}

TEST_P(interrupted_oneshot, ends_with_one_line_that_says_what_was_written) {
  const oneshot_cut& c = GetParam();
  sim::options o = line_timed(256);
  o.fault.silent = c.at == when::handshake;
  sim::device d(o);
  const bytes before = d.eeprom();
  const unlike_file image(before);
  harness::temp_dir dir;
  // The status text of 127 characters, bytes 128 to 255: a write and a check long enough
  // to be hit.
  const std::string status = whole_field(256).text;
  {
    std::ofstream conf(dir / "status.conf");
    conf << "status = " << status << "\n";
  }
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    if (a == "FILE")
      args.push_back(image.f.path());
    else if (a == "CONF")
      args.push_back(dir / "status.conf");
    else if (a == "SAVED")
      args.push_back(dir / "saved.bin");
    else if (a == "STATUS")
      args.push_back("status=" + status);
    else
      args.push_back(a);
  }
  args.push_back(d.slave_path());
  harness::process p(PINFINCH_BIN, args);

  const auto heard = [](sim::event_kind k, int n) {
    return [k, n](const sim::device& s) { return count_of(s.events(), k) >= n; };
  };
  switch (c.at) {
  case when::handshake:
    ASSERT_TRUE(d.wait_until(heard(sim::event_kind::wake, 1), run_timeout));
    break;
  // 20 of at least 128 reads, about 0.7 s of reading still to go.
  case when::read: ASSERT_TRUE(d.wait_until(heard(sim::event_kind::read, 20), run_timeout)); break;
  // 20 of about 120 writes, about 0.8 s of writing still to go.
  case when::write:
    ASSERT_TRUE(d.wait_until(heard(sim::event_kind::write, 20), run_timeout));
    break;
  // 10 of about 120 reads, about 0.7 s of the check still to go.
  case when::check:
    ASSERT_TRUE(d.wait_until(
        [](const sim::device& s) { return reads_after_writes(s.events()) >= 10; }, run_timeout));
    break;
  }
  signal_process(p, c.sig);

  expect_ended_by(p.wait_exit(run_timeout), c.sig);
  expect_left(d);
  const int written = count_of(d.events(), sim::event_kind::write);
  int changed = 0;
  for (size_t a = 0; a < before.size(); ++a)
    changed += d.eeprom()[a] != before[a] ? 1 : 0;
  EXPECT_EQ(changed, written) << "a byte written twice, or one not stored";
  const std::string n = std::to_string(written);
  std::string last;
  switch (c.at) {
  case when::handshake:
  case when::read:
    EXPECT_EQ(written, 0);
    last = "Interrupted: nothing written";
    break;
  case when::write:
    EXPECT_GT(written, 20);
    last =
        "Interrupted: " + n + " bytes written and verified; the device is back in normal operation";
    break;
  case when::check:
    EXPECT_GT(written, 20);
    last = "Interrupted: " + n +
           " bytes written, not verified; see what the device holds with --compare or --get";
    break;
  }
  const auto lines = harness::lines(p.text(stream::err));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), last) << p.text(stream::err);
  // One line of the three, and none after it; the notice of a write being finished is
  // no ending.
  int endings = 0;
  for (const std::string& l : lines)
    endings += l.starts_with("Interrupted: ") && l != notice.substr(0, notice.size() - 1) ? 1 : 0;
  EXPECT_EQ(endings, 1) << p.text(stream::err);
  // The notice came exactly when the write was hit.
  EXPECT_EQ(harness::count(p.text(stream::err), notice), c.at == when::write ? 1 : 0);
  // --restore's result stands on standard output once its write was checked.
  const std::string out = p.text(stream::out);
  if (c.args[0] == "--restore" && c.at == when::write)
    EXPECT_TRUE(
        out.starts_with("Restored " + image.f.path() + " onto the device: " + n + " bytes written"))
        << out;
  else
    EXPECT_EQ(harness::count(out, "Restored "), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(
    commands, interrupted_oneshot,
    ::testing::Values(
        oneshot_cut{"get_in_the_handshake", {"--get"}, when::handshake, SIGINT},
        oneshot_cut{"save_in_the_read", {"--save", "SAVED"}, when::read, SIGTERM},
        oneshot_cut{"compare_in_the_read", {"--compare", "FILE"}, when::read, SIGHUP},
        oneshot_cut{"restore_in_the_read", {"--restore", "FILE"}, when::read, SIGQUIT},
        oneshot_cut{"get_in_the_read", {"--get", "status"}, when::read, SIGINT},
        oneshot_cut{"set_in_the_read", {"--set", "STATUS"}, when::read, SIGTERM},
        oneshot_cut{"restore_in_the_write", {"--restore", "FILE"}, when::write, SIGINT},
        oneshot_cut{"set_in_the_write", {"--set", "STATUS"}, when::write, SIGTERM},
        oneshot_cut{"apply_in_the_write", {"--apply", "CONF"}, when::write, SIGHUP},
        oneshot_cut{"restore_in_the_check", {"--restore", "FILE"}, when::check, SIGINT},
        oneshot_cut{"set_in_the_check", {"--set", "STATUS"}, when::check, SIGQUIT},
        oneshot_cut{"apply_in_the_check", {"--apply", "CONF"}, when::check, SIGTERM}),
    [](const ::testing::TestParamInfo<oneshot_cut>& i) { return std::string(i.param.name); });

// Why strace cannot watch the program here, or empty when it can.
std::string strace_unusable(const std::string& strace) {
  if (strace.empty()) return "strace is not installed (scripts/setup tests installs it)";
  harness::process probe(strace, {"-o", "/dev/null", "--", "/bin/true"});
  const auto tried = probe.wait_exit(run_timeout);
  if (!tried || !WIFEXITED(*tried) || WEXITSTATUS(*tried) != 0)
    return "strace cannot trace a program here (" + probe.text(stream::err) + ")";
  return "";
}

// The environment setting that lets a sanitizer build run under a tracer, where
// LeakSanitizer cannot work.
std::string no_leak_check() {
  const char* given = std::getenv("ASAN_OPTIONS");
  return "ASAN_OPTIONS=" + std::string(given != nullptr ? given : "") + ":detect_leaks=0";
}

// An interrupt while --save writes its file does not stop the save, which has the
// device's image by then: the last line says that the file was saved and that the device
// had nothing written, not "nothing written" alone after "Saved". strace raises the
// interrupt at the save's first flush (fsync or fdatasync), inside the file's write.
TEST(interrupt, during_a_saves_file_write_says_the_file_was_saved) {
  const std::string strace = harness::find_on_path("strace");
  if (const std::string why = strace_unusable(strace); !why.empty())
    GTEST_SKIP() << why << "; the interrupt in the save's write was not raised";
  sim::device d(sim::options{});
  harness::temp_dir dir;
  const std::string file = dir / "saved.bin";
  harness::process p(strace, {"-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync,fdatasync", "-e",
                              "inject=fsync,fdatasync:signal=SIGINT:when=1", "-E", no_leak_check(),
                              "--", PINFINCH_BIN, "--save", file, d.slave_path()});
  const auto status = p.wait_exit(run_timeout);
  if (harness::windows_program) {
    // The signal reaches Wine's process of the Windows program itself, not through
    // tests/wine/pinfinch: its end by Ctrl-C is Wine's exit status 58, the low byte of
    // STATUS_CONTROL_C_EXIT.
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 58) << "status " << *status;
  } else {
    expect_ended_by(status, SIGINT);
  }
  expect_left(d);
  EXPECT_EQ(count_of(d.events(), sim::event_kind::write), 0);
  EXPECT_EQ(p.text(stream::out), "Saved 256 bytes to " + file + "\n");
  const auto lines = harness::lines(p.text(stream::err));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Interrupted: saved to " + file + "; nothing written to the device")
      << p.text(stream::err);
  std::ifstream in(file, std::ios::binary);
  const bytes saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, d.eeprom());
}

// --- An image file that waits for its bytes -------------------------------------------------

// An image file may be a FIFO or a pipe (a process substitution, /dev/stdin): it is read
// to its end, however long its writer takes, and an interrupt ends that wait at once, the
// device never touched. Here the writer holds the FIFO open and writes nothing; the
// interrupt comes once the program has it open.
struct file_wait {
  const char* name;
  std::vector<std::string> args; // FIFO stands for the FIFO; the port comes last when
                                 // PORT is among them
  int sig;
};

void PrintTo(const file_wait& w, std::ostream* os) {
  *os << w.name;
}

class image_file_wait : public ::testing::TestWithParam<file_wait> {};

// Whether p is the program by now: until its exec the forked child still holds the
// test's own descriptors.
bool is_the_program(const harness::process& p) {
  std::error_code e;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(p.pid()) + "/exe", e);
  return !e && std::filesystem::equivalent(exe, PINFINCH_BIN, e);
}

// Whether the program holds a descriptor beyond its three standard streams on target: the
// file it opened; target empty: on what its standard input is. The Windows program's
// handles are Wine's: it holds target once a process other than the test does.
bool holds(const harness::process& p, std::string target) {
  if (harness::windows_program) return !target.empty() && !harness::held_elsewhere(target).empty();
  if (!is_the_program(p)) return false;
  const auto fds = p.descriptors();
  if (target.empty() && !fds.empty() && fds[0].fd == 0) target = fds[0].target;
  for (const harness::descriptor& d : fds)
    if (d.fd > 2 && !target.empty() && d.target == target) return true;
  return false;
}

bool wait_until_it_holds(const harness::process& p, const std::string& target = "") {
  const auto end = harness::clock::now() + run_timeout;
  while (!holds(p, target)) {
    if (harness::clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_P(image_file_wait, ends_at_an_interrupt) {
  const file_wait& w = GetParam();
  sim::device d(sim::options{});
  harness::temp_dir dir;
  const std::string fifo = dir / "image.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  std::vector<std::string> args;
  for (const std::string& a : w.args)
    args.push_back(a == "FIFO" ? fifo : a == "PORT" ? d.slave_path() : a);
  harness::process p(PINFINCH_BIN, args);
  // /dev/stdin: standard input, a pipe the test holds open.
  ASSERT_TRUE(wait_until_it_holds(p, w.args[1] == "/dev/stdin" ? "" : fifo))
      << "the program did not open the file";
  signal_process(p, w.sig);

  const auto status = p.wait_exit(run_timeout);
  close(writer);
  ASSERT_TRUE(status.has_value()) << "the interrupt did not end the wait for the file";
  expect_ended_by(status, w.sig);
  EXPECT_EQ(p.text(stream::err), "Interrupted: nothing written\n");
  EXPECT_EQ(p.text(stream::out), "");
  EXPECT_TRUE(d.events().empty()) << "the port was opened";
}

INSTANTIATE_TEST_SUITE_P(
    commands, image_file_wait,
    ::testing::Values(file_wait{"restore_from_a_fifo", {"--restore", "FIFO", "PORT"}, SIGINT},
                      file_wait{"compare_with_a_fifo", {"--compare", "FIFO", "PORT"}, SIGTERM},
                      file_wait{"show_a_fifo", {"--show", "FIFO"}, SIGQUIT},
                      file_wait{"get_in_a_fifo", {"--get", "--in", "FIFO"}, SIGHUP},
                      file_wait{"show_a_pipe", {"--show", "/dev/stdin"}, SIGINT}),
    [](const ::testing::TestParamInfo<file_wait>& i) { return std::string(i.param.name); });

// A FIFO read through: the image its writer sends, in two parts, is the file, whether
// the writer held the FIFO from the start or comes once the program has opened it.
void expect_fifo_read_through(bool writer_first) {
  harness::temp_dir dir;
  const std::string fifo = dir / "image.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  int writer = -1;
  if (writer_first) {
    writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
  }
  harness::process p(PINFINCH_BIN, {"--get", "txdelay", "--in", fifo});
  ASSERT_TRUE(wait_until_it_holds(p, fifo)) << "the program did not open the file";
  if (!writer_first) {
    writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
  }
  auto image = sim::builtin_image();
  image[29] = 42; // txdelay
  ASSERT_EQ(write(writer, image.data(), 100), 100);
  ASSERT_EQ(write(writer, image.data() + 100, 156), 156);
  close(writer);
  const auto status = p.wait_exit(run_timeout);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p.text(stream::err);
  EXPECT_EQ(p.text(stream::out), "42\n");
  EXPECT_EQ(p.text(stream::err), "");
}

TEST(image_file_wait, a_fifo_is_read_to_its_end) {
  expect_fifo_read_through(true);
}

TEST(image_file_wait, a_fifo_waits_for_its_writer) {
  expect_fifo_read_through(false);
}

// --- An interrupt anywhere else ends the program at once --------------------------------

enum class place { connect, handshake, image_read, choice, value, help, second_read };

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
  case place::connect: break;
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
  case place::second_read: // before the first change, which waits for it
    p.send("");
    p.send("4");
    p.send("33");
    ASSERT_TRUE(d.wait_until(
        [](const sim::device& v) { return count_of(v.events(), sim::event_kind::read) >= 300; },
        run_timeout));
    break;
  }
  const bytes before = d.eeprom();
  signal_process(p, s.sig);

  expect_ended_by(p.wait_exit(run_timeout), s.sig);
  const auto ev = d.events();
  // At once: no second attempt, the image read not carried on to its end, nothing
  // written, and a line that says so.
  EXPECT_EQ(count_of(ev, sim::event_kind::wake), s.at == place::connect ? 0 : 1);
  const int reads = count_of(ev, sim::event_kind::read);
  if (s.at == place::handshake || s.at == place::connect) {
    EXPECT_EQ(reads, 0);
  } else if (s.at == place::image_read) {
    EXPECT_GE(reads, 50);
    EXPECT_LT(reads, 256) << "the image read went on after the interrupt"; // 1.5 s to go
  } else if (s.at == place::second_read) {
    EXPECT_GE(reads, 300);
    EXPECT_LT(reads, 512) << "the second read went on after the interrupt";
  } else {
    EXPECT_EQ(reads, 256);
  }
  EXPECT_EQ(count_of(ev, sim::event_kind::write), 0);
  EXPECT_EQ(d.eeprom(), before);
  EXPECT_EQ(p.text(stream::err), "Interrupted: nothing written\n");
  // The device was never woken at the connect prompt; the leave sequence goes out all
  // the same, as on every port the program gives back.
  EXPECT_EQ(harness::count(p.text(stream::out), texts::attempt_line),
            s.at == place::connect ? 0 : 1);
  expect_left(d);
}

INSTANTIATE_TEST_SUITE_P(
    places, interrupted,
    ::testing::Values(stop{"sigint_at_the_connect_prompt", place::connect, SIGINT},
                      stop{"sigquit_at_the_connect_prompt", place::connect, SIGQUIT},
                      stop{"sigint_in_the_handshake", place::handshake, SIGINT},
                      stop{"sigterm_in_the_image_read", place::image_read, SIGTERM},
                      stop{"sigint_at_the_choice_prompt", place::choice, SIGINT},
                      stop{"sighup_at_the_choice_prompt", place::choice, SIGHUP},
                      stop{"sigint_at_the_value_prompt", place::value, SIGINT},
                      stop{"sigterm_in_the_help_screen_wait", place::help, SIGTERM},
                      stop{"sigint_in_the_second_read_before_a_first_change", place::second_read,
                           SIGINT}),
    [](const ::testing::TestParamInfo<stop>& i) { return std::string(i.param.name); });

TEST(interrupt, between_cycles_ends_the_program_without_a_new_cycle) {
  harness::temp_dir dir;
  const std::string port = dir / "no-such-port";
  // A terminal on standard input: a failed cycle is followed by the next one.
  harness::process p(PINFINCH_BIN, {port}, harness::input::terminal);
  ASSERT_TRUE(
      p.wait_for(stream::err, "Unable to initialize serial port: No such file or directory\n"));
  const int banners = harness::count(p.text(stream::out), texts::title);
  signal_process(p, SIGINT);
  expect_ended_by(p.wait_exit(run_timeout), SIGINT);
  EXPECT_EQ(harness::count(p.text(stream::out), texts::title), banners)
      << "a cycle began after the interrupt";
  // In the pause between two cycles too, the end says that nothing was written.
  const std::string err = p.text(stream::err);
  const std::string word = "Interrupted: nothing written\n";
  ASSERT_GE(err.size(), word.size());
  EXPECT_EQ(err.substr(err.size() - word.size()), word) << err;
}

// Started with a hang-up ignored (nohup), the program keeps it ignored and goes on.
TEST(interrupt, a_signal_ignored_at_the_start_stays_ignored) {
  sim::device d(sim::options{});
  harness::process p("/bin/bash",
                     {"-c", "trap '' HUP; exec \"$0\" \"$1\"", PINFINCH_BIN, d.slave_path()});
  to_choice_prompt(p);
  signal_process(p, SIGHUP);
  p.send("?");
  ASSERT_TRUE(p.wait_for(stream::out, "Press Enter to continue:", 1, run_timeout))
      << "the program did not go on after the ignored hang-up";
  signal_process(p, SIGTERM);
  expect_ended_by(p.wait_exit(run_timeout), SIGTERM);
  expect_left(d);
}

// --- A standard output that takes nothing more ---------------------------------------------

struct closed_output {
  const char* name;
  const char* script; // run by bash with the program as $0 and the port as $1
  std::string err;    // bash's standard error: the program's own and its exit status
};

void PrintTo(const closed_output& c, std::ostream* os) {
  *os << c.name;
}

class output_gone : public ::testing::TestWithParam<closed_output> {};

TEST_P(output_gone, the_program_leaves_programming_mode_and_ends) {
  const closed_output& c = GetParam();
  sim::device d(line_timed(256));
  harness::process p("/bin/bash", {"-c", c.script, PINFINCH_BIN, d.slave_path()});
  const auto status = p.wait_exit(run_timeout);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(p.text(stream::err), c.err);
  EXPECT_EQ(count_of(d.events(), sim::event_kind::write), 0);
  expect_left(d);
}

INSTANTIATE_TEST_SUITE_P(
    outputs, output_gone,
    ::testing::Values(
        // head ends after the banner's first line; the next flush meets the closed pipe
        // and the program ends by SIGPIPE (status 141), as pipeline tools do; the Windows
        // program, which has no such signal, with status 1 and the reason.
        closed_output{"a_pipe_closed_early",
                      "\"$0\" \"$1\" < /dev/null | head -1 > /dev/null; "
                      "echo \"status ${PIPESTATUS[0]}\" >&2",
                      harness::windows_program
                          ? "pinfinch: error writing standard output: Broken pipe\nstatus 1\n"
                          : "status 141\n"},
        closed_output{
            "a_full_disk", "\"$0\" \"$1\" < /dev/null > /dev/full; echo \"status $?\" >&2",
            "pinfinch: error writing standard output: No space left on device\nstatus 1\n"}),
    [](const ::testing::TestParamInfo<closed_output>& i) { return std::string(i.param.name); });

// The one-shot commands, and the commands that end once they have printed: their
// output lost is a failure too. A full disk ends them with status 1 and the report
// (--compare with 2: its 1 would say that the two differ); a pipe whose reader has gone
// ends them by SIGPIPE, as pipeline tools do (the Windows program with the full disk's
// status and its reason), the device left when it was reached.
struct command_output {
  const char* name;
  const char* command; // run by bash: $0 the program, $1 the port, $2 an image file that
                       // differs from the device's, $3 a folder with dev/ttyUSB0 in it
  int full_status;
  bool reaches_device;
};

void PrintTo(const command_output& c, std::ostream* os) {
  *os << c.name;
}

enum class lost_output { full_disk, closed_pipe };

void PrintTo(lost_output l, std::ostream* os) {
  *os << (l == lost_output::full_disk ? "a full disk" : "a closed pipe");
}

class command_output_gone
    : public ::testing::TestWithParam<std::tuple<command_output, lost_output>> {};

TEST_P(command_output_gone, is_a_failure) {
  const auto& [c, lost] = GetParam();
  sim::device d(sim::options{});
  harness::temp_dir dir;
  ASSERT_EQ(mkdir((dir / "dev").c_str(), 0755), 0) << std::strerror(errno);
  { std::ofstream port(dir / "dev/ttyUSB0"); }
  // The built-in image with the beacon interval (byte 28) changed.
  auto file = sim::builtin_image();
  file[28] = static_cast<uint8_t>(file[28] + 1);
  {
    std::ofstream out(dir / "image.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
    ASSERT_TRUE(out.good());
  }
  // The pipe's only reader is closed before the program starts: its first write fails.
  const std::string closed_pipe = "mkfifo \"$3/pipe\" && exec 4<>\"$3/pipe\" 5>\"$3/pipe\" 4<&- "
                                  "&& rm \"$3/pipe\" && ";
  const std::string script = lost == lost_output::full_disk
                                 ? std::string(c.command) + " > /dev/full"
                                 : closed_pipe + c.command + " >&5";
  harness::process p("/bin/bash", {"-c", script + "; echo \"status $?\" >&2", PINFINCH_BIN,
                                   d.slave_path(), dir / "image.bin", dir.path()});
  const auto status = p.wait_exit(run_timeout);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p.text(stream::err);
  // A one-shot command's progress lines go to standard error, before its output is lost.
  const std::string progress =
      c.reaches_device ? "Initializing serial port...\nTrying 4800 baud.\n" + texts::attempt_line +
                             "\n" + texts::ready_line + "\nReading current eeprom contents...\n"
                       : "";
  if (lost == lost_output::full_disk)
    EXPECT_EQ(p.text(stream::err),
              progress +
                  "pinfinch: error writing standard output: No space left on device\n"
                  "status " +
                  std::to_string(c.full_status) + "\n");
  else if (harness::windows_program)
    EXPECT_EQ(p.text(stream::err), progress +
                                       "pinfinch: error writing standard output: Broken pipe\n"
                                       "status " +
                                       std::to_string(c.full_status) + "\n");
  else
    EXPECT_EQ(p.text(stream::err), progress + "status 141\n");
  if (c.reaches_device) {
    EXPECT_EQ(count_of(d.events(), sim::event_kind::write), 0);
    expect_left(d);
  } else {
    EXPECT_TRUE(d.events().empty()) << "the port was opened";
  }
}

INSTANTIATE_TEST_SUITE_P(
    commands, command_output_gone,
    ::testing::Combine(
        ::testing::Values(command_output{"help", "\"$0\" --help", 1, false},
                          command_output{"version", "\"$0\" --version", 1, false},
                          command_output{"list", "PINFINCH_LIST_ROOT=\"$3\" \"$0\" --list", 1,
                                         false},
                          command_output{"show", "\"$0\" --show \"$2\"", 1, false},
                          command_output{"list_keys", "\"$0\" --list-keys", 1, false},
                          command_output{"get", "\"$0\" --get \"$1\"", 1, true},
                          // The change line is lost: nothing is written either.
                          command_output{"set", "\"$0\" --set txdelay=40 \"$1\"", 1, true},
                          command_output{"compare", "\"$0\" --compare \"$2\" \"$1\"", 2, true}),
        ::testing::Values(lost_output::full_disk, lost_output::closed_pipe)),
    [](const ::testing::TestParamInfo<std::tuple<command_output, lost_output>>& i) {
      return std::string(std::get<0>(i.param).name) +
             (std::get<1>(i.param) == lost_output::full_disk ? "_into_a_full_disk"
                                                             : "_into_a_closed_pipe");
    });

// --- A line that stops taking bytes ------------------------------------------------------

// A pseudo-terminal whose other side never reads: the test fills the line's buffer
// before the program opens it, so that its very first write finds no room.
class stalled_port {
public:
  stalled_port() {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) < 0)
      throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    path_ = name;
    struct termios t;
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    fcntl(slave_, F_SETFL, O_NONBLOCK);
    const std::vector<char> block(1024, 'x');
    while (write(slave_, block.data(), block.size()) > 0) {
    }
  }
  ~stalled_port() {
    close(slave_);
    close(master_);
  }
  stalled_port(const stalled_port&) = delete;
  stalled_port& operator=(const stalled_port&) = delete;
  const std::string& path() const { return path_; }

private:
  int master_ = -1;
  int slave_ = -1; // held, so that the line stays as it is between the program's openings
  std::string path_;
};

TEST(stalled_line, every_attempt_gives_up_in_time_and_the_next_one_follows) {
  stalled_port port;
  harness::process p(PINFINCH_BIN, {port.path()});
  ASSERT_TRUE(p.wait_for(stream::out, connect_tail));
  p.send("");
  // Each attempt: the leave sequence gives up after its bound (2 s at 4800 baud),
  // the wake-up byte after the reply bound (1 s); no attempt stops in a write.
  ASSERT_TRUE(p.wait_for(stream::out, "Retrying...", 3, 90s)) << p.text(stream::out);
  signal_process(p, SIGTERM);
  expect_ended_by(p.wait_exit(run_timeout), SIGTERM);
  // No report of the stalled line: only the interrupt's own line.
  EXPECT_EQ(p.text(stream::err), "Interrupted: nothing written\n");
}

// --- The port for one program at a time ----------------------------------------------------

// Whether the terminal's exclusive mode is set on the port, as seen from a descriptor
// of the test's own.
int exclusive_mode(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  int on = -1;
  if (ioctl(fd, TIOCGEXCL, &on) < 0) on = -1;
  close(fd);
  return on;
}

TEST(exclusive, a_second_program_is_refused_each_cycle_and_takes_over_once_the_first_ends) {
  sim::device d(sim::options{});
  const std::string port = d.slave_path();
  harness::process first(PINFINCH_BIN, {port});
  to_choice_prompt(first);
  EXPECT_EQ(exclusive_mode(port), 1);
  const size_t heard = d.events().size();

  // A terminal on standard input, so that the second goes on from cycle to cycle.
  harness::process second(PINFINCH_BIN, {port}, harness::input::terminal);
  ASSERT_TRUE(second.wait_for(stream::err, busy, 2)) << second.text(stream::err);
  EXPECT_EQ(harness::count(second.text(stream::out), "Trying "), 0)
      << "the second program set the port up";
  EXPECT_EQ(d.events().size(), heard) << "the second program sent something";

  first.close_stdin();
  const auto status = first.wait_exit(run_timeout);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  ASSERT_TRUE(second.wait_for(stream::out, connect_tail, 1, run_timeout));
  second.send("");
  ASSERT_TRUE(second.wait_for(stream::out, choice_prompt, 1, run_timeout))
      << second.text(stream::out);
  // One report for every cycle that found the port held, and nothing else.
  const std::string err = second.text(stream::err);
  std::string reports;
  for (int i = harness::count(err, busy); i > 0; --i)
    reports += busy;
  EXPECT_EQ(err, reports);
  second.close_stdin();
  const auto second_status = second.wait_exit(run_timeout);
  ASSERT_TRUE(second_status && WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0);
  expect_left(d);
  // Closed: the exclusive mode is gone with the program.
  EXPECT_EQ(exclusive_mode(port), 0);
}

// A second program refused by the first one's lock must not clear the exclusive mode
// the first one set: from then on the port would be open to everybody while the first
// one still uses it. Without privileges the second one's opening is refused by the
// exclusive mode itself, before it could clear anything; as root it opens the port.
TEST(exclusive, a_refused_second_program_leaves_the_first_ones_exclusive_mode_set) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: only a privileged opening passes the exclusive mode and gets "
                    "as far as the lock";
  sim::device d(sim::options{});
  const std::string port = d.slave_path();
  harness::process first(PINFINCH_BIN, {port});
  to_choice_prompt(first);
  ASSERT_EQ(exclusive_mode(port), 1);
  const size_t heard = d.events().size();

  // A script's first cycle that fails ends the program.
  harness::process second(PINFINCH_BIN, {port});
  second.close_stdin();
  const auto refused = second.wait_exit(run_timeout);
  ASSERT_TRUE(refused && WIFEXITED(*refused)) << "status " << refused.value_or(-1);
  EXPECT_EQ(WEXITSTATUS(*refused), 1);
  EXPECT_EQ(second.text(stream::err), busy);
  EXPECT_EQ(d.events().size(), heard) << "the second program sent something";
  EXPECT_EQ(exclusive_mode(port), 1)
      << "the refused program cleared the first one's exclusive mode";

  first.close_stdin();
  const auto status = first.wait_exit(run_timeout);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  expect_left(d);
  EXPECT_EQ(exclusive_mode(port), 0);
}

// Another program that holds the port with the terminal's exclusive mode alone, without
// a lock (a terminal program), would have its replies taken: root passes the exclusive
// mode by, so the program must see it for itself. The port is busy, nothing is sent,
// and the other program's exclusive mode stays.
TEST(exclusive, another_programs_exclusive_mode_without_a_lock_is_a_busy_port) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: without it the opening itself is refused by the exclusive mode";
  sim::device d(sim::options{});
  const std::string port = d.slave_path();
  const int other = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0) << std::strerror(errno);
  ASSERT_EQ(ioctl(other, TIOCEXCL), 0) << std::strerror(errno);

  harness::process p(PINFINCH_BIN, {port});
  p.close_stdin();
  const auto status = p.wait_exit(run_timeout);
  ASSERT_TRUE(status && WIFEXITED(*status)) << "status " << status.value_or(-1);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(p.text(stream::err), busy);
  EXPECT_EQ(harness::count(p.text(stream::out), "Trying "), 0) << "the port was set up";
  EXPECT_TRUE(d.events().empty()) << "sent to the device";
  int held = 0;
  EXPECT_EQ(ioctl(other, TIOCGEXCL, &held), 0) << std::strerror(errno);
  EXPECT_EQ(held, 1) << "the other program's exclusive mode was cleared";
  close(other);
}

// What an unprivileged user's opening of path gives: 0 when it opened, else its errno.
// Root passes the exclusive mode by; the user nobody does not.
int open_as(const struct passwd& user, const std::string& path) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exit.
    if (setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0) _exit(255);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(exclusive, the_terminal_refuses_an_unprivileged_opening_while_the_program_holds_it) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to open the port as the user nobody";
  const struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody to open the port as";
  const struct passwd user = *nobody;
  sim::device d(sim::options{});
  const std::string port = d.slave_path();
  ASSERT_EQ(chmod(port.c_str(), 0666), 0) << std::strerror(errno);
  const int before = open_as(user, port);
  if (before != 0)
    GTEST_SKIP() << "the user nobody cannot open " << port
                 << " even before the program runs: " << std::strerror(before);

  harness::process p(PINFINCH_BIN, {port});
  to_choice_prompt(p);
  EXPECT_EQ(open_as(user, port), EBUSY);
  p.close_stdin();
  const auto status = p.wait_exit(run_timeout);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(open_as(user, port), 0) << "the exclusive mode outlived the program";
}

// --- The port as it was found ----------------------------------------------------------------

// Gives the port a terminal's usual settings, as a console or a modem's port has them,
// with hang-up on close on; returns them as the line has them.
struct termios make_usual(const sim::device& d) {
  const int fd = open(d.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + d.slave_path());
  struct termios t;
  tcgetattr(fd, &t);
  t.c_iflag = ICRNL | IXON | BRKINT | IMAXBEL | IUTF8;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ICANON | ISIG | IEXTEN | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
  t.c_cflag |= HUPCL;
  t.c_cc[VTIME] = 3;
  t.c_cc[VMIN] = 5;
  const int set = tcsetattr(fd, TCSANOW, &t);
  close(fd);
  if (set < 0) throw std::runtime_error("cannot set up " + d.slave_path());
  return d.slave_termios();
}

// A port given by mistake must not stay raw after the program: every close puts back
// the settings that the opening found, but hang-up on close stays off, since dropping
// the modem lines could reset a device. On a pseudo-terminal the control flags (the
// speed, the character size) stay as the program set them: they mean nothing there.
// Each opening finds what the close before it left, so a cycle whose first two
// handshakes fail shows every close of the chain: the two reopenings and the end.
TEST(port_settings, are_put_back_as_found_with_hang_up_on_close_left_off) {
  struct run {
    const char* name;
    std::vector<std::string> args; // before the port
    int answer_from;               // the wake-up the device answers first
  };
  const harness::temp_dir dir;
  const run runs[] = {{"a cycle after two failed attempts", {}, 3},
                      {"a one-shot save", {"--save", dir / "saved.bin"}, 1}};
  for (const run& r : runs) {
    SCOPED_TRACE(r.name);
    sim::options o;
    o.fault.answer_from = r.answer_from;
    sim::device d(o);
    const struct termios before = make_usual(d);
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    ASSERT_NE(before.c_cflag & HUPCL, 0u);
    std::vector<std::string> args = r.args;
    args.push_back(d.slave_path());
    harness::process p(PINFINCH_BIN, args);
    p.send(""); // the connect prompt's Enter; a one-shot command reads nothing
    p.close_stdin();
    const auto status = p.wait_exit(run_timeout);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << p.text(stream::out) << p.text(stream::err);
    expect_left(d);
    EXPECT_EQ(count_of(d.events(), sim::event_kind::wake), r.answer_from);

    const struct termios after = d.slave_termios();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    for (int i = 0; i < NCCS; ++i) {
      EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
    }
    EXPECT_EQ(after.c_cflag & HUPCL, 0u) << "hang-up on close was put back";
  }
}

// --- The last bytes before the close ---------------------------------------------------------

// What a close of the port did after the last byte written before it: its calls on the
// port, as strace -y shows them.
struct closing {
  std::vector<std::string> calls;
  bool queue_asked = false; // the output queue (TIOCOUTQ) before any setting or the close
};

// Each close of the port that follows bytes written to it, from strace -f -y's lines of
// writes, ioctls and closes. The Windows program's calls are Wine's on the program's
// descriptor of the port: WriteFile writes, ClearCommError asks the output queue,
// SetCommState sets the terminal's settings (TCSETS), CloseHandle closes it.
std::vector<closing> closings(const std::string& calls, const std::string& port) {
  static const std::regex on_port(
      R"(^[0-9]+ +(write|ioctl|close)\([0-9]+<([^>]*)>(, ([A-Z0-9_]+( or [A-Z0-9_]+)?))?)");
  std::vector<closing> found;
  std::optional<closing> open; // since the last write, until a setting or the close
  for (const std::string& line : harness::lines(calls)) {
    std::smatch m;
    if (!std::regex_search(line, m, on_port) || m[2] != port) continue;
    const std::string call = m[1];
    const std::string request = m[4];
    if (call == "write") open = closing{};
    if (!open) continue;
    open->calls.push_back(line);
    if (call == "ioctl" && request == "TIOCOUTQ") open->queue_asked = true;
    if (call == "close" || request.find("TCSETS") != std::string::npos) {
      found.push_back(*open);
      open.reset();
    }
  }
  return found;
}

// The bytes the program wrote last, the leave sequence among them, are still in the
// port's output queue when the write returns on a serial line: every close waits until
// the queue is empty (or drops what is left at a bound) before the settings found go
// back and the port closes, or the speed put back garbles them and the close cuts them
// off. On a pseudo-terminal the queue is always empty; strace shows that it was asked.
TEST(port_close, asks_the_output_queue_after_the_last_byte_before_the_settings_and_the_close) {
  const std::string strace = harness::find_on_path("strace");
  if (const std::string why = strace_unusable(strace); !why.empty())
    GTEST_SKIP() << why << "; the close's look at the output queue was not checked";
  struct run {
    const char* name;
    std::vector<std::string> args; // before the port
    int answer_from;               // the wake-up the device answers first
    size_t closes;                 // of the port, each after bytes written
  };
  const run runs[] = {{"a one-shot --get", {"--get", "call"}, 1, 1},
                      {"a cycle after two failed attempts", {}, 3, 3}};
  for (const run& r : runs) {
    SCOPED_TRACE(r.name);
    sim::options o;
    o.fault.answer_from = r.answer_from;
    sim::device d(o);
    const harness::temp_file log;
    std::vector<std::string> args = {"-f", "-qq", "-y", "-o", log.path(), "-e", "signal=none"};
    args.insert(args.end(), {"-e", "trace=write,ioctl,close", "-E", no_leak_check()});
    args.insert(args.end(), {"--", PINFINCH_BIN});
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.push_back(d.slave_path());
    harness::process p(strace, args);
    p.send(""); // the connect prompt's Enter; a one-shot command reads nothing
    p.close_stdin();
    const auto status = p.wait_exit(run_timeout);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << p.text(stream::out) << p.text(stream::err);
    expect_left(d);
    std::ifstream in(log.path());
    const std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto seen = closings(calls, d.slave_path());
    EXPECT_EQ(seen.size(), r.closes) << "closes of " << d.slave_path() << " after bytes written";
    for (size_t i = 0; i < seen.size(); ++i) {
      std::string shown;
      for (const std::string& c : seen[i].calls)
        shown += c + "\n";
      EXPECT_TRUE(seen[i].queue_asked) << "close " << i + 1 << " of " << seen.size()
                                       << " did not ask the output queue after the last byte:\n"
                                       << shown;
    }
  }
}

} // namespace
