// registrar: the client of the spire-registrar service, which makes and deletes SPIRE registration entries
// on behalf of this machine: the machine's own entry (its SPIFFE ID ends in "/cli") and one short-lived entry
// per scoped session (".../session/SCOPE/SID").
//
// The service speaks JSON over HTTPS with mutual TLS: the machine authenticates with its machine certificate
// (whatever `Cert` gives at each handshake), and the service is authenticated only by its chain to `Roots()`
// and the SPIFFE ID `ServerID` in its certificate, never by host name.
//
// A Client holds settings only. Each call builds its own TLS settings and transport and uses one fresh
// connection, so a Client may be used from several threads at once; `Cert` and `Roots` then run on those
// threads, during the handshake, and must be safe to call from any thread. The client logs nothing and
// retries nothing: every failure is returned.
//
// Failures:
//   - the service answered with another status than expected: "registrar: %d %s" (status, the trimmed reply
//     body), recognisable with AsError and wrapping ErrUnknownScope (400 "unknown scope"),
//     ErrTooManySessions (429) or ErrCertRefused (403);
//   - the exchange did not complete (connection, TLS, peer check, time-out, transport):
//     "registrar unreachable: <cause>", wrapping the cause;
//   - Unreachable() tells the two apart for callers that fall back when the service is not usable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "text/text.h"
#include "tlsutil/tlsutil.h"

namespace mervok::registrar {

// The fixed errors an unexpected status wraps, so that callers can recognise the case.
inline constexpr base::ErrorKind ErrUnknownScope{"registrar: unknown scope"};
inline constexpr base::ErrorKind ErrTooManySessions{"registrar: too many sessions on this machine"};
inline constexpr base::ErrorKind ErrCertRefused{"registrar: the machine certificate was refused"};

// The limit of one call when Client::Timeout is zero.
inline constexpr std::chrono::seconds kDefaultTimeout{15};
// At most this many bytes of a reply body are read; the rest is ignored.
inline constexpr std::size_t kMaxReply = 65536;

// How the caller describes the process for which entries are made. Sent as {"uid":..,"path":..}.
struct Workload {
  uint32_t UID = 0;  // the process's user id
  std::string Path;  // absolute path of the process's executable
  friend bool operator==(const Workload&, const Workload&) = default;
};

// What a put or post yields.
struct Entry {
  std::string SpiffeID;
  std::string Session;   // the session id; empty for the /cli entry
  text::Time Expires{};  // zero when the service reported none, or one that does not parse
};

// The service answered with another status than expected.
struct Error {
  int Status = 0;
  std::string Message;  // the reply body with surrounding white space removed
};

// The failure for `e`: "registrar: %d %s", wrapping ErrUnknownScope when the status is 400 and the message
// exactly "unknown scope", ErrTooManySessions for 429, ErrCertRefused for 403, and nothing otherwise.
base::Error StatusError(const Error& e);
// The Error that `err` is or wraps, if any.
std::optional<Error> AsError(const base::Error& err);
// The failure of an exchange that did not complete: "registrar unreachable: <cause>", wrapping `cause`.
base::Error UnreachableError(base::Error cause);

// Whether a failure means that the service was not usable at all: true when it is or wraps an Error whose
// status is 500 or more; otherwise true when it is or wraps an unreachable failure; otherwise false.
bool Unreachable(const base::Error& err);
// False for success; otherwise Unreachable of the failure.
template <class T>
bool Unreachable(const base::Result<T>& r) {
  return !r.has_value() && Unreachable(r.error());
}

// The scope rule: a lower-case letter, then 1 to 30 lower-case letters or dashes.
bool ScopeOK(std::string_view scope);
// The session id rule: 8 to 32 lower-case letters and digits.
bool SessionIDOK(std::string_view sid);

// The trust anchors for the service's chain; null while there are none ("no trust bundle yet").
using RootsSource = std::function<tlsutil::PoolPtr()>;

struct Client {
  std::string URL;       // base URL of the service; must be https with a host
  std::string ServerID;  // the SPIFFE ID that the service's certificate must name
  // The client certificate, asked for at each TLS handshake. A failure aborts that handshake (the call is
  // then unreachable, with that failure as the cause).
  tlsutil::CertificateSource Cert;
  RootsSource Roots;     // asked at each TLS handshake
  std::chrono::nanoseconds Timeout{0};  // limit of one call, reply body included; zero means kDefaultTimeout

  // Makes or renews the machine's /cli entry: PUT /v1/cli with the workload, expecting 200.
  base::Result<Entry> PutCLI(const base::Ctx& ctx, const Workload& workload) const;
  // Makes a session entry: POST /v1/sessions with {"scope","uid","path"}, expecting 201. A scope that breaks
  // the scope rule fails before any call with "registrar: unknown scope %q: a lower-case letter, then 1-30
  // letters or dashes" (wrapping ErrUnknownScope). The answer must name the session: its session id must
  // follow the session id rule and its SPIFFE ID end in "/session/SCOPE/SID", else "registrar: answer %q
  // does not name a %s session" (the answer's SPIFFE ID, the scope).
  base::Result<Entry> PostSession(const base::Ctx& ctx, std::string_view scope, const Workload& workload) const;
  // Deletes a session entry: DELETE /v1/sessions/SID, expecting 204. An id that breaks the session id rule
  // fails before any call with "registrar: bad session id %q".
  base::Result<void> DeleteSession(const base::Ctx& ctx, std::string_view sid) const;
};

// The Workload of the running process: its own executable with symbolic links resolved (unresolved when
// resolving fails), lexically cleaned, and its user id. Fails when the executable's path cannot be found, and
// with "registrar: uid %d out of range" for a user id above 2^31.
base::Result<Workload> Self();
// The checks of Self on given inputs: `exe` is resolved and cleaned, `uid` range-checked.
base::Result<Workload> workloadOf(const std::string& exe, uint64_t uid);

}  // namespace mervok::registrar
