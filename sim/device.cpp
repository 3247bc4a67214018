// The simulated device as tests see it: its start on a pseudo-terminal, its end, and
// what the test's thread may ask and change while it serves.
#include "sim/state.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sim {

// Starts the simulated device, lets the test's thread look into it and change it, and ends it. The
// constructor loads the EEPROM, opens and sets up the pseudo-terminal, then hands the state to a
// thread that runs serve(). From then on both threads share that state under s_->lock, apart from
// the path, which is read without it. The destructor stops and joins the thread before it closes
// the descriptors.
device::device(const options& opt) : s_(std::make_unique<state>(opt)) {
  if (opt.size != 256 && opt.size != 128 && opt.size != 0)
    throw std::runtime_error("EEPROM size must be 128 or 256 bytes, not " +
                             std::to_string(opt.size));
  if (opt.speed != 0 && opt.speed != 4800 && opt.speed != 9600)
    throw std::runtime_error("speed must be 4800, 9600 or 0 (any), not " +
                             std::to_string(opt.speed));
  // Before openpty, so a load that throws leaves no descriptor open. It also settles a size of 0
  // (the file's own, or 256), which is why the note below reads s_->opt.size.
  s_->load();

  int m, sl;
  char name[128];
  if (openpty(&m, &sl, name, nullptr, nullptr) < 0) throw std::runtime_error(describe("openpty"));
  auto give_up = [&](const std::string& what) {
    // The words are made first, since close may change the errno they come from.
    std::string e = describe(what);
    close(m);
    close(sl);
    throw std::runtime_error(e);
  };
  // Raw, and at a speed that is neither of the device's, so that nothing is heard
  // until the program has set the port up.
  termios t;
  if (tcgetattr(sl, &t) < 0) give_up("tcgetattr on the pseudo-terminal");
  cfmakeraw(&t);
  if (cfsetspeed(&t, B38400) < 0) give_up("cfsetspeed");
  if (tcsetattr(sl, TCSANOW, &t) < 0) give_up("tcsetattr on the pseudo-terminal");
  // With a non-blocking master, read_batch returns on EAGAIN and write_all polls for room.
  int fl = fcntl(m, F_GETFL);
  if (fl < 0 || fcntl(m, F_SETFL, fl | O_NONBLOCK) < 0) give_up("fcntl on the pseudo-terminal");
  // The test process starts programs of its own; they must not inherit the device's side.
  if (fcntl(m, F_SETFD, FD_CLOEXEC) < 0 || fcntl(sl, F_SETFD, FD_CLOEXEC) < 0)
    give_up("fcntl on the pseudo-terminal");
  s_->master = m;
  // Kept open so that the terminal still has a slave side when the program closes its own, and so
  // that check_hangup can ask how much is unread.
  s_->own_slave = sl;
  s_->line_attributes = t;
  s_->path = name;

  if (!opt.link.empty()) {
    struct stat st;
    // lstat looks at the link itself, so a dangling one left behind is replaced, while a plain
    // file is refused.
    if (lstat(opt.link.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        errno = EEXIST;
        give_up(opt.link + " (not a symbolic link, left alone)");
      }
      if (unlink(opt.link.c_str()) < 0) give_up(opt.link);
    }
    if (symlink(name, opt.link.c_str()) < 0) give_up(opt.link);
  }

  const std::string latency =
      opt.latency_ms > 0 ? ", latency " + std::to_string(opt.latency_ms) + " ms" : "";
  const std::string kept = opt.file.empty() ? "" : ", EEPROM kept in " + opt.file;
  s_->note("%d-byte device, software version %d, layout version %d, %s%s%s%s, on %s", s_->opt.size,
           opt.version, opt.memver,
           opt.speed == 0 ? "any speed" : (std::to_string(opt.speed) + " baud").c_str(),
           opt.line_time ? ", line time" : "", latency.c_str(), kept.c_str(), name);
  try {
    // Last, once everything serve() reads is set; the bare pointer stays good because the
    // destructor joins before the state goes.
    s_->server = std::thread([st = s_.get()] { st->serve(); });
  } catch (const std::system_error& e) {
    // A constructor that throws gets no destructor call, so the link and both descriptors are
    // given up here.
    if (!opt.link.empty()) unlink(opt.link.c_str());
    close(m);
    close(sl);
    throw std::runtime_error(std::string("the device's thread: ") + e.what());
  }
}

device::~device() {
  {
    std::lock_guard lk(s_->lock);
    // Set under the lock, so that a thread waiting on cv after a hang-up cannot miss it.
    s_->stop = true;
    s_->cv.notify_all();
  }
  // The join comes before the closes because serve() ends by reading what is left on the master.
  s_->server.join();
  s_->remove_link();
  // A hang-up has already closed both and left -1, so neither is closed twice.
  if (s_->master >= 0) close(s_->master);
  if (s_->own_slave >= 0) close(s_->own_slave);
}

const std::string& device::slave_path() const {
  return s_->path;
}

std::vector<uint8_t> device::eeprom() const {
  std::lock_guard lk(s_->lock);
  return s_->eeprom;
}

void device::set_eeprom(const std::vector<uint8_t>& bytes) {
  std::lock_guard lk(s_->lock);
  if (bytes.size() != s_->eeprom.size())
    throw std::invalid_argument("set_eeprom needs " + std::to_string(s_->eeprom.size()) +
                                " bytes, not " + std::to_string(bytes.size()));
  s_->eeprom = bytes;
  if (!s_->opt.file.empty()) s_->save();
}

void device::set_faults(const faults& f) {
  std::lock_guard lk(s_->lock);
  s_->armed = f;
}

void device::inject(const std::vector<uint8_t>& bytes) {
  std::lock_guard lk(s_->lock);
  if (s_->master < 0) throw std::runtime_error("inject: the device has hung up");
  // Goes straight to the master, past the outgoing queue: no line time or latency applies, and no
  // lateness is counted. The lock keeps it from mixing with flush_output.
  if (!write_all(s_->master, bytes.data(), bytes.size()))
    throw std::runtime_error(describe("inject: write to the pseudo-terminal"));
  s_->note("sent %zu stray byte%s", bytes.size(), bytes.size() == 1 ? "" : "s");
}

void device::hangup() {
  std::unique_lock lk(s_->lock);
  s_->want_hangup = true;
  // The wait lets go of the lock so that serve() can see the flag and close the line; after an
  // earlier hang-up it returns at once.
  s_->cv.wait(lk, [this] { return s_->hung; });
}

bool device::programming() const {
  std::lock_guard lk(s_->lock);
  return s_->in_programming;
}

struct termios device::slave_termios() const {
  std::lock_guard lk(s_->lock);
  // While the line is up the settings are read afresh; afterwards the last ones kept are returned.
  if (s_->master >= 0) {
    termios t;
    if (tcgetattr(s_->master, &t) == 0) s_->line_attributes = t;
  }
  return s_->line_attributes;
}

std::vector<event> device::events() const {
  std::lock_guard lk(s_->lock);
  return s_->events;
}

std::vector<uint8_t> device::received() const {
  std::lock_guard lk(s_->lock);
  return s_->received;
}

void device::clear_record() {
  std::lock_guard lk(s_->lock);
  // Only these two are emptied; the request count and the lateness figures run on.
  s_->events.clear();
  s_->received.clear();
}

int device::requests() const {
  std::lock_guard lk(s_->lock);
  return s_->requests;
}

std::chrono::microseconds device::worst_lateness() const {
  std::lock_guard lk(s_->lock);
  return s_->worst;
}

std::chrono::microseconds device::total_lateness() const {
  std::lock_guard lk(s_->lock);
  return s_->total;
}

// Divides total_lateness() into a mean: 400 us over 5 bytes is 80 us each.
long device::timed_bytes() const {
  std::lock_guard lk(s_->lock);
  return s_->timed;
}

} // namespace sim
