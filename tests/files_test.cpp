// The one-shot commands through the built binary, against the simulated device on a
// real pseudo-terminal: the round trip save, restore, compare at both sizes and in
// both formats; the faults of each transfer with their reports and statuses; every
// bad file refused before the port is opened; --show against the interactive
// listing; the statuses of --compare.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "sim/sim.h"
#include "tests/harness.h"
#include "tests/helpers.h"
#include "tests/texts.h"

namespace {

using helpers::as_text;
using helpers::count_kind;
using helpers::device_of;
using helpers::expect_released;
using helpers::read_file;
using helpers::write_file;

using namespace std::chrono_literals;
using harness::stream;
using bytes = std::vector<uint8_t>;

constexpr int leave_bytes = 480; // 160 bursts of "$GP"

// The lines of a one-shot command on standard error up to the image read: the port,
// one handshake attempt as a cycle makes it, the read. Standard output holds only the
// command's result.
const std::string woken = "Initializing serial port...\nTrying 4800 baud.\n" + texts::attempt_line +
                          "\n" + texts::ready_line + "\n";
const std::string handshake = woken + "Reading current eeprom contents...\n";
const std::string written = "Writing eeprom contents...\nVerifying eeprom contents...\n";

struct result {
  int status; // exit status, or -1 when the program did not end normally
  std::string out, err;
};

// Runs command[0] with the rest as its arguments.
result run_command(const std::vector<std::string>& command,
                   std::chrono::milliseconds timeout = 60s) {
  harness::process p(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
  p.close_stdin(); // a one-shot command reads nothing from it
  const auto status = p.wait_exit(timeout);
  int code = -1;
  if (status && WIFEXITED(*status)) code = WEXITSTATUS(*status);
  return {code, p.text(stream::out), p.text(stream::err)};
}

result run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s) {
  std::vector<std::string> command = {PINFINCH_BIN};
  command.insert(command.end(), args.begin(), args.end());
  return run_command(command, timeout);
}

// "ASAN_OPTIONS=..." as the tests were given them, and more: what a sanitizer build's
// runtime needs under a preloaded library or a tracer.
std::string asan_options(const std::string& more) {
  const char* given = std::getenv("ASAN_OPTIONS");
  return "ASAN_OPTIONS=" + std::string(given != nullptr ? given : "") + ":" + more;
}

// Two images unlike each other and unlike the built-in one in every byte.
bytes first_image(int size) {
  bytes b(static_cast<size_t>(size));
  for (int a = 0; a < size; ++a)
    b[static_cast<size_t>(a)] = static_cast<uint8_t>(a * 5 + 1);
  return b;
}

bytes second_image(int size) {
  bytes b(static_cast<size_t>(size));
  for (int a = 0; a < size; ++a)
    b[static_cast<size_t>(a)] = static_cast<uint8_t>(250 - a * 3);
  return b;
}

bytes builtin(int size) {
  const auto b = sim::builtin_image();
  return bytes(b.begin(), b.begin() + size);
}

// Decodes Intel HEX data records of the simple form the program writes: one
// ":10AAAA00" record of 16 bytes a line, then the end-of-file record.
bytes decode_hex(const std::string& text) {
  bytes out;
  for (const std::string& l : harness::lines(text)) {
    if (l == ":00000001FF") break;
    EXPECT_EQ(l.size(), 43u) << l;
    EXPECT_EQ(l.substr(0, 3), ":10") << l;
    EXPECT_EQ(std::stoi(l.substr(3, 4), nullptr, 16), static_cast<int>(out.size())) << l;
    unsigned sum = 0;
    for (size_t k = 1; k + 1 < l.size(); k += 2) {
      const unsigned v = static_cast<unsigned>(std::stoi(l.substr(k, 2), nullptr, 16));
      sum += v;
      if (k >= 9 && k < 41) out.push_back(static_cast<uint8_t>(v));
    }
    EXPECT_EQ(sum % 256, 0u) << "checksum of " << l;
  }
  return out;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// --- The round trip ------------------------------------------------------------------

struct trip {
  int size;
  const char* name;
};

class round_trip : public ::testing::TestWithParam<trip> {};

TEST_P(round_trip, save_restore_compare_gives_the_bytes_back_and_keeps_bytes_0_to_6) {
  const int size = GetParam().size;
  harness::temp_dir dir;
  const std::string file = dir / GetParam().name;

  sim::device one(device_of(size));
  one.set_eeprom(first_image(size));
  const result saved = run({"--save", file, one.slave_path()});
  ASSERT_EQ(saved.status, 0) << saved.err;
  // No prompt to connect.
  EXPECT_EQ(saved.err, handshake);
  EXPECT_EQ(saved.out, "Saved " + std::to_string(size) + " bytes to " + file + "\n");
  EXPECT_EQ(count_kind(one, sim::event_kind::write), 0) << "a save wrote to the device";
  // The read, and the second read that must agree with it before the file is kept.
  EXPECT_EQ(count_kind(one, sim::event_kind::read), 2 * size);
  expect_released(one);
  const std::string content = read_file(file);
  const bool hex = std::string(GetParam().name).find(".hex") != std::string::npos ||
                   std::string(GetParam().name).find(".eep") != std::string::npos;
  EXPECT_EQ(hex ? decode_hex(content) : bytes(content.begin(), content.end()), first_image(size));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{GetParam().name});

  sim::device two(device_of(size));
  two.set_eeprom(second_image(size));
  const result restored = run({"--restore", file, two.slave_path()});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.err, handshake + written);
  // The two images differ in every byte; bytes 0 to 6 are the device's own, neither
  // written nor held.
  EXPECT_EQ(restored.out, "Restored " + file + " onto the device: " + std::to_string(size - 7) +
                              " bytes written, 0 already held\n7 bytes of the identification "
                              "area differ and are never written\n");
  // Every byte from 7 up as the file holds it: the first image sets the comment's
  // marker bits (bytes 32 and 33) and unused option bits (byte 27), which a
  // re-encoding would change.
  bytes want = first_image(size);
  const bytes own = second_image(size);
  std::copy(own.begin(), own.begin() + 7, want.begin());
  EXPECT_EQ(two.eeprom(), want);
  // The read, the bytes to be written read again, one write of each, then the whole
  // image read back.
  EXPECT_EQ(count_kind(two, sim::event_kind::write), size - 7);
  EXPECT_EQ(count_kind(two, sim::event_kind::read), size + (size - 7) + size);
  expect_released(two);

  const result compared = run({"--compare", file, two.slave_path()});
  EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
  EXPECT_EQ(compared.err, handshake);
  EXPECT_EQ(harness::lines(compared.out),
            (std::vector<std::string>{
                "The device's own bytes differ at 0 to 6 (never restored, not counted)",
                "The device holds the configuration in " + file}));
  EXPECT_EQ(count_kind(two, sim::event_kind::write), size - 7) << "a compare wrote to the device";
}

INSTANTIATE_TEST_SUITE_P(formats, round_trip,
                         ::testing::Values(trip{128, "saved.bin"}, trip{256, "saved.bin"},
                                           trip{128, "saved.hex"}, trip{256, "saved.eep"},
                                           trip{256, "no-suffix"}),
                         [](const ::testing::TestParamInfo<trip>& i) {
                           std::string n = std::to_string(i.param.size) + "_" + i.param.name;
                           std::replace_if(
                               n.begin(), n.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return n;
                         });

// The new file is on the disk before it takes the name: the temporary file's descriptor
// is flushed before the rename (or link) that puts the file in place, so that a crash
// leaves the name on the old file or the whole new one, never on an empty one. Seen
// with strace, whose -y names the file each descriptor is open on.
TEST(save, the_new_file_is_flushed_to_disk_before_it_takes_the_name) {
  const std::string strace = harness::find_on_path("strace");
  if (strace.empty())
    GTEST_SKIP() << "strace is not installed (scripts/setup tests installs it); the flush "
                    "before the rename was not checked";
  const harness::temp_file probe;
  const result tried = run_command({strace, "-o", probe.path(), "--", "/bin/true"});
  if (tried.status != 0)
    GTEST_SKIP() << "strace cannot trace a program here (" << tried.err
                 << "); the flush before the rename was not checked";

  // An unnamed file shows as "(deleted)" after its descriptor's path.
  static const std::regex flush(R"(^[0-9]+ +f(data)?sync\(([0-9]+)<(.*)>(\(deleted\))?\) += 0$)");
  static const std::regex put(R"re(^[0-9]+ +(rename|renameat|renameat2|linkat)\()re"
                              R"re(([^"]*, )?"([^"]*)", ([^"]*, )?"([^"]*)"(, [^)]*)?\) += 0$)re");
  for (const char* name : {"saved.bin", "saved.hex"}) {
    SCOPED_TRACE(name);
    harness::temp_dir dir;
    const std::string file = dir / name;
    const harness::temp_file log;
    sim::device d(device_of(256));
    // LeakSanitizer cannot work under a tracer: a sanitizer build checks no leaks here.
    const result r = run_command({strace, "-f", "-qq", "-y", "-e", "signal=none", "-e",
                                  "trace=fsync,fdatasync,rename,renameat,renameat2,linkat", "-o",
                                  log.path(), "-E", asan_options("detect_leaks=0"), "--",
                                  PINFINCH_BIN, "--save", file, d.slave_path()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string calls = read_file(log.path());
    const auto lines = harness::lines(calls);
    // The call that gave the file its name, and the temporary file it took it from.
    size_t put_at = lines.size();
    std::string temporary;
    for (size_t i = 0; i < lines.size() && put_at == lines.size(); ++i) {
      std::smatch m;
      if (std::regex_match(lines[i], m, put) && m[5] == file) {
        put_at = i;
        temporary = m[3];
      }
    }
    ASSERT_LT(put_at, lines.size()) << "nothing put a file at " << file << ":\n" << calls;
    const std::filesystem::path t(temporary);
    EXPECT_EQ(t.parent_path(), std::filesystem::path(dir.path())) << "not in the same folder";
    // strace names a descriptor's file by its path with every link resolved. A file
    // made without a name (O_TMPFILE) is given the temporary name by a link from its
    // descriptor: then that descriptor is the one to flush.
    const std::string open_on = (std::filesystem::canonical(dir.path()) / t.filename()).string();
    std::string unnamed_fd;
    for (size_t i = 0; i < put_at; ++i) {
      std::smatch m;
      if (std::regex_match(lines[i], m, put) && m[5] == temporary &&
          m[3].str().rfind("/proc/self/fd/", 0) == 0)
        unnamed_fd = m[3].str().substr(std::string("/proc/self/fd/").size());
    }
    bool flushed = false;
    for (size_t i = 0; i < put_at; ++i) {
      std::smatch m;
      flushed = flushed || (std::regex_match(lines[i], m, flush) &&
                            (m[3] == open_on || (!unnamed_fd.empty() && m[2] == unnamed_fd)));
    }
    EXPECT_TRUE(flushed) << "the temporary file " << temporary
                         << " was not flushed before it was put in place:\n"
                         << calls;
  }
}

// What the program saves is what pinfinch-sim --file takes, in either format and at
// either size, the size taken from the file: a saved device can be rehearsed on before
// anything changes on the real one. The device saves its changes in the file's own
// format.
TEST(save, the_saved_file_serves_as_pinfinch_sims_file) {
  struct Case {
    const char* name;
    int size;
    bool hex;
  };
  const Case cases[] = {{"saved.hex", 256, true},
                        {"small.bin", 128, false},
                        {"saved.bin", 256, false},
                        {"small.eep", 128, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::temp_dir dir;
    const std::string file = dir / c.name;
    {
      sim::device one(device_of(c.size));
      one.set_eeprom(first_image(c.size));
      ASSERT_EQ(run({"--save", file, one.slave_path()}).status, 0);
    }
    const std::string link = dir / "port";
    harness::process rehearsal(PINFINCH_SIM_BIN, {"--file", file, "--link", link, "--quiet"});
    ASSERT_TRUE(rehearsal.wait_for(stream::out, "\n")) << rehearsal.text(stream::err);

    const result compared = run({"--compare", file, link});
    EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
    EXPECT_EQ(harness::lines(compared.out).back(), "The device holds the configuration in " + file);

    // A restore writes every byte from 7 up; the device keeps its file as it was kept.
    const std::string other = dir / "other.bin";
    write_file(other, as_text(second_image(c.size)));
    const result restored = run({"--restore", other, link});
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    bytes want = second_image(c.size);
    const bytes own = first_image(c.size);
    std::copy(own.begin(), own.begin() + 7, want.begin());
    const std::string content = read_file(file);
    EXPECT_EQ(c.hex ? decode_hex(content) : bytes(content.begin(), content.end()), want);

    ASSERT_EQ(kill(rehearsal.pid(), SIGTERM), 0);
    const auto status = rehearsal.wait_exit();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(rehearsal.text(stream::err), "") << "a file that exists is taken without a word";
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"other.bin", c.name}))
        << "the link, or a temporary file, outlived the device";
  }
}

// --- Faults during a save and a restore ----------------------------------------------

TEST(save, a_transfer_fault_leaves_the_old_file_and_no_temporary_file) {
  for (const char* name : {"old.bin", "old.hex"}) {
    harness::temp_dir dir;
    const std::string file = dir / name;
    write_file(file, "the old file\n");
    sim::options o = device_of(256);
    o.fault.mute_after = 100; // the read stops answering at address 100
    sim::device d(o);
    const result r = run({"--save", file, d.slave_path()});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, handshake + "Error reading eeprom contents: Connection timed out\n") << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(read_file(file), "the old file\n") << name;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{name});
    expect_released(d);
  }
}

// Eleven attempts, each on the port opened again: at 4800 and 9600 baud in turn, or
// with --speed at that speed alone, even when the device runs at the other one.
TEST(save, without_a_device_eleven_attempts_then_status_1) {
  struct row {
    const char* name;
    std::vector<std::string> speed; // the --speed words, if any
    int device_speed;               // 0: any; a device at another speed hears nothing
    bool silent;
    int only; // the speed of every opening; 0: 4800 first, then in turn
    const char* complaint;
  };
  const row rows[] = {
      {"a silent device", {}, 0, true, 0, "No programmable Pinfinch found"},
      {"--speed 9600, a device at 4800 baud",
       {"--speed", "9600"},
       4800,
       false,
       9600,
       "No programmable Pinfinch found at 9600 baud, the only speed tried (--speed)"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    sim::options o = device_of(256);
    o.speed = w.device_speed;
    o.fault.silent = w.silent;
    sim::device d(o);
    harness::temp_dir dir;
    std::vector<std::string> args = w.speed;
    args.insert(args.end(), {"--save", dir / "x.bin", d.slave_path()});
    const result r = run(args, 120s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    auto trying = [&](int opening) {
      const int speed = w.only != 0 ? w.only : opening % 2 ? 9600 : 4800;
      return "Trying " + std::to_string(speed) + " baud.";
    };
    std::vector<std::string> want = {"Initializing serial port...", trying(0)};
    for (int attempt = 1; attempt <= 11; ++attempt) {
      want.insert(want.end(), {texts::attempt_line, "No programmable Pinfinch found",
                               "Reopening serial port...", trying(attempt)});
      if (attempt <= 10) want.push_back("Retrying...");
    }
    // The attempts' lines on standard error, with the complaint after them.
    want.push_back("pinfinch: " + d.slave_path() + ": " + w.complaint);
    EXPECT_EQ(harness::lines(r.err), want);
    EXPECT_TRUE(entries(dir.path()).empty());
    if (w.only == 0) {
      EXPECT_EQ(count_kind(d, sim::event_kind::wake), 11);
      expect_released(d);
      continue;
    }
    // Eleven leave sequences, each with its wake-up byte, and the leave sequence at the
    // end: every byte at the speed given, which the device took for noise.
    const size_t sent = 12 * leave_bytes + 11;
    ASSERT_TRUE(d.wait_until([&](const sim::device& s) { return s.events().size() >= sent; }));
    const auto ev = d.events();
    EXPECT_EQ(ev.size(), sent);
    const auto noise = std::count_if(ev.begin(), ev.end(), [&](const sim::event& e) {
      return e.kind == sim::event_kind::ignored && e.speed == w.only;
    });
    EXPECT_EQ(noise, static_cast<long>(ev.size())) << "a byte went out at another speed";
  }
}

// An image file holds 128 or 256 bytes, so a device that names another top address
// can be neither saved nor restored nor compared.
TEST(save, a_device_of_another_size_is_refused_and_nothing_is_written) {
  harness::temp_dir dir;
  const std::string file = dir / "odd.bin";
  sim::options o = device_of(256);
  o.reply_top = 191; // a five-byte identification naming 192 bytes
  for (const char* mode : {"--save", "--restore", "--compare"}) {
    if (std::string(mode) != "--save") write_file(file, as_text(builtin(256)));
    sim::device d(o);
    const result r = run({mode, file, d.slave_path()});
    if (std::string(mode) == "--save") {
      EXPECT_TRUE(entries(dir.path()).empty()) << "a file was made";
    }
    EXPECT_EQ(r.status, std::string(mode) == "--compare" ? 2 : 1) << mode;
    EXPECT_EQ(r.err, woken + "pinfinch: " + d.slave_path() +
                         ": the device has 192 bytes of EEPROM, not 128 or 256\n")
        << mode;
    EXPECT_EQ(count_kind(d, sim::event_kind::read), 0) << mode;
    EXPECT_EQ(count_kind(d, sim::event_kind::write), 0) << mode;
    expect_released(d);
  }
  EXPECT_EQ(read_file(file), as_text(builtin(256)));
}

struct restore_fault {
  const char* name;
  sim::faults fault;
  std::string err; // after the handshake's lines
  int writes;      // write requests the device heard
};

sim::faults fault_of(void (*set)(sim::faults&)) {
  sim::faults f;
  set(f);
  return f;
}

TEST(restore, a_transfer_fault_or_a_wrong_byte_is_reported_with_status_1) {
  const restore_fault cases[] = {
      // The first image differs from the device in every byte from 7 up but byte 51 (0 in
      // both: 51 x 5 + 1 = 256): the read and the read that confirms those 248 bytes come
      // first, 256 + 248 requests; the writes begin at address 7.
      {"silent during the write", fault_of([](sim::faults& f) { f.mute_after = 504 + 50; }),
       "Writing eeprom contents...\nError writing eeprom: Connection timed out\n", 51},
      {"echo that differs", fault_of([](sim::faults& f) { f.bad_echo_at = 40; }),
       "Writing eeprom contents...\nError writing eeprom: Input/output error\n", 34},
      {"silent during the read-back",
       fault_of([](sim::faults& f) { f.mute_after = 504 + 248 + 9; }),
       written + "Error reading eeprom contents: Connection timed out\n", 248},
      // Byte 200 of the first image is 1001 % 256 = 233, stored with bit 0 inverted.
      {"cell that keeps another byte", fault_of([](sim::faults& f) { f.weak_cell_at = 200; }),
       written + "Verification failed at address 200: 233 written, 232 read back\n", 248},
      // The last byte is checked too: byte 255 is 1276 % 256 = 252.
      {"last cell that keeps another byte", fault_of([](sim::faults& f) { f.weak_cell_at = 255; }),
       written + "Verification failed at address 255: 252 written, 253 read back\n", 248},
  };
  harness::temp_dir dir;
  const std::string file = dir / "image.bin";
  write_file(file, as_text(first_image(256)));
  for (const auto& c : cases) {
    sim::options o = device_of(256);
    o.fault = c.fault;
    sim::device d(o);
    const result r = run({"--restore", file, d.slave_path()});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, handshake + c.err) << c.name;
    EXPECT_EQ(count_kind(d, sim::event_kind::write), c.writes) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    expect_released(d);
  }
}

// A restore writes the bytes the device does not hold yet, and no other: a file that
// differs in 12 bytes, at both ends of the image and among the settings, writes 12; the
// file the device holds already writes nothing. Its dry run says so too.
TEST(restore, writes_only_the_bytes_that_differ_and_reads_the_whole_image_back) {
  harness::temp_dir dir;
  const std::string file = dir / "image.hex";
  const bytes start = builtin(256);
  bytes image = start;
  const std::vector<int> differ = {0, 6, 7, 13, 27, 29, 32, 71, 72, 127, 128, 200, 254, 255};
  for (int a : differ)
    image[a] = static_cast<uint8_t>(start[a] ^ 0x5A);
  std::vector<std::string> want_heard;
  for (int a = 0; a < 256; ++a)
    want_heard.push_back("R" + std::to_string(a));
  // Bytes 0 and 6 are the device's own: neither read again nor written.
  for (int a : differ)
    if (a >= 7) want_heard.push_back("R" + std::to_string(a));
  for (int a : differ)
    if (a >= 7) want_heard.push_back("W" + std::to_string(a) + "=" + std::to_string(image[a]));
  for (int a = 0; a < 256; ++a)
    want_heard.push_back("R" + std::to_string(a));

  sim::device d(device_of(256));
  {
    sim::device holding(device_of(256));
    holding.set_eeprom(image);
    ASSERT_EQ(run({"--save", file, holding.slave_path()}).status, 0);
  }
  const result r = run({"--restore", file, d.slave_path()});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string own = "2 bytes of the identification area differ and are never written\n";
  EXPECT_EQ(r.out,
            "Restored " + file + " onto the device: 12 bytes written, 242 already held\n" + own);
  EXPECT_EQ(r.err, handshake + written);
  EXPECT_EQ(helpers::requests(d), want_heard);
  bytes want = image;
  std::copy(start.begin(), start.begin() + 7, want.begin());
  EXPECT_EQ(d.eeprom(), want);
  expect_released(d);

  // Once more: the device holds the file now but for its own bytes. The read and the
  // read-back that confirms it (the dry run's second read), no write request.
  for (const bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "--dry-run" : "");
    d.clear_record();
    const result again = dry ? run({"--dry-run", "--restore", file, d.slave_path()})
                             : run({"--restore", file, d.slave_path()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "Nothing to change\n" + own +
                             (dry ? "Dry run: nothing was written to the device\n" : ""));
    EXPECT_EQ(count_kind(d, sim::event_kind::write), 0);
    EXPECT_EQ(count_kind(d, sim::event_kind::read), 2 * 256);
    expect_released(d);
  }
}

// What a restore says counts every byte once: written, held already, or one of the
// device's own bytes 0 to 6, which differ from the file and are never written. Its dry run
// names the same bytes.
TEST(restore, counts_each_byte_as_written_held_or_the_devices_own) {
  struct count_case {
    const char* name;
    std::vector<int> differ;               // the bytes of the file unlike the device's (x ^ 0x5A)
    std::vector<std::string> out, dry_out; // FILE stands for the name
  };
  const std::string own7 = "7 bytes of the identification area differ and are never written";
  const count_case cases[] = {
      {"the device's own bytes and the beacon interval",
       {0, 1, 2, 3, 4, 5, 6, 28},
       {"Restored FILE onto the device: 1 byte written, 248 already held", own7},
       {"[3] Beacon interval: 0 on the device, 90 in FILE", own7}},
      {"the beacon interval alone",
       {28},
       {"Restored FILE onto the device: 1 byte written, 255 already held"},
       {"[3] Beacon interval: 0 on the device, 90 in FILE"}},
      {"one of the device's own bytes alone",
       {3},
       {"Nothing to change", "1 byte of the identification area differs and is never written"},
       {"Nothing to change", "1 byte of the identification area differs and is never written"}},
      {"nothing", {}, {"Nothing to change"}, {"Nothing to change"}},
  };
  harness::temp_dir dir;
  const std::string file = dir / "image.bin";
  const auto named = [&](std::vector<std::string> lines) {
    for (std::string& l : lines)
      // Past each path put in: the folder's random name may hold "FILE" itself.
      for (size_t k = 0; (k = l.find("FILE", k)) != std::string::npos; k += file.size())
        l.replace(k, 4, file);
    return lines;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes start = builtin(256);
    bytes image = start;
    for (int a : c.differ)
      image[a] = static_cast<uint8_t>(start[a] ^ 0x5A);
    write_file(file, as_text(image));
    sim::device d(device_of(256));
    const result dry = run({"--dry-run", "--restore", file, d.slave_path()});
    EXPECT_EQ(dry.status, 0) << dry.err;
    std::vector<std::string> dry_want = named(c.dry_out);
    dry_want.push_back("Dry run: nothing was written to the device");
    EXPECT_EQ(harness::lines(dry.out), dry_want);
    EXPECT_EQ(count_kind(d, sim::event_kind::write), 0);
    const result r = run({"--restore", file, d.slave_path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(harness::lines(r.out), named(c.out));
    bytes want = image;
    std::copy(start.begin(), start.begin() + 7, want.begin());
    EXPECT_EQ(d.eeprom(), want);
    const bool interval = std::find(c.differ.begin(), c.differ.end(), 28) != c.differ.end();
    EXPECT_EQ(count_kind(d, sim::event_kind::write), interval ? 1 : 0);
    expect_released(d);
  }
}

TEST(restore, a_file_of_the_other_size_writes_nothing) {
  harness::temp_dir dir;
  for (const auto& [file_size, device_size] : {std::pair{128, 256}, std::pair{256, 128}}) {
    const std::string file = dir / ("f" + std::to_string(file_size) + ".hex");
    sim::device src(device_of(file_size));
    ASSERT_EQ(run({"--save", file, src.slave_path()}).status, 0);
    for (const char* mode : {"--restore", "--compare"}) {
      sim::device d(device_of(device_size));
      const result r = run({mode, file, d.slave_path()});
      EXPECT_EQ(r.status, 2) << mode << " " << file_size;
      EXPECT_EQ(r.err, handshake + "pinfinch: " + file + ": " + std::to_string(file_size) +
                           " bytes, but the device has " + std::to_string(device_size) + "\n");
      EXPECT_EQ(r.out, "") << mode;
      EXPECT_EQ(count_kind(d, sim::event_kind::write), 0) << mode;
      EXPECT_EQ(d.eeprom(), builtin(device_size));
      expect_released(d);
    }
  }
}

// --- Reads that cannot be trusted -------------------------------------------------------

// Through an adapter that hands every byte over 40 ms late, the identification's fifth
// byte, 150 ms late, is taken for the first read's reply once the handshake has judged
// the four bytes before it the short form (a 128-byte device): every byte is read one
// place off, and the last reply comes 40 ms after the one before it. That read fails:
// a save keeps no file, and a restore writes nothing, not even bytes 0 to 6, which it
// would write back as read (the first of them the fifth byte, 255).
TEST(shifted_read, through_a_slow_adapter_keeps_no_file_and_writes_nothing) {
  sim::options o = device_of(256);
  o.latency_ms = 40;
  o.fault.split_reply = true;
  o.fault.split_gap_ms = 150;
  harness::temp_dir dir;
  const std::string image = dir / "image.bin";
  write_file(image, as_text(first_image(128)));
  for (const char* mode : {"--save", "--restore"}) {
    SCOPED_TRACE(mode);
    const bool save = std::string(mode) == "--save";
    const std::string file = save ? dir / "saved.bin" : image;
    sim::device d(o);
    const result r = run({mode, file, d.slave_path()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, handshake + "Error reading eeprom contents: Input/output error\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"image.bin"});
    EXPECT_EQ(count_kind(d, sim::event_kind::write), 0);
    EXPECT_EQ(d.eeprom(), builtin(256));
    expect_released(d);
  }
}

// A byte misread once (line noise) would go into a saved file, or back into the EEPROM
// with a restore. A save reads the whole image twice and compares the two reads over every
// byte: a byte read as its inverse by the first read and as it is by the second keeps no
// file, wherever it is: the first and the last of each device, the two either side of the
// middle of a 256-byte one, and byte 3, one of the device's own. Where the two reads
// differ is said, and nothing is kept or written.
TEST(misread, a_save_keeps_no_file) {
  struct misread_at {
    int size;
    int address;
  };
  const misread_at cases[] = {{256, 0},   {256, 3}, {256, 127}, {256, 128},
                              {256, 255}, {128, 0}, {128, 127}};
  for (const misread_at& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, address " + std::to_string(c.address));
    harness::temp_dir dir;
    const std::string old = dir / "old.bin";
    write_file(old, as_text(first_image(c.size)));
    const int own = builtin(c.size)[static_cast<size_t>(c.address)];
    sim::options o = device_of(c.size);
    o.fault.flip_once_at = c.address;
    sim::device d(o);
    const result r = run({"--save", old, d.slave_path()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, handshake + "The EEPROM read differently at address " +
                         std::to_string(c.address) + ": " + std::to_string(255 - own) +
                         " as first read, " + std::to_string(own) + " now; nothing written\n");
    EXPECT_EQ(r.out, "") << "no Saved";
    EXPECT_EQ(read_file(old), as_text(first_image(c.size))) << "the old file was replaced";
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"old.bin"});
    EXPECT_EQ(count_kind(d, sim::event_kind::read), 2 * c.size);
    EXPECT_EQ(count_kind(d, sim::event_kind::write), 0);
    expect_released(d);
  }
}

// A restore writes nothing that was not read twice alike: the bytes it is to write are
// read again first. Byte 45, which the file leaves as the device holds it, read as its
// inverse once: then it is to be written, its second read disagrees, and nothing is
// written. Byte 3, one of the device's own, which a restore never writes, misread: no
// effect, nor for byte 6, the last of them. Byte 50 read as its inverse, which the file
// holds: taken for a byte the device holds already, not written at first, then found by
// the read-back of the whole image and written; and when that write reads back wrong (a
// weak cell there), or a byte written before it does (at 60, above 50), the restore
// fails with the address.
TEST(misread, a_restore_writes_nothing_that_was_not_read_twice_and_catches_the_rest) {
  harness::temp_dir dir;
  const std::string file = dir / "image.bin";
  const bytes start = builtin(256);
  bytes image = start;
  for (int a : {40, 50, 60})
    image[a] = static_cast<uint8_t>(255 - start[a]);
  write_file(file, as_text(image));
  struct misread_case {
    int flip;
    int status;
    std::string out, err;
    std::vector<int> writes; // the addresses written, in order
    int weak = -1;           // a cell that stores its byte with bit 0 inverted
  };
  const auto failed_at = [&](int a) {
    return "Verification failed at address " + std::to_string(a) + ": " + std::to_string(image[a]) +
           " written, " + std::to_string(image[a] ^ 1) + " read back\n";
  };
  const misread_case cases[] = {
      {45,
       1,
       "",
       handshake + "The EEPROM read differently at address 45: " + std::to_string(255 - start[45]) +
           " as first read, " + std::to_string(start[45]) + " now; nothing written\n",
       {}},
      {3,
       0,
       "Restored " + file + " onto the device: 3 bytes written, 253 already held\n",
       handshake + written,
       {40, 50, 60}},
      {6,
       0,
       "Restored " + file + " onto the device: 3 bytes written, 253 already held\n",
       handshake + written,
       {40, 50, 60}},
      {50,
       0,
       "Restored " + file + " onto the device: 3 bytes written, 253 already held\n",
       handshake + written + written,
       {40, 60, 50}},
      {50, 1, "", handshake + written + written + failed_at(50), {40, 60, 50}, 50},
      {50, 1, "", handshake + written + failed_at(60), {40, 60}, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("flip " + std::to_string(c.flip) + ", weak " + std::to_string(c.weak));
    sim::options o = device_of(256);
    o.fault.flip_once_at = c.flip;
    o.fault.weak_cell_at = c.weak;
    sim::device d(o);
    const result r = run({"--restore", file, d.slave_path()});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    std::vector<int> writes;
    for (const sim::event& e : d.events())
      if (e.kind == sim::event_kind::write) writes.push_back(e.addr);
    EXPECT_EQ(writes, c.writes);
    // The file's bytes where written (a weak cell's with bit 0 inverted), the device's
    // own elsewhere.
    bytes want = start;
    for (int a : c.writes)
      want[a] = static_cast<uint8_t>(image[a] ^ (a == c.weak ? 1 : 0));
    EXPECT_EQ(d.eeprom(), want);
    expect_released(d);
  }
}

// Every one-shot command that prints or keeps what the device holds does so from two
// reads that agree: a byte read as its inverse once, among those the command reads, ends
// it with the address and both values, and nothing is printed as the device's, kept or
// written. The device differs from the file at byte 28 (its beacon interval 0, the
// file's 255): misread as 255 it would look like the file's, and --compare would find
// the two alike, the dry run nothing to change. A file like the device's but misread at
// byte 29 would show a difference that is not there.
TEST(misread, every_command_that_reports_the_device_rests_on_two_reads_that_agree) {
  harness::temp_dir dir;
  const bytes start = builtin(256);
  bytes at28 = start;
  at28[28] = 255;
  write_file(dir / "at28.bin", as_text(at28));
  write_file(dir / "same.bin", as_text(start));
  write_file(dir / "two.conf", "txdelay = 30\nsymbol = k\n");
  struct misread_case {
    std::vector<std::string> args; // before the port
    int flip;
    int status;
  };
  const misread_case cases[] = {
      {{"--compare", dir / "at28.bin"}, 28, 2},
      {{"--compare", dir / "same.bin"}, 29, 2},
      {{"--restore", dir / "at28.bin", "--dry-run"}, 28, 1},
      {{"--restore", dir / "same.bin", "--dry-run"}, 29, 1},
      {{"--save", dir / "saved.bin"}, 28, 1},
      {{"--get"}, 28, 1},
      {{"--get", "beacon-interval"}, 28, 1},
      {{"--set", "beacon-interval=60"}, 28, 1},
      {{"--set", "beacon-interval=60", "--dry-run"}, 28, 1},
      {{"--apply", dir / "two.conf"}, 29, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + std::to_string(c.flip));
    sim::options o = device_of(256);
    o.fault.flip_once_at = c.flip;
    sim::device d(o);
    std::vector<std::string> args = c.args;
    args.push_back(d.slave_path());
    const result r = run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    const int held = start[static_cast<size_t>(c.flip)];
    EXPECT_EQ(r.err, handshake + "The EEPROM read differently at address " +
                         std::to_string(c.flip) + ": " + std::to_string(255 - held) +
                         " as first read, " + std::to_string(held) + " now; nothing written\n");
    EXPECT_EQ(count_kind(d, sim::event_kind::write), 0);
    EXPECT_EQ(d.eeprom(), start);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"at28.bin", "same.bin", "two.conf"}));
    expect_released(d);
  }
}

// --- Devices and ports the one-shot commands cannot use -----------------------------------

// A device of another memory layout is there and answers; trying again cannot change
// its layout. A one-shot command stops at its first reply with the layout found and the
// one handled, and leaves it in normal mode.
TEST(other_layout, a_one_shot_command_stops_at_the_first_reply_and_says_which) {
  harness::temp_dir dir;
  const std::string file = dir / "image.bin";
  write_file(file, as_text(first_image(256)));
  sim::options o = device_of(256);
  o.memver = 5;
  for (const std::string mode : {"--save", "--restore", "--compare"}) {
    SCOPED_TRACE(mode);
    const std::string target = mode == "--save" ? dir / "saved.bin" : file;
    sim::device d(o);
    const result r = run({mode, target, d.slave_path()});
    EXPECT_EQ(r.status, mode == "--compare" ? 2 : 1) << r.out << r.err;
    const auto err = harness::lines(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "pinfinch: " + d.slave_path() +
                              ": the device has memory layout 5; pinfinch handles layout 4 only");
    EXPECT_EQ(harness::count(r.out + r.err, "Cannot handle this memver!"), 1) << r.out << r.err;
    EXPECT_EQ(harness::count(r.out + r.err, "No programmable Pinfinch found"), 0);
    EXPECT_EQ(count_kind(d, sim::event_kind::wake), 1);
    EXPECT_EQ(count_kind(d, sim::event_kind::read), 0);
    EXPECT_EQ(count_kind(d, sim::event_kind::write), 0);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"image.bin"});
    expect_released(d);
  }
}

// A port that cannot be opened is named in the one-shot commands' own form, as --compare
// does (that_cannot_reach_the_device_ends_with_status_2); so is the program's own
// terminal, with a reason of its own: "busy" would send the user looking for another
// program that holds it.
TEST(one_shot_port, that_cannot_be_used_is_reported_in_the_one_shot_form) {
  harness::temp_dir dir;
  const std::string file = dir / "image.bin";
  write_file(file, as_text(first_image(256)));
  const std::string missing = dir / "no-such-port";
  for (const std::string mode : {"--save", "--restore"}) {
    SCOPED_TRACE(mode);
    const std::string target = mode == "--save" ? dir / "saved.bin" : file;
    const result r = run({mode, target, missing});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto err = harness::lines(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "pinfinch: " + missing +
                              ": Unable to initialize serial port: No such file or directory");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"image.bin"});
  }
}

TEST(one_shot_port, the_own_terminal_is_refused_with_a_reason_of_its_own) {
  harness::temp_dir dir;
  const std::string file = dir / "image.bin";
  write_file(file, as_text(first_image(256)));
  // Standard input on a terminal, given by the name the shell offers for it.
  harness::process p(PINFINCH_BIN, {"--save", dir / "saved.bin", "/dev/stdin"},
                     harness::input::terminal);
  const auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
  const auto err = harness::lines(p.text(stream::err));
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(),
            "pinfinch: /dev/stdin: Unable to initialize serial port: it is the terminal pinfinch "
            "runs in");
  EXPECT_EQ(harness::count(p.text(stream::out) + p.text(stream::err), "Trying "), 0);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"image.bin"});
}

// --- Bad files and folders, refused before the port is opened ----------------------

struct bad_file {
  const char* name; // the file's name in the test's folder
  std::string content;
  std::string why;
};

TEST(bad_files, are_refused_with_status_2_before_the_port_is_opened) {
  const std::string eof = ":00000001FF\n";
  const std::string zeros(32, '0');
  const bad_file cases[] = {
      {"short.bin", std::string(100, 'x'), "100 bytes; an image has 128 or 256 bytes"},
      {"long.bin", std::string(300, 'x'), "more than 256 bytes; an image has 128 or 256 bytes"},
      {"empty.bin", "", "0 bytes; an image has 128 or 256 bytes"},
      {"text.hex", "hello\n", "line 1: not an Intel HEX record (no ':' at its start)"},
      {"checksum.hex", ":10000000" + zeros + "F1\n" + eof,
       "line 1: bad checksum F1 (the record needs F0)"},
      {"gap.hex", ":10000000" + zeros + "F0\n:10002000" + zeros + "D0\n" + eof,
       "no byte for address 16 (a gap)"},
      {"twice.hex", ":10000000" + zeros + "F0\n:10000800" + zeros + "E8\n" + eof,
       "line 2: address 8 given twice"},
      {"beyond.eep", ":0101000000FE\n" + eof, "line 1: data for addresses 256 to 256, beyond 255"},
      {"noend.hex", ":10000000" + zeros + "F0\n", "no end-of-file record"},
      {"folder.bin", "", "Is a directory"},
      {"missing.hex", "", "No such file or directory"},
      {"/dev/null", "", "a device, not a file"}, // a port given as FILE by mistake
      // What --get prints, given for an image: FILE stands for the file's path.
      {"beacon.conf", "call = N0CALL-9\nTXDelay = 25\n",
       "a settings file, not an image; pinfinch --apply FILE PORT writes its settings to a "
       "device"},
      {"beacon.hex", "# saved\ncomment = Test beacon\n",
       "a settings file, not an image; pinfinch --apply FILE PORT writes its settings to a "
       "device"},
  };
  harness::temp_dir dir;
  // A name with a slash stands for itself; the others are made in the test's folder.
  auto where = [&](const char* name) {
    return std::string(name).find('/') != std::string::npos ? std::string(name) : dir / name;
  };
  for (const auto& c : cases) {
    const std::string path = where(c.name);
    if (path != dir / c.name) continue;
    if (std::string(c.name) == "folder.bin")
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    else if (std::string(c.name) != "missing.hex")
      write_file(path, c.content);
  }
  for (const auto& c : cases) {
    std::string why = c.why;
    if (const size_t at = why.find("FILE"); at != std::string::npos)
      why.replace(at, 4, where(c.name));
    for (const char* mode : {"--restore", "--compare", "--show", "--get"}) {
      sim::device d(device_of(256));
      std::vector<std::string> args = {mode, where(c.name)};
      if (std::string(mode) == "--get") args.insert(args.begin() + 1, "--in");
      if (std::string(mode) == "--restore" || std::string(mode) == "--compare")
        args.push_back(d.slave_path());
      const result r = run(args);
      EXPECT_EQ(r.status, 2) << mode << " " << c.name;
      EXPECT_EQ(r.err, "pinfinch: " + where(c.name) + ": " + why + "\n") << mode;
      EXPECT_EQ(r.out, "") << mode << " " << c.name;
      EXPECT_TRUE(d.received().empty()) << mode << " " << c.name << ": bytes reached the device";
    }
  }
  rmdir((dir / "folder.bin").c_str());
}

TEST(bad_files, a_save_where_the_file_cannot_be_written_is_refused_before_the_port) {
  harness::temp_dir dir;
  write_file(dir / "plain", "x");
  ASSERT_EQ(mkdir((dir / "sub.hex").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir / "fifo.bin").c_str(), 0644), 0);
  const std::pair<std::string, std::string> cases[] = {
      {dir / "none/x.bin", "cannot create a file in its folder: No such file or directory"},
      // A folder that is a file: Linux's "not a directory", on Windows a path not found.
      {dir / "plain/x.hex",
       std::string("cannot create a file in its folder: ") +
           (harness::windows_program ? "No such file or directory" : "Not a directory")},
      {dir / "sub.hex", "Is a directory"},
      {dir / "fifo.bin", "not a regular file, which a save would replace"},
  };
  for (const auto& [path, why] : cases) {
    sim::device d(device_of(256));
    const result r = run({"--save", path, d.slave_path()});
    EXPECT_EQ(r.status, 2) << path;
    EXPECT_EQ(r.err, "pinfinch: " + path + ": " + why + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(d.received().empty()) << path << ": bytes reached the device";
  }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"fifo.bin", "plain", "sub.hex"}));
  rmdir((dir / "sub.hex").c_str());
}

// --- --show -----------------------------------------------------------------------------

// The settings lines of the interactive listing: from the source address line to the
// altitude line.
std::string settings_of(const std::string& out) {
  const size_t from = out.find("[1] Source address:");
  const std::string last = "[I] Altitude is ";
  const size_t at = out.find(last, from);
  if (from == std::string::npos || at == std::string::npos) return "";
  return out.substr(from, out.find('\n', at) + 1 - from);
}

TEST(show, a_saved_file_shows_the_settings_lines_of_the_interactive_listing) {
  harness::temp_dir dir;
  for (int size : {128, 256}) {
    for (const char* name : {"dev.bin", "dev.hex"}) {
      sim::device d(device_of(size));
      const std::string file = dir / (std::to_string(size) + name);
      ASSERT_EQ(run({"--save", file, d.slave_path()}).status, 0);
      const result listing = run({d.slave_path()}); // end of input at the first prompt
      ASSERT_EQ(listing.status, 0) << listing.err;
      const std::string want = settings_of(listing.out);
      ASSERT_FALSE(want.empty()) << listing.out;

      const result shown = run({"--show", file});
      EXPECT_EQ(shown.status, 0) << shown.err;
      EXPECT_EQ(shown.err, "");
      EXPECT_EQ(shown.out, want) << size << " " << name;
      const auto lines = harness::lines(shown.out);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], "[1] Source address: \tN0CALL-9\t[P] Using New-N Paradigm Digi Path");
      EXPECT_EQ(harness::count(shown.out, "[9] Status text:\tOn the road\n"), size == 256 ? 1 : 0);
      EXPECT_EQ(lines.back(), "[I] Altitude is disabled");
    }
  }
}

// --- --compare ----------------------------------------------------------------------------

struct difference {
  const char* name;
  void (*change)(bytes&);         // what the file holds against the built-in device
  std::vector<std::string> lines; // the whole standard output; FILE stands for the name
  int status;
};

TEST(compare, names_each_setting_that_differs_and_ends_with_cmps_statuses) {
  const difference cases[] = {
      {"the same", [](bytes&) {}, {"The device holds the configuration in FILE"}, 0},
      {"only the device's own bytes",
       [](bytes& b) { b[3] ^= 0xFF; },
       {"The device's own bytes differ at 3 (never restored, not counted)",
        "The device holds the configuration in FILE"},
       0},
      {"settings",
       [](bytes& b) {
         b[28] = 60;                              // beacon interval
         std::copy_n("Other", 6, b.begin() + 32); // comment
         b[27] |= 0x02;                           // an unused option bit
         b[27] &= static_cast<uint8_t>(~0x01);    // course and speed off
         b[21] = 3;                               // proportional pathing
         b[5] = 0;                                // the device's own
       },
       {"[2] Proportional Pathing: Disabled on the device, 3 in FILE",
        "[3] Beacon interval: 0 on the device, 60 in FILE",
        "[7] Beacon comment: \"Test beacon\" on the device, \"Other\" in FILE",
        "[H] Course/Speed: enabled on the device, disabled in FILE",
        "Unused option bits (no setting shows them): 0x00 on the device, 0x02 in FILE",
        "The device's own bytes differ at 5 (never restored, not counted)"},
       1},
      {"texts and call signs",
       [](bytes& b) {
         const uint8_t call[] = {0x88, 0x98, 0x62, 0x82, 0x84, 0x86, 0x6E}; // DL1ABC-7
         std::copy_n(call, 7, b.begin() + 7);
         std::copy_n("\\\t\x01", 4, b.begin() + 72);
         b[130] = 'X'; // inside the status text
       },
       {"[1] Source address: N0CALL-9 on the device, DL1ABC-7 in FILE",
        "[9] Status text: \"On the road\" on the device, \"OnXthe road\" in FILE",
        "[C] GPS Config String: \"@NC10000100\\r\\n\" on the device, \"\\\\\\t\\x01\" in FILE"},
       1},
      // Control characters and backslashes in call signs and symbols are written as
      // in the texts: a line feed in an SSID must not split the line.
      {"call sign and symbol bytes that are no printable characters",
       [](bytes& b) {
         b[7] = 0x02;  // the source address's first character: 0x01
         b[18] = 0xB8; // the digi path's fifth character: a backslash
         b[20] = 0x14; // the digi path's SSID: a line feed
         b[30] = 0x0A; // the symbol table: a line feed
       },
       {"[1] Source address: N0CALL-9 on the device, \\x010CALL-9 in FILE",
        "[P] Digi Path: WIDE1-1 on the device, WIDE\\\\-\\n in FILE",
        "[5] Symbol table: '/' on the device, '\\n' in FILE"},
       1},
      {"only bytes no setting shows",
       [](bytes& b) {
         b[32] |= 0x80; // a marker bit
         b[100] = 'z';  // after the end of the GPS configuration string
         b[101] = 'z';
         b[7] |= 0x01; // the low bit of an address character
       },
       {"Bytes differ where no setting shows them (marker bits, the low bit of an address "
        "byte, bytes after a text's end): 7, 32, 100 to 101"},
       1},
      {"the second marker bit alone",
       [](bytes& b) { b[33] |= 0x80; },
       {"Bytes differ where no setting shows them (marker bits, the low bit of an address "
        "byte, bytes after a text's end): 33"},
       1},
  };
  harness::temp_dir dir;
  for (const auto& c : cases) {
    sim::device d(device_of(256));
    bytes b = builtin(256);
    c.change(b);
    const std::string file = dir / "file.bin";
    write_file(file, as_text(b));
    const result r = run({"--compare", file, d.slave_path()});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, handshake) << c.name;
    const auto got = harness::lines(r.out);
    std::vector<std::string> want;
    for (std::string l : c.lines) {
      // Past each path put in: the folder's random name may hold "FILE" itself.
      for (size_t k = 0; (k = l.find("FILE", k)) != std::string::npos; k += file.size())
        l.replace(k, 4, file);
      want.push_back(l);
    }
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(count_kind(d, sim::event_kind::write), 0) << c.name;
    expect_released(d);
  }
}

// A 128-byte device has no status text: bytes 128 to 255 exist neither on the device nor
// in its file, and are not compared. The file is read with the bytes past its end filled
// with 'Z' first, which a status text taken from there would show.
TEST(compare, a_128_byte_device_has_no_status_text_to_compare) {
  harness::temp_dir dir;
  const std::string file = dir / "small.bin";
  write_file(file, as_text(builtin(128)));
  sim::device d(device_of(128));
  const result r = run_command({"/usr/bin/env", "LD_PRELOAD=" PINFINCH_POISON_PRELOAD,
                                asan_options("verify_asan_link_order=0"), PINFINCH_BIN, "--compare",
                                file, d.slave_path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, handshake);
  EXPECT_EQ(r.out.find("[9] Status text"), std::string::npos) << r.out;
  const auto lines = harness::lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "The device holds the configuration in " + file);
  expect_released(d);
}

TEST(compare, that_cannot_reach_the_device_ends_with_status_2) {
  harness::temp_dir dir;
  const std::string file = dir / "f.bin";
  write_file(file, as_text(builtin(256)));
  const result r = run({"--compare", file, dir / "no-such-port"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Initializing serial port...\npinfinch: " + dir / "no-such-port" +
                       ": Unable to initialize serial port: No such file or directory\n");

  sim::options o = device_of(256);
  o.fault.mute_after = 10;
  sim::device d(o);
  const result m = run({"--compare", file, d.slave_path()});
  EXPECT_EQ(m.status, 2);
  EXPECT_EQ(m.err, handshake + "Error reading eeprom contents: Connection timed out\n");
  expect_released(d);
}

} // namespace
