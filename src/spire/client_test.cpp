#include "spire/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <stop_token>

#include "json/json.h"
#include "spiffe/peer.h"
#include "spiffe/x509pop.h"
#include "spire/session.h"
#include "standin/grpc_tsan.h"
#include "standin/spire_server.h"
#include "testutil/ca.h"

namespace mervok::spire {
namespace {

using namespace std::chrono_literals;

struct AttestTest : ::testing::Test {
  void SetUp() override {
    auto tb = standin::SpireTestbed::Make();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty bed.
    ASSERT_TRUE(tb) << tb.error().message();
    bed.emplace(std::move(*tb));
    client = bed->Client();
    bundle = bed->Server->Bundle();
  }
  standin::SpireServer& server() { return *bed->Server; }

  std::optional<standin::SpireTestbed> bed;
  Client client;
  spiffe::BundlePtr bundle;
};

TEST(ClientTest, ServerID) {
  EXPECT_EQ((Client{"spire.example.org:8081", "example.org"}).ServerID(), "spiffe://example.org/spire/server");
}

TEST_F(AttestTest, AnswersEveryChallengeWithAFreshNonce) {
  struct Case {
    int challenges;
  };
  for (const Case c : {Case{0}, Case{1}, Case{2}}) {
    SCOPED_TRACE(c.challenges);
    server().SetChallengeCount(c.challenges);
    // The server's record grows across the cases, so each case looks only at what was added after
    // this point.
    const size_t before = server().Stats().ResponseNonces.size();
    auto svid = client.Attest({}, *bundle, bed->Credential);
    ASSERT_TRUE(svid) << svid.error().message();
    EXPECT_EQ((*svid)->ID, bed->AgentID());
    EXPECT_EQ((*svid)->EntryID, "");
    ASSERT_EQ((*svid)->Chain.size(), 1u);
    // The SVID must certify the key made for this attestation, and that key must not be the
    // machine's own.
    EXPECT_TRUE(tlsutil::SamePublicKey(tlsutil::CertKey((*svid)->Chain[0].get()).get(), (*svid)->Key.get()));
    EXPECT_FALSE(tlsutil::SamePublicKey((*svid)->Key.get(), bed->Credential.Key.get()));

    const auto nonces = server().Stats().ResponseNonces;
    ASSERT_EQ(nonces.size() - before, static_cast<size_t>(c.challenges));
    for (size_t i = before; i < nonces.size(); ++i) {
      EXPECT_EQ(nonces[i].size(), 32u);
      // Compares with every earlier nonce, also those of previous cases: with two challenges, the
      // nonces at 1 and 2 are both checked against the one at 0 left by the case before.
      for (size_t j = 0; j < i; ++j) EXPECT_NE(nonces[i], nonces[j]);
    }
  }
  // One for each case, including the one in which the server asks nothing.
  EXPECT_EQ(server().Stats().Attested, 3);
}

TEST_F(AttestTest, RefusesChallengesItCannotAnswer) {
  auto nonce = [](size_t n) { return json::Base64(std::string(n, '\x07')); };
  struct Case {
    const char* name;
    std::string challenge;
    std::string want;
  };
  // Each of these is well-formed JSON, so the refusal comes from the content: no ECDSA part, or a
  // nonce that is not 32 bytes long.
  const Case cases[] = {
      {"RSA only", R"({"rsa_signature":{"nonce":")" + nonce(32) + R"("}})",
       "spire: expected an ECDSA challenge with a 32-byte nonce"},
      {"16-byte nonce", R"({"ecdsa_signature":{"nonce":")" + nonce(16) + R"("}})",
       "spire: expected an ECDSA challenge with a 32-byte nonce"},
      {"64-byte nonce", R"({"ecdsa_signature":{"nonce":")" + nonce(64) + R"("}})",
       "spire: expected an ECDSA challenge with a 32-byte nonce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().SetChallengeOverride(c.challenge);
    auto svid = client.Attest({}, *bundle, bed->Credential);
    ASSERT_FALSE(svid);
    EXPECT_EQ(svid.error().message(), c.want);
    EXPECT_TRUE(svid.error().Is(spiffe::ErrNotECDSAChallenge));
  }
  // Both counters cover all the cases together, so a single answer sent in any of them would show.
  EXPECT_EQ(server().Stats().ResponseNonces.size(), 0u);  // no answer went out
  EXPECT_EQ(server().Stats().Attested, 0);
}

TEST_F(AttestTest, RefusesAnSVIDForAnotherKey) {
  // The exchange itself completes here. The refusal comes from the check of the returned SVID
  // against our key, so the message has no "spire: attest" prefix.
  server().SetForeignKey(true);
  auto svid = client.Attest({}, *bundle, bed->Credential);
  ASSERT_FALSE(svid);
  EXPECT_EQ(svid.error().message(), "spire: SVID does not match our key");
  EXPECT_TRUE(svid.error().Is(spiffe::ErrSVIDKeyMismatch));
}

TEST_F(AttestTest, SilentServerEndsAtTheBound) {
  server().SetSilent(true);
  // Shortened from the default 30 seconds, so that the deadline is what ends the wait and the test
  // stays quick.
  client.AttestTimeout = 200ms;
  auto svid = client.Attest({}, *bundle, bed->Credential);
  ASSERT_FALSE(svid);
  EXPECT_EQ(svid.error().message(), "spire: attest: rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_TRUE(svid.error().Is(ErrAttest));
  // 4 is DeadlineExceeded; the code is still readable beneath the ErrAttest wrapping.
  EXPECT_EQ(RPCCode(svid.error()), 4);
}

TEST_F(AttestTest, StopsWhenTheTokenIsCancelled) {
  server().SetSilent(true);
  std::stop_source stop;
  // Requested before the call, so CallContext cancels while it is being built and the test needs
  // no second thread or timing.
  stop.request_stop();
  auto svid = client.Attest(base::Ctx{stop.get_token()}, *bundle, bed->Credential);
  ASSERT_FALSE(svid);
  EXPECT_EQ(svid.error().message(), "spire: attest: rpc error: code = Canceled desc = CANCELLED");
}

TEST_F(AttestTest, ServerRefusesAMachineOfAnotherCA) {
  testutil::CA other(std::chrono::system_clock::now(), "Other Machine CA");
  // The names are the ones the testbed uses; only the issuing CA differs, so that is what the
  // server objects to.
  auto stranger = standin::MachineCredential(other, bed->Names).value();
  auto svid = client.Attest({}, *bundle, stranger);
  ASSERT_FALSE(svid);
  // The text after "desc =" is the server's own, passed on unchanged by rpcError.
  EXPECT_EQ(svid.error().message(),
            "spire: attest: rpc error: code = PermissionDenied desc = failed to attest: x509pop: certificate "
            "verification failed: unable to get local issuer certificate");
  EXPECT_TRUE(svid.error().Is(ErrAttest));
}

// The server is checked on every dial, by its chain to the given bundle and by its SPIFFE ID: a dial with a
// wrong bundle never rides on an earlier good connection, and a good one after it is not spoiled.
TEST_F(AttestTest, ChecksTheServerOnEveryDial) {
  testutil::CA foreign(std::chrono::system_clock::now(), "Foreign CA");
  // A copy, so the fixture's bundle keeps the right authorities for the good cases.
  spiffe::Bundle wrong_roots = *bundle;
  wrong_roots.X509Authorities = {foreign.cert()};
  Client wrong_domain = client;
  // Differs from the real trust domain only in one capital letter, which shows that the ID
  // comparison is case-sensitive.
  wrong_domain.TrustDomain = "Example.test";

  struct Case {
    const char* name;
    const Client* client;
    const spiffe::Bundle* bundle;
    std::string want;  // empty: success
  };
  const std::string failed = "spire: attest: rpc error: code = Unavailable desc = failed to connect to all addresses";
  // The order matters: each bad dial follows a good one to the same address, so a reused
  // connection would let it succeed, and each is followed by a good one that must still work.
  const Case cases[] = {
      {"good", &client, bundle.get(), ""},
      {"foreign roots", &client, &wrong_roots, "spire: peer chain: self-signed certificate in certificate chain"},
      {"good again", &client, bundle.get(), ""},
      {"other server ID", &wrong_domain, bundle.get(),
       "spire: peer is [spiffe://example.test/spire/server], want spiffe://Example.test/spire/server"},
      {"good at last", &client, bundle.get(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svid = c.client->Attest({}, *c.bundle, bed->Credential);
    if (c.want.empty()) {
      EXPECT_TRUE(svid) << svid.error().message();
      continue;
    }
    ASSERT_FALSE(svid);
    // Only the start is fixed. The reason from PeerVerifier is looked for anywhere after it,
    // because gRPC puts more text in between.
    EXPECT_EQ(svid.error().message().rfind(failed, 0), 0u) << svid.error().message();
    EXPECT_NE(svid.error().message().find(c.want), std::string::npos) << svid.error().message();
    // 14 is Unavailable: gRPC reports a refused handshake as a failed connection, not with the
    // UNAUTHENTICATED status that PeerVerifier sets.
    EXPECT_EQ(RPCCode(svid.error()), 14);
  }
  // The three good cases; the two refused dials never got as far as an attestation.
  EXPECT_EQ(server().Stats().Attested, 3);
}

TEST_F(AttestTest, DialNeedsAPort) {
  Client c{"127.0.0.1", "example.test"};
  auto svid = c.Attest({}, *bundle, bed->Credential);
  ASSERT_FALSE(svid);
  // The address is checked before a channel exists, so the error carries neither ErrAttest nor a
  // gRPC code.
  EXPECT_EQ(svid.error().message(), "address 127.0.0.1: missing port in address");
}

TEST(RPCErrorTest, NamesTheCodeAsGoDoes) {
  struct Case {
    grpc::StatusCode code;
    std::string want;
  };
  const Case cases[] = {
      {grpc::StatusCode::CANCELLED, "rpc error: code = Canceled desc = x"},
      {grpc::StatusCode::PERMISSION_DENIED, "rpc error: code = PermissionDenied desc = x"},
      {grpc::StatusCode::UNAUTHENTICATED, "rpc error: code = Unauthenticated desc = x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const base::Error e = rpcError(grpc::Status(c.code, "x"));
    EXPECT_EQ(e.message(), c.want);
    // Wrap puts another message in front, and the code must still be found underneath, as callers
    // add their own context.
    EXPECT_EQ(RPCCode(e.Wrap("spire: mint")), static_cast<int>(c.code));
  }
  // An error that did not come from a gRPC status has no code, and -1 cannot be mistaken for OK,
  // which is 0.
  EXPECT_EQ(RPCCode(base::Error("plain")), -1);
}

}  // namespace
}  // namespace mervok::spire
