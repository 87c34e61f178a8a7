/*
 * Runs a gRPC server on loopback that plays a small SPIRE server with its own CA: it attests
 * agents by an x509pop challenge and hands out bundles, entries, X.509 SVIDs and JWT SVIDs. The
 * service classes work on one Impl, whose changing state sits behind a single mutex; the public
 * setters alter that state and the handlers read it. Start must run Init, then issue the server
 * certificate, then Serve, since each step uses the keys of the one before. Attestation stores the
 * serial of the agent's SVID, and the other calls check their client certificate against it.
 */
#include "standin/spire_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <utility>

#include "json/json.h"
#include "machine/machine.h"
#include "spire/client.h"
#include "spire/api/server/agent.grpc.pb.h"
#include "spire/api/server/bundle.grpc.pb.h"
#include "spire/api/server/entry.grpc.pb.h"
#include "spire/api/server/svid.grpc.pb.h"

namespace mervok::standin {
namespace {

namespace agentpb = ::spire::api::server::agent::v1;
namespace bundlepb = ::spire::api::server::bundle::v1;
namespace entrypb = ::spire::api::server::entry::v1;
namespace svidpb = ::spire::api::server::svid::v1;
namespace typespb = ::spire::api::types;

using tlsutil::Free;
using BNPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;

std::string randomBytes(size_t n) {
  std::string b(n, '\0');
  // A failure ends the process, so callers never get the zero-filled buffer as a nonce, serial or
  // key id.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) std::abort();
  return b;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes above 0x7f give valid indexes: 0xab becomes "ab".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

base::Result<tlsutil::Key> newKey() {
  // signES256 depends on this curve: ES256 means P-256, whose r and s fit in 32 bytes each.
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) return tlsutil::OpenSSLError("standin: key");
  return tlsutil::ShareKey(tlsutil::PKeyPtr(k));
}

// The public half of a key, as its own object.
base::Result<tlsutil::Key> publicOnly(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return tlsutil::OpenSSLError("standin: public key");
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy and der still marks the start for
  // OPENSSL_free. The encoding holds only the public key, which is how the private half is
  // dropped.
  const unsigned char* p = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, n);
  OPENSSL_free(der);
  if (!pub) return tlsutil::OpenSSLError("standin: public key");
  return tlsutil::ShareKey(tlsutil::PKeyPtr(pub));
}

// The key as DER SubjectPublicKeyInfo, or an empty string when OpenSSL cannot encode it.
std::string pkixDER(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The context lets OpenSSL work out values that depend on a certificate: "hash" reads the
  // subject's public key, and "keyid:always" reads the issuer's key identifier.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  // X509_add_ext stores a copy, so ext is still ours and is freed on return.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `subject_key` with one URI SAN, signed by `issuer_key` (self-signed when `issuer` is
// null). Validity runs from now (whole seconds) for `ttl`.
base::Result<tlsutil::Cert> makeCert(EVP_PKEY* subject_key, const std::string& uri, std::chrono::seconds ttl,
                                     bool is_ca, X509* issuer, EVP_PKEY* issuer_key) {
  tlsutil::X509Ptr cert(X509_new());
  if (!cert) return tlsutil::OpenSSLError("standin: certificate");
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  std::string serial = randomBytes(16);
  // The first byte loses its sign bit and then gets its lowest bit set: 0xc4 becomes 0x45, and
  // 0x80 becomes 0x01 instead of a zero that would shorten the number.
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  serial[0] = static_cast<char>(serial[0] | 0x01);  // positive, full length
  BNPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("SPIRE"), -1, -1,
                             0);
  // Without an issuer the certificate names itself, which together with signing by its own key
  // makes it self-signed.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

  // One reading of the clock serves both ends, so the lifetime is exactly ttl. A negative ttl
  // gives a certificate that has already expired.
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, static_cast<long>(ttl.count()), &now);
  // The key has to be in place before the extensions, because the subject key identifier is a hash
  // of it.
  if (X509_set_pubkey(cert.get(), subject_key) != 1) return tlsutil::OpenSSLError("standin: certificate key");

  X509* issuer_cert = issuer ? issuer : cert.get();
  // After the first failure the remaining extensions are skipped, and the error is reported once
  // below.
  bool ok = true;
  if (is_ca) {
    ok = ok && addExt(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExt(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    ok = ok && addExt(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExt(cert.get(), issuer_cert, NID_key_usage,
                      "critical,digitalSignature,keyEncipherment,keyAgreement");
    ok = ok && addExt(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  ok = ok && addExt(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  // A self-signed certificate has no separate issuer to point to, so it gets no authority key
  // identifier.
  if (issuer) ok = ok && addExt(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
  ok = ok && addExt(cert.get(), issuer_cert, NID_subject_alt_name, ("URI:" + uri).c_str());
  if (!ok) return tlsutil::OpenSSLError("standin: certificate extensions");
  // Signing comes last because the signature covers all fields set above; a later change would
  // break it.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : subject_key, EVP_sha256()) <= 0) {
    return tlsutil::OpenSSLError("standin: sign certificate");
  }
  return tlsutil::ShareCert(std::move(cert));
}

// The public key of a DER certificate request whose signature verifies.
base::Result<tlsutil::Key> csrKey(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  // The parser stops at the end of the request, so p must have reached the end of the input;
  // trailing bytes make the CSR malformed.
  if (!req || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Error("malformed CSR");
  }
  EVP_PKEY* pub = X509_REQ_get_pubkey(req.get());
  if (!pub) return base::Error("malformed CSR: no public key");
  tlsutil::Key key = tlsutil::ShareKey(tlsutil::PKeyPtr(pub));
  // The request is signed with the key it carries, so this shows that the sender holds the private
  // key. The names in the CSR are not read: callers choose the SPIFFE ID themselves.
  if (X509_REQ_verify(req.get(), key.get()) != 1) return base::Error("invalid CSR signature");
  return key;
}

// "spiffe://td/path" as its two parts.
std::pair<std::string, std::string> splitID(std::string_view id) {
  constexpr std::string_view kScheme = "spiffe://";
  if (id.substr(0, kScheme.size()) != kScheme) return {"", std::string(id)};
  id.remove_prefix(kScheme.size());
  const size_t slash = id.find('/');
  if (slash == std::string_view::npos) return {std::string(id), ""};
  return {std::string(id.substr(0, slash)), std::string(id.substr(slash))};
}

void fillSVID(typespb::X509SVID* out, const tlsutil::Cert& leaf, const std::string& id) {
  // One certificate is enough for the chain, since issue signs leaves directly with the root and
  // there are no intermediates.
  out->add_cert_chain(tlsutil::CertDER(leaf.get()));
  auto [td, path] = splitID(id);
  out->mutable_id()->set_trust_domain(td);
  out->mutable_id()->set_path(path);
  const ASN1_TIME* na = X509_get0_notAfter(leaf.get());
  struct tm t {};
  // The expiry is read back from the certificate, so the message agrees with it. The parsed time
  // is in UTC, hence timegm and not mktime.
  if (ASN1_TIME_to_tm(na, &t) == 1) out->set_expires_at(static_cast<int64_t>(timegm(&t)));
}

// Verifies an x509pop challenge response: ECDSA over SHA-256(challenge nonce || response nonce).
grpc::Status verifyResponse(EVP_PKEY* key, const std::string& challenge_nonce, const std::string& response,
                            std::string* response_nonce) {
  // One status stands for all failures, from unreadable JSON to a wrong signature, so the client
  // sees the same refusal each time.
  const grpc::Status refused(grpc::StatusCode::PERMISSION_DENIED,
                             "failed to attest: x509pop: challenge response verification failed");
  auto doc = json::Parse(response);
  if (!doc) return refused;
  const json::Value* sig = json::Member(*doc, "ecdsa_signature");
  if (!sig || !sig->is_object()) return refused;
  std::string nonce, r, s;
  // Once all three fields decode, the nonce is handed out before the signature is checked, so
  // attest can record it for a wrong signature too. A malformed response leaves the caller's
  // string as it was.
  if (!json::GetBytes(*sig, "nonce", nonce) || !json::GetBytes(*sig, "r", r) || !json::GetBytes(*sig, "s", s)) {
    return refused;
  }
  *response_nonce = nonce;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The order matters: the client must hash the challenge nonce first and its own nonce second, or
  // the digests differ.
  const std::string combined = challenge_nonce + nonce;
  SHA256(reinterpret_cast<const unsigned char*>(combined.data()), combined.size(), digest);

  SigPtr es(ECDSA_SIG_new());
  BIGNUM* br = BN_bin2bn(reinterpret_cast<const unsigned char*>(r.data()), static_cast<int>(r.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), nullptr);
  // On success the signature object owns br and bs. On failure they still belong to this function
  // and are freed here; BN_free accepts null.
  if (!es || !br || !bs || ECDSA_SIG_set0(es.get(), br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    return refused;
  }
  // The response carries r and s as separate numbers, while EVP_PKEY_verify expects them as one
  // DER structure.
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(es.get(), &der);
  if (n <= 0) return refused;
  PKeyCtxPtr vc(EVP_PKEY_CTX_new(key, nullptr));
  // The digest is already computed, so the plain verify call is used; a digest-verify call would
  // hash it a second time.
  const bool good = vc && EVP_PKEY_verify_init(vc.get()) == 1 &&
                    EVP_PKEY_verify(vc.get(), der, static_cast<size_t>(n), digest, sizeof digest) == 1;
  OPENSSL_free(der);
  return good ? grpc::Status::OK : refused;
}

// An ES256 JWS over `claims`, r and s padded to 32 bytes each.
base::Result<std::string> signES256(EVP_PKEY* key, const std::string& kid, const json::Value& claims) {
  json::Value header = json::Value::object();
  header["alg"] = "ES256";
  header["kid"] = kid;
  header["typ"] = "JWT";
  // This exact text is both signed and sent. Marshalling the header or claims again for the output
  // could give other bytes and a signature that does not match.
  const std::string input = json::Base64URL(json::Marshal(header)) + "." + json::Base64URL(json::Marshal(claims));
  MDCtxPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  // The first EVP_DigestSign has no buffer and only reports the largest possible size. The second
  // one signs and sets len to the true size, which may be smaller.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return tlsutil::OpenSSLError("standin: sign JWT");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return tlsutil::OpenSSLError("standin: sign JWT");
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // Reads len bytes and not der.size(), since the string may have unused bytes at its end.
  SigPtr es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!es) return tlsutil::OpenSSLError("standin: sign JWT");
  // A JWS needs r and s at fixed places. An r of 31 bytes gets one leading zero, so that s still
  // starts at byte 32.
  std::string rs(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), reinterpret_cast<unsigned char*>(rs.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), reinterpret_cast<unsigned char*>(rs.data()) + 32, 32);
  return input + "." + json::Base64URL(rs);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

class SpireServer::Impl {
 public:
  explicit Impl(SpireServer* owner) : owner_(owner), agent_(this), bundle_(this), entry_(this), svid_(this) {}

  base::Result<void> Init(const Options& o);
  base::Result<void> Serve(const tlsutil::Cert& server_cert, const tlsutil::Key& server_key);
  void Stop();

  // State shared by the handlers; guarded by mu_.
  struct Agent {
    std::string serial;
    // The serial before the latest renewal, still accepted by callerAgent. If A is renewed to B,
    // both work; after a renewal to C, B and C work and A is refused.
    std::string previous_serial;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Agent, std::less<>> agents_;
  std::vector<SpireEntry> entries_;
  std::map<SpireCall, grpc::Status> call_faults_;
  // By entry id: the status code and message that mint puts into that entry's result.
  std::map<std::string, std::pair<int, std::string>, std::less<>> entry_faults_;
  std::vector<std::string> empty_results_;
  // How many results mint adds (positive) or removes (negative) after it has built the true list.
  int result_delta_ = 0;
  bool silent_ = false;
  bool end_without_result_ = false;
  bool hold_after_result_ = false;
  bool foreign_key_ = false;
  int challenges_ = 1;
  // Sent word for word in place of a generated challenge; the attestation is then refused whatever
  // the client answers.
  std::optional<std::string> challenge_override_;
  std::chrono::seconds agent_ttl_{3600};
  std::chrono::seconds svid_ttl_{3600};
  std::chrono::seconds jwt_ttl_{300};
  // Goes up with BumpSequence and AddRoot, and is given out with each bundle.
  uint64_t sequence_ = 1;
  std::vector<tlsutil::Cert> extra_roots_;
  SpireStats stats_;

  // Fixed after Init.
  SpireServer* owner_;
  // This and the fields below it down to the pool are read without mu_, which works only because
  // nothing changes them once the server runs.
  tlsutil::Key ca_key_;
  tlsutil::Key jwt_key_;
  std::string jwt_kid_;
  tlsutil::Pool machine_pool_;

  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  const std::string& td() const { return owner_->options_.TrustDomain; }

  // Returns a copy of the status, so the handler can use it after the lock is gone. Handlers ask
  // only after callerAgent has accepted the caller, so a caller without a valid agent SVID gets
  // that error and not the fault.
  std::optional<grpc::Status> faultFor(SpireCall call) {
    std::lock_guard l(mu_);
    auto it = call_faults_.find(call);
    if (it == call_faults_.end()) return std::nullopt;
    return it->second;
  }

  // Signs a leaf for id with the CA key. It takes mu_ itself, so a caller that already holds the
  // lock would deadlock.
  base::Result<tlsutil::Cert> issue(EVP_PKEY* key, const std::string& id, std::chrono::seconds ttl) {
    bool foreign;
    {
      std::lock_guard l(mu_);
      foreign = foreign_key_;
    }
    if (foreign) {
      // The certificate is properly signed and carries the right ID, but it is for a fresh key
      // that is then thrown away, so it does not match the key in the client's CSR.
      auto other = newKey();
      if (!other) return other.error();
      return makeCert(other->get(), id, ttl, false, owner_->ca_cert_.get(), ca_key_.get());
    }
    return makeCert(key, id, ttl, false, owner_->ca_cert_.get(), ca_key_.get());
  }

  // The calling agent's SPIFFE ID, from its TLS client certificate; an error status when the caller is not a
  // currently attested agent.
  grpc::Status callerAgent(grpc::ServerContext* ctx, std::string* agent_id) {
    // TLS has already verified the chain to the CA. What is left is to check that the certificate
    // belongs to an agent and that its serial is one attest or renew recorded.
    auto ac = ctx->auth_context();
    if (!ac || !ac->IsPeerAuthenticated()) {
      return {grpc::StatusCode::UNAUTHENTICATED, "an agent SVID is required"};
    }
    auto pems = ac->FindPropertyValues("x509_pem_cert");
    if (pems.empty()) return {grpc::StatusCode::UNAUTHENTICATED, "an agent SVID is required"};
    auto certs = tlsutil::ParseCertsPEM(std::string(pems.front().data(), pems.front().size()));
    if (!certs || certs->empty()) return {grpc::StatusCode::UNAUTHENTICATED, "unreadable client certificate"};
    const auto uris = tlsutil::URIs(certs->front().get());
    const std::string prefix = "spiffe://" + td() + "/spire/agent/";
    // The prefix ends in a slash and includes the trust domain, so workload SVIDs from the same CA
    // are turned away here.
    if (uris.size() != 1 || uris[0].compare(0, prefix.size(), prefix) != 0) {
      return {grpc::StatusCode::PERMISSION_DENIED, "caller is not an agent"};
    }
    const std::string serial = tlsutil::SerialHex(certs->front().get());
    std::lock_guard l(mu_);
    auto it = agents_.find(uris[0]);
    // The serial must be the current or the previous one. An SVID that has not expired is
    // therefore still refused after a new attestation or ForgetAgents.
    if (it == agents_.end() || (it->second.serial != serial && it->second.previous_serial != serial)) {
      return {grpc::StatusCode::PERMISSION_DENIED, "agent is not attested or no longer valid"};
    }
    *agent_id = uris[0];
    return grpc::Status::OK;
  }

  // The caller must hold mu_. Only entries whose parent is exactly this agent count, and they are
  // returned as copies that stay usable after the lock is released.
  std::vector<SpireEntry> authorizedLocked(const std::string& agent_id) const {
    std::vector<SpireEntry> out;
    for (const auto& e : entries_) {
      if (e.ParentID == agent_id) out.push_back(e);
    }
    return out;
  }

  // ---- Agent ----
  class AgentService final : public agentpb::Agent::Service {
   public:
    explicit AgentService(Impl* impl) : impl_(impl) {}
    grpc::Status AttestAgent(
        grpc::ServerContext* ctx,
        grpc::ServerReaderWriter<agentpb::AttestAgentResponse, agentpb::AttestAgentRequest>* stream) override {
      return impl_->attest(ctx, stream);
    }
    grpc::Status RenewAgent(grpc::ServerContext* ctx, const agentpb::RenewAgentRequest* req,
                            agentpb::RenewAgentResponse* resp) override {
      return impl_->renew(ctx, req, resp);
    }

   private:
    Impl* impl_;
  };

  grpc::Status attest(grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<agentpb::AttestAgentResponse, agentpb::AttestAgentRequest>* stream) {
    {
      std::lock_guard l(mu_);
      // Counted before any check, so failed attempts are included; Attested goes up only once an
      // SVID has been issued.
      ++stats_.Attestations;
    }
    agentpb::AttestAgentRequest req;
    if (!stream->Read(&req)) return {grpc::StatusCode::INVALID_ARGUMENT, "missing params"};
    if (!req.has_params()) return {grpc::StatusCode::INVALID_ARGUMENT, "missing params"};
    const auto& params = req.params();
    if (params.data().type() != "x509pop") {
      return {grpc::StatusCode::INVALID_ARGUMENT, "failed to attest: unknown attestor type " + params.data().type()};
    }

    bool silent;
    int challenges;
    std::optional<std::string> override_doc;
    std::chrono::seconds ttl;
    {
      // These four settings are copied once, so a setter called during the exchange affects them
      // only for later attestations.
      std::lock_guard l(mu_);
      silent = silent_;
      challenges = challenges_;
      override_doc = challenge_override_;
      ttl = agent_ttl_;
    }
    if (silent) {
      // Stop notifies cv_, but a client that cancels does not, so the wait ends every 10
      // milliseconds to look at IsCancelled.
      std::unique_lock l(mu_);
      while (!stopping_ && !ctx->IsCancelled()) cv_.wait_for(l, std::chrono::milliseconds(10));
      return {grpc::StatusCode::CANCELLED, "attestation abandoned"};
    }

    // The machine certificate chain.
    const grpc::Status bad_data(grpc::StatusCode::INVALID_ARGUMENT,
                                "failed to attest: x509pop: malformed attestation data");
    auto doc = json::Parse(params.data().payload());
    if (!doc) return bad_data;
    const json::Value* certs = json::Member(*doc, "certificates");
    // An empty list is refused here, which is what makes chain[0] and begin() + 1 valid further
    // down.
    if (!certs || !certs->is_array() || certs->empty()) return bad_data;
    std::vector<tlsutil::Cert> chain;
    for (const auto& c : *certs) {
      if (!c.is_string()) return bad_data;
      auto der = json::UnBase64(c.get<std::string>());
      if (!der) return bad_data;
      auto cert = tlsutil::ParseCertDER(*der);
      if (!cert) return bad_data;
      chain.push_back(*cert);
    }
    const std::vector<tlsutil::Cert> intermediates(chain.begin() + 1, chain.end());
    // The leaf must chain to one of the machine CAs given in the options. These are separate from
    // the server's own CA, which signs the SVIDs.
    if (auto v = machine_pool_.Verify(chain[0].get(), intermediates); !v) {
      return {grpc::StatusCode::PERMISSION_DENIED,
              "failed to attest: x509pop: certificate verification failed: " + v.error().message()};
    }
    tlsutil::Key machine_key = tlsutil::CertKey(chain[0].get());
    // verifyResponse only understands ECDSA signatures, so another kind of key is refused before a
    // challenge is sent.
    if (!machine_key || EVP_PKEY_get_base_id(machine_key.get()) != EVP_PKEY_EC) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "failed to attest: x509pop: machine key is not ECDSA"};
    }

    // Proof of possession.
    for (int i = 0; i < (override_doc ? 1 : challenges); ++i) {
      std::string nonce = randomBytes(32);
      std::string challenge;
      if (override_doc) {
        challenge = *override_doc;
      } else {
        json::Value c = json::Value::object();
        c["ecdsa_signature"]["nonce"] = json::Base64(nonce);
        challenge = json::Marshal(c);
      }
      agentpb::AttestAgentResponse out;
      out.set_challenge(challenge);
      if (!stream->Write(out)) return {grpc::StatusCode::CANCELLED, "stream closed"};
      agentpb::AttestAgentRequest answer;
      if (!stream->Read(&answer)) return {grpc::StatusCode::INVALID_ARGUMENT, "missing challenge response"};
      // The answer is still read, so the client gets to react to the replaced challenge. It cannot
      // be verified, because the nonce made above was never sent.
      if (override_doc) {
        return {grpc::StatusCode::PERMISSION_DENIED,
                "failed to attest: x509pop: challenge response verification failed"};
      }
      std::string response_nonce;
      grpc::Status v = verifyResponse(machine_key.get(), nonce, answer.challenge_response(), &response_nonce);
      {
        std::lock_guard l(mu_);
        // Recorded before the verdict is acted on, so a refused response shows up too, with an
        // empty string when it could not be decoded.
        stats_.ResponseNonces.push_back(response_nonce);
      }
      if (!v.ok()) return v;
    }

    {
      std::lock_guard l(mu_);
      // The stream ends with OK after all challenges were answered, but no result message was
      // sent.
      if (end_without_result_) return grpc::Status::OK;
    }

    // The agent SVID.
    auto key = csrKey(params.params().csr());
    if (!key) return {grpc::StatusCode::INVALID_ARGUMENT, "failed to sign CSR: " + key.error().message()};
    // The ID comes from the verified machine certificate, not from anything in the CSR.
    const std::string agent_id = AgentIDFor(chain[0].get(), td());
    auto svid = issue(key->get(), agent_id, ttl);
    if (!svid) return {grpc::StatusCode::INTERNAL, svid.error().message()};
    {
      std::lock_guard l(mu_);
      // The serial is stored before the result is written, so the agent can use its SVID as soon
      // as it arrives. The whole record is replaced, so SVIDs from before this attestation stop
      // working.
      agents_[agent_id] = Agent{tlsutil::SerialHex(svid->get()), ""};
      ++stats_.Attested;
    }
    agentpb::AttestAgentResponse result;
    fillSVID(result.mutable_result()->mutable_svid(), *svid, agent_id);
    result.mutable_result()->set_reattestable(true);
    if (!stream->Write(result)) return {grpc::StatusCode::CANCELLED, "stream closed"};
    // The client already has its result here. The stream stays open until the setting is cleared,
    // Stop runs or the client cancels.
    std::unique_lock l(mu_);
    while (hold_after_result_ && !stopping_ && !ctx->IsCancelled()) cv_.wait_for(l, std::chrono::milliseconds(10));
    return grpc::Status::OK;
  }

  grpc::Status renew(grpc::ServerContext* ctx, const agentpb::RenewAgentRequest* req,
                     agentpb::RenewAgentResponse* resp) {
    {
      std::lock_guard l(mu_);
      ++stats_.Renewals;
    }
    std::string agent_id;
    if (auto s = callerAgent(ctx, &agent_id); !s.ok()) return s;
    // The fault is returned before anything is issued, so the agent's present serial stays valid.
    if (auto f = faultFor(SpireCall::kRenewAgent)) return *f;
    auto key = csrKey(req->params().csr());
    if (!key) return {grpc::StatusCode::INVALID_ARGUMENT, "failed to sign CSR: " + key.error().message()};
    std::chrono::seconds ttl;
    {
      std::lock_guard l(mu_);
      ttl = agent_ttl_;
    }
    auto svid = issue(key->get(), agent_id, ttl);
    if (!svid) return {grpc::StatusCode::INTERNAL, svid.error().message()};
    {
      std::lock_guard l(mu_);
      auto& a = agents_[agent_id];
      // The old serial is kept first and overwritten second; the other order would lose it, and
      // connections using the SVID just replaced would be refused.
      a.previous_serial = a.serial;
      a.serial = tlsutil::SerialHex(svid->get());
    }
    fillSVID(resp->mutable_svid(), *svid, agent_id);
    return grpc::Status::OK;
  }

  // ---- Bundle ----
  class BundleService final : public bundlepb::Bundle::Service {
   public:
    explicit BundleService(Impl* impl) : impl_(impl) {}
    grpc::Status GetBundle(grpc::ServerContext* ctx, const bundlepb::GetBundleRequest*,
                           typespb::Bundle* resp) override {
      {
        std::lock_guard l(impl_->mu_);
        ++impl_->stats_.Bundles;
      }
      std::string agent_id;
      if (auto s = impl_->callerAgent(ctx, &agent_id); !s.ok()) return s;
      if (auto f = impl_->faultFor(SpireCall::kGetBundle)) return *f;
      impl_->fillBundle(resp);
      return grpc::Status::OK;
    }

   private:
    Impl* impl_;
  };

  void fillBundle(typespb::Bundle* out) const {
    // The lock covers the roots and the sequence number together, so a bundle cannot show a new
    // number without the root that caused it. SpireServer::Bundle builds the same content from the
    // same fields, so a change here belongs there as well.
    std::lock_guard l(mu_);
    out->set_trust_domain(td());
    out->add_x509_authorities()->set_asn1(tlsutil::CertDER(owner_->ca_cert_.get()));
    for (const auto& r : extra_roots_) out->add_x509_authorities()->set_asn1(tlsutil::CertDER(r.get()));
    auto* jwt = out->add_jwt_authorities();
    jwt->set_public_key(pkixDER(jwt_key_.get()));
    jwt->set_key_id(jwt_kid_);
    out->set_refresh_hint(300);
    out->set_sequence_number(sequence_);
  }

  // ---- Entry ----
  class EntryService final : public entrypb::Entry::Service {
   public:
    explicit EntryService(Impl* impl) : impl_(impl) {}
    grpc::Status GetAuthorizedEntries(grpc::ServerContext* ctx, const entrypb::GetAuthorizedEntriesRequest* req,
                                      entrypb::GetAuthorizedEntriesResponse* resp) override {
      const auto& m = req->output_mask();
      // True only when a mask was sent that asks for the SPIFFE ID and nothing else. Each other
      // field is listed by name, so a field added to the mask has to be added here too.
      const bool only_spiffe_id = req->has_output_mask() && m.spiffe_id() && !m.parent_id() && !m.selectors() &&
                                  !m.x509_svid_ttl() && !m.federates_with() && !m.admin() && !m.downstream() &&
                                  !m.expires_at() && !m.dns_names() && !m.revision_number() &&
                                  !m.store_svid() && !m.jwt_svid_ttl() && !m.hint() && !m.created_at() &&
                                  !m.additional_attributes();
      {
        std::lock_guard l(impl_->mu_);
        ++impl_->stats_.EntryLists;
        // Set before the caller is checked, so it describes the last request received, even a
        // refused one.
        impl_->stats_.LastMaskSPIFFEIDOnly = only_spiffe_id;
      }
      std::string agent_id;
      if (auto s = impl_->callerAgent(ctx, &agent_id); !s.ok()) return s;
      if (auto f = impl_->faultFor(SpireCall::kGetAuthorizedEntries)) return *f;
      std::lock_guard l(impl_->mu_);
      for (const auto& e : impl_->authorizedLocked(agent_id)) {
        auto* out = resp->add_entries();
        out->set_id(e.ID);
        // A request without a mask gets both IDs. The entry id above is filled in whatever the
        // mask says.
        if ((!req->has_output_mask() || m.spiffe_id()) && !e.SPIFFEID.empty()) {
          auto [td, path] = splitID(e.SPIFFEID);
          out->mutable_spiffe_id()->set_trust_domain(td);
          out->mutable_spiffe_id()->set_path(path);
        }
        if ((!req->has_output_mask() || m.parent_id()) && !e.ParentID.empty()) {
          auto [td, path] = splitID(e.ParentID);
          out->mutable_parent_id()->set_trust_domain(td);
          out->mutable_parent_id()->set_path(path);
        }
      }
      return grpc::Status::OK;
    }

   private:
    Impl* impl_;
  };

  // ---- SVID ----
  class SVIDService final : public svidpb::SVID::Service {
   public:
    explicit SVIDService(Impl* impl) : impl_(impl) {}
    grpc::Status BatchNewX509SVID(grpc::ServerContext* ctx, const svidpb::BatchNewX509SVIDRequest* req,
                                  svidpb::BatchNewX509SVIDResponse* resp) override {
      return impl_->mint(ctx, req, resp);
    }
    grpc::Status NewJWTSVID(grpc::ServerContext* ctx, const svidpb::NewJWTSVIDRequest* req,
                            svidpb::NewJWTSVIDResponse* resp) override {
      return impl_->mintJWT(ctx, req, resp);
    }

   private:
    Impl* impl_;
  };

  grpc::Status mint(grpc::ServerContext* ctx, const svidpb::BatchNewX509SVIDRequest* req,
                    svidpb::BatchNewX509SVIDResponse* resp) {
    {
      std::lock_guard l(mu_);
      std::vector<std::string> ids;
      for (const auto& p : req->params()) ids.push_back(p.entry_id());
      // One list for each call, in request order and with repeated ids kept, recorded before the
      // caller is checked.
      stats_.MintBatches.push_back(std::move(ids));
    }
    std::string agent_id;
    if (auto s = callerAgent(ctx, &agent_id); !s.ok()) return s;
    if (auto f = faultFor(SpireCall::kBatchNewX509SVID)) return *f;
    std::vector<SpireEntry> authorized;
    std::map<std::string, std::pair<int, std::string>, std::less<>> faults;
    std::vector<std::string> empty;
    std::chrono::seconds ttl;
    int delta;
    {
      // Everything needed is copied and the lock released before the loop, because issue locks mu_
      // again. It also means that one batch sees one set of entries and faults.
      std::lock_guard l(mu_);
      authorized = authorizedLocked(agent_id);
      faults = entry_faults_;
      empty = empty_results_;
      ttl = svid_ttl_;
      delta = result_delta_;
    }
    for (const auto& p : req->params()) {
      // The result is added before any check, so results line up with the request by position even
      // when an entry fails.
      auto* result = resp->add_results();
      auto fail = [&](int code, const std::string& message) {
        result->mutable_status()->set_code(code);
        result->mutable_status()->set_message(message);
      };
      const SpireEntry* entry = nullptr;
      for (const auto& e : authorized) {
        // Points into the local copy, which does not change during the loop. An unknown id and an
        // entry of another agent both end as NOT_FOUND.
        if (e.ID == p.entry_id()) entry = &e;
      }
      if (!entry) {
        fail(grpc::StatusCode::NOT_FOUND, "entry not found or not authorized");
        continue;
      }
      // Leaves a result with neither status text nor SVID. This comes before the entry faults, so
      // it wins when both are set for one id.
      if (std::find(empty.begin(), empty.end(), p.entry_id()) != empty.end()) continue;
      if (auto f = faults.find(p.entry_id()); f != faults.end()) {
        fail(f->second.first, f->second.second);
        continue;
      }
      auto key = csrKey(p.csr());
      if (!key) {
        fail(grpc::StatusCode::INVALID_ARGUMENT, "failed to parse CSR: " + key.error().message());
        continue;
      }
      auto svid = issue(key->get(), entry->SPIFFEID, ttl);
      if (!svid) {
        fail(grpc::StatusCode::INTERNAL, svid.error().message());
        continue;
      }
      result->mutable_status()->set_code(0);
      result->mutable_status()->set_message("OK");
      fillSVID(result->mutable_svid(), *svid, entry->SPIFFEID);
    }
    // With 3 results, a delta of -1 leaves 2 and -5 leaves none. A delta of 2 gives 5, where the
    // added ones say "OK" with the default code 0 but hold no SVID.
    for (; delta < 0 && resp->results_size() > 0; ++delta) resp->mutable_results()->RemoveLast();
    for (; delta > 0; --delta) resp->add_results()->mutable_status()->set_message("OK");
    return grpc::Status::OK;
  }

  grpc::Status mintJWT(grpc::ServerContext* ctx, const svidpb::NewJWTSVIDRequest* req,
                       svidpb::NewJWTSVIDResponse* resp) {
    {
      std::lock_guard l(mu_);
      ++stats_.JWTs;
    }
    std::string agent_id;
    if (auto s = callerAgent(ctx, &agent_id); !s.ok()) return s;
    if (auto f = faultFor(SpireCall::kNewJWTSVID)) return *f;
    if (req->audience().empty()) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "invalid argument: at least one audience is required"};
    }
    std::string spiffe_id;
    std::chrono::seconds ttl;
    {
      std::lock_guard l(mu_);
      for (const auto& e : authorizedLocked(agent_id)) {
        // An entry with an empty SPIFFE ID ends up as not found, since the empty string also
        // stands for "no match" below.
        if (e.ID == req->entry_id()) spiffe_id = e.SPIFFEID;
      }
      ttl = jwt_ttl_;
    }
    if (spiffe_id.empty()) return {grpc::StatusCode::NOT_FOUND, "entry not found or not authorized"};
    // Read once, so the token's claims and the times in the response agree. With the default
    // lifetime of 300 seconds, exp is iat + 300.
    const int64_t iat = unixNow();
    json::Value claims = json::Value::object();
    // The audience is an array even when there is only one.
    json::Value aud = json::Value::array();
    for (const auto& a : req->audience()) aud.push_back(a);
    claims["aud"] = aud;
    claims["exp"] = iat + ttl.count();
    claims["iat"] = iat;
    claims["sub"] = spiffe_id;
    auto token = signES256(jwt_key_.get(), jwt_kid_, claims);
    if (!token) return {grpc::StatusCode::INTERNAL, token.error().message()};
    auto* svid = resp->mutable_svid();
    svid->set_token(*token);
    auto [td, path] = splitID(spiffe_id);
    svid->mutable_id()->set_trust_domain(td);
    svid->mutable_id()->set_path(path);
    svid->set_issued_at(iat);
    svid->set_expires_at(iat + ttl.count());
    return grpc::Status::OK;
  }

  // gRPC keeps pointers to these services. They are destroyed before server_, being declared after
  // it, so the server must have been shut down by then, which ~SpireServer does through Stop.
  AgentService agent_;
  BundleService bundle_;
  EntryService entry_;
  SVIDService svid_;
};

base::Result<void> SpireServer::Impl::Init(const Options& o) {
  agent_ttl_ = o.AgentTTL;
  svid_ttl_ = o.SVIDTTL;
  jwt_ttl_ = o.JWTTTL;
  machine_pool_ = tlsutil::Pool(o.MachineCAs);
  auto ca_key = newKey();
  if (!ca_key) return ca_key.error();
  ca_key_ = *ca_key;
  // A self-signed root, valid for 30 days. Its ID is the bare trust domain without a path.
  auto ca = makeCert(ca_key_.get(), "spiffe://" + o.TrustDomain, std::chrono::hours(24 * 30), true, nullptr,
                     nullptr);
  if (!ca) return ca.error();
  // Must be set before issue is called, which takes the issuer name and key identifier from it.
  owner_->ca_cert_ = *ca;
  auto jwt = newKey();
  if (!jwt) return jwt.error();
  jwt_key_ = *jwt;
  // 16 random bytes give a key id of 32 hex digits. It goes into each token's header and into the
  // bundle, where a verifier looks up the key by it.
  jwt_kid_ = hex(randomBytes(16));
  return base::Ok();
}

base::Result<void> SpireServer::Impl::Serve(const tlsutil::Cert& server_cert, const tlsutil::Key& server_key) {
  using grpc::experimental::IdentityKeyCertPair;
  tlsutil::Certificate identity{{server_cert}, server_key};
  // The root that client certificates are checked against is the server's own CA, which signed the
  // agent SVIDs. Machine certificates arrive inside the attestation data and are checked there.
  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      tlsutil::CertPEM(owner_->ca_cert_.get()),
      std::vector<IdentityKeyCertPair>{{tlsutil::KeyPEM(server_key.get()), tlsutil::ChainPEM(identity)}});
  grpc::experimental::TlsServerCredentialsOptions opts(provider);
  opts.watch_root_certs();
  opts.watch_identity_key_cert_pairs();
  // A client certificate is checked against the CA when one is sent; AttestAgent runs without one.
  opts.set_cert_request_type(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY);
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free one, and gRPC writes the choice to port_ when the server
  // starts.
  builder.AddListeningPort("127.0.0.1:0", grpc::experimental::TlsServerCredentials(opts), &port_);
  builder.RegisterService(&agent_);
  builder.RegisterService(&bundle_);
  builder.RegisterService(&entry_);
  builder.RegisterService(&svid_);
  server_ = builder.BuildAndStart();
  // A failed bind can show as a port that is still 0, so both are checked.
  if (!server_ || port_ == 0) return base::Error("standin: SPIRE server did not start");
  return base::Ok();
}

void SpireServer::Impl::Stop() {
  {
    std::lock_guard l(mu_);
    // Only the first call does the work; a later one returns at once, even if the first is still
    // waiting.
    if (stopping_) return;
    stopping_ = true;
  }
  // Wakes attestations that are held open on purpose, so that Wait below does not hang on them.
  cv_.notify_all();
  // Null when Start failed before Serve; the destructor still comes through here.
  if (server_) {
    // A deadline of now cancels calls in progress instead of letting them finish. Wait then
    // returns once their handlers are done.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
}

// ---------------------------------------------------------------------------------------------------------------

SpireServer::SpireServer(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>(this)) {}

SpireServer::~SpireServer() { Stop(); }

base::Result<std::unique_ptr<SpireServer>> SpireServer::Start(Options options) {
  spire::SilenceGRPCLogs();
  // From here on an early return destroys s, whose destructor calls Stop.
  std::unique_ptr<SpireServer> s(new SpireServer(std::move(options)));
  if (auto r = s->impl_->Init(s->options_); !r) return r.error();
  auto key = newKey();
  if (!key) return key.error();
  // Goes through issue like the SVIDs, so clients can verify the server with the same CA they find
  // in the bundle.
  auto cert = s->impl_->issue(key->get(), "spiffe://" + s->options_.TrustDomain + "/spire/server",
                              std::chrono::hours(24));
  if (!cert) return cert.error();
  if (auto r = s->impl_->Serve(*cert, *key); !r) return r.error();
  return s;
}

void SpireServer::Stop() { impl_->Stop(); }

std::string SpireServer::Addr() const { return "127.0.0.1:" + std::to_string(impl_->port_); }

spiffe::BundlePtr SpireServer::Bundle() const {
  auto b = std::make_shared<spiffe::Bundle>();
  b->TrustDomain = options_.TrustDomain;
  b->X509Authorities.push_back(ca_cert_);
  // Only the public half goes into the bundle. It needs no lock, as the key is fixed after Init;
  // if the conversion fails, the bundle has no JWT authority.
  auto pub = publicOnly(impl_->jwt_key_.get());
  std::lock_guard l(impl_->mu_);
  for (const auto& r : impl_->extra_roots_) b->X509Authorities.push_back(r);
  if (pub) b->JWTAuthorities.push_back(spiffe::JWTKey{impl_->jwt_kid_, *pub});
  b->RefreshHint = std::chrono::seconds(300);
  b->Sequence = impl_->sequence_;
  return b;
}

std::string SpireServer::AgentIDFor(const X509* machine_cert, std::string_view trust_domain) {
  if (auto names = machine::NamesFromCert(machine_cert)) {
    // The server's trust domain replaces the one read from the certificate, so the ID fits this
    // server.
    names->TrustDomain = std::string(trust_domain);
    return names->AgentID();
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A certificate without machine names gets an ID from its SHA-1 fingerprint: 20 bytes, so 40 hex
  // digits after the last slash.
  X509_digest(machine_cert, EVP_sha1(), md, &n);
  return "spiffe://" + std::string(trust_domain) + "/spire/agent/x509pop/" +
         hex(std::string_view(reinterpret_cast<char*>(md), n));
}

void SpireServer::AddEntry(SpireEntry entry) {
  std::lock_guard l(impl_->mu_);
  for (auto& e : impl_->entries_) {
    // An entry with the same id is replaced in place, so ids stay unique and the order of the list
    // does not change.
    if (e.ID == entry.ID) {
      e = std::move(entry);
      return;
    }
  }
  impl_->entries_.push_back(std::move(entry));
}

bool SpireServer::RemoveEntry(std::string_view id) {
  std::lock_guard l(impl_->mu_);
  // True when an entry was removed, false when the id was not known.
  return std::erase_if(impl_->entries_, [&](const SpireEntry& e) { return e.ID == id; }) > 0;
}

std::vector<SpireEntry> SpireServer::Entries() const {
  std::lock_guard l(impl_->mu_);
  return impl_->entries_;
}

void SpireServer::FailCall(SpireCall call, grpc::Status status) {
  std::lock_guard l(impl_->mu_);
  // An OK status clears the fault, so that call works normally again.
  if (status.ok()) {
    impl_->call_faults_.erase(call);
  } else {
    impl_->call_faults_.insert_or_assign(call, std::move(status));
  }
}

void SpireServer::FailEntry(const std::string& entry_id, int code, std::string message) {
  std::lock_guard l(impl_->mu_);
  // Code 0 clears the entry's fault.
  if (code == 0) {
    impl_->entry_faults_.erase(entry_id);
  } else {
    impl_->entry_faults_[entry_id] = {code, std::move(message)};
  }
}

void SpireServer::SetResultCountDelta(int delta) {
  std::lock_guard l(impl_->mu_);
  impl_->result_delta_ = delta;
}

void SpireServer::SetSilent(bool silent) {
  std::lock_guard l(impl_->mu_);
  impl_->silent_ = silent;
}

void SpireServer::SetEndWithoutResult(bool end) {
  std::lock_guard l(impl_->mu_);
  impl_->end_without_result_ = end;
}

void SpireServer::SetHoldAfterResult(bool hold) {
  {
    std::lock_guard l(impl_->mu_);
    impl_->hold_after_result_ = hold;
  }
  // Lets streams held in attest notice at once that they may end.
  impl_->cv_.notify_all();
}

void SpireServer::SetChallengeCount(int count) {
  std::lock_guard l(impl_->mu_);
  impl_->challenges_ = count;
}

void SpireServer::SetChallengeOverride(std::optional<std::string> challenge) {
  std::lock_guard l(impl_->mu_);
  impl_->challenge_override_ = std::move(challenge);
}

void SpireServer::SetEmptyResult(const std::string& entry_id, bool empty) {
  std::lock_guard l(impl_->mu_);
  // Removing the id first keeps it in the list at most once, so setting it twice and clearing it
  // once works.
  std::erase(impl_->empty_results_, entry_id);
  if (empty) impl_->empty_results_.push_back(entry_id);
}

void SpireServer::SetForeignKey(bool foreign) {
  std::lock_guard l(impl_->mu_);
  impl_->foreign_key_ = foreign;
}

void SpireServer::SetAgentTTL(std::chrono::seconds ttl) {
  std::lock_guard l(impl_->mu_);
  // Applies to attestations and renewals that read it from now on; SVIDs already issued keep their
  // expiry.
  impl_->agent_ttl_ = ttl;
}

void SpireServer::SetSVIDTTL(std::chrono::seconds ttl) {
  std::lock_guard l(impl_->mu_);
  impl_->svid_ttl_ = ttl;
}

void SpireServer::BumpSequence() {
  std::lock_guard l(impl_->mu_);
  // Gives the bundle a new number with unchanged content.
  ++impl_->sequence_;
}

void SpireServer::AddRoot(tlsutil::Cert root) {
  std::lock_guard l(impl_->mu_);
  impl_->extra_roots_.push_back(std::move(root));
  // Raised under the same lock as the new root, so a client that compares numbers sees that the
  // bundle changed. The root is only published: the TLS set-up made in Serve still checks clients
  // against the server's own CA.
  ++impl_->sequence_;
}

void SpireServer::ForgetAgents() {
  std::lock_guard l(impl_->mu_);
  // Agents keep certificates that pass TLS, but callerAgent refuses them with PERMISSION_DENIED
  // until they attest again.
  impl_->agents_.clear();
}

SpireStats SpireServer::Stats() const {
  std::lock_guard l(impl_->mu_);
  return impl_->stats_;
}

// ---------------------------------------------------------------------------------------------------------------

base::Result<machine::Credential> MachineCredential(const devkit::CA& ca, const machine::Names& names,
                                                    devkit::CertTemplate tmpl) {
  // Replaces any URIs in the template, so the certificate and the names stored in the credential
  // agree.
  tmpl.URIs = names.URIs();
  auto issued = ca.Issue(std::move(tmpl));
  if (!issued) return issued.error();
  machine::Credential c;
  c.Cert = issued->Chain.front();
  c.Chain = issued->Chain;
  c.Key = issued->Key;
  c.Names = names;
  return c;
}

base::Result<SpireTestbed> SpireTestbed::Make(std::string trust_domain) {
  auto ca = devkit::CA::Make(std::chrono::system_clock::now(), "Machine CA");
  if (!ca) return ca.error();
  machine::Names names{trust_domain, "acme", "p1", "m1"};
  auto cred = MachineCredential(*ca, names);
  if (!cred) return cred.error();
  SpireServer::Options o;
  o.TrustDomain = trust_domain;
  // The server trusts the same CA that issued the credential above, so that machine can attest.
  o.MachineCAs = {ca->cert()};
  auto server = SpireServer::Start(std::move(o));
  if (!server) return server.error();
  return SpireTestbed{std::move(*ca), std::move(names), std::move(*cred), std::move(*server)};
}

void SpireTestbed::AddEntry(std::string id, std::string_view path) const {
  // The parent is the testbed's own agent, so the entry is authorized for it. The path needs its
  // leading slash, as it is appended directly to the trust domain.
  Server->AddEntry(SpireEntry{std::move(id), "spiffe://" + Names.TrustDomain + std::string(path), AgentID()});
}

}  // namespace mervok::standin
