// tlsutil: the TLS-facing pieces shared by the HTTP client, the gRPC channel and the NATS connection:
// owners for OpenSSL handles, PEM and DER conversion, OpenSSL's error queue as a message, a pool of trusted
// roots, a certificate chain with its key usable as a client or server certificate, and the shape of a peer
// check (a function over the DER chain the peer presented, leaf first).
//
// Values are immutable once built and shared by shared_ptr, so they may be used from any thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mervok::tlsutil {

template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;

// A shared, immutable certificate (X509_up_ref'd handle).
using Cert = std::shared_ptr<X509>;
Cert ShareCert(X509Ptr x);
// A shared, immutable key.
using Key = std::shared_ptr<EVP_PKEY>;
Key ShareKey(PKeyPtr k);

// OpenSSL's error queue as one message ("<prefix>: <reason>"), clearing the queue. With an empty queue the
// message is just `prefix`.
base::Error OpenSSLError(std::string_view prefix);

// DER of a certificate, and back (the DER must be exactly one certificate).
std::string CertDER(const X509* cert);
base::Result<Cert> ParseCertDER(std::string_view der);
// Every "CERTIFICATE" block of a PEM text, in order; other blocks are skipped. No block is not an error here.
base::Result<std::vector<Cert>> ParseCertsPEM(std::string_view pem);
std::string CertPEM(const X509* cert);
// Public key of a certificate.
Key CertKey(const X509* cert);
// The URI SANs of a certificate, in order, as written in the certificate.
std::vector<std::string> URIs(const X509* cert);
// Serial number as lower-case hex (no leading zeros; "0" for zero).
std::string SerialHex(const X509* cert);

// A pool of trusted root certificates (anchors: a chain may end at any certificate of the pool).
class Pool {
 public:
  Pool() = default;
  explicit Pool(std::vector<Cert> roots) : roots_(std::move(roots)) {}
  const std::vector<Cert>& roots() const { return roots_; }
  bool empty() const { return roots_.empty(); }
  // Verifies `leaf` to one of the roots with `intermediates` as untrusted helpers, at the current time, any
  // extended key usage accepted, no host-name check. Fails with OpenSSL's verify reason
  // ("unable to get local issuer certificate", "certificate has expired", ...).
  base::Result<void> Verify(X509* leaf, const std::vector<Cert>& intermediates) const;

 private:
  std::vector<Cert> roots_;
};
using PoolPtr = std::shared_ptr<const Pool>;

// A certificate chain (leaf first) with the leaf's private key: what a TLS endpoint presents.
struct Certificate {
  std::vector<Cert> chain;
  Key key;
  bool empty() const { return chain.empty() || !key; }
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// Chooses the certificate to present at a handshake; called at every handshake. Returning null presents none.
using CertificateSource = std::function<CertificatePtr()>;
// Decides whether to accept a peer from the DER chain it presented (leaf first). An error refuses the peer;
// its message is what the caller reports.
using PeerCheck = std::function<base::Result<void>(const std::vector<std::string>& der_chain)>;

// Installs a CertificateSource and a PeerCheck on an OpenSSL context: the context's own chain check is replaced
// by `check` (never a host-name check), and `source` picks the certificate at each handshake (client side:
// only when the server asks). `last_error` (optional) receives the peer check's failure, since TLS stacks
// report only a generic alert. The functions must outlive the context.
struct Hooks {
  CertificateSource source;
  PeerCheck check;
  std::shared_ptr<std::string> last_error;
};
void InstallHooks(SSL_CTX* ctx, std::shared_ptr<const Hooks> hooks);

// PEM texts for APIs that want them (gRPC): the chain leaf first, and the key as PKCS#8 PEM.
std::string ChainPEM(const Certificate& c);
std::string KeyPEM(const EVP_PKEY* key);

}  // namespace mervok::tlsutil
