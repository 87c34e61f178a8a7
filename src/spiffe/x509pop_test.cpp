/*
 * Checks both halves of x509pop attestation: what goes out first (the certificate payload and a
 * new CSR) and how a challenge is answered. The signing tests build challenge JSON with
 * challengeFor, pass it to RespondX509pop, decode the reply with readAnswer and verify it with
 * signatureValid, which uses OpenSSL directly and not CombineNonces. Refusals are compared by
 * exact message and by error kind, since callers can tell an unreadable challenge from one that
 * asks for something else.
 */
#include "spiffe/x509pop.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <set>

#include "json/json.h"
#include "testutil/ca.h"

namespace mervok::spiffe {
namespace {

std::string hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up still give an index of 0 to 15: 0xba
  // becomes digits[11] and digits[10], "ba".
  for (unsigned char c : b) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

std::string challengeFor(std::string_view nonce) {
  return R"({"ecdsa_signature":{"nonce":")" + json::Base64(nonce) + R"("}})";
}

struct Answer {
  std::string nonce, r, s;
};

// Reads a response, checking its exact shape: one member holding nonce, r and s in this order.
Answer readAnswer(const std::string& response) {
  Answer a;
  auto v = json::Parse(response);
  EXPECT_TRUE(v);
  // The checks here are EXPECTs because a function that returns a value cannot use ASSERT. An
  // unreadable response therefore yields an empty Answer, and the caller's own checks run on that.
  if (!v) return a;
  EXPECT_EQ(json::Marshal(*v), response) << "compact";
  EXPECT_EQ(v->size(), 1u);
  const json::Value& sig = (*v)["ecdsa_signature"];
  std::vector<std::string> names;
  for (const auto& [name, _] : sig.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"nonce", "r", "s"}));
  EXPECT_TRUE(json::GetBytes(sig, "nonce", a.nonce));
  EXPECT_TRUE(json::GetBytes(sig, "r", a.r));
  EXPECT_TRUE(json::GetBytes(sig, "s", a.s));
  return a;
}

// ECDSA with SHA-256 over the challenge nonce followed by the response nonce.
bool signatureValid(const tlsutil::Key& key, std::string_view challenge_nonce, const Answer& a) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers over to sig, so freeing sig frees them too.
  ECDSA_SIG_set0(sig,
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(a.r.data()), static_cast<int>(a.r.size()), nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(a.s.data()), static_cast<int>(a.s.size()), nullptr));
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is released
  // with OPENSSL_free below.
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  const std::string msg = std::string(challenge_nonce) + a.nonce;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Compared with 1 because EVP_DigestVerify returns 0 for a wrong signature and may return a
  // negative number for other errors, which would count as true.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<size_t>(len),
                                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(CombineNonces, HashesChallengeThenResponse) {
  const std::string zeros(32, '\0'), ones(32, '\xff');
  EXPECT_EQ(hex(CombineNonces(zeros, ones)), "bba91ca85dc914b2ec3efb9e16e7267bf9193b14350d20fba8a8b406730ae30a");
  // Swapping the inputs must change the hash, so the two nonces cannot trade roles.
  EXPECT_NE(CombineNonces(ones, zeros), CombineNonces(zeros, ones));
}

TEST(RespondX509pop, SignsTheCombinedNonces) {
  const auto key = testutil::NewKey(testutil::KeyType::kP256);
  const std::string nonce(32, '\x5a');
  struct Case {
    const char* name;
    std::string challenge;
  };
  // Member names match in any letter case, and members that are not needed are skipped, even an
  // rsa_signature standing before the ECDSA one.
  const Case cases[] = {
      {"plain", challengeFor(nonce)},
      {"names in other case", R"({"ECDSA_Signature":{"NONCE":")" + json::Base64(nonce) + R"("}})"},
      {"other members",
       R"({"rsa_signature":{"nonce":"AAAA"},"ecdsa_signature":{"x":1,"nonce":")" + json::Base64(nonce) + R"("}})"},
  };
  // Shared by all cases: the challenge nonce is the same each time, so a repeated response nonce
  // would show up here.
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = RespondX509pop(key, c.challenge);
    ASSERT_TRUE(resp) << resp.error().message();
    const Answer a = readAnswer(*resp);
    EXPECT_EQ(a.nonce.size(), 32u);
    EXPECT_TRUE(seen.insert(a.nonce).second) << "each response has a fresh nonce";
    EXPECT_TRUE(signatureValid(key, nonce, a));
    // The same answer under an unrelated key must fail, which shows that signatureValid does tell
    // keys apart.
    EXPECT_FALSE(signatureValid(testutil::NewKey(testutil::KeyType::kP256), nonce, a));
  }
}

// r and s are written without leading zero bytes; one signature in 256 has a short r.
TEST(RespondX509pop, ShortROmitsItsLeadingZero) {
  const auto key = testutil::NewKey(testutil::KeyType::kP256);
  const std::string nonce(32, '\x01');
  bool found = false;
  // With odds of 1 in 256, 10000 rounds give about 39 short values of r on average, so running out
  // without one is practically impossible. The loop ends at the first.
  for (int i = 0; i < 10000 && !found; ++i) {
    auto resp = RespondX509pop(key, challengeFor(nonce));
    ASSERT_TRUE(resp);
    const Answer a = readAnswer(*resp);
    ASSERT_FALSE(a.r.empty() || a.s.empty());
    ASSERT_NE(a.r[0], '\0');
    ASSERT_NE(a.s[0], '\0');
    ASSERT_LE(a.r.size(), 32u);
    ASSERT_LE(a.s.size(), 32u);
    if (a.r.size() == 31) {
      found = true;
      // BN_bin2bn reads big-endian bytes, so 31 bytes give the same number as 32 with a zero in
      // front, and the signature must still verify.
      EXPECT_TRUE(signatureValid(key, nonce, a));
    }
  }
  EXPECT_TRUE(found);
}

TEST(RespondX509pop, Refuses) {
  const auto key = testutil::NewKey(testutil::KeyType::kP256);
  // The parser's own wording is taken from json::Parse, so the "not json" case pins only the
  // prefix put before it.
  auto parseText = [](std::string_view s) { return "spire: challenge: " + json::Parse(s).error().message(); };
  struct Case {
    const char* name;
    std::string challenge;
    std::string want;
    const base::ErrorKind* kind;
  };
  const std::string expected = "spire: expected an ECDSA challenge with a 32-byte nonce";
  // Two groups: a challenge that does not decode gives ErrChallenge with the decoder's reason,
  // while one that decodes without a 32-byte ECDSA nonce gives ErrNotECDSAChallenge and one fixed
  // text. An absent nonce and a null signature belong to the second group.
  const Case cases[] = {
      {"not json", "nonce", parseText("nonce"), &ErrChallenge},
      {"nonce not a string", R"({"ecdsa_signature":{"nonce":32}})",
       "spire: challenge: json: cannot unmarshal number 32 into nonce of type []uint8", &ErrChallenge},
      {"nonce not base64", R"({"ecdsa_signature":{"nonce":"*"}})",
       "spire: challenge: illegal base64 data at input byte 0", &ErrChallenge},
      {"signature not an object", R"({"ecdsa_signature":"x"})",
       "spire: challenge: json: cannot unmarshal string into ecdsa_signature of type object", &ErrChallenge},
      {"array", "[]", "spire: challenge: json: cannot unmarshal array into challenge of type object", &ErrChallenge},
      {"rsa challenge", R"({"rsa_signature":{"nonce":")" + json::Base64(std::string(32, 'n')) + R"("}})", expected,
       &ErrNotECDSAChallenge},
      {"16 bytes", challengeFor(std::string(16, 'n')), expected, &ErrNotECDSAChallenge},
      {"64 bytes", challengeFor(std::string(64, 'n')), expected, &ErrNotECDSAChallenge},
      {"33 bytes", challengeFor(std::string(33, 'n')), expected, &ErrNotECDSAChallenge},
      {"no nonce", R"({"ecdsa_signature":{}})", expected, &ErrNotECDSAChallenge},
      {"null signature", R"({"ecdsa_signature":null})", expected, &ErrNotECDSAChallenge},
      {"empty object", "{}", expected, &ErrNotECDSAChallenge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RespondX509pop(key, c.challenge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().Is(*c.kind));
  }
}

TEST(RespondX509pop, NeedsAnECKey) {
  auto r = RespondX509pop(testutil::NewKey(testutil::KeyType::kRSA2048), challengeFor(std::string(32, 'n')));
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this is a prefix test; the text after
  // the prefix is left open.
  EXPECT_EQ(r.error().message().rfind("spire: sign challenge", 0), 0u) << r.error().message();
  // A null key must come back as an error and not crash; its wording is not pinned.
  r = RespondX509pop(nullptr, challengeFor(std::string(32, 'n')));
  ASSERT_FALSE(r);
}

TEST(NewCSR, FreshKeyAndBareRequest) {
  auto a = newCSR();
  auto b = newCSR();
  ASSERT_TRUE(a && b);
  // EVP_PKEY_eq has several results for keys that are not equal, 0 and negative ones, so the test
  // is "not 1".
  EXPECT_NE(EVP_PKEY_eq(a->Key.get(), b->Key.get()), 1) << "every request has its own key";
  for (const NewCSR* c : {&*a, &*b}) {
    const auto* p = reinterpret_cast<const unsigned char*>(c->DER.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(c->DER.size()));
    ASSERT_NE(req, nullptr);
    // d2i_X509_REQ moves p past what it has read; ending exactly at the end of DER means no bytes
    // trail the request.
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(c->DER.data()) + c->DER.size());
    // The request is signed with the key it carries, which proves possession of that key.
    EXPECT_EQ(X509_REQ_verify(req, c->Key.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req), c->Key.get()), 1);
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req)), 0);
    EXPECT_EQ(X509_REQ_get_attr_count(req), 0) << "no extension request";
    EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_ecdsa_with_SHA256);
    char group[32] = {};
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_utf8_string_param(c->Key.get(), "group", group, sizeof group, &len), 1);
    // prime256v1 is OpenSSL's name for P-256.
    EXPECT_STREQ(group, "prime256v1");
    X509_REQ_free(req);
  }
}

TEST(X509popPayload, CertificatesInOrder) {
  const testutil::CA ca{std::chrono::system_clock::now(), "payload root"};
  const auto leaf = ca.Intermediate().Leaf("spiffe://example.test/machine");
  // It takes two certificates for the order to be visible in the payload.
  ASSERT_EQ(leaf.Chain.size(), 2u);
  auto der = [](const tlsutil::Cert& c) { return json::Base64(tlsutil::CertDER(c.get())); };
  EXPECT_EQ(x509popPayload(leaf.Chain),
            R"({"certificates":[")" + der(leaf.Chain[0]) + R"(",")" + der(leaf.Chain[1]) + R"("]})");
  // An empty chain still writes an empty array, not null.
  EXPECT_EQ(x509popPayload({}), R"({"certificates":[]})");
}

}  // namespace
}  // namespace mervok::spiffe
