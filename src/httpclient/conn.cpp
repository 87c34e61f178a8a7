/*
 * Opens one TCP connection, optionally runs TLS over it, and moves bytes until a deadline or a
 * stop request ends the work. The socket is non-blocking: a read or write is tried first, and when
 * it cannot proceed the code polls in waitOn, which watches the descriptor together with an
 * eventfd that the stop callback writes, and then tries again. Dial has to come first, because it
 * sets the descriptor the other calls use. Once StartTLS has created the SSL object, WriteAll and
 * Read go through it instead of the raw socket, and tlsStep turns an unfinished TLS call into a
 * wait or a Failure.
 */
#include "httpclient/conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace mervok::httpclient {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// The socket BIO of OpenSSL writes with write(2), which raises SIGPIPE on a connection the peer closed; this
// one sends with MSG_NOSIGNAL, so the write fails with EPIPE whatever the process does with the signal.
int bioWrite(BIO* b, const char* data, int n) {
  // SSL_get_error looks at these flags to tell "try again" from a real failure, so a flag left
  // from an earlier call must not survive into this one.
  BIO_clear_retry_flags(b);
  const ssize_t w = ::send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(w);
}

int bioRead(BIO* b, char* out, int n) {
  BIO_clear_retry_flags(b);
  const ssize_t r = ::recv(static_cast<int>(BIO_get_fd(b, nullptr)), out, static_cast<size_t>(n), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(r);
}

int bioPuts(BIO* b, const char* s) { return bioWrite(b, s, static_cast<int>(std::strlen(s))); }

long bioCtrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      // The descriptor number itself is kept in the data pointer, so there is nothing to allocate
      // or free. The BIO does not own the socket; ~Conn closes it.
      BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
      BIO_set_init(b, 1);
      (void)num;
      return 1;
    case BIO_C_GET_FD: {
      const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
      if (ptr != nullptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    // The handshake flushes its BIO and takes 0 as a failure. Nothing is buffered here, so success
    // is the right answer.
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

const BIO_METHOD* socketMethod() {
  // Built once, on first use, and kept for the life of the process; the initialisation of a local
  // static is thread-safe, so connections on several threads can share it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "mervok socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_puts(m, bioPuts);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

// A name lookup on its own thread. The thread owns a share of it, so a caller that stops waiting may leave.
struct Lookup {
  std::mutex mu;
  bool done = false;       // guarded by mu
  int rc = 0;              // guarded by mu
  addrinfo* res = nullptr;  // guarded by mu
  int ready = -1;          // eventfd written when done
  // Runs when the later of the two owners, the caller and the lookup thread, lets go. A result
  // that arrives after the caller left is freed here.
  ~Lookup() {
    if (res != nullptr) freeaddrinfo(res);
    if (ready >= 0) ::close(ready);
  }
};

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

std::string hostPort(const std::string& host, int port) {
  // A colon can only come from an IPv6 address, which needs brackets to keep the port apart: "::1"
  // and 80 give "[::1]:80".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The first error OpenSSL queued for this thread, in its own words ("tlsv1 alert protocol version").
std::string sslReason() {
  const unsigned long e = ERR_peek_last_error();
  // The code is already copied, so the queue can be emptied before it is turned into text; entries
  // left behind would distort a later SSL_get_error on this thread.
  ERR_clear_error();
  if (e == 0) return "";
  const char* reason = ERR_reason_error_string(e);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

Conn::Conn(const base::Ctx& ctx, base::Clock::time_point deadline) : stop_(ctx.Stop), deadline_(deadline) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ >= 0) {
    // The callback captures the descriptor by value. If the stop was requested before this point,
    // it runs right here in the constructor, and the eventfd is readable from the start.
    on_stop_.emplace(stop_, std::function<void()>([fd = wake_] {
                       const uint64_t one = 1;
                       (void)!::write(fd, &one, sizeof one);
                     }));
  }
}

Conn::~Conn() {
  // Destroying the callback waits for one that is running on another thread, so it has to come
  // before wake_ is closed; otherwise the write could hit a closed or reused descriptor.
  on_stop_.reset();  // no stop callback runs after this
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

namespace {

// Waits for `events` on `fd`, the deadline or a stop request.
Step waitOn(int fd, short events, int wake, const std::stop_token& stop, base::Clock::time_point deadline) {
  for (;;) {
    if (stop.stop_requested()) return Failure{Failure::kStopped, ""};
    const auto now = base::Clock::now();
    if (now >= deadline) return Failure{Failure::kExpired, ""};
    int timeout = -1;
    // With no deadline the poll has no timeout, and the subtraction below, which could overflow,
    // is skipped.
    if (deadline != base::Clock::time_point::max()) {
      // Rounded up, so that 0.4 ms left polls for 1 ms; rounding down to 0 would spin until the
      // deadline. Longer waits are cut to 60000 ms to fit an int, and the loop works out the rest
      // again.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout = ms > 60000 ? 60000 : static_cast<int>(ms);
    }
    // The eventfd is never drained: a stop is final, so it may stay readable for later waits. An
    // error or hang-up on `fd` also sets revents and counts as ready, leaving the next socket call
    // to report it.
    pollfd p[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
    const int n = ::poll(p, 2, timeout);
    if (n < 0 && errno != EINTR) return Failure{Failure::kTransport, "poll: " + errnoText(errno)};
    // Ready before stopped: what arrived together with the stop request is still taken (see Read).
    if (n > 0 && p[1].revents != 0) return std::nullopt;
    if (stop.stop_requested()) return Failure{Failure::kStopped, ""};
  }
}

}  // namespace

Step Conn::waitFor(short events) {
  if (wake_ < 0) return Failure{Failure::kTransport, "eventfd: " + errnoText(errno)};
  return waitOn(fd_, events, wake_, stop_, deadline_);
}

Step Conn::Dial(const std::string& host, int port) {
  if (wake_ < 0) return Failure{Failure::kTransport, "eventfd: " + errnoText(errno)};
  if (stop_.stop_requested()) return Failure{Failure::kStopped, ""};
  if (base::Clock::now() >= deadline_) return Failure{Failure::kExpired, ""};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(port);
  AddrInfoPtr addrs;
  {
    addrinfo* numeric = nullptr;
    addrinfo h = hints;
    // A literal address is parsed without asking a resolver, so it cannot block and needs no
    // thread.
    h.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    if (getaddrinfo(host.c_str(), service.c_str(), &h, &numeric) == 0) addrs.reset(numeric);
  }
  if (!addrs) {
    auto lookup = std::make_shared<Lookup>();
    lookup->ready = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lookup->ready < 0) return Failure{Failure::kTransport, "eventfd: " + errnoText(errno)};
    // The thread may outlive this call, so it takes copies of the strings and a share of the
    // Lookup, and no reference to the Conn.
    std::thread([lookup, host, service, hints] {
      addrinfo* res = nullptr;
      const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
      std::lock_guard l(lookup->mu);
      lookup->rc = rc;
      lookup->res = res;
      lookup->done = true;
      const uint64_t one = 1;
      (void)!::write(lookup->ready, &one, sizeof one);
    }).detach();
    if (auto s = waitOn(lookup->ready, POLLIN, wake_, stop_, deadline_)) return s;
    std::lock_guard l(lookup->mu);
    if (lookup->rc != 0) {
      return Failure{Failure::kTransport, "dial tcp: lookup " + host + ": " + gai_strerror(lookup->rc)};
    }
    addrs.reset(lookup->res);
    // The list now belongs to `addrs`; without this, ~Lookup would free it a second time.
    lookup->res = nullptr;
  }

  // Stays as it is only if the list is empty; otherwise the caller sees the error of the last
  // address tried.
  std::string last = "no address";
  for (addrinfo* a = addrs.get(); a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = "socket: " + errnoText(errno);
      continue;
    }
    // Drops the socket of the previous failed address. The new one is stored before the wait, so
    // ~Conn closes it even when the wait returns early.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) < 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (auto s = waitFor(POLLOUT)) return s;
        socklen_t len = sizeof err;
        // Writable only means that the attempt has ended. SO_ERROR replaces EINPROGRESS in `err`
        // with the outcome, 0 for connected.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
      }
    }
    char shown[INET6_ADDRSTRLEN] = "?";
    const void* where = a->ai_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    inet_ntop(a->ai_family, where, shown, sizeof shown);
    if (err == 0) {
      // Turns off the delay that gathers small writes. The connection works without the option
      // too, so its result is ignored.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::nullopt;
    }
    last = "dial tcp " + hostPort(shown, port) + ": connect: " + errnoText(err);
  }
  return Failure{Failure::kTransport, last};
}

// An empty result means the socket became ready and the caller must repeat the same SSL call. The
// direction comes from OpenSSL, not from the caller, since a TLS read may need to write and the
// reverse.
Step Conn::tlsStep(int rc, const char* what) {
  const int err = SSL_get_error(ssl_, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return waitFor(POLLIN);
    case SSL_ERROR_WANT_WRITE:
      return waitFor(POLLOUT);
    case SSL_ERROR_SYSCALL: {
      // Saved first, because the calls that follow may change errno.
      const int e = errno;
      std::string reason = sslReason();
      if (reason.empty()) reason = e != 0 ? errnoText(e) : "unexpected EOF";
      return Failure{Failure::kTransport, std::string(what) + ": " + reason};
    }
    default: {
      const long verify = SSL_get_verify_result(ssl_);
      std::string reason = sslReason();
      // Replaces the generic reason with the specific one, giving for example "tls: failed to
      // verify certificate: certificate has expired".
      if (verify != X509_V_OK && reason == "certificate verify failed") {
        reason = std::string("failed to verify certificate: ") + X509_verify_cert_error_string(verify);
      }
      return Failure{Failure::kTransport, "tls: " + reason};
    }
  }
}

Step Conn::StartTLS(SSL_CTX* ctx, const std::string& verify_host, const std::string& sni) {
  ssl_ = SSL_new(ctx);
  BIO* bio = ssl_ != nullptr ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) return Failure{Failure::kTransport, "tls: " + sslReason()};
  BIO_set_fd(bio, fd_, BIO_NOCLOSE);
  // The SSL object takes over the BIO, used here for both directions, and SSL_free releases it. If
  // an earlier step failed, ~Conn still frees ssl_.
  SSL_set_bio(ssl_, bio, bio);
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl_, sni.c_str());
  if (!verify_host.empty()) {
    in6_addr ip6;
    in_addr ip4;
    const bool is_ip = inet_pton(AF_INET, verify_host.c_str(), &ip4) == 1 ||
                       inet_pton(AF_INET6, verify_host.c_str(), &ip6) == 1;
    // Addresses and names are matched against different entries of the certificate, so each kind
    // needs its own setter. The flag for names refuses wildcards that cover part of a label, such
    // as "f*.example.com".
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), verify_host.c_str());
    } else {
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl_, verify_host.c_str());
    }
  }
  ERR_clear_error();
  for (;;) {
    const int rc = SSL_connect(ssl_);
    if (rc == 1) return std::nullopt;
    auto s = tlsStep(rc, "tls handshake");
    if (s) {
      if (s->kind == Failure::kTransport && SSL_get_verify_result(ssl_) != X509_V_OK && !verify_host.empty()) {
        const long v = SSL_get_verify_result(ssl_);
        // Puts the expected host into the message. Stops and expiries were excluded above and keep
        // their kind.
        if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
          s->Cause = "tls: failed to verify certificate: the certificate is not valid for " + verify_host;
        }
      }
      return s;
    }
  }
}

Step Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (stop_.stop_requested()) return Failure{Failure::kStopped, ""};
    if (ssl_ != nullptr) {
      std::size_t n = 0;
      ERR_clear_error();
      // After a wait the loop comes back with `data` unchanged, as OpenSSL requires the same
      // buffer and length when a write is retried.
      const int rc = SSL_write_ex(ssl_, data.data(), data.size(), &n);
      if (rc == 1) {
        data.remove_prefix(n);
      } else if (auto s = tlsStep(rc, "write")) {
        return s;
      }
      continue;
    }
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // A send may take only part: if 4 of 10 bytes go out, the next pass sends the remaining 6.
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto s = waitFor(POLLOUT)) return s;
    } else if (errno != EINTR) {
      return Failure{Failure::kTransport, "write: " + errnoText(errno)};
    }
  }
  return std::nullopt;
}

Step Conn::Read(char* out, std::size_t n, std::size_t& got) {
  got = 0;
  // What had arrived when the stop came is still read, once (the answer the caller was waiting for may be
  // among it); the wait for more ends at once.
  if (stop_.stop_requested()) {
    // A second call after the stop fails here, so a peer that keeps sending cannot hold the
    // caller.
    if (read_after_stop_) return Failure{Failure::kStopped, ""};
    read_after_stop_ = true;
  }
  for (;;) {
    // Checked on each pass, since a read that finds data ready never gets to waitOn.
    if (base::Clock::now() >= deadline_) return Failure{Failure::kExpired, ""};
    if (ssl_ != nullptr) {
      ERR_clear_error();
      // Reading comes before polling because OpenSSL may already hold decrypted bytes, which a
      // poll on the socket would not show.
      const int rc = SSL_read_ex(ssl_, out, n, &got);
      if (rc == 1) return std::nullopt;
      // The peer closed TLS in an orderly way. This is reported like a plain recv of 0, and must
      // be caught before tlsStep, which would make it a failure.
      if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) {
        got = 0;
        return std::nullopt;
      }
      if (auto s = tlsStep(rc, "read")) return s;
      continue;
    }
    // `n` must not be 0: the result would then be 0 and look like the end of the stream.
    const ssize_t r = ::recv(fd_, out, n, 0);
    if (r >= 0) {
      got = static_cast<std::size_t>(r);
      return std::nullopt;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto s = waitFor(POLLIN)) return s;
    } else if (errno != EINTR) {
      return Failure{Failure::kTransport, "read: " + errnoText(errno)};
    }
  }
}

}  // namespace mervok::httpclient
