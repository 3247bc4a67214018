// The standard streams on Windows: the standard handles, and the C library's streams on
// them in binary mode.
//
// Standard input is read by its kind. A pipe is looked at every read_step_ms until it
// has bytes (an anonymous pipe cannot be waited for together with anything else), a
// console is waited for in steps of the same length, and a file is read at once; each
// step looks at input_stop, which the console's control handler sets.
#include "console/streams.h"

#include "console/input.h"
#include "console/windows.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <string>
#include <vector>

namespace {

constexpr DWORD read_step_ms = 20;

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

long from_pipe(HANDLE h, char* p, size_t n) {
  for (;;) {
    if (input_stop) return read_interrupted;
    DWORD waiting = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &waiting, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return 0; // the writer has gone: the end
      return fail_with_last_error();
    }
    if (waiting == 0) {
      Sleep(read_step_ms);
      continue;
    }
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(n < waiting ? n : waiting);
    if (!ReadFile(h, p, want, &got, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
      return fail_with_last_error();
    }
    return static_cast<long>(got);
  }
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

long from_file(HANDLE h, char* p, size_t n) {
  if (input_stop) return read_interrupted;
  DWORD got = 0;
  if (!ReadFile(h, p, static_cast<DWORD>(n), &got, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail_with_last_error();
  }
  return static_cast<long>(got);
}

} // namespace

bool prepare_streams() {
  // Text as written: a settings file that --get writes is the same file on Linux.
  for (FILE* f : {stdin, stdout, stderr})
    _setmode(_fileno(f), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  return true;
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

long read_input(char* p, size_t n) {
  const HANDLE h = input_handle();
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0; // no standard input at all
  if (is_console(h)) return from_console(h, p, n);
  if (GetFileType(h) == FILE_TYPE_PIPE) return from_pipe(h, p, n);
  return from_file(h, p, n);
}

bool output_reader_gone() {
  // The C library keeps EPIPE for a write to a pipe without a reader; nothing to ask.
  return false;
}
