/*
 * Checks VerifyJWT and verifySig with tokens built on the spot and judged at a fixed time, so the
 * results don't depend on the wall clock. Small helpers assemble header, claims and signature, and
 * verify() wraps a key list into a bundle of one trust domain before calling VerifyJWT. A token
 * meant to fail at a late check has to pass the earlier ones, because VerifyJWT reports the first
 * failure it meets; that is why the claim tests sign even broken claims properly. The key pairs
 * are generated once and shared by the tests, which only read them. The last test takes its tokens
 * from a Python script instead of the C++ signer.
 */
#include "workload/jwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdio>

#include "testutil/ca.h"
#include "testutil/testutil.h"

namespace mervok::workload {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::KeyType;

// The time the tests take as now; the good claims below expire at 1700000300, 300 seconds after
// it.
constexpr int64_t kNowSeconds = 1700000000;
const text::TimePoint kNow{std::chrono::seconds(kNowSeconds)};
// Must stay the host part of the "sub" values in the good claims, or those tokens fail the subject
// check.
const std::string kTD = "example.test";
const std::string kClaims = R"({"sub":"spiffe://example.test/workload","aud":["svc"],"exp":1700000300})";

// Puts alg and kid into the JSON text without escaping. A caller may therefore pass text that is
// already escaped: the kid a\"b reaches the decoder as a"b. The default kid is the one most
// bundles here give their key.
std::string header(std::string_view alg, std::string_view kid = "k1") {
  return R"({"alg":")" + std::string(alg) + R"(","kid":")" + std::string(kid) + R"(","typ":"JWT"})";
}

// A token from its three parts, the signature given as raw bytes.
std::string token(std::string_view header_json, std::string_view claims_json, std::string_view signature) {
  // An empty signature still leaves the second dot, so the token keeps three segments and gets
  // past the first check.
  return testutil::Base64URL(header_json) + "." + testutil::Base64URL(claims_json) + "." +
         testutil::Base64URL(signature);
}

// The bytes a JWS signature covers: the two encoded segments and the dot between them, not the
// JSON itself. It must encode exactly as token() does, or a signature made over it won't fit the
// token.
std::string signingInput(std::string_view header_json, std::string_view claims_json) {
  return testutil::Base64URL(header_json) + "." + testutil::Base64URL(claims_json);
}

// One key pair of each kind the tests need. Bundles hold further references to these keys, so
// nothing may change a key after it is made.
struct Keys {
  tlsutil::Key p256 = testutil::NewKey(KeyType::kP256);
  tlsutil::Key p384 = testutil::NewKey(KeyType::kP384);
  tlsutil::Key p521 = testutil::NewKey(KeyType::kP521);
  tlsutil::Key rsa = testutil::NewKey(KeyType::kRSA2048);
  // The only key built here directly, as a raw OpenSSL key handed over with the function that
  // frees it. It serves the cases where the key type itself is refused.
  tlsutil::Key ed25519{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free};

  // Any type other than the three curves yields the RSA key. The Ed25519 key can't be reached this
  // way and is used by its member name.
  const tlsutil::Key& of(KeyType t) const {
    switch (t) {
      case KeyType::kP256:
        return p256;
      case KeyType::kP384:
        return p384;
      case KeyType::kP521:
        return p521;
      default:
        return rsa;
    }
  }
};

// Generates the keys at the first call and hands out the same set afterwards. The set is never
// deleted, so references to it hold until the process ends.
const Keys& keys() {
  static const Keys* k = new Keys;
  return *k;
}

// VerifyJWT with a bundle of trust domain kTD holding `keys`.
base::Result<Claims> verify(std::string_view token, std::vector<spiffe::JWTKey> keys, std::string_view audience,
                            text::TimePoint now) {
  // Only the two members set here differ from a default bundle. The parameter hides the function
  // keys() inside this helper.
  spiffe::Bundle bundle;
  bundle.TrustDomain = kTD;
  bundle.JWTAuthorities = std::move(keys);
  return VerifyJWT(token, bundle, audience, now);
}

// What a refused token should report: the exact message and, unless the pointer is null, the error
// kind it must match.
struct Expect {
  std::string message;
  const base::ErrorKind* kind = nullptr;
};

// The ASSERT leaves only this helper, not the calling test, so a loop over cases goes on to the
// next one. It also keeps error() from being read on a result that succeeded.
void expectFailure(const base::Result<Claims>& r, const Expect& want) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), want.message);
  if (want.kind != nullptr) {
    EXPECT_TRUE(r.error().Is(*want.kind)) << r.error().message();
  }
}

// Signs and verifies with the same key under the ID "k1", so a failure points to the pairing of
// algorithm and key rather than to the key look-up. Six rows use an EC key, three of them on a
// curve other than the algorithm's usual one, and six use RSA.
TEST(VerifyJWT, AcceptsEveryAlgorithmOnAnyFittingKey) {
  struct Case {
    std::string alg;
    KeyType key;
  };
  const Case cases[] = {
      {"ES256", KeyType::kP256},
      {"ES384", KeyType::kP384},
      {"ES512", KeyType::kP521},
      // The algorithm chooses only the digest, not the curve.
      {"ES256", KeyType::kP384},
      {"ES512", KeyType::kP256},
      {"ES384", KeyType::kP521},
      {"RS256", KeyType::kRSA2048},
      {"RS384", KeyType::kRSA2048},
      {"RS512", KeyType::kRSA2048},
      {"PS256", KeyType::kRSA2048},
      {"PS384", KeyType::kRSA2048},
      {"PS512", KeyType::kRSA2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg + " " + std::to_string(static_cast<int>(c.key)));
    const auto& key = keys().of(c.key);
    // The header is built from the same alg that picks the signing digest, since the verifier
    // learns the digest only from the header.
    const std::string t = testutil::SignJWT(c.alg, key.get(), header(c.alg), kClaims);
    auto claims = verify(t, {{"k1", key}}, "svc", kNow);
    ASSERT_TRUE(claims) << claims.error().message();
    EXPECT_EQ(claims->at("sub"), "spiffe://example.test/workload");
  }
}

// Shows that r and s are found by halving the signature and read as plain big-endian numbers, so
// leading zero bytes in both halves change nothing.
TEST(VerifySig, TakesECSignaturesOfAnyEvenLength) {
  const auto& key = keys().p256;
  const std::string input = signingInput(header("ES256"), kClaims);
  const std::string sig = testutil::JWSSignature("ES256", key.get(), input);
  // ES256 on P-256 gives two numbers of 32 bytes each. The cut at 32 on the next line relies on
  // this.
  ASSERT_EQ(sig.size(), 64u);
  const std::string r = sig.substr(0, 32), s = sig.substr(32);
  // With pad 8 the signature has 80 bytes and splits at 40: eight zeros and r, then eight zeros
  // and s. Pad 0 is the untouched signature as a control.
  for (size_t pad : {0u, 1u, 8u, 100u}) {
    SCOPED_TRACE(pad);
    const std::string zeros(pad, '\0');
    EXPECT_TRUE(verifySig("ES256", key.get(), input, zeros + r + zeros + s));
  }
  // Padding only one half moves the split point.
  auto r1 = verifySig("ES256", key.get(), input, std::string(2, '\0') + r + s);
  // The signature now has 66 bytes and splits at 33: the first half is two zeros and 31 bytes of
  // r, the second the last byte of r and all of s. The length is even, so it passes the parity
  // check and fails only as a signature.
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "jwt: bad signature");
}

// Pins the exact message and kind of failures in the structure, key look-up, algorithm and
// signature steps. The claims here are good ones, so no claim check can be the cause.
TEST(VerifyJWT, FailsWithItsOwnMessages) {
  const Keys& k = keys();
  // The key IDs name the key type, so a case picks the key to be checked against through its
  // header's kid alone.
  const std::vector<spiffe::JWTKey> bundle{{"ec", k.p256}, {"rsa", k.rsa}, {"ed", k.ed25519}};
  const std::string es = testutil::SignJWT("ES256", k.p256.get(), header("ES256", "ec"), kClaims);
  const std::string rs = testutil::SignJWT("RS256", k.rsa.get(), header("RS256", "rsa"), kClaims);
  const std::string ps = testutil::SignJWT("PS256", k.rsa.get(), header("PS256", "rsa"), kClaims);
  // These claims would pass the expiry, audience and subject checks themselves, so only the
  // signature can give the swap away.
  const std::string other_claims = R"({"sub":"spiffe://example.test/other","aud":"svc","exp":1700000300})";
  // The signature of one token under the claims of another.
  auto swapBody = [&](const std::string& t) {
    // Finds the dots around the claims segment. From h.c.s the result is h, the new claims and s,
    // with both dots kept.
    const size_t d1 = t.find('.'), d2 = t.rfind('.');
    return t.substr(0, d1 + 1) + testutil::Base64URL(other_claims) + t.substr(d2);
  };
  // Makes a signature that is right for `key` under a header that may name another key. With
  // ES256, the P-256 key and kid "rsa", the verifier gets a genuine EC signature but looks up the
  // RSA key.
  auto signedWith = [&](std::string_view alg, const tlsutil::Key& key, std::string_view kid) {
    const std::string h = header(alg, kid);
    return token(h, kClaims, testutil::JWSSignature(alg, key.get(), signingInput(h, kClaims)));
  };
  // This signature is valid for the kid "ec" under ES256, so a case that uses it with that header
  // fails only through what the case adds, such as the extra byte that makes 65 bytes.
  const std::string es_input = signingInput(header("ES256", "ec"), kClaims);
  const std::string es_sig = testutil::JWSSignature("ES256", k.p256.get(), es_input);

  struct Case {
    std::string what;
    std::string token;
    Expect want;
  };
  // An empty EC signature has length 0, which is even, so it ends as a bad signature and not as a
  // mismatch. The Ed25519 key appears under two algorithms: EdDSA is refused as an algorithm
  // before the key type matters, while ES256 gets as far as the key type. The doubled "jwt: jwt:"
  // is right for an ES algorithm on an RSA key, because the RSA path puts its own prefix before
  // the error.
  const Case cases[] = {
      {"two segments", "a.b", {"jwt: malformed", &ErrJWTMalformed}},
      {"four segments", es + ".x", {"jwt: malformed", &ErrJWTMalformed}},
      {"empty", "", {"jwt: malformed", &ErrJWTMalformed}},
      {"unknown kid",
       token(header("ES256", "nope"), kClaims, ""),
       {R"(jwt: key "nope" not in bundle)", &ErrJWTKeyNotInBundle}},
      {"kid with a quote",
       token(header("ES256", R"(a\"b)"), kClaims, ""),
       {R"(jwt: key "a\"b" not in bundle)", &ErrJWTKeyNotInBundle}},
      {"no kid, no key without ID",
       token(R"({"alg":"ES256"})", kClaims, ""),
       {R"(jwt: key "" not in bundle)", &ErrJWTKeyNotInBundle}},
      {"alg none", token(header("none", "ec"), kClaims, ""), {R"(jwt: alg "none")", &ErrJWTAlg}},
      {"alg HS256 on an RSA key",
       token(header("HS256", "rsa"), kClaims, "sig"),
       {R"(jwt: alg "HS256")", &ErrJWTAlg}},
      {"alg in lower case", token(header("es256", "ec"), kClaims, es_sig), {R"(jwt: alg "es256")", &ErrJWTAlg}},
      {"no alg", token(R"({"kid":"ec"})", kClaims, es_sig), {R"(jwt: alg "")", &ErrJWTAlg}},
      {"unknown alg on an Ed25519 key",
       token(header("EdDSA", "ed"), kClaims, "x"),
       {R"(jwt: alg "EdDSA")", &ErrJWTAlg}},
      {"ES on an RSA key",
       signedWith("ES256", k.p256, "rsa"),
       {"jwt: jwt: alg does not match key", &ErrJWTAlgKeyMismatch}},
      {"RS on an EC key",
       signedWith("RS256", k.rsa, "ec"),
       {"jwt: alg does not match key", &ErrJWTAlgKeyMismatch}},
      {"PS on an EC key",
       signedWith("PS256", k.rsa, "ec"),
       {"jwt: alg does not match key", &ErrJWTAlgKeyMismatch}},
      {"EC signature of odd length",
       token(header("ES256", "ec"), kClaims, es_sig + "x"),
       {"jwt: alg does not match key", &ErrJWTAlgKeyMismatch}},
      {"empty EC signature",
       token(header("ES256", "ec"), kClaims, ""),
       {"jwt: bad signature", &ErrJWTBadSignature}},
      {"EC signature over other claims", swapBody(es), {"jwt: bad signature", &ErrJWTBadSignature}},
      {"EC signature by another key",
       signedWith("ES256", k.p384, "ec"),
       {"jwt: bad signature", &ErrJWTBadSignature}},
      {"Ed25519 key", token(header("ES256", "ed"), kClaims, "xy"), {"jwt: key type ED25519", &ErrJWTKeyType}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectFailure(verify(c.token, bundle, "svc", kNow), c.want);
  }

  // RSA failures read "jwt: " and the verifier's own words.
  const std::string rsa_cases[] = {
      swapBody(rs), swapBody(ps), token(header("RS256", "rsa"), kClaims, ""),
      // a PKCS#1 v1.5 signature is not a PSS one, and back
      token(header("PS256", "rsa"), kClaims,
            testutil::JWSSignature("RS256", k.rsa.get(), signingInput(header("PS256", "rsa"), kClaims))),
      token(header("RS256", "rsa"), kClaims,
            testutil::JWSSignature("PS256", k.rsa.get(), signingInput(header("RS256", "rsa"), kClaims)))};
  // The first two have their claims swapped, the third has no signature, and the last two carry a
  // signature made with the other RSA padding.
  for (const auto& t : rsa_cases) {
    SCOPED_TRACE(t);
    auto r = verify(t, bundle, "svc", kNow);
    ASSERT_FALSE(r);
    // Only the beginning is compared here; the check against the cause below pins the rest of the
    // text.
    EXPECT_THAT(r.error().message(), StartsWith("jwt: rsa: verification error"));
    EXPECT_TRUE(r.error().Is(ErrJWTBadSignature));
    // Must stop the test here, since the next line dereferences the cause.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().message(), "jwt: " + r.error().cause()->message());
  }
}

// Shows that errors from base64url, JSON and the shape checks come back unchanged, without a "jwt:
// " prefix.
TEST(VerifyJWT, PassesDecoderFailuresThrough) {
  const Keys& k = keys();
  // The entry with the empty ID is there for the null header at the end. Without it that token
  // would stop at the key look-up and never reach the algorithm check.
  const std::vector<spiffe::JWTKey> bundle{{"k1", k.p256}, {"", k.p256}};
  // Claims are decoded only after the signature has verified, so broken claims need a valid
  // signature for their decoding error to show.
  auto signedBody = [&](std::string_view claims_json) {
    return testutil::SignJWT("ES256", k.p256.get(), header("ES256"), claims_json);
  };
  // These two take the expected text from the decoder itself, so the test keeps holding if the
  // decoder's wording changes. They may be called only with input that fails, since they read the
  // error unchecked.
  auto b64Error = [](std::string_view s) { return json::UnBase64URL(s).error().message(); };
  auto jsonError = [](std::string_view s) { return json::Parse(s).error().message(); };
  std::string alg_type_error;
  {
    // Provokes the type error with the same value, 5, that the header case below carries as its
    // alg.
    json::Value v = json::Value::object();
    v["alg"] = 5;
    std::string out;
    alg_type_error = json::GetString(v, "alg", out).error().message();
  }
  // Used behind broken headers, where the signature can stay empty: decoding stops at the header
  // before either is looked at.
  const std::string good_claims = testutil::Base64URL(kClaims);

  struct Case {
    std::string what;
    std::string token;
    std::string message;
  };
  // The header JSON has 38 bytes, which encode to 51 characters, so the one "=" added is correct
  // padding and is refused all the same. "+/" uses the two characters that base64url replaces by
  // "-" and "_". In the signature case the token ends in a dot, so the appended "a=" becomes the
  // whole third segment. Null claims decode to an empty map, which fails only at the missing exp.
  const Case cases[] = {
      {"padded header", testutil::Base64URL(header("ES256")) + "=." + good_claims + ".",
       b64Error(testutil::Base64URL(header("ES256")) + "=")},
      {"header in standard base64", "+/." + good_claims + ".", b64Error("+/")},
      {"header not JSON", testutil::Base64URL("{") + "." + good_claims + ".", jsonError("{")},
      {"header an array", testutil::Base64URL("[]") + "." + good_claims + ".",
       "json: cannot unmarshal array into jwt header"},
      {"header a string", testutil::Base64URL(R"("x")") + "." + good_claims + ".",
       "json: cannot unmarshal string into jwt header"},
      {"alg not a text", testutil::Base64URL(R"({"alg":5})") + "." + good_claims + ".", alg_type_error},
      {"JSON after the header", testutil::Base64URL(header("ES256") + "{}") + "." + good_claims + ".",
       jsonError(header("ES256") + "{}")},
      {"signature not base64url", token(header("ES256"), kClaims, "").substr(0) + "a=", b64Error("a=")},
      {"claims not JSON", signedBody("{\"exp\":"), jsonError("{\"exp\":")},
      {"claims an array", signedBody("[1]"), "json: cannot unmarshal array into jwt claims"},
      {"claims null: no exp", signedBody("null"), "jwt: expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = verify(c.token, bundle, "svc", kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A null header names no kid and no alg.
  auto r = verify(testutil::Base64URL("null") + "." + good_claims + ".", bundle, "svc", kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(jwt: alg "")");
}

// Covers a header with "ALG" and "Kid" and an unknown member, which must be ignored and not
// refused.
TEST(VerifyJWT, HeaderMembersMatchWithoutRegardToCase) {
  const auto& key = keys().p256;
  const std::string h = R"({"ALG":"ES256","Kid":"k1","x":1})";
  // The signature covers the header exactly as spelled, so the same text has to go into both the
  // token and the signing input.
  const std::string t = token(h, kClaims, testutil::JWSSignature("ES256", key.get(), signingInput(h, kClaims)));
  auto claims = verify(t, {{"k1", key}}, "svc", kNow);
  EXPECT_TRUE(claims) << claims.error().message();
}

// When two keys share an ID, only the later one counts; the earlier is not tried as a fallback.
TEST(VerifyJWT, UsesTheLastKeyWithTheTokensKeyID) {
  const Keys& k = keys();
  const std::string by_first = testutil::SignJWT("ES256", k.p256.get(), header("ES256", "same"), kClaims);
  const std::string by_second = testutil::SignJWT("ES384", k.p384.get(), header("ES384", "same"), kClaims);
  // The two keys named "same" stand apart with another between them, so the last match has to win
  // even when the duplicates aren't neighbours.
  const std::vector<spiffe::JWTKey> bundle{{"same", k.p256}, {"other", k.p521}, {"same", k.p384}};
  EXPECT_TRUE(verify(by_second, bundle, "svc", kNow));
  // The token is correctly signed by the first "same" key, yet it is checked against the P-384 key
  // and refused.
  expectFailure(verify(by_first, bundle, "svc", kNow), {"jwt: bad signature", &ErrJWTBadSignature});

  // No "kid" matches a key without ID, and only such a key.
  const std::string no_kid_header = R"({"alg":"ES256"})";
  const std::string no_kid = token(
      no_kid_header, kClaims, testutil::JWSSignature("ES256", k.p256.get(), signingInput(no_kid_header, kClaims)));
  // The key "x" must be passed over: a missing kid stands for the empty ID, not for any key.
  EXPECT_TRUE(verify(no_kid, {{"x", k.p384}, {"", k.p256}}, "svc", kNow));
  // The key ID is compared exactly.
  expectFailure(verify(by_second, {{"Same", k.p384}}, "svc", kNow),
                {R"(jwt: key "same" not in bundle)", &ErrJWTKeyNotInBundle});
}

// A token for `claims_json` that passes every check but the claim under test.
base::Result<Claims> verifyClaims(std::string_view claims_json, std::string_view audience = "svc",
                                  text::TimePoint now = kNow) {
  // Key, kid and signature always fit here, so what the caller writes into the claims decides the
  // result.
  const auto& key = keys().p256;
  return verify(testutil::SignJWT("ES256", key.get(), header("ES256"), claims_json), {{"k1", key}}, audience, now);
}

// The claims of a good token with claim `name` set to the JSON text `value` (left out when empty), verified.
base::Result<Claims> verifyWithClaim(const std::string& name, std::string_view value,
                                     std::string_view audience = "svc", text::TimePoint now = kNow) {
  // Starts from claims that pass every check at kNow. The claim is erased first so that its name
  // doesn't appear twice in the text.
  json::Value claims = {{"sub", "spiffe://example.test/w"}, {"aud", "svc"}, {"exp", 1700000300}};
  claims.erase(name);
  std::string text = json::Marshal(claims);
  // The value is spliced in as text, so a spelling such as 1.7000001e9 reaches the verifier as
  // written. For exp and -5, the closing brace is taken off, then ,"exp":-5} is added. The leading
  // comma is right because two other claims remain.
  if (!value.empty()) {
    text.pop_back();
    text += ",\"" + name + "\":" + std::string(value) + "}";
  }
  return verifyClaims(text, audience, now);
}

// `failure` matters only when `ok` is false. The error is read only if the expectation fails, that
// is, when there is one.
void expectOutcome(const base::Result<Claims>& r, bool ok, const Expect& failure) {
  if (ok) {
    EXPECT_TRUE(r) << r.error().message();
  } else {
    expectFailure(r, failure);
  }
}

// The expiry is cut to whole seconds while the current time keeps its nanoseconds, so the token is
// good up to the very start of that second and no longer.
TEST(VerifyJWT, ExpiryInWholeSecondsWithoutLeeway) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    std::string exp;  // JSON text of the claim, empty: no claim
    text::TimePoint now;
    bool ok;
  };
  const text::TimePoint at{seconds(1700000100)};
  // 1700000100.9 counts as 1700000100, so half a second past that is too late although it is below
  // the written value. 1e19 is above the largest signed 64-bit integer, about 9.2e18, and must not
  // turn into a past time. The exp of 0 is tried at the epoch itself, where the comparison alone
  // would let it pass, so only the rule about zero can refuse it.
  const Case cases[] = {
      {"1700000100", at, true},
      {"1700000100", at - seconds(100), true},
      {"1700000100", at + nanoseconds(1), false},
      {"1700000100", at + seconds(1), false},
      {"1700000100.9", at, true},  // the fraction is dropped
      {"1700000100.9", at + nanoseconds(500000000), false},
      {"1.7000001e9", at, true},
      {"1e19", at, true},  // beyond any time we meet
      {"-5", at, false},
      {"0", text::TimePoint{}, false},  // zero counts as no expiry at all
      {"\"1700000300\"", at, false},    // not a number
      {"null", at, false},
      {"", at, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exp + " at " + std::to_string(c.now.time_since_epoch().count()));
    expectOutcome(verifyWithClaim("exp", c.exp, "svc", c.now), c.ok, {"jwt: expired", &ErrJWTExpired});
  }
}

// Expiry and subject stay good throughout, so only the audience rule decides.
TEST(VerifyJWT, AudienceMustBeListed) {
  struct Case {
    std::string aud;  // JSON text, empty: no claim
    std::string audience;
    bool ok;
  };
  // List elements that aren't texts are skipped and don't spoil the list: "b" is found behind the
  // number 5. Nothing is converted or searched deeper, so the number 5 doesn't match the text "5",
  // and a list inside the list doesn't count. Letter case and trailing spaces matter.
  const Case cases[] = {
      {R"("svc")", "svc", true},
      {R"(["a",5,"b"])", "b", true},
      {R"(["a",null,{"b":1},"svc"])", "svc", true},
      {R"(["svc","b"])", "svc", true},
      {R"("A")", "a", false},
      {R"(["a"])", "b", false},
      {R"([])", "svc", false},
      {"5", "5", false},
      {R"({"svc":true})", "svc", false},
      {"", "svc", false},
      {R"("svc ")", "svc", false},
      {R"([["svc"]])", "svc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aud + " for " + c.audience);
    expectOutcome(verifyWithClaim("aud", c.aud, c.audience), c.ok,
                  {"jwt: audience mismatch", &ErrJWTAudienceMismatch});
  }
}

TEST(VerifyJWT, SubjectMustBeOfTheTrustDomain) {
  struct Case {
    std::string sub;  // JSON text, empty: no claim
    bool ok;
  };
  const Case cases[] = {
      {R"("spiffe://example.test/x")", true},
      {R"("spiffe://example.test/")", true},
      {R"("spiffe://example.test")", false},
      {R"("spiffe://example.testx/y")", false},
      {R"("SPIFFE://example.test/x")", false},
      {R"("spiffe://other.test/x")", false},
      {R"("https://example.test/x")", false},
      {"5", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    expectOutcome(verifyWithClaim("sub", c.sub), c.ok,
                  {"jwt: subject is not of this trust domain", &ErrJWTForeignSubject});
  }
}

// Each token here breaks several rules at once, and the message shows which check came first.
// Callers see that message, so reordering the checks changes what they are told.
TEST(VerifyJWT, ChecksRunInOrder) {
  // Expired, wrong audience and foreign subject at once: expiry is reported.
  expectFailure(verifyClaims(R"({"sub":"spiffe://x/y","aud":"no","exp":1})"), {"jwt: expired", &ErrJWTExpired});
  // Wrong audience and foreign subject: audience.
  expectFailure(verifyClaims(R"({"sub":"spiffe://x/y","aud":"no","exp":1700000300})"),
                {"jwt: audience mismatch", &ErrJWTAudienceMismatch});
  // An unknown algorithm is found before the signature or the claims are looked at.
  const auto& key = keys().p256;
  // The key "k1" exists, so the look-up passes. The claims segment isn't JSON, and a decoder error
  // here would mean that the claims were read too early.
  expectFailure(verify(token(header("HS256"), "not json", "sig"), {{"k1", key}}, "svc", kNow),
                {R"(jwt: alg "HS256")", &ErrJWTAlg});
}

// The whole claims map is handed back, including claims that no check looks at, with nested values
// intact.
TEST(VerifyJWT, ReturnsEveryClaimWithNumbersAsDoubles) {
  auto claims = verifyClaims(
      R"({"sub":"spiffe://example.test/w","aud":"svc","exp":1700000300,"n":{"m":[1,2.5,"x"]},"b":true,"z":null})");
  ASSERT_TRUE(claims) << claims.error().message();
  // sub, aud, exp, n, b and z: a claim that is null still counts as present.
  EXPECT_EQ(claims->size(), 6u);
  // Written as an integer in the token, but stored as a double; the same holds for the 1 inside
  // the nested list below.
  EXPECT_TRUE(claims->at("exp").is_number_float());
  EXPECT_EQ(claims->at("exp").get<double>(), 1700000300.0);
  const json::Value& m = claims->at("n").at("m");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_TRUE(m[0].is_number_float());
  EXPECT_EQ(m[1].get<double>(), 2.5);
  EXPECT_EQ(m[2], "x");
  EXPECT_EQ(claims->at("b"), true);
  EXPECT_TRUE(claims->at("z").is_null());
}

// Tokens made by Python's cryptography module, so the verifier is not only checked against our own signer.
constexpr char kPythonSigner[] = R"PY(
import base64, json
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa, padding, utils

def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()

digests = {"256": hashes.SHA256, "384": hashes.SHA384, "512": hashes.SHA512}
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
cases = [
    ("ES256", ec.SECP256R1(), None), ("ES384", ec.SECP384R1(), None), ("ES512", ec.SECP521R1(), None),
    ("ES256", ec.SECP521R1(), None), ("ES512", ec.SECP256R1(), None),
    ("RS256", None, None), ("RS384", None, None), ("RS512", None, None),
    ("PS256", None, "digest"), ("PS384", None, "digest"), ("PS512", None, "digest"),
    ("PS256", None, 0), ("PS384", None, "max"), ("PS512", None, 5),
]
for i, (alg, curve, salt) in enumerate(cases):
    h = digests[alg[2:]]()
    key = ec.generate_private_key(curve) if curve else rsa_key
    kid = "py-%d" % i
    header = json.dumps({"typ": "JWT", "kid": kid, "alg": alg}).encode()
    claims = json.dumps({"sub": "spiffe://example.test/py", "aud": ["other", "svc"],
                         "exp": 1700000300, "iat": 1700000000, "case": i}).encode()
    signing_input = (b64(header) + "." + b64(claims)).encode()
    if alg[0] == "E":
        r, s = utils.decode_dss_signature(key.sign(signing_input, ec.ECDSA(h)))
        n = (key.curve.key_size + 7) // 8
        sig = r.to_bytes(n, "big") + s.to_bytes(n, "big")
    elif alg[0] == "R":
        sig = key.sign(signing_input, padding.PKCS1v15(), h)
    else:
        length = {"digest": padding.PSS.DIGEST_LENGTH, "max": padding.PSS.MAX_LENGTH}.get(salt, salt)
        sig = key.sign(signing_input, padding.PSS(mgf=padding.MGF1(h), salt_length=length), h)
    pub = key.public_key().public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    print(json.dumps({"what": "%s salt=%s curve=%s" % (alg, salt, curve.name if curve else "rsa"),
                      "kid": kid, "key": pub, "token": signing_input.decode() + "." + b64(sig)}))
)PY";

// Needs /usr/bin/python3 with the cryptography package; without them the script fails and so does
// the test. Each output line is a JSON object with a description, a key ID, a public key in PEM
// and a token.
TEST(VerifyJWT, AcceptsTokensSignedByAnIndependentSigner) {
  testutil::TempDir dir;
  testutil::WriteAll(dir.path() / "sign.py", kPythonSigner);
  // Only standard output comes through the pipe, so a Python traceback goes to the test's own
  // error stream and not into `out`.
  FILE* p = ::popen(("/usr/bin/python3 " + (dir.path() / "sign.py").string()).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe has been read to its end by now, so the script can't be stuck on a full pipe while
  // this waits for it. A non-zero status means that the script failed.
  ASSERT_EQ(::pclose(p), 0) << out;

  int count = 0;
  // Takes one line per round; a last piece without a newline would be left out, but print ends
  // every line with one.
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = json::Parse(std::string_view(out).substr(start, end - start));
    ASSERT_TRUE(line) << line.error().message();
    SCOPED_TRACE(line->at("what").get<std::string>());
    const std::string pem = line->at("key").get<std::string>();
    // The BIO reads from `pem` without copying it, so the string must outlive the BIO, as it does
    // within this round.
    tlsutil::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // The key read is a new one that this round owns, and it is freed with its last holder. A PEM
    // that can't be read gives null, which the next line catches.
    tlsutil::Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    ASSERT_NE(key, nullptr);
    const std::vector<spiffe::JWTKey> bundle{{line->at("kid").get<std::string>(), key}};
    const std::string t = line->at("token").get<std::string>();

    // The PSS tokens differ in salt length: the digest's size, none, 5 bytes and the maximum,
    // which for SHA-384 and a 2048-bit key is 256 - 48 - 2 = 206 bytes. All must pass.
    auto claims = verify(t, bundle, "svc", kNow);
    ASSERT_TRUE(claims) << claims.error().message();
    // The script numbers its tokens from 0, so this also shows that no line was lost or came out
    // of order.
    EXPECT_EQ(claims->at("case").get<double>(), count);
    EXPECT_EQ(claims->at("iat").get<double>(), 1700000000.0);

    // One changed signature byte is refused.
    std::string forged = t;
    // Points at the fifth character of the signature segment. All six of its bits belong to the
    // signature, whereas the last character of a segment may carry unused bits.
    const size_t at = forged.rfind('.') + 5;
    // Always picks a different character of the same alphabet, so the segment still decodes and
    // the refusal comes from the signature check.
    forged[at] = forged[at] == 'A' ? 'B' : 'A';
    auto r = verify(forged, bundle, "svc", kNow);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrJWTBadSignature)) << r.error().message();
    ++count;
  }
  // The number of entries in the script's case list. Without this check, a script that printed
  // nothing would pass the test; adding a case there means raising it here.
  EXPECT_EQ(count, 14);
}

}  // namespace
}  // namespace mervok::workload
