/*
 * Makes, stores and reloads the key and certificate that identify a machine by account, person and
 * machine name. The names travel as x509pop URIs: Names::URIs writes them, CSR places them in the
 * request's subject alternative name, and NamesFromCert reads them back from a certificate. Save
 * writes key, CA and certificate files into one directory; Load reads the certificate and key and
 * accepts them only if they match and all three names are present. Buffers that held key text or
 * DER are wiped once they have been used.
 */
#include "machine/machine.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

#include "fsutil/fsutil.h"

namespace mervok::machine {
namespace {

using tlsutil::Free;
using ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES_free>>;
using ExtsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), Free<[](STACK_OF(X509_EXTENSION) * s) {
                                  // pop_free releases the extensions along with the stack, so
                                  // whatever has been pushed belongs to the stack.
                                  sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
                                }>>;

// Must stay lower case: parseURI lowers the scheme before NamesFromCert compares it with this.
constexpr char kScheme[] = "x509pop";

// --- URIs ---------------------------------------------------------------------------------------------

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a path keeps as they are: the unreserved ones and the reserved ones that carry no meaning in a
// path taken as a whole ("?" would start the query).
bool pathKeeps(unsigned char c) {
  return isAlnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}
// Characters a host keeps: the unreserved ones and the sub-delimiters, plus the ones a host:port or an
// [IPv6] literal needs.
bool hostKeeps(unsigned char c) {
  return isAlnum(c) ||
         std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

// Each byte that keeps refuses becomes '%' and two upper-case hex digits, so a space turns into
// %20. Neither predicate keeps '%' itself, which is what lets unescape restore the input exactly.
std::string escape(std::string_view s, bool (*keeps)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: with a negative char, c >> 4 would index before kHex.
  for (unsigned char c : s) {
    if (keeps(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; nullopt for a "%" not followed by two hex digits.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and index 2 is already past its end.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2B" this is 2 * 16 + 11 = 43, the code of '+'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

struct URI {
  std::string scheme;  // lower case
  std::string host;    // unescaped, with the port if one was given
  std::string path;    // unescaped; empty for an opaque URI
};

// Reads a URI reference by the generic syntax: scheme ":" ["//" [userinfo "@"] host] path ["?" query]
// ["#" fragment]. nullopt when it is not a URI with a scheme, holds a control character or a bad escape.
std::optional<URI> parseURI(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The first colon ends the scheme; later ones, such as the one before a port, stay in the rest.
  const size_t colon = s.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  URI u;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  std::string_view rest = s.substr(colon + 1);
  // find returns npos when there is no '#', and substr then keeps everything; the same holds for
  // '?' below.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    // For "//example.org/person/a" the authority is "example.org" and the path "/person/a".
    // Without a slash after the authority the path is empty.
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // Decoding comes after the split, so an escaped slash in the authority cannot move the
    // boundary between host and path.
    auto host = unescape(authority);
    if (!host) return std::nullopt;
    u.host = std::move(*host);
  } else if (!rest.starts_with('/')) {
    return u;  // opaque ("x509pop:account/a"): no path
  }
  auto path = unescape(rest);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

std::string x509popURI(std::string_view trust_domain, std::string_view kind, std::string_view name) {
  std::string path = "/";
  path += kind;
  path += '/';
  path += name;
  return std::string(kScheme) + "://" + escape(trust_domain, hostKeeps) + escape(path, pathKeeps);
}

// --- files and keys -----------------------------------------------------------------------------------

// True when `der` is a SEQUENCE whose first element is INTEGER 1: the version of an SEC 1 private key. A
// PKCS#8 key starts with INTEGER 0 instead, and OpenSSL's decoders would accept it too.
bool looksLikeSEC1(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t n = der.size();
  if (n < 2 || p[0] != 0x30) return false;
  size_t header = 2;
  // In DER's long form the low seven bits of this byte say how many length bytes follow: 0x81
  // means one, so the content starts at 3 instead of 2.
  if (p[1] & 0x80) header += p[1] & 0x7f;
  // Covers the three reads below, which reach header + 2.
  if (n < header + 3) return false;
  return p[header] == 0x02 && p[header + 1] == 0x01 && p[header + 2] == 0x01;
}

base::Result<tlsutil::Key> parseSEC1(std::string_view der) {
  if (!looksLikeSEC1(der)) return base::Error("ec private key: not an SEC 1 EC private key");
  // d2i_PrivateKey advances the pointer it is given, so it gets this local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  tlsutil::PKeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return tlsutil::OpenSSLError("ec private key");
  // The stored public key must belong to the private scalar; a doctored file could otherwise pair the
  // certificate's public key with another secret.
  std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>> check(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    return tlsutil::OpenSSLError("ec private key: public key does not belong to the private key");
  }
  return tlsutil::ShareKey(std::move(key));
}

base::Result<std::string> sec1PEM(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return base::Error("machine: the key is not an EC key");
  }
  // A null pointer makes i2d_PrivateKey allocate the buffer, which this function must then free.
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key, &der);
  if (n <= 0) return tlsutil::OpenSSLError("machine: encode key");
  tlsutil::BIOPtr bio(BIO_new(BIO_s_mem()));
  const bool ok = bio && PEM_write_bio(bio.get(), "EC PRIVATE KEY", "", der, n) > 0;
  // Wiped before ok is tested, so a failed PEM write leaves no key bytes in this buffer either.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  if (!ok) return tlsutil::OpenSSLError("machine: encode key");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(len));
  // data points into the BIO's own memory, so it is wiped only after the copy above. The returned
  // string still holds the key, and the caller has to wipe it, as Save does.
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  return pem;
}

}  // namespace

std::vector<std::string> Names::URIs() const {
  return {x509popURI(TrustDomain, "account", Account), x509popURI(TrustDomain, "person", Person),
          x509popURI(TrustDomain, "machine", Machine)};
}

// The names go in as they stand, unlike in URIs, where x509popURI escapes them.
std::string Names::AgentID() const {
  return "spiffe://" + TrustDomain + "/spire/agent/x509pop/account/" + Account + "/person/" + Person +
         "/machine/" + Machine;
}

text::TimePoint Credential::Expires() const {
  std::tm tm{};
  // With no certificate or an unreadable date the result is the epoch, which a comparison with the
  // present sees as long expired.
  if (!Cert || ASN1_TIME_to_tm(X509_get0_notAfter(Cert.get()), &tm) != 1) return {};
  // X.509 times reach the year 9999 (the usual "no expiry"), a nanosecond TimePoint only 1677 to 2262: clamp,
  // or the far future would overflow into the past.
  using std::chrono::seconds;
  // The limits are rounded inwards to whole seconds, 9223372036 and -9223372036, so that any value
  // between them can be converted to nanoseconds without overflow.
  constexpr int64_t kMax = std::chrono::floor<seconds>(text::TimePoint::max()).time_since_epoch().count();
  constexpr int64_t kMin = std::chrono::ceil<seconds>(text::TimePoint::min()).time_since_epoch().count();
  // timegm reads the fields as UTC, in which X.509 dates are given; mktime would apply the local
  // zone.
  const int64_t s = static_cast<int64_t>(::timegm(&tm));
  if (s > kMax) return text::TimePoint::max();
  if (s < kMin) return text::TimePoint::min();
  return text::TimePoint(seconds(s));
}

base::Result<Names> NamesFromCert(const X509* cert) {
  Names names;
  for (const std::string& raw : tlsutil::URIs(cert)) {
    const auto uri = parseURI(raw);
    // A certificate may carry other URIs too; those that do not parse or have another scheme are
    // passed over, not treated as errors.
    if (!uri || uri->scheme != kScheme) continue;
    std::string_view path = uri->path;
    if (path.starts_with('/')) path.remove_prefix(1);
    const size_t slash = path.find('/');
    // Exactly two segments are accepted: "person/a" passes, while "person" and "person/a/b" are
    // skipped. An opaque URI has an empty path and drops out here as well.
    if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos) continue;
    const std::string_view kind = path.substr(0, slash), value = path.substr(slash + 1);
    names.TrustDomain = uri->host;
    if (kind == "person") {
      names.Person = value;
    } else if (kind == "account") {
      names.Account = value;
    } else if (kind == "machine") {
      names.Machine = value;
    }
  }
  if (names.Account.empty() || names.Person.empty() || names.Machine.empty()) return ErrMissingName;
  return names;
}

base::Result<tlsutil::Key> NewKey() {
  // The curve key made here is of the EC type that sec1PEM insists on when Save writes it.
  tlsutil::PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return tlsutil::OpenSSLError("machine: new key");
  return tlsutil::ShareKey(std::move(key));
}

// Builds a PEM request that leaves the subject empty and carries the names only as URIs in the
// subject alternative name. It is signed with the same key whose public half it contains, which
// proves possession of the private half.
base::Result<std::string> CSR(EVP_PKEY* key, const Names& names) {
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return tlsutil::OpenSSLError("machine: certificate request");
  }
  NamesPtr gens(GENERAL_NAMES_new());
  if (!gens) return tlsutil::OpenSSLError("machine: certificate request");
  for (const std::string& uri : names.URIs()) {
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (ia5 == nullptr || ASN1_STRING_set(ia5, uri.data(), static_cast<int>(uri.size())) != 1) {
      // ASN1_IA5STRING_free accepts null, so one branch serves both a failed allocation and a
      // failed copy.
      ASN1_IA5STRING_free(ia5);
      return tlsutil::OpenSSLError("machine: certificate request");
    }
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (gen == nullptr) {
      ASN1_IA5STRING_free(ia5);
      return tlsutil::OpenSSLError("machine: certificate request");
    }
    // From here gen owns ia5, so the error path below frees only gen; before this call ia5 had to
    // be freed by hand.
    GENERAL_NAME_set0_value(gen, GEN_URI, ia5);
    // A successful push hands gen to the stack, and gens frees it from then on.
    if (sk_GENERAL_NAME_push(gens.get(), gen) <= 0) {
      GENERAL_NAME_free(gen);
      return tlsutil::OpenSSLError("machine: certificate request");
    }
  }
  ExtsPtr exts(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, gens.get());
  if (!exts || san == nullptr || sk_X509_EXTENSION_push(exts.get(), san) <= 0) {
    // Reached only when exts has not taken san, so it must be freed here; null is accepted.
    X509_EXTENSION_free(san);
    return tlsutil::OpenSSLError("machine: certificate request");
  }
  // The extensions must be added before signing, because the signature covers them.
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return tlsutil::OpenSSLError("machine: certificate request");
  }
  tlsutil::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    return tlsutil::OpenSSLError("machine: certificate request");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO, which is freed on return, so the text is copied out.
  return std::string(data, static_cast<size_t>(len));
}

base::Result<void> Save(const std::filesystem::path& dir, EVP_PKEY* key, std::string_view cert_pem,
                        std::string_view ca_pem) {
  if (auto r = fsutil::PrivateDir(dir); !r) return r.error();
  auto key_pem = sec1PEM(key);
  if (!key_pem) return key_pem.error();
  auto written = fsutil::WriteFile(dir / "key.pem", *key_pem, 0600);
  // Wiped before the result is checked, so a failed write clears the key text too.
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  if (!written) return written.error();
  if (auto r = fsutil::WriteFile(dir / "ca.pem", ca_pem, 0600); !r) return r.error();
  // The certificate goes last because Load takes a missing cert.pem to mean not joined: a first
  // Save that stops early is then reported that way and not as a broken credential.
  return fsutil::WriteFile(dir / "cert.pem", cert_pem, 0600);
}

base::Result<Credential> Load(const std::filesystem::path& dir) {
  // The certificate is read first, since only its absence means not joined; a missing key.pem next
  // to an existing certificate is returned as an ordinary error.
  auto cert_pem = fsutil::ReadRegularFile(dir / "cert.pem", kMaxFileBytes, fsutil::Links::Refuse);
  if (!cert_pem) {
    if (cert_pem.error().Is(std::errc::no_such_file_or_directory)) return ErrNotJoined;
    return cert_pem.error();
  }
  auto key_pem = fsutil::ReadRegularFile(dir / "key.pem", kMaxFileBytes, fsutil::Links::Refuse);
  if (!key_pem) return key_pem.error();
  struct Wipe {  // the key's text leaves memory with this function
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{*key_pem};

  auto chain = ParseCerts(*cert_pem);
  if (!chain || chain->empty()) return base::Error("machine: cert.pem: no certificate", ErrNoCertificate);

  tlsutil::BIOPtr bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) {
    // The failure is reported by its own error, so OpenSSL's queued entries are dropped; otherwise
    // they could surface in a later, unrelated OpenSSL error on this thread.
    ERR_clear_error();
    return base::Error("machine: key.pem: no PEM key", ErrNoPEMKey);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The PEM label is not compared; parseSEC1 judges the DER content itself.
  auto key = parseSEC1(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(der_len)));
  // The DER is cleared before key is tested, so a refused key is wiped as well.
  OPENSSL_clear_free(der, static_cast<size_t>(der_len));
  if (!key) return key.error();

  // The machine's own certificate must come first in cert.pem; the key and the names are checked
  // against that one only.
  const tlsutil::Cert& leaf = chain->front();
  if (!tlsutil::SamePublicKey(key->get(), X509_get0_pubkey(leaf.get()))) return ErrKeyMismatch;
  auto names = NamesFromCert(leaf.get());
  if (!names) return names.error();
  // Braced initialisers run left to right, so leaf, a reference into chain, is used before chain
  // is moved from.
  return Credential{leaf, std::move(*chain), std::move(*key), std::move(*names)};
}

base::Result<std::vector<tlsutil::Cert>> ParseCerts(std::string_view pem) { return tlsutil::ParseCertsPEM(pem); }

}  // namespace mervok::machine
