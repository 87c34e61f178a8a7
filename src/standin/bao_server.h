// An OpenBao stand-in: an HTTPS server on loopback that speaks OpenBao's HTTP API as `mervok login` uses it,
// for tests and the local demonstration network.
//
//   POST /v1/auth/MOUNT/oidc/auth_url   {"client_nonce","redirect_uri","role"}
//        -> {"data":{"auth_url": the issuer's authorization URL}}; the role must be "machine-ACCOUNT" and the
//           redirect URI one of the allowed ones, else 400 with an "errors" list
//   GET  /v1/auth/MOUNT/oidc/callback?client_nonce=&code=&state=
//        -> {"auth":{"client_token","accessor","policies","metadata":{"person","role"},"lease_duration",...}}
//           after exchanging the code at the issuer's token endpoint (as a confidential client with PKCE)
//           and checking the ID token's nonce; the person is the ID token's "sub" claim
//   POST /v1/machines/sign/ACCOUNT      {"csr","format":"pem"} with X-Vault-Token
//        -> {"data":{"certificate","issuing_ca","ca_chain","serial_number","expiration"}}: the CSR's key
//           certified by the machine CA for `ttl`, after checking that the CSR's only names are the three
//           x509pop URIs of this trust domain, the token's account and person, and a valid machine name
//   POST /v1/auth/token/revoke-self     with X-Vault-Token -> 204; the token is dead from then on
//
// Refusals answer {"errors":[...]} as OpenBao does: 403 "permission denied" for a missing, unknown or revoked
// token or another account's role, 400 for a bad request, 404 for an unknown path.
//
// The sign-in is OpenBao's: auth_url names the issuer's authorization endpoint with OpenBao's own client and
// the caller's redirect URI, the browser brings code and state to that redirect URI, and the callback
// exchanges the code. With no issuer configured, the stand-in is its own simple issuer: auth_url points at
// its own page /ui/authorize, which redirects straight back to the redirect URI with a code for `subject`.
//
// Every request is recorded (Requests), so a test can see a revocation. Faults (SetFault) make signing
// refuse, hold, or the sign-in give other metadata. All methods may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpclient/httpclient.h"
#include "devkit/ca.h"
#include "tlsutil/tlsutil.h"

namespace mervok::standin {

struct BaoOptions {
  tlsutil::CertificatePtr Cert;  // the server's certificate, naming IP 127.0.0.1
  std::shared_ptr<const devkit::CA> MachineCA;  // signs the machine certificates
  std::string TrustDomain;      // the network the machine certificates name
  std::vector<std::string> AllowedRedirects = {"http://localhost:8250/oidc/callback"};
  std::chrono::seconds TTL = std::chrono::hours(24 * 7);
  // The issuer of the sign-in and OpenBao's client there. Empty issuer: the stand-in's own simple flow.
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;
  httpclient::Client IssuerHTTP;  // reaches the issuer (its roots)
  // The person of the own simple flow.
  std::string Subject = "p1";
};

// Ways to misbehave. The default value behaves.
struct BaoFault {
  int SignStatus = 0;                  // signing answers this status ...
  std::vector<std::string> SignErrors;  // ... with this "errors" list (a 200 without certificate if status 200)
  bool HoldSign = false;               // signing waits until the hold is lifted (SetFault) or Stop
  // The "person" metadata of sign-ins: absent when `no_person`, else `person` when set, else the subject.
  bool NoPerson = false;
  std::optional<std::string> Person;
};

// One request as received.
struct BaoRequest {
  std::string Method;
  std::string Path;   // with the query
  std::string Token;  // X-Vault-Token, or ""
  std::string Body;
};

class BaoServer {
 public:
  // Listens on 127.0.0.1 at a free port and serves on a thread of its own.
  static base::Result<std::unique_ptr<BaoServer>> Start(BaoOptions options);
  ~BaoServer();  // Stop()
  BaoServer(const BaoServer&) = delete;
  BaoServer& operator=(const BaoServer&) = delete;

  // "https://127.0.0.1:PORT".
  std::string URL() const;

  void SetFault(BaoFault fault);
  // Every request received so far, in order.
  std::vector<BaoRequest> Requests() const;
  // Waits until a request to `path` (without its query) has arrived; false after `limit`.
  bool WaitForRequest(const std::string& path, std::chrono::milliseconds limit) const;
  // The tokens handed out and not revoked.
  std::vector<std::string> LiveTokens() const;

  // Stops serving; held answers are released. Idempotent.
  void Stop();

  struct State;

 private:
  explicit BaoServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mervok::standin
