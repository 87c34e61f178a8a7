/*
 * Checks the bundle code from both ends: bundles are written with MarshalBundle and read back with
 * ParseBundle, and hand-built documents and server messages are fed to the readers directly.
 * Certificates are compared by their DER and public keys through OpenSSL, so equality means the
 * same content rather than the same object. The key conversions pubToJWK and jwkToPub are tested
 * by themselves and also supply expected text and input for the document tests. Failure tests are
 * tables whose rows give the message or the error kind, and a null kind marks an error that comes
 * from a lower-level parser.
 */
#include "spiffe/bundle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spiffe/test_helpers.h"
#include "testutil/ca.h"

namespace mervok::spiffe {
namespace {

using spiffetest::DER;
using spiffetest::rawKey;
using spiffetest::tmpl;
using namespace std::chrono_literals;
using testutil::KeyType;

// Plain base64, the form "x5c" uses. The coordinates and RSA numbers of a key object use base64url
// instead, and the two are not interchangeable when a document is read.
std::string b64(std::string_view s) { return json::Base64(s); }

// A key object of the document for an X.509 authority, with only "use" and "x5c".
std::string x509Key(const tlsutil::Cert& c) { return R"({"use":"x509-svid","x5c":[")" + b64(DER(c)) + R"("]})"; }

// A "jwt-svid" key object with the key's own JWK members.
std::string jwtKey(const tlsutil::Key& k, const std::string& kid) {
  // The members come from pubToJWK, so this helper works just for keys which that function can
  // write. Documents with other key types are spelled out as text in the tests.
  auto jwk = pubToJWK(k.get());
  EXPECT_TRUE(jwk) << jwk.error().message();
  json::Value o = json::Value::object();
  o["use"] = "jwt-svid";
  o["kty"] = jwk->Kty;
  o["kid"] = kid;
  // An EC key has no "n" and "e", and an RSA key has no "crv", "x" and "y". Only the members that
  // belong to the type are put in the object.
  if (jwk->Kty == "EC") {
    o["crv"] = jwk->Crv;
    o["x"] = jwk->X;
    o["y"] = jwk->Y;
  } else {
    o["n"] = jwk->N;
    o["e"] = jwk->E;
  }
  return json::Marshal(o);
}

std::string keysDoc(const std::vector<std::string>& keys) {
  std::string out = R"({"keys":[)";
  // The comma goes before each key except the first, so an empty list gives {"keys":[]} and one
  // key gives no stray comma.
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + keys[i];
  return out + "]}";
}

// EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative number when the types
// differ or cannot be compared. The comparison with 1 matters, because a negative result would
// count as true.
bool sameKey(const tlsutil::Key& a, const tlsutil::Key& b) { return EVP_PKEY_eq(a.get(), b.get()) == 1; }

// Members are initialised in the order they are declared, so the time must stay above the two
// authorities that are built from it. One authority has the default key type and the other an RSA
// key, which covers both shapes of key object.
struct BundleTest : ::testing::Test {
  const testutil::SysTime now = std::chrono::system_clock::now();
  testutil::CA ca{now, "bundle root"};
  testutil::CA rsa_ca{now, tmpl([&](testutil::CertTemplate& s) {
                        s.CommonName = "bundle rsa root";
                        s.KeyType = KeyType::kRSA2048;
                      })};
};

// Writing does not demand an X.509 authority; only the readers refuse a bundle without one. The
// zero sequence and zero hint leave no member behind.
TEST(MarshalBundle, EmptyBundleIsJustAnEmptyKeyArray) {
  auto doc = MarshalBundle(Bundle{});
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(*doc, R"({"keys":[]})");
}

TEST_F(BundleTest, RoundTripKeepsCertificatesKeysAndCounters) {
  Bundle b;
  b.TrustDomain = "example.test";
  b.X509Authorities = {ca.cert(), rsa_ca.cert()};
  // One key for each kind the document can hold: the three curves and RSA. The second has an empty
  // key ID, which must come back empty and not turn into a failure.
  b.JWTAuthorities = {{"k256", testutil::NewKey(KeyType::kP256)},
                      {"", testutil::NewKey(KeyType::kP384)},
                      {"k521", testutil::NewKey(KeyType::kP521)},
                      {"krsa", testutil::NewKey(KeyType::kRSA2048)}};
  // The largest uint64 value, 2^64 - 1. A reader that went through a double would round it to 2^64
  // and lose the exact number.
  b.Sequence = 18446744073709551615u;
  b.RefreshHint = 90500ms;  // written in whole seconds
  auto doc = MarshalBundle(b);
  ASSERT_TRUE(doc) << doc.error().message();
  auto back = ParseBundle("example.test", *doc);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ((*back)->TrustDomain, "example.test");
  ASSERT_EQ((*back)->X509Authorities.size(), 2u);
  EXPECT_EQ(DER((*back)->X509Authorities[0]), DER(ca.cert()));
  EXPECT_EQ(DER((*back)->X509Authorities[1]), DER(rsa_ca.cert()));
  // The size is asserted before the loop because the loop indexes the parsed list by the positions
  // of the original one.
  ASSERT_EQ((*back)->JWTAuthorities.size(), b.JWTAuthorities.size());
  for (size_t i = 0; i < b.JWTAuthorities.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*back)->JWTAuthorities[i].KeyID, b.JWTAuthorities[i].KeyID);
    EXPECT_TRUE(sameKey((*back)->JWTAuthorities[i].PublicKey, b.JWTAuthorities[i].PublicKey));
  }
  EXPECT_EQ((*back)->Sequence, b.Sequence);
  // 90500 ms is written as 90 and read as 90 s. The half second is lost on the first write only,
  // which is why the second document can match the first byte for byte.
  EXPECT_EQ((*back)->RefreshHint, 90s);
  // Written again, the document is the same bytes.
  auto again = MarshalBundle(**back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *doc);
}

TEST_F(BundleTest, DocumentLayout) {
  Bundle b;
  b.X509Authorities = {ca.cert()};
  const auto jwt = testutil::NewKey(KeyType::kP256);
  b.JWTAuthorities = {{"<a&b>", jwt}};
  b.Sequence = 7;
  // -2.5 s becomes -2. Rounding down would give -3, so a negative value tells the two rules apart
  // where a positive one could not.
  b.RefreshHint = -2500ms;  // truncated toward zero
  // The expected coordinates are taken from pubToJWK, so this test fixes the order of members, the
  // escapes and the absence of spaces. Whether the coordinates themselves are right is left to the
  // padding test and the comparison with Python.
  auto ca_jwk = pubToJWK(tlsutil::CertKey(ca.cert().get()).get());
  auto jwt_jwk = pubToJWK(jwt.get());
  ASSERT_TRUE(ca_jwk && jwt_jwk);
  // Member order is part of what is checked: "use", "kty", "kid", "crv", "x", "y", then "x5c"
  // last. The X.509 authority has no "kid" member at all, rather than an empty one.
  const std::string want = R"({"keys":[{"use":"x509-svid","kty":"EC","crv":"P-256","x":")" + ca_jwk->X + R"(","y":")" +
                           ca_jwk->Y + R"(","x5c":[")" + b64(DER(ca.cert())) +
                           R"("]},{"use":"jwt-svid","kty":"EC","kid":"\u003ca\u0026b\u003e","crv":"P-256","x":")" +
                           jwt_jwk->X + R"(","y":")" + jwt_jwk->Y +
                           R"("}],"spiffe_sequence":7,"spiffe_refresh_hint":-2})";
  auto doc = MarshalBundle(b);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(*doc, want);

  Bundle rsa;
  rsa.X509Authorities = {rsa_ca.cert()};
  doc = MarshalBundle(rsa);
  ASSERT_TRUE(doc);
  auto rsa_jwk = pubToJWK(tlsutil::CertKey(rsa_ca.cert().get()).get());
  ASSERT_TRUE(rsa_jwk);
  // "AQAB" is base64url for the three bytes 01 00 01, which is 65537. A leading zero byte in the
  // exponent would change this text.
  EXPECT_EQ(rsa_jwk->E, "AQAB");
  EXPECT_EQ(*doc, R"({"keys":[{"use":"x509-svid","kty":"RSA","n":")" + rsa_jwk->N + R"(","e":"AQAB","x5c":[")" +
                      b64(DER(rsa_ca.cert())) + R"("]}]})");
}

// Coordinates keep the curve's full size even when they begin with zero bytes.
TEST(PubToJWK, CoordinatesArePaddedToTheCurveSize) {
  struct Case {
    std::string curve;
    size_t bytes;
    size_t chars;
  };
  // The character count is the byte count times 8 divided by 6, rounded up, since there is no
  // padding: 32 bytes give 43 characters, 48 give 64 and 66 give 88. P-521 needs 66 bytes because
  // 521 bits are 65 full bytes and one bit more.
  const Case cases[] = {{"P-256", 32, 43}, {"P-384", 48, 64}, {"P-521", 66, 88}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.curve);
    bool found = false;
    // A leading zero byte comes once in 256 keys for P-256 and P-384, every other key for P-521.
    for (int i = 0; i < 5000 && !found; ++i) {
      const auto key = rawKey("EC", c.curve.c_str());
      auto jwk = pubToJWK(key.get());
      ASSERT_TRUE(jwk) << jwk.error().message();
      EXPECT_EQ(jwk->Crv, c.curve);
      auto x = json::UnBase64URL(jwk->X);
      auto y = json::UnBase64URL(jwk->Y);
      ASSERT_TRUE(x && y);
      EXPECT_EQ(x->size(), c.bytes);
      EXPECT_EQ(y->size(), c.bytes);
      EXPECT_EQ(jwk->X.size(), c.chars);
      // Sizes are checked for each key tried, but the search goes on until x or y starts with a
      // zero byte. Only that key is converted back, since it is the one whose value would be
      // shorter without padding.
      if ((*x)[0] != '\0' && (*y)[0] != '\0') continue;
      found = true;
      auto back = jwkToPub(*jwk);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(sameKey(*back, key));
    }
    // Without this check the test could pass without having met a padded coordinate.
    EXPECT_TRUE(found) << "no key with a leading zero byte";
  }
}

TEST(PubToJWK, RefusesKeysTheDocumentCannotHold) {
  // The table below keeps raw pointers into these two keys, so both must stay alive until the loop
  // is done.
  const auto ed = rawKey("ED25519");
  const auto k1 = rawKey("EC", "secp256k1");
  struct Case {
    const char* name;
    const EVP_PKEY* key;
    std::string want;
  };
  // An EC key on a curve outside the three supported ones is refused with the curve's name added,
  // because "EC" alone would not explain the refusal. A null key is an ordinary failure, reported
  // as "nil".
  const Case cases[] = {
      {"ed25519", ed.get(), "spire: unsupported key type ED25519"},
      {"other curve", k1.get(), "spire: unsupported key type EC secp256k1"},
      {"none", nullptr, "spire: unsupported key type nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pubToJWK(c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().Is(ErrUnsupportedKey));
  }
}

// The key that cannot be written sits once among the JWT keys and once inside an X.509 authority.
// The second fails too because the writer puts the certificate's own key fields next to "x5c",
// although ParseBundle does not read them.
TEST_F(BundleTest, MarshalFailsOnAKeyItCannotWrite) {
  Bundle jwt_ed;
  jwt_ed.X509Authorities = {ca.cert()};
  jwt_ed.JWTAuthorities = {{"ed", rawKey("ED25519")}};
  const auto ed = rawKey("ED25519");
  Bundle x509_ed;
  x509_ed.X509Authorities = {ca.Issue(tmpl([&](testutil::CertTemplate& s) {
                                 s.Key = ed;
                                 s.IsCA = true;
                               }))
                                 .Chain[0]};
  for (const Bundle* b : {&jwt_ed, &x509_ed}) {
    auto doc = MarshalBundle(*b);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), "spire: unsupported key type ED25519");
    EXPECT_TRUE(doc.error().Is(ErrUnsupportedKey));
  }
}

TEST(JWKToPub, RSAExponentKeepsItsLow64Bits) {
  const auto key = testutil::NewKey(KeyType::kRSA2048);
  auto jwk = pubToJWK(key.get());
  ASSERT_TRUE(jwk);
  JWK wide = *jwk;
  // The length 9 is given because the literal contains zero bytes, at which a plain C string would
  // end. The top byte 07 lies above the low 64 bits and is dropped, which leaves 65537, the
  // exponent of the original key.
  wide.E = json::Base64URL(std::string("\x07\x00\x00\x00\x00\x00\x01\x00\x01", 9));  // 7 * 2^64 + 65537
  JWK padded = *jwk;
  // A leading zero byte does not change the value of the modulus, so the padded text must still
  // give an equal key. pubToJWK would not write this form, but jwkToPub accepts it.
  padded.N = json::Base64URL(std::string(1, '\0') + *json::UnBase64URL(jwk->N));
  for (const JWK* j : {&wide, &padded}) {
    auto pub = jwkToPub(*j);
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_TRUE(sameKey(*pub, key));
  }
}

TEST(JWKToPub, Failures) {
  const auto key = testutil::NewKey(KeyType::kP256);
  auto good = pubToJWK(key.get());
  ASSERT_TRUE(good);
  auto rsa = pubToJWK(testutil::NewKey(KeyType::kRSA2048).get());
  ASSERT_TRUE(rsa);
  // Both strings are refused for their characters: "=" because the text carries no padding, and
  // "*" because it is outside the alphabet. The expected messages are taken from the decoder, so
  // the tests follow its wording.
  const std::string bad_x = good->X + "=", bad_y = "a*b";
  const std::string err_x = json::UnBase64URL(bad_x).error().message();
  const std::string err_y = json::UnBase64URL(bad_y).error().message();
  // A coordinate one byte wider than the field, and a point moved off the curve.
  const std::string wide_x = json::Base64URL("\x01" + *json::UnBase64URL(good->X));
  std::string y = *json::UnBase64URL(good->Y);
  // For a given x only y and p - y satisfy the curve equation. Flipping the lowest bit moves y by
  // one, so the length stays valid and only the curve check can refuse it.
  y.back() = static_cast<char>(y.back() ^ 1);
  const std::string off_y = json::Base64URL(y);

  // The key object is taken by value, so each case alters its own copy and the good one stays
  // intact for the next.
  auto with = [](JWK j, auto change) {
    change(j);
    return j;
  };
  struct Case {
    const char* name;
    JWK jwk;
    std::string want;
    const base::ErrorKind* kind;
  };
  // The rows show that "kty" and "crv" are matched exactly, case included, and that names are
  // quoted with escapes in the message. When both coordinates are undecodable the two messages are
  // joined by a newline in a fixed order, so neither hides the other.
  const Case cases[] = {
      {"okp", with(*good, [](JWK& j) { j.Kty = "OKP"; }), R"(spire: key type "OKP")", &ErrKeyType},
      {"no kty", with(*good, [](JWK& j) { j.Kty = ""; }), R"(spire: key type "")", &ErrKeyType},
      {"lower-case kty", with(*good, [](JWK& j) { j.Kty = "ec"; }), R"(spire: key type "ec")", &ErrKeyType},
      {"P-192", with(*good, [](JWK& j) { j.Crv = "P-192"; }), R"(spire: curve "P-192")", &ErrCurve},
      {"curve by other name", with(*good, [](JWK& j) { j.Crv = "prime256v1"; }), R"(spire: curve "prime256v1")",
       &ErrCurve},
      {"quoted curve", with(*good, [](JWK& j) { j.Crv = "P\"1\n"; }), R"(spire: curve "P\"1\n")", &ErrCurve},
      {"x padded", with(*good, [&](JWK& j) { j.X = bad_x; }), err_x, nullptr},
      {"y bad", with(*good, [&](JWK& j) { j.Y = bad_y; }), err_y, nullptr},
      {"both bad", with(*good, [&](JWK& j) { j.X = bad_x, j.Y = bad_y; }), err_x + "\n" + err_y, nullptr},
      {"x too wide", with(*good, [&](JWK& j) { j.X = wide_x; }), "spire: jwk point not on curve", &ErrNotOnCurve},
      {"off the curve", with(*good, [&](JWK& j) { j.Y = off_y; }), "spire: jwk point not on curve", &ErrNotOnCurve},
      {"other curve's size", with(*good, [](JWK& j) { j.Crv = "P-384"; }), "spire: jwk point not on curve",
       &ErrNotOnCurve},
      {"empty point", with(*good, [](JWK& j) { j.X = j.Y = ""; }), "spire: jwk point not on curve", &ErrNotOnCurve},
      {"rsa both bad", with(*rsa, [&](JWK& j) { j.N = bad_x, j.E = bad_y; }), err_x + "\n" + err_y, nullptr},
      {"rsa e bad", with(*rsa, [&](JWK& j) { j.E = bad_y; }), err_y, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = jwkToPub(c.jwk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    if (c.kind) {
      EXPECT_TRUE(r.error().Is(*c.kind));
    }
  }
}

TEST_F(BundleTest, ParseReadsKeysInOrderAndSkipsOtherUses) {
  const auto k1 = testutil::NewKey(KeyType::kP384);
  const auto k2 = testutil::NewKey(KeyType::kRSA2048);
  const testutil::CA other{now, "other root"};
  // Member names match in any case, but the value "JWT-SVID" does not match "jwt-svid": that key
  // is skipped, otherwise its type "nope" would fail the parse. The null element adds nothing. JWT
  // and X.509 keys alternate, so the order is checked within each list.
  const std::string doc = R"({"Keys":[{"use":"sig","kty":"EC"},{"kty":"RSA"},{"use":"JWT-SVID","kty":"nope"},)" +
                          jwtKey(k1, "one") + "," + x509Key(other.cert()) + "," +
                          // Key fields of an X.509 authority are not read, so a key type unknown to JWTs is fine there.
                          R"({"USE":"x509-svid","kty":"OKP","crv":"Ed25519","X5C":[")" + b64(DER(ca.cert())) +
                          R"("]},)" + jwtKey(k2, "two") +
                          R"(,null],"spiffe_SEQUENCE":3,"Spiffe_Refresh_Hint":60,"unknown":{"a":[1]}})";
  auto b = ParseBundle("td.example", doc);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ((*b)->X509Authorities.size(), 2u);
  EXPECT_EQ(DER((*b)->X509Authorities[0]), DER(other.cert()));
  EXPECT_EQ(DER((*b)->X509Authorities[1]), DER(ca.cert()));
  ASSERT_EQ((*b)->JWTAuthorities.size(), 2u);
  EXPECT_EQ((*b)->JWTAuthorities[0].KeyID, "one");
  EXPECT_TRUE(sameKey((*b)->JWTAuthorities[0].PublicKey, k1));
  EXPECT_EQ((*b)->JWTAuthorities[1].KeyID, "two");
  EXPECT_TRUE(sameKey((*b)->JWTAuthorities[1].PublicKey, k2));
  EXPECT_EQ((*b)->Sequence, 3u);
  EXPECT_EQ((*b)->RefreshHint, 60s);

  // The trust domain is the caller's; nothing else depends on it.
  auto other_td = ParseBundle("elsewhere.example", doc);
  ASSERT_TRUE(other_td);
  EXPECT_EQ((*other_td)->TrustDomain, "elsewhere.example");
  auto m1 = MarshalBundle(**b);
  auto m2 = MarshalBundle(**other_td);
  ASSERT_TRUE(m1 && m2);
  // The document has no member for the trust domain, so two bundles that differ only there are
  // written as the same bytes.
  EXPECT_EQ(*m1, *m2);
}

TEST_F(BundleTest, ParseFailures) {
  const std::string cert = x509Key(ca.cert());
  const std::string der = b64(DER(ca.cert()));
  std::string url = der;  // the same certificate in base64url
  // Only "+" and "/" differ between the two alphabets. The assertion after the loop stops the test
  // if the certificate's base64 has neither, since the case would then hold a valid document.
  for (char& ch : url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  ASSERT_NE(url, der);
  const std::string jwt = jwtKey(testutil::NewKey(KeyType::kP256), "k");
  auto decoderText = [](std::string_view doc) { return "spire: bundle: " + json::Parse(doc).error().message(); };

  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // exact message
    const base::ErrorKind* kind;
  };
  // "{}" and "null" both count as an empty document and fail only for want of an authority. "AAAA"
  // decodes to three zero bytes, hence the same bytes in its expected error. The rows with a bad
  // JWT key include a valid certificate, so the missing-authority error cannot be the cause.
  const Case cases[] = {
      {"not json", "{\"keys\":", decoderText("{\"keys\":"), &ErrBundleDocument},
      {"trailing garbage", cert + "x", decoderText(cert + "x"), &ErrBundleDocument},
      {"negative sequence", R"({"keys":[],"spiffe_sequence":-1})",
       "spire: bundle: json: cannot unmarshal number -1 into spiffe_sequence of type uint64", &ErrBundleDocument},
      {"fractional sequence", R"({"keys":[],"spiffe_sequence":1.5})",
       "spire: bundle: json: cannot unmarshal number 1.5 into spiffe_sequence of type uint64", &ErrBundleDocument},
      {"keys not an array", R"({"keys":{}})", "spire: bundle: json: cannot unmarshal object into keys of type array",
       &ErrBundleDocument},
      {"key not an object", R"({"keys":[1]})",
       "spire: bundle: json: cannot unmarshal number 1 into keys of type object", &ErrBundleDocument},
      {"document not an object", R"([])", "spire: bundle: json: cannot unmarshal array into bundle of type object",
       &ErrBundleDocument},
      {"no x5c", R"({"keys":[{"use":"x509-svid"}]})", "spire: bundle: x509-svid key needs exactly one x5c",
       &ErrX5CCount},
      {"two x5c", R"({"keys":[{"use":"x509-svid","x5c":[")" + der + R"(",")" + der + R"("]}]})",
       "spire: bundle: x509-svid key needs exactly one x5c", &ErrX5CCount},
      {"x5c in base64url", R"({"keys":[{"use":"x509-svid","x5c":[")" + url + R"("]}]})",
       json::UnBase64(url).error().message(), nullptr},
      {"x5c not a certificate", R"({"keys":[{"use":"x509-svid","x5c":["AAAA"]}]})",
       tlsutil::ParseCertDER(std::string(3, '\0')).error().message(), nullptr},
      {"only jwt keys", keysDoc({jwt}), "spire: bundle has no X.509 authority", &ErrNoX509Authority},
      {"no keys", "{}", "spire: bundle has no X.509 authority", &ErrNoX509Authority},
      {"null", "null", "spire: bundle has no X.509 authority", &ErrNoX509Authority},
      {"okp jwt key", keysDoc({cert, R"({"use":"jwt-svid","kty":"OKP","crv":"Ed25519","x":"AA"})"}),
       R"(spire: key type "OKP")", &ErrKeyType},
      {"jwt key curve", keysDoc({cert, R"({"use":"jwt-svid","kty":"EC","crv":"P-224"})"}), R"(spire: curve "P-224")",
       &ErrCurve},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseBundle("example.test", c.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    if (c.kind) {
      EXPECT_TRUE(r.error().Is(*c.kind));
    } else {
      // rfind with position 0 gives 0 only when the message starts with "spire:". Base64 and
      // certificate errors must arrive without that prefix.
      EXPECT_NE(r.error().message().rfind("spire:", 0), 0u) << "passed through unchanged";
    }
  }
}

TEST_F(BundleTest, PoolAndDER) {
  Bundle b;
  b.X509Authorities = {ca.cert(), rsa_ca.cert()};
  EXPECT_EQ(b.X509DER(), DER(ca.cert()) + DER(rsa_ca.cert()));
  const tlsutil::Pool pool = b.Pool();
  ASSERT_EQ(pool.roots().size(), 2u);
  // The leaf comes from the second authority, so verification would fail if the pool had taken in
  // only the first.
  auto leaf = rsa_ca.Leaf("spiffe://example.test/w");
  EXPECT_TRUE(pool.Verify(leaf.Chain[0].get(), {}));
  EXPECT_EQ(Bundle{}.X509DER(), "");
}

TEST_F(BundleTest, FromServerMessage) {
  const auto jwt = testutil::NewKey(KeyType::kP256);
  const auto ed = rawKey("ED25519");
  // With a null output pointer i2d_PUBKEY allocates the buffer itself. The bytes are copied into
  // the string before the buffer is released with OPENSSL_free.
  auto spki = [](const tlsutil::Key& k) {
    unsigned char* out = nullptr;
    const int len = i2d_PUBKEY(k.get(), &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    return s;
  };
  ServerBundle m;
  m.TrustDomain = "example.test";
  m.X509Authorities = {DER(rsa_ca.cert()), DER(ca.cert())};
  m.JWTAuthorities = {{spki(jwt), "a"}, {spki(ed), ""}};
  m.RefreshHint = 300;
  m.SequenceNumber = 12;
  auto b = bundleFromProto(m);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->TrustDomain, "example.test");
  EXPECT_EQ((*b)->X509DER(), DER(rsa_ca.cert()) + DER(ca.cert()));
  ASSERT_EQ((*b)->JWTAuthorities.size(), 2u);
  EXPECT_EQ((*b)->JWTAuthorities[0].KeyID, "a");
  EXPECT_TRUE(sameKey((*b)->JWTAuthorities[0].PublicKey, jwt));
  EXPECT_TRUE(sameKey((*b)->JWTAuthorities[1].PublicKey, ed));  // kept, though it cannot be written
  EXPECT_EQ((*b)->RefreshHint, 300s);
  EXPECT_EQ((*b)->Sequence, 12u);

  struct Case {
    const char* name;
    ServerBundle m;
    const base::ErrorKind* kind;
  };
  // Each copy starts from the message that was just accepted and is spoiled in one place, so that
  // change alone explains the failure. The bad entries are appended after good ones: a single bad
  // entry fails the whole message instead of being left out.
  ServerBundle no_x509 = m, bad_cert = m, bad_key = m, trailing = m;
  no_x509.X509Authorities.clear();
  bad_cert.X509Authorities.push_back("\x30\x03\x02\x01\x01");
  bad_key.JWTAuthorities.push_back({"\x30\x00", "bad"});
  trailing.JWTAuthorities.push_back({spki(jwt) + "x", "trailing"});
  const Case cases[] = {
      {"no x509 authority", no_x509, &ErrServerNoX509Authority},
      {"bad certificate", bad_cert, nullptr},
      {"bad public key", bad_key, nullptr},
      {"public key with trailing data", trailing, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bundleFromProto(c.m);
    ASSERT_FALSE(r);
    if (c.kind) {
      EXPECT_EQ(r.error().message(), "spire: server bundle has no X.509 authority");
      EXPECT_TRUE(r.error().Is(*c.kind));
    } else {
      EXPECT_NE(r.error().message().rfind("spire:", 0), 0u) << r.error().message();
    }
  }
  EXPECT_EQ(bundleFromProto(bad_cert).error().message(),
            tlsutil::ParseCertDER("\x30\x03\x02\x01\x01").error().message());
  EXPECT_EQ(bundleFromProto(trailing).error().message(), "parse public key: trailing data");
}

}  // namespace
}  // namespace mervok::spiffe
