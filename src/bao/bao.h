// bao: the OpenBao client of `mervok login`.
//
// The machine joins by two OpenBao calls under the signed-in person's token: the person signs in by
// OpenBao's OIDC method (LoginOIDC: AuthURL, the browser at the issuer, the issuer's redirect to a local
// callback, Callback), then OpenBao signs the certificate request of the machine's fresh key (SignCSR). The
// token is revoked right after (RevokeSelf). Every call is one HTTP exchange (do) with OpenBao's API under
// BASE/v1/:
//
//   AuthURL     POST auth/MOUNT/oidc/auth_url   {"client_nonce","redirect_uri","role"}  -> data.auth_url
//   Callback    GET  auth/MOUNT/oidc/callback?client_nonce=&code=&state=                 -> auth
//   SignCSR     POST MOUNT/sign/ROLE            {"csr","format":"pem"}, X-Vault-Token    -> data
//   RevokeSelf  POST auth/token/revoke-self     X-Vault-Token
//
// An answer of status 300 or more is a refusal, ErrRefused, whose message is "openbao: STATUS: ERRORS" with
// the texts of the answer's "errors" list joined by "; ". A transport failure is "openbao: CAUSE".
//
// The OIDC callback is served on the redirect URI's host and port for the duration of LoginOIDC. On
// "localhost" both 127.0.0.1 and ::1 are listened on (the browser may resolve the name to either), merged
// into one listener; ::1 is left out on a host without IPv6. The callback server is the person sign-in's
// (oidc::awaitCallback), with its pages.
//
// A Client is a plain value and may be used from any thread. Nothing is logged here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "json/json.h"
#include "oidc/oidc.h"
#include "text/text.h"

namespace mervok::bao {

// OpenBao answered with a status of 300 or more. The error carries the status (Error::Status()).
inline constexpr base::ErrorKind ErrRefused{"openbao: refused"};

// The token of the signed-in person, from the "auth" member of the callback's answer.
struct Auth {
  std::string ClientToken;                      // "client_token"
  std::map<std::string, std::string> Metadata;  // "metadata": login reads "person"
  int64_t LeaseDuration = 0;                    // "lease_duration", seconds
  std::vector<std::string> Policies;            // "policies"
};

// The "data" member of a signing answer.
struct Signed {
  std::string Certificate;           // "certificate": PEM
  std::string IssuingCA;             // "issuing_ca": PEM
  std::vector<std::string> CAChain;  // "ca_chain": PEMs
  std::string SerialNumber;          // "serial_number"
  int64_t Expiration = 0;            // "expiration": Unix seconds

  // Expiration as a point in time.
  text::TimePoint Expires() const;
};

// Takes the URL the person must open and returns at once; the login command prints it and starts a browser.
using OpenFunc = oidc::OpenFunc;

struct Client {
  // OpenBao's base URL ("https://bao.tools.NETWORK"); one trailing "/" is ignored.
  std::string Addr;
  httpclient::Client HTTP;

  // The whole OIDC sign-in: listens for the callback on the redirect URI's host and port ("listen on
  // HOST:PORT for the sign-in callback: CAUSE"; a URI without a path is refused first), then AuthURL, hands
  // the URL to `open`, waits for the browser's callback (its failures as the callback server gives them:
  // an error reported to the callback, "oidc: state mismatch", "oidc: no code in callback", the Ctx's end)
  // and ends with Callback. The listener is closed on every way out.
  base::Result<Auth> LoginOIDC(const base::Ctx& ctx, std::string_view mount, std::string_view role,
                               const std::string& redirect_uri, const OpenFunc& open) const;

  // The issuer's authorization URL for this sign-in. An empty one fails with
  // "openbao: no auth_url for role \"ROLE\": is REDIRECT an allowed redirect?".
  base::Result<std::string> AuthURL(const base::Ctx& ctx, std::string_view mount, std::string_view role,
                                    std::string_view redirect_uri, std::string_view client_nonce) const;
  // Ends the sign-in with the code the browser brought back. No token: "openbao: callback gave no token".
  base::Result<Auth> Callback(const base::Ctx& ctx, std::string_view mount, std::string_view state,
                              std::string_view code, std::string_view client_nonce) const;
  // Signs a PEM certificate request. Nothing signed: "openbao: sign gave no certificate".
  base::Result<Signed> SignCSR(const base::Ctx& ctx, std::string_view token, std::string_view mount,
                               std::string_view role, std::string_view csr_pem) const;
  // Revokes `token` itself.
  base::Result<void> RevokeSelf(const base::Ctx& ctx, std::string_view token) const;

  // One exchange: METHOD BASE/v1/PATH, with X-Vault-Token when `token` is not empty and a JSON body when
  // `body` is not null. A status below 300 decodes a non-empty answer into `answer` (when not null). Fails
  // with "openbao: CAUSE" (transport), ErrRefused, a read failure or a decoding failure.
  base::Result<void> doRequest(const base::Ctx& ctx, std::string_view method, std::string_view path,
                         std::string_view token, const json::Value* body, json::Value* answer) const;
};

// Listens for a sign-in callback on "HOST:PORT": as written, or, for "localhost", on 127.0.0.1 and, when the
// host has IPv6, on ::1 at the same port, merged into one listener (multiListener) so the browser reaches the
// callback whichever address it takes the name for. Fails with the split's failure or the listen's.
base::Result<oidc::Listener> listenCallback(std::string_view host_port);

}  // namespace mervok::bao
