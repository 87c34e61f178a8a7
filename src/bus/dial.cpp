// The TCP side of a link: dialling, name resolution and the socket BIO.
#include "bus/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace mervok::bus {
namespace {

// A full socket buffer or an interrupted call sets the retry flag, which tells OpenSSL to try
// again later; other errors leave it unset and count as failures. A short write is a success with
// fewer bytes in `written`.
int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  // A retry flag left from an earlier call would make a hard error look temporary.
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(st->Fd, data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return 0;
}

int bioRead(BIO* b, char* data, size_t len, size_t* got) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(st->Fd, data, len, 0);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    // Remembered so that bioCtrl can answer BIO_CTRL_EOF. Without a retry flag the 0 returned is
    // final.
    st->Eof = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(b);
  }
  return 0;
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    // Writes go straight to the socket, so nothing is pending, but the answer must be 1: OpenSSL
    // takes 0 as a failed flush and would abandon the handshake.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<BioState*>(BIO_get_data(b))->Eof ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised. The BioState
  // is attached afterwards by whoever creates the BIO.
  BIO_set_init(b, 1);
  return 1;
}

int bioDestroy(BIO* b) {
  // Frees the state only; the descriptor stays open for its owner to close.
  delete static_cast<BioState*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

// ---- Name resolution off the I/O task, so that Close need not wait for a slow resolver.

struct Resolution {
  // The resolver thread and the waiting caller each hold a share of the Resolution. If the caller
  // gives up first, the thread can still store its result and write to an open eventfd, and the
  // last holder frees it all.
  std::mutex mu;
  bool done = false;
  int rc = 0;
  std::vector<sockaddr_storage> addrs;  // guarded by mu
  std::vector<socklen_t> lens;
  FdCloser ready{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

std::shared_ptr<Resolution> resolveAsync(std::string host, int port) {
  auto r = std::make_shared<Resolution>();
  std::thread([r, host = std::move(host), port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    {
      std::lock_guard l(r->mu);
      r->rc = rc;
      for (addrinfo* a = rc == 0 ? res : nullptr; a; a = a->ai_next) {
        sockaddr_storage ss{};
        std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
        r->addrs.push_back(ss);
        r->lens.push_back(a->ai_addrlen);
      }
      // Set before the eventfd is written, so that a caller woken by it finds the result complete.
      r->done = true;
    }
    if (res) ::freeaddrinfo(res);
    const uint64_t one = 1;
    (void)!::write(r->ready.Fd, &one, sizeof one);
  }).detach();
  return r;
}

}  // namespace

int msUntil(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  // Rounded up: with 0.4ms left the answer is 1, since 0 would make poll return at once before the
  // deadline. The cap of 2^30 ms, about twelve days, keeps the value within int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

BIO_METHOD* socketMethod() {
  // Built on first use, under the thread-safe initialisation of statics, and kept for the life of
  // the process.
  static BIO_METHOD* const m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bus socket");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return m;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

base::Result<FdCloser> dialServer(const ServerURL& u, Clock::time_point deadline, const WaitFn& wait) {
  const std::string where = "bus: dial " + u.HostPort();
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
  sockaddr_storage ss{};
  if (inet_pton(AF_INET, u.Host.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(u.Port));
    addrs.push_back(ss);
    lens.push_back(sizeof(sockaddr_in));
  } else if (inet_pton(AF_INET6, u.Host.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(u.Port));
    addrs.push_back(ss);
    lens.push_back(sizeof(sockaddr_in6));
  } else {
    auto res = resolveAsync(u.Host, u.Port);
    const int w = wait(res->ready.Fd, POLLIN, deadline);
    if (w < 0) return base::Error(ErrClosed);
    std::lock_guard l(res->mu);
    // `done` decides, not the result of the wait, so an answer that came just as the time ran out
    // still counts.
    if (!res->done) return base::Error(where + ": name resolution timed out", ErrTimeout);
    if (res->rc != 0) return base::Error(where + ": " + gai_strerror(res->rc));
    addrs = res->addrs;
    lens = res->lens;
  }
  // The reason the latest address failed, reported when no address is left to try.
  std::optional<base::Error> last;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    FdCloser fd(::socket(addrs[i].ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.Fd < 0) return base::Error::Errno(where, errno);
    const int one = 1;
    ::setsockopt(fd.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.Fd, reinterpret_cast<const sockaddr*>(&addrs[i]), lens[i]) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = base::Error::Errno(where, errno);
      continue;
    }
    // A pending connect makes the socket writable whether it succeeded or failed; SO_ERROR then
    // tells which.
    const int w = wait(fd.Fd, POLLOUT, deadline);
    if (w < 0) return base::Error(ErrClosed);
    // One deadline covers all the addresses, so a timeout ends the dial instead of moving on to
    // the next one.
    if (w == 0) return base::Error(where + ": timed out", ErrTimeout);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.Fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return fd;
    last = base::Error::Errno(where, err);
  }
  if (!last) return base::Error(where + ": no address");
  return *last;
}

}  // namespace mervok::bus
