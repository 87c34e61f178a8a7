#include "devkit/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace mervok::devkit {

int FreeLoopbackPort() {
  for (int tries = 0; tries < 20; ++tries) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    const int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(static_cast<uint16_t>(port));
    // A host without IPv6 must not fail the search, so a missing AF_INET6 socket or EADDRNOTAVAIL
    // counts as free; a port in use on ::1 leads to another try.
    const bool v6_free = fd6 < 0 || ::bind(fd6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 ||
                         errno == EADDRNOTAVAIL;
    if (fd6 >= 0) ::close(fd6);
    ::close(fd);
    if (v6_free) return port;
  }
  return 0;
}

int ListenLoopback(int backlog, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // close may change errno, which the caller reads.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace mervok::devkit
