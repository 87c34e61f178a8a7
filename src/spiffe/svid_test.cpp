/*
 * Checks how an SVID is built from a chain and how its expiry and half-life are computed. Leaves
 * come from an intermediate authority with chosen URIs and keys, and go through svidFromChain as
 * DER, as a server's answer would. The time tests use fixed dates in 2024, so their expected
 * values are exact, and the last one calls the arithmetic directly with values that a certificate
 * cannot express, such as single nanoseconds.
 */
#include "spiffe/svid.h"

#include <gtest/gtest.h>

#include <limits>

#include "spiffe/test_helpers.h"
#include "testutil/ca.h"

namespace mervok::spiffe {
namespace {

using spiffetest::DER;
using spiffetest::tmpl;
using namespace std::chrono;
using testutil::KeyType;

// Builds a UTC time from calendar fields; sys_days carries no time zone, so the machine's local
// zone has no effect.
text::TimePoint at(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0) {
  return text::TimePoint(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s));
}

// mid is issued by ca, so ca must stay declared above it.
struct SVIDTest : ::testing::Test {
  testutil::CA ca{std::chrono::system_clock::now(), "svid root"};
  testutil::CA mid = ca.Intermediate("svid intermediate");
  tlsutil::Key key = testutil::NewKey(KeyType::kP256);

  // Returns the leaf alone, without the intermediate that signed it; tests that want a longer
  // chain append mid themselves.
  tlsutil::Cert leaf(std::vector<std::string> uris, const tlsutil::Key& k) {
    return mid
        .Issue(tmpl([&](testutil::CertTemplate& s) {
          s.URIs = std::move(uris);
          s.Key = k;
        }))
        .Chain[0];
  }
};

TEST_F(SVIDTest, FromChainTakesTheLeafsOnlyURI) {
  const auto l = leaf({"spiffe://example.test/agent/x"}, key);
  auto svid = svidFromChain({DER(l), DER(mid.cert())}, key);
  ASSERT_TRUE(svid) << svid.error().message();
  EXPECT_EQ(svid->ID, "spiffe://example.test/agent/x");
  EXPECT_EQ(svid->EntryID, "");
  ASSERT_EQ(svid->Chain.size(), 2u);
  EXPECT_EQ(DER(svid->Chain[0]), DER(l));
  EXPECT_EQ(DER(svid->Chain[1]), DER(mid.cert()));
  EXPECT_EQ(svid->Key, key);

  auto tls = svid->TLSCertificate();
  ASSERT_TRUE(tls);
  ASSERT_EQ(tls->Chain.size(), 2u);
  EXPECT_EQ(DER(tls->Chain[0]), DER(l));
  EXPECT_EQ(DER(tls->Chain[1]), DER(mid.cert()));
  EXPECT_EQ(tls->Key, key);
}

TEST_F(SVIDTest, FromChainFailures) {
  const auto other = testutil::NewKey(KeyType::kP256);
  // Comparing an RSA key with an EC key makes EVP_PKEY_eq return a negative value instead of 0, so
  // this key covers the branch that a second P-256 key does not reach.
  const auto rsa = testutil::NewKey(KeyType::kRSA2048);
  const std::string garbage = "\x30\x03\x02\x01\x01";
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    tlsutil::Key key;
    std::string want;
    const base::ErrorKind* kind;
  };
  // The single-leaf cases get past parsing although their issuer is absent, because svidFromChain
  // does not verify signatures or trust. The URI cases use the matching key, since the key is
  // compared before the URIs are counted.
  const Case cases[] = {
      {"no chain", {}, key, "spire: response has no SVID", &ErrNoSVID},
      {"bad leaf", {garbage}, key, tlsutil::ParseCertDER(garbage).error().message(), nullptr},
      {"bad intermediate",
       {DER(leaf({"spiffe://t/a"}, key)), garbage},
       key,
       tlsutil::ParseCertDER(garbage).error().message(),
       nullptr},
      {"another key",
       {DER(leaf({"spiffe://t/a"}, other))},
       key,
       "spire: SVID does not match our key",
       &ErrSVIDKeyMismatch},
      {"another key type",
       {DER(leaf({"spiffe://t/a"}, rsa))},
       key,
       "spire: SVID does not match our key",
       &ErrSVIDKeyMismatch},
      {"no key",
       {DER(leaf({"spiffe://t/a"}, key))},
       nullptr,
       "spire: SVID does not match our key",
       &ErrSVIDKeyMismatch},
      {"no URI", {DER(leaf({}, key))}, key, "spire: SVID must carry exactly one URI", &ErrSVIDURIs},
      {"two URIs",
       {DER(leaf({"spiffe://t/a", "spiffe://t/b"}, key))},
       key,
       "spire: SVID must carry exactly one URI",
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
  // Validity is never compared with the current time here, so certificates from a past year still
  // yield an SVID.
  const text::TimePoint start = at(2024, 5, 1, 10);
  const testutil::CA old{start, "svid root of 2024"};
  struct Case {
    seconds not_after;           // from 10:00
    const char* not_after_text;  // instead, when set: beyond what the CA's clock can name
    text::TimePoint expires;
    text::TimePoint half;
  };
  // Half of 7 days is 3 days and 12 hours, which leads from 1 May 10:00 to 4 May 22:00. In the
  // last case the span is cut to the int64_t maximum, about 292 years, and its half still fits
  // when added to the start, so only the expiry ends at the limit.
  const Case cases[] = {
      {hours(1), nullptr, at(2024, 5, 1, 11), at(2024, 5, 1, 10, 30)},
      {seconds(1), nullptr, at(2024, 5, 1, 10, 0, 1), start + milliseconds(500)},
      {days(7), nullptr, at(2024, 5, 8, 10), at(2024, 5, 4, 22)},
      // Beyond the nanosecond range: the span is clamped, the expiry saturates.
      {hours(1), "99991231235959Z", text::TimePoint::max(),
       start + nanoseconds(std::numeric_limits<int64_t>::max() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.not_after.count());
    const auto issued = old.Issue(tmpl([&](testutil::CertTemplate& s) {
      s.URIs = {"spiffe://t/a"};
      s.Key = key;
      s.NotBefore = seconds(0);
      s.NotAfter = c.not_after;
    }));
    tlsutil::Cert leaf = issued.Chain[0];
    if (c.not_after_text) {
      // Edits a duplicate, so the issued certificate keeps its own date. The new signature is
      // needed for more than validity: X509_sign makes OpenSSL encode the contents afresh, while a
      // changed date alone could leave the cached encoding in the DER.
      tlsutil::X509Ptr x(X509_dup(leaf.get()));
      ASSERT_EQ(ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), c.not_after_text), 1);
      ASSERT_GT(X509_sign(x.get(), old.key().get(), EVP_sha256()), 0);
      leaf = tlsutil::ShareCert(std::move(x));
    }
    auto svid = svidFromChain({DER(leaf)}, key);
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
  // The backwards case has a span of -1,000,000,000 + 999,999,997 = -3 ns, and halving toward zero
  // gives -1, not -2. In the case from year 0 the start is about -6.2e19 ns and half the clamped
  // span adds only 4.6e18, so the sum is still below the range and ends at its minimum. The
  // reversed case mirrors this and ends at the maximum.
  const Case cases[] = {
      {"one nanosecond", t0, {t0.Seconds, 1}, base},
      {"three nanoseconds", t0, {t0.Seconds, 3}, base + nanoseconds(1)},
      {"empty", t0, t0, base},
      {"backwards", t0, {t0.Seconds - 1, 999'999'997}, base - nanoseconds(1)},
      {"span clamped high",
       {-62167219200, 0},
       {253402300799, 0},  // year 0 to year 9999
       text::TimePoint(nanoseconds(std::numeric_limits<int64_t>::min()))},
      {"from the epoch, clamped", {0, 0}, {253402300799, 0}, text::TimePoint(nanoseconds(kMax / 2))},
      {"span clamped low", {253402300799, 0}, {0, 0}, text::TimePoint::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(halfLife(c.before, c.after), c.want);
  }
  // Years 9999 and 0 lie beyond either end of a 64-bit nanosecond count, so each must stop at its
  // limit instead of wrapping round.
  EXPECT_EQ(clampTime({253402300799, 0}), text::TimePoint::max());
  EXPECT_EQ(clampTime({-62167219200, 0}), text::TimePoint::min());
  EXPECT_EQ(clampTime(t0), base);
}

}  // namespace
}  // namespace mervok::spiffe
