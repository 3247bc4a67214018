// pinfinch on a USB serial adapter, through the built binary: the low-latency request
// and its restore on every opening and close, the list of ports, and the wire trace.
//
// A pseudo-terminal refuses TIOCGSERIAL and TIOCSSERIAL, so the low-latency tests
// preload serial_preload.cpp into the program: it answers those calls for the
// simulated device's port like an adapter's driver and logs every call and every close
// of the port, which the tests read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iomanip>
#include <optional>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"
#include "tests/harness.h"
#include "tests/texts.h"

namespace {

using namespace std::chrono_literals;
using harness::stream;
using texts::choice_prompt;
using lines_t = std::vector<std::string>;

// ASYNC_LOW_LATENCY of the kernel's serial flags, and another flag the program must
// leave as it found it.
constexpr unsigned low_latency = 0x2000;
constexpr unsigned skip_test = 0x40;

// Eleven attempts of 2.1 s each, with room to spare.
constexpr auto eleven_attempts = 90s;

std::string hex(unsigned v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// The environment the preloaded driver reads, set for the programs a test starts and
// taken away again at its end.
class fake_driver {
public:
  fake_driver(const std::string& ports, unsigned flags, const std::string& refuse = "",
              int short_write = 0, const std::string& preload = PINFINCH_PRELOAD) {
    set("LD_PRELOAD", preload);
    set("FAKE_SERIAL_PORTS", ports);
    set("FAKE_SERIAL_FLAGS", hex(flags));
    set("FAKE_SERIAL_REFUSE", refuse);
    set("FAKE_SERIAL_SHORT_WRITE", std::to_string(short_write));
    set("FAKE_SERIAL_LOG", log_.path());
    // A sanitizer build's runtime wants to be loaded first; the preloaded library
    // comes before it, which is harmless here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    set("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
  }
  ~fake_driver() {
    for (const auto& [name, old] : saved_) {
      if (old.has_value())
        setenv(name.c_str(), old->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  fake_driver(const fake_driver&) = delete;
  fake_driver& operator=(const fake_driver&) = delete;

  // Signal sig raised in the program at the driver's first call.
  void raise_at_first_call(int sig) { set("FAKE_SERIAL_RAISE", std::to_string(sig)); }

  // The calls logged so far, one a line.
  lines_t calls() const {
    std::ifstream in(log_.path());
    lines_t out;
    for (std::string l; std::getline(in, l);)
      out.push_back(l);
    return out;
  }

  // Waits until the port has been closed n times.
  bool wait_closes(int n, std::chrono::milliseconds timeout = 30s) const {
    const auto end = harness::clock::now() + timeout;
    for (;;) {
      const lines_t c = calls();
      if (std::count(c.begin(), c.end(), "close") >= n) return true;
      if (harness::clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

private:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

  harness::temp_file log_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Connects and waits for the first choice prompt.
void connect(harness::process& p, std::chrono::milliseconds timeout = 30s) {
  p.send("");
  ASSERT_TRUE(p.wait_for(stream::out, choice_prompt, 1, timeout)) << p.text(stream::out);
}

// --- Low latency -------------------------------------------------------------------------

struct cycle_end {
  const char* name;
  sim::faults fault;
  std::function<void(harness::process&)> drive; // from the start to the end of the cycle
  int closes;                                   // of the port until then
  std::vector<std::string> options = {};        // before the port; none: interactive
};

sim::faults answering_from(int k) {
  sim::faults f;
  f.answer_from = k;
  return f;
}
sim::faults muted_after(int n) {
  sim::faults f;
  f.mute_after = n;
  return f;
}
sim::faults bad_echo_at(int a) {
  sim::faults f;
  f.bad_echo_at = a;
  return f;
}
sim::faults silent() {
  sim::faults f;
  f.silent = true;
  return f;
}

void end_input(harness::process& p) {
  connect(p);
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit().has_value());
}

// Every opening asks for low latency once the port is set up, and every close puts
// the flags back first: after a failed attempt, at each end of a cycle and at the end
// of the program. The other flag the driver had stays as it was.
TEST(low_latency, requested_at_every_opening_and_restored_before_every_close) {
  const harness::temp_file saved;
  const cycle_end ends[] = {
      {"the end of input at the choice prompt", {}, end_input, 1},
      {"a device that answers the third wake-up", answering_from(3), end_input, 3},
      {"an image read that fails", muted_after(10),
       [](harness::process& p) {
         p.send("");
         ASSERT_TRUE(p.wait_for(stream::err, "Error reading eeprom contents", 1, 30s));
       },
       1},
      {"a write-back that fails", bad_echo_at(5),
       [](harness::process& p) {
         connect(p);
         p.send("3");
         p.send("60");
         ASSERT_TRUE(p.wait_for(stream::err, "Error writing eeprom", 1, 30s));
       },
       1},
      {"eleven attempts without an answer", silent(),
       [](harness::process& p) {
         p.send("");
         ASSERT_TRUE(p.wait_for(stream::out, "Retrying...", 10, eleven_attempts));
       },
       12},
      {"an interrupt at the choice prompt",
       {},
       [](harness::process& p) {
         connect(p);
         ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
         ASSERT_TRUE(p.wait_exit().has_value());
       },
       1},
      {"a one-shot save",
       {},
       [](harness::process& p) {
         const auto status = p.wait_exit();
         ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
         EXPECT_EQ(WEXITSTATUS(*status), 0) << p.text(stream::err);
       },
       1,
       {"--save", saved.path()}},
  };
  const lines_t one = {"get " + hex(skip_test), "set " + hex(skip_test | low_latency),
                       "get " + hex(skip_test | low_latency), "set " + hex(skip_test), "close"};
  for (const cycle_end& e : ends) {
    SCOPED_TRACE(e.name);
    sim::options o;
    o.fault = e.fault;
    sim::device d(o);
    fake_driver drv(d.slave_path(), skip_test);
    std::vector<std::string> args = e.options;
    args.push_back(d.slave_path());
    harness::process p(PINFINCH_BIN, args);
    if (e.options.empty()) {
      ASSERT_TRUE(p.wait_for(stream::out, "and press Enter"));
    }
    e.drive(p);
    ASSERT_TRUE(drv.wait_closes(e.closes, eleven_attempts)) << testing::PrintToString(drv.calls());
    p.kill();
    lines_t want;
    for (int i = 0; i < e.closes; ++i)
      want.insert(want.end(), one.begin(), one.end());
    lines_t got = drv.calls();
    // A next cycle may have opened the port again before the program was stopped.
    ASSERT_GE(got.size(), want.size());
    got.resize(want.size());
    EXPECT_EQ(got, want);
  }
}

// A driver that refuses, or one already in low-latency mode, is used as it is: the
// session reads exactly as on a port without the calls, nothing is reported, and the
// port's settings are the same.
TEST(low_latency, a_refusal_changes_nothing_the_user_sees) {
  sim::options o;
  sim::device d(o);
  const std::string port = d.slave_path();
  auto session = [&] {
    harness::process p(PINFINCH_BIN, {port});
    EXPECT_TRUE(p.wait_for(stream::out, "and press Enter"));
    connect(p);
    const auto cflag = d.slave_termios().c_cflag;
    p.close_stdin();
    EXPECT_TRUE(p.wait_exit().has_value());
    EXPECT_EQ(p.text(stream::err), "");
    EXPECT_EQ(cflag, 0x8BCu) << "not 8N1, CREAD, CLOCAL at 4800 baud";
    return p.text(stream::out);
  };
  const std::string plain = session();

  struct refusal {
    const char* refuse;
    unsigned flags;
    lines_t calls;
  };
  const refusal cases[] = {
      {"get:ENOTTY", 0, {"refused get", "close"}},
      {"get:EINVAL", 0, {"refused get", "close"}},
      {"set:EPERM", 0, {"get 0x0", "refused set", "close"}},
      {"set:EINVAL", 0, {"get 0x0", "refused set", "close"}},
      {"", low_latency, {"get " + hex(low_latency), "close"}},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(std::string(c.refuse) + " flags " + hex(c.flags));
    fake_driver drv(port, c.flags, c.refuse);
    EXPECT_EQ(session(), plain);
    EXPECT_EQ(drv.calls(), c.calls);
  }
}

// --- An interrupt before a wait ------------------------------------------------------------

// An interrupt that comes while the port is being set up (here at the driver's first
// call), before the program waits for anything: the wait for Enter at the prompt to
// connect, which follows, must not begin, though nothing is typed. The program ends at
// once by the signal with the line that says nothing was written, the device never woken
// and the port given back with the leave sequence.
TEST(interrupt_before_a_wait, ends_the_program_without_waiting) {
  sim::device d(sim::options{});
  const std::string port = d.slave_path();
  fake_driver drv(port, 0);
  drv.raise_at_first_call(SIGINT);
  harness::process p(PINFINCH_BIN, {port});
  const auto status = p.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the program waited at the prompt to connect:\n"
                                  << p.text(stream::out);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << "status " << *status;
  EXPECT_EQ(p.text(stream::err), "Interrupted: nothing written\n");
  EXPECT_EQ(harness::count(p.text(stream::out), "and press Enter"), 1);
  EXPECT_EQ(harness::count(p.text(stream::out), texts::attempt_line), 0);
  ASSERT_TRUE(d.wait_until([](const sim::device& s) { return s.events().size() >= 160; }));
  const auto ev = d.events();
  EXPECT_EQ(ev.size(), 160u);
  for (const auto& e : ev)
    EXPECT_EQ(e.kind, sim::event_kind::leave);
}

// --- The wire trace ----------------------------------------------------------------------

struct trace_line {
  double ms;
  int speed;
  std::string what;
};

// Standard error, each line taken apart; a line that is not a trace line fails the test.
std::vector<trace_line> trace_of(const std::string& err) {
  static const std::regex form(R"(trace +([0-9]+\.[0-9]{3}) ms  (4800|9600) baud  (.*))");
  std::vector<trace_line> out;
  for (const std::string& l : harness::lines(err)) {
    std::smatch m;
    if (!std::regex_match(l, m, form)) {
      ADD_FAILURE() << "not a trace line: \"" << l << "\"";
      continue;
    }
    out.push_back({std::stod(m[1]), std::stoi(m[2]), m[3]});
  }
  return out;
}

std::string hex_byte(uint8_t b) {
  char t[4];
  std::snprintf(t, sizeof t, "%02x", b);
  return t;
}

// "sent 52 1f  "R."": the bytes in hex, then as text with a dot for the unprintable.
std::string bytes_line(const char* verb, const std::vector<uint8_t>& b) {
  std::string hexes, text;
  for (uint8_t x : b) {
    hexes += (hexes.empty() ? "" : " ") + hex_byte(x);
    text += x >= 0x20 && x < 0x7f ? static_cast<char>(x) : '.';
  }
  return std::string(verb) + " " + hexes + "  \"" + text + "\"";
}

const lines_t leave_trace = {R"(sent 24 47 50  "$GP")", "sent the same 159 times more"};

// The trace's first line: the Linux program tells how its low-latency request went
// (latency), the Windows program, which makes none, that the driver keeps its own.
std::string opened_line(const std::string& port, const std::string& latency) {
  return "opened " + port + ", " +
         (harness::windows_program ? std::string("the driver's own latency") : latency);
}

// One handshake and the image read of a 256-byte device, then the end of input: every
// byte on the line, in order, one request or one reply a line, the reply of five
// bytes on one line, all at 4800 baud, stamped from the opening on. With the line
// time the identification's bytes come one by one, 2 ms apart, and are still one line.
TEST(trace, a_session_shows_every_byte_on_the_line_in_order) {
  for (bool line_time : {false, true}) {
    SCOPED_TRACE(line_time ? "line time" : "instant device");
    sim::options o;
    o.line_time = line_time;
    sim::device d(o);
    // The stand-in for an adapter's driver that grants the Linux program's request.
    std::optional<fake_driver> drv;
    if (!harness::windows_program) drv.emplace(d.slave_path(), 0);
    harness::process p(PINFINCH_BIN, {"--trace", d.slave_path()});
    ASSERT_TRUE(p.wait_for(stream::out, "and press Enter"));
    connect(p);
    p.close_stdin();
    ASSERT_TRUE(p.wait_exit().has_value());

    lines_t want = {opened_line(d.slave_path(), "low latency set")};
    want.insert(want.end(), leave_trace.begin(), leave_trace.end());
    want.push_back(R"(sent 21  "!")");
    want.push_back(R"(got  50 46 05 04 ff  "PF...")");
    // The line stays quiet after the identification and after the last reply.
    want.push_back("nothing came for 30 ms");
    const auto image = sim::builtin_image();
    for (int a = 0; a < 256; ++a) {
      want.push_back(bytes_line("sent", {'R', static_cast<uint8_t>(a)}));
      want.push_back(bytes_line("got ", {image[a]}));
    }
    want.push_back("nothing came for 30 ms");
    const size_t after_read = want.size() - 1;
    want.insert(want.end(), leave_trace.begin(), leave_trace.end());
    want.push_back("closed");

    const auto got = trace_of(p.text(stream::err));
    lines_t what;
    for (const auto& l : got)
      what.push_back(l.what);
    // The window after the last reply is 30 ms on a line whose replies all came within
    // 10 ms; on a loaded machine a slower reply stretches it to three times that reply,
    // which the stamps of the read show.
    if (what.size() == want.size()) {
      static const std::regex waited(R"(nothing came for ([0-9]+) ms)");
      std::smatch m;
      if (std::regex_match(what[after_read], m, waited) && std::stoi(m[1]) > 30) {
        double slowest = 0;
        for (size_t i = 6; i + 1 < after_read; i += 2)
          slowest = std::max(slowest, got[i + 1].ms - got[i].ms);
        EXPECT_GE(slowest + 1.0, std::stoi(m[1]) / 3.0) << what[after_read];
        want[after_read] = what[after_read];
      }
    }
    EXPECT_EQ(what, want);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got[0].ms, 0.0);
    for (size_t i = 1; i < got.size(); ++i) {
      EXPECT_GE(got[i].ms, got[i - 1].ms) << "line " << i;
      EXPECT_EQ(got[i].speed, 4800) << "line " << i;
    }
    // The reply comes after the 100 ms pause that follows the wake-up byte.
    EXPECT_GE(got[4].ms - got[3].ms, 100.0);
    EXPECT_EQ(p.text(stream::out).find("trace"), std::string::npos);
  }
}

// A one-shot command traces the same way: its one opening, its two reads (the second
// confirms the first), its close. --quiet leaves the trace alone on standard error,
// without the progress lines.
TEST(trace, a_one_shot_save_is_traced_from_opening_to_close) {
  sim::device d(sim::options{});
  const harness::temp_file saved;
  harness::process p(PINFINCH_BIN, {"--trace", "--quiet", "--save", saved.path(), d.slave_path()});
  const auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const auto got = trace_of(p.text(stream::err));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().what.rfind("opened " + d.slave_path() + ", ", 0), 0u);
  EXPECT_EQ(got.back().what, "closed");
  int reads = 0;
  for (const auto& l : got)
    reads += l.what.rfind("sent 52 ", 0) == 0;
  EXPECT_EQ(reads, 2 * 256);
}

// The transfers of a one-shot command in its trace: each run of read requests and their
// replies as "read N", each run of writes as "write N", each quiet wait as "quiet". A
// restore of the file the device holds has nothing to read a second time nor to write:
// its read, then the read-back of the whole image, each followed by its one quiet wait,
// as a save's two reads are; a restore of one byte that differs reads that byte again,
// writes it, and reads the image back.
TEST(trace, a_one_shot_commands_transfers_wait_once_after_each) {
  harness::temp_dir dir;
  const auto sample = sim::builtin_image();
  const std::string held = dir / "held.bin";
  std::ofstream(held, std::ios::binary) << std::string(sample.begin(), sample.end());
  std::string other(sample.begin(), sample.end());
  other[28] = 60;
  const std::string one = dir / "one.bin";
  std::ofstream(one, std::ios::binary) << other;
  const std::pair<std::vector<std::string>, lines_t> cases[] = {
      {{"--save", dir / "saved.bin"}, {"read 256", "quiet", "read 256", "quiet"}},
      {{"--restore", held}, {"read 256", "quiet", "read 256", "quiet"}},
      {{"--restore", one},
       {"read 256", "quiet", "read 1", "quiet", "write 1", "quiet", "read 256", "quiet"}},
  };
  for (const auto& [args, transfers] : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    sim::device d(sim::options{});
    std::vector<std::string> a = {"--trace", "--quiet"};
    a.insert(a.end(), args.begin(), args.end());
    a.push_back(d.slave_path());
    harness::process p(PINFINCH_BIN, a);
    const auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << p.text(stream::err);
    // What comes after the identification and its quiet wait, up to the closing leave.
    lines_t seen;
    bool identified = false;
    for (const auto& l : trace_of(p.text(stream::err))) {
      const std::string& w = l.what;
      if (w.rfind("got  50 46 ", 0) == 0) {
        identified = true;
        continue;
      }
      if (!identified || w.rfind("got  ", 0) == 0) continue;
      if (w.rfind("sent 24 47 50 ", 0) == 0) break;
      const std::string kind = w.rfind("sent 52 ", 0) == 0            ? "read"
                               : w.rfind("sent 57 ", 0) == 0          ? "write"
                               : w.rfind("nothing came for ", 0) == 0 ? "quiet"
                                                                      : w;
      if (kind == "read" || kind == "write") {
        const std::string run = kind + " ";
        if (!seen.empty() && seen.back().rfind(run, 0) == 0) {
          seen.back() = run + std::to_string(std::stoi(seen.back().substr(run.size())) + 1);
          continue;
        }
        seen.push_back(run + "1");
        continue;
      }
      seen.push_back(kind);
    }
    // The identification's own quiet wait comes first.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "quiet");
    EXPECT_EQ(lines_t(seen.begin() + 1, seen.end()), transfers);
  }
}

// Written to one file (2>&1), the program's own lines and the trace keep their order:
// standard output, which a file holds back in a buffer, goes out before each trace line.
// Each line stands before the trace of what the program did after printing it, and
// after the trace of what it did before: the opening, the handshake, the read, and a
// change ("Setting txdelay..." is printed before the second read that the first
// write-back waits for).
TEST(trace, and_the_programs_lines_in_one_file_keep_their_order) {
  sim::device d(sim::options{});
  const harness::temp_dir dir;
  const std::string file = dir / "out";
  harness::process p("/bin/sh", {"-c", "exec \"$0\" --trace \"$1\" >\"$2\" 2>&1", PINFINCH_BIN,
                                 d.slave_path(), file});
  p.send_raw("\n4\n33\n"); // the end of input at the next choice prompt ends the program
  p.close_stdin();
  const auto status = p.wait_exit();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::ifstream in(file);
  lines_t all;
  for (std::string l; std::getline(in, l);)
    all.push_back(l);
  // The n-th of the program's lines that holds what, or the n-th trace line that begins
  // with it after its stamp. A prompt is no line of its own: what follows it stands on
  // its line, a trace line too.
  const auto nth = [&](const std::string& what, bool trace, int n = 1) {
    static const std::regex stamp(R"(trace +[0-9]+\.[0-9]{3} ms  (4800|9600) baud  (.*)$)");
    for (size_t i = 0; i < all.size(); ++i) {
      std::smatch m;
      const bool is_trace = std::regex_search(all[i], m, stamp);
      if (is_trace != trace) continue;
      if ((trace ? m[2].str().rfind(what, 0) == 0 : all[i].find(what) != std::string::npos) &&
          --n == 0)
        return i;
    }
    ADD_FAILURE() << "no such line " << what << " in:\n" << testing::PrintToString(all);
    return all.size();
  };
  const size_t opened = nth("opened " + d.slave_path(), true);
  EXPECT_EQ(opened, nth("", true)) << "a trace line before the opening's";
  EXPECT_LT(nth("Initializing serial port...", false), opened);
  EXPECT_GT(nth("Trying 4800 baud.", false), opened);
  EXPECT_LT(nth("Putting Pinfinch in programming mode...", false), nth("sent 24 47 50", true));
  const size_t identified = nth("got  50 46 05 04 ff", true);
  EXPECT_GT(nth(texts::ready_line, false), identified);
  const size_t reading = nth("Reading current eeprom contents...", false);
  EXPECT_GT(reading, identified);
  EXPECT_LT(reading, nth("sent 52 00", true));
  EXPECT_GT(nth("Found Pinfinch software version 5", false), nth("sent 52 ff", true));
  EXPECT_LT(nth("Setting txdelay...", false), nth("sent 52 00", true, 2));
  const size_t writing = nth("Writing eeprom contents...", false);
  EXPECT_GT(writing, nth("sent 52 ff", true, 2));
  EXPECT_LT(writing, nth("sent 57 00", true));
}

// A write the line takes in two pieces, as a driver with room for one byte more does
// (here the third burst of the leave sequence): each piece is a line of its own, the
// rest of the burst follows, and the run of whole bursts before it is counted as it
// was, once more.
TEST(trace, a_write_taken_in_pieces_shows_them_and_a_repeat_is_counted_once) {
  sim::device d(sim::options{});
  fake_driver drv(d.slave_path(), 0, "", 3);
  const harness::temp_file saved;
  harness::process p(PINFINCH_BIN, {"--trace", "--quiet", "--save", saved.path(), d.slave_path()});
  const auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << p.text(stream::err);
  const auto got = trace_of(p.text(stream::err));
  lines_t what;
  for (const auto& l : got)
    what.push_back(l.what);
  const lines_t want = {"opened " + d.slave_path() + ", low latency set",
                        R"(sent 24 47 50  "$GP")",
                        "sent the same 1 time more",
                        R"(sent 24  "$")",
                        R"(sent 47 50  "GP")",
                        R"(sent 24 47 50  "$GP")",
                        "sent the same 156 times more",
                        R"(sent 21  "!")"};
  ASSERT_GE(what.size(), want.size());
  EXPECT_EQ(lines_t(what.begin(), what.begin() + static_cast<long>(want.size())), want);
  EXPECT_EQ(what.back(), "closed");
}

// What a user whose device is "not found" sees: nothing at all, or a reply that stops
// short, each wait that ended empty with its bound, and the next opening at the other
// speed.
TEST(trace, a_device_not_found_shows_the_waits_that_ended_empty) {
  struct Case {
    const char* name;
    sim::faults fault;
    lines_t reply; // after the wake-up byte
  };
  sim::faults short_reply;
  short_reply.short_reply = 3;
  const Case cases[] = {
      {"a silent device", silent(), {"nothing came for 2000 ms"}},
      {"three bytes of the identification",
       short_reply,
       {R"(got  50 46 05  "PF.")", "nothing came for 30 ms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::options o;
    o.fault = c.fault;
    sim::device d(o);
    harness::process p(PINFINCH_BIN, {d.slave_path(), "--trace"});
    ASSERT_TRUE(p.wait_for(stream::out, "and press Enter"));
    p.send("");
    ASSERT_TRUE(p.wait_for(stream::out, "Trying 9600 baud.", 1, 30s));
    ASSERT_TRUE(p.wait_for(stream::err, "opened", 2));
    p.kill();

    lines_t want = {opened_line(d.slave_path(), "no low latency: the driver has no serial flags")};
    want.insert(want.end(), leave_trace.begin(), leave_trace.end());
    want.push_back(R"(sent 21  "!")");
    want.insert(want.end(), c.reply.begin(), c.reply.end());
    want.push_back("closed");
    const auto got = trace_of(p.text(stream::err));
    lines_t what;
    for (const auto& l : got)
      what.push_back(l.what);
    ASSERT_GT(what.size(), want.size());
    EXPECT_EQ(lines_t(what.begin(), what.begin() + static_cast<long>(want.size())), want);
    EXPECT_EQ(what[want.size()].rfind("opened ", 0), 0u);
    EXPECT_EQ(got[want.size() - 1].speed, 4800);
    EXPECT_EQ(got[want.size()].speed, 9600);
    EXPECT_EQ(got[want.size()].ms, 0.0) << "the clock starts again at every opening";
  }
}

// An interrupt while the program waits for a reply ends that wait at once, not at its
// bound: a --save on a silent device, interrupted as soon as the wake-up byte has gone out,
// ends by the interrupt with the port closed, and its trace shows no wait of the 2000 ms
// that the identification is given.
TEST(trace, an_interrupt_ends_the_wait_for_a_reply_at_once) {
  sim::options o;
  o.fault = silent();
  sim::device d(o);
  const harness::temp_file saved;
  harness::process p(PINFINCH_BIN, {"--trace", "--quiet", "--save", saved.path(), d.slave_path()});
  ASSERT_TRUE(p.wait_for(stream::err, R"(sent 21  "!")")) << p.text(stream::err);
  ASSERT_EQ(::kill(p.pid(), SIGINT), 0) << std::strerror(errno);
  const auto status = p.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << "status " << *status;
  const std::string err = p.text(stream::err);
  EXPECT_EQ(err.find("nothing came for"), std::string::npos) << err;
  EXPECT_NE(err.find("closed\n"), std::string::npos) << err;
}

// A device at 9600 baud, and --speed 9600: the first opening is at 9600 and finds it, and
// not a byte goes out at 4800, in the interactive program and a one-shot command alike.
TEST(trace, speed_9600_reaches_a_9600_baud_device_with_no_attempt_at_4800) {
  const harness::temp_file saved;
  struct Case {
    const char* name;
    lines_t options; // between --trace and the port
    bool interactive;
  };
  const Case cases[] = {
      {"the interactive program", {"--speed", "9600"}, true},
      {"a one-shot save", {"--speed=9600", "--save", saved.path()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::options o;
    o.speed = 9600;
    sim::device d(o);
    lines_t args = {"--trace"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(d.slave_path());
    harness::process p(PINFINCH_BIN, args);
    if (c.interactive) {
      ASSERT_TRUE(p.wait_for(stream::out, "and press Enter"));
      connect(p);
      p.close_stdin();
    }
    const auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << p.text(stream::err);

    // A one-shot command's progress lines go to standard error, among the trace's.
    std::string traced, progress;
    for (const std::string& l : harness::lines(p.text(stream::err)))
      (l.rfind("trace ", 0) == 0 ? traced : progress) += l + "\n";
    const std::string said = c.interactive ? p.text(stream::out) : progress;
    const auto got = trace_of(traced);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(
        std::count_if(got.begin(), got.end(), [](const trace_line& l) { return l.speed != 9600; }),
        0)
        << "a line at another speed than 9600 baud";
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [](const trace_line& l) { return l.what.rfind("opened ", 0) == 0; }),
              1)
        << "the port was opened again";
    EXPECT_EQ(got.back().what, "closed");
    EXPECT_EQ(harness::count(said, "Trying 9600 baud."), 1);
    EXPECT_EQ(harness::count(said, "Trying 4800 baud."), 0);
    // The device heard every byte at its own speed, and answered.
    const auto ev = d.events();
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(),
                            [](const sim::event& e) { return e.kind == sim::event_kind::ignored; }),
              0);
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(),
                            [](const sim::event& e) { return e.kind == sim::event_kind::wake; }),
              1);
  }
}

// --- The list of ports ---------------------------------------------------------------------

// A folder made to look like the machine's root for --list: dev/ with the names it
// looks for, and sys/class/tty/ for ports the user may not open.
class fake_root {
public:
  fake_root() {
    char dir[] = "/tmp/pinfinch-list-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = dir;
    chmod(dir, 0755); // a test runs the program as another user too
    std::filesystem::create_directories(path_ + "/dev");
  }
  ~fake_root() { std::filesystem::remove_all(path_); }
  fake_root(const fake_root&) = delete;
  fake_root& operator=(const fake_root&) = delete;

  const std::string& path() const { return path_; }
  std::string dev(const std::string& name) const { return path_ + "/dev/" + name; }

  // A device node stand-in: a file with the given mode.
  void node(const std::string& name, mode_t mode = 0666) const {
    std::ofstream(dev(name)).put('\0');
    chmod(dev(name).c_str(), mode);
  }
  // A device name that leads to a real device elsewhere (a link, which stat follows).
  void link(const std::string& name, const std::string& target) const {
    std::filesystem::create_symlink(target, dev(name));
  }
  // The machine's own /proc as root/proc, where --list reads the locks held.
  void real_proc() const { std::filesystem::create_directory_symlink("/proc", path_ + "/proc"); }
  // A stable name as udev makes it: a relative link in dev/serial/by-id/.
  void by_id(const std::string& name, const std::string& target) const {
    std::filesystem::create_directories(path_ + "/dev/serial/by-id");
    std::filesystem::create_directory_symlink("../../" + target,
                                              path_ + "/dev/serial/by-id/" + name);
  }
  // The port type sysfs shows for a ttyS port.
  void sys_type(const std::string& name, int type) const {
    const std::string d = path_ + "/sys/class/tty/" + name;
    std::filesystem::create_directories(d);
    std::ofstream(d + "/type") << type << "\n";
  }
  // Every folder readable by everyone.
  void open_up() const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_))
      if (e.is_directory() && !e.is_symlink()) chmod(e.path().c_str(), 0755);
  }

private:
  std::string path_;
};

struct list_run {
  int status;
  std::string out, err;
  lines_t port_calls; // what the stand-in driver saw done to the ports
};

// Whether the user may run path: 0, else the errno of the check. The build folder may sit
// where another user cannot enter (a private home folder, a folder made by mktemp -d).
int runnable_as(uid_t uid, gid_t gid, const std::string& path) {
  const pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exit.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(255);
    _exit(access(path.c_str(), X_OK) == 0 ? 0 : errno);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return EINVAL;
  return WEXITSTATUS(status);
}

// The program and the stand-in driver copied into root/bin/, where any user can reach them.
std::string copy_programs(const fake_root& root) {
  const std::filesystem::path bin = root.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::permissions(bin, std::filesystem::perms(0755));
  for (const std::string& from : {std::string(PINFINCH_BIN), std::string(PINFINCH_PRELOAD)}) {
    const auto to = bin / std::filesystem::path(from).filename();
    std::filesystem::copy_file(from, to);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
  }
  return bin.string();
}

// Every name in root/dev/ and dev/serial/by-id/ and the device each leads to, for the
// stand-in driver.
std::string every_port(const fake_root& root) {
  std::string out;
  for (const std::string sub : {"", "serial/by-id/"}) {
    if (!std::filesystem::is_directory(root.dev(sub))) continue;
    for (const auto& e : std::filesystem::directory_iterator(root.dev(sub))) {
      if (e.is_directory()) continue;
      out += (out.empty() ? "" : ":") + e.path().string() + ":" +
             std::filesystem::weakly_canonical(e.path()).string();
    }
  }
  return out;
}

// pinfinch --list on root, run as the user given (0: as this process), with the
// preloaded driver watching every name in root/dev/: it notes a descriptor on one of them
// closed, so an opening of any port shows. Another user runs copies of the program and
// the driver in root/bin/, which copy_programs made.
list_run run_list(const fake_root& root, uid_t uid = 0, gid_t gid = 0) {
  const std::string bin = root.path() + "/bin/";
  const std::string program = std::filesystem::path(PINFINCH_BIN).filename();
  const std::string preload = std::filesystem::path(PINFINCH_PRELOAD).filename();
  fake_driver drv(every_port(root), 0, "", 0, uid == 0 ? PINFINCH_PRELOAD : bin + preload);
  setenv("PINFINCH_LIST_ROOT", root.path().c_str(), 1);
  std::optional<harness::process> p;
  if (uid == 0)
    p.emplace(PINFINCH_BIN, std::vector<std::string>{"--list"});
  else
    p.emplace("/usr/bin/setpriv",
              std::vector<std::string>{"--reuid=" + std::to_string(uid),
                                       "--regid=" + std::to_string(gid), "--clear-groups", "--",
                                       bin + program, "--list"});
  const auto status = p->wait_exit();
  unsetenv("PINFINCH_LIST_ROOT");
  EXPECT_TRUE(status.has_value() && WIFEXITED(*status));
  return {status.has_value() ? WEXITSTATUS(*status) : -1, p->text(stream::out),
          p->text(stream::err), drv.calls()};
}

TEST(list, a_machine_without_serial_ports) {
  fake_root root;
  root.node("tty0");
  root.node("null");
  root.node("ttyS0"); // a ttyS without a UART: sysfs shows PORT_UNKNOWN
  root.node("ttyS1"); // and one that sysfs does not know
  root.sys_type("ttyS0", 0);
  const list_run r = run_list(root);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No serial ports found\n");
}

// The stable names first with what they point to, then the USB and ACM ports, then the
// ttyS ports with a UART, each group in the order people count; other names left out.
TEST(list, every_kind_of_port_in_its_place) {
  fake_root root;
  // ttyUSB2 and ttyS9 come before ttyUSB10 and ttyS10, which a plain string order puts first.
  for (const char* n : {"ttyUSB10", "ttyUSB2", "ttyUSB1", "ttyUSB0", "ttyACM0", "ttyS0", "ttyS1",
                        "ttyS2", "ttyS9", "ttyS10", "ttyUSB", "ttyUSBx", "tty0", "console"})
    root.node(n);
  root.by_id("usb-Maker_Adapter_A1B2-if00-port0", "ttyUSB1");
  root.by_id("usb-Maker_Modem_77-if00", "ttyACM0");
  // ttyS0, ttyS9 and ttyS10 have a UART (16550A), ttyS1 is PORT_UNKNOWN, ttyS2 no serial port.
  for (const char* n : {"ttyS0", "ttyS9", "ttyS10"})
    root.sys_type(n, 4);
  root.sys_type("ttyS1", 0);
  const list_run r = run_list(root);
  EXPECT_EQ(r.status, 0);
  const std::string by_id = root.dev("serial/by-id/");
  EXPECT_EQ(r.out, by_id + "usb-Maker_Adapter_A1B2-if00-port0 -> " + root.dev("ttyUSB1") + "\n" +
                       by_id + "usb-Maker_Modem_77-if00 -> " + root.dev("ttyACM0") + "\n" +
                       root.dev("ttyUSB0") + "\n" + root.dev("ttyUSB1") + "\n" +
                       root.dev("ttyUSB2") + "\n" + root.dev("ttyUSB10") + "\n" +
                       root.dev("ttyACM0") + "\n" + root.dev("ttyS0") + "\n" + root.dev("ttyS9") +
                       "\n" + root.dev("ttyS10") + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.port_calls, lines_t{}) << "--list opened a port";
}

// A stable name whose device is gone (an adapter unplugged, a link left behind) is
// shown as pointing nowhere: it is no port, and the access hint does not fit it.
TEST(list, a_stable_name_whose_device_is_gone_points_nowhere) {
  const std::string gone = "  (points nowhere)\n";
  {
    fake_root root;
    root.node("ttyUSB0");
    root.by_id("usb-Maker_Adapter_A1B2-if00-port0", "ttyUSB0");
    root.by_id("usb-Maker_Adapter_C3D4-if00-port0", "ttyUSB3");
    const list_run r = run_list(root);
    EXPECT_EQ(r.status, 0);
    const std::string by_id = root.dev("serial/by-id/");
    EXPECT_EQ(r.out, by_id + "usb-Maker_Adapter_A1B2-if00-port0 -> " + root.dev("ttyUSB0") + "\n" +
                         by_id + "usb-Maker_Adapter_C3D4-if00-port0 -> " + root.dev("ttyUSB3") +
                         gone + root.dev("ttyUSB0") + "\n");
    EXPECT_EQ(r.err, "");
  }
  {
    fake_root root;
    root.by_id("usb-Maker_Adapter_C3D4-if00-port0", "ttyUSB3");
    const list_run r = run_list(root);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, root.dev("serial/by-id/usb-Maker_Adapter_C3D4-if00-port0") + " -> " +
                         root.dev("ttyUSB3") + gone);
    EXPECT_EQ(r.err, "No serial ports found\n");
  }
}

// A user outside the group that owns a port sees it marked, and the hint once; a ttyS
// port that cannot be opened counts by the type sysfs shows.
TEST(list, ports_the_user_may_not_open_are_marked_with_one_hint) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  fake_root root;
  root.node("ttyUSB0", 0666);
  root.node("ttyUSB1", 0600);
  root.node("ttyS0", 0600);
  root.node("ttyS1", 0600);
  root.sys_type("ttyS0", 4); // a 16550A
  root.sys_type("ttyS1", 0); // PORT_UNKNOWN
  root.by_id("usb-Maker_Adapter_A1B2-if00-port0", "ttyUSB1");
  root.open_up();
  const std::string bin = copy_programs(root);
  for (const std::string& f :
       {bin, bin + "/" + std::filesystem::path(PINFINCH_BIN).filename().string()})
    if (const int e = runnable_as(nobody->pw_uid, nobody->pw_gid, f); e != 0)
      GTEST_SKIP() << "the user nobody cannot reach " << f << " (" << std::strerror(e)
                   << "), so the program cannot be run as that user";
  const list_run r = run_list(root, nobody->pw_uid, nobody->pw_gid);
  EXPECT_EQ(r.status, 0);
  const std::string mark = "  (no access)\n";
  EXPECT_EQ(r.out, root.dev("serial/by-id/usb-Maker_Adapter_A1B2-if00-port0") + " -> " +
                       root.dev("ttyUSB1") + mark + root.dev("ttyUSB0") + "\n" +
                       root.dev("ttyUSB1") + mark + root.dev("ttyS0") + mark);
  EXPECT_EQ(harness::count(r.err, "(no access)"), 1) << r.err;
  EXPECT_EQ(r.err.rfind("(no access): ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("dialout"), std::string::npos) << r.err;
  EXPECT_EQ(r.port_calls, lines_t{}) << "--list opened a port";
}

// A port another program holds is listed, marked, with its hint once: a USB port that a
// pinfinch has open (also under its stable name), a ttyS port another program holds a
// lock on, and a USB port named by a lock file of a process that runs. The mark goes with
// the program; an idle port has none, nor one whose lock file names a process that is gone.
TEST(list, a_port_another_program_holds_is_in_use) {
  sim::options o;
  sim::device held(o), idle(o);
  fake_root root;
  root.real_proc();
  root.link("ttyUSB0", held.slave_path());
  root.link("ttyUSB1", idle.slave_path());
  root.node("ttyS0");
  root.node("ttyS1");
  root.sys_type("ttyS0", 4);
  root.sys_type("ttyS1", 4);
  root.by_id("usb-Maker_Adapter_A1B2-if00-port0", "ttyUSB0");
  // Lock files as UUCP programs write them: the process id in ten columns. 2147483000 is
  // above any process id Linux gives (at most 4194304).
  std::filesystem::create_directories(root.path() + "/run/lock");
  std::filesystem::create_directories(root.path() + "/var/lock");
  const std::string live_lock = root.path() + "/run/lock/LCK..ttyUSB1";
  std::ofstream(live_lock) << std::setw(10) << getpid() << "\n";
  std::ofstream(root.path() + "/var/lock/LCK..ttyS0") << std::setw(10) << 2147483000 << "\n";
  const std::string by_id = root.dev("serial/by-id/usb-Maker_Adapter_A1B2-if00-port0 -> ");
  const std::string mark = "  (in use)\n";
  const std::string hint = "(in use): another program has this port open";

  harness::process p(PINFINCH_BIN, {root.dev("ttyUSB0")});
  ASSERT_TRUE(p.wait_for(stream::out, "and press Enter"));
  connect(p);
  const int lock_holder = open(root.dev("ttyS1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock_holder, 0);
  ASSERT_EQ(flock(lock_holder, LOCK_EX | LOCK_NB), 0);
  const list_run busy = run_list(root);
  EXPECT_EQ(busy.status, 0);
  EXPECT_EQ(busy.out, by_id + root.dev("ttyUSB0") + mark + root.dev("ttyUSB0") + mark +
                          root.dev("ttyUSB1") + mark + root.dev("ttyS0") + "\n" +
                          root.dev("ttyS1") + mark);
  EXPECT_EQ(harness::count(busy.err, "(in use)"), 1) << busy.err;
  EXPECT_EQ(busy.err.rfind(hint, 0), 0u) << busy.err;
  EXPECT_EQ(busy.port_calls, lines_t{}) << "--list opened a port";

  close(lock_holder);
  std::filesystem::remove(live_lock);
  p.send("q");
  const auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
  ASSERT_EQ(WEXITSTATUS(*status), 0) << p.text(stream::err);
  const list_run after = run_list(root);
  EXPECT_EQ(after.out, by_id + root.dev("ttyUSB0") + "\n" + root.dev("ttyUSB0") + "\n" +
                           root.dev("ttyUSB1") + "\n" + root.dev("ttyS0") + "\n" +
                           root.dev("ttyS1") + "\n");
  EXPECT_EQ(after.err, "");
}

} // namespace
