#include "tlsutil/tlsutil.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <limits>

namespace mervok::tlsutil {

namespace {

using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;

void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Free<freeX509Stack>>;
void freeGeneralNames(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Free<freeGeneralNames>>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

BIOPtr memBIO() { return BIOPtr(BIO_new(BIO_s_mem())); }

X509StackPtr stackOf(const std::vector<Cert>& certs) {
  X509StackPtr s(sk_X509_new_null());
  for (const auto& c : certs) {
    X509_up_ref(c.get());
    sk_X509_push(s.get(), c.get());
  }
  return s;
}

}  // namespace

// OpenSSL fills a certificate's cached extensions lazily, on first use, without a lock: two threads verifying
// against the same shared root at the same moment race on that cache. Filling it once, before the certificate
// is shared, makes every later use read-only.
static X509* warmExtensionCache(X509* x) {
  if (x != nullptr) X509_check_purpose(x, -1, 0);
  return x;
}

Cert ShareCert(X509Ptr x) { return Cert(warmExtensionCache(x.release()), X509_free); }

Cert RefCert(X509* x) {
  if (x == nullptr) return nullptr;
  X509_up_ref(x);
  return Cert(warmExtensionCache(x), X509_free);
}

Key ShareKey(PKeyPtr k) { return Key(k.release(), EVP_PKEY_free); }

Key RefKey(EVP_PKEY* k) {
  if (k == nullptr) return nullptr;
  EVP_PKEY_up_ref(k);
  return Key(k, EVP_PKEY_free);
}

base::Error OpenSSLError(std::string_view prefix) {
  unsigned long first = ERR_get_error();
  while (ERR_get_error() != 0) {
  }
  std::string msg(prefix);
  if (first != 0) {
    const char* reason = ERR_reason_error_string(first);
    std::string text;
    if (reason != nullptr) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(first, buf, sizeof buf);
      text = buf;
    }
    msg += ": " + text;
  }
  return base::Error(std::move(msg));
}

std::string CertDER(const X509* cert) {
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert, &out);
  if (len <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

base::Result<Cert> ParseCertDER(std::string_view der) {
  if (der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) {
    return base::Error("x509: malformed certificate");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!x) return base::Error("x509: malformed certificate");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return base::Error("x509: trailing data");
  return ShareCert(std::move(x));
}

base::Result<std::vector<Cert>> ParseCertsPEM(std::string_view pem) {
  std::vector<Cert> out;
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the normal end: no further block
        break;
      }
      return OpenSSLError("pem");
    }
    const bool is_cert = std::string_view(name) == "CERTIFICATE";
    std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!is_cert) continue;
    auto cert = ParseCertDER(der);
    if (!cert) return cert.error();
    out.push_back(std::move(*cert));
  }
  return out;
}

std::string CertPEM(const X509* cert) {
  BIOPtr bio = memBIO();
  PEM_write_bio_X509(bio.get(), const_cast<X509*>(cert));
  return bioText(bio.get());
}

Key CertKey(const X509* cert) { return ShareKey(PKeyPtr(X509_get_pubkey(const_cast<X509*>(cert)))); }

bool SamePublicKey(const EVP_PKEY* a, const EVP_PKEY* b) {
  return a != nullptr && b != nullptr && EVP_PKEY_eq(a, b) == 1;
}

std::vector<std::string> URIs(const X509* cert) {
  std::vector<std::string> out;
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type != GEN_URI) continue;
    const ASN1_IA5STRING* s = n->d.uniformResourceIdentifier;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  }
  return out;
}

std::string SerialHex(const X509* cert) {
  BNPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return "0";
  char* hex = BN_bn2hex(bn.get());
  std::string s(hex);
  OPENSSL_free(hex);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const size_t nz = s.find_first_not_of('0');
  s = nz == std::string::npos ? "0" : s.substr(nz);
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s == "0" ? s : sign + s;
}

Pool::Pool(std::vector<Cert> roots) : roots_(std::move(roots)) {
  store_ = std::shared_ptr<X509_STORE>(X509_STORE_new(), X509_STORE_free);
  for (const auto& r : roots_) X509_STORE_add_cert(store_.get(), r.get());  // a duplicate is harmless
  ERR_clear_error();
  X509_STORE_set_flags(store_.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_set_purpose(store_.get(), X509_PURPOSE_ANY);
}

base::Result<void> Pool::Verify(X509* leaf, const std::vector<Cert>& intermediates) const {
  if (!store_ || roots_.empty()) return base::Error("no trusted roots");
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509StackPtr untrusted = stackOf(intermediates);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store_.get(), leaf, untrusted.get()) != 1) {
    return OpenSSLError("verify");
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(ctx.get()) == 1) return base::Ok();
  const int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return base::Error(X509_verify_cert_error_string(err));
}

void HookError::Set(base::Error e) {
  std::lock_guard l(mu_);
  error_ = std::move(e);
}

std::optional<base::Error> HookError::Get() const {
  std::lock_guard l(mu_);
  return error_;
}

void HookError::Clear() {
  std::lock_guard l(mu_);
  error_.reset();
}

namespace {

// The hooks ride on the context as ex_data: a heap-held shared_ptr, freed with the context.
void freeHooks(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<const Hooks>*>(ptr);
}

int hooksIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeHooks);
  return index;
}

void report(const Hooks& hooks, base::Error e) {
  if (hooks.LastError) hooks.LastError->Set(std::move(e));
}

// Replaces OpenSSL's chain check: the peer is accepted exactly when the check accepts its chain.
int verifyPeer(X509_STORE_CTX* sctx, void* arg) {
  const auto& hooks = *static_cast<const Hooks*>(arg);
  std::vector<std::string> der_chain;
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx);
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  // What the peer sent, leaf first; add the leaf should a stack ever come without it.
  if (sent == nullptr || sk_X509_num(sent) == 0 || X509_cmp(sk_X509_value(sent, 0), leaf) != 0) {
    if (leaf != nullptr) der_chain.push_back(CertDER(leaf));
  }
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) der_chain.push_back(CertDER(sk_X509_value(sent, i)));
  if (der_chain.empty()) {
    report(hooks, base::Error("peer presented no certificate"));
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  auto ok = hooks.Check(der_chain);
  if (!ok) {
    report(hooks, ok.error());
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(sctx, X509_V_OK);
  return 1;
}

// Puts the source's certificate on the connection. Presenting none is not a failure here; the peer decides.
int chooseCertificate(SSL* ssl, void* arg) {
  const auto& hooks = *static_cast<const Hooks*>(arg);
  auto chosen = hooks.Source();
  if (!chosen) {
    report(hooks, chosen.error());
    return 0;
  }
  const CertificatePtr& cert = *chosen;
  if (!cert || cert->empty()) return 1;
  if (SSL_use_certificate(ssl, cert->leaf()) != 1 || SSL_use_PrivateKey(ssl, cert->Key.get()) != 1 ||
      SSL_check_private_key(ssl) != 1) {
    report(hooks, OpenSSLError("tls: certificate"));
    return 0;
  }
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < cert->Chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, cert->Chain[i].get()) != 1) {
      report(hooks, OpenSSLError("tls: certificate chain"));
      return 0;
    }
  }
  return 1;
}

}  // namespace

void InstallHooks(SSL_CTX* ctx, std::shared_ptr<const Hooks> hooks) {
  const Hooks* raw = hooks.get();
  auto* held = new std::shared_ptr<const Hooks>(std::move(hooks));
  if (auto* old = static_cast<std::shared_ptr<const Hooks>*>(SSL_CTX_get_ex_data(ctx, hooksIndex()))) delete old;
  SSL_CTX_set_ex_data(ctx, hooksIndex(), held);
  if (raw->Check) {
    int mode = SSL_CTX_get_verify_mode(ctx) | SSL_VERIFY_PEER;
    if (raw->RequirePeerCertificate) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, const_cast<Hooks*>(raw));
  }
  if (raw->Source) SSL_CTX_set_cert_cb(ctx, chooseCertificate, const_cast<Hooks*>(raw));
}

std::string ChainPEM(const Certificate& c) {
  std::string out;
  for (const auto& cert : c.Chain) out += CertPEM(cert.get());
  return out;
}

std::string KeyPEM(const EVP_PKEY* key) {
  BIOPtr bio = memBIO();
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

}  // namespace mervok::tlsutil
