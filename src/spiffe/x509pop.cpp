/*
 * Produces what a node sends to prove that it holds its machine key, and the key and request for a
 * new SVID. To answer a challenge, the server's nonce is extracted from the JSON, joined with a
 * fresh one, hashed and signed, and the DER signature is split into its two integers for the
 * reply. OpenSSL objects are held by owning pointers, so early returns release them.
 */
#include "spiffe/x509pop.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "json/json.h"
#include "machine/machine.h"

namespace mervok::spiffe {
namespace {

using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, tlsutil::Free<EVP_PKEY_CTX_free>>;
using ECDSASigPtr = std::unique_ptr<ECDSA_SIG, tlsutil::Free<ECDSA_SIG_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, tlsutil::Free<X509_REQ_free>>;

// Applies to both nonces: the length demanded of the challenge and the length generated for the
// answer.
constexpr size_t kNonceSize = 32;

// Prefixes the message and keeps the cause, so callers can match the kind and still reach the
// decoder's error.
base::Error challengeError(const base::Error& cause) {
  return base::Error(std::string(ErrChallenge.Text) + ": " + cause.message(), ErrChallenge, cause);
}

// The challenge's nonce; empty when the challenge names no ECDSA nonce.
base::Result<std::string> challengeNonce(std::string_view challenge) {
  auto v = json::Parse(challenge);
  if (!v) return challengeError(v.error());
  std::string nonce;
  // A null document, like an absent or null member below, is not a decoding error: it gives an
  // empty nonce, which RespondX509pop then refuses by its length.
  if (v->is_null()) return nonce;
  if (!v->is_object()) return challengeError(json::TypeError(*v, "challenge", "object"));
  const json::Value* ecdsa = json::Member(*v, "ecdsa_signature");
  if (!ecdsa || ecdsa->is_null()) return nonce;
  if (!ecdsa->is_object()) return challengeError(json::TypeError(*ecdsa, "ecdsa_signature", "object"));
  if (auto r = json::GetBytes(*ecdsa, "nonce", nonce); !r) return challengeError(r.error());
  return nonce;
}

// BN_num_bytes gives the minimal length, so an integer with a zero top byte comes out shorter: a
// 256-bit value below 2^248 takes at most 31 bytes, not 32.
std::string bnBytes(const BIGNUM* bn) {
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace

std::string x509popPayload(const std::vector<tlsutil::Cert>& chain) {
  json::Value certs = json::Value::array();
  for (const auto& c : chain) certs.push_back(json::Base64(tlsutil::CertDER(c.get())));
  json::Value doc = json::Value::object();
  doc["certificates"] = std::move(certs);
  return json::Marshal(doc);
}

// Nothing marks where one nonce ends, so the split is fixed only by their lengths; RespondX509pop
// passes 32 bytes each, 64 in all. Swapping the two would change the digest and the signature
// would not verify.
std::string CombineNonces(std::string_view challenge_nonce, std::string_view response_nonce) {
  const std::string both = std::string(challenge_nonce) + std::string(response_nonce);
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(both.data()), both.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

base::Result<std::string> RespondX509pop(const tlsutil::Key& machine_key, std::string_view challenge) {
  auto nonce = challengeNonce(challenge);
  if (!nonce) return nonce.error();
  if (nonce->size() != kNonceSize) return base::Error(ErrNotECDSAChallenge);

  std::string ours(kNonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(ours.data()), static_cast<int>(ours.size())) != 1) {
    return tlsutil::OpenSSLError("spire: random nonce");
  }
  const std::string digest = CombineNonces(*nonce, ours);

  // The digest is the value signed: no digest is set on the context, so nothing hashes it again.
  PKeyCtxPtr ctx(machine_key ? EVP_PKEY_CTX_new(machine_key.get(), nullptr) : nullptr);
  size_t len = 0;
  const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
  // The order of the tests matters: ctx is null when there is no key, which stops the chain before
  // the key's type is read. The last call passes no buffer and only asks for the largest size the
  // signature can take.
  if (!ctx || EVP_PKEY_base_id(machine_key.get()) != EVP_PKEY_EC || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, d, digest.size()) <= 0) {
    return tlsutil::OpenSSLError("spire: sign challenge");
  }
  std::string der(len, '\0');
  // This call lowers len to the real size. A P-256 signature in DER takes up to 72 bytes but often
  // 70 or 71, so the parser below must be given len and not der.size().
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len, d, digest.size()) <= 0) {
    return tlsutil::OpenSSLError("spire: sign challenge");
  }
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets one of its own.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return tlsutil::OpenSSLError("spire: sign challenge");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig and must not be freed; sig has to outlive the two conversions
  // below.
  ECDSA_SIG_get0(sig.get(), &r, &s);

  json::Value answer = json::Value::object();
  answer["nonce"] = json::Base64(ours);
  answer["r"] = json::Base64(bnBytes(r));
  answer["s"] = json::Base64(bnBytes(s));
  json::Value doc = json::Value::object();
  doc["ecdsa_signature"] = std::move(answer);
  return json::Marshal(doc);
}

base::Result<NewCSR> newCSR() {
  auto key = machine::NewKey();
  if (!key) return key.error();
  ReqPtr req(X509_REQ_new());
  // Version 0 is how PKCS #10 encodes version 1. The public key must be set before signing,
  // because the signature covers it. X509_REQ_sign returns the signature's size, hence the test
  // against 0 rather than 1.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), key->get()) != 1 ||
      X509_REQ_sign(req.get(), key->get(), EVP_sha256()) <= 0) {
    return tlsutil::OpenSSLError("spire: certificate request");
  }
  // Starting from null makes i2d_X509_REQ allocate the buffer itself; the caller owns it and
  // releases it with OPENSSL_free once the bytes are copied.
  unsigned char* out = nullptr;
  const int len = i2d_X509_REQ(req.get(), &out);
  if (len <= 0) return tlsutil::OpenSSLError("spire: certificate request");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return NewCSR{std::move(*key), std::move(der)};
}

}  // namespace mervok::spiffe
