// devkit: a small certificate authority for the local network and the tests. It mints roots, intermediates
// and leaves with chosen URI SANs, keys, validity windows (relative to the CA's `now`), serials, extended key
// usages and CA flags.
//
// Every OpenSSL failure comes back as an error value. RSA keys are slow to make, so RSA keys come from a small
// cache shared by the whole process. Thread-safe: a CA is immutable once made.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "tlsutil/tlsutil.h"

namespace mervok::devkit {

using SysTime = std::chrono::system_clock::time_point;

enum class KeyType { kP256, kP384, kP521, kRSA2048 };

// A fresh private key. Elliptic keys are new on every call; RSA keys cycle through a cache of four, so up to
// four consecutive calls give distinct keys.
base::Result<tlsutil::Key> NewKey(KeyType type);

enum class EKU { kNone, kServerAuth, kClientAuth, kBoth };

// What to put in a certificate. Times are offsets from the CA's `now`.
struct CertTemplate {
  std::vector<std::string> URIs;
  std::vector<std::string> DNS;  // DNS SANs, rarely wanted: our peers are named by URI
  std::vector<std::string> IPs;  // IP address SANs ("127.0.0.1"), for servers a client checks by address
  std::string CommonName;       // empty: no subject at all
  tlsutil::Key Key;              // the subject's key; null: a fresh key of `KeyType`
  devkit::KeyType KeyType = devkit::KeyType::kP256;
  std::chrono::seconds NotBefore = -std::chrono::hours(1);
  std::chrono::seconds NotAfter = std::chrono::hours(24);
  std::string SerialHex;  // empty: a random positive 127-bit serial
  devkit::EKU EKU = devkit::EKU::kBoth;
  bool IsCA = false;
};

class CA {
 public:
  // A self-signed root valid from now-1h to now+10 days, or as `tmpl` says (IsCA forced on).
  static base::Result<CA> Make(SysTime now, std::string name = "Test Root CA");
  static base::Result<CA> Make(SysTime now, CertTemplate tmpl);

  // An intermediate CA signed by this one, valid from now-1h to now+10 days, or as `tmpl` says (IsCA forced).
  base::Result<CA> Intermediate(std::string name = "Test Intermediate CA") const;
  base::Result<CA> Intermediate(CertTemplate tmpl) const;

  // A certificate signed by this CA: chain = the new certificate, then this CA's chain up to (not including)
  // the root; key = the subject's private key.
  base::Result<tlsutil::Certificate> Issue(CertTemplate tmpl) const;
  // Shorthand: a leaf naming `uri` with the defaults of CertTemplate.
  base::Result<tlsutil::Certificate> Leaf(std::string uri) const;
  base::Result<tlsutil::CertificatePtr> LeafPtr(std::string uri) const;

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

// The certificates in order as PEM text.
std::string CertsPEM(const std::vector<tlsutil::Cert>& certs);

}  // namespace mervok::devkit
