// testutil/ca.h: a small certificate authority for tests. It mints roots, intermediates and leaves with
// chosen URI SANs, keys, validity windows (relative to the test's `now`), serials, extended key usages and CA
// flags, and signs JWTs with each JWS algorithm the program verifies.
//
// Failures of OpenSSL here are bugs of the test set-up, so they throw std::runtime_error rather than return.
// RSA keys are slow to make, so RSA keys come from a small cache shared by all tests of the process.
// Thread-safe: a CA is immutable once made.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tlsutil/tlsutil.h"

namespace mervok::testutil {

using SysTime = std::chrono::system_clock::time_point;

enum class KeyType { kP256, kP384, kP521, kRSA2048 };

// A fresh private key. Elliptic keys are new on every call; RSA keys cycle through a cache of four, so up to
// four consecutive calls give distinct keys.
tlsutil::Key NewKey(KeyType type);

enum class EKU { kNone, kServerAuth, kClientAuth, kBoth };

// What to put in a certificate. Times are offsets from the CA's `now`.
struct CertTemplate {
  std::vector<std::string> uris;
  std::vector<std::string> dns;  // DNS SANs, rarely wanted: our peers are named by URI
  std::vector<std::string> ips;  // IP address SANs ("127.0.0.1"), for servers a client checks by address
  std::string common_name;       // empty: no subject at all
  tlsutil::Key key;              // the subject's key; null: a fresh key of `key_type`
  KeyType key_type = KeyType::kP256;
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
  std::string serial_hex;  // empty: a random positive 127-bit serial
  EKU eku = EKU::kBoth;
  bool is_ca = false;
};

class CA {
 public:
  // A self-signed root valid from now-1h to now+10 days, or as `tmpl` says (is_ca forced on).
  explicit CA(SysTime now, std::string name = "Test Root CA");
  CA(SysTime now, CertTemplate tmpl);

  // An intermediate CA signed by this one, valid from now-1h to now+10 days, or as `tmpl` says (is_ca forced).
  CA Intermediate(std::string name = "Test Intermediate CA") const;
  CA Intermediate(CertTemplate tmpl) const;

  // A certificate signed by this CA: chain = the new certificate, then this CA's chain up to (not including)
  // the root; key = the subject's private key.
  tlsutil::Certificate Issue(CertTemplate tmpl) const;
  // Shorthand: a leaf naming `uri` with the defaults of CertTemplate.
  tlsutil::Certificate Leaf(std::string uri) const;
  tlsutil::CertificatePtr LeafPtr(std::string uri) const;

  const tlsutil::Cert& cert() const { return cert_; }
  const tlsutil::Key& key() const { return key_; }
  SysTime now() const { return now_; }
  // The root at the top of this CA's chain.
  const tlsutil::Cert& root() const { return chain_.back(); }
  // A pool holding only the root.
  tlsutil::Pool Pool() const;
  tlsutil::PoolPtr PoolPtr() const;

 private:
  CA(SysTime now, tlsutil::Cert cert, tlsutil::Key key, std::vector<tlsutil::Cert> chain)
      : now_(now), cert_(std::move(cert)), key_(std::move(key)), chain_(std::move(chain)) {}

  SysTime now_;
  tlsutil::Cert cert_;
  tlsutil::Key key_;
  std::vector<tlsutil::Cert> chain_;  // this CA first, the root last
};

// Base64 (standard, padded) and base64url (unpadded), for building documents and tokens in tests.
std::string Base64(std::string_view bytes);
std::string Base64URL(std::string_view bytes);

// The JWS signature of `signing_input` with `alg` (ES256/384/512, RS256/384/512, PS256/384/512). EC
// signatures are r||s, each padded to the curve's size unless `pad_ec` is false (then without leading zero
// bytes). PS uses a salt as long as the digest.
std::string JWSSignature(std::string_view alg, EVP_PKEY* key, std::string_view signing_input, bool pad_ec = true);
// A compact JWT: base64url(header_json) "." base64url(claims_json) "." base64url(signature), the JSON texts
// used byte for byte.
std::string SignJWT(std::string_view alg, EVP_PKEY* key, std::string_view header_json, std::string_view claims_json);

// PEM texts and files: certificates in order, a key as PKCS#8 ("PRIVATE KEY") or SEC 1 ("EC PRIVATE KEY").
std::string CertsPEM(const std::vector<tlsutil::Cert>& certs);
std::string KeyPEMSEC1(const EVP_PKEY* key);
void WriteCertsPEM(const std::filesystem::path& path, const std::vector<tlsutil::Cert>& certs);
void WriteKeyPEM(const std::filesystem::path& path, const EVP_PKEY* key, bool sec1 = false);

}  // namespace mervok::testutil
