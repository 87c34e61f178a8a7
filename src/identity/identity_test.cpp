/*
 * Checks how the manager decides what to renew and when, first through its pure helper functions
 * and then through whole syncs. The pure tests feed certificates with chosen validity windows and
 * compare exact results, often by pointer, so a kept SVID is told apart from an equal new one. The
 * fixture then wires a manager to an in-process SPIRE server through hooks that count calls,
 * inject failures and shift the clock. Each test there runs a sync and compares the snapshot, the
 * server's statistics and the captured log. The last tests drive the loop itself, with a pause
 * that takes no time or with real threads.
 */
#include "identity/identity.h"
#include "identity/sync.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <thread>

#include "json/json.h"
#include "spiffe/peer.h"
#include "standin/grpc_tsan.h"
#include "standin/spire_server.h"
#include "testutil/ca.h"

namespace mervok::identity {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TimePoint at(testutil::SysTime t) { return std::chrono::time_point_cast<nanoseconds>(t); }

// ---------------------------------------------------------------------------------------------------------------
// Pure decisions

TEST(RetryDelay, DoublesFromOneSecondUpToSixty) {
  struct Case {
    int failures;
    nanoseconds want;
  };
  // The wait is 2^(n-1) seconds, so the sixth failure gives 32 s and the seventh, which would be
  // 64 s, is cut to 60 s. INT_MAX checks that a very long run of failures does not overflow the
  // doubling.
  const Case cases[] = {{1, 1s},  {2, 2s},  {3, 4s},  {4, 8s},       {5, 16s},
                        {6, 32s}, {7, 60s}, {8, 60s}, {40, 60s}, {INT_MAX, 60s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(RetryDelay(c.failures), c.want);
  }
}

// SVIDs made on the spot with chosen validity windows (offsets from `now`).
struct Certs {
  // Cut to whole seconds because X.509 times carry no fraction. Without this the encoded validity
  // would differ from the offsets, and the exact half-life comparisons below would fail.
  testutil::SysTime now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  testutil::CA ca{now, "SVID CA"};

  // `from` and `to` are offsets from `now`, negative for the past. Only the leaf goes into the
  // SVID's chain, since the tests need no more than its validity, ID and entry.
  spiffe::SVIDPtr svid(std::string id, std::string entry, std::chrono::seconds from, std::chrono::seconds to) const {
    testutil::CertTemplate s;
    s.URIs = {id};
    s.NotBefore = from;
    s.NotAfter = to;
    auto c = ca.Issue(s);
    return std::make_shared<const spiffe::SVID>(spiffe::SVID{std::move(id), std::move(entry), {c.Chain[0]}, c.Key});
  }
};

TEST(NextSync, EarliestOfPollAndEveryHalfLife) {
  Certs c;
  const TimePoint now = at(c.now);
  const auto hour_agent = c.svid("spiffe://td/agent", "", 0s, 3600s);
  const auto hour_a = c.svid("spiffe://td/a", "a", 0s, 3600s);
  // Valid for 7200 s, so half its life is 3600 s after its start: -3480 + 3600 = 120 s from now.
  const auto soon = c.svid("spiffe://td/b", "b", -3480s, 3720s);  // half life in 2 minutes
  const auto agent_soon = c.svid("spiffe://td/agent", "", -3540s, 3660s);  // half life in 1 minute
  // Valid for 3660 s, so half its life fell at -3600 + 1830 = -1770 s, while the certificate
  // itself still has a minute left.
  const auto past = c.svid("spiffe://td/c", "c", -3600s, 60s);  // half life 1770 s ago
  struct Case {
    const char* name;
    spiffe::SVIDPtr agent;
    std::vector<spiffe::SVIDPtr> svids;
    TimePoint want;
  };
  // An hour-long SVID reaches half its life after 30 minutes, so the 5-minute poll comes first. In
  // the last case the result lies in the past: nextSync returns the earliest time as it is and
  // does not raise it to `now`.
  const Case cases[] = {
      {"hour-long SVIDs: the poll interval", hour_agent, {hour_a}, now + 5min},
      {"no agent, no SVIDs", nullptr, {}, now + 5min},
      {"a workload half life first", hour_agent, {hour_a, soon}, now + 2min},
      {"the agent's half life first", agent_soon, {soon}, now + 1min},
      {"a half life already passed", hour_agent, {hour_a, past}, now - 1770s},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(nextSync(now, 5min, k.agent, k.svids), k.want);
  }
}

TEST(SameRoots, ComparesAuthoritiesAndKeyIDsInOrder) {
  Certs c;
  testutil::CA other(c.now, "other");
  // Each call makes a new key pair, so two keys with the same ID still differ in their key
  // material. That is how the cases show that only the ID of a JWT key is compared.
  auto key = [](const char* kid) { return spiffe::JWTKey{kid, testutil::NewKey(testutil::KeyType::kP256)}; };
  spiffe::Bundle base{"example.test", {c.ca.cert(), other.cert()}, {key("k1"), key("k2")}, 300s, 7};
  auto with = [&](auto change) {
    spiffe::Bundle b = base;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    spiffe::Bundle other;
    bool want;
  };
  const Case cases[] = {
      {"itself", base, true},
      {"sequence, hint and trust domain differ", with([](spiffe::Bundle& b) {
         b.Sequence = 8;
         b.RefreshHint = 60s;
         b.TrustDomain = "other.test";
       }),
       true},
      {"new JWT keys under the same IDs", with([&](spiffe::Bundle& b) { b.JWTAuthorities = {key("k1"), key("k2")}; }),
       true},
      {"roots in another order", with([&](spiffe::Bundle& b) { b.X509Authorities = {other.cert(), c.ca.cert()}; }),
       false},
      {"one root more", with([&](spiffe::Bundle& b) { b.X509Authorities.push_back(other.cert()); }), false},
      {"a key ID changed", with([&](spiffe::Bundle& b) { b.JWTAuthorities[1].KeyID = "k3"; }), false},
      {"a JWT key less", with([&](spiffe::Bundle& b) { b.JWTAuthorities.pop_back(); }), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(sameRoots(base, k.other), k.want);
    // Asked both ways round, so that a bundle with one root or key less is also seen as one with
    // more. A comparison that walked only the first bundle's list would pass one direction and
    // fail the other.
    EXPECT_EQ(sameRoots(k.other, base), k.want);
  }
}

TEST(RefreshSVIDs, KeepsMintsAndFallsBack) {
  Certs c;
  const TimePoint now = at(c.now);
  const auto fresh1 = c.svid("spiffe://td/one", "e1", -60s, 3600s);
  // Its life is 3600 s, so half of it passed at -2000 + 1800 = -200 s. It is due for a new one but
  // can still be served for 1600 s.
  const auto old1 = c.svid("spiffe://td/one", "e1", -2000s, 1600s);  // past half life, not expired
  // The boundary case: a not-after time equal to `now` counts as expired, so this SVID is not a
  // fallback when minting fails.
  const auto dead1 = c.svid("spiffe://td/one", "e1", -3600s, 0s);     // expires exactly now
  const auto fresh2 = c.svid("spiffe://td/two", "e2", -60s, 3600s);
  // Young enough to keep, but its ID is not the one entry e2 now names. An SVID is kept only if
  // both its entry and its ID still match.
  const auto renamed2 = c.svid("spiffe://td/old-two", "e2", -60s, 3600s);
  const auto gone = c.svid("spiffe://td/gone", "e9", -60s, 3600s);
  const auto new1 = c.svid("spiffe://td/one", "e1", 0s, 3600s);
  const auto new2 = c.svid("spiffe://td/two", "e2", 0s, 3600s);
  const std::vector<spire::Entry> entries = {{"e1", "spiffe://td/one"}, {"e2", "spiffe://td/two"}};

  struct Case {
    const char* name;
    std::vector<spiffe::SVIDPtr> old;
    std::vector<std::string> fail;  // entries the server refuses
    std::vector<std::string> asked;  // entries minted
    std::vector<spiffe::SVIDPtr> want;
    bool failed;
  };
  // The result lists the kept SVIDs first, then the minted ones, then the old ones served as a
  // fallback. SVIDs of entries that are gone, like e9, are dropped. Of two old SVIDs for one entry
  // the later decides: with fresh1 before old1, e1 is minted again although fresh1 was still good.
  // After a partial failure each unexpired old SVID among the entries asked for is kept, even for
  // an entry that was minted.
  const Case cases[] = {
      {"all fresh: no call", {fresh1, fresh2, gone}, {}, {}, {fresh1, fresh2}, false},
      {"first sync", {}, {}, {"e1", "e2"}, {new1, new2}, false},
      {"past half life and renamed", {old1, renamed2}, {}, {"e1", "e2"}, {new1, new2}, false},
      {"kept first, minted after", {fresh2, old1}, {}, {"e1"}, {fresh2, new1}, false},
      {"a later duplicate wins", {fresh1, old1, fresh2}, {}, {"e1"}, {fresh2, new1}, false},
      {"refused: old one served until it expires", {old1, fresh2}, {"e1"}, {"e1"}, {fresh2, old1}, true},
      {"refused and expired: dropped", {dead1, fresh2}, {"e1"}, {"e1"}, {fresh2}, true},
      {"partial: the minted entry keeps its old one too", {old1, renamed2}, {"e2"}, {"e1", "e2"},
       {new1, old1, renamed2}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> asked;
    int calls = 0;
    // Plays the server's batch call: it can return SVIDs and an error together, which is the
    // partial failure that refreshSVIDs must handle without losing the SVIDs that were minted.
    auto mint = [&](const std::vector<spire::Entry>& need) {
      ++calls;
      spire::Minted m;
      std::vector<base::Error> errs;
      for (const auto& e : need) {
        asked.push_back(e.ID);
        if (std::find(k.fail.begin(), k.fail.end(), e.ID) != k.fail.end()) {
          errs.push_back(base::Error("entry " + e.ID + ": denied"));
        } else {
          m.SVIDs.push_back(e.ID == "e1" ? new1 : new2);
        }
      }
      if (!errs.empty()) m.Err = base::Error::Join(errs);
      return m;
    };
    Refreshed r = refreshSVIDs(mint, entries, k.old, now);
    EXPECT_EQ(asked, k.asked);
    // All entries that need an SVID go into one call, and no call is made when none does.
    EXPECT_EQ(calls, k.asked.empty() ? 0 : 1);
    // Compares shared pointers, so a kept SVID has to be the very same object and not merely an
    // equal one.
    EXPECT_EQ(r.SVIDs, k.want);
    EXPECT_EQ(r.Err.has_value(), k.failed);
    EXPECT_EQ(r.Noted, "e1=spiffe://td/one,e2=spiffe://td/two");
  }
  // With no entries there is nothing to mint, so a null mint function is enough here. The held
  // SVID is dropped for want of an entry.
  EXPECT_EQ(refreshSVIDs(nullptr, {}, {fresh1}, now).Noted, "");
}

TEST(SnapshotTest, FindByIDAndRoots) {
  Certs c;
  Snapshot s;
  // The first ID ends with "/cli" but does not parse as a URI, so Find has to step over it. The
  // second has "/cli" only in the middle of its path. That leaves entry b as the first match.
  s.SVIDs = {c.svid("not a URI/cli", "x", 0s, 60s), c.svid("spiffe://td/m/cli/x", "a", 0s, 60s),
             c.svid("spiffe://td/m/cli", "b", 0s, 60s), c.svid("spiffe://td/other%2Fcli", "c", 0s, 60s)};
  struct Case {
    std::string suffix;
    const char* want;  // entry ID, or null
  };
  // The suffix is compared as plain text and need not begin at a slash, which is why "m/cli" also
  // finds b.
  const Case finds[] = {{"/cli", "b"}, {"/cli/x", "a"}, {"/nothing", nullptr}, {"m/cli", "b"}};
  for (const auto& k : finds) {
    SCOPED_TRACE(k.suffix);
    auto f = s.Find(k.suffix);
    if (!k.want) {
      EXPECT_EQ(f, nullptr);
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->EntryID, k.want);
    }
  }
  EXPECT_EQ(s.ByID("spiffe://td/m/cli")->EntryID, "b");
  EXPECT_EQ(s.ByID("spiffe://td/m/cl"), nullptr);
  EXPECT_EQ(s.ByID("spiffe://td/m/cli/"), nullptr);

  // Without a bundle nothing is trusted.
  auto r = spiffe::VerifySPIFFEPeer({tlsutil::CertDER(s.SVIDs[2]->Chain[0].get())}, s.Roots(), "spiffe://td/m/cli");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("spire: peer chain: ", 0), 0u) << r.error().message();
  // The same leaf and the same expected ID as above now verify, which shows that Roots() takes its
  // trust from the bundle alone.
  s.Bundle = std::make_shared<const spiffe::Bundle>(spiffe::Bundle{"td", {c.ca.cert()}, {}, {}, 0});
  EXPECT_TRUE(spiffe::VerifySPIFFEPeer({tlsutil::CertDER(s.SVIDs[2]->Chain[0].get())}, s.Roots(), "spiffe://td/m/cli"));
}

// ---------------------------------------------------------------------------------------------------------------
// The manager against the SPIRE server stand-in

struct ManagerTest : ::testing::Test {
  void SetUp() override {
    auto tb = standin::SpireTestbed::Make();
    ASSERT_TRUE(tb) << tb.error().message();
    bed.emplace(std::move(*tb));
    credential = bed->Credential;
    opts.Client = bed->Client();
    // The hook reads its state on each call, so a test can change `credential` or `load_error`
    // between syncs. `on_load` runs with `mu` held: it may touch the guarded fields directly but
    // must not lock `mu`, which is not recursive.
    opts.LoadCredential = [this]() -> base::Result<machine::Credential> {
      std::lock_guard l(mu);
      ++loads;
      if (on_load) on_load();
      if (load_error) return *load_error;
      return credential;
    };
    opts.FetchBundle = [this](const base::Ctx&) -> base::Result<spiffe::BundlePtr> {
      std::lock_guard l(mu);
      ++fetches;
      if (fetch_error) return *fetch_error;
      return bed->Server->Bundle();
    };
    // Only the sequence number is recorded. It is enough to tell which version of the bundle was
    // stored and how often.
    opts.SaveBundle = [this](const spiffe::Bundle& b) -> base::Result<void> {
      std::lock_guard l(mu);
      saved.push_back(b.Sequence);
      return base::Ok();
    };
    // Normally the real clock plus `offset`, so that time runs on and a test can jump ahead. A
    // nonzero `now_at` freezes the clock instead, which the tests at an exact expiry time need.
    opts.Now = [this] {
      if (const auto fixed = now_at.load(); fixed != 0) return TimePoint(nanoseconds(fixed));
      return at(std::chrono::system_clock::now()) + nanoseconds(offset.load());
    };
    logging::Options lo;
    // At debug level the capture also holds debug records, so the tests that compare the full list
    // of messages would notice an extra one.
    lo.Level = logging::kDebug;
    lo.Format = logging::Format::kJSON;
    opts.Log = logging::Logger(capture.sink(), lo);
    bed->AddEntry("e1", "/w/one");
    bed->AddEntry("e2", "/w/two");
  }
  standin::SpireServer& server() { return *bed->Server; }
  void advance(nanoseconds d) { offset += d.count(); }

  // The log records so far, parsed.
  std::vector<json::Value> records() const {
    std::vector<json::Value> out;
    for (const auto& line : capture.Lines()) out.push_back(*json::Parse(line));
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r["msg"].get<std::string>());
    return out;
  }
  int count(std::string_view msg) const {
    int n = 0;
    for (const auto& s : messages()) n += s == msg;
    return n;
  }
  std::vector<std::string> ids(const SnapshotPtr& s) const {
    std::vector<std::string> out;
    for (const auto& v : s->SVIDs) out.push_back(v->EntryID + "=" + v->ID);
    return out;
  }

  // The manager made from `opts` at its first use: a test changes opts before that.
  Manager& m() {
    // The manager gets its own copy of `opts`, so a later change to `opts` has no effect on it.
    // Changes to the fixture's fields still do, because the hooks refer to the fixture.
    if (!manager) manager = std::make_unique<Manager>(opts);
    return *manager;
  }

  std::optional<standin::SpireTestbed> bed;
  ManagerOptions opts;
  std::unique_ptr<Manager> manager;
  logging::Capture capture;
  std::atomic<int64_t> offset{0};
  std::atomic<int64_t> now_at{0};  // when not 0, the clock stands still at this time (ns since the epoch)
  std::mutex mu;
  machine::Credential credential;  // guarded by mu
  int loads = 0;                   // guarded by mu
  int fetches = 0;                 // guarded by mu
  std::vector<uint64_t> saved;     // guarded by mu
  std::optional<base::Error> fetch_error;  // guarded by mu
  std::function<void()> on_load;   // guarded by mu
  std::optional<base::Error> load_error;  // guarded by mu: what LoadCredential fails with instead
};

TEST_F(ManagerTest, FirstSyncAttestsAndMintsEveryEntry) {
  EXPECT_EQ(m().Snapshot()->Bundle, nullptr);
  // Each publication fires the current signal and puts a new one in its place. The signal taken
  // before the sync must therefore have fired, while the one taken after it has not.
  auto changed = m().Changed();
  auto next = m().Sync({});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(changed->Fired());
  EXPECT_FALSE(m().Changed()->Fired());

  auto s = m().Snapshot();
  ASSERT_TRUE(s->Machine);
  EXPECT_EQ(*s->Machine, bed->Names);
  EXPECT_EQ(s->MachineExpires, credential.Expires());
  ASSERT_NE(s->Agent, nullptr);
  EXPECT_EQ(s->Agent->ID, bed->AgentID());
  ASSERT_NE(s->Bundle, nullptr);
  EXPECT_EQ(ids(s), (std::vector<std::string>{"e1=spiffe://example.test/w/one", "e2=spiffe://example.test/w/two"}));
  EXPECT_EQ(s->LastError, "");
  EXPECT_NE(s->LastSync, TimePoint{});
  EXPECT_EQ(*next, s->LastSync + 5min);  // hour-long SVIDs: the poll interval comes first

  EXPECT_EQ(fetches, 1);
  // Stored once, after the fetch. The refresh in the same sync brings the same roots and therefore
  // causes no second store.
  EXPECT_EQ(saved, std::vector<uint64_t>{1});
  EXPECT_EQ(server().Stats().MintBatches, (std::vector<std::vector<std::string>>{{"e1", "e2"}}));
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["msg"], "attested");
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["agent"], bed->AgentID());
  EXPECT_EQ(recs[1]["msg"], "authorized entries");
  EXPECT_EQ(recs[1]["count"], 2);
}

TEST_F(ManagerTest, WithinHalfLifeNothingIsMinted) {
  ASSERT_TRUE(m().Sync({}));
  auto first = m().Snapshot();
  advance(10min);
  ASSERT_TRUE(m().Sync({}));
  auto second = m().Snapshot();
  // Pointer equality: 10 minutes is below the 30-minute half life, so the very same objects are
  // published again. The bundle is still asked for at each sync, hence two bundle calls below, but
  // equal roots leave the held one in place.
  EXPECT_EQ(second->Agent, first->Agent);
  EXPECT_EQ(second->SVIDs, first->SVIDs);
  EXPECT_EQ(second->Bundle, first->Bundle);
  const auto st = server().Stats();
  EXPECT_EQ(st.MintBatches.size(), 1u);
  EXPECT_EQ(st.Renewals, 0);
  EXPECT_EQ(st.Attested, 1);
  EXPECT_EQ(st.Bundles, 2);
  EXPECT_EQ(count("authorized entries"), 1);  // the same entries are not logged again
  EXPECT_EQ(fetches, 1);
}

TEST_F(ManagerTest, PastHalfLifeRenewsAndMints) {
  ASSERT_TRUE(m().Sync({}));
  auto first = m().Snapshot();
  // One minute past half of the hour-long life, so the agent SVID and both workload SVIDs are due
  // in the same sync.
  advance(31min);
  auto next = m().Sync({});
  ASSERT_TRUE(next) << next.error().message();
  auto second = m().Snapshot();
  ASSERT_NE(second->Agent, first->Agent);
  EXPECT_EQ(second->Agent->ID, first->Agent->ID);
  EXPECT_EQ(ids(second), ids(first));
  EXPECT_NE(second->SVIDs[0], first->SVIDs[0]);
  const auto st = server().Stats();
  EXPECT_EQ(st.Renewals, 1);
  EXPECT_EQ(st.Attested, 1);
  EXPECT_EQ(st.MintBatches.size(), 2u);
  EXPECT_EQ(count("attested"), 1);
}

TEST_F(ManagerTest, RefusedRenewalAttestsAgainInTheSameSync) {
  ASSERT_TRUE(m().Sync({}));
  auto first = m().Snapshot();
  server().FailCall(standin::SpireCall::kRenewAgent, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  advance(31min);
  auto next = m().Sync({});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(m().Snapshot()->Agent, first->Agent);
  const auto st = server().Stats();
  // The refused attempt counts as a renewal. The attestation that follows it uses the same machine
  // certificate and adds no second "attested" record; the warning stands for it.
  EXPECT_EQ(st.Renewals, 1);
  EXPECT_EQ(st.Attested, 2);
  EXPECT_EQ(messages(), (std::vector<std::string>{"attested", "authorized entries",
                                                  "agent renewal failed, attesting again"}));
  EXPECT_EQ(records()[2]["level"], "WARN");
  EXPECT_EQ(records()[2]["err"], "spire: renew agent: rpc error: code = PermissionDenied desc = no");
}

TEST_F(ManagerTest, NewMachineCertificateAttestsAgain) {
  ASSERT_TRUE(m().Sync({}));
  {
    std::lock_guard l(mu);
    // The same names with a new certificate. The agent SVID is only a minute old, so it is the
    // changed certificate, not the SVID's age, that causes the new attestation.
    credential = standin::MachineCredential(bed->MachineCA, bed->Names).value();
  }
  advance(1min);
  ASSERT_TRUE(m().Sync({}));
  const auto st = server().Stats();
  EXPECT_EQ(st.Attested, 2);
  EXPECT_EQ(st.Renewals, 0);
  EXPECT_EQ(count("attested"), 2);
}

TEST_F(ManagerTest, EntriesThatChangeOrDisappear) {
  ASSERT_TRUE(m().Sync({}));
  auto first = m().Snapshot();
  server().RemoveEntry("e2");
  // The entry keeps its ID but names another SPIFFE ID. The SVID held for e1 is still young, yet
  // it has to be replaced, and e2's SVID goes without any call.
  bed->AddEntry("e1", "/w/renamed");
  ASSERT_TRUE(m().Sync({}));
  EXPECT_EQ(ids(m().Snapshot()), std::vector<std::string>{"e1=spiffe://example.test/w/renamed"});
  EXPECT_EQ(server().Stats().MintBatches.back(), std::vector<std::string>{"e1"});
  EXPECT_EQ(count("authorized entries"), 2);

  server().RemoveEntry("e1");
  ASSERT_TRUE(m().Sync({}));
  EXPECT_TRUE(m().Snapshot()->SVIDs.empty());
  EXPECT_EQ(server().Stats().MintBatches.size(), 2u);  // nothing to mint: no call
  EXPECT_EQ(records().back()["msg"], "authorized entries");
  EXPECT_EQ(records().back()["count"], 0);
}

TEST_F(ManagerTest, FailedMintKeepsTheOldSVIDUntilItExpires) {
  ASSERT_TRUE(m().Sync({}));
  auto first = m().Snapshot();
  server().FailEntry("e1", 13, "broken");
  advance(31min);
  auto r = m().Sync({});
  // A partial failure is both published and returned: the sync reaches its final publication with
  // e2 renewed, then reports e1's error so that the loop tries again early.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "entry e1: broken");
  auto s = m().Snapshot();
  EXPECT_EQ(s->LastError, "entry e1: broken");
  // The new e2 first, then the old e1 and e2 (past half life, not expired) behind it.
  ASSERT_EQ(s->SVIDs.size(), 3u);
  EXPECT_EQ(s->SVIDs[0]->EntryID, "e2");
  EXPECT_NE(s->SVIDs[0], first->SVIDs[1]);
  EXPECT_EQ(s->SVIDs[1], first->SVIDs[0]);
  EXPECT_EQ(s->SVIDs[2], first->SVIDs[1]);
  // The new SVID stands before the old one of the same ID, and ByID returns the first match, so
  // readers get the new one.
  EXPECT_EQ(s->ByID("spiffe://example.test/w/two"), s->SVIDs[0]);
  EXPECT_GT(s->LastSync, first->LastSync);  // the partial list was published

  // 61 minutes in all, beyond the hour the first SVIDs were valid, so the fallback for e1 ends and
  // only e2 remains.
  advance(30min);  // now past the old e1's expiry
  r = m().Sync({});
  ASSERT_FALSE(r);
  EXPECT_EQ(ids(m().Snapshot()), std::vector<std::string>{"e2=spiffe://example.test/w/two"});

  server().FailEntry("e1", 0, "");
  ASSERT_TRUE(m().Sync({}));
  EXPECT_EQ(m().Snapshot()->LastError, "");
  EXPECT_EQ(m().Snapshot()->SVIDs.size(), 2u);
}

TEST_F(ManagerTest, BundleRefresh) {
  ASSERT_TRUE(m().Sync({}));
  auto first = m().Snapshot()->Bundle;

  server().BumpSequence();  // only the sequence number moves: neither saved nor published
  ASSERT_TRUE(m().Sync({}));
  EXPECT_EQ(m().Snapshot()->Bundle, first);
  EXPECT_EQ(saved, std::vector<uint64_t>{1});

  testutil::CA next_ca(std::chrono::system_clock::now(), "next CA");
  server().AddRoot(next_ca.cert());
  ASSERT_TRUE(m().Sync({}));
  auto b = m().Snapshot()->Bundle;
  ASSERT_NE(b, first);
  EXPECT_EQ(b->X509Authorities.size(), 2u);
  // Adding the root raises the sequence from 2 to 3. Version 2 was never stored because its roots
  // were those of version 1.
  EXPECT_EQ(saved, (std::vector<uint64_t>{1, 3}));

  server().FailCall(standin::SpireCall::kGetBundle, grpc::Status(grpc::StatusCode::INTERNAL, "down"));
  // A failed refresh does not fail the sync: the held bundle stays in use and the failure is only
  // logged.
  ASSERT_TRUE(m().Sync({}));
  EXPECT_EQ(m().Snapshot()->Bundle, b);
  EXPECT_EQ(records().back()["msg"], "bundle refresh failed");
  EXPECT_EQ(records().back()["err"], "spire: bundle: rpc error: code = Internal desc = down");
  EXPECT_EQ(fetches, 1);
}

// A bundle that could not be stored is stored again at each later sync, without a change of the bundle,
// until that succeeds; a spell of failures is logged once.
TEST_F(ManagerTest, ABundleThatCouldNotBeSavedIsSavedAtALaterSync) {
  int fail = 2;  // guarded by mu
  opts.SaveBundle = [&](const spiffe::Bundle& b) -> base::Result<void> {
    std::lock_guard l(mu);
    if (fail > 0) {
      --fail;
      return base::Error("disk full");
    }
    saved.push_back(b.Sequence);
    return base::Ok();
  };
  ASSERT_TRUE(m().Sync({}));  // fetched, not stored
  EXPECT_EQ(count("saving bundle failed"), 1);
  // This record comes even before "attested": the fetched bundle is stored before the agent
  // attests, and a failed store does not stop the sync.
  EXPECT_EQ(records().front()["msg"], "saving bundle failed");
  EXPECT_EQ(records().front()["err"], "disk full");
  ASSERT_TRUE(m().Sync({}));  // tried again, failed again: not logged again
  EXPECT_EQ(count("saving bundle failed"), 1);
  EXPECT_EQ(saved, std::vector<uint64_t>{});
  ASSERT_TRUE(m().Sync({}));  // stored
  EXPECT_EQ(saved, std::vector<uint64_t>{1});
  ASSERT_TRUE(m().Sync({}));  // nothing left to store
  EXPECT_EQ(saved, std::vector<uint64_t>{1});

  // A later spell is logged again, once.
  {
    std::lock_guard l(mu);
    // Two failures again: the sync that finds the new root and the one after it both fail to
    // store, and the third stores sequence 2.
    fail = 2;
  }
  testutil::CA next_ca(std::chrono::system_clock::now(), "next CA");
  server().AddRoot(next_ca.cert());
  ASSERT_TRUE(m().Sync({}));
  ASSERT_TRUE(m().Sync({}));
  EXPECT_EQ(count("saving bundle failed"), 2);
  ASSERT_TRUE(m().Sync({}));
  EXPECT_EQ(saved, (std::vector<uint64_t>{1, 2}));
}

TEST_F(ManagerTest, CachedBundleIsUsedAsItIs) {
  opts.Bundle = server().Bundle();
  ASSERT_TRUE(m().Sync({}));
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(m().Snapshot()->Bundle, opts.Bundle);
}

TEST_F(ManagerTest, CachedBundleWithOtherRootsFailsEveryAttestation) {
  testutil::CA foreign(std::chrono::system_clock::now(), "foreign");
  opts.Bundle = std::make_shared<const spiffe::Bundle>(spiffe::Bundle{"example.test", {foreign.cert()}, {}, {}, 0});
  for (int i = 0; i < 2; ++i) {
    auto r = m().Sync({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(spire::ErrAttest));
    EXPECT_NE(r.error().message().find("spire: peer chain: "), std::string::npos) << r.error().message();
    EXPECT_EQ(m().Snapshot()->LastError, r.error().message());
  }
  // A fetch happens only while no bundle is held, so the failures do not lead to one, and the
  // foreign roots stay in use for both attempts.
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(m().Snapshot()->Agent, nullptr);
}

TEST_F(ManagerTest, MachineCertificateExpiringNowCountsAsExpired) {
  {
    std::lock_guard l(mu);
    testutil::CertTemplate tmpl;
    tmpl.NotAfter = 3600s;
    credential = standin::MachineCredential(bed->MachineCA, bed->Names, tmpl).value();
  }
  const TimePoint expires = credential.Expires();
  // Freezing the clock at the not-after time tests the boundary to the nanosecond: equal counts as
  // expired, and 1 ns earlier, below, is accepted.
  now_at = expires.time_since_epoch().count();
  auto r = m().Sync({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "machine certificate expired " + text::FormatRFC3339Seconds(text::UTC(expires)) + "; run `mervok login`");
  EXPECT_EQ(r.error().message().back(), '`');
  // The expiry check comes before the machine fields are published and before any call to the
  // server, so neither shows a trace of this credential.
  EXPECT_FALSE(m().Snapshot()->Machine);
  EXPECT_EQ(m().Snapshot()->LastError, r.error().message());
  EXPECT_EQ(server().Stats().Attestations, 0);

  now_at = (expires - 1ns).time_since_epoch().count();
  EXPECT_TRUE(m().Sync({}));
}

TEST_F(ManagerTest, CredentialFailureIsReturnedUnchanged) {
  ASSERT_TRUE(m().Sync({}));
  {
    std::lock_guard l(mu);
    load_error = base::Error(machine::ErrNotJoined);
  }
  auto r = m().Sync({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(machine::ErrNotJoined));
  EXPECT_EQ(r.error().message(), machine::ErrNotJoined.Text);
  EXPECT_EQ(*m().Snapshot()->Machine, bed->Names);  // the former machine fields stay
}

TEST_F(ManagerTest, MintJWT) {
  const std::string id = "spiffe://example.test/w/one";
  auto before = m().MintJWT({}, id, {"nats"});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "no SPIFFE identity: " + id);
  EXPECT_TRUE(before.error().Is(ErrNoIdentity));

  ASSERT_TRUE(m().Sync({}));
  auto token = m().MintJWT({}, id, {"nats"});
  ASSERT_TRUE(token) << token.error().message();
  // A signed JWT in compact form has three parts, hence two dots.
  EXPECT_EQ(std::count(token->begin(), token->end(), '.'), 2);

  // A mere prefix of a held ID. The lookup is by exact ID, so this is refused without contacting
  // the server.
  auto other = m().MintJWT({}, "spiffe://example.test/w", {"nats"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "no SPIFFE identity: spiffe://example.test/w");
  EXPECT_TRUE(other.error().Is(ErrNoIdentity));
  EXPECT_EQ(server().Stats().JWTs, 1);  // only the held identity reached the server

  server().FailCall(standin::SpireCall::kNewJWTSVID, grpc::Status(grpc::StatusCode::INTERNAL, "down"));
  auto failed = m().MintJWT({}, id, {"nats"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "spire: jwt: rpc error: code = Internal desc = down");
}

// Run with a Pause that lets no time pass: it returns at once when a reload is pending and otherwise ends
// the run after `max_pauses` pauses, recording each pause.
struct RunTest : ManagerTest {
  std::vector<nanoseconds> pauses;
  size_t max_pauses = 1;

  void SetUp() override {
    ManagerTest::SetUp();
    // The pause is recorded before anything else. A pending reload is consumed and returns without
    // looking at the limit, so a run can record more pauses than `max_pauses`. Stopping from
    // inside the pause ends Run before another sync.
    opts.Pause = [this](const std::stop_token&, nanoseconds d, base::Kick& reload) {
      pauses.push_back(d);
      if (reload.TryReceive()) return;
      if (pauses.size() >= max_pauses) stop.request_stop();
    };
  }

  base::Result<void> run() {
    // A stop request cannot be taken back, so each run needs a new source. The pause hook reads
    // the member when called and so stops the current run.
    stop = std::stop_source();
    return m().Run(stop.get_token());
  }

  std::stop_source stop;  // of the current run
};

TEST_F(RunTest, BacksOffFromOneSecondToSixty) {
  fetch_error = base::Error("spire: bundle endpoint: connection refused");
  max_pauses = 8;
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  const std::vector<nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  EXPECT_EQ(pauses, want);
  auto recs = records();
  // Eight syncs for eight pauses: the stop requested in the last pause keeps a ninth sync from
  // starting.
  ASSERT_EQ(recs.size(), 8u);
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i]["msg"], "identity sync failed");
    EXPECT_EQ(recs[i]["level"], "WARN");
    EXPECT_EQ(recs[i]["err"], "spire: bundle endpoint: connection refused");
    EXPECT_EQ(recs[i]["retry"], want[i].count());
  }
  EXPECT_EQ(m().Snapshot()->LastError, "spire: bundle endpoint: connection refused");
}

TEST_F(RunTest, SuccessResetsTheBackOff) {
  int failures_left = 2;
  // The credential is loaded before the bundle is fetched, so each call here settles the outcome
  // of its own sync. The counter goes 2, 1, 0: two syncs fail and the third succeeds. Writing
  // `fetch_error` needs no lock, as LoadCredential already holds `mu`.
  on_load = [&] {
    if (failures_left-- > 0) {
      fetch_error = base::Error("unreachable");
    } else {
      fetch_error.reset();
    }
  };
  max_pauses = 4;
  fetch_error = base::Error("unreachable");
  ASSERT_FALSE(run());
  ASSERT_EQ(pauses.size(), 4u);
  EXPECT_EQ(pauses[0], 1s);
  EXPECT_EQ(pauses[1], 2s);
  // The next sync is due 5 minutes after the start of this one, and the time the sync itself took
  // is already gone, so the pause is a little under 5 minutes.
  EXPECT_GT(pauses[2], 4min);  // success: until the next sync is due
  EXPECT_LE(pauses[2], 5min);
  EXPECT_GT(pauses[3], 4min);
}

TEST_F(RunTest, TwoReloadsDuringASyncMakeOneMoreSync) {
  on_load = [&] {
    // `loads` is raised before this hook runs, so 1 means the first sync. Both requests come while
    // it runs and leave one pending reload.
    if (loads == 1) {
      m().Reload();
      m().Reload();
    }
  };
  max_pauses = 1;
  ASSERT_FALSE(run());
  EXPECT_EQ(loads, 2);
  // The first pause consumes the reload and leads to the second sync. The second pause finds none
  // pending and ends the run.
  EXPECT_EQ(pauses.size(), 2u);
}

// With the real pause, a reload ends a five-minute wait at once.
TEST_F(ManagerTest, ReloadEndsThePause) {
  opts.PollInterval = 24h;  // only the reload can start the second sync
  Manager& manager = m();  // made here, before the loop's thread shares it
  std::condition_variable cv;
  on_load = [&] { cv.notify_all(); };
  std::jthread loop([&](std::stop_token stop) { (void)manager.Run(stop); });
  // Waits for LastSync, not for the first load, so that the reload comes after the first sync's
  // work and not in its middle. If the loop has not begun its pause yet, the request stays
  // pending.
  for (;;) {  // until the first sync's final publication
    auto changed = manager.Changed();
    if (manager.Snapshot()->LastSync != TimePoint{}) break;
    ASSERT_TRUE(changed->WaitFor({}, 60s));
  }
  manager.Reload();
  // Declared after `loop`, so it is released before the thread is joined at the end of the test.
  // Were `mu` still held then, a sync waiting for it in LoadCredential could never finish and the
  // join would hang.
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return loads >= 2; }));
}

// Readers on other threads take the signal, then the snapshot, while syncs publish: none of them sleeps
// through a publication, so each one reaches the last state (a failed sync) and ends.
TEST_F(ManagerTest, ReadersNeverMissAPublication) {
  (void)m();  // made here, before the readers share it
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (;;) {
        auto changed = m().Changed();
        auto s = m().Snapshot();
        for (const auto& v : s->SVIDs) EXPECT_FALSE(v->ID.empty());
        if (s->LastError == "finished") return;
        if (!changed->WaitFor({}, 60s)) {
          ADD_FAILURE() << "no publication woke the reader";
          return;
        }
      }
    });
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m().Sync({}));
    // Past half life each time, so that every further sync renews and mints and publishes more
    // changes for the readers to follow.
    advance(31min);
  }
  {
    std::lock_guard l(mu);
    load_error = base::Error("finished");
  }
  EXPECT_FALSE(m().Sync({}));
  // Destroying the threads joins them. The readers take no stop token, so they end only by seeing
  // "finished" or by running into the 60 s limit.
  readers.clear();
}

}  // namespace
}  // namespace mervok::identity
