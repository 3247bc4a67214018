// Helpers shared by the fuzz targets: a check that stops the run when a promise is
// broken, a reader that hands out the fuzz input a piece at a time, and a capture of
// standard output so that a target can look at what the program printed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// A broken promise is a finding like a memory fault: libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                           \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "%s:%d: broken promise: %s\n", __FILE__, __LINE__, #cond);              \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

// Takes the fuzz input apart front to back; past its end every byte is 0.
struct input_reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  uint8_t byte() { return at < size ? data[at++] : 0; }
  size_t left() const { return size - at; }
  const uint8_t* rest() const { return data + at; }
};

// A value line as an encoder gets it: buf_size bytes holding the rest of the input
// (cut to fit) and its zero byte, the bytes behind it left as an earlier, longer line
// would have left them.
inline std::unique_ptr<char[]> value_buffer(const input_reader& in, size_t buf_size) {
  const size_t len = std::min(in.left(), buf_size - 1);
  auto buf = std::make_unique<char[]>(buf_size);
  std::memset(buf.get(), 0x5A, buf_size);
  std::memcpy(buf.get(), in.rest(), len);
  buf[len] = '\0';
  return buf;
}

// Standard output goes into an unnamed temporary file instead of the terminal. Call
// once, at start-up; then begin_capture and end_capture around what is to be looked at.
inline void capture_stdout() {
  std::FILE* f = std::tmpfile();
  if (f == nullptr || dup2(fileno(f), STDOUT_FILENO) < 0) {
    std::perror("capture of standard output");
    std::abort();
  }
}

inline void begin_capture() {
  std::fflush(stdout);
  if (ftruncate(STDOUT_FILENO, 0) != 0) {
    std::perror("ftruncate");
    std::abort();
  }
  std::rewind(stdout);
}

inline std::string end_capture() {
  std::fflush(stdout);
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) {
    std::perror("fstat");
    std::abort();
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = pread(STDOUT_FILENO, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (r <= 0) {
      std::perror("pread");
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}
