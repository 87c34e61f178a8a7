// Certificates and keys made on the spot for the spire tests.
#pragma once

#include <openssl/x509v3.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tlsutil/tlsutil.h"

namespace mervok::spire::testcerts {

// "P-256", "P-384", "P-521", "RSA" (2048 bits) or "ED25519".
inline tlsutil::Key NewKey(const std::string& kind) {
  EVP_PKEY* k = nullptr;
  // The last argument is variadic: OpenSSL reads a size_t for RSA and a C string for EC, so a
  // plain int 2048 would have the wrong type.
  if (kind == "RSA") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  } else if (kind == "ED25519") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else {
    // Every other kind is passed on as a curve name. An unknown one produces a null key, which the
    // check below reports with the name.
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.c_str());
  }
  EXPECT_NE(k, nullptr) << kind;
  return tlsutil::ShareKey(tlsutil::PKeyPtr(k));
}

// What Mint puts into a certificate. The defaults give a non-CA certificate valid now, with no
// subject alternative names and no extended key usage.
struct Spec {
  std::string cn = "test";
  std::vector<std::string> uris;
  std::vector<std::string> dns;
  bool ca = false;
  std::string eku;  // "clientAuth", "serverAuth" or empty
  // Validity: explicit ASN.1 times ("20240101100000Z") or else now - 1h .. now + 1h.
  std::string not_before;
  std::string not_after;
};

// A certificate for `subject_key`, signed by `issuer` with `issuer_key` (self-signed when `issuer` is null).
inline tlsutil::Cert Mint(const Spec& spec, const tlsutil::Key& subject_key, const tlsutil::Cert& issuer,
                          const tlsutil::Key& issuer_key) {
  // One counter for the whole test program, so no two certificates made here share a serial
  // number.
  static long serial = 1;
  tlsutil::X509Ptr x(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.cn.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate names itself, as a self-signed one must.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer.get()) : name);
  if (spec.not_before.empty()) {
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  } else {
    EXPECT_EQ(ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), spec.not_before.c_str()), 1);
  }
  if (spec.not_after.empty()) {
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  } else {
    EXPECT_EQ(ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), spec.not_after.c_str()), 1);
  }
  X509_set_pubkey(x.get(), subject_key.get());
  X509V3_CTX ctx;
  // Extensions are built against this context; for a self-signed certificate x is both issuer and
  // subject.
  X509V3_set_ctx(&ctx, issuer ? issuer.get() : x.get(), x.get(), nullptr, nullptr, 0);
  // X509_add_ext stores a copy, so ext is freed here. A failed ASSERT leaves only this lambda, and
  // Mint carries on.
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (spec.ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
  }
  std::string san;
  // Builds OpenSSL's list syntax: uris {a, b} and dns {c} give "URI:a,URI:b,DNS:c". A comma inside
  // a value would start a new entry.
  for (const auto& u : spec.uris) san += (san.empty() ? "" : ",") + std::string("URI:") + u;
  for (const auto& d : spec.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  if (!san.empty()) add(NID_subject_alt_name, san);
  if (!spec.eku.empty()) add(NID_ext_key_usage, spec.eku);
  const int base = EVP_PKEY_get_base_id(issuer_key.get());
  // Ed25519 does its own hashing and takes no digest. The issuer's key decides, since it is the
  // one that signs.
  const EVP_MD* md = (base == EVP_PKEY_ED25519) ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers every field set above; X509_sign returns the
  // signature's length, or 0 on failure.
  EXPECT_GT(X509_sign(x.get(), issuer_key.get(), md), 0);
  return tlsutil::ShareCert(std::move(x));
}

// A self-signed CA with its key.
struct Authority {
  tlsutil::Cert cert;
  tlsutil::Key key;
};
inline Authority NewCA(const std::string& cn, const std::string& kind = "P-256") {
  Authority a;
  a.key = NewKey(kind);
  Spec s;
  s.cn = cn;
  s.ca = true;
  // A null issuer makes it self-signed, so the key that signs must be the CA's own.
  a.cert = Mint(s, a.key, nullptr, a.key);
  return a;
}
// A CA signed by `parent`.
inline Authority NewIntermediate(const Authority& parent, const std::string& cn) {
  Authority a;
  a.key = NewKey("P-256");
  Spec s;
  s.cn = cn;
  s.ca = true;
  // The new key goes into the certificate and the parent's key signs it. The intermediate is P-256
  // whatever kind of key the parent has.
  a.cert = Mint(s, a.key, parent.cert, parent.key);
  return a;
}

inline std::string DER(const tlsutil::Cert& c) { return tlsutil::CertDER(c.get()); }

}  // namespace mervok::spire::testcerts
