// pinfinch-bench: the program's figures against the serial line's own limit.
//
// A whole run is the unit. Every figure is taken over a real pseudo-terminal with
// the simulated device on its master side:
//   - the link's cost per exchange with a device that answers at once, in-process;
//   - whole-image transfers of a 256-byte device with the device keeping to the
//     line time at 4800 and 9600 baud, in-process, divided by that line time, with
//     the device's own lateness beside the ratio;
//   - the time from the Enter at the connect prompt to the end of the first listing,
//     through the built program;
//   - the processor time the built program uses while it searches for a device that
//     never answers, as a share of the wall time;
//   - the peak resident memory of a whole session of the built program;
//   - whole-image transfers through a simulated USB adapter's latency timer (0, 1 and
//     16 ms) at both speeds, against the line time and the model of line time plus
//     latency per exchange;
//   - every one-shot command that reaches the device, through the built program, with
//     the device keeping to the line time at 4800 and 9600 baud: from the start of the
//     program to the end of its closing leave sequence on the line, against the floor,
//     the line time of the bytes that must cross the line for it;
//   - --apply of a club's settings file onto eight devices at 4800 baud in one run (each
//     port in parallel) against the same onto one of them, side by side.
// The link's transfers are taken in turn with a bare stop-and-wait loop over the
// same line (one write, one blocking read per exchange): what the bare loop takes
// is the floor that the pseudo-terminal, the kernel and the simulated device set on
// this machine, and the difference is what the link itself adds.
//
// Nothing here asserts a time: the figures are printed beside their targets.
//
//   pinfinch-bench            the full run (about three minutes)
//   pinfinch-bench --brief    a short run that only shows the benchmark still works
//                             (also BENCH_BRIEF=1); BENCH_LOG=1 logs the devices
//   pinfinch-bench --commands [--program PATH]
//                             the one-shot commands alone, of the pinfinch at PATH
//                             (default: the one built with the benchmark), so that
//                             another build of it can be measured the same way
//   pinfinch-bench --network  the ports over the network alone: whole transfers and every
//                             one-shot command over RFC 2217 through a ser2net of its own
//                             on the loopback interface, beside the same on the local
//                             pseudo-terminal, and a device 50 ms late behind it
//   pinfinch-bench --fleet    the run on eight devices against one, alone: the eight on
//                             local pseudo-terminals and through one ser2net of its own
#include "image/image.h"
#include "link/protocol.h"
#include "sim/sim.h"
#include "tests/harness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Line protocol sizes: a read request is two bytes and a one-byte reply, a write
// request three bytes and a one-byte echo; ten bit times a byte.
constexpr int read_bytes_per_exchange = 3;
constexpr int write_bytes_per_exchange = 4;
constexpr int bits_per_byte = 10;
constexpr int large_device = layout::large_size;
constexpr int small_device = layout::small_size;
constexpr int attempts_per_search = 11; // the cycle's handshake attempts

// Targets of the figures.
constexpr double target_ratio = 1.02;
constexpr double target_exchange_us = 50;
constexpr double target_cpu_share = 0.01;
constexpr double target_rss_kib = 4096;

struct settings {
  bool brief = false;
  int instant_calls = 200; // whole-image transfers per instant figure
  int line_runs = 3;       // transfers per speed and direction
  int listing_runs = 5;    // sessions for the first-listing figure
  int search_attempts = attempts_per_search;
  std::vector<int> speeds = {4800, 9600};      // of the line-time transfers
  std::vector<int> latencies = {0, 1, 16, 40}; // of the adapter's timer, in ms
  int adapter_runs = 1;                        // transfers per speed, direction and latency
  int command_runs = 3;                        // runs of each one-shot command per speed
  bool commands_only = false;                  // --commands: the one-shot commands alone
  bool network_only = false;                   // --network: the network figures alone
  bool fleet_only = false;                     // --fleet: eight devices against one alone
  int fleet_runs = 3;                          // runs of each, eight and one
  std::string program = PINFINCH_BIN;          // the pinfinch the built-program figures run
};

// The pinfinch that the figures through the built program run: settings::program.
std::string program_under_test = PINFINCH_BIN;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

double seconds(clock_type::duration d) {
  return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double largest(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// --- In-process: the link against the device ---------------------------------------

// A simulated device of size bytes; BENCH_LOG=1 has it describe what it does.
sim::options device_of(int size) {
  sim::options o;
  o.size = size;
  const char* log = std::getenv("BENCH_LOG");
  o.log = log != nullptr && *log != '\0' && std::strcmp(log, "0") != 0;
  return o;
}

// The simulated device's sample configuration, as set_eeprom takes it.
std::vector<uint8_t> bytes_of_sample() {
  const auto b = sim::builtin_image();
  return std::vector<uint8_t>(b.begin(), b.end());
}

// The port in programming mode and the image the transfers move; the device is
// released when it goes.
struct link_session {
  serial_port port;
  image img;
};

// Opens port (the device's, or a server in front of it) at the given speed and brings it
// into programming mode.
void connect(const std::string& port, int speed, link_session& l) {
  opening o = init_serial(port.c_str(), speed);
  if (!o.port.is_open()) fail("cannot open " + port + ": " + std::strerror(errno) + " " + o.reason);
  l.port = std::move(o.port);
  device_identity id;
  if (enter_programming(l.port, id) != handshake::programming)
    fail("the simulated device did not enter programming mode");
  if (id.size != large_device) fail("the simulated device is not a 256-byte device");
  l.img = image(id.size);
}

void transfer(link_session& l, bool write) {
  int r = write ? write_eeprom(l.port, l.img, nullptr) : read_eeprom(l.port, l.img);
  if (r != 0)
    fail(std::string(write ? "write_eeprom" : "read_eeprom") + " failed: " + std::strerror(errno));
}

// The same exchanges as a bare stop-and-wait loop: one write of the request, one
// blocking read of the reply, nothing else. What it takes is the floor that the
// pseudo-terminal, the kernel's wake-ups and the simulated device set together;
// what the link takes beyond it is the link's own.
void bare_transfer(link_session& l, bool write) {
  const int fd = static_cast<int>(l.port.handle());
  // The link opens the port non-blocking and bounds every wait itself; the bare loop
  // blocks in its read, so the port is made blocking for it and put back after.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
    fail(std::string("bare loop: fcntl: ") + std::strerror(errno));
  for (int a = 0; a < l.img.size(); ++a) {
    const uint8_t req[] = {static_cast<uint8_t>(write ? 'W' : 'R'), static_cast<uint8_t>(a),
                           l.img[a]};
    const size_t n = write ? 3 : 2;
    if (::write(fd, req, n) != static_cast<ssize_t>(n))
      fail(std::string("bare request: ") + std::strerror(errno));
    uint8_t reply;
    if (::read(fd, &reply, 1) != 1) fail(std::string("bare reply: ") + std::strerror(errno));
  }
  if (fcntl(fd, F_SETFL, flags) < 0) fail(std::string("bare loop: fcntl: ") + std::strerror(errno));
}

void run_transfer(link_session& l, bool write, bool bare) {
  if (bare)
    bare_transfer(l, write);
  else
    transfer(l, write);
}

// Figures of one kind of transfer, the link's and the bare loop's side by side.
struct paired {
  std::vector<double> link;
  std::vector<double> bare;
  std::vector<double> sim_late; // line time only: the device's lateness / line time
  double worst_late_us = 0;
};

// Microseconds per exchange, batches of whole-image transfers, the link's and the
// bare loop's taken in turn so that both see the same machine.
paired time_instant(link_session& l, bool write, int calls) {
  const int batches = std::max(1, std::min(10, calls));
  const int per_batch = std::max(1, calls / batches);
  transfer(l, write); // warm caches and the device's thread
  paired f;
  for (int b = 0; b < batches; ++b) {
    for (bool bare : {false, true}) {
      const auto t0 = clock_type::now();
      for (int i = 0; i < per_batch; ++i)
        run_transfer(l, write, bare);
      const double us = seconds(clock_type::now() - t0) * 1e6 / (per_batch * l.img.size());
      (bare ? f.bare : f.link).push_back(us);
    }
  }
  return f;
}

struct instant_figures {
  paired read;
  paired write;
};

instant_figures measure_instant(const settings& s) {
  sim::options o = device_of(large_device);
  sim::device d(o);
  link_session l;
  connect(d.slave_path(), 9600, l);
  instant_figures f{time_instant(l, false, s.instant_calls),
                    time_instant(l, true, s.instant_calls)};
  return f;
}

double line_seconds(int speed, bool write) {
  const int per = write ? write_bytes_per_exchange : read_bytes_per_exchange;
  return static_cast<double>(large_device * per * bits_per_byte) / speed;
}

struct line_figures {
  int speed;
  bool write;
  paired ratio; // measured time / line time
};

// Whole-image transfers against a device that keeps to the line time, the link's
// and the bare loop's in turn.
line_figures measure_line(const settings& s, int speed, bool write) {
  sim::options o = device_of(large_device);
  o.speed = speed;
  o.line_time = true;
  sim::device d(o);
  link_session l;
  connect(d.slave_path(), speed, l);
  const double line_s = line_seconds(speed, write);
  line_figures f{speed, write, {}};
  for (int i = 0; i < s.line_runs; ++i) {
    for (bool bare : {false, true}) {
      const auto late0 = d.total_lateness();
      const auto t0 = clock_type::now();
      run_transfer(l, write, bare);
      const double ratio = seconds(clock_type::now() - t0) / line_s;
      (bare ? f.ratio.bare : f.ratio.link).push_back(ratio);
      if (!bare) f.ratio.sim_late.push_back(seconds(d.total_lateness() - late0) / line_s);
    }
  }
  f.ratio.worst_late_us = static_cast<double>(d.worst_lateness().count());
  l.port.release();
  return f;
}

// --- Through a USB adapter's latency timer -----------------------------------------

// The model of one exchange through an adapter: its line time, then the latency
// timer's wait before the reply byte is handed over.
double model_seconds(int speed, bool write, int latency_ms) {
  return line_seconds(speed, write) + large_device * latency_ms / 1e3;
}

struct adapter_figure {
  int speed;
  bool write;
  int latency_ms;
  double seconds; // median of the transfers
  int window_ms;  // the quiet window the link chose for the line
};

// Whole-image transfers against a device that keeps to the line time and whose
// replies reach the port latency_ms after they were due.
adapter_figure measure_adapter(const settings& s, int speed, bool write, int latency_ms) {
  sim::options o = device_of(large_device);
  o.speed = speed;
  o.line_time = true;
  o.latency_ms = latency_ms;
  sim::device d(o);
  link_session l;
  connect(d.slave_path(), speed, l);
  std::vector<double> took;
  for (int i = 0; i < s.adapter_runs; ++i) {
    const auto t0 = clock_type::now();
    transfer(l, write);
    took.push_back(seconds(clock_type::now() - t0));
  }
  const int window = transfer_window_ms(l.port);
  l.port.release();
  return {speed, write, latency_ms, median(took), window};
}

// --- Through the built program ------------------------------------------------------

const char* const connect_prompt = "and press Enter\n";
const char* const choice_prompt = "Type your choice and press Enter (? for help): ";
const char* const searching = "Putting Pinfinch in programming mode...";
const char* const not_found = "No programmable Pinfinch found";
const char* const reading = "Reading current eeprom contents...";

void expect(const harness::process& p, const char* needle, int count,
            std::chrono::milliseconds timeout = harness::default_timeout) {
  if (!p.wait_for(harness::stream::out, needle, count, timeout))
    fail(std::string("pinfinch never printed \"") + needle + "\" (" + std::to_string(count) +
         "); it printed:\n" + p.text(harness::stream::out) + p.text(harness::stream::err));
}

clock_type::time_point when(const harness::process& p, const char* needle, int count = 1) {
  auto t = p.appeared(harness::stream::out, needle, count);
  if (!t) fail(std::string("no time for \"") + needle + "\"");
  return *t;
}

// Processor time of a running process in nanoseconds: the scheduler's own count
// when the kernel keeps it, else utime + stime in clock ticks.
long long cpu_ns(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  if (f >> ns) return ns;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; utime and stime are fields 14 and 15, the
  // 12th and 13th after the closing parenthesis.
  const size_t paren = all.rfind(')');
  if (paren == std::string::npos) fail("no /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(all.substr(paren + 1));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stoll(field);
  const long hz = sysconf(_SC_CLK_TCK);
  return ticks * 1'000'000'000LL / (hz > 0 ? hz : 100);
}

// Kibibytes of a /proc/PID/status line such as "VmHWM:    1234 kB".
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::atol(line.c_str() + key.size() + 1);
  fail("no " + key + " in /proc/" + std::to_string(pid) + "/status");
}

void finish(harness::process& p) {
  p.close_stdin();
  auto st = p.wait_exit();
  if (!st) fail("pinfinch did not end at the end of its input");
}

struct listing_run {
  double handshake_ms; // Enter to "Reading current eeprom contents..."
  double total_ms;     // Enter to the choice prompt after the listing
};

// Enter at the connect prompt to the end of the first listing, with a device that
// answers at once; the session then ends at the end of input.
listing_run first_listing(int size) {
  sim::options o = device_of(size);
  sim::device d(o);
  harness::process p(program_under_test, {d.slave_path()});
  expect(p, connect_prompt, 1);
  const auto t0 = clock_type::now();
  p.send("");
  expect(p, choice_prompt, 1);
  listing_run r{seconds(when(p, reading) - t0) * 1e3, seconds(when(p, choice_prompt) - t0) * 1e3};
  finish(p);
  return r;
}

struct search_figures {
  int attempts;
  double wall_s;
  double cpu_ms;
};

// The search for a device that never answers: Enter, then the given number of
// handshake attempts, each one sent and timed out.
search_figures measure_search(int attempts) {
  sim::options o = device_of(large_device);
  o.fault.silent = true;
  sim::device d(o);
  harness::process p(program_under_test, {d.slave_path()});
  expect(p, connect_prompt, 1);
  const long long cpu0 = cpu_ns(p.pid());
  const auto t0 = clock_type::now();
  p.send("");
  // Each attempt takes a little over two seconds; the last one's report comes once
  // the port has been given back, and the program then sleeps before the next cycle.
  // A shorter search ends where the attempt after the last one measured begins.
  const bool whole = attempts == attempts_per_search;
  const char* end = whole ? not_found : searching;
  const int end_count = whole ? attempts : attempts + 1;
  expect(p, end, end_count, std::chrono::milliseconds(attempts * 3000 + 10000));
  const long long cpu1 = cpu_ns(p.pid());
  const auto t1 = when(p, end, end_count);
  p.kill();
  return {attempts, seconds(t1 - t0), static_cast<double>(cpu1 - cpu0) / 1e6};
}

struct change_figures {
  double first_s; // the cycle's first change: its second read, then the write-back
  double later_s; // a later change: the write-back alone
};

// From the value line to the next choice prompt, for the first change of a cycle and a
// later one, with a device that keeps to the line at 4800 baud.
change_figures measure_changes() {
  sim::options o = device_of(large_device);
  o.line_time = true;
  sim::device d(o);
  harness::process p(program_under_test, {d.slave_path()});
  expect(p, connect_prompt, 1);
  p.send("");
  expect(p, choice_prompt, 1, std::chrono::seconds(30));
  change_figures f{};
  for (int k = 0; k < 2; ++k) {
    p.send("4");
    const auto t0 = clock_type::now();
    p.send(k == 0 ? "33" : "34");
    expect(p, choice_prompt, k + 2, std::chrono::seconds(30));
    (k == 0 ? f.first_s : f.later_s) = seconds(when(p, choice_prompt, k + 2) - t0);
  }
  finish(p);
  return f;
}

// A whole session: connect, listing, one change written back, a reread, the help
// screen; the peak resident memory is read just before the end of input.
long measure_session_rss() {
  sim::options o = device_of(large_device);
  sim::device d(o);
  harness::process p(program_under_test, {d.slave_path()});
  expect(p, connect_prompt, 1);
  p.send("");
  expect(p, choice_prompt, 1);
  p.send("3");
  p.send("60");
  expect(p, choice_prompt, 2);
  p.send("0");
  expect(p, choice_prompt, 3);
  p.send("?");
  expect(p, "Press Enter to continue:", 1);
  p.send("");
  expect(p, choice_prompt, 4);
  const long hwm = status_kib(p.pid(), "VmHWM");
  finish(p);
  return hwm;
}

// --- One-shot commands through the built program --------------------------------------

// The bytes that must cross the line for any one-shot command: the leave sequence before
// the wake-up byte and the one at the end (160 bursts of "$GP" each), the wake-up byte
// and the five-byte identification of a 256-byte device.
constexpr int leave_sequence_bytes = 2 * leave_copies * 3;
constexpr int handshake_bytes = 2 * leave_sequence_bytes + 1 + ident_max;

// One command and the exchanges it must make: each read of an address that it needs
// twice (the second read that confirms the first), each write of a byte that differs
// and its read-back.
struct command_case {
  std::string name;
  std::vector<std::string> args; // before the port
  int reads;                     // read requests the floor counts
  int writes;                    // write requests the floor counts
};

double floor_seconds(const command_case& c, int speed) {
  const int bytes =
      handshake_bytes + c.reads * read_bytes_per_exchange + c.writes * write_bytes_per_exchange;
  return static_cast<double>(bytes * bits_per_byte) / speed;
}

struct command_figure {
  std::string name;
  int speed;
  double floor_s;
  double seconds; // median of the runs
  int reads, writes;
  int heard_reads, heard_writes; // what the device heard in the last run
};

// The files the commands take, in a folder of the run's own: the sample image the
// simulated device holds, the same with 12 bytes changed, and a settings file of two.
struct command_files {
  harness::temp_dir dir;
  std::string sample = dir / "sample.bin";
  std::string changed = dir / "changed.bin";
  std::string saved = dir / "saved.bin";
  std::string conf = dir / "two.conf";
  command_files() {
    const auto b = sim::builtin_image();
    std::string image(b.begin(), b.end());
    std::ofstream(sample, std::ios::binary) << image;
    for (const int a : {7, 13, 27, 29, 32, 71, 72, 127, 128, 200, 254, 255})
      image[static_cast<size_t>(a)] = static_cast<char>(image[static_cast<size_t>(a)] ^ 0x5A);
    std::ofstream(changed, std::ios::binary) << image;
    std::ofstream(conf) << "txdelay = 30\nsymbol = k\n";
  }
};

// Every one-shot command that reaches the device, on the simulated device's sample.
std::vector<command_case> command_cases(const command_files& f) {
  // The option byte the comment's marker bits follow and the comment as far as the
  // terminator of "Test beacon": 13 bytes; "Hello" and its terminator differ from it in 5.
  return {
      {"--get", {"--get"}, 2 * 256, 0},
      {"--get call", {"--get", "call"}, 2 * 7, 0},
      {"--save FILE", {"--save", f.saved}, 2 * 256, 0},
      {"--compare FILE", {"--compare", f.sample}, 2 * 256, 0},
      {"--restore FILE (held already)", {"--restore", f.sample}, 2 * 256, 0},
      {"--restore FILE (12 bytes differ)", {"--restore", f.changed}, 256 + 12 + 256, 12},
      {"--dry-run --restore FILE (12 bytes differ)",
       {"--dry-run", "--restore", f.changed},
       2 * 256,
       0},
      {"--set comment=Hello", {"--set", "comment=Hello"}, 2 * 13 + 5, 5},
      {"--set call=N0CALL-7", {"--set", "call=N0CALL-7"}, 2 * 7 + 1, 1},
      {"--apply FILE (2 settings)", {"--apply", f.conf}, 2 * 2 + 2, 2},
      {"--dry-run --set comment=Hello", {"--dry-run", "--set", "comment=Hello"}, 2 * 13, 0},
  };
}

// From the start of the program to the end of its closing leave sequence on the line:
// the simulated device hears every byte at the line's pace, so the program may have
// ended while its last bytes are still on their way, as on a real line.
double time_command(sim::device& d, const command_case& c, int speed, const std::string& port) {
  d.set_eeprom(bytes_of_sample());
  d.clear_record();
  std::vector<std::string> args = {"--quiet", "--speed", std::to_string(speed)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back(port);
  const auto t0 = clock_type::now();
  harness::process p(program_under_test, args);
  p.close_stdin();
  const auto st = p.wait_exit(std::chrono::seconds(60));
  if (!st || !WIFEXITED(*st) || WEXITSTATUS(*st) != 0)
    fail(c.name + " at " + std::to_string(speed) + " baud did not end with status 0:\n" +
         p.text(harness::stream::out) + p.text(harness::stream::err));
  const int leaves = 2 * leave_copies * 2; // the handshake's, and the closing one
  if (!d.wait_until(
          [&](const sim::device& s) {
            int n = 0;
            for (const sim::event& e : s.events())
              n += e.kind == sim::event_kind::leave ? 1 : 0;
            return n >= leaves && !s.programming();
          },
          std::chrono::seconds(10)))
    fail(c.name + ": the device never heard the closing leave sequence");
  return seconds(clock_type::now() - t0);
}

std::vector<command_figure> measure_commands(const settings& s) {
  const command_files files;
  std::vector<command_figure> out;
  for (int speed : s.speeds) {
    sim::options o = device_of(large_device);
    o.speed = speed;
    o.line_time = true;
    sim::device d(o);
    for (const command_case& c : command_cases(files)) {
      std::fprintf(stderr, "one-shot command, %d baud: %s, %d runs...\n", speed, c.name.c_str(),
                   s.command_runs);
      std::vector<double> took;
      for (int i = 0; i < s.command_runs; ++i)
        took.push_back(time_command(d, c, speed, d.slave_path()));
      const auto ev = d.events();
      int reads = 0, writes = 0;
      for (const sim::event& e : ev) {
        reads += e.kind == sim::event_kind::read ? 1 : 0;
        writes += e.kind == sim::event_kind::write ? 1 : 0;
      }
      out.push_back(
          {c.name, speed, floor_seconds(c, speed), median(took), c.reads, c.writes, reads, writes});
    }
  }
  return out;
}

// --- Several ports ------------------------------------------------------------------

constexpr int fleet_size = 8;
constexpr double target_fleet_ratio = 1.2;

struct fleet_figures {
  double one_s;         // median of the runs on one device
  double eight_s;       // median of the runs on eight, in one run of the program
  double slowest_one_s; // the slowest single run on one device
  double eight_net_s;   // median of the runs on the same eight through ser2net
  double one_net_s;     // median of the runs on the first of them alone through ser2net
};

// From the start of the program to the end of every device's closing leave sequence;
// ports[i] is the name (a pseudo-terminal or an address) of devices[i].
double time_apply(std::vector<std::unique_ptr<sim::device>>& devices,
                  const std::vector<std::string>& ports, const std::string& conf) {
  const size_t on = ports.size();
  std::vector<std::string> args = {"--quiet", "--apply", conf};
  for (size_t i = 0; i < on; ++i) {
    devices[i]->set_eeprom(bytes_of_sample());
    devices[i]->clear_record();
    args.push_back(ports[i]);
  }
  const auto t0 = clock_type::now();
  harness::process p(program_under_test, args);
  p.close_stdin();
  const auto st = p.wait_exit(std::chrono::seconds(120));
  if (!st || !WIFEXITED(*st) || WEXITSTATUS(*st) != 0)
    fail("--apply on " + std::to_string(on) + " devices did not end with status 0:\n" +
         p.text(harness::stream::out) + p.text(harness::stream::err));
  for (size_t i = 0; i < on; ++i)
    if (!devices[i]->wait_until(
            [&](const sim::device& s) {
              int n = 0;
              for (const sim::event& e : s.events())
                n += e.kind == sim::event_kind::leave ? 1 : 0;
              return n >= 2 * leave_copies * 2 && !s.programming();
            },
            std::chrono::seconds(10)))
      fail("a device never heard the closing leave sequence");
  return seconds(clock_type::now() - t0);
}

// --- Report -------------------------------------------------------------------------

// One line of the table: the figure, what pinfinch took, what the bare loop took on
// the same line and the difference (both empty where there is no bare loop), the
// target and whether pinfinch meets it (empty where there is no target).
void row(const std::string& figure, const std::string& measured, const std::string& bare,
         const std::string& adds, const std::string& target, const char* verdict) {
  std::printf("| %-48s | %-22s | %-10s | %-13s | %-13s | %-5s |\n", figure.c_str(),
              measured.c_str(), bare.c_str(), adds.c_str(), target.c_str(), verdict);
}

const char* verdict(bool ok) {
  return ok ? "met" : "SHORT";
}

std::string fmt(const char* f, double a, double b = 0, double c = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

// --- Over the network: RFC 2217 through ser2net on the loopback interface ----------

// A ser2net of the run's own in front of the devices' pseudo-terminals: for each, a
// telnet(rfc2217) accepter on a free loopback port, bytes handed on at once
// (chardelay off), as the README configures it. Ended by its pid when it goes.
class ser2net_server {
public:
  ser2net_server(const std::string& tty, int speed)
      : ser2net_server(std::vector<std::string>{tty}, speed) {}
  ser2net_server(const std::vector<std::string>& ttys, int speed) {
    const std::string yaml = dir_ / "ser2net.yaml";
    std::ofstream conf(yaml);
    conf << "%YAML 1.1\n---\n";
    for (size_t i = 0; i < ttys.size(); ++i) {
      ports_.push_back(free_port(ports_));
      conf << "connection: &beacon" << i << "\n"
           << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << ports_.back() << "\n"
           << "  connector: serialdev," << ttys[i] << "," << speed << "n81,local\n"
           << "  options:\n    chardelay: false\n";
    }
    conf.close();
    p_ = std::make_unique<harness::process>(
        ser2net_program(),
        std::vector<std::string>{"-n", "-d", "-c", yaml, "-P", dir_ / "ser2net.pid"});
    for (int port : ports_) {
      for (int i = 0; i < 200 && !listening(port); ++i)
        usleep(50'000);
      if (!listening(port)) fail("ser2net did not listen:\n" + p_->text(harness::stream::out));
    }
  }
  ~ser2net_server() {
    ::kill(p_->pid(), SIGTERM);
    p_->wait_exit();
  }
  // The address of the accepter in front of the i-th device.
  std::string url(size_t i = 0) const { return "rfc2217://127.0.0.1:" + std::to_string(ports_[i]); }

  static std::string ser2net_program() {
    for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net"})
      if (access(p, X_OK) == 0) return p;
    return "ser2net";
  }

private:
  // A port of the loopback interface that nothing listens on now and that is not
  // among those already taken (each was free when asked, so the kernel may repeat one).
  static int free_port(const std::vector<int>& taken) {
    for (;;) {
      const int port = unused_port();
      if (std::find(taken.begin(), taken.end(), port) == taken.end()) return port;
    }
  }
  static int unused_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) < 0)
      fail(std::string("no free port: ") + std::strerror(errno));
    ::close(fd);
    return ntohs(a.sin_port);
  }
  // Whether a socket listens on the loopback port, as /proc/net/tcp tells (a connection
  // to see would be a client of ser2net).
  static bool listening(int port) {
    std::ifstream in("/proc/net/tcp");
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X 00000000:0000 0A", port);
    std::string line;
    while (std::getline(in, line))
      if (line.find(want) != std::string::npos) return true;
    return false;
  }

  harness::temp_dir dir_;
  std::vector<int> ports_;
  std::unique_ptr<harness::process> p_;
};

fleet_figures measure_fleet(const settings& s) {
  harness::temp_dir dir;
  const std::string conf = dir / "club.conf";
  std::ofstream(conf) << "path = new-n\nbeacon-interval = 15\ncomment = Club net\n";
  std::vector<std::unique_ptr<sim::device>> devices;
  std::vector<std::string> ttys;
  for (int i = 0; i < fleet_size; ++i) {
    sim::options o = device_of(large_device);
    o.speed = 4800;
    o.line_time = true;
    devices.push_back(std::make_unique<sim::device>(o));
    ttys.push_back(devices.back()->slave_path());
  }
  const ser2net_server server(ttys, 4800);
  std::vector<std::string> urls;
  for (int i = 0; i < fleet_size; ++i)
    urls.push_back(server.url(i));
  std::vector<double> one, eight, one_net, eight_net;
  // Taken in turn, so that the machine's load falls on all alike.
  for (int r = 0; r < s.fleet_runs; ++r) {
    std::fprintf(stderr,
                 "--apply on one device and on %d, local and through ser2net, run %d of %d...\n",
                 fleet_size, r + 1, s.fleet_runs);
    one.push_back(time_apply(devices, {ttys[0]}, conf));
    eight.push_back(time_apply(devices, ttys, conf));
    one_net.push_back(time_apply(devices, {urls[0]}, conf));
    eight_net.push_back(time_apply(devices, urls, conf));
  }
  return {median(one), median(eight), largest(one), median(eight_net), median(one_net)};
}

// Seconds of whole-image transfers (write or read) over port, the median of runs.
double time_transfers(const std::string& port, int speed, bool write, int runs) {
  link_session l;
  connect(port, speed, l);
  std::vector<double> took;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = clock_type::now();
    transfer(l, write);
    took.push_back(seconds(clock_type::now() - t0));
  }
  return median(took);
}

struct network_figures {
  double read_local = 0, read_net = 0, write_local = 0, write_net = 0; // 4800, line time
  double instant_local_us = 0, instant_net_us = 0; // per exchange, an instant device
  struct command {
    std::string name;
    double local = 0, net = 0;
  };
  std::vector<command> commands;
  // The device 50 ms late with every reply, behind ser2net: a whole read, the quiet
  // window it left, and a --set through the program.
  double late_read = 0;
  int late_window_ms = 0;
  double late_set = 0;
  bool late_set_ok = false;
};

network_figures measure_network(const settings& s) {
  network_figures f;
  const int runs = s.brief ? 1 : s.line_runs;
  {
    std::fprintf(stderr, "network: whole transfers at 4800 baud, local and over RFC 2217...\n");
    sim::options o = device_of(large_device);
    o.line_time = true;
    sim::device d(o);
    ser2net_server server(d.slave_path(), 4800);
    f.read_local = time_transfers(d.slave_path(), 4800, false, runs);
    f.read_net = time_transfers(server.url(), 4800, false, runs);
    f.write_local = time_transfers(d.slave_path(), 4800, true, runs);
    f.write_net = time_transfers(server.url(), 4800, true, runs);
    const command_files files;
    for (const command_case& c : command_cases(files)) {
      if (s.brief && c.name != "--save FILE") continue;
      std::fprintf(stderr, "network: %s, local and over RFC 2217...\n", c.name.c_str());
      std::vector<double> local, net;
      // One run each: the commands above take their three runs apiece already.
      for (int i = 0; i < 1; ++i) {
        local.push_back(time_command(d, c, 4800, d.slave_path()));
        net.push_back(time_command(d, c, 4800, server.url()));
      }
      f.commands.push_back({c.name, median(local), median(net)});
    }
  }
  {
    std::fprintf(stderr, "network: the cost per exchange with an instant device...\n");
    sim::device d(device_of(large_device));
    ser2net_server server(d.slave_path(), 9600);
    const int calls = s.brief ? 1 : 20;
    f.instant_local_us = time_transfers(d.slave_path(), 9600, false, calls) * 1e6 / large_device;
    f.instant_net_us = time_transfers(server.url(), 9600, false, calls) * 1e6 / large_device;
  }
  // A brief run only shows that the figures can be taken: the late device's 18 s are left
  // out.
  if (!s.brief) {
    std::fprintf(stderr, "network: a device 50 ms late behind ser2net...\n");
    sim::options o = device_of(large_device);
    o.line_time = true;
    o.latency_ms = 50;
    sim::device d(o);
    ser2net_server server(d.slave_path(), 4800);
    link_session l;
    connect(server.url(), 4800, l);
    const auto t0 = clock_type::now();
    transfer(l, false);
    f.late_read = seconds(clock_type::now() - t0);
    f.late_window_ms = transfer_window_ms(l.port);
    l.port.release();
    const command_case set = {"--set", {"--set", "txdelay=40"}, 0, 0};
    try {
      f.late_set = time_command(d, set, 4800, server.url());
      f.late_set_ok = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
  }
  return f;
}

void report_network(const network_figures& f) {
  std::printf("\nOver RFC 2217 through ser2net on the loopback interface, beside the same on the\n"
              "local pseudo-terminal, the device keeping to the line time at 4800 baud; a\n"
              "command from the start of the program to the end of its closing leave\n"
              "sequence on the line, one run each:\n\n");
  std::printf("| %-58s | %-9s | %-9s | %-6s |\n", "figure", "local", "RFC 2217", "ratio");
  std::printf("|%s|%s|%s|%s|\n", std::string(60, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str(), std::string(8, '-').c_str());
  const auto line = [](const std::string& name, double a, double b) {
    std::printf("| %-58s | %-9s | %-9s | %-6s |\n", name.c_str(), fmt("%.3f s", a).c_str(),
                fmt("%.3f s", b).c_str(), fmt("%.4f", b / a).c_str());
  };
  line("whole read, read_eeprom", f.read_local, f.read_net);
  line("whole write, write_eeprom", f.write_local, f.write_net);
  for (const auto& c : f.commands)
    line(c.name, c.local, c.net);
  const double hop_us = f.instant_net_us - f.instant_local_us;
  std::printf("| %-58s | %-9s | %-9s | %-6s |\n", "one exchange, instant device",
              fmt("%.1f us", f.instant_local_us).c_str(), fmt("%.1f us", f.instant_net_us).c_str(),
              fmt("%.2f", f.instant_net_us / f.instant_local_us).c_str());
  std::printf("\nThe network hops cost %.1f us an exchange on the loopback interface.\n", hop_us);
  std::printf("\nA wider network, computed: the local whole read and write with, for each of\n"
              "their 256 exchanges, the hops' cost and the round trip added:\n\n");
  std::printf("| %-22s | %-10s | %-10s |\n", "round trip", "whole read", "whole write");
  std::printf("|%s|%s|%s|\n", std::string(24, '-').c_str(), std::string(12, '-').c_str(),
              std::string(12, '-').c_str());
  for (const int rtt : {10, 50, 100}) {
    const double add = large_device * (hop_us / 1e6 + rtt / 1e3);
    std::printf("| %-22s | %-10s | %-10s |\n", fmt("%.0f ms", rtt).c_str(),
                fmt("%.2f s", f.read_local + add).c_str(),
                fmt("%.2f s", f.write_local + add).c_str());
  }
  if (f.late_read == 0) return; // a brief run
  std::printf("| %-22s | %-10s | %-10s |\n", "50 ms, measured", fmt("%.2f s", f.late_read).c_str(),
              "");
  std::printf("\nmeasured: the device hands every reply over 50 ms late (pinfinch-sim --latency\n"
              "50) behind ser2net; the quiet window after the read was %d ms (three times\n"
              "the slowest reply), and a --set through the program %s in %.2f s.\n",
              f.late_window_ms, f.late_set_ok ? "succeeded" : "FAILED", f.late_set);
}

void report_commands(const settings& s, const std::vector<command_figure>& figures) {
  std::printf("\n%s, the device keeping to the line time; from the start of the program to the\n"
              "end of its closing leave sequence, median of %d run%s:\n\n",
              s.program.c_str(), s.command_runs, s.command_runs == 1 ? "" : "s");
  std::printf("| %-32s | %-5s | %-19s | %-19s | %-8s | %-8s | %-6s |\n", "one-shot command", "baud",
              "floor: reads+writes", "heard: reads+writes", "floor", "measured", "ratio");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(34, '-').c_str(), std::string(7, '-').c_str(),
              std::string(21, '-').c_str(), std::string(21, '-').c_str(),
              std::string(10, '-').c_str(), std::string(10, '-').c_str(),
              std::string(8, '-').c_str());
  for (const command_figure& f : figures)
    std::printf("| %-32s | %-5d | %-19s | %-19s | %-8s | %-8s | %-6s |\n", f.name.c_str(), f.speed,
                (std::to_string(f.reads) + " + " + std::to_string(f.writes)).c_str(),
                (std::to_string(f.heard_reads) + " + " + std::to_string(f.heard_writes)).c_str(),
                fmt("%.2f s", f.floor_s).c_str(), fmt("%.2f s", f.seconds).c_str(),
                fmt("%.2f", f.seconds / f.floor_s).c_str());
  std::printf(
      "\nfloor: the line time of the two leave sequences (%d bytes each), the wake-up byte,\n"
      "the identification (5 bytes) and the command's exchanges: each read request 2\n"
      "bytes and its reply, each write request 3 bytes and its echo; ten bit times a\n"
      "byte. heard: the requests the device heard in the last run.\n",
      leave_sequence_bytes);
}

void print_machine(const settings& s) {
  struct utsname u;
  std::string kernel = uname(&u) == 0 ? std::string(u.sysname) + " " + u.release : "?";
  // Other work on the machine shows in every timing; the load says how much there was.
  std::ifstream f("/proc/loadavg");
  double load = -1;
  f >> load;
  std::printf("pinfinch-bench%s: %ld processors, %s, load average %.2f\n",
              s.brief ? " --brief" : "", sysconf(_SC_NPROCESSORS_ONLN), kernel.c_str(), load);
}

// Runs f with this thread, and the device threads it starts, on one processor: the
// one it runs on now. The simulated device shares the machine with the program, as
// a real device does not; on one processor the two hand the line back and forth
// without waking another processor each time.
template <class F> auto on_one_processor(F f) {
  cpu_set_t before;
  if (sched_getaffinity(0, sizeof before, &before) < 0)
    fail(std::string("sched_getaffinity: ") + std::strerror(errno));
  const int here = sched_getcpu();
  if (here < 0) fail(std::string("sched_getcpu: ") + std::strerror(errno));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(here, &one);
  if (sched_setaffinity(0, sizeof one, &one) < 0)
    fail(std::string("sched_setaffinity: ") + std::strerror(errno));
  struct restore {
    cpu_set_t mask;
    ~restore() { sched_setaffinity(0, sizeof mask, &mask); }
  } r{before};
  return f();
}

// The in-process figures under one condition.
struct link_figures {
  bool pinned;
  instant_figures inst;
  std::vector<line_figures> lines;
};

link_figures measure_link(const settings& s, bool pinned) {
  const char* where = pinned ? "one processor" : "any processor";
  link_figures f{pinned, {}, {}};
  std::fprintf(stderr, "instant device, %s: %d whole-image reads and writes...\n", where,
               s.instant_calls);
  f.inst = pinned ? on_one_processor([&] { return measure_instant(s); }) : measure_instant(s);
  for (int speed : s.speeds)
    for (bool write : {false, true}) {
      std::fprintf(stderr, "line time, %s, %d baud, %s: %d transfers...\n", where, speed,
                   write ? "write" : "read", s.line_runs);
      auto m = [&] { return measure_line(s, speed, write); };
      f.lines.push_back(pinned ? on_one_processor(m) : m());
    }
  return f;
}

void report_link(const link_figures& f) {
  const std::string where = f.pinned ? ", one processor" : "";
  for (bool write : {false, true}) {
    const paired& p = write ? f.inst.write : f.inst.read;
    const double link = median(p.link), bare = median(p.bare);
    row(std::string(write ? "write_eeprom" : "read_eeprom") + ", instant" + where,
        fmt("%.1f us/exchange", link), fmt("%.1f us", bare), fmt("%+.1f us", link - bare),
        "<= 50 us", verdict(link <= target_exchange_us));
  }
  for (const line_figures& l : f.lines) {
    const double link = median(l.ratio.link), bare = median(l.ratio.bare);
    char name[80];
    std::snprintf(name, sizeof name, "%s at %d baud / %.2f s%s", l.write ? "write" : "read",
                  l.speed, line_seconds(l.speed, l.write), where.c_str());
    row(name, fmt("%.4f (max %.4f)", link, largest(l.ratio.link)), fmt("%.4f", bare),
        fmt("%+.4f", link - bare), "<= 1.02", verdict(link <= target_ratio));
    row("  simulator's lateness / line time (worst)",
        fmt("%.4f (%.0f us)", median(l.ratio.sim_late), l.ratio.worst_late_us), "", "", "", "");
  }
}

// The adapter table: each transfer against its line time, measured and modelled
// for every latency.
void report_adapter(const settings& s, const std::vector<adapter_figure>& figures) {
  std::printf("\n| %-26s | %-9s |", "256-byte transfer", "line time");
  for (int l : s.latencies)
    std::printf(" %-36s |", fmt("latency %.0f ms", l).c_str());
  std::printf("\n|%s|%s|", std::string(28, '-').c_str(), std::string(11, '-').c_str());
  for (size_t i = 0; i < s.latencies.size(); ++i)
    std::printf("%s|", std::string(38, '-').c_str());
  std::printf("\n");
  for (int speed : s.speeds)
    for (bool write : {false, true}) {
      std::printf("| %-26s | %-9s |",
                  fmt(write ? "write-back at %.0f baud" : "read at %.0f baud", speed).c_str(),
                  fmt("%.2f s", line_seconds(speed, write)).c_str());
      for (const adapter_figure& f : figures)
        if (f.speed == speed && f.write == write)
          std::printf(" %-36s |", (fmt("%.2f s (model %.2f s", f.seconds,
                                       model_seconds(speed, write, f.latency_ms)) +
                                   fmt(", window %.0f ms)", f.window_ms))
                                      .c_str());
      std::printf("\n");
    }
}

void report_fleet(const fleet_figures& f) {
  std::printf("\n| %-52s | %-10s | %-10s |\n",
              "--apply FILE, 256-byte devices, 4800 baud line time", "seconds", "");
  std::printf("|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(12, '-').c_str(),
              std::string(12, '-').c_str());
  std::printf("| %-52s | %-10s | %-10s |\n", "one device (median)", fmt("%.2f s", f.one_s).c_str(),
              "");
  std::printf("| %-52s | %-10s | %-10s |\n", "one device (slowest run)",
              fmt("%.2f s", f.slowest_one_s).c_str(), "");
  std::printf("| %-52s | %-10s | %-10s |\n", "eight devices in one run (median)",
              fmt("%.2f s", f.eight_s).c_str(), "");
  const double ratio = f.eight_s / f.one_s;
  std::printf("| %-52s | %-10s | %-10s |\n", "eight / one (target <= 1.20)",
              fmt("%.3f", ratio).c_str(), verdict(ratio <= target_fleet_ratio));
  std::printf("| %-52s | %-10s | %-10s |\n", "one device through ser2net (median)",
              fmt("%.2f s", f.one_net_s).c_str(), "");
  std::printf("| %-52s | %-10s | %-10s |\n", "eight through ser2net in one run (median)",
              fmt("%.2f s", f.eight_net_s).c_str(), "");
  const double net_ratio = f.eight_net_s / f.one_s;
  std::printf("| %-52s | %-10s | %-10s |\n", "eight through ser2net / one (target <= 1.20)",
              fmt("%.3f", net_ratio).c_str(), verdict(net_ratio <= target_fleet_ratio));
  std::printf("| %-52s | %-10s | %-10s |\n", "eight through ser2net / one through ser2net",
              fmt("%.3f", f.eight_net_s / f.one_net_s).c_str(), "");
}

int run(const settings& s) {
  print_machine(s);
  std::fflush(stdout);
  if (s.commands_only) {
    report_commands(s, measure_commands(s));
    return 0;
  }
  if (s.network_only) {
    report_network(measure_network(s));
    return 0;
  }
  if (s.fleet_only) {
    report_fleet(measure_fleet(s));
    return 0;
  }

  std::vector<link_figures> link;
  for (bool pinned : {false, true})
    link.push_back(measure_link(s, pinned));

  std::fprintf(stderr, "first listing: %d sessions per device size...\n", s.listing_runs);
  std::vector<double> large_total, large_hand, small_total, small_hand;
  for (int i = 0; i < s.listing_runs; ++i) {
    const listing_run a = first_listing(large_device);
    large_total.push_back(a.total_ms);
    large_hand.push_back(a.handshake_ms);
    const listing_run b = first_listing(small_device);
    small_total.push_back(b.total_ms);
    small_hand.push_back(b.handshake_ms);
  }

  std::fprintf(stderr, "search: %d attempts with a silent device...\n", s.search_attempts);
  const search_figures search = measure_search(s.search_attempts);

  std::fprintf(stderr, "peak memory: one whole session...\n");
  const long rss = measure_session_rss();

  std::fprintf(stderr, "changes: the first of a cycle and a later one, 4800 baud line time...\n");
  const change_figures changes = measure_changes();

  const std::vector<command_figure> commands = measure_commands(s);
  const network_figures network = measure_network(s);

  std::vector<adapter_figure> adapter;
  for (int speed : s.speeds)
    for (bool write : {false, true})
      for (int l : s.latencies) {
        std::fprintf(stderr, "adapter latency %d ms, %d baud, %s...\n", l, speed,
                     write ? "write" : "read");
        adapter.push_back(measure_adapter(s, speed, write, l));
      }

  std::printf("\n");
  row("Figure", "pinfinch", "bare loop", "pinfinch adds", "Target, fixed", "");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(24, '-').c_str(),
              std::string(12, '-').c_str(), std::string(15, '-').c_str(),
              std::string(15, '-').c_str(), std::string(7, '-').c_str());
  for (const link_figures& f : link)
    report_link(f);
  row("Enter to first listing, 256-byte device", fmt("%.1f ms", median(large_total)), "", "", "",
      "");
  row("  of which the handshake", fmt("%.1f ms", median(large_hand)), "", "", "100 ms sleep", "");
  row("Enter to first listing, 128-byte device", fmt("%.1f ms", median(small_total)), "", "", "",
      "");
  row("  of which the handshake", fmt("%.1f ms", median(small_hand)), "", "", "100 + 30 ms", "");
  const double share = search.cpu_ms / (search.wall_s * 1e3);
  row(fmt("processor time, search of %.0f attempts", search.attempts),
      fmt("%.3f%% (%.1f ms/%.1f s)", share * 100, search.cpu_ms, search.wall_s), "", "", "<= 1%",
      verdict(share <= target_cpu_share));
  row("peak resident memory, whole session", fmt("%.0f KiB (%.2f MiB)", rss, rss / 1024.0), "", "",
      "<= 4 MiB", verdict(rss <= target_rss_kib));
  row("first change of a cycle, 4800 baud", fmt("%.2f s", changes.first_s), "", "", "1.60 + 2.13 s",
      "");
  row("later change, 4800 baud", fmt("%.2f s", changes.later_s), "", "", "2.13 s", "");
  std::printf(
      "\nbare loop: the same exchanges as one write and one blocking read each, on the same\n"
      "line: the floor that the pseudo-terminal, the kernel and the simulated device set.\n"
      "one processor: the link and the simulated device share one processor.\n");
  report_adapter(s, adapter);
  std::printf("\nmodel: every exchange takes its line time plus the adapter's latency.\n"
              "window: the quiet window the link waits after the transfer.\n");
  report_commands(s, commands);
  report_network(network);
  report_fleet(measure_fleet(s));
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  settings s;
  const char* env = std::getenv("BENCH_BRIEF");
  s.brief = env != nullptr && *env != '\0' && std::strcmp(env, "0") != 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brief") == 0) {
      s.brief = true;
    } else if (std::strcmp(argv[i], "--commands") == 0) {
      s.commands_only = true;
    } else if (std::strcmp(argv[i], "--network") == 0) {
      s.network_only = true;
    } else if (std::strcmp(argv[i], "--fleet") == 0) {
      s.fleet_only = true;
    } else if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
      s.program = argv[++i];
    } else {
      std::fprintf(
          stderr,
          "Usage: pinfinch-bench [--brief] [--commands [--program PATH] | --network] [--fleet]\n");
      return 2;
    }
  }
  program_under_test = s.program;
  if (s.brief) {
    s.instant_calls = 10;
    s.line_runs = 1;
    s.listing_runs = 1;
    s.search_attempts = 2;
    s.speeds = {9600};
    s.latencies = {1};
    s.command_runs = 1;
    s.fleet_runs = 1;
  }
  // The device's port is opened without O_NOCTTY, as a serial program must; the
  // bench must not end should it become the controlling terminal and hang up.
  std::signal(SIGHUP, SIG_IGN);
  try {
    return run(s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pinfinch-bench: %s\n", e.what());
    return 1;
  }
}
