// The device link against the simulated device on a real pseudo-terminal, in-process:
// the port settings as read back from the other side, the speed alternation, the
// handshake's judgement of every form of reply, the leave sequence on the wire,
// and the transfers with their failures and errno.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <ostream>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cycle/session.h"
#include "image/image.h"
#include "link/protocol.h"
#include "sim/sim.h"
#include "tests/harness.h"
#include "tests/helpers.h"

namespace {

using helpers::device_of;
using helpers::of_kind;

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

constexpr tcflag_t raw_iflag_cleared =
    IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON;
constexpr tcflag_t raw_lflag_cleared = ECHO | ECHONL | ICANON | ISIG | IEXTEN;

// Preset handshake values that no device of these tests reports, so that a reply
// the handshake must refuse shows whether it changed anything. The size is given as
// the top address, as the identification reports it.
constexpr int size_before = 99;
constexpr int8_t version_before = 7;
constexpr int8_t memver_before = 7;

bytes leave_sequence() {
  bytes b;
  for (int i = 0; i < 160; ++i) // 80 bursts, a pause, 80 again
    b.insert(b.end(), {'$', 'G', 'P'});
  return b;
}

bytes wake_after_leave() {
  bytes b = leave_sequence();
  b.push_back('!');
  return b;
}

bytes concat(const std::vector<bytes>& parts) {
  bytes all;
  for (const auto& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1; // the directory's own descriptor
}

// init_serial opens the port as a serial program must, without O_NOCTTY; should the
// test run as a session leader, the pty becomes its controlling terminal, and the
// hang-up of a device must not end the test.
[[maybe_unused]] const bool hangup_ignored = std::signal(SIGHUP, SIG_IGN) != SIG_ERR;

// Every test starts from a fresh speed alternation, so the first opening is at 4800
// baud whatever ran before.
class link_test : public ::testing::Test {
protected:
  void TearDown() override { port.close(); }

  // The cycle's opening of path at the next speed; what it printed goes to printed.
  serial_port open_port(const std::string& path, std::string* printed = nullptr) {
    serial_port r;
    std::string out =
        harness::capture_stdout([&] { r = std::move(::open_port(path.c_str(), speeds).port); });
    if (printed != nullptr) *printed = out;
    return r;
  }

  void reopen(const sim::device& d) {
    port.close();
    port = open_port(d.slave_path());
    ASSERT_TRUE(port.is_open()) << std::strerror(errno);
  }

  // One handshake as the cycle makes it: 0 when the device is in programming mode,
  // else 1.
  int handshake(std::string* printed = nullptr) {
    ::handshake r = ::handshake::no_reply;
    std::string out = harness::capture_stdout([&] { r = identify_device(port, id); });
    if (printed != nullptr) *printed = out;
    return r == ::handshake::programming ? 0 : 1;
  }

  // Opens the port and brings the device into programming mode.
  void connect(sim::device& d) {
    reopen(d);
    ASSERT_EQ(handshake(), 0);
    d.clear_record();
  }

  // Waits until the device has taken every byte sent so far: a leave sequence is
  // sent as a marker and the test waits for the device to hear all of it.
  void settle(const sim::device& d) {
    const size_t before = of_kind(d.events(), sim::event_kind::leave).size();
    leave_programming(port);
    ASSERT_TRUE(d.wait_until([&](const sim::device& s) {
      return of_kind(s.events(), sim::event_kind::leave).size() >= before + 160;
    }));
  }

  // Puts bytes on the line and waits until the port has them in its input queue.
  void inject_and_wait(sim::device& d, const bytes& b) {
    d.inject(b);
    struct pollfd p = {static_cast<int>(port.handle()), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the injected bytes never reached the port";
  }

  speed_plan speeds;
  serial_port port;
  device_identity id{version_before, memver_before, size_before + 1};
  image img;
};

// --- Port settings ------------------------------------------------------------------

TEST_F(link_test, port_settings_follow_the_table_and_keep_every_other_flag) {
  sim::device d(device_of(256));
  struct row {
    speed_t speed;
    tcflag_t cflag;
    const char* printed;
  };
  const row rows[] = {{B4800, 0x8BC, "Trying 4800 baud.\n"}, {B9600, 0x8BD, "Trying 9600 baud.\n"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.printed);
    // The test holds the slave open itself and sets flags the link must clear and
    // flags it must keep, so both halves of the table are seen to work.
    int own = open(d.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(own, 0) << std::strerror(errno);
    struct termios t;
    ASSERT_EQ(tcgetattr(own, &t), 0);
    t.c_iflag |= raw_iflag_cleared | IXANY | IUTF8 | IMAXBEL;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= raw_lflag_cleared | ECHOCTL | ECHOKE | TOSTOP;
    t.c_cflag |= PARENB | CSTOPB | CRTSCTS | HUPCL;
    t.c_cc[VMIN] = 5;
    t.c_cc[VTIME] = 3;
    t.c_cc[VINTR] = 0x05;
    ASSERT_EQ(tcsetattr(own, TCSANOW, &t), 0);
    const struct termios before = d.slave_termios();

    std::string printed;
    port = open_port(d.slave_path(), &printed);
    ASSERT_TRUE(port.is_open()) << std::strerror(errno);
    EXPECT_EQ(printed, r.printed);
    const int fl = fcntl(static_cast<int>(port.handle()), F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, O_RDWR);
    // Non-blocking: every wait on the port is a bounded poll, so a line that stops
    // taking bytes cannot hold a write for ever.
    EXPECT_EQ(fl & O_NONBLOCK, O_NONBLOCK);

    const struct termios after = d.slave_termios();
    EXPECT_EQ(after.c_cflag, r.cflag);
    EXPECT_EQ(cfgetispeed(&after), r.speed);
    EXPECT_EQ(cfgetospeed(&after), r.speed);
    EXPECT_EQ(after.c_iflag, before.c_iflag & ~raw_iflag_cleared);
    EXPECT_EQ(after.c_oflag, before.c_oflag & ~static_cast<tcflag_t>(OPOST));
    EXPECT_EQ(after.c_lflag, before.c_lflag & ~raw_lflag_cleared);
    EXPECT_EQ(after.c_line, before.c_line);
    EXPECT_EQ(after.c_cc[VMIN], 1);
    EXPECT_EQ(after.c_cc[VTIME], 0);
    for (int i = 0; i < NCCS; ++i) {
      if (i != VMIN && i != VTIME) {
        EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
      }
    }

    port.close();
    close(own);
  }
}

TEST_F(link_test, speed_alternates_across_openings_failed_ones_included) {
  sim::device d(device_of(256));
  harness::temp_file not_a_terminal;
  const int descriptors_before = open_descriptors();
  struct row {
    std::string path;
    int selector; // the speed of the opening: 0 for 4800 baud, 1 for 9600
    int err;      // 0: the opening succeeds
    const char* printed;
  };
  const std::string port = d.slave_path();
  const row rows[] = {
      {port, 0, 0, "Trying 4800 baud.\n"},    {port, 1, 0, "Trying 9600 baud.\n"},
      {"/nonexistent/ttyPF0", 0, ENOENT, ""}, {port, 1, 0, "Trying 9600 baud.\n"},
      {port, 0, 0, "Trying 4800 baud.\n"},    {not_a_terminal.path(), 1, ENOTTY, ""},
      {port, 0, 0, "Trying 4800 baud.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path + " " + r.printed);
    std::string printed;
    errno = 0;
    serial_port got = open_port(r.path, &printed);
    const int e = errno;
    EXPECT_EQ(printed, r.printed);
    if (r.err != 0) {
      // The speed it would have had is gone all the same: the next row shows it.
      EXPECT_FALSE(got.is_open());
      EXPECT_EQ(e, r.err) << std::strerror(e);
      continue;
    }
    ASSERT_TRUE(got.is_open()) << std::strerror(e);
    EXPECT_EQ(got.speed(), r.selector ? 9600 : 4800);
    const struct termios t = d.slave_termios();
    EXPECT_EQ(cfgetospeed(&t), r.selector ? B9600 : B4800);
    got.close();
  }
  EXPECT_EQ(open_descriptors(), descriptors_before) << "a failed opening kept its descriptor";
}

TEST_F(link_test, a_device_at_one_speed_is_found_on_the_next_opening) {
  sim::options o = device_of(256);
  o.speed = 9600;
  sim::device d(o);
  reopen(d); // 4800: the device hears only garbage
  std::string printed;
  EXPECT_EQ(handshake(&printed), 1);
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(d.programming());
  reopen(d); // 9600
  EXPECT_EQ(handshake(&printed), 0);
  EXPECT_EQ(printed, "Pinfinch ver: 5 memver: 4 in programming mode\n");
  EXPECT_TRUE(d.programming());
  const auto wakes = of_kind(d.events(), sim::event_kind::wake);
  ASSERT_FALSE(wakes.empty());
  EXPECT_EQ(wakes.back().speed, 9600);
}

// --- Identification ------------------------------------------------------------------

struct ident_case {
  const char* name;
  int size = 256;
  int version = 5;
  int memver = 4;
  sim::faults fault;
  int result;
  std::string printed;
  int size_after; // top address, version and layout once the handshake is over
  int version_after;
  int memver_after;
  int reply_top = -1; // as the device's option: -1 for the form that fits its size
  bool line_time = false;
};

sim::faults with(void (*set)(sim::faults&)) {
  sim::faults f;
  set(f);
  return f;
}

const std::string ready_5_4 = "Pinfinch ver: 5 memver: 4 in programming mode\n";
const std::string ready_200 = "Pinfinch ver: -56 memver: 4 in programming mode\n";
const std::string refused_5 =
    "Pinfinch ver: 5 memver: 5 in programming mode\nCannot handle this memver!\n";
const std::string refused_200 =
    "Pinfinch ver: 5 memver: -56 in programming mode\nCannot handle this memver!\n";

const sim::faults none{};
const sim::faults magic_wrong = with([](sim::faults& f) { f.wrong_magic = true; });
const sim::faults three_bytes = with([](sim::faults& f) { f.short_reply = 3; });
const sim::faults one_byte = with([](sim::faults& f) { f.short_reply = 1; });
const sim::faults silent = with([](sim::faults& f) { f.silent = true; });
const sim::faults split_5ms = with([](sim::faults& f) {
  f.split_reply = true;
  f.split_gap_ms = 5;
});
// The handshake waits 100 ms after the wake-up byte, then at most 2 s for the reply
// to begin: a device that starts it 1.7 s after the wake-up byte is heard is found,
// one that starts 2.5 s after it is not, whatever the load on the machine.
const sim::faults late_1700ms = with([](sim::faults& f) { f.ident_delay_ms = 1700; });
const sim::faults late_2500ms = with([](sim::faults& f) { f.ident_delay_ms = 2500; });
// A USB serial adapter hands a reply over in chunks up to 16 ms apart.
const sim::faults split_20ms = with([](sim::faults& f) {
  f.split_reply = true;
  f.split_gap_ms = 20;
});

// Bytes after the identification, as some devices send them: a zero, CR LF, and a CR
// after a four-byte reply, which reads as a fifth byte, 13.
const sim::faults tail_zero = with([](sim::faults& f) { f.ident_tail = {0x00}; });
const sim::faults tail_crlf = with([](sim::faults& f) { f.ident_tail = {0x0D, 0x0A}; });
const sim::faults tail_cr = with([](sim::faults& f) { f.ident_tail = {0x0D}; });

constexpr int kept = -1000; // stands for "as before the handshake" in the table below

// clang-format off
const ident_case ident_cases[] = {
    // name, device size, version, memver, fault; result, printed; top address, version,
    // layout after the handshake; reply_top and line time where they differ
    {"four_byte_form",        128, 5,   4,   none,        0, ready_5_4,   127,  5,    4},
    {"five_byte_form",        256, 5,   4,   none,        0, ready_5_4,   255,  5,    4},
    // Every setting lives at or below address 127: a smaller top is no usable reply.
    {"five_byte_form_top_0",  256, 5,   4,   none,        1, "",          kept, kept, kept, 0},
    {"five_byte_form_top_27", 256, 5,   4,   none,        1, "",          kept, kept, kept, 27},
    {"five_byte_form_top_126",256, 5,   4,   none,        1, "",          kept, kept, kept, 126},
    {"five_byte_form_top_127",256, 5,   4,   none,        0, ready_5_4,   127,  5,    4, 127},
    {"five_byte_form_top_128",256, 5,   4,   none,        0, ready_5_4,   128,  5,    4, 128},
    {"four_bytes_and_a_cr",   128, 5,   4,   tail_cr,     1, "",          kept, kept, kept},
    // Bytes after a complete reply belong to it and are taken with it.
    {"five_bytes_and_a_zero", 256, 5,   4,   tail_zero,   0, ready_5_4,   255,  5,    4, -1, true},
    {"five_bytes_and_cr_lf",  256, 5,   4,   tail_crlf,   0, ready_5_4,   255,  5,    4, -1, true},
    {"version_200_signed",    256, 200, 4,   none,        0, ready_200,   255,  -56,  4},
    {"layout_5_refused",      256, 5,   5,   none,        1, refused_5,   255,  5,    5},
    {"layout_200_refused",    128, 5,   200, none,        1, refused_200, 127,  5,    -56},
    {"wrong_magic",           256, 5,   4,   magic_wrong, 1, "",          kept, kept, kept},
    {"three_bytes",           256, 5,   4,   three_bytes, 1, "",          kept, kept, kept},
    {"one_byte",              256, 5,   4,   one_byte,    1, "",          kept, kept, kept},
    {"silent",                256, 5,   4,   silent,      1, "",          kept, kept, kept},
    {"split_5ms",             256, 5,   4,   split_5ms,   0, ready_5_4,   255,  5,    4},
    {"split_20ms",            256, 5,   4,   split_20ms,  0, ready_5_4,   255,  5,    4},
    {"late_inside_the_wait",  256, 5,   4,   late_1700ms, 0, ready_5_4,   255,  5,    4},
    {"late_past_the_wait",    256, 5,   4,   late_2500ms, 1, "",          kept, kept, kept},
    // At the speed of a real line the reply comes a byte every 2 ms, and the
    // handshake sees the first byte long before the last has arrived.
    {"five_line_speed",       256, 5,   4,   none,        0, ready_5_4,   255,  5,    4, -1, true},
    {"four_line_speed",       128, 5,   4,   none,        0, ready_5_4,   127,  5,    4, -1, true},
    {"split_20ms_line_speed", 256, 5,   4,   split_20ms,  0, ready_5_4,   255,  5,    4, -1, true},
};
// clang-format on

void PrintTo(const ident_case& c, std::ostream* os) {
  *os << c.name;
}

class identification : public link_test, public ::testing::WithParamInterface<ident_case> {};

TEST_P(identification, is_judged_as_the_reply_says) {
  const ident_case& c = GetParam();
  sim::options o = device_of(c.size);
  o.version = c.version;
  o.memver = c.memver;
  o.fault = c.fault;
  o.reply_top = c.reply_top;
  o.line_time = c.line_time;
  sim::device d(o);
  reopen(d);
  std::string printed;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(handshake(&printed), c.result);
  // However quickly the device answers, the handshake pauses 100 ms after the
  // wake-up byte before it looks for the reply.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(printed, c.printed);
  EXPECT_EQ(id.size, (c.size_after == kept ? size_before : c.size_after) + 1);
  EXPECT_EQ(id.version, c.version_after == kept ? version_before : c.version_after);
  EXPECT_EQ(id.memver, c.memver_after == kept ? memver_before : c.memver_after);
}

INSTANTIATE_TEST_SUITE_P(replies, identification, ::testing::ValuesIn(ident_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(link_test, stray_bytes_before_the_handshake_are_not_its_reply) {
  sim::device d(device_of(256));
  reopen(d);
  // Had these stayed in the queue they would read as a well-formed reply of a
  // device with 17 bytes.
  inject_and_wait(d, {'P', 'F', 5, 4, 0x10});
  std::string printed;
  EXPECT_EQ(handshake(&printed), 0);
  EXPECT_EQ(printed, ready_5_4);
  EXPECT_EQ(id.size, 255 + 1);
}

// --- Leave sequence ---------------------------------------------------------------------

TEST_F(link_test, leave_sequence_precedes_every_wake_up_byte) {
  sim::device d(device_of(256));
  reopen(d);
  leave_programming(port);
  ASSERT_EQ(handshake(), 0);
  ASSERT_EQ(handshake(), 0); // from programming mode: left and woken again
  const bytes want = concat({leave_sequence(), wake_after_leave(), wake_after_leave()});
  ASSERT_TRUE(
      d.wait_until([&](const sim::device& s) { return s.received().size() >= want.size(); }));
  EXPECT_EQ(d.received(), want);
  EXPECT_EQ(of_kind(d.events(), sim::event_kind::leave).size(), 3u * 160);
  EXPECT_TRUE(d.programming());
  leave_programming(port);
  EXPECT_TRUE(d.wait_until([](const sim::device& s) { return !s.programming(); }));
}

// --- Transfers ---------------------------------------------------------------------------

class transfers : public link_test, public ::testing::WithParamInterface<int> {};

TEST_P(transfers, cover_exactly_every_address_of_the_device) {
  const int size = GetParam();
  sim::device d(device_of(size));
  bytes image(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i)
    image[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 3);
  d.set_eeprom(image);
  connect(d);
  ASSERT_EQ(id.size, size);

  img = ::image(id.size);
  std::memset(img.data(), 0xA5, 256);
  ASSERT_EQ(read_eeprom(port, img), 0);
  for (int a = 0; a < 256; ++a)
    ASSERT_EQ(img[a], a < size ? image[a] : 0xA5) << "address " << a;
  auto reads = of_kind(d.events(), sim::event_kind::read);
  ASSERT_EQ(reads.size(), static_cast<size_t>(size));
  for (int a = 0; a < size; ++a)
    EXPECT_EQ(reads[a].addr, a);

  d.clear_record();
  for (int a = 0; a < 256; ++a)
    img[a] = static_cast<uint8_t>(255 - a);
  const ::image sent = img;
  ASSERT_EQ(write_eeprom(port, img, nullptr), 0);
  EXPECT_EQ(img, sent);
  EXPECT_EQ(d.eeprom(), bytes(sent.data(), sent.data() + size));
  auto writes = of_kind(d.events(), sim::event_kind::write);
  ASSERT_EQ(writes.size(), static_cast<size_t>(size));
  for (int a = 0; a < size; ++a) {
    EXPECT_EQ(writes[a].addr, a);
    EXPECT_EQ(writes[a].data, sent[a]);
  }
  EXPECT_TRUE(of_kind(d.events(), sim::event_kind::ignored).empty());
}

INSTANTIATE_TEST_SUITE_P(sizes, transfers, ::testing::Values(128, 256),
                         [](const auto& info) { return std::to_string(info.param) + "_bytes"; });

// Chosen addresses are read and written in ascending order, whatever order the set was
// made in, and no other; those the device does not have are not sent, and an empty set
// sends nothing and takes nothing from the line. The progress display counts the
// addresses moved.
std::vector<std::pair<int, int>> progress_seen;
void note_progress_seen(int done, int total) {
  progress_seen.emplace_back(done, total);
}

TEST_F(link_test, chosen_addresses_go_in_ascending_order_and_no_other) {
  sim::device d(device_of(128));
  bytes image(128);
  for (int i = 0; i < 128; ++i)
    image[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 3);
  d.set_eeprom(image);
  connect(d);
  address_set chosen;
  for (const int a : {200, 29, 127, 3, 27, 28})
    chosen.add(a, 1);

  img = ::image(id.size);
  std::memset(img.data(), 0xA5, 256);
  progress_seen.clear();
  transfer_progress = note_progress_seen;
  const int r = read_addresses(port, img, chosen);
  transfer_progress = nullptr;
  ASSERT_EQ(r, 0) << std::strerror(errno);
  std::vector<int> addresses;
  for (const auto& e : of_kind(d.events(), sim::event_kind::read))
    addresses.push_back(e.addr);
  EXPECT_EQ(addresses, (std::vector<int>{3, 27, 28, 29, 127}));
  for (int a = 0; a < 256; ++a)
    EXPECT_EQ(img[a], chosen.has(a) && a < 128 ? image[a] : 0xA5) << "address " << a;
  EXPECT_EQ(progress_seen,
            (std::vector<std::pair<int, int>>{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));

  d.clear_record();
  for (int a = 0; a < 256; ++a)
    img[a] = static_cast<uint8_t>(255 - a);
  ASSERT_EQ(write_addresses(port, img, chosen, nullptr), 0) << std::strerror(errno);
  std::vector<std::pair<int, int>> written;
  for (const auto& e : of_kind(d.events(), sim::event_kind::write))
    written.emplace_back(e.addr, e.data);
  EXPECT_EQ(written, (std::vector<std::pair<int, int>>{
                         {3, 252}, {27, 228}, {28, 227}, {29, 226}, {127, 128}}));
  bytes want = image;
  for (const int a : {3, 27, 28, 29, 127})
    want[static_cast<size_t>(a)] = static_cast<uint8_t>(255 - a);
  EXPECT_EQ(d.eeprom(), want);

  // An empty set is no transfer: nothing is sent, shown, or taken from the line, where
  // a byte waits.
  d.clear_record();
  inject_and_wait(d, {0x77});
  progress_seen.clear();
  transfer_progress = note_progress_seen;
  const int empty_read = read_addresses(port, img, address_set{});
  const int empty_write = write_addresses(port, img, address_set::range(200, 56), nullptr);
  transfer_progress = nullptr;
  EXPECT_EQ(empty_read, 0);
  EXPECT_EQ(empty_write, 0);
  EXPECT_TRUE(progress_seen.empty());
  struct pollfd waiting = {static_cast<int>(port.handle()), POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 0), 1) << "the byte on the line was taken";
  settle(d);
  EXPECT_TRUE(of_kind(d.events(), sim::event_kind::read).empty());
  EXPECT_TRUE(of_kind(d.events(), sim::event_kind::write).empty());
  EXPECT_TRUE(of_kind(d.events(), sim::event_kind::ignored).empty());
}

// A reply sent twice among chosen addresses puts the exchanges after it out of step just
// as in a whole transfer: the read of the chosen addresses fails with EIO.
TEST_F(link_test, a_reply_too_many_among_chosen_addresses_fails_with_eio) {
  sim::options o = device_of(256);
  o.fault.answer_twice_at = 29;
  sim::device d(o);
  connect(d);
  img = ::image(id.size);
  address_set addresses = address_set::range(27, 3);
  addresses.add(32, 40);
  EXPECT_EQ(read_addresses(port, img, addresses), -1);
  EXPECT_EQ(errno, EIO);
}

// The bytes after an identification do not wait on the line for the read: its first
// reply is the byte at address 0, and nothing is left over after the last.
TEST_F(link_test, bytes_after_the_identification_are_not_the_first_reply) {
  for (const auto& tail : {bytes{0x00}, bytes{0x0D, 0x0A}}) {
    SCOPED_TRACE(tail.size() == 1 ? "a zero" : "CR LF");
    sim::options o = device_of(256);
    o.line_time = true; // the tail comes after the reply, as on a real line
    o.fault.ident_tail = tail;
    sim::device d(o);
    bytes image(256);
    for (int a = 0; a < 256; ++a)
      image[static_cast<size_t>(a)] = static_cast<uint8_t>(a ^ 0x5A);
    d.set_eeprom(image);
    connect(d);
    img = ::image(id.size);
    ASSERT_EQ(read_eeprom(port, img), 0) << std::strerror(errno);
    EXPECT_EQ(bytes(img.data(), img.data() + 256), image);
  }
}

// A reply sent twice puts every later exchange one byte out of step, each reply still
// plausible; the byte left after the last reply tells, and the transfer fails with
// EIO. For a write-back the same at the last address, where no echo comparison can.
TEST_F(link_test, a_reply_too_many_fails_the_transfer_with_eio) {
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    sim::options o = device_of(256);
    o.fault.answer_twice_at = write ? 255 : 100;
    sim::device d(o);
    connect(d);
    img = ::image(id.size);
    if (write) {
      const auto sample = sim::builtin_image();
      std::memcpy(img.data(), sample.data(), sample.size());
      EXPECT_EQ(write_eeprom(port, img, nullptr), 1);
    } else {
      EXPECT_EQ(read_eeprom(port, img), -1);
    }
    EXPECT_EQ(errno, EIO);
    // Every request was sent; the failure comes after the last one.
    settle(d);
    const auto requests =
        of_kind(d.events(), write ? sim::event_kind::write : sim::event_kind::read);
    EXPECT_EQ(requests.size(), 256u);
  }
}

// --- Transfers through a slow adapter -------------------------------------------------------

// A reply one exchange late comes one reply's time after the last one taken, however
// slow the line: through an adapter that hands every byte over 40 ms late (a Bluetooth
// link) or 200 ms late, that is long after a quiet window of a fixed 30 ms, and every
// reply looks right. The transfer that meets it must fail with EIO at every latency,
// and a good one pass. A 128-byte device keeps a transfer at 200 ms to 26 s.
enum class misstep {
  none,             // a read and a write, both good
  late_fifth_byte,  // the five-byte identification's last byte 150 ms late: taken as the
                    // four-byte form, so that it comes as the first read's reply
  read_reply_twice, // the reply to the read of address 100 sent twice
  echo_twice,       // the echo of address 126 twice, and byte 127 the same as 126: every
                    // echo matches, one place off
  reply_on_its_way, // a write stopped by the echo of address 50 sent twice, whose echo of
                    // 51 is still on its way when a read begins
  late_last_copy,   // the reply to the read of the last address sent twice, the copy twice
                    // the adapter's latency later: past the slowest reply, within three times it
};

struct slow_case {
  const char* name;
  misstep what;
};

struct slow_run {
  int latency_ms;
  slow_case c;
};

void PrintTo(const slow_run& r, std::ostream* os) {
  *os << r.latency_ms << " ms, " << r.c.name;
}

// At no latency a reply cannot be on its way when the next transfer begins: it waits
// in the queue already and is dropped as a stale byte (a_byte_left_on_the_line...).
std::vector<slow_run> slow_runs() {
  const slow_case cases[] = {{"good_transfers", misstep::none},
                             {"a_late_fifth_identification_byte", misstep::late_fifth_byte},
                             {"a_read_reply_sent_twice", misstep::read_reply_twice},
                             {"an_echo_sent_twice_before_the_same_byte", misstep::echo_twice},
                             {"a_reply_on_its_way_when_a_read_begins", misstep::reply_on_its_way}};
  std::vector<slow_run> runs;
  for (int latency : {0, 16, 40, 80, 200})
    for (const slow_case& c : cases)
      if (latency > 0 || c.what != misstep::reply_on_its_way) runs.push_back({latency, c});
  // The copy must come after the slowest reply by more than a loaded machine's delays: from
  // 40 ms on, where twice the latency leaves as much room on either side.
  for (int latency : {40, 80, 200})
    runs.push_back({latency, {"the_last_reply_sent_again_late", misstep::late_last_copy}});
  return runs;
}

// 128 bytes, each unlike its neighbours but byte 127, which is byte 126 again.
bytes slow_image() {
  bytes b(128);
  for (int a = 0; a < 128; ++a)
    b[static_cast<size_t>(a)] = static_cast<uint8_t>(a * 7 + 3);
  b[127] = b[126];
  return b;
}

class slow_adapter : public link_test, public ::testing::WithParamInterface<slow_run> {};

TEST_P(slow_adapter, fails_every_transfer_out_of_step_with_eio_and_passes_every_good_one) {
  const slow_run& r = GetParam();
  const misstep what = r.c.what;
  sim::options o = device_of(what == misstep::late_fifth_byte ? 256 : 128);
  o.latency_ms = r.latency_ms;
  if (what == misstep::late_fifth_byte) {
    o.fault.split_reply = true;
    o.fault.split_gap_ms = 150;
  }
  if (what == misstep::read_reply_twice) o.fault.answer_twice_at = 100;
  if (what == misstep::echo_twice) o.fault.answer_twice_at = 126;
  if (what == misstep::reply_on_its_way) o.fault.answer_twice_at = 50;
  if (what == misstep::late_last_copy) {
    o.fault.answer_twice_at = 127;
    o.fault.twice_gap_ms = 2 * r.latency_ms;
  }
  sim::device d(o);
  const bytes image = slow_image();
  bytes held = image;
  held.resize(static_cast<size_t>(o.size), 0x5A);
  d.set_eeprom(held);
  connect(d);
  ASSERT_EQ(id.size, 128);
  img = ::image(id.size);

  switch (what) {
  case misstep::none: {
    ASSERT_EQ(read_eeprom(port, img), 0) << std::strerror(errno);
    EXPECT_EQ(bytes(img.data(), img.data() + 128), image);
    for (int a = 0; a < 128; ++a)
      img[a] = static_cast<uint8_t>(200 - a);
    ASSERT_EQ(write_eeprom(port, img, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(d.eeprom(), bytes(img.data(), img.data() + 128));
    return;
  }
  case misstep::late_fifth_byte:
  case misstep::read_reply_twice:
  case misstep::late_last_copy: {
    errno = 0;
    EXPECT_EQ(read_eeprom(port, img), -1);
    EXPECT_EQ(errno, EIO) << std::strerror(errno);
    // Every request was sent and answered; the failure comes after the last one.
    settle(d);
    EXPECT_EQ(of_kind(d.events(), sim::event_kind::read).size(), 128u);
    return;
  }
  case misstep::echo_twice: {
    std::memcpy(img.data(), image.data(), 128);
    errno = 0;
    EXPECT_EQ(write_eeprom(port, img, nullptr), 1);
    EXPECT_EQ(errno, EIO) << std::strerror(errno);
    settle(d);
    EXPECT_EQ(of_kind(d.events(), sim::event_kind::write).size(), 128u);
    return;
  }
  case misstep::reply_on_its_way: {
    std::memcpy(img.data(), image.data(), 128);
    EXPECT_EQ(write_eeprom(port, img, nullptr), 1); // the second echo of 50 taken for 51's
    ::image read(128);
    errno = 0;
    EXPECT_EQ(read_eeprom(port, read), -1);
    EXPECT_EQ(errno, EIO) << std::strerror(errno);
    // The read failed before its first request: the late echo was no reply of its.
    settle(d);
    EXPECT_EQ(of_kind(d.events(), sim::event_kind::write).size(), 52u);
    EXPECT_TRUE(of_kind(d.events(), sim::event_kind::read).empty());
    return;
  }
  }
}

INSTANTIATE_TEST_SUITE_P(latencies, slow_adapter, ::testing::ValuesIn(slow_runs()),
                         [](const ::testing::TestParamInfo<slow_run>& i) {
                           return std::to_string(i.param.latency_ms) + "_ms_" + i.param.c.name;
                         });

TEST_F(link_test, an_echo_that_differs_stops_the_write_with_eio) {
  sim::options o = device_of(256);
  o.fault.bad_echo_at = 5;
  sim::device d(o);
  connect(d);
  img = ::image(id.size);
  for (int a = 0; a < 256; ++a)
    img[a] = static_cast<uint8_t>(a);
  errno = 0;
  EXPECT_EQ(write_eeprom(port, img, nullptr), 1);
  EXPECT_EQ(errno, EIO) << std::strerror(errno);
  settle(d);
  auto writes = of_kind(d.events(), sim::event_kind::write);
  ASSERT_EQ(writes.size(), 6u);
  for (int a = 0; a < 6; ++a)
    EXPECT_EQ(writes[a].addr, a);
}

TEST_F(link_test, a_device_that_falls_silent_times_out_after_the_bound) {
  struct row {
    const char* name;
    int (*transfer)(serial_port&, ::image&);
    sim::event_kind kind;
  };
  const row rows[] = {{"read", read_eeprom, sim::event_kind::read},
                      {"write",
                       [](serial_port& p, ::image& i) { return write_eeprom(p, i, nullptr); },
                       sim::event_kind::write}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    speeds = speed_plan{};
    sim::device d(device_of(256));
    connect(d);
    img = ::image(id.size);
    sim::faults f;
    f.mute_after = d.requests() + 10;
    d.set_faults(f);
    errno = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.transfer(port, img), -1);
    const int e = errno;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e, ETIMEDOUT) << std::strerror(e);
    EXPECT_GE(took, 1s); // the program's bound on waiting for a reply byte
    settle(d);
    // Ten answered, the eleventh waited for, nothing after it.
    auto got = of_kind(d.events(), r.kind);
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(got.back().addr, 10);
    port.close();
  }
}

TEST_F(link_test, a_device_that_hangs_up_fails_the_transfer_with_eio) {
  sim::options o = device_of(256);
  o.fault.hangup_after = 10;
  sim::device d(o);
  connect(d);
  img = ::image(id.size);
  errno = 0;
  EXPECT_EQ(read_eeprom(port, img), -1);
  const int e = errno;
  // Not ETIMEDOUT: a port that hung up is readable at once and delivers nothing.
  EXPECT_EQ(e, EIO) << std::strerror(e);
}

TEST_F(link_test, a_byte_left_on_the_line_is_not_taken_as_a_reply) {
  sim::device d(device_of(256));
  bytes image(256);
  for (int i = 0; i < 256; ++i)
    image[static_cast<size_t>(i)] = static_cast<uint8_t>(i ^ 0x5C);
  d.set_eeprom(image);
  connect(d);
  img = ::image(id.size);
  inject_and_wait(d, {0x77});
  ASSERT_EQ(read_eeprom(port, img), 0);
  EXPECT_EQ(bytes(img.data(), img.data() + 256), image) << "the image shifted by one place";
  inject_and_wait(d, {0x77});
  EXPECT_EQ(write_eeprom(port, img, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(d.eeprom(), image);
}

// Bytes still arriving when a transfer begins (a device that chatters, a reply long
// overdue): what waits is dropped, but the line was heard just now, so the quiet window
// counts from then, and the next byte of the burst fails the transfer before its first
// request. Counted from the last reply instead, the window would be over long ago, and
// the burst's bytes would be taken as replies.
TEST_F(link_test, a_burst_still_arriving_fails_a_transfer_before_its_first_request) {
  const struct {
    const char* name;
    int (*transfer)(serial_port&, ::image&);
  } transfers[] = {{"read", read_eeprom}, {"write", [](serial_port& p, ::image& i) {
                                             return write_eeprom(p, i, nullptr);
                                           }}};
  sim::device d(device_of(256));
  connect(d);
  img = ::image(id.size);
  for (const auto& t : transfers) {
    SCOPED_TRACE(t.name);
    // Well past the quiet window since the line was last heard.
    std::this_thread::sleep_for(200ms);
    std::atomic<bool> done{false};
    std::thread burst([&] {
      while (!done) {
        d.inject({0x55});
        std::this_thread::sleep_for(2ms);
      }
    });
    struct pollfd p = {static_cast<int>(port.handle()), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1) << "the burst never reached the port";
    errno = 0;
    const int r = t.transfer(port, img);
    const int e = errno;
    done = true;
    burst.join();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(e, EIO) << std::strerror(e);
    EXPECT_TRUE(of_kind(d.events(), sim::event_kind::read).empty());
    EXPECT_TRUE(of_kind(d.events(), sim::event_kind::write).empty());
  }
}

} // namespace
