// pinfinch in a real terminal: tmux runs the built binary against the simulated
// device, the keys are typed with send-keys, and the screen is read back as the
// terminal laid it out: tabs expanded to their stops, line ends turned into rows,
// the typed keys echoed by the terminal after the prompts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"
#include "tests/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::find_on_path;

// Waits on the screen are generous: a sanitizer build on a busy machine is slow,
// and a passing test only waits as long as the program takes.
constexpr auto screen_timeout = 20s;

const std::string stars(76, '*');
const std::string dashes(76, '-');
const std::string choice_prompt = "Type your choice and press Enter (? for help):";
const std::string connect_tail = " or COM1) and press Enter";

// The listing of the simulated device's built-in configuration, as a terminal
// with tab stops every eight columns shows it.
const std::vector<std::string> sample = {
    stars,
    "Found Pinfinch software version 5 in 4800 baud mode.",
    "256 bytes EEPROM contents:",
    dashes,
    "[1] Source address:     N0CALL-9        [P] Using New-N Paradigm Digi Path",
    "[2] Proportional Pathing: Disabled",
    "[3] Beacon interval:    0 (SmartBeaconing enabled)",
    "[4] TX Delay count:     25",
    "[5] Symbol table:       /",
    "[6] Symbol id:          >",
    "[7] Beacon comment:     Test beacon",
    "[8] Comment interval:   10",
    "[9] Status text:        On the road",
    "[C] GPS Config String:  @NC10000100",
    "",
    "[D] Slow beacon rate:   30 (minutes)    [E] Slow speed threshold:  5 (knots)",
    "[F] Fast beacon rate:   60 (seconds)    [G] Fast speed threshold:  60 (knots)",
    "[H] Course/Speed are enabled",
    "[I] Altitude is disabled",
};

// The same device after "3" and "60": a beacon interval, so no SmartBeaconing lines.
std::vector<std::string> sample_with_interval_60() {
  std::vector<std::string> l;
  for (const auto& line : sample) {
    if (line.starts_with("[3]")) {
      l.push_back("[3] Beacon interval:    60 (SmartBeaconing disabled)");
    } else if (!line.starts_with("[D]") && !line.starts_with("[F]")) {
      l.push_back(line);
    }
  }
  return l;
}

const std::vector<std::string> help_screen = {
    stars,
    "Options:",
    dashes,
    "0   Reread EEPROM",
    "1   Set Source address",
    "2   Set Proportional Pathing rate. A number greater than 5 disables option.",
    "3   Set Beacon interval",
    "4   Set TX delay (flags)",
    "5   Set Symbol table",
    "6   Set Symbol id",
    "7   Set Beacon comment text",
    "8   Set Beacon comment interval",
    "9   Set status text",
    "C   Set GPS Config String",
    "S   Enable SmartBeaconing",
    "D   Set Slow beacon rate (minutes)",
    "E   Set Slow speed threshold (knots)",
    "F   Set Fast beacon rate (seconds)",
    "G   Set Fast speed threshold (knots)",
    "H   Enable/Disable sending of Course and Speed",
    "I   Enable/Disable sending of Altitude (only if beacontext is short enough)",
    "P   Switch Paradigm",
    "N   Set GPS config string for enabling GGA & VTG on a Garmin GPS",
    "R   Set GPS config string for enabling VTG on a SiRF GPS",
    "Y   Set GPS config string for enabling VTG on a Sony GPS",
    "Q   Quit: leave programming mode and end the program",
    "",
    "Press Enter to continue:",
};

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines)
    s += l + "\n";
  return s;
}

// What the device heard since its record was last cleared: the leave sequence and
// nothing else, and it is back in normal operation.
void expect_only_the_leave_sequence(const sim::device& dev) {
  EXPECT_TRUE(dev.wait_until([](const sim::device& d) { return d.events().size() >= 160; }));
  const auto ev = dev.events();
  EXPECT_EQ(ev.size(), 160u);
  for (const auto& e : ev)
    EXPECT_EQ(e.kind, sim::event_kind::leave);
  EXPECT_FALSE(dev.programming());
}

// One tmux server of the test's own, on a private socket, with one session "pf"
// of a fixed size. The pane stays after its program ends, so that the last screen
// and the exit status can still be read.
class terminal : public ::testing::Test {
protected:
  void SetUp() override {
    tmux_ = find_on_path("tmux");
    if (tmux_.empty()) {
      GTEST_SKIP() << "tmux is not installed (scripts/setup installs it); "
                      "pinfinch was not tried in a real terminal";
    }
    char dir[] = "/tmp/pinfinch-tmux-XXXXXX"; // short: socket paths have a small limit
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    socket_ = dir_ + "/socket";
    config_ = dir_ + "/tmux.conf";
    std::ofstream conf(config_);
    conf << "set -g remain-on-exit on\n"
            "set -g history-limit 10000\n"
            "set -g status off\n";
    ASSERT_TRUE(conf.good());
  }

  void TearDown() override {
    if (started_) tmux({"kill-server"});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs one tmux command against the private server; its standard output.
  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket_, "-f", config_});
    harness::process p(tmux_, args);
    auto status = p.wait_exit(screen_timeout);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "tmux " << args[4] << " failed: " << p.text(harness::stream::err);
    return p.text(harness::stream::out);
  }

  // With err_file, standard error goes there instead of to the terminal.
  void start(const std::string& port, const std::string& err_file = "/dev/tty") {
    // tmux does not always record a pane's exit status (it may see the terminal close
    // first), so a shell around the program writes it to a file.
    status_ = dir_ + "/status";
    // The terminal's suspend character off: Ctrl-Z is the Windows program's end of input.
    tmux({"new-session", "-d", "-s", "pf", "-x", "100", "-y", "50", "--", "/bin/sh", "-c",
          "stty susp undef; \"$0\" \"$1\" 2>\"$3\"; echo $? > \"$2.new\" && mv \"$2.new\" \"$2\"",
          PINFINCH_BIN, port, status_, err_file});
    started_ = true;
  }

  // A shell in the pane, for tests that type a command at it as a user would; it writes
  // a program's status to status_ when told with "echo $? > status_".
  void start_shell() {
    tmux({"new-session", "-d", "-s", "pf", "-x", "100", "-y", "50", "--", "/bin/sh"});
    started_ = true;
    status_ = dir_ + "/status";
  }

  // Waits until the program's exit status is known, or the screen's time is up.
  void wait_for_exit_status() {
    auto end = std::chrono::steady_clock::now() + screen_timeout;
    while (exit_status().empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
  }

  void keys(const std::vector<std::string>& k) {
    std::vector<std::string> args = {"send-keys", "-t", "pf"};
    args.insert(args.end(), k.begin(), k.end());
    tmux(args);
  }
  // The end of input typed at a line's start: Ctrl-D on a POSIX terminal; Ctrl-Z, then
  // Enter, at a Windows console.
  void end_input() {
    if (harness::windows_program)
      keys({"C-z", "Enter"});
    else
      keys({"C-d"});
  }
  // Types text as it stands, without reading key names into it.
  void type(const std::string& text) { tmux({"send-keys", "-t", "pf", "-l", text}); }

  // Key 3, Enter, and at the value prompt 60, Enter: the beacon interval becomes 60.
  void type_beacon_interval_60() {
    type("3");
    keys({"Enter"});
    wait_screen("New value:");
    type("60");
    keys({"Enter"});
  }

  // The whole pane, the history that scrolled away included, each line as the program
  // wrote it: a line longer than the pane's 100 columns (a long port path) joined again
  // where the pane wrapped it, and the blanks at a line's end dropped, so that no test
  // depends on where a line breaks.
  std::string screen() {
    const std::string joined = tmux({"capture-pane", "-p", "-J", "-t", "pf", "-S", "-"});
    std::string s;
    for (size_t from = 0; from < joined.size();) {
      size_t end = joined.find('\n', from);
      if (end == std::string::npos) end = joined.size();
      std::string line = joined.substr(from, end - from);
      line.erase(line.find_last_not_of(' ') + 1); // all of it when it is blank
      s += line + '\n';
      from = end + 1;
    }
    return s;
  }

  // Polls the screen until needle is on it count times; the screen as last seen.
  std::string wait_screen(const std::string& needle, int count = 1) {
    auto end = std::chrono::steady_clock::now() + screen_timeout;
    std::string s = screen();
    while (harness::count(s, needle) < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      s = screen();
    }
    EXPECT_GE(harness::count(s, needle), count) << "waiting for \"" << needle << "\"; screen:\n"
                                                << s;
    return s;
  }

  // The program's exit status once it has ended, empty while it runs.
  std::string exit_status() {
    std::ifstream in(status_);
    std::string st;
    std::getline(in, st);
    return st;
  }

  std::string tmux_, dir_, socket_, config_, status_;
  bool started_ = false;
};

TEST_F(terminal, session_shows_listing_change_help_and_ends_at_ctrl_d) {
  sim::device dev(sim::options{});
  start(dev.slave_path());

  const std::string connect =
      "Connect Pinfinch to the serial port (" + dev.slave_path() + " or COM1) and press Enter";
  std::string s = wait_screen(connect);
  EXPECT_NE(s.find(stars + "\nPinfinch programmer\n"), std::string::npos) << s;
  EXPECT_NE(s.find("memver: 4\n" + stars + "\n"), std::string::npos) << s;

  // Enter at the connect prompt: the device is woken at 4800 baud and read, and
  // the listing of its built-in configuration stands on the screen.
  keys({"Enter"});
  s = wait_screen(choice_prompt);
  EXPECT_NE(s.find("Reading current eeprom contents...\n" + join(sample) + "\n" + stars + "\n" +
                   choice_prompt),
            std::string::npos)
      << s;

  // A change: 3, then 60 at the value prompt.
  type_beacon_interval_60();
  s = wait_screen(choice_prompt, 2);
  const auto after = sample_with_interval_60();
  EXPECT_NE(s.find(choice_prompt +
                   " 3\nNew value: 60\nSetting beacon interval...\n"
                   "Writing eeprom contents...\n" +
                   join(after) + "\n" + stars + "\n" + choice_prompt),
            std::string::npos)
      << s;
  EXPECT_EQ(dev.eeprom()[28], 60); // the beacon interval

  // The help screen, then Enter: the listing again, and nothing written.
  type("?");
  keys({"Enter"});
  s = wait_screen("Press Enter to continue:");
  EXPECT_NE(s.find(choice_prompt + " ?\n" + join(help_screen)), std::string::npos) << s;
  EXPECT_EQ(harness::count(s, "New value:"), 1) << s;
  keys({"Enter"});
  s = wait_screen(choice_prompt, 3);
  EXPECT_NE(
      s.find("Press Enter to continue:\n" + join(after) + "\n" + stars + "\n" + choice_prompt),
      std::string::npos)
      << s;
  EXPECT_EQ(harness::count(s, "Writing eeprom contents..."), 1) << s;

  // Ctrl-D at the choice prompt: the program returns the device to normal
  // operation and ends with status 0.
  dev.clear_record();
  end_input();
  auto end = std::chrono::steady_clock::now() + screen_timeout;
  std::string state = exit_status();
  while (state.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    state = exit_status();
  }
  EXPECT_EQ(state, "0") << screen();
  EXPECT_TRUE(dev.wait_until([](const sim::device& d) {
    for (const auto& e : d.events())
      if (e.kind == sim::event_kind::leave) return true;
    return false;
  })) << "no leave sequence reached the device after Ctrl-D";
  EXPECT_FALSE(dev.programming());
  for (const auto& e : dev.events())
    EXPECT_TRUE(e.kind == sim::event_kind::leave) << "after Ctrl-D the device heard more than "
                                                     "the leave sequence";
  EXPECT_EQ(dev.eeprom()[28], 60); // the beacon interval
  EXPECT_EQ(harness::count(screen(), choice_prompt), 3);
}

// A port whose path pushes the connect prompt past the pane's 100 columns, so that the
// pane breaks the line inside "and press Enter": the screen is read as the program wrote
// it, whatever the length of the paths a test runs with.
TEST_F(terminal, a_line_longer_than_the_pane_is_read_whole) {
  // "Connect Pinfinch to the serial port (" is 37 columns and " or COM1) " 10 more: a
  // path of 45 puts "and press Enter" at columns 92 to 106.
  const std::string folder = dir_ + "/";
  sim::options o;
  o.link = folder + std::string(45 - folder.size(), 'p');
  sim::device dev(o);
  start(o.link);
  const std::string connect =
      "Connect Pinfinch to the serial port (" + o.link + " or COM1) and press Enter\n";
  ASSERT_EQ(connect.size(), 108u); // 107 columns and the line end
  std::string s = wait_screen(connect);
  keys({"Enter"});
  s = wait_screen(choice_prompt);
  // The Enter typed is echoed as an empty line.
  EXPECT_NE(s.find(connect + "\nPutting Pinfinch in programming mode...\n"), std::string::npos)
      << s;
}

// q at the choice prompt, as the help screen's last line says: the device is back in
// normal operation, nothing else is written, and the program ends with status 0.
TEST_F(terminal, q_at_the_choice_prompt_releases_the_device_and_ends_with_status_0) {
  sim::device dev(sim::options{});
  start(dev.slave_path());
  wait_screen("and press Enter");
  keys({"Enter"});
  wait_screen(choice_prompt);
  dev.clear_record();
  type("q");
  keys({"Enter"});
  wait_for_exit_status();
  const std::string s = screen();
  EXPECT_EQ(exit_status(), "0") << s;
  EXPECT_NE(s.find(stars + "\n" + choice_prompt + " q\n"), std::string::npos) << s;
  EXPECT_EQ(harness::count(s, choice_prompt), 1) << s;
  EXPECT_EQ(harness::count(s, "New value:"), 0) << s;
  EXPECT_EQ(harness::count(s, "Unknown option"), 0) << s;

  expect_only_the_leave_sequence(dev);
}

// On a terminal the image read and the write-back show how far they are, and the
// display is gone before the next line: the screen reads as it does without it.
TEST_F(terminal, progress_shows_during_transfers_and_is_gone_before_the_next_line) {
  sim::options o;
  o.line_time = true; // 1.6 s for the read and 2.1 s for a write-back at 4800 baud
  sim::device dev(o);
  start(dev.slave_path());
  wait_screen("and press Enter");
  keys({"Enter"});
  std::string s = wait_screen(" of 256 bytes");
  s = wait_screen(choice_prompt);
  EXPECT_EQ(s.find(" of 256 bytes"), std::string::npos) << s;
  EXPECT_NE(s.find("Reading current eeprom contents...\n" + join(sample) + "\n" + stars + "\n" +
                   choice_prompt),
            std::string::npos)
      << s;

  type_beacon_interval_60();
  wait_screen(" of 256 bytes");
  s = wait_screen(choice_prompt, 2);
  EXPECT_EQ(s.find(" of 256 bytes"), std::string::npos) << s;
  EXPECT_NE(s.find("Writing eeprom contents...\n" + join(sample_with_interval_60()) + "\n" + stars +
                   "\n" + choice_prompt),
            std::string::npos)
      << s;
  EXPECT_EQ(dev.eeprom()[28], 60); // the beacon interval
}

// A write-back that fails part-way: the byte count is wiped before the report, which
// stands at the start of its own line.
TEST_F(terminal, progress_is_gone_before_the_report_of_a_failed_write_back) {
  sim::options o;
  o.line_time = true;
  o.fault.bad_echo_at = 200;
  sim::device dev(o);
  start(dev.slave_path());
  wait_screen("and press Enter");
  keys({"Enter"});
  wait_screen(choice_prompt);
  type_beacon_interval_60();
  wait_screen(" of 256 bytes");
  const std::string s = wait_screen("Error writing eeprom: Input/output error");
  EXPECT_EQ(s.find(" of 256 bytes"), std::string::npos) << s;
  EXPECT_NE(s.find("Writing eeprom contents...\nError writing eeprom: Input/output error\n"),
            std::string::npos)
      << s;
}

// On several ports each has a line of its own, drawn over in place with its step, its
// transfer's bytes and its time, and the lines are gone before the summary: no step
// line stays on the screen, only each port's change line and its row.
TEST_F(terminal, several_ports_each_have_a_line_drawn_in_place_and_gone_before_the_summary) {
  sim::options o;
  o.line_time = true;
  sim::device a(o);
  o.size = 128;
  sim::device b(o);
  start_shell();
  type("'" + std::string(PINFINCH_BIN) + "' --set comment=Tonight " + a.slave_path() + " " +
       b.slave_path() + "; echo $? > " + status_);
  keys({"Enter"});
  for (const sim::device* d : {&a, &b})
    wait_screen(d->slave_path() + "    ");
  wait_screen(" bytes  Reading current eeprom contents...");
  wait_for_exit_status();
  EXPECT_EQ(exit_status(), "0") << screen();
  const std::string s = wait_screen("All 2 ports succeeded");
  EXPECT_EQ(s.find("Reading current eeprom contents..."), std::string::npos) << s;
  EXPECT_EQ(s.find(" bytes  Reading"), std::string::npos) << s;
  for (const sim::device* d : {&a, &b}) {
    EXPECT_EQ(harness::count(s, d->slave_path() + ": comment: Test beacon -> Tonight\n"), 1) << s;
    EXPECT_EQ(harness::count(s, d->slave_path() + "  "), 1) << "its row alone\n" << s;
  }
}

// With standard error on a file, not one byte is added to it.
TEST_F(terminal, no_progress_when_standard_error_is_a_file) {
  sim::device dev(sim::options{});
  const std::string err = dir_ + "/stderr";
  start(dev.slave_path(), err);
  wait_screen("and press Enter");
  keys({"Enter"});
  wait_screen(choice_prompt);
  type_beacon_interval_60();
  wait_screen(choice_prompt, 2);
  end_input();
  wait_for_exit_status();
  EXPECT_EQ(exit_status(), "0") << screen();
  EXPECT_EQ(dev.eeprom()[28], 60); // the beacon interval
  std::ifstream in(err);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "");
  EXPECT_TRUE(in.is_open());
}

// Ctrl-D at the connect prompt ends that wait alone: the help screen's wait has met no
// end of input of its own, so it waits for Enter as ever, and the Enter it takes is no
// choice. Then "3" and "60" are a change of the beacon interval.
TEST_F(terminal, ctrl_d_at_the_connect_prompt_leaves_the_help_screen_waiting) {
  sim::device dev(sim::options{});
  start(dev.slave_path());
  wait_screen("or COM1) and press Enter");
  end_input();
  wait_screen(choice_prompt);
  type("?");
  keys({"Enter"});
  std::string s = wait_screen("Press Enter to continue:");
  keys({"Enter"});
  s = wait_screen(choice_prompt, 2);
  EXPECT_NE(
      s.find("Press Enter to continue:\n" + join(sample) + "\n" + stars + "\n" + choice_prompt),
      std::string::npos)
      << s;
  EXPECT_EQ(harness::count(s, "New value:"), 0) << s;
  type_beacon_interval_60();
  s = wait_screen(choice_prompt, 3);
  EXPECT_EQ(harness::count(s, "New value:"), 1) << s;
  EXPECT_EQ(dev.eeprom()[28], 60); // the beacon interval
}

// A line ended with Ctrl-D instead of Enter is a line of its own: the choice is "3",
// and the value prompt follows at once; "60" and Enter are the value.
TEST_F(terminal, a_line_ended_by_ctrl_d_is_not_joined_to_the_next) {
  sim::device dev(sim::options{});
  start(dev.slave_path());
  wait_screen("or COM1) and press Enter");
  keys({"Enter"});
  wait_screen(choice_prompt);
  type("3");
  keys({"C-d"});
  wait_screen("New value:");
  type("60");
  keys({"Enter"});
  const std::string s = wait_screen(choice_prompt, 2);
  EXPECT_NE(s.find(choice_prompt + " 3New value: 60\nSetting beacon interval...\n"),
            std::string::npos)
      << s;
  EXPECT_EQ(dev.eeprom()[28], 60); // the beacon interval
}

// --- The quick start ---------------------------------------------------------------------

// A folder laid out as scripts/try builds it, holding the programs built here, for
// TRY_BUILD_DIR with TRY_NO_BUILD=1: the script runs them without building anything.
std::string try_folder(const std::string& dir) {
  const std::string built = dir + "/try";
  std::filesystem::create_directories(built + "/cycle");
  std::filesystem::create_directories(built + "/sim");
  std::filesystem::create_symlink(PINFINCH_BIN, built + "/cycle/pinfinch");
  std::filesystem::create_symlink(PINFINCH_SIM_BIN, built + "/sim/pinfinch-sim");
  return built;
}

// The options after -- go to pinfinch, the others to the simulated device, and the script
// ends with pinfinch's exit status, or with the device's when that could not start.
TEST(try_script, passes_the_options_on_and_ends_with_the_programs_status) {
  harness::temp_dir dir;
  const std::string built = try_folder(dir.path());
  const std::string saved = dir / "saved.bin";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out; // a line of standard output, or of standard error when out is empty
    std::string err;
  };
  const Case cases[] = {
      {{"--instant", "--size", "128", "--", "--save", saved}, 0, "Saved 128 bytes to " + saved, ""},
      {{"--instant", "--size", "128", "--", "--compare", saved},
       0,
       "The device holds the configuration in " + saved,
       ""},
      // A 256-byte device: the file is of the other size, which --compare cannot compare.
      {{"--instant", "--", "--compare", saved}, 2, "", "128 bytes, but the device has 256"},
      {{"--instant", "--sw-version", "300"}, 2, "", "scripts/try: pinfinch-sim did not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"TRY_NO_BUILD=1", "TRY_BUILD_DIR=" + built, PINFINCH_TRY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    harness::process p("/usr/bin/env", args);
    p.close_stdin();
    const auto status = p.wait_exit(screen_timeout);
    ASSERT_TRUE(status && WIFEXITED(*status)) << p.text(harness::stream::err);
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << p.text(harness::stream::err);
    if (!c.out.empty()) {
      EXPECT_NE(p.text(harness::stream::out).find(c.out + "\n"), std::string::npos)
          << p.text(harness::stream::out);
    }
    EXPECT_NE(p.text(harness::stream::err).find(c.err), std::string::npos)
        << p.text(harness::stream::err);
  }
  std::ifstream in(saved, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content.size(), 128u);
}

// Standard output is the program's alone: a one-shot command's result through the script
// is a file the program takes. The settings that --get prints of the script's device,
// applied to a second device that differs in two of them, make it hold the same image.
TEST(try_script, keeps_standard_output_for_the_program) {
  harness::temp_dir dir;
  const std::string built = try_folder(dir.path());
  harness::process p("/usr/bin/env", {"TRY_NO_BUILD=1", "TRY_BUILD_DIR=" + built, PINFINCH_TRY,
                                      "--instant", "--", "--quiet", "--get"});
  p.close_stdin();
  const auto status = p.wait_exit(screen_timeout);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << p.text(harness::stream::err);
  const std::string conf = dir / "beacon.conf";
  {
    std::ofstream out(conf);
    out << p.text(harness::stream::out);
  }
  EXPECT_EQ(p.text(harness::stream::out).rfind("call = N0CALL-9\n", 0), 0)
      << "standard output does not begin with the settings:\n"
      << p.text(harness::stream::out);

  sim::device second(sim::options{});
  std::vector<uint8_t> other = second.eeprom();
  other[28] = 60; // the beacon interval
  other[29] = 40; // txdelay
  second.set_eeprom(other);
  harness::process apply(PINFINCH_BIN, {"--quiet", "--apply", conf, second.slave_path()});
  apply.close_stdin();
  const auto applied = apply.wait_exit(screen_timeout);
  ASSERT_TRUE(applied && WIFEXITED(*applied)) << apply.text(harness::stream::err);
  EXPECT_EQ(WEXITSTATUS(*applied), 0) << apply.text(harness::stream::err);
  const auto sample = sim::builtin_image();
  EXPECT_EQ(second.eeprom(), std::vector<uint8_t>(sample.begin(), sample.end()));
}

// scripts/try, typed at a shell in the pane on the programs built here: Ctrl-C during a
// write-back reaches pinfinch alone, which finishes the write-back, returns the device to
// normal operation and ends by the signal; the script ends the same way, and the simulated
// device, never interrupted, has stopped and taken its link away.
TEST_F(terminal, try_script_ctrl_c_in_a_write_back_reaches_the_program_alone) {
  const std::string built = try_folder(dir_);
  start_shell();
  type("TRY_NO_BUILD=1 TRY_BUILD_DIR=" + built + " " + PINFINCH_TRY);
  keys({"Enter"});
  std::string s = wait_screen("and press Enter");
  const std::string on = "Simulated device on ";
  const size_t from = s.find(on);
  const size_t to = s.find(" (its log", from);
  ASSERT_NE(to, std::string::npos) << s;
  const std::string port = s.substr(from + on.size(), to - from - on.size());
  keys({"Enter"});
  wait_screen(choice_prompt);
  type_beacon_interval_60();
  // The device keeps to the line: the write-back takes 2.1 s at 4800 baud. The second
  // read before it counts its bytes too, and wipes its count when it is done.
  wait_screen("Writing eeprom contents...");
  wait_screen(" of 256 bytes");
  keys({"C-c"});
  wait_screen("Interrupted: finishing the write-back");
  type("echo $? > " + status_);
  keys({"Enter"});
  wait_for_exit_status();
  EXPECT_EQ(exit_status(), "130") << screen();
  s = screen();
  EXPECT_EQ(s.find("Error writing eeprom"), std::string::npos) << s;

  // The script has waited for the device to stop: its log is whole, the write-back of all
  // 256 bytes and the leave sequence last, and the device stopped by the script, not by the
  // terminal's interrupt.
  std::ifstream in(built + "/pinfinch-sim.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t wrote = log.find("] wrote 256 bytes (addresses 0 to 255)\n");
  ASSERT_NE(wrote, std::string::npos) << log;
  EXPECT_NE(log.find("] heard 160 leave bursts: left programming mode\n"
                     "pinfinch-sim: stopped by Terminated\n",
                     wrote),
            std::string::npos)
      << log;
  EXPECT_EQ(harness::count(log, "] wrote "), 1) << log;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(port)))
      << port << " outlived the simulated device";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(port).parent_path()))
      << "the script's folder was left behind";
}

// --- The terminal the program runs in --------------------------------------------------------

// What a program run to its end wrote on standard output.
std::string output_of(const std::string& program, const std::vector<std::string>& args) {
  harness::process p(program, args);
  auto status = p.wait_exit(screen_timeout);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << program << ": " << p.text(harness::stream::err);
  return p.text(harness::stream::out);
}

// Typed at a shell in the pane, as a user would: the program's own terminal as its port,
// by the name /dev/tty and by the terminal's own path. It is refused at every opening
// before any setting is changed, so the terminal stays as it was and Ctrl-C still ends
// the program.
TEST_F(terminal, the_own_terminal_is_refused_as_the_port_and_left_as_it_was) {
  // One shell for both names: a server killed and started again on the same socket at
  // once may still be on its way out when the second session asks for it.
  start_shell();
  const std::string tty =
      output_of(tmux_, {"-S", socket_, "display-message", "-p", "-t", "pf", "#{pane_tty}"});
  const std::string pane_tty = tty.substr(0, tty.find('\n'));
  const std::string settings = output_of(find_on_path("stty"), {"-g", "-F", pane_tty});
  const std::string refused =
      "Unable to initialize serial port: it is the terminal pinfinch runs in";
  for (const std::string port : {"/dev/tty", "\"$(tty)\""}) {
    SCOPED_TRACE(port);
    // The pane keeps the earlier round's lines: two more reports make this round's two cycles.
    const int before = harness::count(screen(), refused);
    std::remove(status_.c_str());
    type(std::string(PINFINCH_BIN) + " " + port);
    keys({"Enter"});

    std::string s = wait_screen(refused, before + 2);
    EXPECT_EQ(harness::count(s, "Trying "), 0) << s;
    EXPECT_EQ(output_of(find_on_path("stty"), {"-g", "-F", pane_tty}), settings);

    // Ended by the interrupt: the shell takes the status of a program that a signal
    // ended as 128 and the signal's number.
    keys({"C-c"});
    type("echo $? > " + status_);
    keys({"Enter"});
    wait_for_exit_status();
    EXPECT_EQ(exit_status(), "130") << screen();
    EXPECT_EQ(output_of(find_on_path("stty"), {"-g", "-F", pane_tty}), settings);
  }
}

// Ctrl-C typed where the program waits or reads, the program started from a shell in the
// pane: at the connect prompt, during the second read before a first change, at the choice
// prompt, and in the middle of a choice typed after a line that was taken; and Ctrl-\ at the
// connect prompt. The terminal echoes ^C (^\) where the cursor stands; the program's last line,
// on a line of its own under it, says that nothing was written. A terminal that echoes no
// control keys (stty -echoctl) shows nothing where the key was typed, so no line is ended for
// it. The device is back in normal operation and the shell sees a program ended by the key's
// signal. Ctrl-\ and the echo of control keys are a POSIX terminal's: a Windows console has
// neither, and the Windows program is tried with Ctrl-C alone.
TEST_F(terminal, ctrl_c_ends_with_a_line_of_its_own_that_says_nothing_was_written) {
  enum class at { connect_prompt, second_read, choice_prompt, typing_after_a_line };
  struct place {
    const char* name;
    at where;
    std::string echoed; // the line the ^C stands on, as the screen shows it
    std::string key = "C-c";
    std::string status = "130";
    std::string stty = "echoctl";
  };
  const place places[] = {
      {"the connect prompt", at::connect_prompt, "^C"},
      // The byte count wiped, the ^C where the count ended.
      {"the second read", at::second_read, "^C"},
      {"the choice prompt", at::choice_prompt, choice_prompt + " ^C"},
      // A line typed and taken before, and a part of the next one typed: the wait ends
      // at the key, not at the next Enter.
      {"a choice being typed after a line", at::typing_after_a_line, choice_prompt + " 12^C"},
      {"Ctrl-\\ at the connect prompt", at::connect_prompt, "^\\", "C-\\", "131"},
      // Nothing echoed: the line above the program's last one is the prompt's own.
      {"the connect prompt, control keys not echoed", at::connect_prompt,
       "Connect Pinfinch to the serial port (", "C-c", "130", "-echoctl"},
  };
  start_shell();
  for (const place& pl : places) {
    SCOPED_TRACE(pl.name);
    if (harness::windows_program && (pl.key != "C-c" || pl.stty != "echoctl")) continue;
    sim::options o;
    o.line_time = true; // the second read takes 1.6 s at 4800 baud
    sim::device dev(o);
    std::remove(status_.c_str());
    // Each round on an empty screen: the pane's terminal reset, its history cleared.
    keys({"-R"});
    tmux({"clear-history", "-t", "pf"});
    type("stty " + pl.stty + "; " + std::string(PINFINCH_BIN) + " " + dev.slave_path());
    keys({"Enter"});
    wait_screen("and press Enter");
    if (pl.where != at::connect_prompt) {
      keys({"Enter"});
      wait_screen(choice_prompt);
    }
    if (pl.where == at::typing_after_a_line) {
      type("x"); // an unknown choice, which asks for its value all the same
      keys({"Enter"});
      wait_screen("New value:");
      type("4");
      keys({"Enter"});
      wait_screen(choice_prompt, 2);
      type("12");
      wait_screen(choice_prompt + " 12");
    }
    if (pl.where == at::second_read) {
      type_beacon_interval_60();
      wait_screen("Setting beacon interval...");
      wait_screen(" of 256 bytes");
    }
    const std::vector<uint8_t> before = dev.eeprom();
    dev.clear_record();
    keys({pl.key});
    const std::string word = "Interrupted: nothing written\n";
    std::string s = wait_screen(word);
    type("echo $? > " + status_);
    keys({"Enter"});
    wait_for_exit_status();
    EXPECT_EQ(exit_status(), pl.status) << screen();
    s = screen();
    const size_t w = s.find("\n" + word);
    ASSERT_NE(w, std::string::npos) << s;
    const size_t line = s.rfind('\n', w - 1);
    std::string echoed = s.substr(line + 1, w - line - 1);
    echoed.erase(0, echoed.find_first_not_of(' '));
    EXPECT_EQ(echoed,
              pl.stty == "-echoctl" ? pl.echoed + dev.slave_path() + connect_tail : pl.echoed)
        << s;
    EXPECT_EQ(s.find("Writing eeprom contents..."), std::string::npos) << s;
    EXPECT_EQ(dev.eeprom(), before);
    // Never woken at the connect prompt; what the second read had still to go is cut
    // short. Nothing is written, and the leave sequence comes last.
    auto leaves = [](const sim::device& d) {
      int n = 0;
      for (const auto& e : d.events())
        n += e.kind == sim::event_kind::leave;
      return n;
    };
    EXPECT_TRUE(dev.wait_until([&](const sim::device& d) { return leaves(d) >= 160; }));
    const auto ev = dev.events();
    EXPECT_EQ(leaves(dev), 160);
    for (const auto& e : ev) {
      EXPECT_NE(e.kind, sim::event_kind::write);
      if (pl.where == at::connect_prompt) {
        EXPECT_NE(e.kind, sim::event_kind::wake);
      }
    }
    EXPECT_EQ(ev.back().kind, sim::event_kind::leave);
    EXPECT_FALSE(dev.programming());
  }
}

// Ctrl-C typed during a write-back, with the byte count on the screen: the count is wiped
// and the notice stands on a line of its own; the write-back runs to its end, the device
// is back in normal operation, and the shell sees a program ended by SIGINT.
TEST_F(terminal, ctrl_c_during_a_write_back_shows_the_notice_on_a_line_of_its_own) {
  sim::options o;
  o.line_time = true; // 2.1 s for the write-back at 4800 baud
  sim::device dev(o);
  start_shell();
  type(std::string(PINFINCH_BIN) + " " + dev.slave_path());
  keys({"Enter"});
  wait_screen("and press Enter");
  keys({"Enter"});
  wait_screen(choice_prompt);
  dev.clear_record();
  auto heard = [](sim::event_kind k, int n) {
    return [k, n](const sim::device& d) {
      int seen = 0;
      for (const auto& e : d.events())
        seen += e.kind == k;
      return seen >= n;
    };
  };
  type_beacon_interval_60();
  // Ten of 256 bytes written: about two seconds of the write-back are still to go.
  ASSERT_TRUE(dev.wait_until(heard(sim::event_kind::write, 10)));
  wait_screen(" of 256 bytes");
  keys({"C-c"});
  ASSERT_TRUE(dev.wait_until(heard(sim::event_kind::leave, 160))) << screen();
  const std::string status_command = "echo $? > " + status_;
  type(status_command);
  keys({"Enter"});
  wait_for_exit_status();
  EXPECT_EQ(exit_status(), "130") << screen();

  const std::string s = wait_screen(status_command);
  EXPECT_NE(s.find("Writing eeprom contents...\nInterrupted: finishing the write-back, then "
                   "leaving programming mode; interrupt again to stop now\n"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find(" of 256 bytes"), std::string::npos) << s;
  int writes = 0;
  for (const auto& e : dev.events())
    writes += e.kind == sim::event_kind::write;
  EXPECT_EQ(writes, 256);
  EXPECT_EQ(dev.eeprom()[28], 60); // the beacon interval
  EXPECT_FALSE(dev.programming());
}

// The terminal goes away under the program (its pane killed, as a closed window or a
// dropped connection): it returns the device to normal operation and ends.
TEST_F(terminal, a_terminal_closed_under_the_program_leaves_the_device_released) {
  sim::options o;
  o.line_time = true;
  sim::device dev(o);
  start(dev.slave_path());
  wait_screen("and press Enter");
  keys({"Enter"});
  wait_screen(choice_prompt);

  // The shell of the pane runs the program as its child.
  const std::string shell =
      output_of(tmux_, {"-S", socket_, "display-message", "-p", "-t", "pf", "#{pane_pid}"});
  std::ifstream children("/proc/" + std::to_string(std::stoi(shell)) + "/task/" +
                         std::to_string(std::stoi(shell)) + "/children");
  int pid = 0;
  children >> pid;
  ASSERT_GT(pid, 0) << "no program under the pane's shell";
  const std::string pane =
      output_of(tmux_, {"-S", socket_, "display-message", "-p", "-t", "pf", "#{pane_id}"});
  // A second window keeps the session, and the server, after the pane has gone.
  tmux({"new-window", "-d", "-t", "pf", "--", "sleep", "600"});
  dev.clear_record();
  tmux({"kill-pane", "-t", pane.substr(0, pane.find('\n'))});

  // Ended: gone, or a zombie that nobody has reaped yet.
  auto ended = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = all.rfind(')');
    return !stat.is_open() || all.empty() ||
           (paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z');
  };
  auto end = std::chrono::steady_clock::now() + screen_timeout;
  while (!ended() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ended()) << "the program goes on without its terminal";

  // The whole leave sequence, 160 bursts, and nothing else.
  expect_only_the_leave_sequence(dev);
}

} // namespace
