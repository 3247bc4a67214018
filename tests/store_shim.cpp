// The store test's stand-ins for fsync, linkat and rename (see store_shim.h).
#include "tests/store_shim.h"

#include "store/replace.h"

#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<std::string> noted;
int fsync_error = 0;
int linkat_error = 0;
int rename_error = 0;
bool clean_up = false;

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
