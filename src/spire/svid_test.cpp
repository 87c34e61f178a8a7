/*
 * Checks how a DER chain and a private key become an SVID, and how its expiry and half-life follow
 * from the leaf's validity. The fixture mints real certificates in memory, so svidFromChain parses
 * true DER and matches true keys. Failure cases compare the message text and, where one exists,
 * the error kind. The time cases push dates beyond what a 64-bit nanosecond count can hold, where
 * the results must saturate and not wrap.
 */
#include "spire/svid.h"

#include <gtest/gtest.h>

#include <limits>

#include "spire/certs_for_test.h"

namespace mervok::spire {
namespace {

using namespace std::chrono;
using testcerts::DER;

// Builds a UTC time point, since sys_days carries no time zone.
text::TimePoint at(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0) {
  return text::TimePoint(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s));
}

// GoogleTest constructs a new fixture for each test, so no certificates are shared between tests.
// `ca` must stay declared before `mid`, whose initialiser signs with it.
struct SVIDTest : ::testing::Test {
  testcerts::Authority ca = testcerts::NewCA("svid root");
  testcerts::Authority mid = testcerts::NewIntermediate(ca, "svid intermediate");
  tlsutil::Key key = testcerts::NewKey("P-256");

  // Mints a leaf signed by the intermediate. `k` is the key being certified, so passing something
  // other than `key` produces the mismatch cases below.
  tlsutil::Cert leaf(std::vector<std::string> uris, const tlsutil::Key& k) {
    testcerts::Spec s;
    s.cn = "";
    s.uris = std::move(uris);
    return testcerts::Mint(s, k, mid.cert, mid.key);
  }
};

TEST_F(SVIDTest, FromChainTakesTheLeafsOnlyURI) {
  const auto l = leaf({"spiffe://example.test/agent/x"}, key);
  auto svid = svidFromChain({DER(l), DER(mid.cert)}, key);
  ASSERT_TRUE(svid) << svid.error().message();
  EXPECT_EQ(svid->ID, "spiffe://example.test/agent/x");
  EXPECT_EQ(svid->EntryID, "");
  ASSERT_EQ(svid->Chain.size(), 2u);
  EXPECT_EQ(DER(svid->Chain[0]), DER(l));
  EXPECT_EQ(DER(svid->Chain[1]), DER(mid.cert));
  EXPECT_EQ(svid->Key, key);

  auto tls = svid->TLSCertificate();
  ASSERT_TRUE(tls);
  ASSERT_EQ(tls->chain.size(), 2u);
  EXPECT_EQ(DER(tls->chain[0]), DER(l));
  EXPECT_EQ(DER(tls->chain[1]), DER(mid.cert));
  EXPECT_EQ(tls->key, key);
}

TEST_F(SVIDTest, FromChainFailures) {
  const auto other = testcerts::NewKey("P-256");
  const auto rsa = testcerts::NewKey("RSA");
  const std::string garbage = "\x30\x03\x02\x01\x01";
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    tlsutil::Key key;
    std::string want;
    // Null where the error comes straight from the certificate parser; then only the message is
    // compared.
    const base::ErrorKind* kind;
  };
  // The parser cases obtain their expected text by parsing the same bytes directly, which pins
  // that svidFromChain passes the parser's message on unchanged.
  const Case cases[] = {
      {"no chain", {}, key, "spire: response has no SVID", &ErrNoSVID},
      {"bad leaf", {garbage}, key, tlsutil::ParseCertDER(garbage).error().message(), nullptr},
      {"bad intermediate", {DER(leaf({"spiffe://t/a"}, key)), garbage}, key,
       tlsutil::ParseCertDER(garbage).error().message(), nullptr},
      {"another key", {DER(leaf({"spiffe://t/a"}, other))}, key, "spire: SVID does not match our key",
       &ErrSVIDKeyMismatch},
      {"another key type", {DER(leaf({"spiffe://t/a"}, rsa))}, key, "spire: SVID does not match our key",
       &ErrSVIDKeyMismatch},
      {"no key", {DER(leaf({"spiffe://t/a"}, key))}, nullptr, "spire: SVID does not match our key",
       &ErrSVIDKeyMismatch},
      {"no URI", {DER(leaf({}, key))}, key, "spire: SVID must carry exactly one URI", &ErrSVIDURIs},
      {"two URIs", {DER(leaf({"spiffe://t/a", "spiffe://t/b"}, key))}, key, "spire: SVID must carry exactly one URI",
       &ErrSVIDURIs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svidFromChain(c.chain, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    if (c.kind) {
      EXPECT_TRUE(r.error().Is(*c.kind));
    }
  }
}

TEST_F(SVIDTest, ExpiresAndHalfLifeFromTheLeaf) {
  struct Case {
    const char* not_before;
    const char* not_after;
    text::TimePoint expires;
    text::TimePoint half;
  };
  // The seven-day case spans 168 hours, so half is 84 hours: 1 May 10:00 becomes 4 May 22:00. The
  // one-second case shows that halving keeps fractions of a second.
  const Case cases[] = {
      {"20240501100000Z", "20240501110000Z", at(2024, 5, 1, 11), at(2024, 5, 1, 10, 30)},
      {"20240501100000Z", "20240501100001Z", at(2024, 5, 1, 10, 0, 1),
       at(2024, 5, 1, 10) + milliseconds(500)},
      {"20240501100000Z", "20240508100000Z", at(2024, 5, 8, 10), at(2024, 5, 4, 22)},
      // Beyond the nanosecond range: the span is clamped, the expiry saturates.
      {"20240501100000Z", "99991231235959Z", text::TimePoint::max(),
       at(2024, 5, 1, 10) + nanoseconds(std::numeric_limits<int64_t>::max() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.not_after);
    testcerts::Spec s;
    s.uris = {"spiffe://t/a"};
    s.not_before = c.not_before;
    s.not_after = c.not_after;
    // Signed by the root directly, so a chain of just the leaf is enough here.
    auto svid = svidFromChain({DER(testcerts::Mint(s, key, ca.cert, ca.key))}, key);
    ASSERT_TRUE(svid) << svid.error().message();
    EXPECT_EQ(svid->Expires(), c.expires);
    EXPECT_EQ(svid->HalfLife(), c.half);
  }
}

TEST(HalfLife, HalvesASigned64BitSpanTruncating) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const CertTime t0{1714557600, 0};  // 2024-05-01T10:00:00Z
  const text::TimePoint base = at(2024, 5, 1, 10);
  struct Case {
    const char* name;
    CertTime before, after;
    text::TimePoint want;
  };
  // The span is taken first, clamped to int64 nanoseconds (about 292 years), then halved towards
  // zero. "backwards" spans -3 ns, which gives -1 and not -2. In "span clamped high" the half is
  // about 146 years, and year 146 is still below the earliest time point, so the sum saturates at
  // the minimum; halving the unclamped span would land near year 5000 and give the maximum.
  const Case cases[] = {
      {"one nanosecond", t0, {t0.seconds, 1}, base},
      {"three nanoseconds", t0, {t0.seconds, 3}, base + nanoseconds(1)},
      {"empty", t0, t0, base},
      {"backwards", t0, {t0.seconds - 1, 999'999'997}, base - nanoseconds(1)},
      {"span clamped high", {-62167219200, 0}, {253402300799, 0},  // year 0 to year 9999
       text::TimePoint(nanoseconds(std::numeric_limits<int64_t>::min()))},
      {"from the epoch, clamped", {0, 0}, {253402300799, 0}, text::TimePoint(nanoseconds(kMax / 2))},
      {"span clamped low", {253402300799, 0}, {0, 0}, text::TimePoint::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(halfLife(c.before, c.after), c.want);
  }
  // Both ends saturate, while a time within range converts exactly.
  EXPECT_EQ(clampTime({253402300799, 0}), text::TimePoint::max());
  EXPECT_EQ(clampTime({-62167219200, 0}), text::TimePoint::min());
  EXPECT_EQ(clampTime(t0), base);
}

}  // namespace
}  // namespace mervok::spire
