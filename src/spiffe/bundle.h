// spiffe: the trust bundle of the program's trust domain.
//
// A Bundle holds the X.509 authorities every SPIFFE peer certificate must chain to and the public keys that
// sign JWT-SVIDs. It comes from the cached document bundle.json (ParseBundle), from the bundle endpoint
// (spire::FetchBundle) or from the SPIRE server's GetBundle (bundleFromProto), and is written back with
// MarshalBundle. The document is the SPIFFE bundle form of a JSON Web Key Set.
//
// A Bundle is never changed once it is handed out: the readers here return it as BundlePtr and threads share it
// without locks. Every function is pure; call from any thread.
// Nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "tlsutil/tlsutil.h"

namespace mervok::spiffe {

// A JWT signing key of the bundle. KeyID may be empty.
struct JWTKey {
  std::string KeyID;
  tlsutil::Key PublicKey;
};

struct Bundle {
  std::string TrustDomain;
  // CA certificates in document or server order; never empty in a bundle this module returns.
  std::vector<tlsutil::Cert> X509Authorities;
  std::vector<JWTKey> JWTAuthorities;
  // The publisher's refresh hint and sequence number: carried and written back, not used for scheduling.
  std::chrono::nanoseconds RefreshHint{0};
  uint64_t Sequence = 0;

  // A fresh pool holding each X.509 authority.
  tlsutil::Pool Pool() const;
  // The DER of the X.509 authorities concatenated in order, nothing between them.
  std::string X509DER() const;
};
using BundlePtr = std::shared_ptr<const Bundle>;

// Fixed failures. Those with a detail (a quoted name, a wrapped cause) carry the kind and a longer message.
inline constexpr base::ErrorKind ErrBundleDocument{"spire: bundle"};  // "spire: bundle: <decoder's message>"
inline constexpr base::ErrorKind ErrX5CCount{"spire: bundle: x509-svid key needs exactly one x5c"};
inline constexpr base::ErrorKind ErrNoX509Authority{"spire: bundle has no X.509 authority"};
inline constexpr base::ErrorKind ErrServerNoX509Authority{"spire: server bundle has no X.509 authority"};
inline constexpr base::ErrorKind ErrCurve{"spire: curve"};       // "spire: curve \"P-192\""
inline constexpr base::ErrorKind ErrKeyType{"spire: key type"};  // "spire: key type \"OKP\""
inline constexpr base::ErrorKind ErrNotOnCurve{"spire: jwk point not on curve"};
inline constexpr base::ErrorKind ErrUnsupportedKey{"spire: unsupported key type"};  // "... ED25519"

// Reads a bundle document. The document names no trust domain, so the caller's is taken. Member names match
// without regard to case; unknown members are ignored. Keys with "use" "jwt-svid" become JWT authorities
// (through jwkToPub), keys with "use" "x509-svid" give their single "x5c" certificate (the key fields are not
// read), keys of any other use are skipped.
// Fails with "spire: bundle: %w" (syntax or a member of the wrong type), "spire: bundle: x509-svid key needs
// exactly one x5c", jwkToPub's failure, the base64 or certificate parser's failure unchanged, or "spire: bundle
// has no X.509 authority".
base::Result<BundlePtr> ParseBundle(std::string_view trust_domain, std::string_view document);

// Writes the document: {"keys":[...],"spiffe_sequence":N,"spiffe_refresh_hint":S} compactly, sequence and
// hint omitted when 0, the hint in whole seconds truncated toward zero; X.509 authorities first, then JWT
// authorities, each in order. Fails with pubToJWK's failure when a key cannot be written.
base::Result<std::string> MarshalBundle(const Bundle& bundle);

// The fields of the SPIRE server's bundle message that are read. The gRPC client maps the generated message
// onto this record.
struct ServerBundle {
  struct JWTAuthority {
    std::string PublicKey;  // PKIX SubjectPublicKeyInfo DER
    std::string KeyID;
  };
  std::string TrustDomain;
  std::vector<std::string> X509Authorities;  // DER of each certificate (`x509_authorities[].asn1`)
  std::vector<JWTAuthority> JWTAuthorities;
  int64_t RefreshHint = 0;  // seconds
  uint64_t SequenceNumber = 0;
};

// The server's bundle as a Bundle. Certificate and public-key parse failures are returned unchanged; no X.509
// authority gives "spire: server bundle has no X.509 authority". Any key type the PKIX parser accepts is kept.
base::Result<BundlePtr> bundleFromProto(const ServerBundle& message);

// One key object of the document. x, y, n and e hold base64url text without padding, as in the document.
struct JWK {
  std::string Use;
  std::string Kty;
  std::string Kid;
  std::string Crv;
  std::string X;
  std::string Y;
  std::string N;
  std::string E;
  std::vector<std::string> X5c;
};

// The public key of a key object. "EC" needs "crv" "P-256", "P-384" or "P-521" ("spire: curve %q") and a
// point on that curve ("spire: jwk point not on curve"); "RSA" takes "n" and "e" as they are (the exponent's
// low 64 bits). Undecodable coordinates give the base64 failures joined one per line (x before y, n before e).
// Other "kty": "spire: key type %q".
base::Result<tlsutil::Key> jwkToPub(const JWK& jwk);

// The key object (only "kty", "crv", "x", "y" or "kty", "n", "e") of an ECDSA key on P-256, P-384 or P-521
// (coordinates left-padded to 32, 48 or 66 bytes) or of an RSA key (no leading zero bytes). Any other key
// gives "spire: unsupported key type %T" with OpenSSL's name of the type ("ED25519", "EC secp256k1").
base::Result<JWK> pubToJWK(const EVP_PKEY* key);

}  // namespace mervok::spiffe
