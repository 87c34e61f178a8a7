// A spire-registrar stand-in: an HTTPS server on loopback that speaks the registrar's JSON API over mutual
// TLS, for tests and the local demonstration network.
//
// It presents its own certificate (normally for "spiffe://TD/platform/spire/registrar"), chosen afresh at each
// handshake so a test can swap it, and requires a client certificate that chains to the machine CA and names
// the machine by its three x509pop URIs. It serves:
//   PUT    /v1/cli            {"uid","path"}          200 {"spiffeID": ".../cli", "expires"}
//   POST   /v1/sessions       {"scope","uid","path"}  201 {"spiffeID": ".../session/SCOPE/SID", "session", "expires"}
//                             400 "unknown scope" for a scope it does not know, 429 beyond `max_sessions`
//   DELETE /v1/sessions/SID                           204, 404 for a session it does not hold
// Error bodies are plain text ending in a line feed. Entries are keyed by the machine: one machine never sees
// or deletes another's sessions. The SPIFFE IDs are "spiffe://TD/account/A/person/P/machine/M" followed by
// "/cli" or "/session/SCOPE/SID".
//
// `on_create`/`on_delete` let a SPIRE stand-in mirror the entries, so the SVIDs appear there. Fault switches
// (SetFault) make it misbehave in the ways a client must survive. All methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "text/text.h"
#include "tlsutil/tlsutil.h"

namespace mervok::standin {

// An entry the registrar made, renewed or deleted, in the terms a SPIRE server registers it.
struct RegistrarEntry {
  std::string SPIFFEID;
  std::string ParentID;               // the machine's agent SPIFFE ID (spiffe://TD/spire/agent/x509pop/...)
  std::vector<std::string> Selectors;  // "unix:uid:UID", "unix:path:PATH"
  std::string Scope;                   // empty for the /cli entry
  std::string Session;                 // empty for the /cli entry
  text::Time Expires;
};

struct RegistrarOptions {
  tlsutil::CertificatePtr Cert;   // the server's certificate (may be swapped later with SetCertificate)
  tlsutil::PoolPtr ClientRoots;  // the machine CA: client certificates must chain to it
  std::string TrustDomain;       // of the machines it serves; empty: the host of `cert`'s SPIFFE ID
  std::vector<std::string> Scopes = {"dev", "review"};  // the scopes it knows
  std::size_t MaxSessions = 16;                          // per machine
  std::chrono::seconds CLITTL = std::chrono::hours(24 * 8);
  std::chrono::seconds SessionTTL = std::chrono::hours(1);
  int MaxTLSVersion = 0;  // e.g. TLS1_2_VERSION to play a server without TLS 1.3; 0: no limit
  // Called when an entry is made or renewed (the receiver updates an entry with the same SPIFFE ID). A
  // failure makes the request fail with 500 and the entry is not kept.
  std::function<base::Result<void>(const RegistrarEntry&)> OnCreate;
  // Called when a session entry is deleted.
  std::function<void(const RegistrarEntry&)> OnDelete;
};

// Ways to misbehave. The default value behaves.
struct RegistrarFault {
  int Status = 0;                       // answer every request with this status ...
  std::string Body{};                   // ... and this body (text/plain, or application/json if it starts with '{')
  std::chrono::milliseconds Hold{0};    // wait this long (or until Stop) before answering
  bool HoldBody = false;               // with `hold`: send the status line, headers and part of the body first
  std::size_t PadTo = 0;               // pad JSON answers with an extra member to exactly this many bytes
  std::string SPIFFEID{};              // the answer's "spiffeID" instead of the true one
  std::string Session{};                // the answer's "session" instead of the true one
  bool EmptySession = false;           // answer "session": "" (with `session` empty)
};

// One request as received (after the TLS handshake).
struct RegistrarRequest {
  std::string Method;
  std::string Path;
  std::string ContentType;
  std::string Body;
  std::string ServerName;               // the TLS server name the client sent (SNI), or ""
  std::vector<std::string> ClientURIs;  // the URIs of the client certificate's leaf
  std::string ClientSerial;             // its serial number in hex
};

class RegistrarServer {
 public:
  // Listens on 127.0.0.1 at a free port and serves on a thread of its own.
  static base::Result<std::unique_ptr<RegistrarServer>> Start(RegistrarOptions options);
  ~RegistrarServer();  // Stop()
  RegistrarServer(const RegistrarServer&) = delete;
  RegistrarServer& operator=(const RegistrarServer&) = delete;

  // "https://127.0.0.1:PORT".
  std::string URL() const;
  int Port() const;

  // The certificate presented from the next handshake on.
  void SetCertificate(tlsutil::CertificatePtr cert);
  void SetFault(RegistrarFault fault);

  // Every request received so far, in order.
  std::vector<RegistrarRequest> Requests() const;
  // The session ids it holds, of every machine, sorted.
  std::vector<std::string> Sessions() const;

  // Stops serving; held answers are released. Idempotent.
  void Stop();

  struct State;

 private:
  explicit RegistrarServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mervok::standin
