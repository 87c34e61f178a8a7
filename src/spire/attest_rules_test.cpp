// How an attestation ends: the stream's own end, and a server that keeps the stream open after its answer.
#include <gtest/gtest.h>

#include <future>

#include "spire/client.h"
#include "standin/spire_server.h"

namespace mervok::spire {
namespace {

using namespace std::chrono_literals;

struct AttestEndTest : ::testing::Test {
  void SetUp() override {
    auto tb = standin::SpireTestbed::Make();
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

// A server that ends the stream with success but never sent a result has not attested anybody: the failure
// names the stream's end and carries no gRPC code, least of all OK.
TEST_F(AttestEndTest, StreamEndedWithoutResultFails) {
  server().SetEndWithoutResult(true);
  for (const int challenges : {0, 1, 2}) {
    SCOPED_TRACE(challenges);
    server().SetChallengeCount(challenges);
    auto svid = client.Attest({}, *bundle, bed->Credential);
    ASSERT_FALSE(svid);
    EXPECT_EQ(svid.error().message(), "spire: attest: EOF");
    EXPECT_TRUE(svid.error().Is(ErrAttest));
    EXPECT_TRUE(svid.error().Is(ErrStreamEnded));
    EXPECT_EQ(RPCCode(svid.error()), -1);
  }
  EXPECT_EQ(server().Stats().Attested, 0);
}

// Once the result has arrived the attestation is over, even when the server keeps its side of the stream
// open: the caller does not wait for the server (up to the attestation's whole bound) before it has its SVID.
TEST_F(AttestEndTest, ReturnsOnceTheResultIsIn) {
  client.AttestTimeout = 1h;  // only the result can end the exchange early
  server().SetHoldAfterResult(true);
  auto pending = std::async(std::launch::async, [&] { return client.Attest({}, *bundle, bed->Credential); });
  const bool returned = pending.wait_for(60s) == std::future_status::ready;
  server().SetHoldAfterResult(false);  // let a waiting caller go, so the test ends either way
  auto svid = pending.get();
  EXPECT_TRUE(returned) << "Attest waited for the server to end the stream";
  ASSERT_TRUE(svid) << svid.error().message();
  EXPECT_EQ((*svid)->ID, bed->AgentID());
  EXPECT_EQ(server().Stats().Attested, 1);
}

}  // namespace
}  // namespace mervok::spire
