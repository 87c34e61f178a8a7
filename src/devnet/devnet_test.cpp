/*
 * Starts a network in a temporary directory and checks it from the client's side. The fixture
 * starts one network for each of its tests, and the tests read the endpoints back through
 * config::Load, so the files the network wrote are tested along with the servers. The longest test
 * is a chain in which a step uses what earlier ones produced: attestation gives the roots, the
 * registrar makes an entry, a further Sync turns the entry into an SVID, and that SVID opens the
 * bus connection. The two plain tests at the end cover refusals that need no network.
 */
#include "devnet/devnet.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "fsutil/fsutil.h"
#include "identity/identity.h"
#include "registrar/registrar.h"
#include "spiffe/bundle.h"
#include "spire/client.h"
#include "testutil/testutil.h"

namespace mervok::devnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // for things that should happen at once

// Messages delivered to a subscription, for a test to wait on.
class Inbox {
 public:
  // The returned function keeps a bare pointer to this Inbox, so the Inbox has to outlive every
  // delivery to it.
  bus::Conn::Callback Callback() {
    return [this](bus::Msg m) {
      {
        std::lock_guard l(mu_);
        msgs_.push_back(std::move(m));
      }
      // Notified after the lock is released, so that the woken waiter does not run straight into a
      // held mutex.
      cv_.notify_all();
    };
  }
  std::optional<bus::Msg> Next() {
    std::unique_lock l(mu_);
    // The predicate is tested before the first wait, so a message that came earlier is returned at
    // once, and a spurious wakeup goes back to waiting. Running out of time gives nullopt, which
    // makes a lost message a failed assertion instead of a hang.
    if (!cv_.wait_for(l, kPatience, [&] { return !msgs_.empty(); })) return std::nullopt;
    bus::Msg m = std::move(msgs_.front());
    msgs_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bus::Msg> msgs_;  // guarded by mu_
};

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All three lie below the temporary directory, so a test neither finds nor leaves a credential
    // in the user's own directories.
    paths_ = {(tmp_.path() / "config").string(), (tmp_.path() / "state").string(), (tmp_.path() / "run").string()};
    auto net = Network::Start(options());
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use net_ without
    // checking it.
    ASSERT_TRUE(net) << net.error().message();
    net_ = std::move(*net);
  }

  // Built afresh for each call because Start is also tried a second time over the same
  // directories. Note takes the lock so that it may be called from a thread other than the test's.
  Options options() {
    Options o;
    o.Paths = paths_;
    o.Dir = tmp_.path() / "devnet";
    o.Machine = "laptop";
    o.Note = [this](std::string_view line) {
      std::lock_guard l(mu_);
      notes_.emplace_back(line);
    };
    return o;
  }
  // Returns a copy made under the lock, which the caller can go through while Note goes on
  // appending.
  std::vector<std::string> notes() {
    std::lock_guard l(mu_);
    return notes_;
  }

  // Declared before net_ and therefore destroyed after it: the network's directories exist for as
  // long as the network object does.
  testutil::TempDir tmp_;
  config::Paths paths_;
  std::unique_ptr<Network> net_;
  std::mutex mu_;
  std::vector<std::string> notes_;  // guarded by mu_
};

TEST_F(NetworkTest, LeavesWhatLoginWouldAndNeverOverwritesIt) {
  auto cred = machine::Load(paths_.MachineDir());
  ASSERT_TRUE(cred) << cred.error().message();
  // Only "laptop" is set by options(); the other three names are what a network takes when the
  // options leave them out.
  EXPECT_EQ(cred->Names, (machine::Names{"demo.test", "demo", "developer", "laptop"}));
  EXPECT_EQ(net_->names(), cred->Names);
  EXPECT_EQ(testutil::Mode(paths_.MachineDir()), 0700);
  // The whole listing is compared, so an extra file, such as a leftover temporary one, fails the
  // test as well.
  EXPECT_EQ(testutil::Names(paths_.MachineDir()), (std::vector<std::string>{"ca.pem", "cert.pem", "key.pem"}));
  for (const auto* f : {"ca.pem", "cert.pem", "key.pem"}) EXPECT_EQ(testutil::Mode(fs::path(paths_.MachineDir()) / f), 0600) << f;
  // ca.pem holds the CA the machine certificate chains to.
  auto ca = machine::ParseCerts(testutil::ReadAll(fs::path(paths_.MachineDir()) / "ca.pem"));
  ASSERT_TRUE(ca);
  ASSERT_EQ(ca->size(), 1u);
  EXPECT_TRUE(tlsutil::Pool(*ca).Verify(cred->Cert.get(), {}));

  auto cfg = config::Load(paths_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Network, "demo.test");
  EXPECT_EQ(cfg->Account, "demo");
  EXPECT_EQ(cfg->Tenant, "demo");
  EXPECT_EQ(cfg->Machine, "laptop");
  EXPECT_EQ(cfg->Endpoints.SpireServer, net_->endpoints().SpireServer);
  EXPECT_EQ(cfg->Endpoints.NATS, net_->endpoints().NATS);
  EXPECT_EQ(cfg->Endpoints.Registrar, net_->endpoints().Registrar);
  EXPECT_EQ(cfg->Endpoints.RegistrarID, "spiffe://demo.test/platform/spire/registrar");
  EXPECT_TRUE(cfg->Endpoints.SpireBundle.starts_with("https://127.0.0.1:")) << cfg->Endpoints.SpireBundle;
  EXPECT_TRUE(cfg->WithDefaults().Validate());

  // The cached bundle: the SPIRE CA and the platform CA that signs the servers' certificates.
  auto doc = fsutil::ReadFile(paths_.BundleFile());
  ASSERT_TRUE(doc);
  auto bundle = spiffe::ParseBundle("demo.test", *doc);
  ASSERT_TRUE(bundle) << bundle.error().message();
  EXPECT_EQ((*bundle)->X509Authorities.size(), 2u);
  EXPECT_EQ(testutil::Mode(paths_.BundleFile()), 0600);

  // A second network over the same directories is refused before anything is written.
  const std::string before = testutil::ReadAll(paths_.ConfigFile());
  auto again = Network::Start(options());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "devnet: " + paths_.ConfigFile() +
                                         " exists; point XDG_CONFIG_HOME at an empty directory to run a local network");
  EXPECT_EQ(testutil::ReadAll(paths_.ConfigFile()), before);

  // The machine credential alone is enough to refuse.
  fs::remove(paths_.ConfigFile());
  again = Network::Start(options());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "devnet: " + paths_.MachineDir() +
                                         "/cert.pem exists; point XDG_CONFIG_HOME at an empty directory to run a "
                                         "local network");
  EXPECT_FALSE(fs::exists(paths_.ConfigFile()));
}

TEST_F(NetworkTest, ServesTheMachineFromAttestationToEvents) {
  auto cfg = config::Load(paths_);
  ASSERT_TRUE(cfg);
  const base::Ctx ctx;

  // The daemon's view: the cached bundle, x509pop attestation, the entries the registrar makes.
  identity::ManagerOptions opts;
  opts.Client = spire::Client{cfg->Endpoints.SpireServer, cfg->Network};
  // Captures the directory by value and reads the files at each call, so the closure does not
  // depend on a credential loaded earlier.
  opts.LoadCredential = [dir = paths_.MachineDir()] { return machine::Load(dir); };
  // Fails on every call, which leaves the cached bundle set below as the only trust material
  // handed to the manager.
  opts.FetchBundle = [](const base::Ctx&) -> base::Result<spiffe::BundlePtr> { return base::Error("no endpoint"); };
  opts.Bundle = spiffe::ParseBundle(cfg->Network, *fsutil::ReadFile(paths_.BundleFile())).value();
  identity::Manager m(std::move(opts));
  ASSERT_TRUE(m.Sync(ctx)) << m.Snapshot()->LastError;
  ASSERT_TRUE(m.Snapshot()->Agent);
  EXPECT_EQ(m.Snapshot()->Agent->ID, net_->names().AgentID());
  // Attestation gives the agent its identity but no workload SVID. PutCLI below makes the entry,
  // and the snapshot shows its SVID only after another Sync, hence a Sync after each change at the
  // registrar.
  EXPECT_TRUE(m.Snapshot()->SVIDs.empty());

  registrar::Client reg;
  reg.URL = cfg->Endpoints.Registrar;
  reg.ServerID = cfg->Endpoints.RegistrarID;
  // The registrar is called with the machine certificate, whereas NATS further down is given the
  // /cli SVID.
  reg.Cert = [dir = paths_.MachineDir()]() -> base::Result<tlsutil::CertificatePtr> {
    auto cred = machine::Load(dir);
    if (!cred) return cred.error();
    return std::make_shared<const tlsutil::Certificate>(tlsutil::Certificate{cred->Chain, cred->Key});
  };
  // Takes the roots from the snapshot current at each call. The lambda refers to m, which is
  // declared before reg and so outlives it.
  reg.Roots = [&m] { return std::make_shared<const tlsutil::Pool>(m.Snapshot()->Roots()); };
  const registrar::Workload self{static_cast<uint32_t>(::getuid()), "/usr/bin/mervok"};
  auto cli = reg.PutCLI(ctx, self);
  ASSERT_TRUE(cli) << cli.error().message();
  EXPECT_EQ(cli->SpiffeID, net_->CLIID());
  ASSERT_TRUE(m.Sync(ctx)) << m.Snapshot()->LastError;
  const auto cli_svid = m.Snapshot()->ByID(net_->CLIID());
  ASSERT_TRUE(cli_svid);

  // Session entries come and go with the registrar's.
  auto session = reg.PostSession(ctx, "dev", self);
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(m.Sync(ctx)) << m.Snapshot()->LastError;
  EXPECT_TRUE(m.Snapshot()->ByID(session->SpiffeID));
  ASSERT_TRUE(reg.DeleteSession(ctx, session->Session));
  ASSERT_TRUE(m.Sync(ctx)) << m.Snapshot()->LastError;
  EXPECT_FALSE(m.Snapshot()->ByID(session->SpiffeID));
  // Counts the notes since the network started; PutCLI, PostSession and DeleteSession are the
  // registrar changes so far. A step added above that causes another note changes this number.
  EXPECT_EQ(notes().size(), 3u);
  EXPECT_EQ(notes().back(), "registrar: entry " + session->SpiffeID + " deleted");

  // NATS with the /cli SVID: the tenant's subjects only.
  bus::Config nc;
  nc.URL = cfg->Endpoints.NATS;
  nc.TrustDomain = cfg->Network;
  nc.Tenant = cfg->Tenant;
  nc.Name = "devnet-test";
  nc.Cert = [cli_svid]() -> base::Result<tlsutil::CertificatePtr> { return cli_svid->TLSCertificate(); };
  nc.Roots = [&m] { return std::make_shared<const tlsutil::Pool>(m.Snapshot()->Roots()); };
  auto conn = bus::Connect(nc);
  ASSERT_TRUE(conn) << conn.error().message();
  // The server's refusal comes back as the result of Subscribe itself. The connection survives it:
  // the "demo.>" subscription below is made on the same one.
  auto refused = (*conn)->Subscribe("other.>", [](bus::Msg) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bus: server: Permissions Violation for Subscription to \"other.>\"");

  // Publish waits for a subscriber, and gives up at its limit without publishing.
  const auto dir = tmp_.path() / "devnet";
  // The refused subscription does not count, so nobody listens here and the call runs to its
  // limit, which is therefore kept short.
  auto nobody = Publish(base::Ctx{}.WithTimeout(100ms), dir, "demo.hello", "lost");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "devnet: nobody subscribed to \"demo.hello\" within the limit");
  Inbox inbox;
  // Has to come before the second Publish. The wildcard "demo.>" covers "demo.hello", so this also
  // checks that Publish looks for a matching subscription and not for an equal subject.
  ASSERT_TRUE((*conn)->Subscribe("demo.>", inbox.Callback()));
  ASSERT_TRUE(Publish(ctx, dir, "demo.hello", R"({"n":1})"));
  const auto got = inbox.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Subject, "demo.hello");
  EXPECT_EQ(got->Data, R"({"n":1})");

  (*conn)->Close();

  // Once stopped, the servers are gone.
  net_->Stop();
  // Same client and same workload as the call that succeeded earlier. Unreachable tells a server
  // that is gone from one that answers with a refusal.
  auto after = reg.PutCLI(ctx, self);
  ASSERT_FALSE(after);
  EXPECT_TRUE(registrar::Unreachable(after.error())) << after.error().message();
}

TEST(Publish, NeedsARunningNetwork) {
  testutil::TempDir tmp;
  auto r = Publish(base::Ctx{}, tmp.path(), "demo.x", "y");
  ASSERT_FALSE(r);
  // Only the beginning of the message is compared, because the cause follows the last colon. The
  // cause is checked by kind instead, so the wrapping error has to preserve it.
  EXPECT_TRUE(r.error().message().starts_with("devnet: no network described in " + tmp.path().string() +
                                              " (is mervok-devnet running?): "))
      << r.error().message();
  EXPECT_TRUE(r.error().Is(std::errc::no_such_file_or_directory));
}

TEST(NATSConfig, RefusesTextThatWouldChangeTheConfiguration) {
  struct Case {
    fs::path cert;
    std::string tenant;
    std::string err;
  };
  // The inputs are ordinary literals and the expected messages raw ones. The first path really
  // contains a"b, and the message shows it as a\"b; the third contains a line break, shown as the
  // two characters \n. Quotes, backslashes and line breaks matter because the values are written
  // between double quotes in the configuration.
  const Case cases[] = {
      {"/tmp/a\"b/server.pem", "demo",
       R"(devnet: path "/tmp/a\"b/server.pem" is not usable in a nats-server configuration)"},
      {"/tmp/a\\b/server.pem", "demo",
       R"(devnet: path "/tmp/a\\b/server.pem" is not usable in a nats-server configuration)"},
      {"/tmp/a\nb/server.pem", "demo",
       R"(devnet: path "/tmp/a\nb/server.pem" is not usable in a nats-server configuration)"},
      {"/tmp/ok/server.pem", "de\"mo", R"(devnet: name "de\"mo" is not usable in a nats-server configuration)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = NATSConfig(c.cert, "/tmp/ok/server.key", "/tmp/ok/ca.pem", c.tenant, "spiffe://td/cli",
                        "spiffe://td/pub");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  // A space is acceptable, since the path stands inside quotes.
  auto ok = NATSConfig("/tmp/ok dir/server.pem", "/tmp/ok/server.key", "/tmp/ok/ca.pem", "demo", "spiffe://td/cli",
                       "spiffe://td/pub");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_NE(ok->find("cert_file: \"/tmp/ok dir/server.pem\"\n"), std::string::npos) << *ok;
}

}  // namespace
}  // namespace mervok::devnet
