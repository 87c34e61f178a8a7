// oidc: the person's sign-in at the network's OpenID Connect issuer, the first half of `mervok login`.
//
// A small public OAuth 2.0 client (no client secret). Discover reads the issuer's endpoints. LoopbackLogin
// runs the authorization-code flow with PKCE (S256) through the person's browser: it listens once on
// 127.0.0.1 at a free port, hands the authorization URL to the caller's open function and waits for the
// browser's redirect to /callback; the first request to reach that path decides the sign-in. DeviceLogin runs
// the device authorization grant for machines without a browser: it shows a code and polls the token
// endpoint. Both end in the same token exchange and give Tokens, which the login command stores in the
// tokens file (WriteTokens) and `whoami` reads back (ReadTokens, Claims).
//
// Nothing here verifies the ID token's signature, issuer, audience or expiry: the token is taken as the token
// endpoint named by the discovery document returns it. Only the nonce of the code flow is compared.
//
// Every request goes through the caller's HTTP client and carries the caller's Ctx; a stop request ends a
// sign-in with the Ctx's error. The one-shot callback server (awaitCallback) also serves the OpenBao sign-in.
//
// Failures are values whose messages begin with "oidc: " or "oidc discovery: "; transport failures of the
// HTTP client pass through unchanged. Nothing is logged. Each call is independent and keeps no state; calls may
// run on any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "json/json.h"
#include "text/text.h"

namespace mervok::oidc {

// The issuer's endpoints, from its discovery document.
struct Provider {
  std::string Issuer;                       // "issuer", as the document writes it
  std::string AuthorizationEndpoint;        // "authorization_endpoint" (required)
  std::string TokenEndpoint;                // "token_endpoint" (required)
  std::string DeviceAuthorizationEndpoint;  // "device_authorization_endpoint"; "" when the issuer has none
};

// The result of a sign-in, and the content of the tokens file.
struct Tokens {
  std::string Issuer;        // "issuer": the Provider's Issuer
  std::string ClientID;      // "client_id"
  std::string IDToken;       // "id_token", a compact JWT
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"; the member is left out when empty
  // "expiry": the time of the token answer plus its "expires_in" seconds (the time of the answer itself when
  // "expires_in" is missing), in the local zone.
  text::Time Expiry;

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// The scopes the login command asks for, in this order.
inline const std::vector<std::string> kLoginScopes = {"openid", "profile", "email", "offline_access"};

// Hands the authorization URL to the person (prints it, starts a browser). An error ends the sign-in.
using OpenFunc = std::function<base::Result<void>(const std::string& url)>;
// Starts the person's part once the callback server listens: the caller opens its URL there.
using StartFunc = std::function<base::Result<void>()>;
// Shows the device code: the verification URI, the user code and the complete verification URI, in that order.
using PromptFunc = std::function<void(const std::string& verification_uri, const std::string& user_code,
                                      const std::string& verification_uri_complete)>;

// ---- Discovery ----

// GETs ISSUER/.well-known/openid-configuration (one trailing "/" of `issuer` removed first) and returns its
// endpoints, Issuer as the document writes it. Failures:
//   "oidc discovery: %w"                 transport failure, or a body (1 MiB at most is read) that is no document
//   "oidc discovery: 404 Not Found"      any status but 200, with its status text
//   "oidc discovery: issuer %q, want %q" the document's issuer (one trailing "/" ignored) is another one
//   "oidc discovery: endpoints missing"  no authorization or no token endpoint
base::Result<Provider> Discover(const base::Ctx& ctx, const httpclient::Client& http, std::string_view issuer);

// ---- The two sign-ins ----

// The code flow with PKCE on a loopback redirect "http://127.0.0.1:PORT/callback". Each call makes a fresh
// verifier, state and nonce, builds the authorization URL, calls `open` with it and waits (without time limit;
// stop the Ctx to give up) until the browser comes back. Failures: the listener's ("listen tcp ...") or
// `open`'s failure unchanged, the callback's ("oidc: state mismatch", "oidc: no code in callback",
// "oidc: ERROR: DESCRIPTION" for an error redirect), the exchange's (see below), Claims' on the ID token, and
// "oidc: id token nonce mismatch".
base::Result<Tokens> LoopbackLogin(const base::Ctx& ctx, const httpclient::Client& http, const Provider& provider,
                                   std::string_view client_id, const std::vector<std::string>& scopes,
                                   const OpenFunc& open);

// How DeviceLogin tells time and waits between polls. An empty member takes its default: the steady clock, and a
// sleep that a stop request on the Ctx ends early (then it returns the Ctx's error). Tests pass their own.
struct DeviceOptions {
  std::function<base::Clock::time_point()> Now;
  std::function<base::Result<void>(const base::Ctx& ctx, base::Clock::duration d)> Sleep;
};

// The device authorization grant. Asks the device authorization endpoint for a code, calls `prompt` with it,
// then polls the token endpoint every "interval" seconds (at least 1 s; "slow_down" adds 5 s each time,
// "authorization_pending" just polls again) until tokens come, another failure comes, or "expires_in" seconds
// (at least 60) have passed. No nonce is sent or checked. Failures:
//   "oidc: the issuer offers no device authorization"  the Provider has no device endpoint
//   "oidc: device authorization: %s %v"  the answer (status text, decoding error or <nil>) holds no device code
//   "oidc: device code expired"          the deadline passed
//   an OAuthError such as "oidc: access_denied: ..." or "oidc: expired_token: ...", or another exchange failure
base::Result<Tokens> DeviceLogin(const base::Ctx& ctx, const httpclient::Client& http, const Provider& provider,
                                 std::string_view client_id, const std::vector<std::string>& scopes,
                                 const PromptFunc& prompt, const DeviceOptions& options = {});

// ---- Token answers ----

// The kind of an OAuth error answer ({"error": CODE, "error_description": DESC}) from a token endpoint,
// whatever its HTTP status. Its message is "oidc: CODE: DESC"; AsOAuthError gives the two parts back.
inline constexpr base::ErrorKind ErrOAuth{"oidc: oauth error"};

struct OAuthError {
  std::string Code;  // "error"
  std::string Desc;  // "error_description"
};
// The OAuth error `err` is or wraps, if any.
std::optional<OAuthError> AsOAuthError(const base::Error& err);
// The error for an OAuth error answer: kind ErrOAuth, message "oidc: " + code + ": " + desc.
base::Error MakeOAuthError(std::string code, std::string desc);

// ---- The ID token ----

// The claims of a compact JWT's payload, decoded without verifying anything. Numbers (also inside arrays and
// objects) become double-precision values. Failures: "oidc: malformed jwt" (not three parts separated by
// "."), "oidc: jwt payload: %w" (payload not unpadded base64url, or not a JSON object).
using ClaimMap = std::unordered_map<std::string, json::Value>;
base::Result<ClaimMap> Claims(std::string_view jwt);

// The claim `name` when it is a JSON string, else "".
std::string StringClaim(const ClaimMap& claims, std::string_view name);

// ---- The tokens file ----

// The tokens file's text: the members in the order of Tokens, indented by two spaces, no final newline.
std::string MarshalTokens(const Tokens& tokens);
// Reads that text back. Fails with "json: ..." messages when it is not such a document.
base::Result<Tokens> ParseTokens(std::string_view text);
// Writes MarshalTokens(tokens) to `path` (the configuration directory's tokens/NETWORK.json) through the atomic
// private-file writer with mode 0600; a missing "tokens" directory is made with mode 0700.
base::Result<void> WriteTokens(const std::filesystem::path& path, const Tokens& tokens);
// The largest tokens file ReadTokens reads; the tokens of one sign-in take a few kilobytes.
inline constexpr size_t kMaxTokensFileBytes = 256 << 10;
// Reads and parses the file at `path`; a missing file fails with ENOENT (Is(std::errc::no_such_file_or_directory)).
// Only a regular file of at most kMaxTokensFileBytes is read, and a symbolic link is refused (WriteTokens
// never makes one): "PATH is not a regular file", "PATH is a symbolic link, not a regular file",
// "PATH is larger than N bytes".
base::Result<Tokens> ReadTokens(const std::filesystem::path& path);

// ---- Building blocks, also used by the OpenBao sign-in ----

// A fresh PKCE pair: the verifier (32 random bytes, unpadded base64url: 43 characters) and the S256 challenge
// (unpadded base64url of the SHA-256 of the verifier's characters: 43 characters).
std::pair<std::string, std::string> PKCE();

// One or more listening TCP sockets that serve one callback together (the OpenBao sign-in listens on both
// loopback families). Owns its sockets; they are closed when it goes away, or by awaitCallback.
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on `host` (an IP literal: "127.0.0.1", "::1") at `port` (0: a free port the system chooses). Fails
  // with "listen tcp HOST:PORT: bind: REASON" (and the errno) as the system says.
  static base::Result<Listener> Listen(std::string_view host, int port);
  // Takes over `other`'s sockets, so one callback server answers on all of them.
  void Merge(Listener&& other);

  // "127.0.0.1:PORT" of the first socket ("[::1]:PORT" for IPv6); "" when there is none.
  std::string Addr() const;
  // The port of the first socket, or 0.
  int Port() const;
  bool Empty() const { return fds_.empty(); }
  // Hands the sockets over to the caller, who then must close them.
  std::vector<int> Release() { return std::exchange(fds_, {}); }

 private:
  std::vector<int> fds_;
};

// The one-shot callback server. Serves HTTP on `listener` (any other path than `path` answers 404; 10 s to read
// a request's headers), calls `start` (its failure is returned), then waits for the first request to `path`, or
// the Ctx's end (its error is returned; there is no other time-out). That request decides: an "error" query
// parameter gives "oidc: ERROR: DESCRIPTION", a "state" other than `state` gives "oidc: state mismatch", no
// "code" gives "oidc: no code in callback", else its "code" is the result. The browser gets a small HTML page
// saying so (status 400 on failure, 200 on success); later requests get their page too, and are dropped. On
// every way out the server is stopped and the listener closed. An empty listener fails at once with
// "oidc: no callback listener".
base::Result<std::string> awaitCallback(const base::Ctx& ctx, Listener listener, std::string_view path,
                                        std::string_view state, const StartFunc& start);

}  // namespace mervok::oidc
