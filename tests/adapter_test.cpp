// pinfinch on a USB serial adapter, through the built binary: the low-latency request
// and its restore on every opening and close, the list of ports, and the wire trace.
//
// A pseudo-terminal refuses TIOCGSERIAL and TIOCSSERIAL, so the low-latency tests
// preload serial_preload.cpp into the program: it answers those calls for the
// simulated device's port like an adapter's driver and logs every call and every close
// of the port, which the tests read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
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
  fake_driver(const std::string& ports, unsigned flags, const std::string& refuse = "") {
    set("LD_PRELOAD", PINFINCH_PRELOAD);
    set("FAKE_SERIAL_PORTS", ports);
    set("FAKE_SERIAL_FLAGS", hex(flags));
    set("FAKE_SERIAL_REFUSE", refuse);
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
  };
  const lines_t one = {"get " + hex(skip_test), "set " + hex(skip_test | low_latency),
                       "get " + hex(skip_test | low_latency), "set " + hex(skip_test), "close"};
  for (const cycle_end& e : ends) {
    SCOPED_TRACE(e.name);
    sim::options o;
    o.fault = e.fault;
    sim::device d(o);
    fake_driver drv(d.slave_path(), skip_test);
    harness::process p(PINFINCH_BIN, {d.slave_path()});
    ASSERT_TRUE(p.wait_for(stream::out, "and press Enter"));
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

}  // namespace
