#include "spiffe/bundle.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <limits>
#include <utility>

namespace mervok::spiffe {
namespace {

using BNPtr = std::unique_ptr<BIGNUM, tlsutil::Free<BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, tlsutil::Free<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, tlsutil::Free<OSSL_PARAM_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, tlsutil::Free<EVP_PKEY_CTX_free>>;

// ---- Reading the document ----

struct document {
  std::vector<JWK> keys;
  uint64_t sequence = 0;
  int64_t refresh_hint = 0;
};

base::Result<JWK> decodeKey(const json::Value& v) {
  JWK k;
  if (v.is_null()) return k;
  if (!v.is_object()) return json::TypeError(v, "keys", "object");
  const std::pair<std::string_view, std::string*> strings[] = {
      {"use", &k.Use}, {"kty", &k.Kty}, {"kid", &k.Kid}, {"crv", &k.Crv},
      {"x", &k.X},     {"y", &k.Y},     {"n", &k.N},     {"e", &k.E},
  };
  for (const auto& [name, out] : strings) {
    if (auto r = json::GetString(v, name, *out); !r) return r.error();
  }
  if (auto r = json::GetStrings(v, "x5c", k.X5c); !r) return r.error();
  return k;
}

// Step one of reading: the whole document into plain values, so a member of the wrong type anywhere fails
// before any key is looked at.
base::Result<document> decodeDocument(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  document doc;
  if (v->is_null()) return doc;
  if (!v->is_object()) return json::TypeError(*v, "bundle", "object");
  if (const json::Value* keys = json::Member(*v, "keys"); keys && !keys->is_null()) {
    if (!keys->is_array()) return json::TypeError(*keys, "keys", "array");
    for (const auto& item : *keys) {
      auto k = decodeKey(item);
      if (!k) return k.error();
      doc.keys.push_back(std::move(*k));
    }
  }
  if (const json::Value* seq = json::Member(*v, "spiffe_sequence"); seq && !seq->is_null()) {
    if (!seq->is_number_unsigned()) return json::TypeError(*seq, "spiffe_sequence", "uint64");
    doc.sequence = seq->get<uint64_t>();
  }
  if (auto r = json::GetInt(*v, "spiffe_refresh_hint", doc.refresh_hint); !r) return r.error();
  return doc;
}

// Whole seconds as a span, saturated at the limits of the nanosecond count.
std::chrono::nanoseconds secondsSpan(int64_t s) {
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (s > limit) return std::chrono::nanoseconds::max();
  if (s < -limit) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(s);
}

// ---- Key conversions ----

struct curve {
  std::string_view jwk_name;   // "P-256"
  std::string_view ossl_name;  // "prime256v1"
  size_t size;                 // coordinate bytes
};
constexpr curve kCurves[] = {
    {"P-256", "prime256v1", 32},
    {"P-384", "secp384r1", 48},
    {"P-521", "secp521r1", 66},
};

std::string_view stripZeros(std::string_view b) {
  while (!b.empty() && b.front() == '\0') b.remove_prefix(1);
  return b;
}

// Decodes two base64url members, both failures joined when both fail.
base::Result<std::pair<std::string, std::string>> decodePair(std::string_view a, std::string_view b) {
  auto da = json::UnBase64URL(a);
  auto db = json::UnBase64URL(b);
  if (!da && !db) return base::Error::Join({da.error(), db.error()});
  if (!da) return da.error();
  if (!db) return db.error();
  return std::pair{std::move(*da), std::move(*db)};
}

base::Result<tlsutil::Key> fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pk = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &pk, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return tlsutil::OpenSSLError(std::string("spire: ") + type + " key");
  }
  return tlsutil::ShareKey(tlsutil::PKeyPtr(pk));
}

base::Result<tlsutil::Key> ecFromJWK(const JWK& jwk) {
  const curve* c = nullptr;
  for (const auto& k : kCurves) {
    if (jwk.Crv == k.jwk_name) c = &k;
  }
  if (!c) return base::Error(std::string(ErrCurve.Text) + " " + text::Quote(jwk.Crv), ErrCurve);
  auto xy = decodePair(jwk.X, jwk.Y);
  if (!xy) return xy.error();
  const std::string_view x = stripZeros(xy->first), y = stripZeros(xy->second);
  // A coordinate wider than the field is no point of the curve.
  if (x.size() > c->size || y.size() > c->size) return base::Error(ErrNotOnCurve);
  std::string point(1 + 2 * c->size, '\0');
  point[0] = 0x04;
  point.replace(1 + c->size - x.size(), x.size(), x);
  point.replace(1 + 2 * c->size - y.size(), y.size(), y);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, c->ossl_name.data(), 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return tlsutil::OpenSSLError("spire: EC key");
  }
  auto key = fromParams("EC", bld.get());
  if (!key) {
    // OpenSSL refuses a point off the curve while importing it.
    ERR_clear_error();
    return base::Error(ErrNotOnCurve);
  }
  return key;
}

base::Result<tlsutil::Key> rsaFromJWK(const JWK& jwk) {
  auto ne = decodePair(jwk.N, jwk.E);
  if (!ne) return ne.error();
  std::string_view e = stripZeros(ne->second);
  if (e.size() > 8) e.remove_prefix(e.size() - 8);  // the exponent's low 64 bits
  const std::string_view n = ne->first;
  BNPtr bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
  BNPtr bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return tlsutil::OpenSSLError("spire: RSA key");
  }
  return fromParams("RSA", bld.get());
}

base::Result<std::string> bnParam(const EVP_PKEY* key, const char* name, size_t pad) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) <= 0) return tlsutil::OpenSSLError("spire: read public key");
  BNPtr bn(raw);
  const int len = pad ? static_cast<int>(pad) : BN_num_bytes(bn.get());
  std::string out(static_cast<size_t>(len), '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), len) != len) {
    return tlsutil::OpenSSLError("spire: read public key");
  }
  return out;
}

std::string keyTypeName(const EVP_PKEY* key) {
  const char* name = EVP_PKEY_get0_type_name(key);
  std::string out = name ? name : "unknown";
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    char group[80] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) > 0) {
      out += " " + std::string(group, len);
    }
  }
  return out;
}

json::Value keyObject(const JWK& k) {
  json::Value o = json::Value::object();
  const std::pair<const char*, const std::string*> members[] = {
      {"use", &k.Use}, {"kty", &k.Kty}, {"kid", &k.Kid}, {"crv", &k.Crv},
      {"x", &k.X},     {"y", &k.Y},     {"n", &k.N},     {"e", &k.E},
  };
  for (const auto& [name, value] : members) {
    if (!value->empty()) o[name] = *value;
  }
  if (!k.X5c.empty()) o["x5c"] = k.X5c;
  return o;
}

base::Result<tlsutil::Key> parsePublicKeyDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  tlsutil::PKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return tlsutil::OpenSSLError("parse public key");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Error("parse public key: trailing data");
  }
  return tlsutil::ShareKey(std::move(key));
}

}  // namespace

tlsutil::Pool Bundle::Pool() const { return tlsutil::Pool(X509Authorities); }

std::string Bundle::X509DER() const {
  std::string out;
  for (const auto& c : X509Authorities) out += tlsutil::CertDER(c.get());
  return out;
}

base::Result<tlsutil::Key> jwkToPub(const JWK& jwk) {
  if (jwk.Kty == "EC") return ecFromJWK(jwk);
  if (jwk.Kty == "RSA") return rsaFromJWK(jwk);
  return base::Error(std::string(ErrKeyType.Text) + " " + text::Quote(jwk.Kty), ErrKeyType);
}

base::Result<JWK> pubToJWK(const EVP_PKEY* key) {
  JWK out;
  const int id = key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  if (id == EVP_PKEY_EC) {
    char group[80] = {};
    size_t len = 0;
    const curve* c = nullptr;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) > 0) {
      for (const auto& k : kCurves) {
        if (std::string_view(group, len) == k.ossl_name) c = &k;
      }
    }
    if (c) {
      auto x = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X, c->size);
      if (!x) return x.error();
      auto y = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, c->size);
      if (!y) return y.error();
      out.Kty = "EC";
      out.Crv = std::string(c->jwk_name);
      out.X = json::Base64URL(*x);
      out.Y = json::Base64URL(*y);
      return out;
    }
  } else if (id == EVP_PKEY_RSA) {
    auto n = bnParam(key, OSSL_PKEY_PARAM_RSA_N, 0);
    if (!n) return n.error();
    auto e = bnParam(key, OSSL_PKEY_PARAM_RSA_E, 0);
    if (!e) return e.error();
    out.Kty = "RSA";
    out.N = json::Base64URL(*n);
    out.E = json::Base64URL(*e);
    return out;
  }
  const std::string name = key ? keyTypeName(key) : "nil";
  return base::Error(std::string(ErrUnsupportedKey.Text) + " " + name, ErrUnsupportedKey);
}

base::Result<BundlePtr> ParseBundle(std::string_view trust_domain, std::string_view document) {
  auto doc = decodeDocument(document);
  if (!doc) {
    return base::Error(std::string(ErrBundleDocument.Text) + ": " + doc.error().message(), ErrBundleDocument,
                       doc.error());
  }
  auto b = std::make_shared<Bundle>();
  b->TrustDomain = std::string(trust_domain);
  b->Sequence = doc->sequence;
  b->RefreshHint = secondsSpan(doc->refresh_hint);
  for (const JWK& k : doc->keys) {
    if (k.Use == "jwt-svid") {
      auto pub = jwkToPub(k);
      if (!pub) return pub.error();
      b->JWTAuthorities.push_back(JWTKey{k.Kid, std::move(*pub)});
    } else if (k.Use == "x509-svid") {
      if (k.X5c.size() != 1) return base::Error(ErrX5CCount);
      auto der = json::UnBase64(k.X5c[0]);
      if (!der) return der.error();
      auto cert = tlsutil::ParseCertDER(*der);
      if (!cert) return cert.error();
      b->X509Authorities.push_back(std::move(*cert));
    }
  }
  if (b->X509Authorities.empty()) return base::Error(ErrNoX509Authority);
  return BundlePtr(std::move(b));
}

base::Result<std::string> MarshalBundle(const Bundle& bundle) {
  json::Value keys = json::Value::array();
  for (const auto& cert : bundle.X509Authorities) {
    auto jwk = pubToJWK(tlsutil::CertKey(cert.get()).get());
    if (!jwk) return jwk.error();
    jwk->Use = "x509-svid";
    jwk->X5c = {json::Base64(tlsutil::CertDER(cert.get()))};
    keys.push_back(keyObject(*jwk));
  }
  for (const auto& k : bundle.JWTAuthorities) {
    auto jwk = pubToJWK(k.PublicKey.get());
    if (!jwk) return jwk.error();
    jwk->Use = "jwt-svid";
    jwk->Kid = k.KeyID;
    keys.push_back(keyObject(*jwk));
  }
  json::Value doc = json::Value::object();
  doc["keys"] = std::move(keys);
  if (bundle.Sequence != 0) doc["spiffe_sequence"] = bundle.Sequence;
  const int64_t hint = std::chrono::duration_cast<std::chrono::seconds>(bundle.RefreshHint).count();
  if (hint != 0) doc["spiffe_refresh_hint"] = hint;
  return json::Marshal(doc);
}

base::Result<BundlePtr> bundleFromProto(const ServerBundle& message) {
  auto b = std::make_shared<Bundle>();
  b->TrustDomain = message.TrustDomain;
  b->Sequence = message.SequenceNumber;
  b->RefreshHint = secondsSpan(message.RefreshHint);
  for (const auto& der : message.X509Authorities) {
    auto cert = tlsutil::ParseCertDER(der);
    if (!cert) return cert.error();
    b->X509Authorities.push_back(std::move(*cert));
  }
  for (const auto& k : message.JWTAuthorities) {
    auto pub = parsePublicKeyDER(k.PublicKey);
    if (!pub) return pub.error();
    b->JWTAuthorities.push_back(JWTKey{k.KeyID, std::move(*pub)});
  }
  if (b->X509Authorities.empty()) return base::Error(ErrServerNoX509Authority);
  return BundlePtr(std::move(b));
}

}  // namespace mervok::spiffe
