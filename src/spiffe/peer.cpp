/*
 * Settles whether a TLS peer is the expected one in a fixed order: parse every certificate, verify
 * the leaf against the pool, then compare its URI. The first failing step ends the check, so the
 * ID comparison is reached only by a leaf that chained to a root. The bound form calls the same
 * function, so both give the same verdict and message.
 */
#include "spiffe/peer.h"

#include <memory>
#include <utility>

namespace mervok::spiffe {

base::Result<void> VerifySPIFFEPeer(const std::vector<std::string>& der_chain, const tlsutil::Pool& roots,
                                    std::string_view want) {
  if (der_chain.empty()) return base::Error(ErrNoPeerCertificate);
  std::vector<tlsutil::Cert> certs;
  certs.reserve(der_chain.size());
  for (const auto& der : der_chain) {
    auto cert = tlsutil::ParseCertDER(der);
    if (!cert) return cert.error();
    certs.push_back(std::move(*cert));
  }
  // The empty chain has already returned, so begin() + 1 is valid; a lone leaf gives an empty
  // vector.
  const std::vector<tlsutil::Cert> intermediates(certs.begin() + 1, certs.end());
  if (auto r = roots.Verify(certs.front().get(), intermediates); !r) {
    return base::Error(std::string(ErrPeerChain.Text) + ": " + r.error().message(), ErrPeerChain, r.error());
  }
  const auto uris = tlsutil::URIs(certs.front().get());
  // The size test must come first, because front() on an empty vector is undefined.
  if (uris.size() != 1 || uris.front() != want) {
    std::string list = "[";
    for (size_t i = 0; i < uris.size(); ++i) list += (i ? " " : "") + uris[i];
    list += "]";
    return base::Error(std::string(ErrPeerID.Text) + " " + list + ", want " + std::string(want), ErrPeerID);
  }
  return base::Ok();
}

tlsutil::PeerCheck SPIFFEPeerCheck(tlsutil::Pool roots, std::string want) {
  // Copies of the returned check share this one pool, which lives as long as the last of them.
  auto pool = std::make_shared<const tlsutil::Pool>(std::move(roots));
  return [pool, want = std::move(want)](const std::vector<std::string>& der_chain) {
    return VerifySPIFFEPeer(der_chain, *pool, want);
  };
}

}  // namespace mervok::spiffe
