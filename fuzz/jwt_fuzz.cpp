// libFuzzer target for JWT-SVID validation. The first byte picks the form of the rest: a whole token as a
// client sends it, or a header and claims (JSON, split at the first line feed) that are signed here with the
// bundle's key, so that the checks after the signature are reached too. A token that passes must hold what
// the validation promises: an audience member "aud", a subject in the trust domain, a time not past "exp".
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "machine/machine.h"
#include "workload/jwt.h"

namespace {

using namespace mervok;

// r||s of an ES256 signature over `input`, each half 32 bytes.
std::string sign(const tlsutil::Key& key, const std::string& input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string der;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(key.get())) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
    der.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      std::abort();
    }
  }
  EVP_MD_CTX_free(ctx);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (sig == nullptr) std::abort();
  std::string rs(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(rs.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(rs.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return rs;
}

struct Fixture {
  tlsutil::Key key;
  spiffe::Bundle bundle;
  text::TimePoint now = text::TimePoint(std::chrono::seconds(1800000000));
  Fixture() {
    auto k = machine::NewKey();
    if (!k) std::abort();
    key = *k;
    bundle.TrustDomain = "example.test";
    bundle.JWTAuthorities.push_back({"k1", key});
  }
};

bool hasAudience(const json::Value& aud, std::string_view want) {
  if (aud.is_string()) return aud.get<std::string>() == want;
  if (!aud.is_array()) return false;
  for (const auto& a : aud) {
    if (a.is_string() && a.get<std::string>() == want) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture f;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string token;
  if ((data[0] & 1) == 0) {
    token = rest;
  } else {
    const size_t nl = rest.find('\n');
    const std::string_view header = rest.substr(0, nl);
    const std::string_view claims = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    token = json::Base64URL(header) + "." + json::Base64URL(claims);
    token += "." + json::Base64URL(sign(f.key, token));
  }
  auto claims = workload::VerifyJWT(token, f.bundle, "aud", f.now);
  if (!claims) return 0;
  const auto sub = claims->find("sub");
  const auto aud = claims->find("aud");
  const auto exp = claims->find("exp");
  if (sub == claims->end() || !sub->second.is_string() ||
      !sub->second.get<std::string>().starts_with("spiffe://example.test/")) {
    std::abort();
  }
  if (aud == claims->end() || !hasAudience(aud->second, "aud")) std::abort();
  if (exp == claims->end() || !exp->second.is_number() || exp->second.get<double>() == 0 ||
      exp->second.get<double>() < 1800000000.0 - 1) {
    std::abort();
  }
  return 0;
}
