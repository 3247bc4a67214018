/*
 * Starts a program with its standard streams under the test's control, collects its output with
 * arrival times, and adds the /proc look-ups, text helpers and temporary files that tests build
 * on. The constructor forks the child and then starts one reader thread, which alone fills the
 * collected text, the chunk lists and the closed flags. The waiting and looking methods read those
 * under mu_, and cv_ wakes them whenever a stream brings data or closes. The pid, the reaped flag
 * and the input descriptors are used without a lock, so one thread has to drive a process object.
 */
#include "tests/harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

// Reads errno when called, so it has to come straight after the failed call, before anything that
// could overwrite errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) < 0) fail("pipe2");
}

// Leaves -1 behind, so closing twice does nothing; the destructor relies on this after close_stdin
// or reset_stdin.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// In the child between fork and exec: only async-signal-safe calls.
void move_to(int from, int to) {
  if (from == to) {
    // dup2 onto itself keeps close-on-exec set; clear it by hand.
    if (fcntl(to, F_SETFD, 0) < 0) _exit(126);
    return;
  }
  if (dup2(from, to) < 0) _exit(126);
}

// The major number decides, not the path: /dev/pts/3 has major 136 and counts, /dev/null has major
// 1 and does not.
bool is_terminal_device(const struct stat& st) {
  if (!S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  // 4: virtual consoles and serial ttys; 5: /dev/tty, /dev/console, /dev/ptmx;
  // 136-143: pseudo-terminal slaves; 188 and 166: USB serial adapters and modems.
  return m == 4 || m == 5 || (m >= 136 && m <= 143) || m == 188 || m == 166;
}

// A pseudo-terminal for the child's standard input: in[0] the slave, in[1] the
// master, both close-on-exec like the pipes.
void make_terminal(int fds[2]) {
  int m, s;
  if (openpty(&m, &s, nullptr, nullptr, nullptr) < 0) fail("openpty");
  struct termios t;
  if (tcgetattr(s, &t) < 0) fail("tcgetattr on the input terminal");
  // ECHONL has to go as well as ECHO: in canonical mode it echoes the line feed even with ECHO
  // off.
  t.c_lflag &= ~(ECHO | ECHONL);
  // The Windows program's console ends its input at a typed Ctrl-Z, which the terminal
  // would otherwise take as its suspend character.
  if (windows_program) t.c_cc[VSUSP] = _POSIX_VDISABLE;
  if (tcsetattr(s, TCSANOW, &t) < 0) fail("tcsetattr on the input terminal");
  if (fcntl(m, F_SETFD, FD_CLOEXEC) < 0 || fcntl(s, F_SETFD, FD_CLOEXEC) < 0)
    fail("fcntl on the input terminal");
  fds[0] = s;
  fds[1] = m;
}

} // namespace

process::process(const std::string& program, const std::vector<std::string>& args, input in_kind) {
  // A write to the stdin of a child that has ended must fail with EPIPE, not
  // kill the test.
  std::signal(SIGPIPE, SIG_IGN);

  int in[2], out[2], err[2], wake[2];
  if (in_kind == input::terminal)
    make_terminal(in);
  else if (in_kind == input::socket) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) < 0) fail("socketpair");
  } else
    make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  make_pipe(wake);

  // Built before fork: the child may only make async-signal-safe calls.
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  // These pointers lead into the strings of words, so words must not change from here until exec.
  std::vector<char*> argv;
  for (auto& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    move_to(in[0], STDIN_FILENO);
    move_to(out[1], STDOUT_FILENO);
    move_to(err[1], STDERR_FILENO);
    // Everything else the test holds (the device's pseudo-terminal among them)
    // stays out of the child.
    if (close_range(3, ~0U, 0) < 0) {
      // Fallback for a kernel without close_range: closes number by number up to the descriptor
      // limit, or up to 1024 if the limit is unknown.
      const long top = sysconf(_SC_OPEN_MAX);
      for (long fd = 3; fd < (top > 0 ? top : 1024); ++fd)
        close(static_cast<int>(fd));
    }
    // Ignored signals and the signal mask survive exec. Without these resets the program would
    // inherit the SIG_IGN set above and whatever the test thread blocks.
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    // A failed exec is not thrown by the constructor, which runs in the other process; it shows as
    // exit status 127 from wait_exit, while 126 means that setting up a standard stream failed.
    _exit(127);
  }
  pid_ = pid;
  input_terminal_ = in_kind == input::terminal;
  if (in_kind == input::socket)
    stdin_child_end_ = in[0];
  else
    close(in[0]);
  // The parent must give up its copies of the write ends, or the reader would never see end of
  // file after the child has ended.
  close(out[1]);
  close(err[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  wake_read_fd_ = wake[0];
  wake_fd_ = wake[1];
  // Started last, because the loop uses the descriptors stored just above.
  reader_ = std::thread([this] { read_loop(); });
}

// The order matters: the child is killed first, then the reader is woken and joined, and only then
// are the descriptors closed. Closing earlier would let the reader poll a number that may already
// belong to another file. The wake byte is needed because a descendant of the child can hold the
// output pipes open after the kill.
process::~process() {
  kill();
  if (wake_fd_ >= 0) {
    const char b = 0;
    if (write(wake_fd_, &b, 1) < 0) std::perror("harness: wake reader");
  }
  if (reader_.joinable()) reader_.join();
  close_fd(stdin_fd_);
  close_fd(stdin_child_end_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(wake_fd_);
  close_fd(wake_read_fd_);
}

void process::read_loop() {
  char buf[4096];
  for (;;) {
    // poll skips entries whose descriptor is -1 and leaves their revents at 0, so a closed stream
    // simply drops out of the set.
    struct pollfd p[3] = {{wake_read_fd_, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (out_closed_ && err_closed_) return;
      if (!out_closed_) p[1].fd = stdout_fd_;
      if (!err_closed_) p[2].fd = stderr_fd_;
    }
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("harness: poll");
      return;
    }
    // A wake-up ends the loop at once, even if output is still waiting in the pipes.
    if (p[0].revents != 0) return;
    for (int i = 1; i < 3; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Taken before the lock, so that waiting for a busy mutex does not shift the arrival time.
      const auto now = clock::now();
      std::lock_guard<std::mutex> lock(mu_);
      collected& c = i == 1 ? out_ : err_;
      if (n <= 0) {
        (i == 1 ? out_closed_ : err_closed_) = true;
      } else {
        c.text.append(buf, static_cast<size_t>(n));
        // The offset is taken after the append: reads of 2 and then 3 bytes give ends 2 and 5. The
        // ends therefore rise strictly, which the binary search in appeared needs.
        c.chunks.push_back({now, c.text.size()});
      }
      cv_.notify_all();
    }
  }
}

// Returns a copy, as the reader may append to the original as soon as the lock is released.
std::string process::text(stream s) const {
  std::lock_guard<std::mutex> lock(mu_);
  return of(s).text;
}

std::optional<size_t> process::find_nth(const std::string& text, const std::string& needle,
                                        int count) {
  size_t pos = 0;
  for (int i = 0; i < count; ++i) {
    size_t at = text.find(needle, pos);
    if (at == std::string::npos) return std::nullopt;
    // Continues behind the match, so occurrences do not overlap: "aa" in "aaa" is found once, with
    // result 2. The step of at least 1 keeps an empty needle from matching the same place again. A
    // count of 0 gives offset 0.
    pos = at + std::max<size_t>(needle.size(), 1);
  }
  return pos;
}

// Searches the whole text again at each wake-up, so text that arrived before the call counts and
// returns at once. A stream that closes without the text does not end the wait early.
bool process::wait_for(stream s, const std::string& needle, int count,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout,
                      [&] { return find_nth(of(s).text, needle, count).has_value(); });
}

std::optional<clock::time_point> process::appeared(stream s, const std::string& needle,
                                                   int count) const {
  std::lock_guard<std::mutex> lock(mu_);
  const collected& c = of(s);
  auto end = find_nth(c.text, needle, count);
  if (!end) return std::nullopt;
  // Finds the first chunk that reaches the end of the match. With chunks ending at 4 and 9, a
  // match ending at 4 belongs to the first and one ending at 6 to the second, even if it began in
  // the first.
  auto it = std::lower_bound(c.chunks.begin(), c.chunks.end(), *end,
                             [](const chunk& k, size_t e) { return k.end < e; });
  if (it == c.chunks.end()) return std::nullopt;
  return it->at;
}

// The result is negative if b came first. Taking the lock twice does no harm: text is only
// appended, so an occurrence once found keeps its place and time.
std::optional<double> process::seconds_between(stream s, const std::string& a, int a_count,
                                               const std::string& b, int b_count) const {
  auto ta = appeared(s, a, a_count);
  auto tb = appeared(s, b, b_count);
  if (!ta || !tb) return std::nullopt;
  return std::chrono::duration<double>(*tb - *ta).count();
}

void process::send_raw(const std::string& bytes) {
  if (stdin_fd_ < 0) throw std::runtime_error("harness: standard input already closed");
  size_t done = 0;
  // One write may take only part of the bytes, so the rest is offered again. If the child has
  // closed its input, the write fails with EPIPE and this throws.
  while (done < bytes.size()) {
    ssize_t n = write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("harness: write to the child's standard input");
    done += static_cast<size_t>(n);
  }
}

void process::send(const std::string& line) {
  send_raw(line + "\n");
}

void process::close_stdin() {
  // A Windows console has no end of input but the one typed, Ctrl-Z and Enter; a hang-up
  // would take the keys typed before it away with Wine's console.
  if (windows_program && input_terminal_) {
    // The descriptor stays open here, so a second call types the keys again.
    if (stdin_fd_ >= 0) send_raw("\x1A\r");
    return;
  }
  close_fd(stdin_fd_);
  close_fd(stdin_child_end_);
}

void process::reset_stdin() {
  if (stdin_child_end_ < 0 || stdin_fd_ < 0)
    throw std::runtime_error("harness: reset_stdin needs an open socket as standard input");
  // A byte the test's end never reads makes its close a reset for the child's end.
  const char b = 0;
  // Written from the child's end, so the byte waits unread at the test's end; this must happen
  // before that end is closed. It is why the constructor keeps in[0] for a socket.
  if (write(stdin_child_end_, &b, 1) != 1) fail("harness: write to the test's end");
  close_fd(stdin_fd_);
  close_fd(stdin_child_end_);
}

// Asks without blocking every 5 ms, and at least once even with a timeout of zero. A second call
// after success throws, because the pid is no longer the child's.
std::optional<int> process::wait_exit(std::chrono::milliseconds timeout) {
  if (reaped_) throw std::runtime_error("harness: child already reaped");
  const auto deadline = clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail("harness: waitpid");
    if (r == pid_) {
      reaped_ = true;
      // The reader may not have taken the child's last output yet; a test that looks
      // at the tail right after the exit must find it there.
      std::unique_lock<std::mutex> lock(mu_);
      // Leaves the reader at least one second to finish, even if the child ended just before the
      // deadline. If a descendant still holds a stream open, the status is returned anyway once
      // this time is up.
      cv_.wait_until(lock, std::max(deadline, clock::now() + 1s),
                     [this] { return out_closed_ && err_closed_; });
      return status;
    }
    if (clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void process::kill() {
  // The check on pid_ matters: kill with 0 or -1 would signal a whole process group or every
  // process it may reach.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

std::vector<descriptor> process::descriptors() const {
  const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) fail("harness: opendir " + dir);
  std::vector<descriptor> out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = dir + "/" + e->d_name;
    char target[512];
    // readlink adds no zero byte, so one place in the buffer is kept for it.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) continue; // closed since the listing was taken
    target[n] = '\0';
    struct stat st;
    // stat follows the link to the open file itself, so the device number is that of what the
    // child holds.
    const bool terminal = stat(link.c_str(), &st) == 0 && is_terminal_device(st);
    out.push_back({std::atoi(e->d_name), target, terminal});
  }
  closedir(d);
  std::sort(out.begin(), out.end(),
            [](const descriptor& a, const descriptor& b) { return a.fd < b.fd; });
  return out;
}

long process::cpu_ms() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields follow the last ')'.
  const size_t close_paren = all.rfind(')');
  if (close_paren == std::string::npos) throw std::runtime_error("harness: no /proc stat");
  // The pid and the name are cut off, so the first word read here is field 3.
  std::istringstream fields(all.substr(close_paren + 1));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 3 (state) to 15 (stime); utime is field 14.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  // Clock ticks to milliseconds: 12 user and 3 system ticks at 100 per second give 15 * 1000 / 100
  // = 150. The result moves in steps of one tick.
  return (utime + stime) * 1000 / (ticks > 0 ? ticks : 100);
}

std::vector<std::string> held_elsewhere(const std::string& path) {
  std::vector<std::string> out;
  const std::string self = std::to_string(getpid());
  DIR* procs = opendir("/proc");
  if (procs == nullptr) fail("harness: opendir /proc");
  while (struct dirent* p = readdir(procs)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9' || p->d_name == self) continue;
    const std::string dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (fds == nullptr) continue; // ended since the listing, or not ours to look at
    while (struct dirent* e = readdir(fds)) {
      char target[512];
      // The entries "." and ".." need no check of their own: they are directories, so readlink
      // fails on them.
      const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n < 0) continue;
      target[n] = '\0';
      // Compares the whole target, so path must be the name the kernel reports, not a symbolic
      // link to it.
      if (target == path) out.push_back(std::string(p->d_name) + ": " + e->d_name);
    }
    closedir(fds);
  }
  closedir(procs);
  return out;
}

// "a\nb" and "a\nb\n" both give two lines, "\n\n" gives two empty ones, and an empty text gives
// none. A carriage return stays part of its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

int count(const std::string& text, const std::string& needle) {
  // An empty needle would match at the same place forever, as the search moves on by the needle's
  // size.
  if (needle.empty()) return 0;
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    // An empty entry in PATH means the current directory, so ":/bin" looks at "./name" first.
    std::string file = (dir.empty() ? "." : dir) + "/" + name;
    if (access(file.c_str(), X_OK) == 0) return file;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

std::string capture_stdout(const std::function<void()>& f) {
  // Empties the buffer while descriptor 1 is still the old one; otherwise earlier output would end
  // up in the captured text.
  if (std::fflush(stdout) != 0) fail("harness: fflush");
  int saved = dup(STDOUT_FILENO);
  if (saved < 0) fail("harness: dup");
  FILE* tmp = std::tmpfile();
  if (tmp == nullptr) fail("harness: tmpfile");
  if (dup2(fileno(tmp), STDOUT_FILENO) < 0) fail("harness: dup2");
  struct restore {
    int saved;
    FILE* tmp;
    ~restore() {
      // Flushes before descriptor 1 is put back, so what f left in the buffer still reaches the
      // temporary file. As a destructor, this also runs when f throws.
      std::fflush(stdout);
      dup2(saved, STDOUT_FILENO);
      close(saved);
    }
  };
  std::string out;
  {
    restore r{saved, tmp};
    f();
  }
  std::rewind(tmp);
  // An int keeps a byte of 0xFF apart from EOF.
  for (int c; (c = std::fgetc(tmp)) != EOF;)
    out.push_back(static_cast<char>(c));
  std::fclose(tmp);
  return out;
}

namespace {
std::string temp_pattern() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/pinfinch-test-XXXXXX";
}
} // namespace

temp_file::temp_file() {
  std::string pattern = temp_pattern();
  // mkstemp replaces the X's in place and creates the file, so pattern holds the real name
  // afterwards. Only the name is kept; tests open the file themselves.
  int fd = mkstemp(pattern.data());
  if (fd < 0) fail("harness: mkstemp");
  close(fd);
  path_ = pattern;
}

temp_file::~temp_file() {
  unlink(path_.c_str());
}

temp_dir::temp_dir() {
  std::string pattern = temp_pattern();
  if (mkdtemp(pattern.data()) == nullptr) fail("harness: mkdtemp");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // Whatever a test made in it, folders too; a destructor does not throw, so a failure
  // is told and the test goes on.
  std::error_code e;
  std::filesystem::remove_all(path_, e);
  if (e)
    std::fprintf(stderr, "harness: cannot remove %s: %s\n", path_.c_str(), e.message().c_str());
}

} // namespace harness
