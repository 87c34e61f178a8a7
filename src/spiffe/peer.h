// spiffe: the check of a TLS peer by its SPIFFE ID: its chain to a root pool and its single URI SAN.
//
// The SPIRE server, registrar and NATS connections all accept their peer through VerifySPIFFEPeer. It keeps no
// state and runs inside TLS handshakes, on any number of threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tlsutil/tlsutil.h"

namespace mervok::spiffe {

inline constexpr base::ErrorKind ErrNoPeerCertificate{"spire: peer sent no certificate"};
inline constexpr base::ErrorKind ErrPeerChain{"spire: peer chain"};  // "spire: peer chain: <verify reason>"
inline constexpr base::ErrorKind ErrPeerID{"spire: peer is"};        // "spire: peer is [URI ...], want ID"

// Accepts a peer from the certificates it presented (DER, leaf first) when the leaf verifies to `roots` with
// the others as intermediates (current time, any extended key usage, no host-name check) and carries exactly
// one URI whose text is `want` byte for byte.
// Fails with "spire: peer sent no certificate", the certificate parser's failure unchanged, "spire: peer
// chain: %w" or "spire: peer is [URI ...], want %s".
base::Result<void> VerifySPIFFEPeer(const std::vector<std::string>& der_chain, const tlsutil::Pool& roots,
                                    std::string_view want);

// VerifySPIFFEPeer bound to a pool and an ID, as a TLS peer check.
tlsutil::PeerCheck SPIFFEPeerCheck(tlsutil::Pool roots, std::string want);

}  // namespace mervok::spiffe
