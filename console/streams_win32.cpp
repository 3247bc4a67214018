// The standard streams on Windows: the standard handles, and the C library's streams on
// them in binary mode.
//
// Standard input is read by its kind. A console is waited for in steps of read_step_ms;
// a pipe or a file is read by a thread of its own, one read at a time and only when
// asked (an anonymous pipe can be waited for in no other way, and nothing is read
// ahead of the line asked for), which the caller waits for in the same steps; each
// step looks at input_stop, which the console's control handler sets.
#include "console/streams.h"

#include "console/input.h"
#include "system/win32_errors.h"
#include "system/win32_text.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <shellapi.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD read_step_ms = 20;

// The console's output code page as the program found it; 0 when it changed nothing.
UINT code_page_found = 0;

HANDLE input_handle() {
  return GetStdHandle(STD_INPUT_HANDLE);
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// A line read from the console, in UTF-8, of which the next read_input calls hand over
// what one call had no room for.
std::string console_line;
size_t console_taken = 0;

// The one read of a pipe or a file under way, done by the reader thread. A wait given up
// on input_stop leaves it under way; the next call takes its bytes.
struct reader_state {
  std::mutex m;
  std::condition_variable cv;
  bool started = false; // the thread runs
  bool asked = false;   // a read is under way or done and not yet taken
  bool done = false;
  char bytes[4096];
  DWORD want = 0;
  DWORD got = 0;
  size_t taken = 0;
  DWORD error = 0; // of the failed read; ERROR_SUCCESS when it succeeded
};
// Never destroyed: the reader thread may still wait in its read while the program ends.
reader_state& reader = *new reader_state;

void read_for_caller(HANDLE h) {
  for (;;) {
    std::unique_lock<std::mutex> lock(reader.m);
    reader.cv.wait(lock, [] { return reader.asked && !reader.done; });
    const DWORD want = reader.want;
    lock.unlock();
    DWORD got = 0;
    const DWORD error =
        ReadFile(h, reader.bytes, want, &got, nullptr) ? ERROR_SUCCESS : GetLastError();
    lock.lock();
    reader.got = got;
    reader.error = error;
    reader.done = true;
    reader.cv.notify_all();
  }
}

long from_stream(HANDLE h, char* p, size_t n) {
  std::unique_lock<std::mutex> lock(reader.m);
  if (!reader.started) {
    std::thread(read_for_caller, h).detach();
    reader.started = true;
  }
  if (!reader.asked) {
    reader.want = static_cast<DWORD>(std::min(n, sizeof reader.bytes));
    reader.taken = 0;
    reader.asked = true;
    reader.done = false;
    reader.cv.notify_all();
  }
  while (!reader.cv.wait_for(lock, std::chrono::milliseconds(read_step_ms),
                             [] { return reader.done; }))
    if (input_stop) return read_interrupted;
  if (reader.error != ERROR_SUCCESS) {
    reader.asked = false;
    // The writer of a pipe has gone, or a file has no more: the end of input.
    if (reader.error == ERROR_BROKEN_PIPE || reader.error == ERROR_HANDLE_EOF) return 0;
    errno = errno_of(reader.error);
    return -1;
  }
  const size_t k = std::min(n, static_cast<size_t>(reader.got) - reader.taken);
  std::memcpy(p, reader.bytes + reader.taken, k);
  reader.taken += k;
  if (reader.taken == reader.got) reader.asked = false;
  return static_cast<long>(k);
}

long from_console(HANDLE h, char* p, size_t n) {
  while (console_taken == console_line.size()) {
    if (input_stop) return read_interrupted;
    if (WaitForSingleObject(h, read_step_ms) != WAIT_OBJECT_0) continue;
    wchar_t w[1024];
    DWORD got = 0;
    if (!ReadConsoleW(h, w, sizeof w / sizeof w[0], &got, nullptr)) {
      // Ctrl-C ends the read; the control handler raises input_stop a moment later.
      if (GetLastError() == ERROR_OPERATION_ABORTED) {
        Sleep(read_step_ms * 5);
        if (input_stop) return read_interrupted;
        continue;
      }
      return fail_with_last_error();
    }
    if (got == 0) {
      Sleep(read_step_ms * 5);
      if (input_stop) return read_interrupted;
      continue; // only key events that make no text
    }
    // Ctrl-Z at the start of a line is the end of input on Windows.
    if (w[0] == 0x1A) return 0;
    console_line = narrow(w, static_cast<int>(got));
    console_taken = 0;
  }
  const size_t k = std::min(n, console_line.size() - console_taken);
  std::memcpy(p, console_line.data() + console_taken, k);
  console_taken += k;
  return static_cast<long>(k);
}

} // namespace

bool prepare_streams() {
  // Text as written: a settings file that --get writes is the same file on Linux.
  for (FILE* f : {stdin, stdout, stderr})
    _setmode(_fileno(f), _O_BINARY);
  // Standard error at once, as on POSIX, also into a file: its lines keep their place
  // among standard output's, which the program flushes before each of them.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // Standard output too: a write that fails then fails at once, with the system's
  // reason (the C library's flush of a buffer keeps none).
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // UTF-8 on the console while the program runs; the window's own code page again after.
  code_page_found = GetConsoleOutputCP();
  if (code_page_found != 0 && code_page_found != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
    std::atexit(restore_streams);
  else
    code_page_found = 0;
  return true;
}

void restore_streams() {
  if (code_page_found != 0) SetConsoleOutputCP(code_page_found);
  code_page_found = 0;
}

char** arguments_in_utf8(int argc, char** argv) {
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (w == nullptr || n != argc) return argv;
  // Kept for the whole run, as argv is.
  static std::vector<std::string> words;
  static std::vector<char*> pointers;
  for (int i = 0; i < n; ++i)
    words.push_back(narrow(w[i]));
  LocalFree(w);
  for (auto& s : words)
    pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers.data();
}

bool input_is_terminal() {
  return is_console(input_handle());
}

bool error_is_terminal() {
  return is_console(GetStdHandle(STD_ERROR_HANDLE));
}

bool input_is_line_terminal() {
  DWORD mode = 0;
  const HANDLE h = input_handle();
  return is_console(h) && GetConsoleMode(h, &mode) && (mode & ENABLE_LINE_INPUT) != 0;
}

bool input_echoes_control_keys() {
  DWORD mode = 0;
  const HANDLE h = input_handle();
  return is_console(h) && GetConsoleMode(h, &mode) && (mode & ENABLE_ECHO_INPUT) != 0;
}

long read_input(char* p, size_t n) {
  const HANDLE h = input_handle();
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0; // no standard input at all
  if (is_console(h)) return from_console(h, p, n);
  return from_stream(h, p, n);
}

int flush_standard_output() {
  std::fflush(stdout);
  if (!std::ferror(stdout)) return 0;
  // The write that failed was the last one (standard output is unbuffered here), and
  // the system's error of it is still the last error: the C library's flush tells
  // nothing of it, nor always errno.
  const DWORD code = GetLastError();
  if (code != ERROR_SUCCESS) return errno_of(code);
  return errno != 0 ? errno : EIO;
}

bool output_reader_gone() {
  return false; // flush_standard_output has told it already
}
