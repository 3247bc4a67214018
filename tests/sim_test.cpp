// The simulated device, spoken to in raw bytes on the slave side of its
// pseudo-terminal: if the device that tests the program is wrong, every test that
// leans on it is worthless. Each test opens the slave as a program would, sends the
// wire messages and reads the replies with a deadline.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"
#include "store/store.h"
#include "tests/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr uint8_t wake = '!';
const Bytes leave = {'$', 'G', 'P'};

Bytes read_req(int addr) {
  return {'R', static_cast<uint8_t>(addr)};
}
Bytes write_req(int addr, uint8_t data) {
  return {'W', static_cast<uint8_t>(addr), data};
}

// The program's side of the line: raw mode at a speed, as the link sets it up.
class Port {
public:
  Port(const std::string& path, speed_t speed) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
    set_speed(speed);
  }
  ~Port() { close(fd_); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  void set_speed(speed_t speed) {
    termios t;
    ASSERT_EQ(tcgetattr(fd_, &t), 0) << std::strerror(errno);
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0) << std::strerror(errno);
  }

  void send(const Bytes& b) {
    ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()))
        << std::strerror(errno);
  }

  // Reads until n bytes have come or the deadline has passed; what came.
  Bytes take(size_t n, std::chrono::milliseconds timeout = 10s) {
    Bytes got;
    auto end = clock_type::now() + timeout;
    while (got.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buf[512];
      ssize_t r = read(fd_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

  // One read once the port is readable: the chunk that arrived first.
  Bytes take_chunk() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return {};
    uint8_t buf[16];
    ssize_t r = read(fd_, buf, sizeof buf);
    return r > 0 ? Bytes(buf, buf + r) : Bytes{};
  }

  int fd() const { return fd_; }

private:
  int fd_ = -1;
};

class Sim : public testing::Test {
protected:
  void start(const sim::options& o, speed_t speed = B9600) {
    dev = std::make_unique<sim::device>(o);
    port = std::make_unique<Port>(dev->slave_path(), speed);
  }

  // Wakes the device and checks that it answered with the five-byte form.
  void enter() {
    port->send({wake});
    ASSERT_EQ(port->take(5), (Bytes{'P', 'F', 5, 4, 255}));
  }

  uint8_t read_byte(int addr) {
    port->send(read_req(addr));
    Bytes r = port->take(1);
    return r.size() == 1 ? r[0] : 0;
  }

  std::unique_ptr<sim::device> dev;
  std::unique_ptr<Port> port;
};

bool gone(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) < 0 && errno == ENOENT;
}

std::string temp_path(const char* name) {
  return testing::TempDir() + "sim_test_" + std::to_string(getpid()) + "_" + name;
}

// --- Identification ---------------------------------------------------------------------------

struct IdCase {
  const char* name;
  int size;
  int reply_top;
  int version;
  int memver;
  sim::faults fault;
  Bytes reply;
};

sim::faults wrong_magic() {
  sim::faults f;
  f.wrong_magic = true;
  return f;
}

sim::faults short_reply(int n) {
  sim::faults f;
  f.short_reply = n;
  return f;
}

sim::faults ident_tail(const Bytes& tail) {
  sim::faults f;
  f.ident_tail = tail;
  return f;
}

TEST_F(Sim, IdentificationTakesTheFormOfTheDevice) {
  const IdCase cases[] = {
      {"256 bytes", 256, -1, 5, 4, {}, {'P', 'F', 5, 4, 255}},
      {"128 bytes", 128, -1, 5, 4, {}, {'P', 'F', 5, 4}},
      {"five bytes, top 127", 128, 127, 5, 4, {}, {'P', 'F', 5, 4, 127}},
      {"five bytes, top 0", 256, 0, 5, 4, {}, {'P', 'F', 5, 4, 0}},
      {"version 200, memver 5", 256, -1, 200, 5, {}, {'P', 'F', 200, 5, 255}},
      {"wrong magic", 256, -1, 5, 4, wrong_magic(), {'P', 'X', 5, 4, 255}},
      {"short reply", 256, -1, 5, 4, short_reply(3), {'P', 'F', 5}},
      {"a trailing zero", 256, -1, 5, 4, ident_tail({0x00}), {'P', 'F', 5, 4, 255, 0x00}},
      {"CR LF after four bytes",
       128,
       -1,
       5,
       4,
       ident_tail({0x0D, 0x0A}),
       {'P', 'F', 5, 4, 0x0D, 0x0A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::options o;
    o.size = c.size;
    o.reply_top = c.reply_top;
    o.version = c.version;
    o.memver = c.memver;
    o.fault = c.fault;
    start(o);
    EXPECT_FALSE(dev->programming());
    port->send({wake});
    EXPECT_EQ(port->take(c.reply.size()), c.reply);
    EXPECT_TRUE(dev->programming());
    // A longer reply would show as its extra byte in place of this answer.
    EXPECT_EQ(read_byte(0), 0x11);
    auto ev = dev->events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, sim::event_kind::wake);
    EXPECT_EQ(ev[0].speed, 9600);
  }
}

TEST_F(Sim, OnlyTheKthWakeUpIsAnswered) {
  sim::options o;
  o.fault.answer_from = 3;
  start(o);
  port->send({wake, wake, wake});
  EXPECT_EQ(port->take(5), (Bytes{'P', 'F', 5, 4, 255}));
  // Had an earlier wake-up been answered, its reply would come before this byte.
  EXPECT_EQ(read_byte(0), 0x11);
  auto ev = dev->events();
  ASSERT_EQ(ev.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ev[i].kind, sim::event_kind::wake);
    EXPECT_EQ(ev[i].addr, i + 1);
  }
}

TEST_F(Sim, LateIdentificationStartsAfterItsDelay) {
  sim::options o;
  o.fault.ident_delay_ms = 400;
  start(o);
  const auto sent = clock_type::now();
  port->send({wake});
  // Nothing for the first 200 ms, however the machine is loaded: the delay counts
  // from the moment the wake-up byte was heard, which is later than it was sent.
  EXPECT_EQ(port->take(5, 200ms), Bytes{});
  EXPECT_EQ(port->take(5), (Bytes{'P', 'F', 5, 4, 255}));
  EXPECT_GE(clock_type::now() - sent, 400ms);
  EXPECT_TRUE(dev->programming());
}

TEST_F(Sim, SplitReplyComesInTwoParts) {
  sim::options o;
  o.fault.split_reply = true;
  o.fault.split_gap_ms = 300; // wide, so the first read cannot take all five
  start(o);
  port->send({wake});
  EXPECT_EQ(port->take_chunk(), (Bytes{'P', 'F', 5, 4}));
  EXPECT_EQ(port->take(1), (Bytes{255}));
}

// --- Transfers ------------------------------------------------------------------------------

TEST_F(Sim, ReadsAndWritesTheEeprom) {
  start({});
  enter();
  auto img = sim::builtin_image();
  Bytes got;
  for (int a = 0; a < 256; ++a)
    got.push_back(read_byte(a));
  EXPECT_EQ(got, Bytes(img.begin(), img.end()));

  // Addresses and data that look like commands are still addresses and data.
  const Bytes tricky[] = {{'$', 'G'}, {'R', '!'}, {'W', 'P'}, {'!', '$'}, {255, 0}};
  for (const auto& t : tricky) {
    port->send(write_req(t[0], t[1]));
    EXPECT_EQ(port->take(1), Bytes{t[1]}) << "echo of the write to " << int(t[0]);
  }
  for (const auto& t : tricky) {
    EXPECT_EQ(read_byte(t[0]), t[1]) << "address " << int(t[0]);
    EXPECT_EQ(dev->eeprom()[t[0]], t[1]);
  }
  EXPECT_TRUE(dev->programming());
  EXPECT_EQ(dev->requests(), 256 + 10);

  auto ev = dev->events();
  ASSERT_EQ(ev.size(), 1u + 256 + 10);
  EXPECT_EQ(ev[1].kind, sim::event_kind::read);
  EXPECT_EQ(ev[256].addr, 255);
  const auto& w = ev[257];
  EXPECT_EQ(w.kind, sim::event_kind::write);
  EXPECT_EQ(w.addr, '$');
  EXPECT_EQ(w.data, 'G');
  EXPECT_EQ(dev->received().size(), 1u + 2 * 256 + 3 * 5 + 2 * 5);
}

TEST_F(Sim, LeaveBurstReturnsToNormalMode) {
  start({});
  enter();
  // A broken burst is no leave: "$G" is dropped and the read still answered.
  port->send({'$', 'G', 'R', 9});
  EXPECT_EQ(port->take(1), Bytes{sim::builtin_image()[9]});
  port->send(leave);
  ASSERT_TRUE(dev->wait_until([](const sim::device& d) { return !d.programming(); }));
  // In normal mode the read is ignored: the next bytes are the identification.
  port->send({'R', 7, wake});
  EXPECT_EQ(port->take(5), (Bytes{'P', 'F', 5, 4, 255}));

  using k = sim::event_kind;
  const k expected[] = {k::wake,  k::ignored, k::ignored, k::read,
                        k::leave, k::ignored, k::ignored, k::wake};
  auto ev = dev->events();
  ASSERT_EQ(ev.size(), std::size(expected));
  for (size_t i = 0; i < ev.size(); ++i)
    EXPECT_EQ(ev[i].kind, expected[i]) << "event " << i;
  EXPECT_EQ(ev[5].data, 'R');
  EXPECT_EQ(ev[6].data, 7);
}

TEST_F(Sim, AddressesBeyondTheEepromAreNotAnswered) {
  sim::options o;
  o.size = 128;
  start(o);
  port->send({wake});
  ASSERT_EQ(port->take(4), (Bytes{'P', 'F', 5, 4}));
  // 128 is the first address past the top, 127.
  port->send(read_req(128));
  port->send(write_req(128, 0x55));
  port->send(read_req(200));
  port->send(write_req(130, 0x55));
  // Had any of them been answered, its reply would come before this one.
  EXPECT_EQ(read_byte(127), 0x00);
  EXPECT_EQ(read_byte(1), 0x12);
  EXPECT_EQ(dev->eeprom().size(), 128u);
  EXPECT_EQ(dev->requests(), 6);
}

// --- Speed and port settings ---------------------------------------------------------------

TEST_F(Sim, BytesAtTheWrongSpeedAreNotHeard) {
  sim::options o;
  o.speed = 4800;
  dev = std::make_unique<sim::device>(o);
  // Before any program: raw, at a speed that is neither of the device's.
  termios t = dev->slave_termios();
  EXPECT_EQ(cfgetospeed(&t), B38400);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);

  port = std::make_unique<Port>(dev->slave_path(), B9600);
  port->send({wake});
  ASSERT_TRUE(dev->wait_until([](const sim::device& d) { return !d.events().empty(); }));
  auto ev = dev->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, sim::event_kind::ignored);
  EXPECT_EQ(ev[0].data, wake);
  EXPECT_EQ(ev[0].speed, 9600);
  EXPECT_TRUE(dev->received().empty());
  EXPECT_FALSE(dev->programming());

  port->set_speed(B4800);
  t = dev->slave_termios();
  EXPECT_EQ(cfgetospeed(&t), B4800);
  port->send({wake});
  EXPECT_EQ(port->take(5), (Bytes{'P', 'F', 5, 4, 255}));
  EXPECT_EQ(dev->received(), Bytes{wake});
}

// --- Faults ---------------------------------------------------------------------------------

TEST_F(Sim, BadEchoStoresButEchoesInverted) {
  sim::options o;
  o.fault.bad_echo_at = 5;
  start(o);
  enter();
  port->send(write_req(5, 0x42));
  EXPECT_EQ(port->take(1), Bytes{0xBD});
  EXPECT_EQ(dev->eeprom()[5], 0x42);
  port->send(write_req(6, 0x43));
  EXPECT_EQ(port->take(1), Bytes{0x43});
}

TEST_F(Sim, AnswerTwiceSendsTheReplyOrEchoOfOneAddressTwice) {
  sim::options o;
  o.fault.answer_twice_at = 5;
  start(o);
  enter();
  port->send(read_req(5));
  EXPECT_EQ(port->take(2), (Bytes{0x16, 0x16})); // the sample's byte 5
  port->send(write_req(5, 0x42));
  EXPECT_EQ(port->take(2), (Bytes{0x42, 0x42}));
  // Any other address is answered once: its answer is the next byte.
  port->send(read_req(6));
  port->send(write_req(7, 0x43));
  EXPECT_EQ(port->take(2), (Bytes{0x17, 0x43}));
  EXPECT_EQ(dev->eeprom()[5], 0x42);
}

// With a gap the second copy comes that long after the first: still on its way when the
// first has been taken.
TEST_F(Sim, AnswerTwiceWithAGapSendsTheSecondCopyLate) {
  sim::options o;
  o.fault.answer_twice_at = 5;
  o.fault.twice_gap_ms = 300;
  start(o);
  enter();
  port->send(read_req(5));
  const auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(port->take(1), Bytes{0x16}); // the sample's byte 5
  EXPECT_EQ(port->take(1, 150ms), Bytes{}) << "the second copy came at once";
  EXPECT_EQ(port->take(1), Bytes{0x16});
  // The device times its gap from its own reading of the request, a moment that the test's
  // clock cannot see: a few milliseconds of room, still far beyond a copy sent at once.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 290ms);
}

TEST_F(Sim, FlipOnceInvertsTheFirstReadReplyOfOneAddressOnly) {
  sim::options o;
  o.fault.flip_once_at = 5;
  start(o);
  enter();
  // A write's echo is no read reply: it comes back true, and the byte is stored.
  port->send(write_req(5, 0x42));
  EXPECT_EQ(port->take(1), Bytes{0x42});
  EXPECT_EQ(read_byte(6), 0x17); // the sample's byte 6
  EXPECT_EQ(read_byte(5), 0xBD); // 0x42 with every bit inverted
  EXPECT_EQ(read_byte(5), 0x42);
  EXPECT_EQ(read_byte(5), 0x42);
  EXPECT_EQ(dev->eeprom()[5], 0x42);
  // Setting the fault again arms it again.
  dev->set_faults(o.fault);
  EXPECT_EQ(read_byte(5), 0xBD);
  EXPECT_EQ(read_byte(5), 0x42);
}

TEST_F(Sim, MutedDeviceStopsAnsweringButKeepsCounting) {
  sim::options o;
  o.fault.mute_after = 2;
  start(o);
  enter();
  EXPECT_EQ(read_byte(0), 0x11);
  EXPECT_EQ(read_byte(1), 0x12);
  port->send(read_req(2));
  port->send(write_req(3, 0x99));
  ASSERT_TRUE(dev->wait_until([](const sim::device& d) { return d.requests() == 4; }));
  EXPECT_EQ(dev->eeprom()[3], 0x14); // muted: not stored
  dev->set_faults({});
  // The next byte on the line answers this request, not one of the muted ones.
  EXPECT_EQ(read_byte(4), 0x15);
  EXPECT_EQ(dev->requests(), 5);
}

TEST_F(Sim, SilentDeviceStillEntersProgrammingMode) {
  sim::options o;
  o.fault.silent = true;
  start(o);
  port->send({wake});
  ASSERT_TRUE(dev->wait_until([](const sim::device& d) { return d.programming(); }));
  dev->set_faults({});
  EXPECT_EQ(read_byte(0), 0x11);
}

TEST_F(Sim, InjectedBytesReachTheProgram) {
  start({});
  dev->inject({'x', 0, 0xFF});
  EXPECT_EQ(port->take(3), (Bytes{'x', 0, 0xFF}));
  EXPECT_TRUE(dev->events().empty());
}

TEST_F(Sim, HangupAfterRequestsRemovesTheSlaveAndItsLink) {
  std::string link = temp_path("link");
  sim::options o;
  o.link = link;
  o.fault.hangup_after = 1;
  start(o);
  char to[256] = {};
  ASSERT_GT(readlink(link.c_str(), to, sizeof to - 1), 0);
  EXPECT_EQ(std::string(to), dev->slave_path());
  enter();
  // The answer to the last request arrives before the line goes.
  EXPECT_EQ(read_byte(0), 0x11);
  std::string path = dev->slave_path();
  EXPECT_TRUE(dev->wait_until([&](const sim::device&) { return gone(path); }));
  // The link went before the slave did: it must never point at a number the kernel can
  // give to another terminal.
  struct stat st;
  EXPECT_NE(lstat(link.c_str(), &st), 0) << link << " outlived the hang-up";
  EXPECT_EQ(errno, ENOENT);
  pollfd p{port->fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  dev.reset();
  EXPECT_NE(lstat(link.c_str(), &st), 0);
}

TEST_F(Sim, HangupNowClosesTheLineAtOnce) {
  std::string link = temp_path("link_now");
  sim::options o;
  o.link = link;
  start(o);
  dev->hangup();
  struct stat st;
  EXPECT_NE(lstat(link.c_str(), &st), 0) << link << " outlived the hang-up";
  EXPECT_TRUE(gone(dev->slave_path()));
  EXPECT_THROW(dev->inject({1}), std::runtime_error);
  termios t = dev->slave_termios(); // the last attributes known
  EXPECT_EQ(cfgetospeed(&t), B9600);
}

// --- EEPROM contents ------------------------------------------------------------------------

TEST(SimImage, BuiltinIsTheSampleConfiguration) {
  auto b = sim::builtin_image();
  EXPECT_EQ(Bytes(&b[0], &b[7]), (Bytes{0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
  EXPECT_EQ(Bytes(&b[7], &b[14]), (Bytes{0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x72}));  // N0CALL-9
  EXPECT_EQ(Bytes(&b[14], &b[21]), (Bytes{0xAE, 0x92, 0x88, 0x8A, 0x62, 0x40, 0x62})); // WIDE1-1
  struct {
    int at;
    int value;
    const char* field;
  } const bytes[] = {
      {21, 255, "pp_rate"},      {22, 10, "comment_interval"}, {23, 60, "fast_rate"},
      {24, 30, "slow_rate"},     {25, 5, "slow_speed"},        {26, 60, "fast_speed"},
      {27, 0x01, "options"},     {28, 0, "beacon_interval"},   {29, 25, "txdelay"},
      {30, '/', "symbol_table"}, {31, '>', "symbol_id"},
  };
  for (const auto& c : bytes)
    EXPECT_EQ(b[c.at], c.value) << c.field << " at byte " << c.at;
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[32]), "Test beacon");
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[72]), "@NC10000100\r\n");
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[128]), "On the road");
}

TEST_F(Sim, FileIsLoadedAndSavedAfterEveryWrite) {
  std::string file = temp_path("ee.bin");
  Bytes pattern(128);
  for (int i = 0; i < 128; ++i)
    pattern[i] = static_cast<uint8_t>(i ^ 0x5A);
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(pattern.data(), 1, pattern.size(), f);
    std::fclose(f);
  }
  sim::options o;
  o.size = 128;
  o.file = file;
  start(o);
  port->send({wake});
  ASSERT_EQ(port->take(4), (Bytes{'P', 'F', 5, 4}));
  EXPECT_EQ(read_byte(100), 100 ^ 0x5A);
  port->send(write_req(3, 0xAB));
  ASSERT_EQ(port->take(1), Bytes{0xAB}); // the echo comes after the save
  pattern[3] = 0xAB;
  Bytes saved(200);
  FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  saved.resize(std::fread(saved.data(), 1, saved.size(), f));
  std::fclose(f);
  EXPECT_EQ(saved, pattern);
  dev.reset();

  // A file of another size is no EEPROM of this device.
  o.size = 256;
  EXPECT_THROW(sim::device d(o), std::runtime_error);
  std::remove(file.c_str());
}

// A file that cannot be kept stops the device at its start, and no link is made.
TEST(SimFile, ThatCannotBeWrittenFailsAtTheStart) {
  harness::temp_dir dir;
  const std::string plain = dir / "plain";
  const std::string kept = dir / "kept.bin";
  {
    FILE* f = std::fopen(plain.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    f = std::fopen(kept.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const Bytes zeros(256);
    ASSERT_EQ(std::fwrite(zeros.data(), 1, zeros.size(), f), zeros.size());
    std::fclose(f);
  }
  // The file's new contents are written beside it first: a folder in that place blocks
  // the save whoever runs the test, root included.
  ASSERT_EQ(mkdir((kept + ".tmp").c_str(), 0755), 0) << std::strerror(errno);
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"in a folder that does not exist", dir / "missing/ee.bin"},
      {"below a regular file", plain + "/ee.bin"},
      {"present, but its folder takes no new file", kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::options o;
    o.file = c.file;
    o.link = dir / "link";
    EXPECT_THROW(sim::device d(o), std::runtime_error);
    struct stat st;
    EXPECT_NE(lstat(o.link.c_str(), &st), 0) << "a link to a device that never started";
  }
  rmdir((kept + ".tmp").c_str());
}

// --- Line time -------------------------------------------------------------------------------

TEST_F(Sim, LineTimeTimesEveryReplyByte) {
  sim::options o;
  o.line_time = true;
  start(o, B9600);
  enter();
  EXPECT_EQ(read_byte(0), 0x11);
  EXPECT_EQ(read_byte(1), 0x12);
  port->send(write_req(2, 0x77));
  EXPECT_EQ(port->take(1), Bytes{0x77});
  EXPECT_EQ(dev->timed_bytes(), 5 + 3);
}

// --- The pinfinch-sim tool ------------------------------------------------------------------

// Options that end the tool before it serves: the exit status and what it printed.
TEST(SimTool, EndsAtOnceWithItsStatus) {
  harness::temp_dir dir;
  const std::string link = dir / "link";
  const std::string small = dir / "small.bin";
  const std::string bad_hex = dir / "bad.hex";
  {
    FILE* f = std::fopen(small.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const Bytes zeros(128);
    ASSERT_EQ(std::fwrite(zeros.data(), 1, zeros.size(), f), zeros.size());
    std::fclose(f);
    f = std::fopen(bad_hex.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(":0100000011EF\n:00000001FF\n", f); // the checksum should be EE
    std::fclose(f);
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;       // standard output, exactly
    std::string err_start; // how standard error begins
    std::string err_has;   // and a text it holds
  };
  const Case cases[] = {
      {{"--version"}, 0, "pinfinch-sim " PINFINCH_VERSION "\n", "", ""},
      {{"--version=5"}, 2, "", "pinfinch-sim: --version takes no value", "--sw-version"},
      {{"--sw-version", "256"},
       2,
       "",
       "pinfinch-sim: --sw-version takes a number from 0 to 255",
       ""},
      {{"--sw-version"}, 2, "", "pinfinch-sim: --sw-version needs a value", ""},
      {{"--ident-tail", "cr"},
       2,
       "",
       "pinfinch-sim: --ident-tail takes zero or crlf, not 'cr'",
       ""},
      {{"--answer-twice-at", "256"},
       2,
       "",
       "pinfinch-sim: --answer-twice-at takes a number from 0 to 255",
       ""},
      {{"--answer-twice-at", "5,1001"},
       2,
       "",
       "pinfinch-sim: --answer-twice-at ADDR,MS takes a number from 0 to 1000, not '1001'",
       ""},
      {{"--latency", "1001"}, 2, "", "pinfinch-sim: --latency takes a number from 0 to 1000", ""},
      {{"--flip-once", "-1"}, 2, "", "pinfinch-sim: --flip-once takes a number from 0 to 255", ""},
      {{"--link", link, "--file", dir / "missing/ee.bin"},
       1,
       "",
       "pinfinch-sim: cannot start: ",
       dir / "missing/ee.bin"},
      // The file's size and the size asked for, both named.
      {{"--link", link, "--file", small, "--size", "256"},
       1,
       "",
       "pinfinch-sim: cannot start: " + small +
           ": a 128-byte image, but the device is to "
           "have 256 bytes (--size 256)\n",
       ""},
      // Read as the program reads its image files.
      {{"--link", link, "--file", bad_hex},
       1,
       "",
       "pinfinch-sim: cannot start: " + bad_hex +
           ": line 1: bad checksum EF (the record needs EE)\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    harness::process p(PINFINCH_SIM_BIN, c.args);
    const auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    // The output is collected by a thread of its own, which may still be taking it in
    // after the exit: wait for what must come before comparing it.
    EXPECT_TRUE(p.wait_for(harness::stream::out, c.out));
    EXPECT_TRUE(p.wait_for(harness::stream::err, c.err_start));
    EXPECT_TRUE(p.wait_for(harness::stream::err, c.err_has));
    EXPECT_EQ(p.text(harness::stream::out), c.out);
    const std::string err = p.text(harness::stream::err);
    EXPECT_EQ(err.substr(0, c.err_start.size()), c.err_start) << err;
    EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
    // A usage error: its reason on one line and where to look, not the usage again.
    if (c.status == 2) {
      EXPECT_TRUE(p.wait_for(harness::stream::err, "for more information.\n"));
      EXPECT_EQ(harness::lines(p.text(harness::stream::err)).size(), 2u) << err;
      EXPECT_EQ(harness::lines(p.text(harness::stream::err)).back(),
                "Try 'pinfinch-sim --help' for more information.");
    }
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "a link to a device that never started";
  }
}

// A file that is not there yet is made from the sample configuration, in the format its
// name gives and at the size asked for, and one line says so, even from a quiet device.
TEST(SimTool, MakesAMissingFileAndSaysSo) {
  struct Case {
    const char* name;
    std::vector<std::string> size;
    int bytes;
  };
  const Case cases[] = {{"new.hex", {}, 256}, {"new.bin", {"--size", "128"}, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::temp_dir dir;
    const std::string file = dir / c.name;
    std::vector<std::string> args = {"--file", file, "--link", dir / "link", "--quiet"};
    args.insert(args.end(), c.size.begin(), c.size.end());
    harness::process p(PINFINCH_SIM_BIN, args);
    ASSERT_TRUE(p.wait_for(harness::stream::out, "\n")) << p.text(harness::stream::err);
    const std::string line = "pinfinch-sim: " + file +
                             " did not exist: created it with the sample configuration (" +
                             std::to_string(c.bytes) + " bytes)\n";
    EXPECT_TRUE(p.wait_for(harness::stream::err, line));
    image_file f;
    char why[why_size];
    ASSERT_EQ(load_image(file.c_str(), f, why), 0) << why;
    ASSERT_EQ(f.size, c.bytes);
    const auto sample = sim::builtin_image();
    EXPECT_EQ(Bytes(f.bytes, f.bytes + f.size), Bytes(sample.begin(), sample.begin() + c.bytes));
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0) << std::strerror(errno);
    const auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(p.text(harness::stream::err), line);
  }
}

// The tool serves with the options given and takes its link away whichever signal stops it.
TEST(SimTool, ServesUntilASignalThenRemovesItsLink) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    harness::temp_dir dir;
    const std::string link = dir / "link";
    harness::process p(PINFINCH_SIM_BIN, {"--link", link, "--sw-version", "7", "--quiet"});
    ASSERT_TRUE(p.wait_for(harness::stream::out, "\n")) << p.text(harness::stream::err);
    const std::string out = p.text(harness::stream::out);
    char to[256] = {};
    ASSERT_GT(readlink(link.c_str(), to, sizeof to - 1), 0) << std::strerror(errno);
    EXPECT_EQ(std::string(to) + "\n", out);
    {
      Port port(link, B4800);
      port.send({wake});
      EXPECT_EQ(port.take(5), (Bytes{'P', 'F', 7, 4, 255}));
    }
    ASSERT_EQ(kill(p.pid(), sig), 0) << std::strerror(errno);
    const auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << link << " outlived the device";
  }
}

// The tool's --flip-once: the first read of the address is answered inverted, the next truly.
TEST(SimTool, FlipOnceAnswersTheFirstReadOfItsAddressInverted) {
  harness::temp_dir dir;
  const std::string link = dir / "link";
  harness::process p(PINFINCH_SIM_BIN, {"--link", link, "--flip-once", "0", "--quiet"});
  ASSERT_TRUE(p.wait_for(harness::stream::out, "\n")) << p.text(harness::stream::err);
  {
    Port port(link, B4800);
    port.send({wake});
    ASSERT_EQ(port.take(5), (Bytes{'P', 'F', 5, 4, 255}));
    port.send(read_req(0));
    EXPECT_EQ(port.take(1), Bytes{0xEE}); // the sample's 0x11, every bit inverted
    port.send(read_req(0));
    EXPECT_EQ(port.take(1), Bytes{0x11});
  }
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0) << std::strerror(errno);
  const auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

} // namespace

// --- Adapter latency -------------------------------------------------------------------------

// The latency timer holds every reply byte back by the same time after it was due; the
// line is not slowed, so the five identification bytes, due together, still come in one
// piece rather than one latency apart.
TEST_F(Sim, LatencyHoldsEveryReplyBackWithoutSlowingTheLine) {
  struct Case {
    const char* name;
    bool line_time;
    speed_t speed;
    Bytes request;
    size_t reply_bytes;
    double at_least_ms; // the reply's line time (if any) plus the 120 ms latency
  };
  const Case cases[] = {
      {"identification, no line time", false, B9600, {wake}, 5, 120},
      {"read, no line time", false, B9600, read_req(0), 1, 120},
      // 2 request bytes heard, 1 reply byte sent: 3 x 2.083 ms at 4800 baud.
      {"read at 4800 baud line time", true, B4800, read_req(0), 1, 120 + 6.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::options o;
    o.line_time = c.line_time;
    o.latency_ms = 120;
    start(o, c.speed);
    if (c.request[0] != wake) enter();
    const auto t0 = clock_type::now();
    port->send(c.request);
    Bytes got = port->take_chunk();
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    EXPECT_EQ(got.size(), c.reply_bytes);
    EXPECT_GE(ms, c.at_least_ms);
  }
}
