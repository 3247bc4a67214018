// The standard streams on Windows: the standard handles, and the C library's streams on
// them in binary mode.
//
// Standard input is read by its kind. A console is read key by key (ReadConsoleInputW),
// only when a wait on the console and on the stop event together says a key is there:
// the program echoes and edits the line itself, so that an interrupt ends the wait at
// any point of a line (a ReadConsoleW waits for the whole line, whatever the control
// handler does). A pipe or a file is read by a thread of its own, one read at a time and
// only when asked (an anonymous pipe can be waited for in no other way, and nothing is
// read ahead of the line asked for), which the caller waits for together with the stop
// event. The console's control handler raises input_stop, then sets the event.
#include "console/streams.h"

#include "system/win32_errors.h"
#include "system/win32_text.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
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

// Set by wake_input_waits, from the control handler's thread; made before any wait.
HANDLE stop_event = nullptr;

// The console's output code page as the program found it; 0 when it changed nothing.
UINT code_page_found = 0;

HANDLE input_handle() {
  return GetStdHandle(STD_INPUT_HANDLE);
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// Waits for h or for the stop event, whichever comes first: true when h is signalled.
// An interrupt that came before the wait is seen by input_stop, one that comes during it
// by the event.
bool wait_or_stop(HANDLE h) {
  if (input_stop) return false;
  const HANDLE both[2] = {h, stop_event};
  const DWORD r = WaitForMultipleObjects(stop_event != nullptr ? 2 : 1, both, FALSE, INFINITE);
  return r == WAIT_OBJECT_0 && !input_stop;
}

// The one read of a pipe or a file under way, done by the reader thread. A wait given up
// on the stop leaves it under way; the next call takes its bytes.
struct reader_state {
  std::mutex m;
  std::condition_variable cv;
  HANDLE finished = nullptr; // set when a read is done
  bool started = false;      // the thread runs
  bool asked = false;        // a read is under way or done and not yet taken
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
    SetEvent(reader.finished);
  }
}

long from_stream(HANDLE h, char* p, size_t n) {
  std::unique_lock<std::mutex> lock(reader.m);
  if (!reader.started) {
    reader.finished = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (reader.finished == nullptr) return fail_with_last_error();
    std::thread(read_for_caller, h).detach();
    reader.started = true;
  }
  if (!reader.asked) {
    reader.want = static_cast<DWORD>(std::min(n, sizeof reader.bytes));
    reader.taken = 0;
    reader.asked = true;
    reader.done = false;
    ResetEvent(reader.finished);
    reader.cv.notify_all();
  }
  while (!reader.done) {
    lock.unlock();
    const bool finished = wait_or_stop(reader.finished);
    lock.lock();
    if (!finished && !reader.done) return read_interrupted;
  }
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

// The console's line being typed, as UTF-16, and the last line finished, in UTF-8, of
// which the next read_input calls hand over what one call had no room for.
std::wstring typing;
std::string console_line;
size_t console_taken = 0;

// Where the typed keys are echoed: the console's screen, whatever standard output is.
HANDLE echo_handle() {
  static const HANDLE h =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  return h;
}

void echo(const std::wstring& w) {
  const HANDLE h = echo_handle();
  DWORD written = 0;
  if (h != INVALID_HANDLE_VALUE && !w.empty())
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
}

// The last character typed taken back, on the screen too (one cell per character).
void erase_last() {
  if (typing.empty()) return;
  typing.pop_back();
  if (!typing.empty() && IS_HIGH_SURROGATE(typing.back())) typing.pop_back();
  echo(L"\b \b");
}

// One key pressed: true when it ended the line (Enter), which console_line then holds.
bool take_key(wchar_t c) {
  switch (c) {
  case L'\r':
  case L'\n': // Ctrl-J, and the line end a program that types into the console sends
    echo(L"\r\n");
    console_line = narrow(typing.data(), static_cast<int>(typing.size())) + "\n";
    console_taken = 0;
    typing.clear();
    return true;
  case L'\b': erase_last(); return false;
  case 0x1B: // Escape empties the line, as the console's own editing does
    while (!typing.empty())
      erase_last();
    return false;
  case 0x1A: // Ctrl-Z, shown as the console shows it
    typing.push_back(c);
    echo(L"^Z");
    return false;
  default:
    // Keys without a character (Shift, the arrows) and other control characters make
    // no text.
    if (c == 0 || (c < 0x20 && c != L'\t')) return false;
    typing.push_back(c);
    echo(std::wstring(1, c));
    return false;
  }
}

// Reads the console's waiting input records, never more than are there, until a line is
// finished: 1 then, 0 when that line is Ctrl-Z alone (the end of input on Windows).
long console_line_read(HANDLE h) {
  for (;;) {
    if (!wait_or_stop(h)) return read_interrupted;
    DWORD waiting = 0;
    if (!GetNumberOfConsoleInputEvents(h, &waiting)) return fail_with_last_error();
    while (waiting-- > 0) {
      INPUT_RECORD r;
      DWORD got = 0;
      if (!ReadConsoleInputW(h, &r, 1, &got)) return fail_with_last_error();
      if (got == 0 || r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
      for (WORD i = 0; i < std::max<WORD>(r.Event.KeyEvent.wRepeatCount, 1); ++i)
        if (take_key(r.Event.KeyEvent.uChar.UnicodeChar)) {
          if (console_line.rfind("\x1A", 0) != 0) return 1;
          console_taken = console_line.size(); // taken: the next read waits anew
          return 0;
        }
    }
  }
}

long from_console(HANDLE h, char* p, size_t n) {
  if (console_taken == console_line.size()) {
    const long r = console_line_read(h);
    if (r <= 0) return r;
  }
  const size_t k = std::min(n, console_line.size() - console_taken);
  std::memcpy(p, console_line.data() + console_taken, k);
  console_taken += k;
  return static_cast<long>(k);
}

} // namespace

bool prepare_streams() {
  // Manual-reset: once an interrupt came, every later wait ends at once too.
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop_event == nullptr) {
    fail_with_last_error();
    return false;
  }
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

bool error_redraws_in_place() {
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!is_console(h) || !GetConsoleMode(h, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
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

void show_interrupt_key() {
  if (input_echoes_control_keys()) echo(L"^C");
}

void wake_input_waits() {
  if (stop_event != nullptr) SetEvent(stop_event);
}

bool output_reader_gone() {
  return false; // flush_standard_output has told it already
}
