// spiffe: the pieces of x509pop node attestation that are local computation: the attestation data, the answer
// to the server's challenge, and the fresh key with its certificate request that every new SVID starts from.
//
// Pure functions apart from the secure random source; call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tlsutil/tlsutil.h"

namespace mervok::spiffe {

inline constexpr base::ErrorKind ErrChallenge{"spire: challenge"};  // "spire: challenge: <decoder's message>"
inline constexpr base::ErrorKind ErrNotECDSAChallenge{"spire: expected an ECDSA challenge with a 32-byte nonce"};

// The attestation data sent first: {"certificates":[standard base64 of each DER, in order]}.
std::string x509popPayload(const std::vector<tlsutil::Cert>& chain);

// Answers a challenge {"ecdsa_signature":{"nonce":<32 bytes>}} (member names in any case, other members not
// read) with {"ecdsa_signature":{"nonce":N,"r":R,"s":S}}: N a fresh 32-byte nonce, R and S the ECDSA
// signature by `machine_key` of CombineNonces(challenge nonce, N), as unsigned big-endian integers without
// leading zero bytes. Byte strings are standard base64.
// Fails with "spire: challenge: %w" (not JSON, or a member of the wrong type), "spire: expected an ECDSA
// challenge with a 32-byte nonce", or the random source's or signer's failure.
base::Result<std::string> RespondX509pop(const tlsutil::Key& machine_key, std::string_view challenge);

// SHA-256 of the challenge nonce followed by the response nonce (32 bytes).
std::string CombineNonces(std::string_view challenge_nonce, std::string_view response_nonce);

// A fresh key from machine::NewKey (ECDSA P-256) and a certificate request for it: empty subject, no names,
// no extensions, signed with ECDSA and SHA-256, as DER.
struct NewCSR {
  tlsutil::Key Key;
  std::string DER;
};
base::Result<NewCSR> newCSR();

}  // namespace mervok::spiffe
