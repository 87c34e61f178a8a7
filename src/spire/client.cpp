/*
 * Opens gRPC channels to the SPIRE server and runs the x509pop exchange that yields an agent SVID.
 * Client::dial builds a channel whose TLS handshake ends in PeerVerifier; Attest and Session both
 * start from it. Attest binds its stream to the caller's deadline and stop token through
 * CallContext, answers challenges until another message arrives, and passes that to svidFromProto
 * together with the key it made for the CSR. gRPC failures go through rpcError, which attaches an
 * error kind that RPCCode can turn back into the status code.
 */
#include "spire/client.h"

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "spiffe/peer.h"
#include "spiffe/x509pop.h"
#include "spire/api/server/agent.grpc.pb.h"
#include "spire/session.h"

namespace mervok::spire {
namespace {

namespace agentpb = ::spire::api::server::agent::v1;

// One fixed kind per gRPC status code, so a code travels with an error without touching its exit status.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",        "Unknown",      "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
    "OutOfRange", "Unimplemented", "Internal",   "Unavailable",     "DataLoss",         "Unauthenticated"};
// The index is the gRPC status number, in step with kCodeNames: entry 14 is Unavailable in both.
// Reordering either array would make rpcError and RPCCode report wrong codes.
constexpr std::array<base::ErrorKind, 17> kCodeKinds = {{
    {"rpc error: OK"},
    {"rpc error: Canceled"},
    {"rpc error: Unknown"},
    {"rpc error: InvalidArgument"},
    {"rpc error: DeadlineExceeded"},
    {"rpc error: NotFound"},
    {"rpc error: AlreadyExists"},
    {"rpc error: PermissionDenied"},
    {"rpc error: ResourceExhausted"},
    {"rpc error: FailedPrecondition"},
    {"rpc error: Aborted"},
    {"rpc error: OutOfRange"},
    {"rpc error: Unimplemented"},
    {"rpc error: Internal"},
    {"rpc error: Unavailable"},
    {"rpc error: DataLoss"},
    {"rpc error: Unauthenticated"},
}};

// The server is accepted only by its chain to the bundle and its SPIFFE ID.
class PeerVerifier final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  PeerVerifier(tlsutil::Pool roots, std::string want) : roots_(std::move(roots)), want_(std::move(want)) {}

  // Returning true tells gRPC that the check is finished and its outcome is in sync_status, so the
  // callback is not used. A refusal is expressed by the status, not by the return value.
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)> /*callback*/, grpc::Status* sync_status) override {
    const grpc::string_ref pem = request->peer_cert_full_chain();
    auto certs = tlsutil::ParseCertsPEM(std::string_view(pem.data(), pem.size()));
    if (!certs) {
      *sync_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, certs.error().message());
      return true;
    }
    std::vector<std::string> der;
    der.reserve(certs->size());
    // VerifySPIFFEPeer works on DER, so the PEM chain is converted, keeping the order in which the
    // peer sent it.
    for (const auto& c : *certs) der.push_back(tlsutil::CertDER(c.get()));
    auto ok = spiffe::VerifySPIFFEPeer(der, roots_, want_);
    *sync_status =
        ok ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, ok.error().message());
    return true;
  }
  // Verify finishes before it returns, so there is no pending check to cancel.
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  const tlsutil::Pool roots_;
  const std::string want_;
};

// Go's net.SplitHostPort, for the forms a server address takes.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return base::Error("address " + std::string(addr) + ": " + std::string(why));
  };
  if (!addr.empty() && addr.front() == '[') {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // Must come before the next line, which reads the character after the bracket.
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (addr[end + 1] != ':') return fail("missing port in address");
    // For "[::1]:8081" end is 4: the host is the 3 characters from index 1, "::1", and the port
    // starts at index 6.
    return std::pair{std::string(addr.substr(1, end - 1)), std::string(addr.substr(end + 2))};
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  // The first colon must also be the last. A bare IPv6 address such as "::1" fails here, as it
  // needs brackets.
  if (addr.find(':') != colon) return fail("too many colons in address");
  return std::pair{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

void discardLog(gpr_log_func_args*) {}

}  // namespace

void SilenceGRPCLogs() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(discardLog); });
}

base::Error rpcError(const grpc::Status& status) {
  const int code = status.error_code();
  // A number outside the table is printed as it is, such as Code(99), and gets no kind, so RPCCode
  // gives -1 for it.
  if (code < 0 || code >= static_cast<int>(kCodeNames.size())) {
    return base::Error("rpc error: code = Code(" + std::to_string(code) + ") desc = " + status.error_message());
  }
  return base::Error("rpc error: code = " + std::string(kCodeNames[code]) + " desc = " + status.error_message(),
                     kCodeKinds[code]);
}

int RPCCode(const base::Error& error) {
  for (size_t i = 0; i < kCodeKinds.size(); ++i) {
    if (error.Is(kCodeKinds[i])) return static_cast<int>(i);
  }
  return -1;
}

// A stop_callback can be neither copied nor moved; the optional lets it be built in place and
// destroyed ahead of the context.
struct CallContext::Cancel {
  std::optional<std::stop_callback<std::function<void()>>> callback;
};

CallContext::CallContext(const base::Ctx& ctx)
    : cc_(std::make_unique<grpc::ClientContext>()), cancel_(std::make_unique<Cancel>()) {
  if (ctx.Deadline != base::Clock::time_point::max()) {
    // gRPC takes its deadline on the system clock, so the time left is carried over, not the time
    // point. A deadline already past gives a negative rest and a call that expires at once.
    const auto left = ctx.Deadline - base::Clock::now();
    cc_->set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  grpc::ClientContext* cc = cc_.get();
  // If stop was already requested, the callback runs right here, before any call has started; the
  // context remembers the cancellation and the call then fails as cancelled.
  cancel_->callback.emplace(ctx.Stop, std::function<void()>([cc] { cc->TryCancel(); }));
}

CallContext::~CallContext() {
  // Destroying the callback also waits for one that is running on another thread, so TryCancel
  // cannot touch a freed context.
  cancel_->callback.reset();  // before the context it cancels goes away
}

std::string Client::ServerID() const { return "spiffe://" + TrustDomain + "/spire/server"; }

base::Result<std::shared_ptr<grpc::Channel>> Client::dial(const spiffe::Bundle& bundle,
                                                          const spiffe::SVIDPtr& agent) const {
  // Only the check matters here: the two halves are not used, and gRPC gets Addr whole.
  auto hp = splitHostPort(Addr);
  if (!hp) return hp.error();
  SilenceGRPCLogs();

  // Fresh credentials and a channel-local subchannel pool: each dial gets its own handshake, so the peer
  // check runs for every connection and never reuses another channel's.
  grpc::experimental::TlsChannelCredentialsOptions opts;
  // The server is identified by its SPIFFE ID, not by a host name, so both built-in checks are off
  // and the decision rests with PeerVerifier.
  opts.set_verify_server_certs(false);
  opts.set_check_call_host(false);
  opts.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<PeerVerifier>(bundle.Pool(), ServerID()));
  if (agent) {
    tlsutil::CertificatePtr cert = agent->TLSCertificate();
    opts.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
        std::vector<grpc::experimental::IdentityKeyCertPair>{
            {tlsutil::KeyPEM(cert->Key.get()), tlsutil::ChainPEM(*cert)}}));
    // Supplying the provider is not enough: gRPC takes the client certificate from it only when
    // told to watch for one.
    opts.watch_identity_key_cert_pairs();
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(Addr, grpc::experimental::TlsCredentials(opts), args);
}

base::Result<spire::Session> Client::Session(const spiffe::Bundle& bundle, const spiffe::SVIDPtr& agent) const {
  auto conn = dial(bundle, agent);
  if (!conn) return conn.error();
  return spire::Session(std::move(*conn));
}

base::Result<spiffe::SVIDPtr> Client::Attest(const base::Ctx& ctx, const spiffe::Bundle& bundle,
                                     const machine::Credential& credential) const {
  auto conn = dial(bundle, nullptr);
  if (!conn) return conn.error();
  // Declared before the stream so that it is destroyed after it; the stream uses this context
  // until its end.
  CallContext cc(ctx.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(AttestTimeout)));
  auto stub = agentpb::Agent::NewStub(*conn);
  auto stream = stub->AttestAgent(cc.get());
  // For use after a failed Read or Write, when the stream is over and Finish tells why. The result
  // matches ErrAttest as well as its cause, either ErrStreamEnded or a gRPC code.
  auto failed = [&] {
    const grpc::Status status = stream->Finish();
    // A stream the server ended with success before any result is a failure all the same: "EOF".
    const base::Error e = status.ok() ? base::Error(ErrStreamEnded) : rpcError(status);
    return base::Error(std::string(ErrAttest.Text) + ": " + e.message(), ErrAttest, e);
  };
  // Cancelling first keeps Finish from waiting for a server that holds the stream open. The status
  // is dropped because the caller already has its outcome.
  auto abandon = [&] {
    cc.get()->TryCancel();
    (void)stream->Finish();
  };

  // The stream is already open at this point, so a failure has to abandon it before returning.
  auto csr = spiffe::newCSR();
  if (!csr) {
    abandon();
    return csr.error();
  }
  agentpb::AttestAgentRequest first;
  auto* params = first.mutable_params();
  params->mutable_data()->set_type("x509pop");
  params->mutable_data()->set_payload(spiffe::x509popPayload(credential.Chain));
  params->mutable_params()->set_csr(csr->DER);
  if (!stream->Write(first)) return failed();

  // The number of challenges is not limited here; the deadline in cc bounds the whole exchange.
  for (;;) {
    agentpb::AttestAgentResponse resp;
    if (!stream->Read(&resp)) return failed();
    if (resp.step_case() == agentpb::AttestAgentResponse::kChallenge) {
      auto answer = spiffe::RespondX509pop(credential.Key, resp.challenge());
      if (!answer) {
        abandon();
        // Returned as it is, without ErrAttest: the refusal is ours and not a failure of the
        // stream.
        return answer.error();
      }
      agentpb::AttestAgentRequest next;
      next.set_challenge_response(*answer);
      if (!stream->Write(next)) return failed();
      continue;
    }
    // The answer is in: close our side and do not wait for the server to end its own.
    stream->WritesDone();
    abandon();
    // Whatever is not a challenge ends the loop. A result without an SVID, or no result at all,
    // becomes null, which svidFromProto reports as "spire: response has no SVID".
    const bool has_svid = resp.step_case() == agentpb::AttestAgentResponse::kResult && resp.result().has_svid();
    return svidFromProto(has_svid ? &resp.result().svid() : nullptr, csr->Key);
  }
}

base::Result<spiffe::SVIDPtr> svidFromProto(const ::spire::api::types::X509SVID* message, tlsutil::Key key) {
  std::vector<std::string> chain;
  // A null message leaves the chain empty, and svidFromChain turns that into the error.
  if (message) chain.assign(message->cert_chain().begin(), message->cert_chain().end());
  auto svid = spiffe::svidFromChain(chain, std::move(key));
  if (!svid) return svid.error();
  return std::make_shared<const spiffe::SVID>(std::move(*svid));
}

}  // namespace mervok::spire
