// End-to-end test harness: runs a built program with its standard streams on pipes.
//
// The child gets exactly three descriptors, 0, 1 and 2, on pipes of its own (or,
// with input::terminal, standard input on a pseudo-terminal's slave); every
// other descriptor of the test process (pseudo-terminals of the simulated device,
// GoogleTest's files) is closed before exec, so what the child holds later is only
// what it opened itself. A reader thread collects standard output and standard
// error as they come, so the child never blocks on a full pipe, and stamps every
// chunk with the monotonic clock, so that tests can tell when a line appeared.
//
// Waits poll the collected output against a deadline; nothing here sleeps in place
// of a condition. The destructor kills and reaps the child if it still runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace harness {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Whether the program under test is the Windows one, run under Wine through
// tests/wine/pinfinch (a build folder configured with -DPINFINCH_WINDOWS_PROGRAM): its
// handles are Wine's, not descriptors of the process the test started, so /proc shows
// nothing of them.
inline constexpr bool windows_program = PINFINCH_WINDOWS_PROGRAM_TESTED != 0;

// Generous enough for a slow machine or a sanitizer build; a test that passes
// waits only as long as the program takes.
inline constexpr std::chrono::milliseconds default_timeout = 10s;

enum class stream { out, err };

// What the child's standard input is: a pipe, or the slave of a pseudo-terminal of
// its own, so that the child sees a terminal (isatty) as when a person runs it. The
// terminal is in canonical mode without echo: a sent line reaches the child whole,
// and nothing piles up unread on the master; close_stdin hangs it up, after which
// the child's reads give end of input (for the Windows program, whose console has no end
// of input but the one typed, it types Ctrl-Z and Enter, which one read takes as the end). With
// input::socket standard input is a Unix stream socket, which reset_stdin can end with a failed
// read.
enum class input { pipe, terminal, socket };

// One descriptor the child holds: its number and what /proc/PID/fd/N points at.
struct descriptor {
  int fd;
  std::string target; // e.g. "/dev/pts/3", "pipe:[1234]", "/dev/null"
  bool terminal;      // a pseudo-terminal or another tty device
};

class process {
public:
  // Starts program with args (argv[1]...). Throws std::runtime_error if it cannot.
  process(const std::string& program, const std::vector<std::string>& args, input in = input::pipe);
  ~process(); // SIGKILL and reap if still running; joins the reader
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child's standard input is a pseudo-terminal (input::terminal).
  bool input_is_terminal() const { return input_terminal_; }

  // Everything the stream carried so far.
  std::string text(stream s) const;

  // Polls until text has appeared count times on the stream; false on time-out.
  bool wait_for(stream s, const std::string& needle, int count = 1,
                std::chrono::milliseconds timeout = default_timeout) const;

  // When the count-th occurrence of needle was complete: the arrival time of the
  // chunk that carried its last byte. Empty if it has not appeared yet.
  std::optional<clock::time_point> appeared(stream s, const std::string& needle,
                                            int count = 1) const;

  // Seconds between the a_count-th occurrence of a and the b_count-th of b.
  std::optional<double> seconds_between(stream s, const std::string& a, int a_count,
                                        const std::string& b, int b_count) const;

  // Writes line and a line feed to the child's standard input.
  void send(const std::string& line);
  // Writes bytes as they are.
  void send_raw(const std::string& bytes);
  // Closes the child's standard input: it reads end of input from now on.
  void close_stdin();
  // input::socket only: closes the test's end while it holds unread bytes, as a peer
  // resets a connection. The child reads what was sent before, then its read fails
  // with ECONNRESET.
  void reset_stdin();

  // Waits for the child to end and for both of its output streams to close, so that
  // text() holds all it wrote; its wait status (for WIFEXITED and friends), or empty
  // on time-out (the child is left running).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = default_timeout);

  // SIGKILL and reap; nothing if the child has already been reaped.
  void kill();

  // The child's open descriptors, from /proc/PID/fd, in ascending order.
  std::vector<descriptor> descriptors() const;

  // Processor time the child has used so far (user + system), in milliseconds.
  long cpu_ms() const;

private:
  struct chunk {
    clock::time_point at;
    size_t end; // offset just past the chunk in its stream's text
  };
  struct collected {
    std::string text;
    std::vector<chunk> chunks;
  };

  void read_loop();
  const collected& of(stream s) const { return s == stream::out ? out_ : err_; }
  // Offset just past the count-th occurrence of needle, if any. Caller holds mu_.
  static std::optional<size_t> find_nth(const std::string& text, const std::string& needle,
                                        int count);

  pid_t pid_ = -1;
  bool input_terminal_ = false;
  bool reaped_ = false;
  int stdin_fd_ = -1;
  int stdin_child_end_ = -1; // input::socket: the child's end, to leave bytes unread
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int wake_fd_ = -1; // write end of a pipe that stops the reader
  int wake_read_fd_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  collected out_;
  collected err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  std::thread reader_;
};

// The descriptors that processes other than the test's own hold on path, as "PID: N", from
// /proc: for the Windows program under Wine, whose handles are Wine's, the host side of a
// port it holds (the wine server's descriptor and the program's own).
std::vector<std::string> held_elsewhere(const std::string& path);

// Splits text into lines at line feeds; a last piece without one is kept as a line.
std::vector<std::string> lines(const std::string& text);

// Number of non-overlapping occurrences of needle in text.
int count(const std::string& text, const std::string& needle);

// The first executable called name on PATH, or empty: for tools a test needs (tmux,
// strace) and skips without.
std::string find_on_path(const std::string& name);

// Runs f with descriptor 1 on a temporary file and returns what reached it, for
// tests that call the program's functions in-process.
std::string capture_stdout(const std::function<void()>& f);

// A regular file in the temporary directory, removed again on destruction.
class temp_file {
public:
  temp_file();
  ~temp_file();
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// A directory in the temporary directory; it and everything in it are removed on
// destruction.
class temp_dir {
public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

} // namespace harness
