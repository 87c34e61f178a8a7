// standin: a SPIRE server of our own for tests and the local demonstration.
//
// SpireServer is a real gRPC server over TLS on 127.0.0.1 (a free port) that serves the six calls an agent
// makes, with the wire messages of the SPIRE server API:
//
//   Agent/AttestAgent            x509pop node attestation: the machine certificate must chain to one of the
//                                configured machine CAs, the server sends a fresh 32-byte ECDSA nonce and
//                                checks the signature over SHA-256(challenge nonce || response nonce) with the
//                                machine certificate's key, then issues the agent SVID
//                                "spiffe://TD/spire/agent/x509pop/account/A/person/P/machine/M" (from the
//                                certificate's x509pop URIs; the SHA-1 fingerprint when they are missing)
//   Agent/RenewAgent             a new agent SVID for the CSR's key
//   Bundle/GetBundle             the server CA (plus any extra roots) and the JWT signing key
//   Entry/GetAuthorizedEntries   the entries whose parent is the calling agent
//   SVID/BatchNewX509SVID        one X.509-SVID per authorized entry, for the CSR's key after checking the
//                                CSR's signature; one result per parameter, in order
//   SVID/NewJWTSVID              an ES256 JWT-SVID signed with the key published in GetBundle
//
// The server presents its own SVID "spiffe://TD/spire/server", issued by its CA. Every call but AttestAgent
// requires the caller's current (or, after a renewal, previous) agent SVID as TLS client certificate. Issued
// certificates certify the CSR's key and carry exactly one URI SAN. Validity is taken from the system clock.
//
// Tests and the registrar stand-in change the entries and switch on faults while the server runs; every
// method is thread-safe. Stop() (or the destructor) cancels every open call, a silent attestation included.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devkit/ca.h"
#include "machine/machine.h"
#include "spiffe/bundle.h"
#include "spire/client.h"
#include "tlsutil/tlsutil.h"

namespace mervok::standin {

// A registration entry as the stand-in keeps it. `parent_id` names the agent allowed to mint it.
struct SpireEntry {
  std::string ID;
  std::string SPIFFEID;
  std::string ParentID;
  friend bool operator==(const SpireEntry&, const SpireEntry&) = default;
};

// The unary calls whose failure a test can force.
enum class SpireCall { kRenewAgent, kGetBundle, kGetAuthorizedEntries, kBatchNewX509SVID, kNewJWTSVID };

// What the server has seen, for tests to assert on.
struct SpireStats {
  int Attestations = 0;          // AttestAgent streams opened
  int Attested = 0;              // AttestAgent streams that issued an agent SVID
  int Renewals = 0;              // RenewAgent calls (refused ones included)
  int Bundles = 0;               // GetBundle calls
  int EntryLists = 0;           // GetAuthorizedEntries calls
  int JWTs = 0;                  // NewJWTSVID calls
  // Entry IDs of every BatchNewX509SVID call, one list per call.
  std::vector<std::vector<std::string>> MintBatches;
  // Every challenge response nonce received, in order.
  std::vector<std::string> ResponseNonces;
  // Whether the last GetAuthorizedEntries asked for spiffe_id only in its output mask.
  bool LastMaskSPIFFEIDOnly = false;
};

class SpireServer {
 public:
  struct Options {
    std::string TrustDomain = "example.test";
    // Roots the x509pop machine certificates must chain to.
    std::vector<tlsutil::Cert> MachineCAs;
    std::chrono::seconds AgentTTL{3600};
    std::chrono::seconds SVIDTTL{3600};
    std::chrono::seconds JWTTTL{300};
  };

  // Makes the CA, the server SVID and the JWT key, and starts serving on 127.0.0.1 at a free port.
  static base::Result<std::unique_ptr<SpireServer>> Start(Options options);
  ~SpireServer();
  SpireServer(const SpireServer&) = delete;
  SpireServer& operator=(const SpireServer&) = delete;

  // Cancels every open call and stops serving. Idempotent.
  void Stop();

  // "127.0.0.1:PORT".
  std::string Addr() const;
  const std::string& TrustDomain() const { return options_.TrustDomain; }
  // The CA that signs the server's, the agents' and the workloads' certificates.
  tlsutil::Cert CA() const { return ca_cert_; }
  // The bundle as GetBundle serves it now.
  spiffe::BundlePtr Bundle() const;
  // The SPIFFE ID that AttestAgent gives a machine certificate.
  static std::string AgentIDFor(const X509* machine_cert, std::string_view trust_domain);

  // Registration entries. AddEntry replaces an entry with the same id.
  void AddEntry(SpireEntry entry);
  // False when no entry had that id.
  bool RemoveEntry(std::string_view id);
  std::vector<SpireEntry> Entries() const;

  // Faults. Each stays until changed.
  // Answers `call` with `status` instead of serving it (grpc::Status::OK clears the fault).
  void FailCall(SpireCall call, grpc::Status status);
  // BatchNewX509SVID answers the parameter for `entry_id` with this status code and message (code 0 clears).
  void FailEntry(const std::string& entry_id, int code, std::string message);
  // BatchNewX509SVID returns this many results more (or fewer, when negative) than parameters.
  void SetResultCountDelta(int delta);
  // AttestAgent reads the first message and then stays silent until the caller gives up.
  void SetSilent(bool silent);
  // AttestAgent ends the stream with success after the challenges, without a result.
  void SetEndWithoutResult(bool end);
  // AttestAgent keeps the stream open after the result until the caller cancels it or the hold is lifted.
  void SetHoldAfterResult(bool hold);
  // AttestAgent sends this many real challenges before the result (default 1; 0 answers at once).
  void SetChallengeCount(int count);
  // AttestAgent sends this challenge document instead of its own; any answer then fails the attestation.
  void SetChallengeOverride(std::optional<std::string> challenge);
  // BatchNewX509SVID answers the parameter for `entry_id` with a result that has neither status nor SVID.
  void SetEmptyResult(const std::string& entry_id, bool empty);
  // Issued SVIDs (agent and workload) certify a key of the server's own instead of the CSR's.
  void SetForeignKey(bool foreign);
  // Lifetime of agent and workload SVIDs issued from now on.
  void SetAgentTTL(std::chrono::seconds ttl);
  void SetSVIDTTL(std::chrono::seconds ttl);
  // Bundle changes: only the sequence number moves; or one more X.509 authority is published.
  void BumpSequence();
  void AddRoot(tlsutil::Cert root);
  // Forgets every attested agent, so their SVIDs are refused until they attest again.
  void ForgetAgents();

  SpireStats Stats() const;

 private:
  class Impl;
  explicit SpireServer(Options options);

  Options options_;
  tlsutil::Cert ca_cert_;
  std::unique_ptr<Impl> impl_;
};

// A machine credential issued by `ca` with the x509pop URIs of `names` (other certificate fields from `tmpl`,
// whose uris are replaced), as machine::Load would return it.
// Fails with the CA's failure.
base::Result<machine::Credential> MachineCredential(const devkit::CA& ca, const machine::Names& names,
                                                    devkit::CertTemplate tmpl = {});

// The usual set-up of a test: a machine CA, a credential it issued for acme/p1/m1 in `trust_domain`, and a
// running server that trusts that CA.
struct SpireTestbed {
  devkit::CA MachineCA;
  machine::Names Names;
  machine::Credential Credential;
  std::unique_ptr<SpireServer> Server;

  static base::Result<SpireTestbed> Make(std::string trust_domain = "example.test");
  // A client of the server for its trust domain.
  spire::Client Client() const { return spire::Client{Server->Addr(), Names.TrustDomain}; }
  // The agent SPIFFE ID the server gives this machine.
  std::string AgentID() const { return Names.AgentID(); }
  // Adds an entry minted by this machine's agent: `path` below the trust domain (spiffe://TD + path).
  void AddEntry(std::string id, std::string_view path) const;
};

}  // namespace mervok::standin
