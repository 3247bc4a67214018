// The command line: the good forms in-process, as parse_options takes them apart,
// and every usage error through the built binary, with its message, its status and
// no byte sent to the device.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

#include "cycle/options.h"
#include "sim/sim.h"
#include "tests/harness.h"
#include "tests/texts.h"

namespace {

using harness::stream;

// Command lines are tested at two depths. Accepted ones are parsed in-process, and each row's
// expected fields are compared with the command_line that parse_options fills in. Refused ones are
// given to the built program next to a live simulated device, so the exit status, the exact error
// text and the silence of the port are seen as a user would meet them. The last two tests let the
// program run its interactive cycle: they wait for the prompt that names the port, close standard
// input, and then expect exit status 0 and the ready line.
struct good_case {
  std::vector<std::string> args;
  run_mode mode;
  // One field holds the FILE of whichever option took it: --save, --restore, --compare, --show,
  // --apply or --in.
  const char* file; // nullptr: none
  const char* port; // nullptr: none given
  // From here on the fields have defaults, so a row may stop early. Rows are filled by position,
  // though: one that sets only quiet must first write out trace, speed, keys and sets, as in
  // false, 0, {}, {}, true. Reordering these fields, or adding one in the middle, would shift the
  // values of existing rows.
  bool trace = false;
  int speed = 0;                      // 0: 4800 and 9600 in turn
  std::vector<std::string> keys = {}; // --get's KEYs
  std::vector<std::string> sets = {}; // each --set's KEY=VALUE
  bool quiet = false;
  bool dry_run = false;
};

// Turns a C string that may be null into a std::string, which cannot be built from a null pointer.
// Comparing the results compares the text and not the addresses, and a missing value shows in a
// failure message as "(none)".
std::string str(const char* s) {
  return s == nullptr ? "(none)" : s;
}

TEST(options, good_command_lines_give_their_mode_file_and_port) {
  // A row names only what its words should change; the rest is expected at its default, so an
  // option that disturbs another field is noticed as well. For example, in "--get call COM1" the
  // word call names a setting and becomes a key, while COM1 names none and becomes the port
  // although it has no slash. In "--get -- call" the same word call is the port, because it stands
  // after the double dash.
  const good_case cases[] = {
      {{}, run_mode::interactive, nullptr, nullptr},
      {{"/dev/ttyUSB0"}, run_mode::interactive, nullptr, "/dev/ttyUSB0"},
      {{"--", "-odd"}, run_mode::interactive, nullptr, "-odd"},
      {{"--", "--help"}, run_mode::interactive, nullptr, "--help"},
      {{"-"}, run_mode::interactive, nullptr, "-"},
      {{"-h"}, run_mode::help, nullptr, nullptr},
      {{"--help"}, run_mode::help, nullptr, nullptr},
      {{"--version"}, run_mode::version, nullptr, nullptr},
      {{"/dev/ttyS1", "--help"}, run_mode::help, nullptr, "/dev/ttyS1"},
      {{"--save", "a.bin", "/dev/ttyUSB0"}, run_mode::save, "a.bin", "/dev/ttyUSB0"},
      {{"/dev/ttyUSB0", "--restore", "b.hex"}, run_mode::restore, "b.hex", "/dev/ttyUSB0"},
      {{"--compare=c.eep", "/dev/ttyUSB0"}, run_mode::compare, "c.eep", "/dev/ttyUSB0"},
      {{"--show", "d.bin"}, run_mode::show, "d.bin", nullptr},
      // A FILE whose name begins with "-" is written after "./", in both forms.
      {{"--show", "./-"}, run_mode::show, "./-", nullptr},
      {{"--save", "./--trace", "/dev/ttyUSB0"}, run_mode::save, "./--trace", "/dev/ttyUSB0"},
      {{"--save=./-x", "--", "-p"}, run_mode::save, "./-x", "-p"},
      // Operands after PORT are ignored by the interactive program (a one-shot command
      // takes them as more ports, cl.port the first), and options after them are still
      // options.
      {{"/dev/ttyUSB0", "/dev/ttyS1"}, run_mode::interactive, nullptr, "/dev/ttyUSB0"},
      {{"/dev/ttyUSB0", "--", "-odd"}, run_mode::interactive, nullptr, "/dev/ttyUSB0"},
      {{"--restore", "b.hex", "/dev/ttyUSB0", "extra", "--trace"},
       run_mode::restore,
       "b.hex",
       "/dev/ttyUSB0",
       true},
      {{"--list"}, run_mode::list, nullptr, nullptr},
      {{"--trace", "/dev/ttyUSB0"}, run_mode::interactive, nullptr, "/dev/ttyUSB0", true},
      {{"/dev/ttyUSB0", "--trace"}, run_mode::interactive, nullptr, "/dev/ttyUSB0", true},
      {{"--", "--trace"}, run_mode::interactive, nullptr, "--trace"},
      {{"--trace", "--save", "a.bin", "/dev/ttyUSB0"},
       run_mode::save,
       "a.bin",
       "/dev/ttyUSB0",
       true},
      // --speed with its value as the next word or after "=", with any mode, twice
      // when it names the same speed.
      {{"--speed", "9600", "/dev/ttyUSB0"},
       run_mode::interactive,
       nullptr,
       "/dev/ttyUSB0",
       false,
       9600},
      {{"/dev/ttyUSB0", "--trace", "--speed=4800"},
       run_mode::interactive,
       nullptr,
       "/dev/ttyUSB0",
       true,
       4800},
      {{"--compare", "c.hex", "--speed", "9600", "--speed=9600", "/dev/ttyUSB0"},
       run_mode::compare,
       "c.hex",
       "/dev/ttyUSB0",
       false,
       9600},
      {{"--", "--speed", "9600"}, run_mode::interactive, nullptr, "--speed"},
      // Every operand of --get that names a setting is a KEY, wherever it stands; of the
      // others the first path is PORT, or the only one; after "--" an operand is PORT.
      {{"--get", "/dev/ttyUSB0"}, run_mode::get, nullptr, "/dev/ttyUSB0"},
      {{"--get", "call", "/dev/ttyUSB0"},
       run_mode::get,
       nullptr,
       "/dev/ttyUSB0",
       false,
       0,
       {"call"}},
      {{"--get", "call", "txdelay", "comment", "/dev/ttyUSB0"},
       run_mode::get,
       nullptr,
       "/dev/ttyUSB0",
       false,
       0,
       {"call", "txdelay", "comment"}},
      {{"/dev/ttyUSB0", "--get", "gps-config"},
       run_mode::get,
       nullptr,
       "/dev/ttyUSB0",
       false,
       0,
       {"gps-config"}},
      {{"--get", "/dev/ttyUSB0", "txdelay", "--quiet", "call"},
       run_mode::get,
       nullptr,
       "/dev/ttyUSB0",
       false,
       0,
       {"txdelay", "call"},
       {},
       true},
      {{"--get", "call", "COM1"}, run_mode::get, nullptr, "COM1", false, 0, {"call"}},
      {{"--get=status", "/dev/ttyUSB0", "call"},
       run_mode::get,
       nullptr,
       "/dev/ttyUSB0",
       false,
       0,
       {"status", "call"}},
      {{"--get", "--", "call"}, run_mode::get, nullptr, "call"},
      {{"--get", "txdelay", "--", "call"}, run_mode::get, nullptr, "call", false, 0, {"txdelay"}},
      {{"--get", "/dev/ttyS1", "/dev/ttyUSB0"}, run_mode::get, nullptr, "/dev/ttyS1"},
      // --get --in reads a file and needs no PORT.
      {{"--get", "call", "--in", "a.hex", "symbol"},
       run_mode::get,
       "a.hex",
       nullptr,
       false,
       0,
       {"call", "symbol"}},
      {{"--in=a.bin", "--get"}, run_mode::get, "a.bin", nullptr},
      {{"--quiet", "--speed", "9600", "--get", "/dev/ttyUSB0"},
       run_mode::get,
       nullptr,
       "/dev/ttyUSB0",
       false,
       9600,
       {},
       {},
       true},
      // Any number of --set, with or without one --apply, in any order.
      {{"--set", "call=DL1ABC-7", "/dev/ttyUSB0"},
       run_mode::set,
       nullptr,
       "/dev/ttyUSB0",
       false,
       0,
       {},
       {"call=DL1ABC-7"}},
      {{"--set=txdelay=30", "--set", "comment = x", "/dev/ttyUSB0"},
       run_mode::set,
       nullptr,
       "/dev/ttyUSB0",
       false,
       0,
       {},
       {"txdelay=30", "comment = x"}},
      // After --set every KEY=VALUE operand is one more setting, an unknown key among
      // them too (the command refuses it); one with "/" before its "=" is a path.
      {{"--set", "call=G4XYZ-5", "comment=Hello world", "/dev/ttyUSB0"},
       run_mode::set,
       nullptr,
       "/dev/ttyUSB0",
       false,
       0,
       {},
       {"call=G4XYZ-5", "comment=Hello world"}},
      {{"--set", "txdelay=26", "frobnicate=1", "/dev/ttyUSB0", "comment=x"},
       run_mode::set,
       nullptr,
       "/dev/ttyUSB0",
       false,
       0,
       {},
       {"txdelay=26", "frobnicate=1", "comment=x"}},
      {{"--set", "txdelay=1", "./a=b"},
       run_mode::set,
       nullptr,
       "./a=b",
       false,
       0,
       {},
       {"txdelay=1"}},
      {{"--set", "txdelay=1", "--", "call=X"},
       run_mode::set,
       nullptr,
       "call=X",
       false,
       0,
       {},
       {"txdelay=1"}},
      {{"--apply", "club.conf", "--set", "call=DL1ABC-9", "/dev/ttyUSB0"},
       run_mode::set,
       "club.conf",
       "/dev/ttyUSB0",
       false,
       0,
       {},
       {"call=DL1ABC-9"}},
      {{"--set", "call=X", "--apply=club.conf", "/dev/ttyUSB0", "--set", "txdelay=1", "--dry-run"},
       run_mode::set,
       "club.conf",
       "/dev/ttyUSB0",
       false,
       0,
       {},
       {"call=X", "txdelay=1"},
       false,
       true},
      {{"--apply", "b.conf", "--dry-run", "--quiet", "--trace", "/dev/ttyUSB0"},
       run_mode::set,
       "b.conf",
       "/dev/ttyUSB0",
       true,
       0,
       {},
       {},
       true,
       true},
      {{"--dry-run", "--restore", "b.hex", "/dev/ttyUSB0"},
       run_mode::restore,
       "b.hex",
       "/dev/ttyUSB0",
       false,
       0,
       {},
       {},
       false,
       true},
      {{"--quiet", "--save", "a.bin", "/dev/ttyUSB0"},
       run_mode::save,
       "a.bin",
       "/dev/ttyUSB0",
       false,
       0,
       {},
       {},
       true},
      {{"--list-keys"}, run_mode::list_keys, nullptr, nullptr},
      // A port over the network is a PORT like any other.
      {{"--save", "a.hex", "rfc2217://[::1]:2217"},
       run_mode::save,
       "a.hex",
       "rfc2217://[::1]:2217"},
      {{"socket://127.0.0.1:4001", "--speed", "9600"},
       run_mode::interactive,
       nullptr,
       "socket://127.0.0.1:4001",
       false,
       9600},
  };
  for (const auto& c : cases) {
    // The first word takes the place of the program name, which parse_options receives in argv[0]
    // as main does. The strings are copied because argv needs writable char pointers and the table
    // is const.
    std::vector<std::string> words = {"pinfinch"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // The pointers are taken only after words is complete: a later insertion could move the
    // strings and leave the pointers dangling. For the same reason words must stay alive and
    // unchanged while cl is examined, as cl may point into it.
    std::vector<char*> argv;
    for (auto& w : words)
      argv.push_back(w.data());
    // argv ends with a null pointer as main's does, but the count leaves it out: for "--list" the
    // count is 2 and argv has 3 entries.
    argv.push_back(nullptr);
    command_line cl;
    // A leftover value from before the call. Rows that expect no port compare "(none)" with the
    // result, so a parser that merely left the field alone would show "stale" and fail.
    cl.port = "stale";
    // The row's words, printed with each failure, since all rows share one test and the line
    // number alone would not tell them apart.
    const std::string what = ::testing::PrintToString(c.args);
    // 0 means the line was accepted. A refusal ends the whole test at this row, because the fields
    // of a refused line have nothing to be compared with; the checks below only record a failure
    // and go on.
    ASSERT_EQ(parse_options(static_cast<int>(words.size()), argv.data(), cl), 0) << what;
    EXPECT_EQ(cl.mode, c.mode) << what;
    EXPECT_EQ(str(cl.file), str(c.file)) << what;
    EXPECT_EQ(str(cl.port), str(c.port)) << what;
    EXPECT_EQ(cl.trace, c.trace) << what;
    EXPECT_EQ(cl.speed, c.speed) << what;
    // Both lists are rebuilt as strings, so the comparison covers content, number and order:
    // "--get /dev/ttyUSB0 txdelay --quiet call" must give txdelay before call, with the port and
    // the option left out.
    EXPECT_EQ(std::vector<std::string>(cl.keys.begin(), cl.keys.end()), c.keys) << what;
    // Each setting is expected exactly as typed, so "comment = x" keeps the spaces around its
    // equals sign; splitting it into key and value is not the parser's work.
    EXPECT_EQ(std::vector<std::string>(cl.sets.begin(), cl.sets.end()), c.sets) << what;
    EXPECT_EQ(cl.quiet, c.quiet) << what;
    EXPECT_EQ(cl.dry_run, c.dry_run) << what;
  }
}

struct usage_error {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores, as GoogleTest requires of parameter names.
  const char* name;
  // The word PORT, standing alone, is replaced by the simulated device's path when the test runs;
  // other words are passed as they are.
  std::vector<std::string> args;
  std::string message; // the first line on standard error; @ stands for the port
};

// Has no state of its own; it only gives the test body access to its row through GetParam. Each
// row runs as a separate test with its own device and process.
class bad_command_line : public ::testing::TestWithParam<usage_error> {};

// The device is there and answers, so a port opened by mistake would show on the wire.
TEST_P(bad_command_line, is_refused_with_status_2_and_the_port_left_alone) {
  sim::device d(sim::options{});
  std::vector<std::string> args;
  // The device's path is known only once the device exists, so the table cannot contain it. The
  // comparison is with the whole argument: a word that merely contains PORT would stay unchanged.
  for (const auto& a : GetParam().args)
    args.push_back(a == "PORT" ? d.slave_path() : a);
  harness::process p(PINFINCH_BIN, args);
  const auto status = p.wait_exit();
  // An empty status means that the program did not end within the wait, for instance because it
  // took a bad line for a good one and began its cycle. The test must stop here, since the next
  // line dereferences the status.
  ASSERT_TRUE(status.has_value()) << "still running";
  // WEXITSTATUS has a meaning only for a process that exited by itself, so death by a signal has
  // to be ruled out first.
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  // Standard output must stay empty even on a usage error, so that a script which captures it
  // never receives the message as data.
  EXPECT_EQ(p.text(stream::out), "");
  // The table holds only the text that differs between rows; the program's name and the line end
  // are added here. "unknown option '-x'" becomes "pinfinch: unknown option '-x'" and a newline.
  std::string want = "pinfinch: " + GetParam().message + "\n";
  // Only the first @ is replaced, so a message can name the port once. A message without one is
  // left as it is, because find then returns npos.
  if (const size_t at = want.find('@'); at != std::string::npos)
    want.replace(at, 1, d.slave_path());
  // The reason on one line and where to look, not the usage again.
  EXPECT_EQ(p.text(stream::err), want + texts::help_hint);
  // Looked at after the program has ended, so the result covers its whole run and not just the
  // time before the message.
  EXPECT_TRUE(d.received().empty()) << "bytes reached the device";
  EXPECT_TRUE(d.events().empty());
}

// Where a line could be faulted for more than one thing, the expected message also fixes which
// check speaks first. "--save --restore a.bin PORT" is reported as a missing FILE, not as two
// modes, because the word after --save is judged as its value. "--apply a.conf --set call=X
// --apply b.conf" is refused for the second --apply, although --set in between is allowed. The
// function at the end names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    words, bad_command_line,
    ::testing::Values(
        usage_error{"unknown_long", {"--bogus"}, "unknown option '--bogus'"},
        usage_error{"network_port_without_its_number",
                    {"--save", "a.hex", "rfc2217://127.0.0.1"},
                    "PORT 'rfc2217://127.0.0.1': the port number is missing: HOST:PORT"},
        usage_error{"network_port_out_of_range",
                    {"socket://127.0.0.1:70000"},
                    "PORT 'socket://127.0.0.1:70000': the port number must be 1 to 65535, not "
                    "'70000'"},
        usage_error{"unknown_short", {"-x", "PORT"}, "unknown option '-x'"},
        usage_error{
            "value_to_a_word_without", {"PORT", "--help=yes"}, "unknown option '--help=yes'"},
        usage_error{"missing_file", {"PORT", "--save"}, "option '--save' needs a FILE"},
        usage_error{"file_missing_before_an_option",
                    {"--save", "--trace", "PORT"},
                    "option '--save' needs a FILE, not '--trace' (a file of that name is "
                    "written './--trace')"},
        usage_error{"file_missing_before_another_mode",
                    {"--save", "--restore", "a.bin", "PORT"},
                    "option '--save' needs a FILE, not '--restore' (a file of that name is "
                    "written './--restore')"},
        usage_error{"file_after_equals_begins_with_a_dash",
                    {"--compare=-x", "PORT"},
                    "option '--compare' needs a FILE, not '-x' (a file of that name is "
                    "written './-x')"},
        usage_error{"file_is_a_dash",
                    {"--show", "-"},
                    "option '--show' needs a FILE, not '-' (a file of that name is "
                    "written './-')"},
        usage_error{"file_is_the_end_of_the_options",
                    {"--save", "--", "PORT"},
                    "option '--save' needs a FILE, not '--' (a file of that name is "
                    "written './--')"},
        usage_error{"save_without_port",
                    {"--save", "a.bin"},
                    "--save needs PORT: the one-shot commands have no default port"},
        usage_error{"restore_without_port",
                    {"--trace", "--restore=a.bin"},
                    "--restore needs PORT: the one-shot commands have no default port"},
        usage_error{"compare_without_port",
                    {"--compare", "a.bin", "--"},
                    "--compare needs PORT: the one-shot commands have no default port"},
        usage_error{"unknown_after_ignored_operands",
                    {"PORT", "extra", "--bogus"},
                    "unknown option '--bogus'"},
        usage_error{"empty_file", {"--restore=", "PORT"}, "option '--restore' needs a FILE"},
        usage_error{
            "empty_file_word", {"--compare", "", "PORT"}, "option '--compare' needs a FILE"},
        usage_error{"second_mode",
                    {"--save", "a.bin", "--restore", "b.bin", "PORT"},
                    "'--restore' after '--save': one mode at a time"},
        usage_error{"same_mode_twice",
                    {"--save", "a.bin", "--save=b.bin", "PORT"},
                    "'--save' after '--save': one mode at a time"},
        usage_error{"help_with_a_mode",
                    {"--show", "a.bin", "--help"},
                    "'--help' after '--show': one mode at a time"},
        usage_error{"show_with_a_port",
                    {"--show", "a.bin", "PORT"},
                    "--show reads FILE alone and takes no PORT ('@')"},
        usage_error{"unknown_among_good",
                    {"--save", "a.bin", "--verbose", "PORT"},
                    "unknown option '--verbose'"},
        usage_error{"list_with_a_port", {"--list", "PORT"}, "--list takes no PORT ('@')"},
        usage_error{"trace_with_a_value", {"--trace=yes", "PORT"}, "unknown option '--trace=yes'"},
        usage_error{"get_of_no_setting",
                    {"--get=bogus", "PORT"},
                    "no setting 'bogus' (pinfinch --list-keys lists them)"},
        usage_error{
            "get_twice", {"--get", "--get", "PORT"}, "'--get' after '--get': one mode at a time"},
        usage_error{"get_with_set",
                    {"--get", "call", "--set", "call=X", "PORT"},
                    "'--set' after '--get': one mode at a time"},
        usage_error{"set_after_save",
                    {"--save", "a.bin", "--set", "call=X", "PORT"},
                    "'--set' after '--save': one mode at a time"},
        usage_error{"apply_twice",
                    {"--apply", "a.conf", "--set", "call=X", "--apply", "b.conf", "PORT"},
                    "'--apply' after '--apply': one mode at a time"},
        usage_error{"set_without_a_setting", {"PORT", "--set"}, "option '--set' needs KEY=VALUE"},
        usage_error{"set_empty", {"--set=", "PORT"}, "option '--set' needs KEY=VALUE"},
        usage_error{"apply_without_a_file", {"PORT", "--apply"}, "option '--apply' needs a FILE"},
        usage_error{"in_without_get", {"--in", "a.bin", "--show", "b.bin"}, "--in goes with --get"},
        usage_error{"in_without_a_file", {"--get", "--in"}, "option '--in' needs a FILE"},
        usage_error{"in_twice", {"--get", "--in", "a.bin", "--in=b.bin"}, "'--in' given twice"},
        usage_error{"in_with_a_port",
                    {"--get", "--in", "a.bin", "PORT"},
                    "--get --in reads FILE alone and takes no PORT ('@')"},
        usage_error{"dry_run_with_save",
                    {"--dry-run", "--save", "a.bin", "PORT"},
                    "--dry-run goes with --set, --apply and --restore"},
        usage_error{"dry_run_with_get",
                    {"--get", "--dry-run", "PORT"},
                    "--dry-run goes with --set, --apply and --restore"},
        usage_error{
            "quiet_interactive", {"--quiet", "PORT"}, "--quiet goes with the one-shot commands"},
        usage_error{
            "list_keys_with_a_port", {"--list-keys", "PORT"}, "--list-keys takes no PORT ('@')"},
        usage_error{"long_without_list_keys", {"--long", "--list"}, "--long goes with --list-keys"},
        usage_error{"long_with_get", {"--get", "--long", "PORT"}, "--long goes with --list-keys"},
        usage_error{"get_of_a_misspelt_key",
                    {"--get", "cal", "PORT"},
                    "no setting 'cal'; did you mean 'call'?"},
        usage_error{"get_of_a_misspelt_second_key",
                    {"--get", "call", "txdely", "PORT"},
                    "no setting 'txdely'; did you mean 'txdelay'?"},
        usage_error{"get_of_a_misspelt_key_after_the_port",
                    {"--get", "PORT", "cal"},
                    "no setting 'cal'; did you mean 'call'?"},
        usage_error{"get_in_of_a_misspelt_key",
                    {"--get", "--in", "a.bin", "call", "cal"},
                    "no setting 'cal'; did you mean 'call'?"},
        usage_error{"get_without_port",
                    {"--get", "call"},
                    "--get needs PORT: the one-shot commands have no default port"},
        usage_error{"set_without_port",
                    {"--set", "txdelay=1"},
                    "--set needs PORT: the one-shot commands have no default port"},
        usage_error{"apply_without_port",
                    {"--set", "txdelay=1", "--apply", "a.conf"},
                    "--apply needs PORT: the one-shot commands have no default port"},
        usage_error{"apply_file_missing_before_an_option",
                    {"--apply", "--dry-run", "PORT"},
                    "option '--apply' needs a FILE, not '--dry-run' (a file of that name is "
                    "written './--dry-run')"},
        usage_error{"in_file_begins_with_a_dash",
                    {"--get", "--in=-x"},
                    "option '--in' needs a FILE, not '-x' (a file of that name is written "
                    "'./-x')"},
        usage_error{
            "speed_without_a_value", {"PORT", "--speed"}, "option '--speed' needs 4800 or 9600"},
        usage_error{"speed_of_another_value",
                    {"--speed", "19200", "PORT"},
                    "option '--speed' takes 4800 or 9600, not '19200'"},
        usage_error{"speed_that_is_no_bare_number",
                    {"--speed=9600baud", "PORT"},
                    "option '--speed' takes 4800 or 9600, not '9600baud'"},
        usage_error{
            "speed_empty", {"--speed=", "PORT"}, "option '--speed' takes 4800 or 9600, not ''"},
        // A forgotten value: the next word, here the port, is taken for it and refused.
        usage_error{"speed_before_the_port",
                    {"--save", "a.bin", "--speed", "PORT"},
                    "option '--speed' takes 4800 or 9600, not '@'"},
        usage_error{"two_speeds",
                    {"--speed", "4800", "PORT", "--speed=9600"},
                    "'--speed 9600' after '--speed 4800': one speed at a time"},
        usage_error{"a_longer_word", {"--speeds=4800", "PORT"}, "unknown option '--speeds=4800'"}),
    [](const ::testing::TestParamInfo<usage_error>& i) { return std::string(i.param.name); });

// The first operand is the port; the cycle runs on it whatever operands follow, as it
// did before the program took options.
TEST(options, operands_after_port_are_ignored_and_the_cycle_runs_on_port) {
  sim::device d(sim::options{});
  // A second working device stands behind the ignored operand, so that opening it by mistake would
  // leave a trace; a path that does not exist could show only an error.
  sim::device second(sim::options{});
  // The three extra operands cover both kinds: a usable port, and after the double dash a word
  // that would otherwise be read as an option.
  harness::process p(PINFINCH_BIN, {d.slave_path(), second.slave_path(), "--", "-odd"});
  // The prompt quotes the port in use, so finding the first device's path in it shows which
  // operand was chosen. Waiting for it also makes sure that the program is running before its
  // input is closed.
  ASSERT_TRUE(p.wait_for(stream::out, "Connect Pinfinch to the serial port (" + d.slave_path() +
                                          texts::connect_tail))
      << p.text(stream::err);
  // No more input will come, so the program has to go on and finish without an answer from the
  // user.
  p.close_stdin();
  // The cycle talks to the device before the program ends, so the wait is given an explicit limit
  // of 30 seconds.
  const auto status = p.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  // The exit status is read only if the process exited normally; the && keeps that order.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p.text(stream::err);
  EXPECT_EQ(p.text(stream::err), "");
  // Exit status 0 and an empty error stream could also come from a program that stopped at the
  // prompt, so the ready line is required as well. It is searched for after the exit, when the
  // output is complete.
  EXPECT_NE(p.text(stream::out).find(texts::ready_line), std::string::npos);
  EXPECT_TRUE(second.events().empty()) << "the second operand was taken as a port";
}

// A port path that begins with "-" is the port after "--", and the cycle runs on it.
TEST(options, a_port_after_double_dash_is_opened_even_when_it_starts_with_a_dash) {
  sim::device d(sim::options{});
  harness::temp_dir dir;
  // The link gives the device a name that begins with a dash, since the simulated device's own
  // path cannot be chosen here.
  const std::string link = dir / "-pf";
  // Without the link the program would fail to open its port and the later checks would mislead,
  // so a failure to create it ends the test.
  ASSERT_EQ(symlink(d.slave_path().c_str(), link.c_str()), 0);
  // The shell takes the words after its script as $0 and $1, here the program and the temporary
  // directory. It changes into that directory because the operand must be the bare "-pf": a full
  // path would begin with a slash and test nothing. The && keeps the program from starting if cd
  // fails, and exec puts it in the shell's place, so the status waited for is its own. A relative
  // PINFINCH_BIN would be looked up from the new directory.
  harness::process p("/bin/sh",
                     {"-c", "cd \"$1\" && exec \"$0\" -- -pf", PINFINCH_BIN, dir.path()});
  // The prompt must show the name as it was typed, "-pf", and not the device path that the link
  // leads to.
  ASSERT_TRUE(
      p.wait_for(stream::out, "Connect Pinfinch to the serial port (-pf" + texts::connect_tail));
  // As in the test above, the input is closed only after the prompt has appeared, and the program
  // must then finish by itself.
  p.close_stdin();
  const auto status = p.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p.text(stream::err);
  // The prompt alone shows only that the name was accepted as the port; the ready line shows that
  // the cycle got further with the device behind the link.
  EXPECT_NE(p.text(stream::out).find(texts::ready_line), std::string::npos);
}

} // namespace
