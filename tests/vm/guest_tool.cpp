// What the virtual machine's scenarios need beyond busybox, inside the guest:
//
//   guest-tool flags PORT
//     prints the driver's serial flags (TIOCGSERIAL) as "flags 0x... low-latency on|off";
//     status 1 when the port cannot be opened or the driver has no serial flags.
//
//   guest-tool hold-output PORT
//     stops the port's output (TCOOFF), as a line that takes no more bytes, and holds the port
//     open itself, so that no other close is the port's last (which would drop what is
//     queued): what is written from then on stays in the driver's queue. Watches that queue
//     (TIOCOUTQ) until no other process holds PORT open, then prints "queued at most N bytes,
//     M when the port was let go", drops what is left and starts the output again. Status 1 on
//     a failure, or when the port is still held after a minute.
//
//   guest-tool terminal SECONDS TEXT COUNT PROGRAM [ARGUMENT]...
//     runs PROGRAM on a pseudo-terminal of its own, as a person at a terminal would, types
//     what this tool reads on its standard input, and copies what PROGRAM shows to standard
//     output. Once TEXT has been shown COUNT times, or SECONDS have passed, PROGRAM gets an
//     interrupt (Ctrl-C), and five seconds later a kill. The last line on standard error
//     says how PROGRAM ended. Status: 124 when SECONDS passed before TEXT came COUNT times,
//     else PROGRAM's exit status, or 128 and the signal that ended it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

int usage() {
  std::fputs("usage: guest-tool flags PORT\n"
             "       guest-tool hold-output PORT\n"
             "       guest-tool terminal SECONDS TEXT COUNT PROGRAM [ARGUMENT]...\n",
             stderr);
  return 2;
}

int show_flags(const char* path) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "guest-tool: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  struct serial_struct ss;
  const int r = ioctl(fd, TIOCGSERIAL, &ss);
  const int e = errno;
  close(fd);
  if (r < 0) {
    std::fprintf(stderr, "guest-tool: %s: TIOCGSERIAL: %s\n", path, std::strerror(e));
    return 1;
  }
  std::printf("flags 0x%x low-latency %s\n", static_cast<unsigned>(ss.flags),
              (ss.flags & ASYNC_LOW_LATENCY) != 0 ? "on" : "off");
  return 0;
}

// Whether a process other than this one has path open, from /proc.
bool held_by_another(const char* path) {
  const std::string self = std::to_string(getpid());
  DIR* procs = opendir("/proc");
  if (procs == nullptr) return false;
  bool held = false;
  while (struct dirent* p = readdir(procs)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9' || p->d_name == self) continue;
    const std::string dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (fds == nullptr) continue; // ended since the listing
    while (struct dirent* e = readdir(fds)) {
      char target[256];
      const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) held = true;
    }
    closedir(fds);
  }
  closedir(procs);
  return held;
}

int hold_output(const char* path) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "guest-tool: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  if (tcflow(fd, TCOOFF) < 0) {
    std::fprintf(stderr, "guest-tool: %s: TCOOFF: %s\n", path, std::strerror(errno));
    close(fd);
    return 1;
  }
  int most = 0;
  int queued = 0;
  bool held = true;
  for (int i = 0; i < 30'000 && held; ++i) {
    // The queue after the look at the holders: once the port is let go nothing changes
    // the queue any more, so the last one read is the queue the port was let go with.
    held = held_by_another(path);
    if (ioctl(fd, TIOCOUTQ, &queued) < 0) {
      std::fprintf(stderr, "guest-tool: %s: TIOCOUTQ: %s\n", path, std::strerror(errno));
      tcflow(fd, TCOON);
      close(fd);
      return 1;
    }
    most = std::max(most, queued);
    if (held) usleep(2'000);
  }
  tcflush(fd, TCOFLUSH);
  tcflow(fd, TCOON);
  close(fd);
  if (held) {
    std::fprintf(stderr, "guest-tool: %s: still held after a minute\n", path);
    return 1;
  }
  std::printf("queued at most %d bytes, %d when the port was let go\n", most, queued);
  return 0;
}

// Everything on standard input, to be typed.
std::string read_input() {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0)
    all.append(buf, static_cast<size_t>(n));
  return all;
}

// A child on the slave side of a new pseudo-terminal, which is its controlling terminal
// and its three standard streams. Returns the master, or -1.
int start_on_terminal(char** argv, pid_t* child) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) return -1;
  const char* name = ptsname(master);
  if (name == nullptr) return -1;
  const std::string slave_name = name;
  *child = fork();
  if (*child < 0) return -1;
  if (*child == 0) {
    setsid();
    const int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) < 0) _exit(126);
    struct winsize ws = {24, 80, 0, 0};
    ioctl(slave, TIOCSWINSZ, &ws);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    if (slave > STDERR_FILENO) close(slave);
    close(master);
    execvp(argv[0], argv);
    _exit(127);
  }
  return master;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

int run_on_terminal(int seconds, const std::string& until, size_t times, char** argv) {
  const std::string input = read_input();
  pid_t child = -1;
  const int master = start_on_terminal(argv, &child);
  if (master < 0) {
    std::fprintf(stderr, "guest-tool: pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  if (!input.empty() && write(master, input.data(), input.size()) < 0)
    std::fprintf(stderr, "guest-tool: typing: %s\n", std::strerror(errno));

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(seconds);
  auto kill_at = clock::time_point::max();
  bool timed_out = false;
  std::string shown;
  int status = 0;
  for (;;) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    const auto now = clock::now();
    if (kill_at == clock::time_point::max() &&
        (count_of(shown, until) >= times || now >= deadline)) {
      timed_out = count_of(shown, until) < times;
      kill(child, SIGINT);
      kill_at = now + std::chrono::seconds(5);
    }
    if (now >= kill_at) kill(child, SIGKILL);
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        shown.append(buf, static_cast<size_t>(n));
        fwrite(buf, 1, static_cast<size_t>(n), stdout);
        fflush(stdout);
      } else {
        usleep(50'000); // the slave closed: only the child's end is left to wait for
      }
    }
  }
  close(master);
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "terminal: ended by signal %d%s\n", WTERMSIG(status),
                 timed_out ? ", after the time ran out" : "");
    return timed_out ? 124 : 128 + WTERMSIG(status);
  }
  std::fprintf(stderr, "terminal: exited with status %d%s\n", WEXITSTATUS(status),
               timed_out ? ", after the time ran out" : "");
  return timed_out ? 124 : WEXITSTATUS(status);
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "flags") == 0) return show_flags(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "hold-output") == 0) return hold_output(argv[2]);
  if (argc >= 6 && std::strcmp(argv[1], "terminal") == 0) {
    const int seconds = std::atoi(argv[2]);
    const int times = std::atoi(argv[4]);
    if (seconds <= 0 || times <= 0 || argv[3][0] == '\0') return usage();
    return run_on_terminal(seconds, argv[3], static_cast<size_t>(times), argv + 5);
  }
  return usage();
}
