// The order of a sync's steps as the log shows them: the authorized entries are noted before any minting.
#include <gtest/gtest.h>

#include <mutex>

#include "identity/identity.h"
#include "identity/sync.h"
#include "json/json.h"
#include "standin/spire_server.h"
#include "testutil/ca.h"

namespace mervok::identity {
namespace {

using namespace std::chrono_literals;

TEST(RefreshSVIDsOrder, NotesTheEntriesBeforeMinting) {
  const TimePoint now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  struct Case {
    const char* name;
    std::vector<spire::Entry> entries;
    std::vector<std::string> want;  // the calls, in order
  };
  const Case cases[] = {
      {"entries to mint", {{"e1", "spiffe://td/one"}, {"e2", "spiffe://td/two"}},
       {"noted e1=spiffe://td/one,e2=spiffe://td/two", "mint 2"}},
      {"no entries", {}, {"noted "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    auto mint = [&](const std::vector<spire::Entry>& need) {
      calls.push_back("mint " + std::to_string(need.size()));
      return spire::Minted{};
    };
    auto noted = [&](const std::string& text) { calls.push_back("noted " + text); };
    (void)refreshSVIDs(mint, c.entries, {}, now, noted);
    EXPECT_EQ(calls, c.want);
  }
}

// Against the SPIRE server stand-in: when "authorized entries" is written, the sync has not minted yet.
TEST(SyncOrder, AuthorizedEntriesAreLoggedBeforeMinting) {
  auto tb = standin::SpireTestbed::Make();
  ASSERT_TRUE(tb) << tb.error().message();
  tb->AddEntry("e1", "/w/one");
  tb->AddEntry("e2", "/w/two");

  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu: each record's message, with the mint calls made by then
  standin::SpireServer& server = *tb->Server;
  logging::Options lo;
  lo.Format = logging::Format::kJSON;
  ManagerOptions opts;
  opts.Log = logging::Logger(
      [&](std::string_view line) {
        auto rec = json::Parse(line);
        ASSERT_TRUE(rec);
        std::lock_guard l(mu);
        seen.push_back((*rec)["msg"].get<std::string>() + " after " +
                       std::to_string(server.Stats().MintBatches.size()) + " mint calls");
      },
      lo);
  opts.Client = tb->Client();
  opts.LoadCredential = [&]() -> base::Result<machine::Credential> { return tb->Credential; };
  opts.FetchBundle = [&](const base::Ctx&) -> base::Result<spiffe::BundlePtr> { return server.Bundle(); };
  Manager m(std::move(opts));

  auto next = m.Sync({});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(server.Stats().MintBatches.size(), 1u);
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"attested after 0 mint calls", "authorized entries after 0 mint calls"}));
}

}  // namespace
}  // namespace mervok::identity
