#include "testutil/ca.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <array>
#include <mutex>
#include <stdexcept>

#include "testutil/testutil.h"

namespace mervok::testutil {

namespace {

using tlsutil::Free;
using BNPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using ECSigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;
void freeGeneralNames(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Free<freeGeneralNames>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;

[[noreturn]] void fail(std::string_view what) { throw std::runtime_error(tlsutil::OpenSSLError(what).message()); }

void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

tlsutil::Key makeKey(KeyType type) {
  EVP_PKEY* k = nullptr;
  switch (type) {
    case KeyType::kP256: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case KeyType::kP384: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    case KeyType::kP521: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"); break;
    case KeyType::kRSA2048: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); break;
  }
  check(k != nullptr, "keygen");
  return tlsutil::ShareKey(tlsutil::PKeyPtr(k));
}

void setTime(ASN1_TIME* t, SysTime at) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  check(ASN1_TIME_set(t, static_cast<time_t>(secs)) != nullptr, "time");
}

const EVP_MD* digestFor(EVP_PKEY* signer) {
  if (EVP_PKEY_is_a(signer, "EC")) {
    const int bits = EVP_PKEY_get_bits(signer);
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
  }
  return EVP_sha256();
}

X509_NAME* nameOf(const std::string& cn) {
  X509_NAME* n = X509_NAME_new();
  if (!cn.empty()) {
    check(X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                     static_cast<int>(cn.size()), -1, 0) == 1,
          "name");
  }
  return n;
}

tlsutil::Cert makeCert(SysTime now, const CertTemplate& tmpl, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key) {
  tlsutil::X509Ptr x(X509_new());
  check(X509_set_version(x.get(), X509_VERSION_3) == 1, "version");

  BNPtr serial(BN_new());
  if (tmpl.serial_hex.empty()) {
    check(BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
    if (BN_is_zero(serial.get())) BN_one(serial.get());
  } else {
    BIGNUM* raw = nullptr;
    check(BN_hex2bn(&raw, tmpl.serial_hex.c_str()) > 0, "serial");
    serial.reset(raw);
  }
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) != nullptr, "serial");

  std::unique_ptr<X509_NAME, Free<X509_NAME_free>> subject(nameOf(tmpl.common_name));
  check(X509_set_subject_name(x.get(), subject.get()) == 1, "subject");
  check(X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject.get()) == 1,
        "issuer");
  setTime(X509_getm_notBefore(x.get()), now + tmpl.not_before);
  setTime(X509_getm_notAfter(x.get()), now + tmpl.not_after);
  check(X509_set_pubkey(x.get(), subject_key) == 1, "pubkey");

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    check(ext != nullptr, "extension");
    check(X509_add_ext(x.get(), ext.get(), -1) == 1, "add extension");
  };
  if (tmpl.is_ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_key_usage, EVP_PKEY_is_a(subject_key, "RSA") ? "critical,digitalSignature,keyEncipherment"
                                                         : "critical,digitalSignature,keyAgreement");
  }
  switch (tmpl.eku) {
    case EKU::kNone: break;
    case EKU::kServerAuth: add(NID_ext_key_usage, "serverAuth"); break;
    case EKU::kClientAuth: add(NID_ext_key_usage, "clientAuth"); break;
    case EKU::kBoth: add(NID_ext_key_usage, "serverAuth,clientAuth"); break;
  }
  add(NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add(NID_authority_key_identifier, "keyid:always");

  if (!tmpl.uris.empty() || !tmpl.dns.empty() || !tmpl.ips.empty()) {
    // Built by hand rather than from a config string, so URIs with commas or escapes go in unchanged.
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    auto push = [&](int type, const std::string& v) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, v.data(), static_cast<int>(v.size()));
      GENERAL_NAME_set0_value(g, type, s);
      sk_GENERAL_NAME_push(names.get(), g);
    };
    for (const auto& d : tmpl.dns) push(GEN_DNS, d);
    for (const auto& u : tmpl.uris) push(GEN_URI, u);
    for (const auto& ip : tmpl.ips) {
      ASN1_OCTET_STRING* addr = a2i_IPADDRESS(ip.c_str());
      check(addr != nullptr, "ip address " + ip);
      GENERAL_NAME* g = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(g, GEN_IPADD, addr);
      sk_GENERAL_NAME_push(names.get(), g);
    }
    // Critical when the subject is empty, as RFC 5280 asks.
    check(X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), tmpl.common_name.empty() ? 1 : 0,
                            X509V3_ADD_DEFAULT) == 1,
          "san");
  }

  EVP_PKEY* signer = issuer_key != nullptr ? issuer_key : subject_key;
  check(X509_sign(x.get(), signer, digestFor(signer)) > 0, "sign");
  return tlsutil::ShareCert(std::move(x));
}

CertTemplate caSpec(std::string name) {
  CertTemplate s;
  s.common_name = std::move(name);
  s.is_ca = true;
  s.eku = EKU::kNone;
  s.not_after = std::chrono::hours(24 * 10);
  return s;
}

const EVP_MD* jwsDigest(std::string_view alg) {
  const std::string_view bits = alg.size() == 5 ? alg.substr(2) : std::string_view();
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  throw std::runtime_error("unknown JWS algorithm " + std::string(alg));
}

std::string base64With(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = b[i] << 16;
    if (rest == 2) v |= b[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

}  // namespace

tlsutil::Key NewKey(KeyType type) {
  if (type != KeyType::kRSA2048) return makeKey(type);
  static std::mutex mu;
  static std::array<tlsutil::Key, 4> cache;  // guarded by mu
  static size_t next = 0;                     // guarded by mu
  std::lock_guard l(mu);
  auto& slot = cache[next++ % cache.size()];
  if (!slot) slot = makeKey(type);
  return slot;
}

CA::CA(SysTime now, std::string name) : CA(now, caSpec(std::move(name))) {}

CA::CA(SysTime now, CertTemplate tmpl) : now_(now) {
  tmpl.is_ca = true;
  key_ = tmpl.key ? tmpl.key : NewKey(tmpl.key_type);
  cert_ = makeCert(now, tmpl, key_.get(), nullptr, nullptr);
  chain_ = {cert_};
}

CA CA::Intermediate(std::string name) const { return Intermediate(caSpec(std::move(name))); }

CA CA::Intermediate(CertTemplate tmpl) const {
  tmpl.is_ca = true;
  tlsutil::Key key = tmpl.key ? tmpl.key : NewKey(tmpl.key_type);
  tlsutil::Cert cert = makeCert(now_, tmpl, key.get(), cert_.get(), key_.get());
  std::vector<tlsutil::Cert> chain{cert};
  chain.insert(chain.end(), chain_.begin(), chain_.end());
  return CA(now_, std::move(cert), std::move(key), std::move(chain));
}

tlsutil::Certificate CA::Issue(CertTemplate tmpl) const {
  tlsutil::Certificate out;
  out.key = tmpl.key ? tmpl.key : NewKey(tmpl.key_type);
  out.chain.push_back(makeCert(now_, tmpl, out.key.get(), cert_.get(), key_.get()));
  out.chain.insert(out.chain.end(), chain_.begin(), chain_.end() - 1);  // the root is not sent
  return out;
}

tlsutil::Certificate CA::Leaf(std::string uri) const {
  CertTemplate s;
  s.uris = {std::move(uri)};
  return Issue(std::move(s));
}

tlsutil::CertificatePtr CA::LeafPtr(std::string uri) const {
  return std::make_shared<const tlsutil::Certificate>(Leaf(std::move(uri)));
}

tlsutil::Pool CA::Pool() const { return tlsutil::Pool({root()}); }

tlsutil::PoolPtr CA::PoolPtr() const { return std::make_shared<const tlsutil::Pool>(Pool()); }

std::string Base64(std::string_view bytes) {
  return base64With(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string Base64URL(std::string_view bytes) {
  return base64With(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::string JWSSignature(std::string_view alg, EVP_PKEY* key, std::string_view signing_input, bool pad_ec) {
  const EVP_MD* md = jwsDigest(alg);
  MDCtxPtr mctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  check(EVP_DigestSignInit(mctx.get(), &pctx, md, nullptr, key) == 1, "sign init");
  if (alg.starts_with("PS")) {
    check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1, "pss");
    check(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1, "pss salt");
  } else if (alg.starts_with("RS")) {
    check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1, "pkcs1");
  } else if (!alg.starts_with("ES")) {
    throw std::runtime_error("unknown JWS algorithm " + std::string(alg));
  }
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(signing_input.data());
  check(EVP_DigestSign(mctx.get(), nullptr, &len, in, signing_input.size()) == 1, "sign");
  std::string sig(len, '\0');
  check(EVP_DigestSign(mctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, signing_input.size()) == 1,
        "sign");
  sig.resize(len);
  if (!alg.starts_with("ES")) return sig;

  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECSigPtr ec(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  check(ec != nullptr, "ecdsa signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(ec.get(), &r, &s);
  const int size = (EVP_PKEY_get_bits(key) + 7) / 8;
  auto bytes = [&](const BIGNUM* n) {
    std::string out(pad_ec ? static_cast<size_t>(size) : static_cast<size_t>(BN_num_bytes(n)), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (pad_ec) {
      BN_bn2binpad(n, o, size);
    } else {
      BN_bn2bin(n, o);
    }
    return out;
  };
  return bytes(r) + bytes(s);
}

std::string SignJWT(std::string_view alg, EVP_PKEY* key, std::string_view header_json, std::string_view claims_json) {
  const std::string input = Base64URL(header_json) + "." + Base64URL(claims_json);
  return input + "." + Base64URL(JWSSignature(alg, key, input));
}

std::string CertsPEM(const std::vector<tlsutil::Cert>& certs) {
  std::string out;
  for (const auto& c : certs) out += tlsutil::CertPEM(c.get());
  return out;
}

std::string KeyPEMSEC1(const EVP_PKEY* key) {
  tlsutil::BIOPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "pem");
  return bioText(bio.get());
}

void WriteCertsPEM(const std::filesystem::path& path, const std::vector<tlsutil::Cert>& certs) {
  WriteAll(path, CertsPEM(certs), 0644);
}

void WriteKeyPEM(const std::filesystem::path& path, const EVP_PKEY* key, bool sec1) {
  WriteAll(path, sec1 ? KeyPEMSEC1(key) : tlsutil::KeyPEM(key), 0600);
}

}  // namespace mervok::testutil
