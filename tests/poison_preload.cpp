// Reads of regular files for the end-to-end tests, preloaded (LD_PRELOAD) into the built
// program. Before each read of a regular file the whole buffer given to read() is filled
// with 'Z', then the real read fills as much of it as the file has. The bytes past what
// the file gave would otherwise often hold zeros, which look like empty texts; with this,
// a program that uses bytes a file never had (a 128-byte image's bytes 128 to 255) shows
// it in what it prints. Every other descriptor (the port, standard input) and every other
// call goes to the C library untouched.
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  using real_read = ssize_t (*)(int, void*, size_t);
  static auto real = reinterpret_cast<real_read>(dlsym(RTLD_NEXT, "read"));
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) std::memset(buf, 'Z', count);
  return real(fd, buf, count);
}
