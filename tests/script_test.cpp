// Scripted use through the built binary: with standard input on a pipe, the first cycle
// that fails ends the program with status 1, after its report, the leave sequence and
// the close, and not one more line of the script is read. Going on would take the
// script's next line as the answer to the connect prompt and every later line one
// step off, writing settings nobody asked for. A refused value ends it the same way,
// since the lines after it were written for a device that took it, and so does a line
// that is no command ("Unknown option"); q ends it with status 0, as the script's end
// would.
//
// The program runs under a shell that, once it has ended, copies what is left of the
// script to standard output: since the program reads nothing ahead of the line it
// asks for, that rest shows exactly where it stopped reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "sim/sim.h"
#include "tests/harness.h"
#include "tests/texts.h"

namespace {

using namespace std::chrono_literals;
using harness::stream;
using bytes = std::vector<uint8_t>;

// Eleven unanswered attempts of about 2.1 s each, with room for a loaded machine.
constexpr auto eleven_attempts = 120s;

const std::string unread_mark = "=== unread:\n";

// The README's example script, after the line that answers the connect prompt.
const std::string changes = "1\nDL1ABC-7\n3\n60\n7\nQRV on 144.800\n";

struct script_case {
  const char* name;
  sim::faults fault;     // from the start
  int mute_after_read;   // >= 0: the device answers this many requests after the first read
  bool no_port;          // the port's path does not exist
  std::string script;    // the whole of standard input
  std::string unread;    // what the program must leave of it
  std::string err;       // standard error, exactly
  std::string last_line; // the last line of the program's own output
  int wakes;             // wake-up bytes heard
  int requests;          // read and write requests heard, or -1 for "no port"
  std::vector<std::pair<int, uint8_t>> stored; // the device's bytes that changed
};

void PrintTo(const script_case& c, std::ostream* os) {
  *os << c.name;
}

std::string report(const char* text, int err) {
  return std::string(text) + ": " + std::strerror(err) + "\n";
}

// Leave bursts heard after the last request or wake-up.
long bursts_after_last_exchange(const std::vector<sim::event>& ev) {
  return std::find_if(ev.rbegin(), ev.rend(),
                      [](const sim::event& e) { return e.kind != sim::event_kind::leave; }) -
         ev.rbegin();
}

long count_of(const std::vector<sim::event>& ev, std::initializer_list<sim::event_kind> kinds) {
  return std::count_if(ev.begin(), ev.end(), [&](const sim::event& e) {
    return std::find(kinds.begin(), kinds.end(), e.kind) != kinds.end();
  });
}

// Runs the program on port under a shell that shows, after it, what it left unread.
const char* const shell_showing_the_rest = "\"$0\" \"$1\"; s=$?; echo '=== unread:'; cat; exit $s";

std::vector<script_case> script_cases() {
  sim::faults late;
  late.answer_from = 12; // one more than the eleven attempts of a cycle
  // Byte 3, one of the device's own, misread once by the first read: the built-in
  // image's 0x14 read as 0xEB. The second read before the first write-back reads 0x14.
  sim::faults misread;
  misread.flip_once_at = 3;
  const int own = sim::builtin_image()[3];
  const std::string differs =
      "The EEPROM read differently at address 3: " + std::to_string(255 - own) +
      " as first read, " + std::to_string(own) + " now; nothing written\n";
  return {
      // Eleven attempts fail: no report of its own, only the lines of the attempts.
      {"a_device_that_answers_only_at_its_twelfth_wake_up",
       late,
       -1,
       false,
       "\n" + changes,
       changes,
       "",
       "Trying 9600 baud.",
       11,
       0,
       {}},
      // Lost during the first write-back (addresses 0 to 29 stored, txdelay at 29
      // among them), after the read and the second read that confirms it: "7" and
      // "hello" must not run, nor "H" after them.
      {"a_device_lost_during_a_write_back",
       {},
       2 * 256 + 30,
       false,
       "\n4\n33\n7\nhello\nH\n" + changes,
       "7\nhello\nH\n" + changes,
       report("Error writing eeprom", ETIMEDOUT),
       "Writing eeprom contents...",
       1,
       2 * 256 + 31,
       {{29, 33}}},
      {"no_device_at_all",
       {},
       -1,
       true,
       "\n" + changes,
       "\n" + changes,
       report("Unable to initialize serial port", ENOENT),
       "Initializing serial port...",
       0,
       -1,
       {}},
      // The change before the refused value stays; the value and the lines after it do
      // not reach the device. The refusal is the program's last line.
      {"a_refused_value",
       {},
       -1,
       false,
       "\n4\n33\n3\nsixty\n7\nhello\n",
       "7\nhello\n",
       "",
       texts::choice_prompt + texts::value_prompt + "Not a number from 0 to 255: sixty",
       1,
       2 * 256 + 256,
       {{29, 33}}},
      // A script a line out of step: the connect line forgotten, "2" answers the connect
      // prompt, "5" sets the table to "8", and "20" is no command; a blank line between two
      // commands asks for a value, takes "3" as it, and is no command either. Each ends the
      // script as a refused value does.
      {"a_script_without_its_connect_line",
       {},
       -1,
       false,
       "2\n5\n8\n20\n3\n60\n",
       "3\n60\n",
       "",
       texts::choice_prompt + "Unknown option",
       1,
       2 * 256 + 256,
       {{30, '8'}}},
      {"a_blank_line_between_two_commands",
       {},
       -1,
       false,
       "\n4\n33\n\n3\n60\n",
       "60\n",
       "",
       texts::choice_prompt + texts::value_prompt + "Unknown option",
       1,
       2 * 256 + 256,
       {{29, 33}}},
      // The change that the two reads stop writes nothing, and the script ends there.
      {"a_byte_misread_once",
       misread,
       -1,
       false,
       "\n4\n33\n7\nhello\n",
       "7\nhello\n",
       differs,
       texts::choice_prompt + texts::value_prompt + "Setting txdelay...",
       1,
       2 * 256,
       {}},
  };
}

class failed_script : public ::testing::TestWithParam<script_case> {};

TEST_P(failed_script, ends_with_status_1_and_reads_no_further) {
  const script_case& c = GetParam();
  harness::temp_dir dir;
  sim::options o;
  o.fault = c.fault;
  sim::device d(o);
  const auto start = d.eeprom();
  const std::string port = c.no_port ? dir / "ttyPF-missing" : d.slave_path();
  if (c.mute_after_read >= 0) {
    sim::faults f = c.fault;
    f.mute_after = c.mute_after_read;
    d.set_faults(f);
  }
  harness::process p("/bin/sh", {"-c", shell_showing_the_rest, PINFINCH_BIN, port});
  p.send_raw(c.script);
  p.close_stdin();
  const auto status = p.wait_exit(eleven_attempts);
  ASSERT_TRUE(status.has_value()) << "still running:\n" << p.text(stream::out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;

  const std::string out = p.text(stream::out);
  const size_t mark = out.find(unread_mark);
  ASSERT_NE(mark, std::string::npos) << out;
  EXPECT_EQ(out.substr(mark + unread_mark.size()), c.unread);
  EXPECT_EQ(p.text(stream::err), c.err);
  // One cycle: one banner, and its output ends with the failure.
  const std::string own = out.substr(0, mark);
  EXPECT_EQ(harness::count(own, "Pinfinch programmer"), 1);
  const auto lines = harness::lines(own);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), c.last_line);

  const auto want_eeprom = [&] {
    auto b = start;
    for (const auto& [a, v] : c.stored)
      b[static_cast<size_t>(a)] = v;
    return b;
  }();
  EXPECT_EQ(d.eeprom(), want_eeprom);
  if (c.requests < 0) {
    EXPECT_TRUE(d.events().empty()) << "the device heard something";
    return;
  }
  // The leave sequence ended the cycle: nothing but leave bursts after the last request
  // or wake-up, and the device back in normal mode. The program's exit only says that
  // the bytes have left its port; the device may still be taking them in.
  d.wait_until([&](const sim::device& s) { return bursts_after_last_exchange(s.events()) >= 160; });
  const auto ev = d.events();
  EXPECT_EQ(count_of(ev, {sim::event_kind::wake}), c.wakes);
  EXPECT_EQ(count_of(ev, {sim::event_kind::read, sim::event_kind::write}), c.requests);
  EXPECT_EQ(bursts_after_last_exchange(ev), 160) << "leave bursts after the last exchange";
  EXPECT_FALSE(d.programming());
}

// q at the choice prompt, blanks after it or not, in either case: the device is left
// in normal mode as at the script's end, status 0, and no further line is read.
TEST(quit_in_a_script, leaves_programming_mode_ends_with_status_0_and_reads_no_further) {
  for (const std::string q : {"q", "Q \t"}) {
    SCOPED_TRACE("\"" + q + "\"");
    sim::device d(sim::options{});
    auto want = d.eeprom();
    want[29] = 33; // txdelay
    harness::process p("/bin/sh", {"-c", shell_showing_the_rest, PINFINCH_BIN, d.slave_path()});
    p.send_raw("\n4\n33\n" + q + "\n3\n60\n");
    p.close_stdin();
    const auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running:\n" << p.text(stream::out);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    const std::string out = p.text(stream::out);
    const size_t mark = out.find(unread_mark);
    ASSERT_NE(mark, std::string::npos) << out;
    EXPECT_EQ(out.substr(mark + unread_mark.size()), "3\n60\n");
    // The choice prompt is the program's last output: q says nothing of its own.
    ASSERT_GE(mark, texts::choice_prompt.size());
    EXPECT_EQ(out.substr(mark - texts::choice_prompt.size(), texts::choice_prompt.size()),
              texts::choice_prompt);
    EXPECT_EQ(p.text(stream::err), "");

    d.wait_until(
        [&](const sim::device& s) { return bursts_after_last_exchange(s.events()) >= 160; });
    const auto ev = d.events();
    EXPECT_EQ(count_of(ev, {sim::event_kind::wake}), 1);
    // The read, the second read before the first write-back, the write-back.
    EXPECT_EQ(count_of(ev, {sim::event_kind::read}), 2 * 256);
    EXPECT_EQ(count_of(ev, {sim::event_kind::write}), 256);
    EXPECT_EQ(bursts_after_last_exchange(ev), 160) << "leave bursts after the last exchange";
    EXPECT_FALSE(d.programming());
    EXPECT_EQ(d.eeprom(), want);
  }
}

INSTANTIATE_TEST_SUITE_P(scripts, failed_script, ::testing::ValuesIn(script_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// On a terminal a person sees the prompt: the cycles go on after a failure.
TEST(terminal_input, a_failed_cycle_is_followed_by_the_next_one) {
  harness::temp_dir dir;
  const std::string port = dir / "ttyPF-missing";
  harness::process p(PINFINCH_BIN, {port}, harness::input::terminal);
  const std::string failed = report("Unable to initialize serial port", ENOENT);
  ASSERT_TRUE(p.wait_for(stream::err, failed + failed)) << p.text(stream::err);
  EXPECT_FALSE(p.wait_exit(100ms).has_value()) << "the program ended";
}

// --- Started with a standard stream closed ----------------------------------------------

// A service manager or a careless script may start the program with standard input or
// output closed. The port must never be given that descriptor: the console's text would
// go to the device as requests ("Re" of "Reading" a read of address 101, "Wri" of
// "Writing" a write of byte 114), and the wait for Enter would read the port.
struct closed_case {
  const char* name;
  const char* redirection; // as the shell would start the program
  bool sees_output;        // standard output still reaches the test
};

void PrintTo(const closed_case& c, std::ostream* os) {
  *os << c.name;
}

class closed_stream : public ::testing::TestWithParam<closed_case> {};

TEST_P(closed_stream, never_becomes_the_port) {
  const closed_case& c = GetParam();
  harness::temp_dir dir;
  sim::options o;
  o.file = dir / "eeprom.bin";
  sim::device d(o);
  const auto before = d.eeprom();
  harness::process p("/bin/sh", {"-c", std::string("exec \"$0\" \"$1\" ") + c.redirection,
                                 PINFINCH_BIN, d.slave_path()});
  p.send(""); // the connect prompt, when standard input is still open
  p.close_stdin();
  const auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value()) << "still running:\n" << p.text(stream::out);
  EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;

  // The image was read, address by address, and nothing else reached the device but
  // the handshake's and the leave sequences' bytes.
  ASSERT_TRUE(d.wait_until([](const sim::device& s) { return !s.programming(); }));
  const auto ev = d.events();
  int reads = 0;
  for (const auto& e : ev) {
    EXPECT_NE(e.kind, sim::event_kind::write) << "a write of " << int(e.data) << " at " << e.addr;
    EXPECT_NE(e.kind, sim::event_kind::ignored) << "a stray byte " << int(e.data);
    if (e.kind == sim::event_kind::read) {
      EXPECT_EQ(e.addr, reads++);
    }
  }
  EXPECT_EQ(reads, 256);
  EXPECT_EQ(d.eeprom(), before);
  if (c.sees_output) {
    EXPECT_EQ(harness::count(p.text(stream::out), "Found Pinfinch software version"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(started, closed_stream,
                         ::testing::Values(closed_case{"with_standard_output_closed", ">&-", false},
                                           closed_case{"with_standard_input_closed", "0<&-", true},
                                           closed_case{"with_both_closed", "0<&- >&-", false},
                                           closed_case{"with_standard_error_closed", "2>&-", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Exchanges out of step -----------------------------------------------------------------

// A byte too many on the line (a late fifth identification byte taken for the reply to
// the first read, a reply sent twice) shifts every later reply by one place, each of
// them still plausible; a change written back would then move the whole image up one
// address with every echo matching. The transfer that meets it fails instead. Bytes
// that belong to the identification are taken with it, and a highest address that
// cannot hold the settings is no usable reply. Each script asks for one change.
struct step_case {
  const char* name;
  sim::options device;    // the device's options, its faults among them
  sim::faults after_read; // set once the first read is done, when any is set
  bool arm_after_read;
  int status;      // the program's exit status
  std::string err; // standard error, exactly
  int writes;      // write requests heard
  bool changed;    // the device holds the change (txdelay, byte 29, 33)
};

void PrintTo(const step_case& c, std::ostream* os) {
  *os << c.name;
}

sim::options timed(sim::faults f) {
  sim::options o;
  o.line_time = true;
  o.fault = f;
  return o;
}

std::vector<step_case> step_cases() {
  sim::faults late;
  late.split_reply = true;
  late.split_gap_ms = 150; // far past the handshake's quiet time
  sim::faults twice_100;
  twice_100.answer_twice_at = 100;
  sim::faults twice_255;
  twice_255.answer_twice_at = 255;
  sim::faults zero;
  zero.ident_tail = {0x00};
  sim::faults crlf;
  crlf.ident_tail = {0x0D, 0x0A};
  sim::options top_27;
  top_27.reply_top = 27;
  // Through an adapter that hands every byte over 40 ms late, the reply one exchange late
  // comes 40 ms after the last one taken.
  sim::options slow_late;
  slow_late.latency_ms = 40;
  slow_late.fault = late;
  sim::options slow_twice = slow_late;
  slow_twice.fault = twice_100;
  const std::string read_failed = report("Error reading eeprom contents", EIO);
  return {
      {"a_late_fifth_identification_byte", timed(late), {}, false, 1, read_failed, 0, false},
      {"a_read_reply_sent_twice", timed(twice_100), {}, false, 1, read_failed, 0, false},
      {"a_late_fifth_identification_byte_through_a_40_ms_adapter",
       slow_late,
       {},
       false,
       1,
       read_failed,
       0,
       false},
      {"a_read_reply_sent_twice_through_a_40_ms_adapter",
       slow_twice,
       {},
       false,
       1,
       read_failed,
       0,
       false},
      // The echo of the last address twice: the echoes matched, the line did not.
      {"an_echo_sent_twice", timed({}), twice_255, true, 1, report("Error writing eeprom", EIO),
       256, true},
      // Eleven attempts refused: no report of its own, nothing read.
      {"a_highest_address_of_27", top_27, {}, false, 1, "", 0, false},
      {"a_zero_after_the_identification", timed(zero), {}, false, 0, "", 256, true},
      {"cr_lf_after_the_identification", timed(crlf), {}, false, 0, "", 256, true},
  };
}

class out_of_step : public ::testing::TestWithParam<step_case> {};

TEST_P(out_of_step, is_never_taken_for_a_good_transfer) {
  const step_case& c = GetParam();
  sim::device d(c.device);
  const auto start = d.eeprom();
  harness::process p("/bin/sh", {"-c", shell_showing_the_rest, PINFINCH_BIN, d.slave_path()});
  p.send("");
  if (c.arm_after_read) {
    // The fault is for a write-back's echoes: a first change takes the cycle past its
    // second read, which would meet it first.
    ASSERT_TRUE(p.wait_for(stream::out, texts::choice_prompt, 1, 30s)) << p.text(stream::out);
    p.send_raw("4\n32\n");
    ASSERT_TRUE(p.wait_for(stream::out, texts::choice_prompt, 2, 30s)) << p.text(stream::out);
    d.clear_record();
    sim::faults f = c.device.fault;
    f.answer_twice_at = c.after_read.answer_twice_at;
    d.set_faults(f);
  }
  p.send_raw("4\n33\n");
  p.close_stdin();
  const auto status = p.wait_exit(eleven_attempts);
  ASSERT_TRUE(status.has_value()) << "still running:\n" << p.text(stream::out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << "status " << *status;
  EXPECT_EQ(p.text(stream::err), c.err);
  const std::string out = p.text(stream::out);
  const size_t mark = out.find(unread_mark);
  ASSERT_NE(mark, std::string::npos) << out;
  // A failed first read leaves the change unread; otherwise the script was read whole.
  EXPECT_EQ(out.substr(mark + unread_mark.size()), c.status == 1 && c.writes == 0 ? "4\n33\n" : "");

  auto want = start;
  if (c.changed) want[29] = 33;
  EXPECT_EQ(d.eeprom(), want);
  std::vector<sim::event> writes;
  for (const auto& e : d.events())
    if (e.kind == sim::event_kind::write) writes.push_back(e);
  ASSERT_EQ(writes.size(), static_cast<size_t>(c.writes));
  for (size_t a = 0; a < writes.size(); ++a) {
    EXPECT_EQ(writes[a].addr, static_cast<int>(a));
    EXPECT_EQ(writes[a].data, want[a]) << "address " << a;
  }
}

INSTANTIATE_TEST_SUITE_P(lines, out_of_step, ::testing::ValuesIn(step_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
