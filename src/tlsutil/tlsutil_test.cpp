#include "tlsutil/tlsutil.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <atomic>

#include "testutil/ca.h"

namespace mervok::tlsutil {
namespace {

using namespace std::chrono_literals;
using testutil::CA;
using testutil::EKU;
using testutil::CertTemplate;

const auto kNow = std::chrono::system_clock::now();

TEST(CertDER, RoundTripsAndRefusesAnythingButOneCertificate) {
  CA ca(kNow);
  const std::string der = CertDER(ca.cert().get());
  auto back = ParseCertDER(der);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(CertDER(back->get()), der);

  struct Case {
    std::string name, der, want;
  };
  const Case cases[] = {
      {"empty", "", "x509: malformed certificate"},
      {"cut", der.substr(0, der.size() - 1), "x509: malformed certificate"},
      {"garbage", "not a certificate", "x509: malformed certificate"},
      {"trailing byte", der + "x", "x509: trailing data"},
      {"two certificates", der + der, "x509: trailing data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseCertDER(c.der);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue is left clean";
}

TEST(ParseCertsPEM, KeepsCertificateBlocksInOrderAndSkipsTheRest) {
  CA ca(kNow);
  auto leaf = ca.Leaf("spiffe://example.test/a");
  const std::string pem = "leading text\n" + CertPEM(leaf.leaf()) + testutil::KeyPEMSEC1(leaf.Key.get()) +
                          "between\n" + CertPEM(ca.cert().get());
  auto certs = ParseCertsPEM(pem);
  ASSERT_TRUE(certs) << certs.error().message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(CertDER((*certs)[0].get()), CertDER(leaf.leaf()));
  EXPECT_EQ(CertDER((*certs)[1].get()), CertDER(ca.cert().get()));

  auto none = ParseCertsPEM("no blocks here");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto not_a_cert = ParseCertsPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(not_a_cert);
  EXPECT_EQ(not_a_cert.error().message(), "x509: malformed certificate");

  auto bad_base64 = ParseCertsPEM("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(bad_base64);
  EXPECT_EQ(bad_base64.error().message().rfind("pem: ", 0), 0u) << bad_base64.error().message();
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(URIs, ListsOnlyURINamesInOrderAsWritten) {
  CA ca(kNow);
  CertTemplate s;
  s.DNS = {"host.example"};
  s.URIs = {"spiffe://example.test/b", "spiffe://example.test/a%2Fb", "https://x.test/?q=1,2"};
  auto cert = ca.Issue(s);
  EXPECT_EQ(URIs(cert.leaf()), s.URIs);
  EXPECT_TRUE(URIs(ca.cert().get()).empty());
}

TEST(SerialHex, IsLowerCaseHexWithoutLeadingZeros) {
  CA ca(kNow);
  struct Case {
    std::string serial, want;
  };
  const Case cases[] = {{"0", "0"}, {"1", "1"}, {"00FF", "ff"}, {"0A", "a"}, {"ABCDEF0123456789ABCDEF", "abcdef0123456789abcdef"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    CertTemplate s;
    s.SerialHex = c.serial;
    EXPECT_EQ(SerialHex(ca.Issue(s).leaf()), c.want);
  }
}

TEST(Keys, CertKeyMatchesTheSubjectKeyAndPEMRoundTrips) {
  CA ca(kNow);
  for (auto type : {testutil::KeyType::kP256, testutil::KeyType::kP384, testutil::KeyType::kP521,
                    testutil::KeyType::kRSA2048}) {
    SCOPED_TRACE(static_cast<int>(type));
    CertTemplate s;
    s.KeyType = type;
    auto cert = ca.Issue(s);
    EXPECT_TRUE(SamePublicKey(CertKey(cert.leaf()).get(), cert.Key.get()));
    EXPECT_FALSE(SamePublicKey(CertKey(ca.cert().get()).get(), cert.Key.get()));

    const std::string pem = KeyPEM(cert.Key.get());
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PKeyPtr back(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(back);
    EXPECT_TRUE(SamePublicKey(back.get(), cert.Key.get()));
  }
  EXPECT_FALSE(SamePublicKey(nullptr, nullptr));
}

TEST(ChainPEM, IsTheChainLeafFirst) {
  CA root(kNow);
  CA mid = root.Intermediate();
  auto leaf = mid.Leaf("spiffe://example.test/w");
  ASSERT_EQ(leaf.Chain.size(), 2u);
  auto back = ParseCertsPEM(ChainPEM(leaf));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(CertDER((*back)[0].get()), CertDER(leaf.leaf()));
  EXPECT_EQ(CertDER((*back)[1].get()), CertDER(mid.cert().get()));
}

TEST(OpenSSLError, TakesTheEarliestReasonAndClearsTheQueue) {
  EXPECT_EQ(OpenSSLError("nothing queued").message(), "nothing queued");
  BIOPtr bio(BIO_new_mem_buf("junk", 4));
  ASSERT_EQ(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), nullptr);
  ASSERT_NE(ERR_peek_error(), 0u);
  EXPECT_EQ(OpenSSLError("read").message(), "read: no start line");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(PoolVerify, ChecksTheChainToAnAnchorAtTheCurrentTime) {
  CA root(kNow);
  CA mid = root.Intermediate();
  CA other(kNow, "Other Root");
  auto via_mid = mid.Leaf("spiffe://example.test/w");
  const std::vector<Cert> mids{mid.cert()};

  auto with = [](EKU eku, std::chrono::seconds from, std::chrono::seconds to) {
    CertTemplate s;
    s.URIs = {"spiffe://example.test/w"};
    s.EKU = eku;
    s.NotBefore = from;
    s.NotAfter = to;
    return s;
  };
  struct Case {
    std::string name;
    Pool pool;
    Certificate cert;
    std::vector<Cert> intermediates;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"direct from the root", root.Pool(), root.Leaf("spiffe://example.test/w"), {}, ""},
      {"through an intermediate", root.Pool(), via_mid, mids, ""},
      {"intermediate missing", root.Pool(), via_mid, {}, "unable to get local issuer certificate"},
      {"foreign root", other.Pool(), via_mid, mids, "unable to get local issuer certificate"},
      {"the intermediate as anchor", Pool({mid.cert()}), via_mid, {}, ""},
      {"either of two roots", Pool({other.cert(), root.cert()}), via_mid, mids, ""},
      {"server auth only", root.Pool(), root.Issue(with(EKU::kServerAuth, -1h, 1h)), {}, ""},
      {"client auth only", root.Pool(), root.Issue(with(EKU::kClientAuth, -1h, 1h)), {}, ""},
      {"no EKU", root.Pool(), root.Issue(with(EKU::kNone, -1h, 1h)), {}, ""},
      {"expired", root.Pool(), root.Issue(with(EKU::kBoth, -2h, -1h)), {}, "certificate has expired"},
      {"not yet valid", root.Pool(), root.Issue(with(EKU::kBoth, 1h, 2h)), {}, "certificate is not yet valid"},
      {"empty pool", Pool(), via_mid, mids, "no trusted roots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.pool.Verify(c.cert.leaf(), c.intermediates);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Two SSL objects joined by a BIO pair: a real TLS handshake in memory.
struct Handshake {
  SSLCtxPtr client_ctx{SSL_CTX_new(TLS_client_method())};
  SSLCtxPtr server_ctx{SSL_CTX_new(TLS_server_method())};

  // Runs one handshake on fresh connections; true when both ends completed it.
  bool Run(X509** peer_of_server = nullptr) {
    std::unique_ptr<SSL, Free<SSL_free>> c(SSL_new(client_ctx.get())), s(SSL_new(server_ctx.get()));
    BIO *cb = nullptr, *sb = nullptr;
    BIO_new_bio_pair(&cb, 0, &sb, 0);
    SSL_set_bio(c.get(), cb, cb);
    SSL_set_bio(s.get(), sb, sb);
    SSL_set_connect_state(c.get());
    SSL_set_accept_state(s.get());
    bool c_done = false, s_done = false, failed = false;
    for (int i = 0; i < 100 && !(c_done && s_done) && !failed; ++i) {
      if (!c_done) {
        const int r = SSL_do_handshake(c.get());
        if (r == 1) c_done = true;
        else if (SSL_get_error(c.get(), r) != SSL_ERROR_WANT_READ) failed = true;
      }
      if (!s_done && !failed) {
        const int r = SSL_do_handshake(s.get());
        if (r == 1) s_done = true;
        else if (SSL_get_error(s.get(), r) != SSL_ERROR_WANT_READ) failed = true;
      }
    }
    // TLS 1.3: the server learns of a refused client certificate only when it reads.
    if (c_done && s_done) {
      char buf[1];
      SSL_write(c.get(), "x", 1);
      if (SSL_read(s.get(), buf, 1) != 1) failed = true;
    }
    if (peer_of_server != nullptr) *peer_of_server = SSL_get1_peer_certificate(s.get());
    ERR_clear_error();
    return c_done && s_done && !failed;
  }
};

TEST(InstallHooks, TheCheckAloneDecidesAndItsFailureIsKept) {
  CA root(kNow);
  CA mid = root.Intermediate();
  auto server_cert = std::make_shared<const Certificate>(mid.Leaf("spiffe://example.test/server"));

  struct Case {
    std::string name;
    base::Result<void> verdict;
  };
  const Case cases[] = {{"accepted", base::Ok()}, {"refused", base::Error("peer is not spiffe://x")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h;
    std::vector<std::string> seen;
    auto server_hooks = std::make_shared<Hooks>();
    server_hooks->Source = [&]() -> base::Result<CertificatePtr> { return server_cert; };
    InstallHooks(h.server_ctx.get(), server_hooks);
    auto hooks = std::make_shared<Hooks>();
    hooks->Check = [&](const std::vector<std::string>& der) {
      seen = der;
      return c.verdict;
    };
    hooks->LastError = std::make_shared<HookError>();
    InstallHooks(h.client_ctx.get(), hooks);

    EXPECT_EQ(h.Run(), c.verdict.has_value());
    ASSERT_EQ(seen.size(), 2u) << "the leaf and the intermediate the server sent";
    EXPECT_EQ(seen[0], CertDER(server_cert->leaf()));
    EXPECT_EQ(seen[1], CertDER(mid.cert().get()));
    auto kept = hooks->LastError->Get();
    if (c.verdict) {
      EXPECT_FALSE(kept);
    } else {
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->message(), "peer is not spiffe://x");
    }
  }
}

TEST(InstallHooks, TheSourceIsAskedAtEveryHandshake) {
  CA root(kNow);
  auto server_cert = root.LeafPtr("spiffe://example.test/server");
  const CertificatePtr client_certs[] = {root.LeafPtr("spiffe://example.test/one"),
                                         root.LeafPtr("spiffe://example.test/two")};
  Handshake h;
  std::atomic<int> asked = 0;
  auto server_hooks = std::make_shared<Hooks>();
  server_hooks->Source = [&]() -> base::Result<CertificatePtr> { return server_cert; };
  server_hooks->Check = [](const std::vector<std::string>&) { return base::Ok(); };
  server_hooks->RequirePeerCertificate = true;
  InstallHooks(h.server_ctx.get(), server_hooks);
  auto hooks = std::make_shared<Hooks>();
  hooks->Check = [](const std::vector<std::string>&) { return base::Ok(); };
  hooks->Source = [&]() -> base::Result<CertificatePtr> { return client_certs[asked++ % 2]; };
  InstallHooks(h.client_ctx.get(), hooks);
  SSL_CTX_set_session_cache_mode(h.client_ctx.get(), SSL_SESS_CACHE_OFF);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    X509* got = nullptr;
    ASSERT_TRUE(h.Run(&got));
    X509Ptr owned(got);
    ASSERT_TRUE(owned);
    EXPECT_EQ(URIs(owned.get()), URIs(client_certs[i]->leaf()));
  }
  EXPECT_EQ(asked.load(), 2);
}

TEST(InstallHooks, AServerThatRequiresACertificateRefusesAClientWithout) {
  CA root(kNow);
  auto server_cert = root.LeafPtr("spiffe://example.test/server");
  struct Case {
    std::string name;
    CertificatePtr client;
    bool want;
  };
  const Case cases[] = {{"none", nullptr, false},
                        {"empty", std::make_shared<const Certificate>(), false},
                        {"one", root.LeafPtr("spiffe://example.test/c"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h;
    auto server_hooks = std::make_shared<Hooks>();
    server_hooks->Source = [&]() -> base::Result<CertificatePtr> { return server_cert; };
    server_hooks->Check = [](const std::vector<std::string>&) { return base::Ok(); };
    server_hooks->RequirePeerCertificate = true;
    InstallHooks(h.server_ctx.get(), server_hooks);
    auto hooks = std::make_shared<Hooks>();
    hooks->Check = [](const std::vector<std::string>&) { return base::Ok(); };
    hooks->Source = [&]() -> base::Result<CertificatePtr> { return c.client; };
    InstallHooks(h.client_ctx.get(), hooks);
    EXPECT_EQ(h.Run(), c.want);
  }
}

TEST(InstallHooks, AFailingSourceFailsTheHandshakeWithItsError) {
  CA root(kNow);
  Handshake h;
  auto server_hooks = std::make_shared<Hooks>();
  server_hooks->Source = []() -> base::Result<CertificatePtr> { return base::Error("machine: no credential"); };
  server_hooks->LastError = std::make_shared<HookError>();
  InstallHooks(h.server_ctx.get(), server_hooks);
  EXPECT_FALSE(h.Run());
  auto kept = server_hooks->LastError->Get();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->message(), "machine: no credential");
}

TEST(InstallHooks, AKeyThatDoesNotMatchItsCertificateFailsTheHandshakeWithAReason) {
  CA root(kNow);
  auto good = root.Leaf("spiffe://example.test/server");
  auto wrong = std::make_shared<Certificate>(good);
  wrong->Key = testutil::NewKey(testutil::KeyType::kP256);
  Handshake h;
  auto server_hooks = std::make_shared<Hooks>();
  server_hooks->Source = [&]() -> base::Result<CertificatePtr> { return wrong; };
  server_hooks->LastError = std::make_shared<HookError>();
  InstallHooks(h.server_ctx.get(), server_hooks);
  EXPECT_FALSE(h.Run());
  auto kept = server_hooks->LastError->Get();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->message().rfind("tls: certificate: ", 0), 0u) << kept->message();
}

}  // namespace
}  // namespace mervok::tlsutil
