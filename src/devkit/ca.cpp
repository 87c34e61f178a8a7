/*
 * Builds X.509 certificates with OpenSSL for a small in-memory certificate authority. A template
 * goes through keyFor for its key and then through makeCert, which roots, intermediates and leaves
 * share; they differ in the issuer passed and in the template's flags. A CA keeps its chain with
 * itself first and the root last, and Intermediate, Issue and Pool depend on that order. The
 * shared mutable state is the RSA key cache in NewKey, behind its mutex.
 */
#include "devkit/ca.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <array>
#include <mutex>

namespace mervok::devkit {

namespace {

using tlsutil::Free;
using BNPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
void freeGeneralNames(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Free<freeGeneralNames>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;

base::Error fail(std::string_view what) { return tlsutil::OpenSSLError(what); }

base::Result<tlsutil::Key> makeKey(KeyType type) {
  EVP_PKEY* k = nullptr;
  switch (type) {
    case KeyType::kP256: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case KeyType::kP384: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    case KeyType::kP521: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"); break;
    // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the literal needs that
    // exact type; a plain int would be read with the wrong width.
    case KeyType::kRSA2048: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); break;
  }
  if (k == nullptr) return fail("keygen");
  return tlsutil::ShareKey(tlsutil::PKeyPtr(k));
}

bool setTime(ASN1_TIME* t, SysTime at) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return ASN1_TIME_set(t, static_cast<time_t>(secs)) != nullptr;
}

// Matches the hash to the signer's curve, not the subject's: P-256 has 256 bits and falls through
// to SHA-256, P-384 gets SHA-384 and P-521 gets SHA-512. RSA is not "EC", so 2048 bits still give
// SHA-256.
const EVP_MD* digestFor(EVP_PKEY* signer) {
  if (EVP_PKEY_is_a(signer, "EC")) {
    const int bits = EVP_PKEY_get_bits(signer);
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
  }
  return EVP_sha256();
}

base::Result<NamePtr> nameOf(const std::string& cn) {
  NamePtr n(X509_NAME_new());
  if (!n) return fail("name");
  if (!cn.empty() &&
      X509_NAME_add_entry_by_txt(n.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1) {
    return fail("name");
  }
  return n;
}

// A null `issuer` and `issuer_key` make the certificate self-signed; otherwise both must belong to
// the same CA, or the signature will not match the issuer named. Signing comes last because the
// signature covers the fields set before it.
base::Result<tlsutil::Cert> makeCert(SysTime now, const CertTemplate& tmpl, EVP_PKEY* subject_key, X509* issuer,
                                     EVP_PKEY* issuer_key) {
  tlsutil::X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return fail("version");

  BNPtr serial(BN_new());
  if (tmpl.SerialHex.empty()) {
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return fail("serial");
    if (BN_is_zero(serial.get())) BN_one(serial.get());
  } else {
    BIGNUM* raw = nullptr;
    // BN_hex2bn returns the count of digits it read, so 0 means there were none. It allocates
    // `raw`, which `serial` then owns.
    if (BN_hex2bn(&raw, tmpl.SerialHex.c_str()) <= 0) return fail("serial");
    serial.reset(raw);
  }
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) return fail("serial");

  auto subject = nameOf(tmpl.CommonName);
  if (!subject) return subject.error();
  if (X509_set_subject_name(x.get(), subject->get()) != 1) return fail("subject");
  if (X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject->get()) != 1) {
    return fail("issuer");
  }
  // With the default offsets and a `now` of 12:00, validity runs from 11:00 that day to 12:00 the
  // next.
  if (!setTime(X509_getm_notBefore(x.get()), now + tmpl.NotBefore) ||
      !setTime(X509_getm_notAfter(x.get()), now + tmpl.NotAfter)) {
    return fail("time");
  }
  if (X509_set_pubkey(x.get(), subject_key) != 1) return fail("pubkey");

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The extensions below read keys through this context: "hash" takes the subject's public key
  // from `x`, so that key must already be set, and "keyid" takes the issuer's subject key
  // identifier.
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> exts;
  if (tmpl.IsCA) {
    exts.emplace_back(NID_basic_constraints, "critical,CA:TRUE");
    exts.emplace_back(NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    exts.emplace_back(NID_basic_constraints, "critical,CA:FALSE");
    // An RSA key can encrypt a session key for its holder while an EC key can only agree on one,
    // so the usage follows the subject's key type.
    exts.emplace_back(NID_key_usage, EVP_PKEY_is_a(subject_key, "RSA") ? "critical,digitalSignature,keyEncipherment"
                                                                       : "critical,digitalSignature,keyAgreement");
  }
  switch (tmpl.EKU) {
    case EKU::kNone: break;
    case EKU::kServerAuth: exts.emplace_back(NID_ext_key_usage, "serverAuth"); break;
    case EKU::kClientAuth: exts.emplace_back(NID_ext_key_usage, "clientAuth"); break;
    case EKU::kBoth: exts.emplace_back(NID_ext_key_usage, "serverAuth,clientAuth"); break;
  }
  exts.emplace_back(NID_subject_key_identifier, "hash");
  // A root has no issuer to point to. With "always", building fails if the issuer has no key
  // identifier; certificates made here get one from the line above.
  if (issuer != nullptr) exts.emplace_back(NID_authority_key_identifier, "keyid:always");
  for (const auto& [nid, value] : exts) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    if (ext == nullptr) return fail("extension");
    if (X509_add_ext(x.get(), ext.get(), -1) != 1) return fail("add extension");
  }

  if (!tmpl.URIs.empty() || !tmpl.DNS.empty() || !tmpl.IPs.empty()) {
    // Built by hand rather than from a config string, so URIs with commas or escapes go in unchanged.
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    auto push = [&](int type, const std::string& v) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, v.data(), static_cast<int>(v.size()));
      // Ownership moves inward: `g` takes over `s`, then `names` takes over `g`, so freeing
      // `names` releases them all.
      GENERAL_NAME_set0_value(g, type, s);
      sk_GENERAL_NAME_push(names.get(), g);
    };
    for (const auto& d : tmpl.DNS) push(GEN_DNS, d);
    for (const auto& u : tmpl.URIs) push(GEN_URI, u);
    for (const auto& ip : tmpl.IPs) {
      // Gives 4 bytes for IPv4 and 16 for IPv6, the raw form a SAN holds; a host name such as
      // "localhost" gives null.
      ASN1_OCTET_STRING* addr = a2i_IPADDRESS(ip.c_str());
      if (addr == nullptr) return base::Error("ip address " + ip + ": not an IP address");
      GENERAL_NAME* g = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(g, GEN_IPADD, addr);
      sk_GENERAL_NAME_push(names.get(), g);
    }
    // Critical when the subject is empty, as RFC 5280 asks.
    if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), tmpl.CommonName.empty() ? 1 : 0,
                          X509V3_ADD_DEFAULT) != 1) {
      return fail("san");
    }
  }

  EVP_PKEY* signer = issuer_key != nullptr ? issuer_key : subject_key;
  if (X509_sign(x.get(), signer, digestFor(signer)) <= 0) return fail("sign");
  return tlsutil::ShareCert(std::move(x));
}

// Only the end of validity moves, to 240 hours; the start stays at the default of one hour before
// `now`. kNone replaces the default kBoth, so the CA carries no extended key usage.
CertTemplate caTemplate(std::string name) {
  CertTemplate s;
  s.CommonName = std::move(name);
  s.IsCA = true;
  s.EKU = EKU::kNone;
  s.NotAfter = std::chrono::hours(24 * 10);
  return s;
}

// The template's own key, else a fresh one of its type.
base::Result<tlsutil::Key> keyFor(const CertTemplate& tmpl) {
  if (tmpl.Key) return tmpl.Key;
  return NewKey(tmpl.KeyType);
}

}  // namespace

base::Result<tlsutil::Key> NewKey(KeyType type) {
  if (type != KeyType::kRSA2048) return makeKey(type);
  static std::mutex mu;
  static std::array<tlsutil::Key, 4> cache;  // guarded by mu
  static size_t next = 0;                     // guarded by mu
  std::lock_guard l(mu);
  // Calls 1 to 4 fill slots 0 to 3, and call 5 gets the key in slot 0 again. `next` moves only on
  // success, so the next call retries a failed slot. The lock is held while a key is made, so
  // other RSA callers wait.
  auto& slot = cache[next % cache.size()];
  if (!slot) {
    auto k = makeKey(type);
    if (!k) return k.error();
    slot = *k;
  }
  ++next;
  return slot;
}

base::Result<CA> CA::Make(SysTime now, std::string name) { return Make(now, caTemplate(std::move(name))); }

base::Result<CA> CA::Make(SysTime now, CertTemplate tmpl) {
  tmpl.IsCA = true;
  auto key = keyFor(tmpl);
  if (!key) return key.error();
  auto cert = makeCert(now, tmpl, key->get(), nullptr, nullptr);
  if (!cert) return cert.error();
  return CA(now, *cert, *key, {*cert});
}

base::Result<CA> CA::Intermediate(std::string name) const { return Intermediate(caTemplate(std::move(name))); }

base::Result<CA> CA::Intermediate(CertTemplate tmpl) const {
  tmpl.IsCA = true;
  auto key = keyFor(tmpl);
  if (!key) return key.error();
  auto cert = makeCert(now_, tmpl, key->get(), cert_.get(), key_.get());
  if (!cert) return cert.error();
  std::vector<tlsutil::Cert> chain{*cert};
  // A child of the root gets [child, root], and a child of that one [grandchild, child, root], so
  // the root stays last.
  chain.insert(chain.end(), chain_.begin(), chain_.end());
  return CA(now_, std::move(*cert), std::move(*key), std::move(chain));
}

base::Result<tlsutil::Certificate> CA::Issue(CertTemplate tmpl) const {
  auto key = keyFor(tmpl);
  if (!key) return key.error();
  auto cert = makeCert(now_, tmpl, key->get(), cert_.get(), key_.get());
  if (!cert) return cert.error();
  tlsutil::Certificate out;
  out.Key = std::move(*key);
  out.Chain.push_back(std::move(*cert));
  // `chain_` holds at least the CA itself, so end() - 1 is valid. Under a root this adds nothing;
  // under an intermediate with [mid, root] it adds mid.
  out.Chain.insert(out.Chain.end(), chain_.begin(), chain_.end() - 1);  // the root is not sent
  return out;
}

base::Result<tlsutil::Certificate> CA::Leaf(std::string uri) const {
  CertTemplate s;
  s.URIs = {std::move(uri)};
  return Issue(std::move(s));
}

base::Result<tlsutil::CertificatePtr> CA::LeafPtr(std::string uri) const {
  auto leaf = Leaf(std::move(uri));
  if (!leaf) return leaf.error();
  return std::make_shared<const tlsutil::Certificate>(std::move(*leaf));
}

// Intermediates are not in the pool, so a verifier must be handed them from the leaf's chain.
tlsutil::Pool CA::Pool() const { return tlsutil::Pool({root()}); }

tlsutil::PoolPtr CA::PoolPtr() const { return std::make_shared<const tlsutil::Pool>(Pool()); }

std::string CertsPEM(const std::vector<tlsutil::Cert>& certs) {
  std::string out;
  for (const auto& c : certs) out += tlsutil::CertPEM(c.get());
  return out;
}

}  // namespace mervok::devkit
