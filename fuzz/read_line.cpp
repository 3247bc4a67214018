// read_line, the console line input, fed arbitrary bytes on descriptor 0.
//
// Input: a mode byte (bit 0: the input ends in a failed read instead of the end of
// input), a count byte (1..8 limits), that many limit bytes (each 1..129), then what
// arrives on standard input (at most 8 KB, so that it fits a pipe's or a socket's
// buffer whole and writing it cannot block). Calls go on, the limits taken in turn,
// until read_line reports the end of input. Each call's buffer is a heap block of
// exactly limit + 1 bytes, filled with a marker first, so a write past buf[limit] is a
// memory fault and bytes an earlier call left behind would show.
//
// The failed read comes from a Unix socket whose peer is closed with bytes it never
// read (a reset). A failed read leaves standard input unreadable for the rest of the
// process, so that case runs in a child process of its own.
//
// The model: a call takes one line, through its line feed; it keeps the first bytes up
// to its limit and drops the run of line feeds and carriage returns at their end; the
// calls together take the whole input, in order. At the end of input the call returns
// false with an empty line. A read that fails ends the line under way as an empty line
// (its bytes dropped); the call after it returns false with an empty line.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/wait.h>
#include <vector>

#include "console/input.h"
#include "fuzz/fuzz.h"

namespace {

constexpr size_t input_cap = 8192;

void write_all(int fd, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      std::perror("write to standard input");
      std::abort();
    }
    done += static_cast<size_t>(w);
  }
}

void feed_stdin(const uint8_t* data, size_t n) {
  int p[2];
  if (pipe(p) != 0) {
    std::perror("pipe");
    std::abort();
  }
  write_all(p[1], data, n);
  if (close(p[1]) != 0 || dup2(p[0], STDIN_FILENO) < 0 || close(p[0]) != 0) {
    std::perror("stdin pipe");
    std::abort();
  }
}

// Standard input on a socket that delivers data, then fails the next read.
void feed_stdin_then_fail(const uint8_t* data, size_t n) {
  int s[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  write_all(s[1], data, n);
  const uint8_t unread = 0;
  write_all(s[0], &unread, 1); // left in the peer's queue: its close is a reset
  if (dup2(s[0], STDIN_FILENO) < 0 || close(s[0]) != 0 || close(s[1]) != 0) {
    std::perror("stdin socket");
    std::abort();
  }
}

bool line_end(uint8_t c) {
  return c == '\n' || c == '\r';
}

// Reads the whole input through read_line and checks every call against the model.
void check_calls(const uint8_t* typed, size_t n, const std::vector<size_t>& limits, bool fails) {
  size_t pos = 0;
  bool failed = false; // the failed read has been met
  for (size_t call = 0;; ++call) {
    FUZZ_CHECK(call <= n + 1); // every call but the last two takes at least one byte
    const size_t limit = limits[call % limits.size()];
    auto buf = std::make_unique<char[]>(limit + 1);
    std::memset(buf.get(), 0x5A, limit + 1);
    const bool got = read_line(buf.get(), limit);

    if (failed || (pos == n && !fails)) {
      FUZZ_CHECK(!got && buf[0] == '\0' && read_met_end());
      break;
    }
    size_t take = 0; // the line, through its line feed
    while (pos + take < n && typed[pos + take] != '\n')
      ++take;
    const bool whole = pos + take < n;
    if (whole) ++take;
    if (!whole && fails) {
      // The read after these bytes fails: the line is empty, and input has ended.
      FUZZ_CHECK(got && buf[0] == '\0' && read_met_end());
      failed = true;
      continue;
    }
    FUZZ_CHECK(got);
    FUZZ_CHECK(read_met_end() == !whole);
    size_t keep = std::min(take, limit);
    while (keep > 0 && line_end(typed[pos + keep - 1]))
      --keep;
    FUZZ_CHECK(std::memcmp(buf.get(), typed + pos, keep) == 0 && buf[keep] == '\0');
    FUZZ_CHECK(keep == 0 || !line_end(static_cast<uint8_t>(buf[keep - 1])));
    pos += take;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in{data, size};
  const bool fails = (in.byte() & 1) != 0;
  std::vector<size_t> limits(in.byte() % 8 + 1);
  for (auto& l : limits)
    l = in.byte() % value_limit + 1;
  const uint8_t* typed = in.rest();
  const size_t n = std::min(in.left(), input_cap);
  if (!fails) {
    feed_stdin(typed, n);
    check_calls(typed, n, limits, false);
    return 0;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid == 0) {
    feed_stdin_then_fail(typed, n);
    check_calls(typed, n, limits, true);
    std::_Exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) {
      std::perror("waitpid");
      std::abort();
    }
  // A broken promise or a sanitizer report in the child is a finding here too.
  FUZZ_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return 0;
}
