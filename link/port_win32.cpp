// The serial port on Windows: opening a COM port at a speed, the bounded byte wait and
// hand-over, giving it back.
//
// Every wait is a read or a write with a total time-out of at most wait_step_ms, in a
// loop against the deadline: link_stop, which the console's control handler sets, is
// seen within a step, and a silent device ends the wait at its bound. Windows opens a
// port for one program at a time, so no lock is needed.
#include "link/port.h"
#include "link/trace.h"

#include "system/clock.h"
#include "system/errno_kept.h"
#include "system/win32_errors.h"
#include "system/win32_text.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <string>

const char* const default_port = "COM1";

// What the opening found, for the close to put back, and the read time-out in force.
struct port_found {
  DCB control{};
  COMMTIMEOUTS timeouts{};
  DWORD read_ms = 0;
};

void port_found_free::operator()(port_found* f) const {
  delete f;
}

namespace {

// How long one read or write may wait before the loop looks at link_stop again.
constexpr int wait_step_ms = 50;

HANDLE handle_of(const serial_port& port) {
  return reinterpret_cast<HANDLE>(port.handle());
}

// COM1 to COM256, in any letter case, as Windows names a port: those from COM10 on
// are reached only as \\.\COM10, and the prefix does no harm to the others. The colon of
// the old form, "COM5:", which Windows takes only up to COM9, is dropped.
std::wstring device_name(const char* path) {
  const std::wstring w = wide(path);
  const std::wstring bare = w.size() > 4 && w.back() == L':' ? w.substr(0, w.size() - 1) : w;
  const bool com =
      bare.size() > 3 && std::towlower(bare[0]) == L'c' && std::towlower(bare[1]) == L'o' &&
      std::towlower(bare[2]) == L'm' &&
      std::all_of(bare.begin() + 3, bare.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
  return com ? L"\\\\.\\" + bare : w;
}

// Whether path names a COM port (in any of the forms device_name takes), not a file.
bool names_a_com_port(const char* path) {
  std::wstring d = device_name(path);
  std::transform(d.begin(), d.end(), d.begin(), [](wchar_t c) { return std::towlower(c); });
  return d.rfind(L"\\\\.\\com", 0) == 0;
}

// The line for a COM name that Windows knows and no device answers: its system words
// ("Incorrect function", from the first question asked of the port) say nothing to a user.
std::string advice_for(const char* path, DWORD code) {
  if (code != ERROR_INVALID_FUNCTION || !names_a_com_port(path)) return {};
  return std::string(path) +
         " is listed by Windows but no device answers it: is the adapter plugged in?";
}

// The line for a path that opens but is no serial port (a file, NUL): the system's words
// for the first question asked of it, whatever the system's code, say nothing to a user.
std::string advice_for_no_port(const char* path) {
  return std::string(path) + " is not a serial port";
}

// 8N1 at speed, no flow control of either kind, the modem lines on, nothing replaced
// or dropped: every byte as it came.
DCB raw_control(DCB d, int speed) {
  d.DCBlength = sizeof d;
  d.BaudRate = static_cast<DWORD>(speed);
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONESTOPBIT;
  d.fBinary = TRUE;
  d.fParity = FALSE;
  d.fOutxCtsFlow = FALSE;
  d.fOutxDsrFlow = FALSE;
  d.fDtrControl = DTR_CONTROL_ENABLE;
  d.fDsrSensitivity = FALSE;
  d.fTXContinueOnXoff = TRUE;
  d.fOutX = FALSE;
  d.fInX = FALSE;
  d.fErrorChar = FALSE;
  d.fNull = FALSE;
  d.fRtsControl = RTS_CONTROL_ENABLE;
  d.fAbortOnError = FALSE;
  return d;
}

// A read that returns the moment a byte is there, or after ms with nothing; a write
// that returns after wait_step_ms with what the line took.
bool set_read_wait(HANDLE h, port_found& f, DWORD ms) {
  if (f.read_ms == ms) return true;
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = MAXDWORD;
  t.ReadTotalTimeoutConstant = ms;
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = wait_step_ms;
  if (!SetCommTimeouts(h, &t)) return false;
  f.read_ms = ms;
  return true;
}

// Closes h without replacing errno: the caller reports the step that failed.
void give_up(HANDLE h) {
  const errno_kept kept;
  CloseHandle(h);
}

// Whether the port's device is still there to be asked about its line; the system's
// error (GetLastError) when it is not.
bool line_is_there(HANDLE h) {
  DWORD errors = 0;
  COMSTAT st{};
  return ClearCommError(h, &errors, &st) != 0;
}

} // namespace

opening open_line(const char* path, int speed) {
  opening o;
  const HANDLE h = CreateFileW(device_name(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    errno = errno_of_opening(e, names_a_com_port(path));
    o.advice = advice_for(path, e);
    return o;
  }
  auto found = std::make_unique<port_found>();
  found->control.DCBlength = sizeof found->control;
  if (!GetCommState(h, &found->control) || !GetCommTimeouts(h, &found->timeouts)) {
    o.advice = names_a_com_port(path) ? advice_for(path, GetLastError()) : advice_for_no_port(path);
    fail_with_last_error();
    give_up(h);
    return o;
  }
  o.speed_tried = true;
  DCB raw = raw_control(found->control, speed);
  if (!SetCommState(h, &raw) || !set_read_wait(h, *found, wait_step_ms)) {
    fail_with_last_error();
    give_up(h);
    return o;
  }
  found->control.BaudRate = raw.BaudRate;
  found->control.ByteSize = raw.ByteSize;
  found->control.Parity = raw.Parity;
  found->control.StopBits = raw.StopBits;
  serial_port& p = o.port;
  p.handle_ = reinterpret_cast<std::intptr_t>(h);
  p.speed_ = speed;
  p.found_.reset(found.release());
  if (wire_trace) trace_opened(path, "the driver's own latency", speed);
  return o;
}

void serial_port::close_line() {
  if (!is_open()) return;
  const errno_kept kept;
  // The leave sequence must reach the device before the port goes away. The settings
  // found go back but for the speed and the character format: a speed changed while the
  // last bytes are still in an adapter would garble them, and every Windows program sets
  // the whole control block when it opens a port, so the speed a port is left at
  // matters to none.
  const HANDLE h = handle_of(*this);
  drain(*this);
  SetCommState(h, &found_->control);
  SetCommTimeouts(h, &found_->timeouts);
  if (wire_trace) trace_closed();
  CloseHandle(h);
  handle_ = closed;
  found_.reset();
}

// One read with a total time-out of at most wait_step_ms, so that the caller looks at
// link_stop within a step.
int wait_for_byte(serial_port& port, uint8_t* b, int ms) {
  const HANDLE h = handle_of(port);
  DWORD n = 0;
  if (!set_read_wait(h, port.found(), static_cast<DWORD>(std::min(ms, wait_step_ms))) ||
      !ReadFile(h, b, 1, &n, nullptr))
    return fail_with_last_error();
  if (n == 1) return 1;
  // A step that ended empty: a device that has gone (an adapter pulled out) lets the
  // read end empty without an error, and fails the look at its line.
  if (!line_is_there(h)) return fail_with_last_error();
  return 0;
}

// The write's own time-out is the step: a write that took nothing waited for room.
long write_some(serial_port& port, const uint8_t* bytes, size_t n) {
  DWORD w = 0;
  if (!WriteFile(handle_of(port), bytes, static_cast<DWORD>(n), &w, nullptr))
    return fail_with_last_error();
  return static_cast<long>(w);
}

int wait_for_room(serial_port&, int) {
  return 0;
}

int output_queued(const serial_port& port) {
  DWORD errors = 0;
  COMSTAT st{};
  return ClearCommError(handle_of(port), &errors, &st) ? static_cast<int>(st.cbOutQue) : 0;
}

void drop_output(const serial_port& port) {
  PurgeComm(handle_of(port), PURGE_TXABORT | PURGE_TXCLEAR);
}

void line_discard_input(const serial_port& port) {
  PurgeComm(handle_of(port), PURGE_RXCLEAR);
}

bool line_input_waiting(const serial_port& port) {
  DWORD errors = 0;
  COMSTAT st{};
  return ClearCommError(handle_of(port), &errors, &st) && st.cbInQue > 0;
}

void pause_us(int us) {
  Sleep(static_cast<DWORD>((us + 999) / 1000));
}
