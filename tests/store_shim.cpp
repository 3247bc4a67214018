// The store test's stand-ins for open, flock, fsync, linkat and rename (see store_shim.h).
#include "tests/store_shim.h"

#include "store/new_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<std::string> noted;
int fsync_error = 0;
int linkat_error = 0;
int rename_error = 0;
bool clean_up = false;
bool unnamed_refused = false;
int flock_error = 0;
int flock_times = 0;

// The system's own function of that name, the next after this executable's.
template <class F> F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Fails the call with err when it is armed; false lets it through.
bool fails(int err) {
  if (err == 0) return false;
  errno = err;
  return true;
}

} // namespace

namespace shim {

std::vector<std::string> calls() {
  return noted;
}
void clear_calls() {
  noted.clear();
}
void fail_fsync(int err) {
  fsync_error = err;
}
void fail_linkat(int err) {
  linkat_error = err;
}
void fail_rename(int err) {
  rename_error = err;
}
void clean_up_before_rename() {
  clean_up = true;
}
void no_unnamed_files(bool on) {
  unnamed_refused = on;
}
void fail_flock(int err, int times) {
  flock_error = err;
  flock_times = err == 0 ? 0 : times;
}

} // namespace shim

extern "C" int fsync(int fd) {
  struct stat st;
  const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  noted.push_back(folder ? "fsync folder" : "fsync file");
  if (!folder && fails(fsync_error)) return -1;
  return next<int (*)(int)>("fsync")(fd);
}

extern "C" int linkat(int from_fd, const char* from, int to_fd, const char* to,
                      int flags) noexcept {
  noted.push_back("linkat");
  if (fails(linkat_error)) return -1;
  return next<int (*)(int, const char*, int, const char*, int)>("linkat")(from_fd, from, to_fd, to,
                                                                          flags);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  noted.push_back("rename");
  if (fails(rename_error)) return -1;
  if (clean_up) {
    clean_up = false;
    remove_stale(to);
  }
  return next<int (*)(const char*, const char*)>("rename")(from, to);
}

namespace {

// open and open64 alike: which of the two the store's calls reach depends on the
// build's file offset size.
int shim_open(const char* name, const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t);
  if ((flags & O_TMPFILE) == O_TMPFILE && fails(unnamed_refused ? EOPNOTSUPP : 0)) return -1;
  return next<int (*)(const char*, int, ...)>(name)(path, flags, mode);
}

} // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int r = shim_open("open", path, flags, args);
  va_end(args);
  return r;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int r = shim_open("open64", path, flags, args);
  va_end(args);
  return r;
}

extern "C" int flock(int fd, int operation) noexcept {
  if (flock_times != 0) {
    if (flock_times > 0) --flock_times;
    errno = flock_error;
    return -1;
  }
  return next<int (*)(int, int)>("flock")(fd, operation);
}
