#include "spire/session.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <set>

#include "json/json.h"
#include "spire/client.h"
#include "standin/spire_server.h"

namespace mervok::spire {
namespace {

using namespace std::chrono_literals;

struct SessionTest : ::testing::Test {
  // The order matters: attestation yields the agent SVID, and the session needs that SVID as its
  // client certificate. If an assertion stops this early, the test body is skipped but TearDown
  // still runs; it then closes a default-made session, which succeeds.
  void SetUp() override {
    auto tb = standin::SpireTestbed::Make();
    ASSERT_TRUE(tb) << tb.error().message();
    bed.emplace(std::move(*tb));
    client = bed->Client();
    bundle = bed->Server->Bundle();
    auto a = client.Attest({}, *bundle, bed->Credential);
    ASSERT_TRUE(a) << a.error().message();
    agent = *a;
    auto s = client.Session(*bundle, agent);
    ASSERT_TRUE(s) << s.error().message();
    session = std::move(*s);
  }
  void TearDown() override { EXPECT_TRUE(session.Close()); }
  standin::SpireServer& server() { return *bed->Server; }
  std::string id(std::string_view path) const { return "spiffe://example.test" + std::string(path); }

  // Declared first and so destroyed last, after the client and the session that talk to its
  // server. It is optional because Make can fail and is only called in SetUp.
  std::optional<standin::SpireTestbed> bed;
  Client client;
  spiffe::BundlePtr bundle;
  spiffe::SVIDPtr agent;
  Session session;
};

TEST_F(SessionTest, RenewAgentGivesTheSameIDForANewKey) {
  auto renewed = session.RenewAgent({});
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ((*renewed)->ID, agent->ID);
  // Entry IDs are set by MintX509 alone; an agent SVID comes from no entry.
  EXPECT_EQ((*renewed)->EntryID, "");
  EXPECT_FALSE(tlsutil::SamePublicKey((*renewed)->Key.get(), agent->Key.get()));

  // The renewed SVID works as the client certificate of a new session.
  auto next = client.Session(*bundle, *renewed);
  ASSERT_TRUE(next);
  auto again = next->RenewAgent({});
  EXPECT_TRUE(again) << again.error().message();
  // One renewal on the fixture's session and one on the session opened with the renewed SVID.
  EXPECT_EQ(server().Stats().Renewals, 2);
}

TEST_F(SessionTest, CallFailuresCarryTheirStep) {
  const grpc::Status refused(grpc::StatusCode::PERMISSION_DENIED, "no");
  const std::string cause = "rpc error: code = PermissionDenied desc = no";
  struct Case {
    standin::SpireCall call;
    std::function<std::optional<base::Error>()> run;
    std::string want;
  };
  // Brings results of different value types down to an optional error, so that all the calls fit
  // one table.
  auto err = [](auto r) -> std::optional<base::Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const Case cases[] = {
      {standin::SpireCall::kRenewAgent, [&] { return err(session.RenewAgent({})); }, "spire: renew agent: " + cause},
      {standin::SpireCall::kGetBundle, [&] { return err(session.Bundle({})); }, "spire: bundle: " + cause},
      {standin::SpireCall::kGetAuthorizedEntries, [&] { return err(session.Entries({})); },
       "spire: entries: " + cause},
      {standin::SpireCall::kBatchNewX509SVID,
       [&] { return session.MintX509({}, {Entry{"e1", id("/w")}}).Err; }, "spire: mint: " + cause},
      {standin::SpireCall::kNewJWTSVID, [&] { return err(session.MintJWT({}, "e1", {"aud"})); },
       "spire: jwt: " + cause},
  };
  // The entry exists and is authorized, so the injected refusal is the only reason for the mint
  // calls to fail.
  bed->AddEntry("e1", "/w");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    server().FailCall(c.call, refused);
    auto e = c.run();
    // Lifted before the checks, so the refusal does not reach into the next case.
    server().FailCall(c.call, grpc::Status::OK);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), c.want);
    // The status code has to survive the wrapping, so callers can act on it without reading the
    // text.
    EXPECT_EQ(RPCCode(*e), grpc::StatusCode::PERMISSION_DENIED);
  }
}

TEST_F(SessionTest, EveryCallButAttestationNeedsAnAttestedAgent) {
  // A null agent gives a session without a client certificate. Opening it still succeeds, and the
  // refusal appears only with the first call.
  auto anonymous = client.Session(*bundle, nullptr);
  ASSERT_TRUE(anonymous);
  auto b = anonymous->Bundle({});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "spire: bundle: rpc error: code = Unauthenticated desc = an agent SVID is required");

  // Only the server's record goes; the client keeps its certificate and its session. An agent that
  // was accepted before is therefore refused on its next call, with another code than an agent
  // without a certificate.
  server().ForgetAgents();
  auto e = session.Entries({});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "spire: entries: rpc error: code = PermissionDenied desc = agent is not attested or no longer valid");
}

TEST_F(SessionTest, BundleIsTheServers) {
  // The sequence moves on after SetUp took its copy of the bundle, so the number checked below has
  // to come from the call itself.
  server().BumpSequence();
  auto b = session.Bundle({});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->TrustDomain, "example.test");
  ASSERT_EQ((*b)->X509Authorities.size(), 1u);
  EXPECT_EQ(tlsutil::CertDER((*b)->X509Authorities[0].get()), tlsutil::CertDER(server().CA().get()));
  ASSERT_EQ((*b)->JWTAuthorities.size(), 1u);
  EXPECT_EQ((*b)->JWTAuthorities[0].KeyID, bundle->JWTAuthorities[0].KeyID);
  EXPECT_EQ((*b)->Sequence, 2u);
  EXPECT_EQ((*b)->RefreshHint, 300s);
}

TEST_F(SessionTest, EntriesInTheServersOrderWithTheMaskSet) {
  // "b" is added before "a", so a result sorted by ID would fail. The entry without a SPIFFE ID
  // must come back as the bare scheme and not be dropped, while the one registered under another
  // agent must not appear.
  bed->AddEntry("b", "/second");
  bed->AddEntry("a", "/first/x");
  server().AddEntry({"c", "", bed->AgentID()});
  server().AddEntry({"other", id("/not-ours"), "spiffe://example.test/spire/agent/x509pop/someone-else"});
  auto e = session.Entries({});
  ASSERT_TRUE(e) << e.error().message();
  const std::vector<Entry> want = {{"b", id("/second")}, {"a", id("/first/x")}, {"c", "spiffe://"}};
  EXPECT_EQ(*e, want);
  EXPECT_TRUE(server().Stats().LastMaskSPIFFEIDOnly);
}

TEST_F(SessionTest, MintX509GivesEachEntryItsOwnKey) {
  bed->AddEntry("e1", "/one");
  bed->AddEntry("e2", "/two");
  bed->AddEntry("e3", "/three");
  const std::vector<Entry> entries = {{"e1", id("/one")}, {"e2", id("/two")}, {"e3", id("/three")}};
  auto m = session.MintX509({}, entries);
  ASSERT_FALSE(m.Err) << m.Err->message();
  ASSERT_EQ(m.SVIDs.size(), 3u);
  // A set drops duplicates, so three remaining PEM texts mean three different keys.
  std::set<std::string> keys;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m.SVIDs[i]->ID, entries[i].SpiffeID);
    EXPECT_EQ(m.SVIDs[i]->EntryID, entries[i].ID);
    keys.insert(tlsutil::KeyPEM(m.SVIDs[i]->Key.get()));
  }
  EXPECT_EQ(keys.size(), 3u);
  // One inner list with three IDs: the entries went out in a single batch and in the caller's
  // order.
  EXPECT_EQ(server().Stats().MintBatches, (std::vector<std::vector<std::string>>{{"e1", "e2", "e3"}}));

  // Nothing to mint: no call.
  auto none = session.MintX509({}, {});
  EXPECT_FALSE(none.Err);
  EXPECT_TRUE(none.SVIDs.empty());
  // Still the one batch from above, so the empty list never reached the server.
  EXPECT_EQ(server().Stats().MintBatches.size(), 1u);
}

TEST_F(SessionTest, MintX509PartialFailures) {
  bed->AddEntry("e1", "/one");
  bed->AddEntry("e2", "/two");
  bed->AddEntry("e3", "/three");
  const std::vector<Entry> three = {{"e1", id("/one")}, {"e2", id("/two")}, {"e3", id("/three")}};
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::vector<std::string> minted;  // entry IDs of the SVIDs returned
    std::string want;
  };
  // Two kinds of failure are covered. A fault in single entries costs only their SVIDs, and the
  // messages are joined in entry order, one per line. A wrong number of results, such as 3 - 1 =
  // 2, costs the whole batch, because results are matched by position. The case without a fault
  // stands after others on purpose of the table: it passes only if their faults were cleared.
  const Case cases[] = {
      {"second refused", [&] { server().FailEntry("e2", 7, "denied"); }, {"e1", "e3"}, "entry e2: denied"},
      {"two refused", [&] {
         server().FailEntry("e1", 7, "denied");
         server().FailEntry("e3", 13, "broken");
       },
       {"e2"}, "entry e1: denied\nentry e3: broken"},
      {"empty result", [&] { server().SetEmptyResult("e3", true); }, {"e1", "e2"}, "spire: response has no SVID"},
      {"another key certified", [&] { server().SetForeignKey(true); }, {},
       "spire: SVID does not match our key\nspire: SVID does not match our key\nspire: SVID does not match our key"},
      {"no fault", [&] {}, {"e1", "e2", "e3"}, ""},
      {"2 results for 3 entries", [&] { server().SetResultCountDelta(-1); }, {},
       "spire: mint: 2 results for 3 entries"},
      {"4 results for 3 entries", [&] { server().SetResultCountDelta(1); }, {},
       "spire: mint: 4 results for 3 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    auto m = session.MintX509({}, three);
    // Every fault is cleared after each case, whichever one was set, and before the assertions.
    for (const char* e : {"e1", "e2", "e3"}) {
      server().FailEntry(e, 0, "");
      server().SetEmptyResult(e, false);
    }
    server().SetResultCountDelta(0);
    server().SetForeignKey(false);
    std::vector<std::string> minted;
    for (const auto& s : m.SVIDs) minted.push_back(s->EntryID);
    EXPECT_EQ(minted, c.minted);
    if (c.want.empty()) {
      EXPECT_FALSE(m.Err);
    } else {
      ASSERT_TRUE(m.Err);
      EXPECT_EQ(m.Err->message(), c.want);
    }
  }
  // An unknown entry is refused in its own result while the call as a whole succeeds, so the
  // message names the entry and lacks the "spire: mint: " prefix.
  auto stranger = session.MintX509({}, {{"nope", id("/nope")}});
  ASSERT_TRUE(stranger.Err);
  EXPECT_EQ(stranger.Err->message(), "entry nope: entry not found or not authorized");
  EXPECT_TRUE(stranger.SVIDs.empty());
}

TEST_F(SessionTest, MintJWTForAnAuthorizedEntry) {
  bed->AddEntry("e1", "/one");
  auto token = session.MintJWT({}, "e1", {"nats", "vault"});
  ASSERT_TRUE(token) << token.error().message();
  // A signed token is header.payload.signature. In "aaa.bbbb.cc" the dots are at 3 and 8, so the
  // payload starts at 4 and is 8 - 3 - 1 = 4 long. Without any dot, dot1 + 1 wraps to 0 and the
  // second search fails as well, so checking dot2 covers both.
  const size_t dot1 = token->find('.');
  const size_t dot2 = token->find('.', dot1 + 1);
  ASSERT_NE(dot2, std::string::npos);
  auto header = json::Parse(*json::UnBase64URL(token->substr(0, dot1)));
  auto claims = json::Parse(*json::UnBase64URL(token->substr(dot1 + 1, dot2 - dot1 - 1)));
  ASSERT_TRUE(header && claims);
  // The token names the signing key that the bundle publishes, which is how a verifier finds the
  // right public key.
  EXPECT_EQ((*header)["kid"], bundle->JWTAuthorities[0].KeyID);
  EXPECT_EQ((*claims)["sub"], id("/one"));
  EXPECT_EQ((*claims)["aud"], json::Value::array({"nats", "vault"}));

  // With a single entry per call there is no partial result: the refusal arrives as the RPC's own
  // status and gets the step's prefix.
  auto missing = session.MintJWT({}, "nope", {"nats"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "spire: jwt: rpc error: code = NotFound desc = entry not found or not authorized");
}

}  // namespace
}  // namespace mervok::spire
