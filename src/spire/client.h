// spire: the connection to the SPIRE server and x509pop node attestation.
//
// Client names the server (host:port) and the trust domain. Every connection it makes is gRPC over TLS 1.2 or
// later with the host as SNI, and the server is accepted only by VerifySPIFFEPeer: its chain to the bundle's
// X.509 authorities and its single URI, which must be ServerID(). The TLS layer's own chain and host-name
// checks are off. Each dial makes fresh credentials and a channel of its own, so the peer check runs on the
// first call of every connection; no connection is kept between uses.
//
// Attest turns the machine credential into an agent SVID over the AttestAgent stream, without a client
// certificate; everything else runs over a Session (spire/session.h), which presents the agent SVID.
//
// A Client is a plain value; its methods keep no state and may run on any thread. Nothing here logs or
// retries: callers decide (the identity manager retries).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "machine/machine.h"
#include "spiffe/bundle.h"
#include "spiffe/svid.h"
#include "tlsutil/tlsutil.h"

namespace grpc {
class Channel;
class ClientContext;
class Status;
}  // namespace grpc
namespace spire::api::types {
class X509SVID;
}  // namespace spire::api::types

namespace mervok::spire {

class Session;

// The bound of one whole attestation exchange.
inline constexpr std::chrono::seconds kAttestTimeout{30};

// Every stream open, send or receive failure of the attestation: "spire: attest: <gRPC error>".
inline constexpr base::ErrorKind ErrAttest{"spire: attest"};
// The cause inside ErrAttest when the server ended the stream, with success, before it sent a result.
inline constexpr base::ErrorKind ErrStreamEnded{"EOF"};

struct Client {
  // host:port of the SPIRE server, also the gRPC target.
  std::string Addr;
  // The trust domain (the network name).
  std::string TrustDomain;
  // The bound of the attestation exchange; only tests change it.
  std::chrono::nanoseconds AttestTimeout = kAttestTimeout;

  // "spiffe://" + TrustDomain + "/spire/server".
  std::string ServerID() const;

  // x509pop attestation with the machine credential: the first message carries the credential's chain and a
  // request for a fresh key; each challenge is answered by RespondX509pop; the result is the agent SVID for
  // that key (EntryID empty). The exchange is bounded by AttestTimeout (within `ctx`'s own deadline).
  // Fails with dial's failure, "spire: attest: %w" around the gRPC error of any open, send or receive (a
  // refusal by the server, the deadline; "EOF" when the server ended the stream without a result),
  // RespondX509pop's or newCSR's failure, or svidFromProto's. Once the result is in, the stream is given up
  // without waiting for the server to end it.
  base::Result<spiffe::SVIDPtr> Attest(const base::Ctx& ctx, const spiffe::Bundle& bundle,
                               const machine::Credential& credential) const;

  // A session that presents `agent` as client certificate. Fails as dial.
  base::Result<spire::Session> Session(const spiffe::Bundle& bundle, const spiffe::SVIDPtr& agent) const;

  // A gRPC channel to Addr whose server is checked as described above, presenting `agent` (when not null) as
  // client certificate whenever the server asks. Nothing connects yet: a refused peer surfaces as the first
  // call's error. Fails when Addr has no port.
  base::Result<std::shared_ptr<grpc::Channel>> dial(const spiffe::Bundle& bundle, const spiffe::SVIDPtr& agent) const;
};

// The server's X.509-SVID message (null when the answer had none) checked against `key`, as svidFromChain:
// "spire: response has no SVID", a certificate parse failure, "spire: SVID does not match our key" or
// "spire: SVID must carry exactly one URI". The message's own ID and expiry are not read.
base::Result<spiffe::SVIDPtr> svidFromProto(const ::spire::api::types::X509SVID* message, tlsutil::Key key);

// Installs a silent log function for gRPC's own logging (which writes to stderr), once per process. Called
// before the first gRPC object; the stand-in server calls it too.
void SilenceGRPCLogs();

// A gRPC status as an error: "rpc error: code = <Name> desc = <message>". The code stays readable by
// RPCCode.
base::Error rpcError(const grpc::Status& status);
// The gRPC status code an error made by rpcError carries somewhere along its chain, or -1.
int RPCCode(const base::Error& error);

// Binds a call to `ctx`: its deadline (when it has one) and its stop token (TryCancel on stop).
class CallContext {
 public:
  explicit CallContext(const base::Ctx& ctx);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  grpc::ClientContext* get() { return cc_.get(); }

 private:
  std::unique_ptr<grpc::ClientContext> cc_;
  struct Cancel;
  std::unique_ptr<Cancel> cancel_;
};

}  // namespace mervok::spire
