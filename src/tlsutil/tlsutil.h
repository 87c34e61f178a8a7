// tlsutil: the TLS-facing pieces shared by the HTTP client, the gRPC channel and the NATS connection:
// owners for OpenSSL handles, PEM and DER conversion, OpenSSL's error queue as a message, a pool of trusted
// roots, a certificate chain with its key usable as a client or server certificate, and the shape of a peer
// check (a function over the DER chain the peer presented, leaf first), installed on an OpenSSL context.
//
// Values are immutable once built and shared by shared_ptr, so they may be used from any thread. OpenSSL's
// error queue is per thread; every function here that fails on an OpenSSL call drains it into its message.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mervok::tlsutil {

// Owner of an OpenSSL handle: std::unique_ptr<X509, Free<X509_free>>.
template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using SSLCtxPtr = std::unique_ptr<SSL_CTX, Free<SSL_CTX_free>>;

// A shared, immutable certificate. Never change the X509 behind it.
using Cert = std::shared_ptr<X509>;
// Takes ownership of `x` (null stays null).
Cert ShareCert(X509Ptr x);
// Shares a certificate owned elsewhere (takes a reference of its own with X509_up_ref).
Cert RefCert(X509* x);
// A shared, immutable key (public, or a private key with its public half).
using Key = std::shared_ptr<EVP_PKEY>;
Key ShareKey(PKeyPtr k);
Key RefKey(EVP_PKEY* k);

// OpenSSL's error queue as one message, clearing the queue: "<prefix>: <reason>" with the reason of the
// earliest queued error (the root cause). With an empty queue the message is just `prefix`.
base::Error OpenSSLError(std::string_view prefix);

// DER of a certificate, and back. The DER must be exactly one certificate: "x509: malformed certificate",
// or "x509: trailing data" after a complete one.
std::string CertDER(const X509* cert);
base::Result<Cert> ParseCertDER(std::string_view der);
// Every "CERTIFICATE" block of a PEM text, in order; other blocks and text between blocks are skipped. No
// block is not an error here. A CERTIFICATE block that does not hold a certificate fails as ParseCertDER; a
// block that is not valid PEM fails with "pem: <reason>".
base::Result<std::vector<Cert>> ParseCertsPEM(std::string_view pem);
std::string CertPEM(const X509* cert);
// Public key of a certificate.
Key CertKey(const X509* cert);
// True when both keys have the same public half.
bool SamePublicKey(const EVP_PKEY* a, const EVP_PKEY* b);
// The URI SANs of a certificate, in order, as written in the certificate.
std::vector<std::string> URIs(const X509* cert);
// Serial number as lower-case hex (no leading zeros; "0" for zero; a "-" before a negative one).
std::string SerialHex(const X509* cert);

// A pool of trusted root certificates (anchors: a chain may end at any certificate of the pool, as with
// Go's CertPool, so an intermediate in the pool is trusted by itself).
class Pool {
 public:
  Pool() = default;
  explicit Pool(std::vector<Cert> roots);
  const std::vector<Cert>& roots() const { return roots_; }
  bool empty() const { return roots_.empty(); }
  // Verifies `leaf` to one of the roots with `intermediates` as untrusted helpers, at the current time, any
  // extended key usage accepted, no host-name check. Fails with OpenSSL's verify reason ("unable to get local
  // issuer certificate", "certificate has expired", ...). An empty pool trusts nothing.
  base::Result<void> Verify(X509* leaf, const std::vector<Cert>& intermediates) const;

 private:
  std::vector<Cert> roots_;
  std::shared_ptr<X509_STORE> store_;  // built once from roots_; X509_STORE locks itself for lookups
};
using PoolPtr = std::shared_ptr<const Pool>;

// A certificate chain (leaf first) with the leaf's private key: what a TLS endpoint presents.
struct Certificate {
  std::vector<Cert> Chain;
  tlsutil::Key Key;
  bool empty() const { return Chain.empty() || !Key; }
  X509* leaf() const { return Chain.empty() ? nullptr : Chain.front().get(); }
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// Chooses the certificate to present at a handshake; called at every handshake (client side: only when the
// server asks for one). Returning null or an empty Certificate presents none; an error fails the handshake
// and is what the caller reports (for example a machine credential that cannot be read).
using CertificateSource = std::function<base::Result<CertificatePtr>()>;
// Decides whether to accept a peer from the DER chain it presented (leaf first). An error refuses the peer;
// its message is what the caller reports.
using PeerCheck = std::function<base::Result<void>(const std::vector<std::string>& der_chain)>;

// The failure a hook met during a handshake, kept because TLS stacks report only a generic alert
// ("application verification failure"). Written on the handshake's thread, read by whoever reports the
// failure; the mutex makes it safe when those differ.
class HookError {
 public:
  void Set(base::Error e);
  std::optional<base::Error> Get() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::optional<base::Error> error_;  // guarded by mu_
};

// What InstallHooks puts on a context. `Check` (optional) replaces the context's own chain check entirely
// (never a host-name check); `Source` (optional) picks the certificate at each handshake; `LastError`
// (optional) receives the failure of either. `RequirePeerCertificate` is for server contexts: a client
// that presents no certificate is refused (a client's peer always presents one).
struct Hooks {
  CertificateSource Source;
  PeerCheck Check;
  std::shared_ptr<HookError> LastError;
  bool RequirePeerCertificate = false;
};

// Installs `hooks` on an OpenSSL context (client or server). The context keeps the hooks alive until it is
// freed. With a check, peer verification is switched on (SSL_VERIFY_PEER): OpenSSL ignores a refusing
// verify callback under SSL_VERIFY_NONE. Connections from the context must not resume sessions, or neither
// hook runs: turn the session cache off where a check must run on every connection.
void InstallHooks(SSL_CTX* ctx, std::shared_ptr<const Hooks> hooks);

// PEM texts for APIs that want them (gRPC): the chain leaf first, and the key as PKCS#8 PEM
// ("PRIVATE KEY").
std::string ChainPEM(const Certificate& c);
std::string KeyPEM(const EVP_PKEY* key);

}  // namespace mervok::tlsutil
