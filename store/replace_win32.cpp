// The file system on Windows: reading a file, and replacing one atomically through a
// temporary file beside it, in UTF-8 names through the wide-character calls.
#include "store/new_file.h"

#include "system/errno_kept.h"
#include "system/win32_errors.h"
#include "system/win32_text.h"

#include "store/store.h"

#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <new>
#include <process.h>
#include <string>
#include <string_view>

namespace {

constexpr int names_tried = 100; // temporary names of this process tried in turn

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

DWORD attributes_of(const char* path) {
  return GetFileAttributesW(wide(path).c_str());
}

// Whether path names a pipe, \\HOST\pipe\NAME (HOST "." for this machine's): its every
// opening is a connection to its writer, which takes the one it waits for.
bool is_pipe_name(const char* path) {
  if (!is_separator(path[0]) || !is_separator(path[1])) return false;
  const char* host_end = path + 2;
  while (*host_end != '\0' && !is_separator(*host_end))
    ++host_end;
  if (host_end == path + 2 || *host_end == '\0') return false;
  const char* folder = host_end + 1;
  return _strnicmp(folder, "pipe", 4) == 0 && is_separator(folder[4]);
}

} // namespace

// The length of path's folder, its last separator included; 0 for a bare name. A name
// relative to a drive's current folder, "C:NAME", has "C:" for its folder: the temporary
// file beside it is "C:.NAME.pinfinch-...", where ".C:NAME..." would name a stream of the
// file ".C".
int folder_length(const char* path) {
  int n = std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' ? 2 : 0;
  for (int i = n; path[i] != '\0'; ++i)
    if (is_separator(path[i])) n = i + 1;
  return n;
}

long process_id() {
  return _getpid();
}

size_t stored_length(const char* path) {
  const size_t folder = static_cast<size_t>(folder_length(path));
  size_t n = std::strlen(path);
  const std::string_view base(path + folder, n - folder);
  if (base == "." || base == "..") return n;
  while (n > folder && (path[n - 1] == ' ' || path[n - 1] == '.'))
    --n;
  return n;
}

file_kind kind_of(const char* path) {
  // A pipe is not opened to tell what it is: that would take its writer's connection.
  if (is_pipe_name(path)) return file_kind::fifo;
  const std::wstring w = wide(path);
  const DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    // A device (COM1, \\.\COM3) has no attributes; it is opened to tell.
    const HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return file_kind::none;
    const DWORD type = GetFileType(h);
    CloseHandle(h);
    return type == FILE_TYPE_CHAR ? file_kind::device : file_kind::other;
  }
  if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return file_kind::folder;
  if ((a & FILE_ATTRIBUTE_DEVICE) != 0) return file_kind::device;
  return file_kind::regular;
}

namespace {

// A file being read. Each read is overlapped, so that a FIFO's or a pipe's wait for its
// writer can be given up at file_stop; such a file keeps no position of its own, so the
// next read's offset is kept here for a disk file.
struct reading {
  HANDLE file;
  HANDLE done;      // the event a read sets once it has finished
  bool waits;       // not a disk file: its reads wait for a writer
  ULONGLONG offset; // of the next read, in a disk file
};

constexpr DWORD stop_step = 50; // ms between looks at file_stop while a read waits

// Whether a read's error is the file's end: a disk file's end, or a pipe's writer gone.
bool is_end(DWORD code) {
  return code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE;
}

long fail_with(DWORD code) {
  errno = errno_of(code);
  return -1;
}

// Ends the pending read o at a stop: cancelled, and waited for, since the buffer and o
// are the read's until it has finished. -1 with errno EINTR, or the cancel's error.
int give_up(reading& r, OVERLAPPED& o) {
  DWORD got = 0;
  // ERROR_NOT_FOUND: the read finished meanwhile, and there is nothing to cancel.
  if (!CancelIoEx(r.file, &o) && GetLastError() != ERROR_NOT_FOUND)
    return fail_with_last_error(); // the handle's close ends the read
  if (!GetOverlappedResult(r.file, &o, &got, TRUE) && GetLastError() != ERROR_OPERATION_ABORTED &&
      !is_end(GetLastError()))
    return fail_with_last_error();
  errno = EINTR;
  return -1;
}

// Waits for the pending read o to finish: 0, or -1 with errno. A file that waits for its
// writer is waited for in steps, file_stop looked at between them; a disk file is read
// whole whatever comes.
int wait_for(reading& r, OVERLAPPED& o) {
  for (;;) {
    const DWORD w = WaitForSingleObject(r.done, r.waits ? stop_step : INFINITE);
    if (w == WAIT_OBJECT_0) return 0;
    if (w != WAIT_TIMEOUT) {
      fail_with_last_error();
      const errno_kept kept;
      give_up(r, o);
      return -1;
    }
    if (file_stop != 0) return give_up(r, o);
  }
}

} // namespace

std::intptr_t open_to_read(const char* path, file_kind* only_regular) {
  // Windows refuses to open a folder as a file with "access denied".
  const DWORD a = attributes_of(path);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (only_regular != nullptr) *only_regular = file_kind::folder;
    errno = EISDIR;
    return -1;
  }
  const HANDLE h =
      CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
  SetLastError(NO_ERROR);
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    fail_with_last_error();
    const errno_kept kept;
    CloseHandle(h);
    return -1;
  }
  if (only_regular != nullptr) {
    *only_regular = type == FILE_TYPE_DISK   ? file_kind::regular
                    : type == FILE_TYPE_PIPE ? file_kind::fifo
                                             : file_kind::other;
    if (*only_regular != file_kind::regular) {
      CloseHandle(h);
      return -1;
    }
  }
  const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done == nullptr) {
    fail_with_last_error();
    const errno_kept kept;
    CloseHandle(h);
    return -1;
  }
  reading* r = new (std::nothrow) reading{h, done, type != FILE_TYPE_DISK, 0};
  if (r == nullptr) {
    CloseHandle(done);
    CloseHandle(h);
    errno = ENOMEM;
    return -1;
  }
  return reinterpret_cast<std::intptr_t>(r);
}

long read_some(std::intptr_t h, char* to, size_t n) {
  reading& r = *reinterpret_cast<reading*>(h);
  // As on POSIX: once stopped, a file that waits is not read on, even with bytes there.
  if (r.waits && file_stop != 0) {
    errno = EINTR;
    return -1;
  }
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(r.offset);
  o.OffsetHigh = static_cast<DWORD>(r.offset >> 32);
  o.hEvent = r.done;
  if (!ReadFile(r.file, to, static_cast<DWORD>(n), nullptr, &o)) {
    const DWORD code = GetLastError();
    if (is_end(code)) return 0;
    if (code != ERROR_IO_PENDING) return fail_with(code);
    if (wait_for(r, o) != 0) return -1;
  }
  DWORD got = 0;
  if (!GetOverlappedResult(r.file, &o, &got, FALSE)) {
    const DWORD code = GetLastError();
    return is_end(code) ? 0 : fail_with(code);
  }
  r.offset += got;
  return static_cast<long>(got);
}

void close_read(std::intptr_t h) {
  const reading* r = reinterpret_cast<reading*>(h);
  CloseHandle(r->done);
  CloseHandle(r->file);
  delete r;
}

mode_t mode_for(const char*) {
  return 0666; // Windows gives a new file the rights of its folder
}

int follow_links(const char* path, char* target) {
  const int n = std::snprintf(target, PATH_MAX, "%s", path);
  if (n < 0 || n >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

int open_unnamed(const char*, mode_t, new_file&) {
  return 1; // no unnamed files on Windows
}

int open_named(const char* target, mode_t, new_file& f) {
  for (int k = 0; k < names_tried; ++k) {
    if (temp_name(target, k, f.name) != 0) break;
    // Shared with nobody until it is closed: a later save cannot remove it meanwhile.
    const HANDLE h = CreateFileW(wide(f.name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      fail_with_last_error();
      break;
    }
    f.fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    if (f.fd < 0) {
      CloseHandle(h);
      DeleteFileW(wide(f.name).c_str());
      errno = EMFILE;
      break;
    }
    return 0;
  }
  f.name[0] = '\0';
  return -1;
}

int open_new(const char* target, mode_t mode, new_file& f) {
  return open_named(target, mode, f);
}

int write_new(new_file& f, const char* text, size_t n) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(f.fd));
  while (n > 0) {
    DWORD w = 0;
    if (!WriteFile(h, text, static_cast<DWORD>(n), &w, nullptr)) return fail_with_last_error();
    text += w;
    n -= w;
  }
  return 0;
}

int flush_new(new_file& f) {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(f.fd))))
    return fail_with_last_error();
  return 0;
}

int put_in_place(new_file& f, const char* target) {
  // The file is renamed once closed; the bytes are on disk already, and the rename
  // itself goes to the disk before it returns.
  _close(f.fd);
  f.fd = -1;
  if (!MoveFileExW(wide(f.name).c_str(), wide(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail_with_last_error();
  f.name[0] = '\0';
  return 0;
}

void discard(new_file& f) {
  if (f.fd >= 0) _close(f.fd);
  f.fd = -1;
  if (f.name[0] != '\0') DeleteFileW(wide(f.name).c_str());
  f.name[0] = '\0';
}

void remove_stale(const char* target) {
  const std::string start = temp_start(target);
  const std::string folder(target, static_cast<size_t>(folder_length(target)));
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(wide((folder + start + "*").c_str()).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = narrow(found.cFileName);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !is_temp_name(name, start))
      continue;
    // A save still running has its file open for itself alone: that removal fails.
    DeleteFileW(wide((folder + name).c_str()).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

void sync_folder(const char*) {
  // MOVEFILE_WRITE_THROUGH has written the folder's entry already.
}
