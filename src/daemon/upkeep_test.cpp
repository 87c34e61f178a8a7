#include <thread>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/fakes_test.h"
#include "logging/logging.h"

namespace mervok::daemon {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

const std::string kCLI = "spiffe://example.test/account/acme/person/p1/machine/m1/cli";

registrar::Entry cliEntry(text::TimePoint expires) { return {kCLI, "", text::UTC(expires)}; }

base::Error unreachable() { return base::Error("registrar unreachable: connection refused"); }

// The upkeep loop on a clock the test owns. The pause records each wait and, unless something woke it,
// moves the clock to the end of the wait, as if the timer had fired.
struct UpkeepTest : ::testing::Test {
  const text::TimePoint t0_ = at(std::chrono::system_clock::now());
  FakeClock clock_{t0_};
  std::shared_ptr<FakeIdentity> ident_ = std::make_shared<FakeIdentity>();
  std::shared_ptr<FakeRegistrar> reg_ = std::make_shared<FakeRegistrar>();
  logging::Capture log_;
  DaemonOptions opts_;
  std::unique_ptr<Daemon> daemon_;  // made from opts_ at its first use: a test changes opts_ before that
  Daemon& d() {
    if (!daemon_) daemon_ = std::make_unique<Daemon>(opts_);
    return *daemon_;
  }
  std::stop_source stop_;
  std::vector<nanoseconds> pauses_;
  std::vector<nanoseconds> put_times_;  // since t0
  // Called at the start of each pause with its number (1 for the first).
  std::function<void(int n)> on_pause_;
  // The loop is stopped once this many puts have been made.
  int max_puts_ = 100;

  UpkeepTest() {
    opts_.Cfg.Network = "example.test";
    opts_.Cfg = opts_.Cfg.WithDefaults();
    opts_.Ident = ident_;
    opts_.Reg = reg_;
    opts_.Self = {1000, "/usr/bin/mervok"};
    opts_.Log = logging::Logger(log_.sink(), logging::Options{});
    opts_.Now = [this] { return clock_.Now(); };
    opts_.CLIPause = [this](const std::stop_token& wake, const base::Signal& changed, nanoseconds d) {
      pauses_.push_back(d);
      if (on_pause_) on_pause_(static_cast<int>(pauses_.size()));
      if (pauses_.size() > 200) stop_.request_stop();  // a loop that never settles
      if (!wake.stop_requested() && !changed.Fired()) clock_.Advance(d);
    };
    reg_->on_put = [this](int n) {
      put_times_.push_back(clock_.Now() - t0_);
      if (n >= max_puts_) stop_.request_stop();
    };
  }

  // A snapshot of a joined machine whose certificate ends at `machine_expires`.
  identity::Snapshot joined(text::TimePoint machine_expires) {
    identity::Snapshot s;
    s.Machine = machine::Names{"example.test", "acme", "p1", "m1"};
    s.MachineExpires = machine_expires;
    return s;
  }

  void runUpkeep() { d().KeepCLI(stop_.get_token()); }
};

TEST_F(UpkeepTest, AFailingRegistrarIsRetriedByTheBackOffAndASuccessRestoresTheDay) {
  ident_->Publish(joined(t0_ + 168h));
  std::vector<base::Result<registrar::Entry>> script(9, unreachable());
  script.push_back(cliEntry(t0_ + 192h));
  script.push_back(unreachable());
  script.push_back(cliEntry(t0_ + 200h));
  reg_->Script(script);
  max_puts_ = 13;
  runUpkeep();

  const nanoseconds want_gaps[] = {30s,    60s,    120s,   240s, 480s, 960s, 1800s, 1800s, 1800s,
                                   86400s /* after the success */, 30s /* a fresh back-off */, 86400s};
  ASSERT_EQ(put_times_.size(), 13u);
  EXPECT_EQ(put_times_[0], 0s);
  for (size_t i = 0; i < std::size(want_gaps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(put_times_[i + 1] - put_times_[i], want_gaps[i]);
  }
  for (const auto& w : reg_->PutWorkloads()) EXPECT_EQ(w, (registrar::Workload{1000, "/usr/bin/mervok"}));
}

TEST_F(UpkeepTest, TheStatusKeepsTheLastSuccessBesideTheNewError) {
  ident_->Publish(joined(t0_ + 168h));
  reg_->Script({unreachable(), cliEntry(t0_ + 192h), base::Error("registrar: 403 no")});
  max_puts_ = 3;
  std::vector<ipc::RegistrarInfo> seen;
  on_pause_ = [&](int) { seen.push_back(d().Status().Registrar); };
  runUpkeep();
  const std::string url = "https://spire-registrar.tools.example.test";
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], (ipc::RegistrarInfo{url, {}, {}, "registrar unreachable: connection refused"}));
  EXPECT_EQ(seen[1], (ipc::RegistrarInfo{url, text::Local(t0_ + 30s), text::UTC(t0_ + 192h), ""}));
  EXPECT_EQ(d().Status().Registrar,
            (ipc::RegistrarInfo{url, text::Local(t0_ + 30s), text::UTC(t0_ + 192h), "registrar: 403 no"}));

  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"registrar: /cli entry not renewed\" err=\"registrar unreachable: "
                          "connection refused\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=INFO msg=\"registrar: /cli entry\" spiffe_id=" + kCLI + " expires="),
            std::string::npos)
      << lines[1];
}

TEST_F(UpkeepTest, NothingIsPutBeforeTheMachineIsKnownThenAtOnce) {
  reg_->fallback = cliEntry(t0_ + 192h);
  max_puts_ = 1;
  on_pause_ = [&](int n) {
    if (n == 2) ident_->Publish(joined(t0_ + 168h));  // the first sync after an hour and more
  };
  runUpkeep();
  ASSERT_GE(pauses_.size(), 2u);
  EXPECT_EQ(pauses_[0], 1h);
  EXPECT_EQ(pauses_[1], 1h);
  ASSERT_EQ(put_times_.size(), 1u);
  EXPECT_EQ(put_times_[0], 1h);  // at the publication, not at the end of the second hour
}

TEST_F(UpkeepTest, ChangesWithoutANewMachineCertificateWaitForTheDueTime) {
  ident_->Publish(joined(t0_ + 168h));
  reg_->fallback = cliEntry(t0_ + 192h);
  max_puts_ = 3;
  on_pause_ = [&](int n) {
    auto s = joined(t0_ + 168h);
    if (n == 1) ident_->Publish(s);  // a sync with nothing new for the upkeep
    if (n == 3) {
      s.MachineExpires = t0_ + 336h;  // a new login
      ident_->Publish(s);
    }
  };
  runUpkeep();
  ASSERT_EQ(put_times_.size(), 3u);
  EXPECT_EQ(put_times_[0], 0s);
  EXPECT_EQ(put_times_[1], 24h);  // the change signal did not cause a put
  EXPECT_EQ(put_times_[2], 24h);  // the new certificate did, at once
  ASSERT_GE(pauses_.size(), 3u);
  EXPECT_EQ(pauses_[0], 24h);
  EXPECT_EQ(pauses_[1], 24h);  // woken early without time passing: the full day is still ahead
}

TEST_F(UpkeepTest, KicksCoalesceIntoOneExtraPut) {
  ident_->Publish(joined(t0_ + 168h));
  reg_->fallback = cliEntry(t0_ + 192h);
  max_puts_ = 4;
  reg_->on_put = [&](int n) {
    put_times_.push_back(clock_.Now() - t0_);
    if (n == 1) {  // two reloads in quick succession during the first put
      d().kick();
      d().kick();
    }
    if (n >= max_puts_) stop_.request_stop();
  };
  on_pause_ = [&](int n) {
    if (n == 3) d().kick();  // a reload while the upkeep waits
  };
  runUpkeep();
  ASSERT_EQ(put_times_.size(), 4u);
  EXPECT_EQ(put_times_[1], 0s);   // one extra put for both kicks
  EXPECT_EQ(put_times_[2], 24h);  // then the daily one
  EXPECT_EQ(put_times_[3], 24h);  // the kick during the wait
}

TEST_F(UpkeepTest, APutAsksForASyncOnlyWhenItsSVIDIsNotHeld) {
  SVIDMaker mk;
  struct Case {
    std::vector<std::string> held;
    int want_reloads;
  };
  const Case cases[] = {
      {{}, 1},
      {{kCLI + "/x", "spiffe://example.test/other/cli"}, 1},
      {{"spiffe://example.test/w", kCLI}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.held));
    auto ident = std::make_shared<FakeIdentity>();
    auto s = joined(t0_ + 168h);
    for (const auto& id : c.held) s.SVIDs.push_back(mk(id));
    ident->Publish(s);
    opts_.Ident = ident;
    stop_ = std::stop_source();
    put_times_.clear();
    reg_ = std::make_shared<FakeRegistrar>();
    reg_->fallback = cliEntry(t0_ + 192h);
    reg_->on_put = [&](int) { stop_.request_stop(); };
    opts_.Reg = reg_;
    daemon_.reset();  // a daemon of this case's collaborators
    runUpkeep();
    EXPECT_EQ(reg_->Puts(), 1);
    EXPECT_EQ(ident->Reloads(), c.want_reloads);
  }
}

TEST_F(UpkeepTest, WithoutARegistrarNothingIsPutAndKicksAreNeverRead) {
  opts_.Reg = nullptr;
  ident_->Publish(joined(t0_ + 168h));
  d().kick();
  runUpkeep();  // returns at once
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(UpkeepTest, ACancelledPutEndsTheLoop) {
  ident_->Publish(joined(t0_ + 168h));
  reg_->on_put = [&](int) { stop_.request_stop(); };  // stopped during the put, which then fails
  runUpkeep();
  EXPECT_EQ(reg_->Puts(), 1);
  EXPECT_TRUE(pauses_.empty());
}

// The real waiting: a kick wakes the day-long wait at once, and so does the daemon's stop.
TEST(UpkeepWaitTest, AKickOrTheStopWakesTheRealWait) {
  auto ident = std::make_shared<FakeIdentity>();
  identity::Snapshot s;
  s.Machine = machine::Names{"example.test", "acme", "p1", "m1"};
  ident->Publish(s);
  auto reg = std::make_shared<FakeRegistrar>();
  reg->fallback = registrar::Entry{kCLI, "", {}};
  DaemonOptions o;
  o.Cfg = config::Config{}.WithDefaults();
  o.Ident = ident;
  o.Reg = reg;
  Daemon d(std::move(o));
  std::stop_source stop;
  std::thread upkeep([&] { d.KeepCLI(stop.get_token()); });
  ASSERT_TRUE(reg->WaitPuts(1));
  d.kick();
  ASSERT_TRUE(reg->WaitPuts(2));
  stop.request_stop();
  upkeep.join();
  EXPECT_EQ(reg->Puts(), 2);
}

TEST(CLICertTest, TheFirstSVIDEndingInTheSuffix) {
  SVIDMaker mk;
  auto ident = std::make_shared<FakeIdentity>();
  DaemonOptions o;
  o.Cfg.Identity.CLISuffix = "/daemon";
  o.Cfg = o.Cfg.WithDefaults();
  o.Ident = ident;
  Daemon d(std::move(o));

  auto none = d.CLICert();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no SPIFFE identity: no entry ending in /daemon yet");
  EXPECT_TRUE(none.error().Is(identity::ErrNoIdentity));

  identity::Snapshot s;
  const auto first = mk("spiffe://example.test/m/daemon");
  s.SVIDs = {mk("spiffe://example.test/m/cli"), mk("spiffe://example.test/m/daemon/x"), first,
             mk("spiffe://example.test/n/daemon")};
  ident->Publish(s);
  auto cert = d.CLICert();
  ASSERT_TRUE(cert) << cert.error().message();
  ASSERT_EQ((*cert)->Chain.size(), first->Chain.size());
  EXPECT_EQ((*cert)->leaf(), first->Chain[0].get());
  EXPECT_EQ((*cert)->Key, first->Key);
}

}  // namespace
}  // namespace mervok::daemon
