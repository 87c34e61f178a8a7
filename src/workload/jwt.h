// workload JWT-SVID validation: the check behind the Workload API's ValidateJWTSVID, done locally against the
// JWT authorities of the current trust bundle, without asking the SPIRE server.
//
// VerifyJWT checks a compact JWS token's signature, then its expiry, audience and subject, and returns its
// claims. The ES, RS and PS families with SHA-256, SHA-384 and SHA-512 are supported, nothing else.
//
// Pure functions over their arguments; the keys are shared read-only, so any number of checks run at once.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "spiffe/bundle.h"
#include "text/text.h"
#include "tlsutil/tlsutil.h"

namespace mervok::workload {

// Fixed failures. Those with a detail carry the kind and a longer message.
inline constexpr base::ErrorKind ErrJWTMalformed{"jwt: malformed"};               // not three segments
inline constexpr base::ErrorKind ErrJWTKeyNotInBundle{"jwt: key not in bundle"};  // "jwt: key \"k\" not in bundle"
inline constexpr base::ErrorKind ErrJWTAlg{"jwt: alg"};                           // "jwt: alg \"HS256\""
inline constexpr base::ErrorKind ErrJWTAlgKeyMismatch{"jwt: alg does not match key"};
inline constexpr base::ErrorKind ErrJWTBadSignature{"jwt: bad signature"};  // RSA: "jwt: <verifier's message>"
inline constexpr base::ErrorKind ErrJWTKeyType{"jwt: key type"};            // "jwt: key type ED25519"
inline constexpr base::ErrorKind ErrJWTExpired{"jwt: expired"};
inline constexpr base::ErrorKind ErrJWTAudienceMismatch{"jwt: audience mismatch"};
inline constexpr base::ErrorKind ErrJWTForeignSubject{"jwt: subject is not of this trust domain"};

// The JOSE header members that are read; others are ignored.
struct JWTHeader {
  std::string Alg;
  std::string Kid;
};

// The claims of a token: every number is a double, arrays are lists, objects nested objects.
using Claims = std::unordered_map<std::string, json::Value>;

// Checks `token` against the JWT authorities of `bundle` at time `now`:
//  1. three "."-separated segments, else ErrJWTMalformed;
//  2. the header (segment 1) decodes (base64url, then JSON; those failures pass through);
//  3. the key: the last JWT authority whose KeyID equals the header's "kid" exactly (no "kid" matches an empty
//     KeyID), else "jwt: key %q not in bundle";
//  4. the signature (segment 3, base64url) over "segment1.segment2" verifies (verifySig);
//  5. the claims (segment 2) decode;
//  6. "exp" is a number, not 0, and `now` is not later than it in whole seconds, else ErrJWTExpired;
//  7. `audience` equals "aud" (a text) or one text element of it (a list), else ErrJWTAudienceMismatch;
//  8. "sub" is a text beginning with "spiffe://" + the bundle's TrustDomain + "/", else ErrJWTForeignSubject.
base::Result<Claims> VerifyJWT(std::string_view token, const spiffe::Bundle& bundle, std::string_view audience,
                               text::TimePoint now);

// Checks `signature` over `signing_input` with the algorithm `alg` and `key`:
//   alg not one of ES/RS/PS 256/384/512          "jwt: alg %q"
//   EC key: not an "E" alg, or odd length        ErrJWTAlgKeyMismatch
//   EC key: r||s does not verify                 ErrJWTBadSignature
//   RSA key: an "E" alg                          "jwt: jwt: alg does not match key"
//   RSA key: PKCS#1 v1.5 or PSS does not verify  "jwt: <the verifier's message>"
//   another key type                             "jwt: key type %T" with OpenSSL's name of the type
// For ES the alg chooses only the digest: the curve and the half length of r||s are not compared with it. PS
// takes any salt length.
base::Result<void> verifySig(std::string_view alg, const EVP_PKEY* key, std::string_view signing_input,
                             std::string_view signature);

// Decodes one token segment: unpadded base64url, then one JSON document into the target. Header members match
// without regard to case. JSON null leaves the target empty; a value of another shape than an object fails.
base::Result<void> decodeSeg(std::string_view segment, JWTHeader& out);
base::Result<void> decodeSeg(std::string_view segment, Claims& out);

}  // namespace mervok::workload
