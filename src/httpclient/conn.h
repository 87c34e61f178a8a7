// httpclient/conn.h: one request's connection: resolving, connecting, TLS, and reads and writes that end at
// the request's deadline or at a stop request on its Ctx (within about a millisecond: every wait polls an
// eventfd that the stop request signals). Internal to httpclient.
//
// A Conn belongs to one thread at a time; only the stop request comes from elsewhere.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "tlsutil/tlsutil.h"

namespace mervok::httpclient {

// Why a step of the exchange failed.
struct Failure {
  enum Kind { kStopped, kExpired, kTransport } kind = kTransport;
  std::string Cause;  // for kTransport: what went wrong ("dial tcp 127.0.0.1:1: connect: Connection refused")
};
using Step = std::optional<Failure>;  // nullopt: done

class Conn {
 public:
  Conn(const base::Ctx& ctx, base::Clock::time_point deadline);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Resolves `host` (a name on a helper thread, so that a stop is not held up by the resolver) and connects
  // to the first of its addresses that answers.
  Step Dial(const std::string& host, int port);
  // Runs the TLS handshake over the connection with a new SSL object of `ctx`. `verify_host` (a name or an
  // address) is checked against the certificate when not empty; `sni` is sent when not empty.
  Step StartTLS(SSL_CTX* ctx, const std::string& verify_host, const std::string& sni);
  Step WriteAll(std::string_view data);
  // Reads what is there (at most `n` bytes, at least one) into `out`; zero bytes read means the end of the
  // stream.
  Step Read(char* out, std::size_t n, std::size_t& got);

 private:
  // Waits until the socket is ready for `events` (POLLIN/POLLOUT), the deadline or a stop request.
  Step waitFor(short events);
  Step tlsStep(int rc, const char* what);

  std::stop_token stop_;
  base::Clock::time_point deadline_;
  int fd_ = -1;
  int wake_ = -1;  // eventfd signalled by a stop request
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  SSL* ssl_ = nullptr;
  bool read_after_stop_ = false;  // a read has been made since the stop request
};

}  // namespace mervok::httpclient
