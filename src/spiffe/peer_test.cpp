/*
 * Runs the peer check against certificates issued in the test by three authorities: a trusted
 * root, an intermediate below it and a foreign root outside the pool. The tables of accepted and
 * refused chains vary one property at a time, and each refusal is checked for its exact message
 * through both the direct call and the bound check. The last tests cover a pool without roots and
 * several threads sharing one check.
 */
#include "spiffe/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "spiffe/test_helpers.h"
#include "testutil/ca.h"

namespace mervok::spiffe {
namespace {

using spiffetest::DER;
using spiffetest::tmpl;

constexpr const char* kServer = "spiffe://example.test/spire/server";

// Members are initialized in declaration order, and each authority needs the ones above it: now,
// then ca, then mid and the pool taken from ca. Reordering them would read members that are not
// yet constructed.
struct PeerTest : ::testing::Test {
  const testutil::SysTime now = std::chrono::system_clock::now();
  testutil::CA ca{now, "peer root"};
  testutil::CA mid = ca.Intermediate("peer intermediate");
  testutil::CA foreign{now, "foreign root"};
  tlsutil::Pool pool = ca.Pool();

  // The leaf alone, without the chain the CA would send along.
  static std::string leafOf(const testutil::CertTemplate& s, const testutil::CA& by) { return DER(by.Issue(s).Chain[0]); }
  // The callback moves uris out, which is sound because tmpl runs it exactly once, before this
  // function returns.
  static std::string leaf(std::vector<std::string> uris, const testutil::CA& by) {
    return leafOf(tmpl([&](testutil::CertTemplate& s) { s.URIs = std::move(uris); }), by);
  }
};

TEST_F(PeerTest, Accepts) {
  const testutil::CertTemplate client_only = tmpl([&](testutil::CertTemplate& s) {
    s.URIs = {kServer};
    s.EKU = testutil::EKU::kClientAuth;
  });
  const testutil::CertTemplate server_only = tmpl([&](testutil::CertTemplate& s) {
    s.URIs = {kServer};
    s.EKU = testutil::EKU::kServerAuth;
  });
  const testutil::CertTemplate no_eku = tmpl([&](testutil::CertTemplate& s) {
    s.URIs = {kServer};
    s.EKU = testutil::EKU::kNone;
  });
  // The check takes no host name, so a DNS name that matches nothing must not matter.
  const testutil::CertTemplate other_host = tmpl([&](testutil::CertTemplate& s) {
    s.URIs = {kServer};
    s.DNS = {"not-this-host.example"};
  });
  struct Case {
    const char* name;
    std::vector<std::string> chain;
  };
  // Each chain is leaf first. The first and the last four cases hold a lone leaf signed directly
  // by the root, so they also cover an empty list of intermediates; the case that sends the root
  // along shows that a surplus certificate does no harm.
  const Case cases[] = {
      {"signed by the root", {leaf({kServer}, ca)}},
      {"through an intermediate", {leaf({kServer}, mid), DER(mid.cert())}},
      {"root sent along", {leaf({kServer}, mid), DER(mid.cert()), DER(ca.cert())}},
      {"client auth only", {leafOf(client_only, ca)}},
      {"server auth only", {leafOf(server_only, ca)}},
      {"no extended key usage", {leafOf(no_eku, ca)}},
      {"another host name", {leafOf(other_host, ca)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifySPIFFEPeer(c.chain, pool, kServer);
    EXPECT_TRUE(r) << r.error().message();
  }
}

TEST_F(PeerTest, Refuses) {
  const std::string garbage = "\x30\x03\x02\x01\x01";
  // The validity bounds are offsets from the authority's clock: this certificate ran from two
  // hours ago to one hour ago, so it has expired whatever the time of the run.
  const testutil::CertTemplate expired = tmpl([&](testutil::CertTemplate& s) {
    s.URIs = {kServer};
    s.NotBefore = -std::chrono::hours(2);
    s.NotAfter = -std::chrono::hours(1);
  });
  const testutil::CertTemplate not_yet = tmpl([&](testutil::CertTemplate& s) {
    s.URIs = {kServer};
    s.NotBefore = std::chrono::hours(1);
  });
  // The host name matches here and so does the URI, which leaves the unknown issuer as the only
  // ground for refusal.
  const testutil::CertTemplate with_host = tmpl([&](testutil::CertTemplate& s) {
    s.URIs = {kServer};
    s.DNS = {"localhost"};
  });
  const std::string want = kServer;
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::string want;
    // Null where the error comes from the certificate parser, which has no kind of this module;
    // then only the message is compared.
    const base::ErrorKind* kind;
  };
  // The garbage cases take their expected text from the parser itself, so they pin that its
  // failure passes through unchanged and not how it is worded. The ID cases all chain to the root,
  // so they fail at the comparison: a trailing slash or one capital letter is enough, since
  // nothing is normalized.
  const Case cases[] = {
      {"nothing", {}, "spire: peer sent no certificate", &ErrNoPeerCertificate},
      {"garbage leaf", {garbage}, tlsutil::ParseCertDER(garbage).error().message(), nullptr},
      {"garbage intermediate",
       {leaf({kServer}, mid), garbage},
       tlsutil::ParseCertDER(garbage).error().message(),
       nullptr},
      {"foreign CA with a matching host",
       {leafOf(with_host, foreign)},
       "spire: peer chain: unable to get local issuer certificate",
       &ErrPeerChain},
      {"missing intermediate",
       {leaf({kServer}, mid)},
       "spire: peer chain: unable to get local issuer certificate",
       &ErrPeerChain},
      {"expired", {leafOf(expired, ca)}, "spire: peer chain: certificate has expired", &ErrPeerChain},
      {"not yet valid", {leafOf(not_yet, ca)}, "spire: peer chain: certificate is not yet valid", &ErrPeerChain},
      {"two URIs",
       {leaf({kServer, "spiffe://example.test/other"}, ca)},
       "spire: peer is [spiffe://example.test/spire/server spiffe://example.test/other], want " + want,
       &ErrPeerID},
      {"no URI", {leaf(std::vector<std::string>{}, ca)}, "spire: peer is [], want " + want, &ErrPeerID},
      {"trailing slash",
       {leaf({want + "/"}, ca)},
       "spire: peer is [spiffe://example.test/spire/server/], want " + want,
       &ErrPeerID},
      {"letter case",
       {leaf({"spiffe://Example.test/spire/server"}, ca)},
       "spire: peer is [spiffe://Example.test/spire/server], want " + want,
       &ErrPeerID},
      {"another workload",
       {leaf({"spiffe://example.test/agent"}, ca)},
       "spire: peer is [spiffe://example.test/agent], want " + want,
       &ErrPeerID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifySPIFFEPeer(c.chain, pool, kServer);
    // An assertion, not an expectation, because error() is read next and a success has none to
    // read.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    if (c.kind) {
      EXPECT_TRUE(r.error().Is(*c.kind));
    }
    auto check = SPIFFEPeerCheck(pool, kServer);
    auto again = check(c.chain);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), c.want);
  }
}

// A default-constructed pool holds no roots, so a leaf accepted elsewhere with the same ID must
// fail at the chain step; the kind is compared rather than the verifier's wording.
TEST_F(PeerTest, EmptyPoolTrustsNothing) {
  auto r = VerifySPIFFEPeer({leaf({kServer}, ca)}, tlsutil::Pool{}, kServer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPeerChain));
}

// Handshakes of several connections check their peers at once against one shared pool.
TEST_F(PeerTest, ChecksConcurrently) {
  const std::vector<std::string> good = {leaf({kServer}, mid), DER(mid.cert())};
  // Chains to the root like the good one but names another ID, so each thread runs the full path
  // to both outcomes.
  const std::vector<std::string> bad = {leaf({"spiffe://example.test/x"}, mid), DER(mid.cert())};
  const auto check = SPIFFEPeerCheck(pool, kServer);
  std::atomic<int> wrong{0};
  {
    // The inner scope matters: jthread joins in its destructor, so all 4 threads have finished
    // their 25 rounds before wrong is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          if (!check(good) || check(bad)) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace mervok::spiffe
