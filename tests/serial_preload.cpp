// A serial driver's TIOCGSERIAL and TIOCSSERIAL for the end-to-end tests, preloaded
// (LD_PRELOAD) into the built program. A pseudo-terminal refuses both calls, so without
// this the low-latency request could not be seen; with it, the descriptors open on the
// paths a test names answer them like a USB serial adapter's driver, and every call is
// written to a log that the test reads back. Every other descriptor and call goes to the
// C library untouched.
//
// Set by the test only:
//   FAKE_SERIAL_PORTS   paths separated by ':', each with an optional "=TYPE", the port
//                       type TIOCGSERIAL reports (default 4, a 16550A; 0 is PORT_UNKNOWN)
//   FAKE_SERIAL_FLAGS   the flags the driver starts with (decimal or 0x..., default 0)
//   FAKE_SERIAL_REFUSE  "get:ERRNO" or "set:ERRNO" with ERRNO one of ENOTTY, EINVAL,
//                       EPERM: that call fails so
//   FAKE_SERIAL_LOG     the file each call is appended to, one line each:
//                       "get 0xFLAGS", "set 0xFLAGS", "refused get", "refused set",
//                       "close" (a descriptor on a named path closed)
//   FAKE_SERIAL_SHORT_WRITE  N: the Nth write to a named path takes only its first byte,
//                       as a driver with room for one byte more does (the program must
//                       write the rest); unset or 0: every write goes through whole
//   FAKE_SERIAL_RAISE   N: signal N is raised in the program at the first TIOCGSERIAL,
//                       as an interrupt typed while the port is set up comes, before
//                       the program waits for anything; unset or 0: none
#include <asm/ioctls.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <linux/serial.h>
#include <unistd.h>

namespace {

unsigned flags = 0;
bool flags_read = false;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The port type of the path fd is open on, or -1 when the test did not name it.
int named_type(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return -1;
  target[n] = '\0';
  const char* p = env("FAKE_SERIAL_PORTS");
  const size_t len = static_cast<size_t>(n);
  while (*p != '\0') {
    const char* end = std::strchr(p, ':');
    if (end == nullptr) end = p + std::strlen(p);
    const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
    const char* path_end = eq != nullptr ? eq : end;
    if (static_cast<size_t>(path_end - p) == len && std::strncmp(p, target, len) == 0)
      return eq != nullptr ? std::atoi(eq + 1) : PORT_16550A;
    p = *end == ':' ? end + 1 : end;
  }
  return -1;
}

void note(const char* format, unsigned value = 0) {
  FILE* f = std::fopen(env("FAKE_SERIAL_LOG"), "a");
  if (f == nullptr) return;
  std::fprintf(f, format, value);
  std::fputc('\n', f);
  std::fclose(f);
}

// The errno the test wants the call ("get" or "set") to fail with; 0 to answer it.
int refusal(const char* call) {
  const char* r = env("FAKE_SERIAL_REFUSE");
  const size_t n = std::strlen(call);
  if (std::strncmp(r, call, n) != 0 || r[n] != ':') return 0;
  const char* e = r + n + 1;
  if (std::strcmp(e, "ENOTTY") == 0) return ENOTTY;
  if (std::strcmp(e, "EINVAL") == 0) return EINVAL;
  if (std::strcmp(e, "EPERM") == 0) return EPERM;
  return EIO;
}

int answer(int type, unsigned long request, serial_struct* s) {
  if (!flags_read) {
    flags = static_cast<unsigned>(std::strtoul(env("FAKE_SERIAL_FLAGS"), nullptr, 0));
    flags_read = true;
  }
  const bool get = request == TIOCGSERIAL;
  if (int e = refusal(get ? "get" : "set"); e != 0) {
    note(get ? "refused get" : "refused set");
    errno = e;
    return -1;
  }
  if (get) {
    static bool raised = false;
    if (const int sig = std::atoi(env("FAKE_SERIAL_RAISE")); sig > 0 && !raised) {
      raised = true;
      raise(sig);
    }
    std::memset(s, 0, sizeof *s);
    s->type = type;
    s->flags = static_cast<int>(flags);
    s->baud_base = 115200;
    note("get 0x%x", flags);
  } else {
    flags = static_cast<unsigned>(s->flags);
    note("set 0x%x", flags);
  }
  return 0;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  using real_ioctl = int (*)(int, unsigned long, ...);
  static auto real = reinterpret_cast<real_ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == TIOCGSERIAL || request == TIOCSSERIAL) {
    if (int type = named_type(fd); type >= 0)
      return answer(type, request, static_cast<serial_struct*>(arg));
  }
  return real(fd, request, arg);
}

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  using real_write = ssize_t (*)(int, const void*, size_t);
  static auto real = reinterpret_cast<real_write>(dlsym(RTLD_NEXT, "write"));
  static const long short_at = std::strtol(env("FAKE_SERIAL_SHORT_WRITE"), nullptr, 10);
  static long writes = 0; // to the named paths so far
  if (short_at > writes && named_type(fd) >= 0 && ++writes == short_at && count > 1) count = 1;
  return real(fd, buf, count);
}

extern "C" int close(int fd) {
  using real_close = int (*)(int);
  static auto real = reinterpret_cast<real_close>(dlsym(RTLD_NEXT, "close"));
  if (named_type(fd) >= 0) note("close");
  return real(fd);
}
