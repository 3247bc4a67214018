// Several ports in one run, through the built binary, against eight simulated devices
// that keep to the line time (128 and 256 bytes, 4800 and 9600 baud): the table of
// devices and its round trip, a run among faulty devices (silent, hung up in the middle
// of a write, a byte misread once), files named by port and call sign, the refusals
// that come before any port is opened, and an interrupt during the writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"
#include "tests/harness.h"
#include "tests/helpers.h"

namespace {

using namespace std::chrono_literals;
using harness::stream;
using helpers::bytes;
using helpers::write_file;

// The call sign's bytes: 7 to 12 and the SSID byte 13.
constexpr int call_first = 7;
constexpr int call_last = 13;

struct kind {
  int size;
  int speed;
};

// Four kinds, twice: every mix of size and speed.
const kind eight[] = {{256, 4800}, {128, 4800}, {256, 9600}, {128, 9600},
                      {256, 4800}, {128, 9600}, {256, 4800}, {256, 9600}};

// Simulated devices on links named d0, d1, ... in a folder of their own.
struct bench_of_devices {
  harness::temp_dir dir;
  std::vector<std::unique_ptr<sim::device>> devices;
  std::vector<std::string> ports;

  explicit bench_of_devices(std::vector<sim::options> opts) {
    for (size_t i = 0; i < opts.size(); ++i) {
      opts[i].link = dir / ("d" + std::to_string(i));
      opts[i].line_time = true;
      devices.push_back(std::make_unique<sim::device>(opts[i]));
      ports.push_back(opts[i].link);
    }
  }
  sim::device& operator[](size_t i) { return *devices[i]; }
};

std::vector<sim::options> options_of(const std::vector<kind>& kinds) {
  std::vector<sim::options> o;
  for (const kind& k : kinds) {
    sim::options d;
    d.size = k.size;
    d.speed = k.speed;
    o.push_back(d);
  }
  return o;
}

struct result {
  int status = -1; // exit status; -1 when it did not exit
  int signal = 0;  // the signal that ended it
  std::string out, err;
};

result finish(harness::process& p) {
  const auto st = p.wait_exit(180s);
  result r;
  if (st && WIFEXITED(*st)) r.status = WEXITSTATUS(*st);
  if (st && WIFSIGNALED(*st)) r.signal = WTERMSIG(*st);
  r.out = p.text(stream::out);
  r.err = p.text(stream::err);
  return r;
}

result run(const std::vector<std::string>& args) {
  harness::process p(PINFINCH_BIN, args);
  p.close_stdin();
  return finish(p);
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The summary's row for port: the line of standard error that begins with it and two
// blanks (the program's other lines about it have ": " after it).
std::string summary_row(const std::string& err, const std::string& port) {
  for (const std::string& l : harness::lines(err))
    if (l.starts_with(port + "  ")) return l;
  return "";
}

// The addresses written, from the device's record.
std::set<int> written(const sim::device& d) {
  std::set<int> at;
  for (const sim::event& e : d.events())
    if (e.kind == sim::event_kind::write) at.insert(e.addr);
  return at;
}

std::set<int> differing(const bytes& a, const bytes& b) {
  std::set<int> at;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) at.insert(static_cast<int>(i));
  return at;
}

// The CSV's rows, split at CR LF (none of these cells holds a line end).
std::vector<std::string> rows_of(const std::string& csv) {
  std::vector<std::string> rows;
  size_t start = 0;
  for (size_t at; (at = csv.find("\r\n", start)) != std::string::npos; start = at + 2)
    rows.push_back(csv.substr(start, at - start));
  EXPECT_EQ(start, csv.size()) << "the table does not end with CR LF";
  return rows;
}

const std::string header =
    "port,call,path,proportional-pathing,beacon-interval,txdelay,symbol-table,symbol,comment,"
    "comment-interval,status,gps-config,slow-rate,slow-speed,fast-rate,fast-speed,course-speed,"
    "altitude,error";

// The built-in sample's row as --get --csv gives it: the status text on 256-byte
// devices alone.
std::string sample_row(const std::string& port, int size, const std::string& call = "N0CALL-9") {
  return port + "," + call + ",new-n,off,0,25,/,>,Test beacon,10," +
         (size == 256 ? "On the road" : "") + ",@NC10000100\\r\\n,30,5,60,60,on,off,";
}

// The processes whose command line has one of ports as an argument.
std::vector<pid_t> naming_a_port(const std::vector<std::string>& ports) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(entry.path() / "cmdline");
    for (std::string arg; std::getline(f, arg, '\0');)
      if (std::find(ports.begin(), ports.end(), arg) != ports.end()) {
        found.push_back(std::stoi(name));
        break;
      }
  }
  return found;
}

// Sends sig to the program and to each of its children once, as a terminal's Ctrl-C
// reaches every process of the foreground group. The Windows program under Wine is a
// child of tests/wine/pinfinch, which hands the signal on to it; Wine starts the
// program's own children outside that tree (init is their parent), so they are found by
// the ports their command lines name, as a Windows console's Ctrl-C reaches every
// process of the console.
void interrupt_group(pid_t parent, int sig, const std::vector<std::string>& ports) {
  std::ifstream f("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                  "/children");
  std::vector<pid_t> children;
  for (pid_t c; f >> c;)
    children.push_back(c);
  if (harness::windows_program) {
    const std::vector<pid_t> wrapped = children;
    children.clear();
    for (pid_t c : naming_a_port(ports))
      if (c != parent && std::find(wrapped.begin(), wrapped.end(), c) == wrapped.end())
        children.push_back(c);
  }
  for (pid_t c : children)
    ::kill(c, sig);
  ::kill(parent, sig);
}

TEST(fleet, the_table_of_devices_goes_round_through_a_spreadsheet_and_writes_only_the_changes) {
  bench_of_devices b(options_of({std::begin(eight), std::end(eight)}));
  const result got = run(with({"--quiet", "--get", "--csv"}, b.ports));
  ASSERT_EQ(got.status, 0) << got.err;
  std::vector<std::string> table = rows_of(got.out);
  ASSERT_EQ(table.size(), 9u) << got.out;
  EXPECT_EQ(table[0], header);
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(table[i + 1], sample_row(b.ports[i], eight[i].size));

  // One call sign changed in every row, as in a spreadsheet, and the table applied.
  std::vector<bytes> before;
  std::string edited = table[0] + "\r\n";
  for (size_t i = 0; i < 8; ++i) {
    before.push_back(b[i].eeprom());
    b[i].clear_record();
    table[i + 1] = sample_row(b.ports[i], eight[i].size, "K1AB-" + std::to_string(i + 1));
    edited += table[i + 1] + "\r\n";
  }
  const std::string fleet = b.dir / "fleet.csv";
  write_file(fleet, edited);
  const result applied = run({"--quiet", "--apply", fleet});
  ASSERT_EQ(applied.status, 0) << applied.err;
  for (size_t i = 0; i < 8; ++i) {
    const bytes after = b[i].eeprom();
    const std::set<int> changed = differing(before[i], after);
    EXPECT_FALSE(changed.empty()) << b.ports[i];
    EXPECT_EQ(written(b[i]), changed) << b.ports[i] << ": only the bytes that differ are written";
    EXPECT_GE(*changed.begin(), call_first) << b.ports[i];
    EXPECT_LE(*changed.rbegin(), call_last) << b.ports[i];
    EXPECT_EQ(applied.out.find(b.ports[i] + ": call: N0CALL-9 -> K1AB-" + std::to_string(i + 1) +
                               "\n") != std::string::npos,
              true)
        << applied.out;
    EXPECT_NE(summary_row(applied.err, b.ports[i]).find("written"), std::string::npos)
        << applied.err;
    helpers::expect_released(b[i]);
  }
  const result again = run(with({"--quiet", "--get", "--csv"}, b.ports));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, edited);
}

TEST(fleet, a_silent_and_a_hung_up_device_fail_alone_and_are_named_with_their_reason) {
  std::vector<sim::options> o = options_of({std::begin(eight), std::end(eight)});
  o[4].fault.flip_once_at = call_first; // the one that misreads a byte once
  o[6].fault.silent = true;
  bench_of_devices b(o);
  const std::string club = b.dir / "club.conf";
  // A comment new in almost every byte: the write of the hung-up device has some forty
  // bytes to go when it is pulled out.
  const std::string comment = "Club net Mondays 20:00 on 145.500 MHz";
  write_file(club, "comment = " + comment + "\nbeacon-interval = 15\n");
  harness::process p(PINFINCH_BIN, with({"--apply", club}, b.ports));
  p.close_stdin();
  // Pulled out at its second write: in the middle of the comment's bytes.
  ASSERT_TRUE(b[7].wait_until(
      [](const sim::device& d) { return helpers::count_kind(d, sim::event_kind::write) >= 2; },
      60s));
  b[7].hangup();
  const result r = finish(p);
  EXPECT_EQ(r.status, 1) << r.err;
  for (size_t i : {0, 1, 2, 3, 4, 5}) {
    const bytes e = b[i].eeprom();
    // Bit 7 of bytes 32 and 33 holds the comment's marker bits.
    std::string held(e.begin() + 32, e.begin() + 32 + static_cast<long>(comment.size()) + 1);
    held[0] = static_cast<char>(held[0] & 0x7F);
    held[1] = static_cast<char>(held[1] & 0x7F);
    EXPECT_EQ(held, comment + '\0') << b.ports[i];
    EXPECT_EQ(e[28], 15) << b.ports[i];
    const std::string row = summary_row(r.err, b.ports[i]);
    EXPECT_NE(row.find("written"), std::string::npos) << row;
    EXPECT_NE(row.find(", verified"), std::string::npos) << row;
    EXPECT_NE(r.out.find(b.ports[i] + ": comment: Test beacon -> " + comment + "\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_NE(summary_row(r.err, b.ports[4]).find("N0CALL-9"), std::string::npos)
      << "the call sign misread once is read again for the summary\n"
      << r.err;
  EXPECT_NE(summary_row(r.err, b.ports[6]).find("failed: No programmable Pinfinch found"),
            std::string::npos)
      << r.err;
  EXPECT_NE(summary_row(r.err, b.ports[7]).find("failed: "), std::string::npos) << r.err;
  EXPECT_EQ(harness::lines(r.err).back(), "2 of 8 ports failed: " + b.ports[6] + ", " + b.ports[7]);
  // Standard output holds only data, each line after its port.
  for (const std::string& l : harness::lines(r.out))
    EXPECT_TRUE(std::any_of(b.ports.begin(), b.ports.end(), [&](const std::string& port) {
      return l.starts_with(port + ": ");
    })) << l;
}

TEST(fleet, files_named_by_call_sign_are_saved_and_restored_each_onto_its_own_device) {
  const std::vector<kind> kinds = {{256, 4800}, {128, 9600}, {256, 9600}};
  bench_of_devices b(options_of(kinds));
  const std::vector<std::string> calls = {"K1AAA-1", "K1BBB-2", "K1CCC-3"};
  for (size_t i = 0; i < 3; ++i)
    ASSERT_EQ(run({"--quiet", "--set", "call=" + calls[i], b.ports[i]}).status, 0);
  std::vector<bytes> saved;
  for (size_t i = 0; i < 3; ++i)
    saved.push_back(b[i].eeprom());
  const std::string pattern = b.dir / "{call}.hex";
  const result s = run(with({"--quiet", "--save", pattern}, b.ports));
  ASSERT_EQ(s.status, 0) << s.err;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::filesystem::exists(b.dir / (calls[i] + ".hex"))) << calls[i] << "\n" << s.err;
    EXPECT_NE(s.out.find(b.ports[i] + ": Saved " + std::to_string(kinds[i].size) + " bytes to " +
                         b.dir / (calls[i] + ".hex") + "\n"),
              std::string::npos)
        << s.out;
  }
  // Standard output holds the saves' lines alone: the call signs read first are not data.
  EXPECT_EQ(harness::lines(s.out).size(), 3u) << s.out;

  // Every device changed, one file gone: the other two come back, that one fails alone.
  for (size_t i = 0; i < 3; ++i)
    ASSERT_EQ(run({"--quiet", "--set", "comment=changed", b.ports[i]}).status, 0);
  std::filesystem::remove(b.dir / "K1BBB-2.hex");
  const result r = run(with({"--quiet", "--restore", pattern}, b.ports));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(helpers::diff(b[0].eeprom(), saved[0]), "");
  EXPECT_EQ(helpers::diff(b[2].eeprom(), saved[2]), "");
  EXPECT_NE(b[1].eeprom(), saved[1]);
  EXPECT_NE(summary_row(r.err, b.ports[1]).find("failed: "), std::string::npos) << r.err;
  EXPECT_EQ(harness::lines(r.err).back(), "1 of 3 ports failed: " + b.ports[1]);
}

TEST(fleet, two_devices_that_would_share_a_file_are_both_refused_before_either_is_written) {
  bench_of_devices b(options_of({{256, 4800}, {128, 4800}, {256, 4800}}));
  ASSERT_EQ(run({"--quiet", "--set", "call=K2ZZZ-1", b.ports[2]}).status, 0);
  const std::string pattern = b.dir / "{call}.bin";
  const result r = run(with({"--quiet", "--save", pattern}, b.ports));
  EXPECT_EQ(r.status, 1) << r.err;
  // Devices 0 and 1 both hold the sample's N0CALL-9.
  EXPECT_FALSE(std::filesystem::exists(b.dir / "N0CALL-9.bin"));
  EXPECT_TRUE(std::filesystem::exists(b.dir / "K2ZZZ-1.bin")) << r.err;
  for (size_t i : {0, 1})
    EXPECT_NE(summary_row(r.err, b.ports[i]).find("same file"), std::string::npos) << r.err;
}

TEST(fleet, a_port_whose_name_holds_a_pattern_word_puts_it_in_the_file_name_as_it_stands) {
  bench_of_devices b(options_of({{256, 4800}, {128, 4800}}));
  const std::string link = b.dir / "dev{call}";
  std::filesystem::create_symlink(b.ports[0], link);
  const result r = run({"--quiet", "--save", b.dir / "{port}-{call}.hex", link, b.ports[1]});
  ASSERT_EQ(r.status, 0) << r.err;
  // The port's name with "/" made "_" and the leading "_" dropped; both hold N0CALL-9.
  std::string name = link.substr(1);
  std::replace(name.begin(), name.end(), '/', '_');
  EXPECT_TRUE(std::filesystem::exists(b.dir / (name + "-N0CALL-9.hex"))) << r.out << r.err;
}

struct refusal {
  const char* name;
  std::vector<std::string> args; // D0, D1 stand for the ports, LINK for a link to D0,
                                 // TABLE for the table's path
  std::string table;             // the table of devices, when there is one
  std::string says;
};

// Runs each case against two devices on d0 and d1 and a link to d0: status 2, the
// message, and no byte to either device.
void expect_refused(const std::vector<refusal>& cases) {
  bench_of_devices b(options_of({{256, 4800}, {128, 4800}}));
  const std::string link = b.dir / "link";
  std::filesystem::create_symlink(b.ports[0], link);
  const std::string table = b.dir / "table.csv";
  // One pass from left to right: a path put in is not searched again, since the folder's
  // random name may hold a word itself (a folder called ...D1... took the search round
  // for ever).
  const auto fill = [&](const std::string& s) {
    const std::pair<std::string, std::string> words[] = {
        {"LINK", link}, {"D0", b.ports[0]}, {"D1", b.ports[1]}, {"TABLE", table}};
    std::string filled;
    for (size_t at = 0; at < s.size();) {
      const auto word = std::find_if(std::begin(words), std::end(words), [&](const auto& w) {
        return s.compare(at, w.first.size(), w.first) == 0;
      });
      if (word == std::end(words)) {
        filled += s[at++];
        continue;
      }
      filled += word->second;
      at += word->first.size();
    }
    return filled;
  };
  for (const refusal& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : c.args)
      args.push_back(fill(a));
    write_file(table, fill(c.table));
    const result r = run(args);
    EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(fill(c.says)), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(helpers::count_kind(b[i], sim::event_kind::wake), 0) << "a port was opened";
}

TEST(fleet, every_refusal_comes_with_status_2_before_any_port_is_opened) {
  expect_refused({
      {"port_twice", {"--get", "call", "D0", "D1", "D0"}, "", "port 'D0' given twice"},
      {"ports_beside_a_table",
       {"--apply", "TABLE", "D0"},
       "port,call\r\nD1,K1A\r\n",
       "names its ports: no PORT beside it"},
      {"unknown_key",
       {"--apply", "TABLE"},
       "port,call,colour\r\nD0,K1A,red\r\n",
       "row 1, column 3: no setting 'colour'"},
      {"bad_value",
       {"--apply", "TABLE"},
       "port,call,txdelay\r\nD0,K1A,25\r\nD1,K1B,x\r\n",
       "row 3, column 3: "},
      {"port_twice_in_the_table",
       {"--apply", "TABLE"},
       "port,call\r\nD0,K1A\r\nD0,K1B\r\n",
       "row 3: port 'D0' given twice"},
      {"unclosed_quote",
       {"--apply", "TABLE"},
       "port,comment\r\nD0,\"Club\r\n",
       "a quoted cell that does not close"},
      {"save_without_pattern", {"--save", "one.hex", "D0", "D1"}, "", "needs {port} or {call}"},
      {"bad_set_on_several", {"--set", "txdelay=x", "D0", "D1"}, "", "--set: "},
      {"csv_without_get", {"--csv", "--set", "txdelay=3", "D0"}, "", "--csv goes with --get"},
      {"each_without_apply", {"--each", "TABLE", "--get", "D0"}, "", "--each goes with --apply"},
      {"no_jobs", {"--jobs", "0", "--get", "call", "D0", "D1"}, "", "'--jobs' takes a number"},
  });
}

TEST(fleet_links, a_link_and_its_target_are_one_device_on_the_command_line_and_in_a_table) {
  expect_refused({
      {"link_and_target", {"--set", "txdelay=30", "D0", "LINK"}, "", "are one device"},
      {"link_in_the_table",
       {"--apply", "TABLE"},
       "port,call\r\nD0,K1A\r\nLINK,K1B\r\n",
       "row 3: port 'LINK' is the device of 'D0'"},
  });
}

TEST(fleet, an_interrupt_lets_the_writes_under_way_finish_and_begins_no_other_port) {
  bench_of_devices b(options_of({{256, 4800}, {256, 4800}, {256, 4800}, {256, 4800}}));
  const std::string comment = "An evening of trackers, all of them";
  // With the status text too, each write takes over a second at 4800 baud: both run
  // when the interrupt comes, however far apart the two started.
  const std::string status(100, 's');
  harness::process p(
      PINFINCH_BIN,
      with({"--jobs", "2", "--set", "comment=" + comment, "status=" + status}, b.ports));
  p.close_stdin();
  for (size_t i : {0, 1})
    ASSERT_TRUE(b[i].wait_until(
        [](const sim::device& d) { return helpers::count_kind(d, sim::event_kind::write) >= 1; },
        60s));
  interrupt_group(p.pid(), SIGINT, b.ports);
  const result r = finish(p);
  EXPECT_EQ(r.signal, SIGINT) << r.err;
  for (size_t i : {0, 1}) {
    const bytes e = b[i].eeprom();
    EXPECT_EQ(std::string(e.begin() + 32, e.begin() + 32 + static_cast<long>(comment.size())),
              comment)
        << b.ports[i] << ": the write under way was finished";
    EXPECT_EQ(std::string(e.begin() + 128, e.begin() + 128 + static_cast<long>(status.size())),
              status)
        << b.ports[i] << ": the write under way was finished";
    EXPECT_NE(summary_row(r.err, b.ports[i]).find("written"), std::string::npos) << r.err;
    helpers::expect_released(b[i]);
  }
  EXPECT_EQ(harness::lines(r.err).back(), "Interrupted: 2 of 4 ports written and verified; not "
                                          "started: " +
                                              b.ports[2] + ", " + b.ports[3]);
  for (size_t i : {2, 3}) {
    EXPECT_EQ(helpers::count_kind(b[i], sim::event_kind::wake), 0) << b.ports[i];
    EXPECT_NE(summary_row(r.err, b.ports[i]).find("not started (interrupted)"), std::string::npos)
        << r.err;
  }
}

} // namespace

// A second interrupt stops each port's write between two bytes, and each port reports,
// on its own lines, the byte it stopped at, as a run on one port does.
TEST(fleet, a_second_interrupt_stops_every_write_between_two_bytes_each_with_its_report) {
  bench_of_devices b(options_of({{256, 4800}, {256, 4800}}));
  const bytes before = b[0].eeprom();
  const std::string comment = "An evening of trackers, all of them";
  const std::string status(100, 's');
  harness::process p(PINFINCH_BIN,
                     with({"--set", "comment=" + comment, "status=" + status}, b.ports));
  p.close_stdin();
  // Past the comment (32 up) and into the status text (128 up), with about 90 bytes, most
  // of a second of line time, still to go.
  for (size_t i : {0, 1})
    ASSERT_TRUE(b[i].wait_until(
        [](const sim::device& d) { return helpers::count_kind(d, sim::event_kind::write) >= 45; },
        60s));
  interrupt_group(p.pid(), SIGINT, b.ports);
  ASSERT_TRUE(p.wait_for(stream::err, "Interrupted: finishing the write-back", 2, 60s))
      << p.text(stream::err);
  interrupt_group(p.pid(), SIGINT, b.ports);
  const result r = finish(p);
  EXPECT_EQ(r.signal, SIGINT) << r.err;
  for (size_t i : {0, 1}) {
    SCOPED_TRACE(b.ports[i]);
    const std::set<int> at = written(b[i]);
    ASSERT_FALSE(at.empty());
    const int stop = *at.rbegin() + 1;
    EXPECT_GT(stop, 128);
    EXPECT_LT(stop, 228) << "the write ran to its end";
    const bytes e = b[i].eeprom();
    EXPECT_EQ(std::string(e.begin() + 128, e.begin() + stop), std::string(stop - 128, 's'));
    EXPECT_EQ(bytes(e.begin() + stop, e.end()), bytes(before.begin() + stop, before.end()))
        << "a byte above the one reported was written";
    const std::string n = std::to_string(stop);
    EXPECT_NE(r.err.find(b.ports[i] +
                         ": Error writing eeprom: stopped by a second interrupt at "
                         "byte " +
                         n + " of 256: the bytes below " + n +
                         " are new, the rest as they were; run the same command again to write "
                         "the rest\n"),
              std::string::npos)
        << r.err;
    helpers::expect_released(b[i]);
  }
  EXPECT_EQ(harness::lines(r.err).back(), "Interrupted: 0 of 2 ports written and verified; not "
                                          "written: " +
                                              b.ports[0] + ", " + b.ports[1]);
}
