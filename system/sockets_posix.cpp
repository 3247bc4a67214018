// TCP connections on POSIX sockets.
#include "system/clock.h"
#include "system/sockets.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Closes fd without replacing errno: the caller reports the step that failed.
void give_up(int fd) {
  const int e = errno;
  ::close(fd);
  errno = e;
}

// Waits for a non-blocking connect on fd to end by the deadline; 0 connected, -1 with
// errno (ETIMEDOUT when the time ran out).
int finish_connect(int fd, deadline by) {
  for (;;) {
    struct pollfd p = {fd, POLLOUT, 0};
    const int r = poll(&p, 1, ms_left(by));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      if (monotonic_clock::now() < by) continue;
      errno = ETIMEDOUT;
      return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return -1;
    if (err == 0) return 0;
    errno = err;
    return -1;
  }
}

// A socket for one address, connected by the deadline; -1 with errno.
int connect_one(const struct addrinfo* a, deadline by) {
  const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) return -1;
  const int on = 1;
  if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
    give_up(fd);
    return -1;
  }
  if (connect(fd, a->ai_addr, a->ai_addrlen) < 0 &&
      (errno != EINPROGRESS || finish_connect(fd, by) < 0)) {
    give_up(fd);
    return -1;
  }
  return fd;
}

} // namespace

socket_handle connect_tcp(const std::string& host, const std::string& service, int timeout_ms,
                          std::string* why) {
  why->clear();
  const auto by = monotonic_clock::now() + std::chrono::milliseconds(timeout_ms);
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  const int g = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (g != 0) {
    const int e = g == EAI_SYSTEM ? errno : ENOENT;
    if (g != EAI_SYSTEM) *why = gai_strerror(g);
    errno = e;
    return no_socket;
  }
  int fd = -1;
  errno = ECONNREFUSED;
  for (const struct addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next)
    fd = connect_one(a, by);
  const int e = errno;
  freeaddrinfo(found);
  errno = e;
  return fd < 0 ? no_socket : fd;
}

int wait_socket(socket_handle s, bool for_writing, int timeout_ms) {
  struct pollfd p = {static_cast<int>(s), static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
  const int r = poll(&p, 1, timeout_ms);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

long receive_bytes(socket_handle s, uint8_t* to, size_t n) {
  const ssize_t r = recv(static_cast<int>(s), to, n, 0);
  if (r < 0 && errno == EWOULDBLOCK) errno = EAGAIN;
  // Every byte is acknowledged at once (Linux drops the flag after a while, so it is set
  // again at every read): a server that holds back its next small write until the last
  // one is acknowledged (Nagle's rule) would otherwise wait for the delayed
  // acknowledgement, up to 40 ms, between two bytes of one reply.
  const int e = errno;
  const int on = 1;
  setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  errno = e;
  return static_cast<long>(r);
}

long give_bytes(socket_handle s, const uint8_t* from, size_t n) {
  // MSG_NOSIGNAL: a server gone must be a failed write, not the end of the program.
  const ssize_t r = send(static_cast<int>(s), from, n, MSG_NOSIGNAL);
  if (r < 0 && errno == EWOULDBLOCK) errno = EAGAIN;
  return static_cast<long>(r);
}

void close_socket(socket_handle s, int linger_ms) {
  const int e = errno;
  const int fd = static_cast<int>(s);
  const auto by = monotonic_clock::now() + std::chrono::milliseconds(linger_ms);
  if (shutdown(fd, SHUT_WR) == 0) {
    uint8_t dropped[256];
    while (wait_socket(s, false, ms_left(by)) > 0 && receive_bytes(s, dropped, sizeof dropped) > 0)
      ;
  }
  ::close(fd);
  errno = e;
}
