// httpclient: the one HTTP(S) client of the program (sign-in, OpenBao, the registrar, the bundle endpoint).
//
// A Client holds settings only. Every request gets a fresh connection (no pool, no TLS session reuse across
// requests), is bounded by the caller's Ctx and the client's time-out, redirects and body included, and
// reads at most a capped number of body bytes. A stop request on the Ctx ends a request within about a
// millisecond, wherever it is (connecting, handshaking, reading).
//
// TLS: by default the system's web PKI and the host name decide, as any browser does. A PeerCheck replaces
// both: the check alone decides over the chain the server presented (leaf first), so servers named only by a
// URI (SPIFFE IDs) can be checked. The client certificate is chosen at each handshake by a
// CertificateSource. A check's failure text reaches the caller (TLS itself only reports a generic alert).
//
// A Client may be used from any number of threads at once; the callbacks run on the calling thread, during
// the handshake, and must be safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "tlsutil/tlsutil.h"

namespace mervok::httpclient {

// Why a request failed, testable with Error::Is. The message of such an error is always
// "<Method> \"<url>\": <cause>" (Go's shape, e.g. `Get "https://x/": context deadline exceeded`), except for
// ErrBadRequest, which is raised before anything is sent.
inline constexpr base::ErrorKind ErrBadRequest{"http: bad request"};            // malformed URL, scheme, header
inline constexpr const base::ErrorKind& ErrCanceled = base::ErrCanceled;  // the Ctx's stop was requested
inline constexpr const base::ErrorKind& ErrDeadlineExceeded = base::ErrDeadlineExceeded;  // deadline or time-out
inline constexpr base::ErrorKind ErrPeerRefused{"http: peer refused"};  // the PeerCheck said no (wraps its error)
inline constexpr base::ErrorKind ErrTransport{"http: transport failure"};  // connect, TLS, protocol, reset ...
inline constexpr base::ErrorKind ErrBodyTooLarge{"http: response body too large"};  // CapPolicy::kFail only

using Headers = std::vector<std::pair<std::string, std::string>>;

// What to do with a body longer than Request::MaxBody.
enum class CapPolicy {
  kCut,   // keep the first MaxBody bytes; Response::Truncated tells
  kFail,  // fail the request with ErrBodyTooLarge
};

struct Request {
  std::string Method = "GET";
  std::string URL;              // http or https
  httpclient::Headers Headers;  // sent as given; "Accept: */*" is added unless given
  std::string Body;             // sent for POST, PUT, PATCH; and for other methods when not empty
  // Limit of this request (redirects and body included) in addition to the Ctx and the client's time-out.
  std::optional<base::Clock::duration> Timeout;
  std::size_t MaxBody = 1 << 20;
  CapPolicy OnCap = CapPolicy::kCut;
};

struct Response {
  int Status = 0;
  // The status code and the standard reason phrase ("404 Not Found"), whatever words the server used; a code
  // without a standard phrase keeps the server's (or stands alone when the server sent none, as HTTP/2 does).
  std::string StatusText;
  httpclient::Headers Headers;  // names lower-cased, in arrival order, of the final response
  std::string Body;
  bool Truncated = false;  // the body was longer than MaxBody and was cut there
  // The status and headers arrived but reading the body then failed (deadline, stop, connection cut); `body`
  // holds what came before. Go callers see this as a failure of the body read, not of the request.
  std::optional<base::Error> BodyError;
  std::string URL;  // the URL that answered (after redirects)

  // The first value of a header (name in any case), or "" when absent.
  std::string Header(std::string_view name) const;
};

enum class TLSVersion { kTLS12, kTLS13 };

struct TLSOptions {
  TLSVersion MinVersion = TLSVersion::kTLS12;
  // The client certificate, asked for at each handshake where the server requests one. Null: none. Its
  // error fails the request with ErrTransport, wrapping that error (message "<Method> \"<url>\": <error>").
  tlsutil::CertificateSource ClientCertificate;
  // Replaces the system's chain and host-name verification. An error refuses the server; the request then
  // fails with ErrPeerRefused wrapping the check's error, its message ending in the check's message.
  tlsutil::PeerCheck PeerCheck;
  // Without a peer check: these roots instead of the system's, host name still verified. Null: the system's.
  tlsutil::PoolPtr Roots;
};

struct Options {
  // Limit of every request, redirects and body included. Zero: none beyond the Ctx.
  base::Clock::duration Timeout = std::chrono::seconds(60);
  TLSOptions TLS;
  // False: each request asks the server to close the connection ("Connection: close").
  bool KeepAlive = true;
  // Proxy settings of the environment (https_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY) as usual; false
  // ignores them and connects directly.
  bool ProxyFromEnvironment = true;
  // Redirects are followed up to 10 times, as Go's client does: 301/302/303 turn a request other than GET or
  // HEAD into a GET without body, 307/308 repeat it; Authorization and Cookie are dropped for another host.
  bool FollowRedirects = true;
};

// Call once early in main, before threads start (the client also calls it itself, once).
void GlobalInit();

class Client {
 public:
  Client() = default;
  explicit Client(Options options) : options_(std::move(options)) {}

  // Sends `req` and reads the answer. Fails when no answer arrived (see the kinds above); an answer with any
  // status is a success. A failure after the headers is reported in Response::BodyError.
  base::Result<Response> Do(const base::Ctx& ctx, const Request& req) const;
  base::Result<Response> Get(const base::Ctx& ctx, std::string url, std::size_t max_body = 1 << 20) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// "404 Not Found": the code and its standard reason phrase; the code alone when it has none.
std::string StatusText(int status);
// The standard reason phrase of a status code ("Not Found"), or "" when it has none.
std::string_view ReasonPhrase(int status);

// Percent-encoding as Go's url.QueryEscape: letters, digits and -_.~ stay, space becomes "+", the rest %XX
// (upper-case hex).
std::string QueryEscape(std::string_view s);
// Percent-encoding of one path segment as Go's url.PathEscape ("/" escaped, space as %20).
std::string PathEscape(std::string_view s);
// A form (application/x-www-form-urlencoded, also a URL query) with keys in ascending byte order, as Go's
// url.Values.Encode; values of one key keep their order.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace mervok::httpclient
