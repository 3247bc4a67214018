// Other processes of this program on Windows: CreateProcessW, with the pipes' writing
// ends as the child's standard output and standard error. Children are started one at
// a time from one thread, and the parent closes each child's writing ends at once, so
// no child inherits another one's pipe.
#include "system/process.h"

#include "system/win32_errors.h"
#include "system/win32_text.h"

#include <windows.h>

#include <cerrno>
#include <csignal>

namespace {

HANDLE handle_of(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// One argument as the C library of the child takes it apart again: in double quotes
// when it has a blank or a quote, each quote escaped, and the backslashes before a quote
// (or before the closing one) doubled.
std::wstring quoted(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  size_t backslashes = 0;
  for (wchar_t ch : a) {
    if (ch == L'\\') {
      ++backslashes;
      continue;
    }
    q.append(ch == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    q += ch;
  }
  q.append(backslashes * 2, L'\\');
  return q + L"\"";
}

// A pipe whose writing end the child inherits and whose reading end it does not.
bool make_pipe(HANDLE& read_end, HANDLE& write_end) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return false;
  if (SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) return true;
  const DWORD e = GetLastError();
  CloseHandle(read_end);
  CloseHandle(write_end);
  SetLastError(e);
  return false;
}

} // namespace

std::string own_program() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  if (n == 0 || n >= MAX_PATH * 4) return {};
  return narrow(path, static_cast<int>(n));
}

bool set_child_environment(const char* name, const char* value) {
  if (SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str())) return true;
  fail_with_last_error();
  return false;
}

bool start_process(const std::string& program, const std::vector<std::string>& args,
                   child_process& c) {
  std::wstring line;
  for (const std::string& a : args)
    line += (line.empty() ? L"" : L" ") + quoted(wide(a.c_str()));
  HANDLE out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write)) {
    fail_with_last_error();
    return false;
  }
  if (!make_pipe(err_read, err_write)) {
    fail_with_last_error();
    CloseHandle(out_read);
    CloseHandle(out_write);
    return false;
  }
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out_write;
  si.hStdError = err_write;
  PROCESS_INFORMATION pi = {};
  const BOOL started = CreateProcessW(wide(program.c_str()).c_str(), line.data(), nullptr, nullptr,
                                      TRUE, 0, nullptr, nullptr, &si, &pi);
  const DWORD e = GetLastError();
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    SetLastError(e);
    fail_with_last_error();
    return false;
  }
  CloseHandle(pi.hThread);
  c.id = reinterpret_cast<std::intptr_t>(pi.hProcess);
  c.out = reinterpret_cast<std::intptr_t>(out_read);
  c.err = reinterpret_cast<std::intptr_t>(err_read);
  return true;
}

std::string resolved_port(const std::string& port) {
  if (port.find("://") != std::string::npos) return port;
  std::string name = port.starts_with("\\\\.\\") ? port.substr(4) : port;
  for (char& ch : name)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return name;
}

long read_pipe(std::intptr_t pipe, char* p, std::size_t n) {
  DWORD got = 0;
  if (ReadFile(handle_of(pipe), p, static_cast<DWORD>(n), &got, nullptr)) return got;
  // The child's end closed: the end of what it wrote.
  if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
  return fail_with_last_error();
}

void close_pipe(std::intptr_t pipe) {
  CloseHandle(handle_of(pipe));
}

child_end wait_process(child_process& c) {
  const HANDLE h = handle_of(c.id);
  child_end end;
  DWORD code = 1;
  if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(h, &code)) code = 1;
  CloseHandle(h);
  c.id = -1;
  if (code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT))
    end.signal = SIGINT;
  else
    end.status = static_cast<int>(code);
  return end;
}
