/*
 * Wraps the certificate authority so that its error results become exceptions, and builds JWTs and
 * PEM files directly on OpenSSL. A token runs through SignJWT, which encodes header and claims,
 * and JWSSignature, which picks digest and padding from the algorithm name and turns an EC
 * signature into the raw JWS form. Two small helpers carry the failures: one unwraps a result, the
 * other checks an OpenSSL return value, and both throw.
 */
#include "testutil/ca.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "base/error.h"
#include "testutil/testutil.h"

namespace mervok::testutil {

namespace {

using tlsutil::Free;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using ECSigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;

template <class T>
T must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

void check(bool ok, std::string_view what) {
  if (!ok) throw std::runtime_error(tlsutil::OpenSSLError(what).message());
}

const EVP_MD* jwsDigest(std::string_view alg) {
  // Only the digits are looked at: "ES256" gives "256". A name of any other length gives an empty
  // string and ends in the throw. The two letters in front are checked by JWSSignature, which
  // refuses "XX256".
  const std::string_view bits = alg.size() == 5 ? alg.substr(2) : std::string_view();
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  throw std::runtime_error("unknown JWS algorithm " + std::string(alg));
}

std::string base64With(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  // One or two bytes are left over and give two or three characters. "Ma" is 0x4d 0x61, so v is
  // 0x4d6100, the indexes are 19, 22 and 4, and the text is "TWE", plus one "=" when padded.
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = b[i] << 16;
    if (rest == 2) v |= b[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// The BIO owns the memory behind `data`, so the text is copied out before the caller frees the
// BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

}  // namespace

tlsutil::Key NewKey(KeyType type) { return must(devkit::NewKey(type)); }

CA::CA(SysTime now, std::string name) : devkit::CA(must(devkit::CA::Make(now, std::move(name)))) {}

CA::CA(SysTime now, CertTemplate tmpl) : devkit::CA(must(devkit::CA::Make(now, std::move(tmpl)))) {}

// The devkit::CA:: prefix is needed here and in the methods below: without it the name would find
// this class's own method, which would call itself.
CA CA::Intermediate(std::string name) const { return CA(must(devkit::CA::Intermediate(std::move(name)))); }

CA CA::Intermediate(CertTemplate tmpl) const { return CA(must(devkit::CA::Intermediate(std::move(tmpl)))); }

tlsutil::Certificate CA::Issue(CertTemplate tmpl) const { return must(devkit::CA::Issue(std::move(tmpl))); }

tlsutil::Certificate CA::Leaf(std::string uri) const { return must(devkit::CA::Leaf(std::move(uri))); }

tlsutil::CertificatePtr CA::LeafPtr(std::string uri) const { return must(devkit::CA::LeafPtr(std::move(uri))); }

std::string Base64(std::string_view bytes) {
  return base64With(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string Base64URL(std::string_view bytes) {
  return base64With(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::string JWSSignature(std::string_view alg, EVP_PKEY* key, std::string_view signing_input, bool pad_ec) {
  const EVP_MD* md = jwsDigest(alg);
  MDCtxPtr mctx(EVP_MD_CTX_new());
  // Set by EVP_DigestSignInit and owned by `mctx`, so it is not freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  check(EVP_DigestSignInit(mctx.get(), &pctx, md, nullptr, key) == 1, "sign init");
  if (alg.starts_with("PS")) {
    check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1, "pss");
    check(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1, "pss salt");
  } else if (alg.starts_with("RS")) {
    check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1, "pkcs1");
  } else if (!alg.starts_with("ES")) {
    throw std::runtime_error("unknown JWS algorithm " + std::string(alg));
  }
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(signing_input.data());
  // With a null buffer the call only reports the largest possible size. The second call writes the
  // signature and sets `len` to its true length, which for a DER-coded EC signature can be
  // smaller, hence the resize.
  check(EVP_DigestSign(mctx.get(), nullptr, &len, in, signing_input.size()) == 1, "sign");
  std::string sig(len, '\0');
  check(EVP_DigestSign(mctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, signing_input.size()) == 1,
        "sign");
  sig.resize(len);
  if (!alg.starts_with("ES")) return sig;

  // d2i_ECDSA_SIG moves the pointer it is given, so it gets this separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECSigPtr ec(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  check(ec != nullptr, "ecdsa signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to `ec` and must not be freed or used after it.
  ECDSA_SIG_get0(ec.get(), &r, &s);
  // Rounds the bits up to whole bytes: P-256 gives 32 and a signature of 64 bytes, P-521 gives
  // (521 + 7) / 8 = 66 and 132 bytes. Without padding, an r that starts with a zero byte on P-256
  // takes 31 bytes, and the total comes out short.
  const int size = (EVP_PKEY_get_bits(key) + 7) / 8;
  auto bytes = [&](const BIGNUM* n) {
    std::string out(pad_ec ? static_cast<size_t>(size) : static_cast<size_t>(BN_num_bytes(n)), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (pad_ec) {
      BN_bn2binpad(n, o, size);
    } else {
      BN_bn2bin(n, o);
    }
    return out;
  };
  return bytes(r) + bytes(s);
}

std::string SignJWT(std::string_view alg, EVP_PKEY* key, std::string_view header_json, std::string_view claims_json) {
  // The signature covers the encoded text, so the very string that was signed is put into the
  // token.
  const std::string input = Base64URL(header_json) + "." + Base64URL(claims_json);
  return input + "." + Base64URL(JWSSignature(alg, key, input));
}

std::string KeyPEMSEC1(const EVP_PKEY* key) {
  tlsutil::BIOPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments leave the key unencrypted.
  check(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "pem");
  return bioText(bio.get());
}

void WriteCertsPEM(const std::filesystem::path& path, const std::vector<tlsutil::Cert>& certs) {
  WriteAll(path, CertsPEM(certs), 0644);
}

void WriteKeyPEM(const std::filesystem::path& path, const EVP_PKEY* key, bool sec1) {
  // Mode 0600 keeps the private key to its owner, unlike the certificates, which anyone may read.
  WriteAll(path, sec1 ? KeyPEMSEC1(key) : tlsutil::KeyPEM(key), 0600);
}

}  // namespace mervok::testutil
