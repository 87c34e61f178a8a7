#include "workload/jwt.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>

namespace mervok::workload {
namespace {

using tlsutil::Free;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using ECDSASigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;

struct Algorithm {
  std::string_view name;
  const EVP_MD* (*digest)();
  char family;  // 'E' ECDSA, 'R' RSASSA-PKCS1-v1_5, 'P' RSASSA-PSS
};

constexpr std::array<Algorithm, 9> kAlgorithms{{
    {"ES256", EVP_sha256, 'E'},
    {"ES384", EVP_sha384, 'E'},
    {"ES512", EVP_sha512, 'E'},
    {"RS256", EVP_sha256, 'R'},
    {"RS384", EVP_sha384, 'R'},
    {"RS512", EVP_sha512, 'R'},
    {"PS256", EVP_sha256, 'P'},
    {"PS384", EVP_sha384, 'P'},
    {"PS512", EVP_sha512, 'P'},
}};

const Algorithm* findAlgorithm(std::string_view name) {
  for (const auto& a : kAlgorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// EVP_PKEY_CTX_new takes a mutable key only to count a reference; the key itself is not changed.
PKeyCtxPtr verifyContext(const EVP_PKEY* key) {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new(const_cast<EVP_PKEY*>(key), nullptr));
  if (ctx && EVP_PKEY_verify_init(ctx.get()) != 1) ctx.reset();
  return ctx;
}

std::string_view bytes(const unsigned char* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }
const unsigned char* ubytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// ECDSA over `digest` with the signature as r followed by s, each half an unsigned big-endian integer.
bool verifyECDSA(const EVP_PKEY* key, std::string_view digest, std::string_view rs) {
  const size_t half = rs.size() / 2;
  BNPtr r(BN_bin2bn(ubytes(rs), static_cast<int>(half), nullptr));
  BNPtr s(BN_bin2bn(ubytes(rs) + half, static_cast<int>(half), nullptr));
  ECDSASigPtr sig(ECDSA_SIG_new());
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  r.release();  // now owned by sig
  s.release();
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  std::unique_ptr<unsigned char, Free<[](unsigned char* p) { OPENSSL_free(p); }>> owned(der);
  PKeyCtxPtr ctx = verifyContext(key);
  return ctx && EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(der_len), ubytes(digest), digest.size()) == 1;
}

// RSASSA-PKCS1-v1_5 ('R') or RSASSA-PSS with MGF1 of the same digest and the salt length read from the
// signature ('P').
base::Result<void> verifyRSA(const Algorithm& alg, const EVP_PKEY* key, std::string_view digest,
                             std::string_view sig) {
  PKeyCtxPtr ctx = verifyContext(key);
  if (!ctx) return tlsutil::OpenSSLError("rsa: verification error");
  const bool pss = alg.family == 'P';
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), alg.digest()) != 1 ||
      (pss && (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) != 1 ||
               EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), alg.digest()) != 1))) {
    return tlsutil::OpenSSLError("rsa: verification error");
  }
  if (EVP_PKEY_verify(ctx.get(), ubytes(sig), sig.size(), ubytes(digest), digest.size()) != 1) {
    base::Error e = tlsutil::OpenSSLError("rsa: verification error");
    return base::Error(e.message(), ErrJWTBadSignature);
  }
  return base::Ok();
}

std::string shapeName(const json::Value& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "object";
}

// Parses one segment into a JSON object; null gives an empty object.
base::Result<json::Value> parseSeg(std::string_view segment, std::string_view what) {
  auto raw = json::UnBase64URL(segment);
  if (!raw) return raw.error();
  auto v = json::Parse(*raw);
  if (!v) return v.error();
  if (v->is_null()) return json::Value::object();
  if (!v->is_object())
    return base::Error("json: cannot unmarshal " + shapeName(*v) + " into " + std::string(what));
  return std::move(*v);
}

// Every number becomes a double, as JSON's own number type is.
void numbersToDoubles(json::Value& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& child : v) numbersToDoubles(child);
  }
}

// True when `now` is later than `exp` seconds since the epoch (the fraction of `exp` dropped).
bool after(text::TimePoint now, double exp) {
  // Beyond the range of whole seconds a signed 64-bit count holds: far future or far past.
  if (exp >= 9.2e18) return false;
  if (exp <= -9.2e18) return true;
  const auto secs = static_cast<int64_t>(std::trunc(exp));
  const auto whole = std::chrono::floor<std::chrono::seconds>(now);
  const int64_t now_secs = whole.time_since_epoch().count();
  return now_secs > secs || (now_secs == secs && now > whole);
}

const json::Value* claim(const Claims& claims, const std::string& name) {
  const auto it = claims.find(name);
  return it == claims.end() ? nullptr : &it->second;
}

}  // namespace

base::Result<void> decodeSeg(std::string_view segment, JWTHeader& out) {
  auto v = parseSeg(segment, "jwt header");
  if (!v) return v.error();
  if (auto r = json::GetString(*v, "alg", out.Alg); !r) return r;
  return json::GetString(*v, "kid", out.Kid);
}

base::Result<void> decodeSeg(std::string_view segment, Claims& out) {
  auto v = parseSeg(segment, "jwt claims");
  if (!v) return v.error();
  for (auto& [name, value] : v->items()) {
    numbersToDoubles(value);
    out[name] = std::move(value);
  }
  return base::Ok();
}

base::Result<void> verifySig(std::string_view alg, const EVP_PKEY* key, std::string_view signing_input,
                             std::string_view signature) {
  const Algorithm* a = findAlgorithm(alg);
  if (a == nullptr) return base::Error("jwt: alg " + text::Quote(alg), ErrJWTAlg);

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(signing_input.data(), signing_input.size(), md, &md_len, a->digest(), nullptr) != 1) {
    return tlsutil::OpenSSLError("jwt: digest");
  }
  const std::string_view digest = bytes(md, md_len);

  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC:
      if (a->family != 'E' || signature.size() % 2 != 0) return ErrJWTAlgKeyMismatch;
      if (!verifyECDSA(key, digest, signature)) {
        ERR_clear_error();
        return ErrJWTBadSignature;
      }
      return base::Ok();
    case EVP_PKEY_RSA: {
      auto r = a->family == 'E' ? base::Result<void>(ErrJWTAlgKeyMismatch) : verifyRSA(*a, key, digest, signature);
      if (!r) return base::Error("jwt: " + r.error().message(), r.error());
      return base::Ok();
    }
    default: {
      const char* name = EVP_PKEY_get0_type_name(key);
      return base::Error("jwt: key type " + std::string(name != nullptr ? name : "unknown"), ErrJWTKeyType);
    }
  }
}

base::Result<Claims> VerifyJWT(std::string_view token, const spiffe::Bundle& bundle, std::string_view audience,
                               text::TimePoint now) {
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return ErrJWTMalformed;
  const std::string_view head = token.substr(0, dot1);
  const std::string_view body = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view sig_seg = token.substr(dot2 + 1);

  JWTHeader header;
  if (auto r = decodeSeg(head, header); !r) return r.error();

  const spiffe::JWTKey* key = nullptr;
  for (const auto& k : bundle.JWTAuthorities) {
    if (k.KeyID == header.Kid) key = &k;  // the last match counts
  }
  if (key == nullptr)
    return base::Error("jwt: key " + text::Quote(header.Kid) + " not in bundle", ErrJWTKeyNotInBundle);

  auto signature = json::UnBase64URL(sig_seg);
  if (!signature) return signature.error();
  const std::string_view signing_input = token.substr(0, dot2);
  if (auto r = verifySig(header.Alg, key->PublicKey.get(), signing_input, *signature); !r) return r.error();

  Claims claims;
  if (auto r = decodeSeg(body, claims); !r) return r.error();

  const json::Value* exp = claim(claims, "exp");
  const double exp_value = exp != nullptr && exp->is_number() ? exp->get<double>() : 0;
  if (exp_value == 0 || after(now, exp_value)) return ErrJWTExpired;

  bool listed = false;
  if (const json::Value* aud = claim(claims, "aud"); aud != nullptr) {
    if (aud->is_string()) {
      listed = aud->get_ref<const std::string&>() == audience;
    } else if (aud->is_array()) {
      for (const auto& a : *aud) {
        if (a.is_string() && a.get_ref<const std::string&>() == audience) listed = true;
      }
    }
  }
  if (!listed) return ErrJWTAudienceMismatch;

  const json::Value* sub = claim(claims, "sub");
  const std::string prefix = "spiffe://" + bundle.TrustDomain + "/";
  if (sub == nullptr || !sub->is_string() || !sub->get_ref<const std::string&>().starts_with(prefix)) {
    return ErrJWTForeignSubject;
  }
  return claims;
}

}  // namespace mervok::workload
