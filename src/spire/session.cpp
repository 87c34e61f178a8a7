/*
 * Carries out the agent's calls to the SPIRE server over one gRPC channel and turns the answers
 * into the program's own types. Calls share a pattern: check that the channel is there, build the
 * request, run it under the caller's context, wrap a failed status with the name of the step, then
 * convert the response. Where an X.509-SVID is asked for, the key is made here, only the signing
 * request is sent, and the key is joined to the returned certificate afterwards. Close drops the
 * channel, after which calls that need it fail without reaching the network.
 */
#include "spire/session.h"

#include <grpcpp/grpcpp.h>

#include "spiffe/x509pop.h"
#include "spire/api/server/agent.grpc.pb.h"
#include "spire/api/server/bundle.grpc.pb.h"
#include "spire/api/server/entry.grpc.pb.h"
#include "spire/api/server/svid.grpc.pb.h"
#include "spire/client.h"

namespace mervok::spire {
namespace {

namespace agentpb = ::spire::api::server::agent::v1;
namespace bundlepb = ::spire::api::server::bundle::v1;
namespace entrypb = ::spire::api::server::entry::v1;
namespace svidpb = ::spire::api::server::svid::v1;

// Built on first use and shared from then on; the initialization of a local static is thread-safe.
const base::Error& closed() {
  static const base::Error e("spire: session is closed");
  return e;
}

base::Error callFailed(std::string_view prefix, const grpc::Status& status) {
  return rpcError(status).Wrap(prefix);
}

}  // namespace

base::Result<spiffe::SVIDPtr> Session::RenewAgent(const base::Ctx& ctx) {
  if (!conn_) return closed();
  auto csr = spiffe::newCSR();
  if (!csr) return csr.error();
  agentpb::RenewAgentRequest req;
  req.mutable_params()->set_csr(csr->DER);
  agentpb::RenewAgentResponse resp;
  CallContext cc(ctx);
  const grpc::Status s = agentpb::Agent::NewStub(conn_)->RenewAgent(cc.get(), req, &resp);
  if (!s.ok()) return callFailed("spire: renew agent", s);
  // A missing SVID is passed as null, so svidFromProto reports it like its other failures. It also
  // gets the private key, to check that the certificate was issued for that key.
  return svidFromProto(resp.has_svid() ? &resp.svid() : nullptr, csr->Key);
}

base::Result<spiffe::BundlePtr> Session::Bundle(const base::Ctx& ctx) {
  if (!conn_) return closed();
  bundlepb::GetBundleRequest req;
  ::spire::api::types::Bundle resp;
  CallContext cc(ctx);
  const grpc::Status s = bundlepb::Bundle::NewStub(conn_)->GetBundle(cc.get(), req, &resp);
  if (!s.ok()) return callFailed("spire: bundle", s);
  spiffe::ServerBundle b;
  b.TrustDomain = resp.trust_domain();
  for (const auto& a : resp.x509_authorities()) b.X509Authorities.push_back(a.asn1());
  for (const auto& k : resp.jwt_authorities()) b.JWTAuthorities.push_back({k.public_key(), k.key_id()});
  b.RefreshHint = resp.refresh_hint();
  b.SequenceNumber = resp.sequence_number();
  return spiffe::bundleFromProto(b);
}

base::Result<std::vector<Entry>> Session::Entries(const base::Ctx& ctx) {
  if (!conn_) return closed();
  entrypb::GetAuthorizedEntriesRequest req;
  // Asks for the SPIFFE ID as the only optional field, which keeps the answer small.
  req.mutable_output_mask()->set_spiffe_id(true);
  entrypb::GetAuthorizedEntriesResponse resp;
  CallContext cc(ctx);
  const grpc::Status s = entrypb::Entry::NewStub(conn_)->GetAuthorizedEntries(cc.get(), req, &resp);
  if (!s.ok()) return callFailed("spire: entries", s);
  std::vector<Entry> out;
  out.reserve(static_cast<size_t>(resp.entries_size()));
  for (const auto& e : resp.entries()) {
    out.push_back(Entry{e.id(), "spiffe://" + e.spiffe_id().trust_domain() + e.spiffe_id().path()});
  }
  return out;
}

Minted Session::MintX509(const base::Ctx& ctx, const std::vector<Entry>& entries) {
  // Tested before the connection, so an empty list succeeds even on a closed session.
  if (entries.empty()) return {};
  if (!conn_) return {{}, closed()};
  std::vector<tlsutil::Key> keys;
  svidpb::BatchNewX509SVIDRequest req;
  for (const auto& e : entries) {
    auto csr = spiffe::newCSR();
    if (!csr) return {{}, csr.error()};
    // keys[j], the j-th parameter and entries[j] belong together; the loop over the results
    // depends on this order. A failure to make any request gives up the batch before anything is
    // sent.
    keys.push_back(csr->Key);
    auto* p = req.add_params();
    p->set_entry_id(e.ID);
    p->set_csr(csr->DER);
  }
  svidpb::BatchNewX509SVIDResponse resp;
  CallContext cc(ctx);
  const grpc::Status s = svidpb::SVID::NewStub(conn_)->BatchNewX509SVID(cc.get(), req, &resp);
  if (!s.ok()) return {{}, callFailed("spire: mint", s)};
  // Results are matched to entries by position alone, so with a different count no pairing can be
  // relied on. The check also keeps the index below within the results.
  if (static_cast<size_t>(resp.results_size()) != entries.size()) {
    return {{}, base::Error("spire: mint: " + std::to_string(resp.results_size()) + " results for " +
                            std::to_string(entries.size()) + " entries")};
  }
  Minted out;
  std::vector<base::Error> failures;
  for (size_t j = 0; j < entries.size(); ++j) {
    const auto& r = resp.results(static_cast<int>(j));
    // A result without a status is not taken as refused; whether it holds a usable SVID is decided
    // by svidFromProto.
    if (r.has_status() && r.status().code() != 0) {
      failures.push_back(base::Error("entry " + entries[j].ID + ": " + r.status().message()));
      continue;
    }
    auto svid = svidFromProto(r.has_svid() ? &r.svid() : nullptr, keys[j]);
    if (!svid) {
      failures.push_back(svid.error());
      continue;
    }
    // svidFromProto is not told which entry the SVID is for, so the ID is set on a copy before it
    // is handed out.
    auto named = std::make_shared<spiffe::SVID>(**svid);
    named->EntryID = entries[j].ID;
    out.SVIDs.push_back(std::move(named));
  }
  if (!failures.empty()) out.Err = base::Error::Join(failures);
  return out;
}

base::Result<std::string> Session::MintJWT(const base::Ctx& ctx, std::string_view entry_id,
                                           const std::vector<std::string>& audience) {
  if (!conn_) return closed();
  svidpb::NewJWTSVIDRequest req;
  req.set_entry_id(std::string(entry_id));
  for (const auto& a : audience) req.add_audience(a);
  svidpb::NewJWTSVIDResponse resp;
  CallContext cc(ctx);
  const grpc::Status s = svidpb::SVID::NewStub(conn_)->NewJWTSVID(cc.get(), req, &resp);
  if (!s.ok()) return callFailed("spire: jwt", s);
  return resp.has_svid() ? resp.svid().token() : std::string();
}

// Can be called again, or on a session that never had a channel. The channel itself goes away once
// its last owner lets go of it.
base::Result<void> Session::Close() {
  conn_.reset();
  return base::Ok();
}

}  // namespace mervok::spire
