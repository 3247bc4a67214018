// read_line, the console line input, fed arbitrary bytes on descriptor 0.
//
// Input: a count byte (1..8 limits), that many limit bytes (each 1..129), then what
// arrives on standard input (at most 8 KB, so that it fits a pipe's buffer whole and
// writing it cannot block). Calls go on, the limits taken in turn, until read_line
// reports the end of input. Each call's buffer is a heap block of exactly limit + 1
// bytes, so a write past buf[limit] is a memory fault.
//
// The model: a call takes bytes up to its limit or through a line feed, whichever
// comes first, then drops the run of line feeds and carriage returns at the end; the
// calls together take the whole input, in order; at the end the call returns false
// with an empty line.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "console/input.h"
#include "fuzz/fuzz.h"

namespace {

constexpr size_t input_cap = 8192;

void feed_stdin(const uint8_t* data, size_t n) {
  int p[2];
  if (pipe(p) != 0) {
    std::perror("pipe");
    std::abort();
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(p[1], data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      std::perror("write to the stdin pipe");
      std::abort();
    }
    done += static_cast<size_t>(w);
  }
  if (close(p[1]) != 0 || dup2(p[0], STDIN_FILENO) < 0 || close(p[0]) != 0) {
    std::perror("stdin pipe");
    std::abort();
  }
}

bool line_end(uint8_t c) {
  return c == '\n' || c == '\r';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in{data, size};
  std::vector<size_t> limits(in.byte() % 8 + 1);
  for (auto& l : limits)
    l = in.byte() % value_limit + 1;
  const uint8_t* typed = in.rest();
  const size_t n = std::min(in.left(), input_cap);
  feed_stdin(typed, n);

  size_t pos = 0;
  for (size_t call = 0;; ++call) {
    FUZZ_CHECK(call <= n); // every call but the last takes at least one byte
    const size_t limit = limits[call % limits.size()];
    auto buf = std::make_unique<char[]>(limit + 1);
    std::memset(buf.get(), 0x5A, limit + 1);
    const bool got = read_line(buf.get(), limit);

    if (pos == n) {
      FUZZ_CHECK(!got && buf[0] == '\0' && input_ended());
      break;
    }
    FUZZ_CHECK(got);
    size_t take = 0;
    while (take < limit && pos + take < n && typed[pos + take] != '\n')
      ++take;
    if (take < limit && pos + take < n) ++take; // the line feed goes with its line
    size_t keep = take;
    while (keep > 0 && line_end(typed[pos + keep - 1]))
      --keep;

    FUZZ_CHECK(keep <= limit);
    FUZZ_CHECK(std::memcmp(buf.get(), typed + pos, keep) == 0 && buf[keep] == '\0');
    FUZZ_CHECK(keep == 0 || !line_end(static_cast<uint8_t>(buf[keep - 1])));
    pos += take;
  }
  return 0;
}
