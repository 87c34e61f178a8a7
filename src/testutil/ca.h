// testutil/ca.h: the certificate authority of devkit/ca.h for tests, and the JWTs and PEM files tests build.
//
// A failure of the set-up is a bug of the test, so CA, NewKey and the signers here throw std::runtime_error
// with the error's message instead of returning it. Thread-safe: a CA is immutable once made.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "devkit/ca.h"
#include "tlsutil/tlsutil.h"

namespace mervok::testutil {

using devkit::CertsPEM;
using devkit::CertTemplate;
using devkit::EKU;
using devkit::KeyType;
using devkit::SysTime;

// devkit::NewKey, throwing.
tlsutil::Key NewKey(KeyType type);

// devkit::CA whose making and issuing throw.
class CA : public devkit::CA {
 public:
  // A self-signed root valid from now-1h to now+10 days, or as `tmpl` says (is_ca forced on).
  explicit CA(SysTime now, std::string name = "Test Root CA");
  CA(SysTime now, CertTemplate tmpl);
  explicit CA(devkit::CA ca) : devkit::CA(std::move(ca)) {}

  CA Intermediate(std::string name = "Test Intermediate CA") const;
  CA Intermediate(CertTemplate tmpl) const;
  tlsutil::Certificate Issue(CertTemplate tmpl) const;
  tlsutil::Certificate Leaf(std::string uri) const;
  tlsutil::CertificatePtr LeafPtr(std::string uri) const;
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
std::string KeyPEMSEC1(const EVP_PKEY* key);
void WriteCertsPEM(const std::filesystem::path& path, const std::vector<tlsutil::Cert>& certs);
void WriteKeyPEM(const std::filesystem::path& path, const EVP_PKEY* key, bool sec1 = false);

}  // namespace mervok::testutil
