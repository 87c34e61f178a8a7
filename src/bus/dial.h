// bus/dial.h (inside bus): the TCP side of a link. Dialling a server (an IP literal directly, a name resolved
// off the caller's task), the socket BIO that TLS runs over, and the small pieces both need.
#pragma once

#include <openssl/bio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

#include "base/error.h"
#include "bus/conn.h"

namespace mervok::bus {

// Owns a descriptor; closes it when destroyed or reset.
struct FdCloser {
  int Fd = -1;
  FdCloser() = default;
  explicit FdCloser(int f) : Fd(f) {}
  FdCloser(FdCloser&& o) noexcept : Fd(std::exchange(o.Fd, -1)) {}
  FdCloser& operator=(FdCloser&& o) noexcept {
    if (this != &o) {
      reset();
      Fd = std::exchange(o.Fd, -1);
    }
    return *this;
  }
  ~FdCloser() { reset(); }
  void reset() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }
};

// Milliseconds from now to `deadline` for poll: -1 for none, 0 when passed.
int msUntil(Clock::time_point deadline);

// True for an IPv4 or IPv6 address literal (no server name is sent for those).
bool isIPLiteral(const std::string& host);

// The state of a socket BIO: its descriptor and whether the peer has ended the stream. A BIO of
// socketMethod() owns the BioState set as its data and deletes it with itself.
struct BioState {
  int Fd;
  bool Eof = false;
};
// A BIO over a non-blocking socket that never raises SIGPIPE (send with MSG_NOSIGNAL) and reports the end of
// the stream to OpenSSL.
BIO_METHOD* socketMethod();

// How the dialler waits for `fd` to become ready for `events` until `deadline`: 1 ready, 0 timed out, -1 the
// client was closed meanwhile.
using WaitFn = std::function<int(int fd, short events, Clock::time_point deadline)>;

// A connected non-blocking TCP socket to `u` (each resolved address in turn), by `deadline`. Fails with
// "bus: dial HOST:PORT: REASON", with ErrTimeout for "name resolution timed out" and "timed out", and with
// ErrClosed when `wait` reports the client closed.
base::Result<FdCloser> dialServer(const ServerURL& u, Clock::time_point deadline, const WaitFn& wait);

}  // namespace mervok::bus
