// libFuzzer target for the x509pop challenge the SPIRE server sends. Whatever it holds, the answer is a
// failure or a JSON document whose signature verifies over the combined nonces with the machine key.
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "machine/machine.h"
#include "spiffe/x509pop.h"

namespace {

using namespace mervok;

// r and s as unsigned big-endian integers, checked with the key the way the server checks them.
bool verifies(const tlsutil::Key& key, const std::string& r, const std::string& s, const std::string& digest) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(r.data()), static_cast<int>(r.size()), nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), nullptr));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  // The server checks the signature over the digest itself, which is what was signed.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(const_cast<EVP_PKEY*>(key.get()), nullptr);
  const bool ok = der_len > 0 && ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der, static_cast<size_t>(der_len),
                                  reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tlsutil::Key key = [] {
    auto k = machine::NewKey();
    if (!k) std::abort();
    return *k;
  }();
  const std::string_view challenge(reinterpret_cast<const char*>(data), size);
  auto answer = spiffe::RespondX509pop(key, challenge);
  if (!answer) return 0;
  // It answered, so the challenge held a 32-byte nonce: the answer must prove the key over it.
  auto in = json::ParseIgnoringRange(challenge);
  auto out = json::Parse(*answer);
  if (!in || !out) std::abort();
  std::string nonce_in, nonce_out, r, s;
  const json::Value* sig_in = json::Member(*in, "ecdsa_signature");
  const json::Value* sig_out = json::Member(*out, "ecdsa_signature");
  if (sig_in == nullptr || sig_out == nullptr || !json::GetBytes(*sig_in, "nonce", nonce_in) ||
      !json::GetBytes(*sig_out, "nonce", nonce_out) || !json::GetBytes(*sig_out, "r", r) ||
      !json::GetBytes(*sig_out, "s", s)) {
    std::abort();
  }
  if (nonce_in.size() != 32 || nonce_out.size() != 32) std::abort();
  if (!verifies(key, r, s, spiffe::CombineNonces(nonce_in, nonce_out))) std::abort();
  return 0;
}
