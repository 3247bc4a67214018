// TCP connections on POSIX sockets.
#include "system/clock.h"
#include "system/errno_kept.h"
#include "system/socket_calls.h"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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
  const deadline by = after_ms(timeout_ms);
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
  const errno_kept kept;
  freeaddrinfo(found);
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
  const errno_kept kept;
  const int on = 1;
  setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  return static_cast<long>(r);
}

long give_bytes(socket_handle s, const uint8_t* from, size_t n) {
  // MSG_NOSIGNAL: a server gone must be a failed write, not the end of the program.
  const ssize_t r = send(static_cast<int>(s), from, n, MSG_NOSIGNAL);
  if (r < 0 && errno == EWOULDBLOCK) errno = EAGAIN;
  return static_cast<long>(r);
}

int connect_outcome(socket_handle s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) < 0) return -1;
  if (err == 0) return 0;
  errno = err;
  return -1;
}

int end_sending(socket_handle s) {
  return shutdown(static_cast<int>(s), SHUT_WR);
}

void close_now(socket_handle s) {
  ::close(static_cast<int>(s));
}
