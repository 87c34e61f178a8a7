/*
 * Tests the daemon from two of its parts, the cached trust bundle and the registrar client, up to
 * complete runs of daemon::Run. A run meant to start gets its own thread, while the test thread
 * talks to it through ipc::Call on the control socket and uses log lines or an accepted connection
 * to know how far it has come. Such a run ends with a stop request followed by a join; only after
 * the join may its result be read, because the thread writes it without a lock.
 */
#include "daemon/daemon.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "bus/testenv.h"  // needs bus.h first
#include "daemon/fakes_test.h"
#include "daemon/world_test.h"
#include "standin/grpc_tsan.h"

namespace mervok::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each bad document gives a plain null, with no reason attached. The cases share one path, so each
// write replaces the document before it, and the good one comes last.
TEST(LoadCachedBundleTest, GivesNoBundleForAnythingButAGoodDocument) {
  testutil::TempDir dir;
  const config::Paths paths{(dir.path() / "c").string(), (dir.path() / "s").string(), (dir.path() / "r").string()};
  EXPECT_EQ(LoadCachedBundle(paths, "example.test"), nullptr);  // missing
  testutil::WriteAll(paths.BundleFile(), "{\"keys\": [");
  EXPECT_EQ(LoadCachedBundle(paths, "example.test"), nullptr);  // broken
  testutil::WriteAll(paths.BundleFile(), "{\"keys\": []}");
  EXPECT_EQ(LoadCachedBundle(paths, "example.test"), nullptr);  // no authority

  testutil::CA ca(std::chrono::system_clock::now());
  spiffe::Bundle b;
  b.TrustDomain = "example.test";
  b.X509Authorities = {ca.cert()};
  auto doc = spiffe::MarshalBundle(b);
  ASSERT_TRUE(doc);
  testutil::WriteAll(paths.BundleFile(), *doc);
  // The bundle was marshalled for example.test but is loaded as other.test: the result takes its
  // trust domain from the argument, while the authorities come from the file.
  const auto got = LoadCachedBundle(paths, "other.test");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->TrustDomain, "other.test");
  EXPECT_EQ(got->X509DER(), b.X509DER());
}

TEST(NewRegistrarTest, NoneTurnsItOffAndOtherwiseTheClientFollowsTheConfiguration) {
  testutil::TempDir dir;
  const config::Paths paths{(dir.path() / "c").string(), (dir.path() / "s").string(), (dir.path() / "r").string()};
  FakeIdentity ident;
  config::Config cfg;
  cfg.Network = "example.test";
  cfg.Endpoints.Registrar = "none";
  cfg = cfg.WithDefaults();
  // The answer has two layers: the outer result tells whether the set-up failed, the inner
  // optional whether there is a registrar at all. "none" is therefore a success holding nothing.
  auto off = NewRegistrar(paths, ident, cfg);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(off->has_value());

  cfg.Endpoints.Registrar = "https://reg.example.test";
  // This succeeds although no credential or bundle exists yet. Cert and Roots are functions, and
  // the missing credential shows only when Cert is called, so a machine that has not joined can
  // still build its client.
  auto on = NewRegistrar(paths, ident, cfg);
  ASSERT_TRUE(on) << on.error().message();
  ASSERT_TRUE(on->has_value());
  const RegistrarSetup& setup = **on;
  EXPECT_EQ(setup.Client.URL, "https://reg.example.test");
  EXPECT_EQ(setup.Client.ServerID, "spiffe://example.test/platform/spire/registrar");
  EXPECT_EQ(setup.Client.Timeout, std::chrono::nanoseconds::zero());
  auto self = registrar::Self();
  ASSERT_TRUE(self);
  EXPECT_EQ(setup.Self, *self);
  // No machine credential yet: the handshake gets the loader's failure; no bundle yet: an empty pool.
  auto cert = setup.Client.Cert();
  ASSERT_FALSE(cert);
  EXPECT_TRUE(cert.error().Is(machine::ErrNotJoined)) << cert.error().message();
  const auto roots = setup.Client.Roots();
  ASSERT_NE(roots, nullptr);
  EXPECT_TRUE(roots->empty());
}

// The whole daemon against the SPIRE and registrar stand-ins and a real nats-server.
TEST(RunTest, AttestsPutsItsEntryConnectsToNATSAndKeepsAnsweringWithoutSPIRE) {
  auto w = World::Make(/*nats_up=*/false);
  ASSERT_TRUE(w) << w.error().message();
  World& world = **w;
  LogWatch log;
  std::stop_source stop;
  // Starts as an error, so that the final check cannot pass unless Run has returned and stored its
  // own result.
  base::Result<void> result = base::Error("still running");
  std::thread running([&] {
    result = daemon::Run(stop.get_token(), world.paths, logging::Logger(log.sink(), logging::Options{}), world.cfg);
  });
  const std::string socket = world.paths.DaemonSocket();
  // From this line on the socket exists and can be called, so the mode checks and the first status
  // call must come after it.
  ASSERT_TRUE(log.WaitFor("msg=\"daemon listening\" socket=" + socket + " network=example.test tenant=acme"))
      << log.Text();
  EXPECT_EQ(testutil::Mode(world.paths.Runtime), 0700);
  EXPECT_EQ(testutil::Mode(socket), 0600);

  // NATS is down at first: the daemon serves anyway and shows the connection as down.
  ASSERT_TRUE(log.WaitFor("msg=\"registrar: /cli entry\" spiffe_id=" + world.cli_id)) << log.Text();
  auto down = ipc::Call(socket, "status");
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(down->Status->NATS.URL, world.nats->URL());
  EXPECT_FALSE(down->Status->NATS.Connected);
  // Why: the attempts are refused, and the log says so too.
  const std::string refused = "bus: dial " + world.nats->HostPort() + ": Connection refused";
  // The status can carry the refusal only after an attempt has failed, so the test waits for the
  // log line before asking again. The same text is expected in both places.
  ASSERT_TRUE(log.WaitFor("msg=\"nats connection failed\" url=" + world.nats->URL() + " err=\"" + refused + "\""))
      << log.Text();
  auto refused_status = ipc::Call(socket, "status");
  ASSERT_TRUE(refused_status) << refused_status.error().message();
  EXPECT_EQ(refused_status->Status->NATS, (ipc::NATSInfo{world.nats->URL(), false, refused}));

  // The server has to come back at the address it had, since the running daemon keeps dialling the
  // URL it was started with.
  ASSERT_TRUE(world.nats->Restart());
  ASSERT_TRUE(log.WaitFor("msg=\"nats connected\"")) << log.Text();
  auto up = ipc::Call(socket, "status");
  ASSERT_TRUE(up) << up.error().message();
  const ipc::Status& s = *up->Status;
  EXPECT_EQ(s.Network, "example.test");
  EXPECT_EQ(s.Tenant, "acme");
  EXPECT_EQ(s.Machine, "m1");
  EXPECT_EQ(s.Person, "p1");
  EXPECT_EQ(s.Account, "acme");
  EXPECT_FALSE(s.MachineExpires.IsZero());
  EXPECT_EQ(s.AgentID, world.bed.AgentID());
  EXPECT_EQ(s.DaemonID, world.cli_id);
  ASSERT_EQ(s.SVIDs.size(), 1u);
  EXPECT_EQ(s.SVIDs[0].ID, world.cli_id);
  EXPECT_FALSE(s.LastSync.IsZero());
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.NATS, (ipc::NATSInfo{world.nats->URL(), true, ""}));
  EXPECT_EQ(s.Registrar.URL, world.registrar->URL());
  EXPECT_FALSE(s.Registrar.Registered.IsZero());
  // Eight days are 192 hours; asking for more than 191 leaves an hour of slack between the moment
  // the expiry was set and the moment the daemon noted the registration.
  EXPECT_GT(s.Registrar.Expires.At, s.Registrar.Registered.At + 191h);  // 8 days
  EXPECT_EQ(s.Registrar.Error, "");
  EXPECT_TRUE(s.Sessions.empty());
  const auto requests = world.registrar->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].Method, "PUT");
  EXPECT_EQ(requests[0].Path, "/v1/cli");

  // Without the SPIRE server the daemon still answers, and shows the failure once a sync has failed.
  world.bed.Server->Stop();
  auto still = ipc::Call(socket, "status");
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_EQ(still->Status->AgentID, world.bed.AgentID());
  // OK means only that the request was taken, not that a sync worked. The failure is looked for in
  // the status after the log has reported it.
  auto reload = ipc::Call(socket, "reload");
  ASSERT_TRUE(reload) << reload.error().message();
  EXPECT_TRUE(reload->OK);
  ASSERT_TRUE(log.WaitFor("msg=\"identity sync failed\"")) << log.Text();
  auto failing = ipc::Call(socket, "status");
  ASSERT_TRUE(failing) << failing.error().message();
  EXPECT_NE(failing->Status->LastError, "");
  EXPECT_EQ(failing->Status->SVIDs.size(), 1u);  // the SVIDs held are kept

  stop.request_stop();
  running.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_FALSE(fs::exists(socket));
}

TEST(RunTest, ServesWhileTheFirstNATSAttemptHangsAndEndsItWhenStopped) {
  // A NATS peer that takes the connection and then says nothing: the attempt waits for an INFO that never
  // comes, up to its time-out.
  bus::testenv::SilentListener nats;
  // On a listening socket the receive time-out also bounds accept, so a daemon that never dials
  // fails the test after 20 seconds instead of hanging it.
  const timeval patience{20, 0};
  ::setsockopt(nats.Fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

  testutil::TempDir dir;
  config::Config cfg;
  cfg.Network = "example.test";
  cfg.Tenant = "acme";
  cfg.Machine = "m1";
  cfg.Endpoints.Registrar = "none";
  // Nothing is expected to answer on port 1, so the daemon has to serve with no identity from
  // SPIRE and, with the registrar off, no entry either.
  cfg.Endpoints.SpireServer = "127.0.0.1:1";
  cfg.Endpoints.SpireBundle = "https://127.0.0.1:1/";
  cfg.Endpoints.NATS = "tls://127.0.0.1:" + std::to_string(nats.Port);
  cfg = cfg.WithDefaults();
  const config::Paths paths{(dir.path() / "c").string(), (dir.path() / "s").string(), (dir.path() / "r").string()};
  LogWatch log;
  std::stop_source stop;
  base::Result<void> result = base::Error("still running");
  std::thread running([&] { result = daemon::Run(stop.get_token(), paths, logging::Logger(log.sink(), {}), cfg); });

  // Returning from accept proves that the daemon has dialled. The status call follows without
  // waiting for a log line, so the control socket must already be listening before the first NATS
  // attempt.
  const int peer = ::accept4(nats.Fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0) << "the daemon never dialled NATS";
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  auto status = ipc::Call(paths.DaemonSocket(), "status");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->Status->NATS.URL, cfg.Endpoints.NATS);
  EXPECT_FALSE(status->Status->NATS.Connected);
  // The answer came while the attempt still waits: the daemon has not given up on the peer.
  char b;
  // Cleared so that an old value cannot pass for EAGAIN. The non-blocking read tells three states
  // apart: a positive count means the daemon sent something, 0 that it closed the connection, and
  // -1 with EAGAIN that the connection is open and silent.
  errno = 0;
  EXPECT_EQ(::recv(peer, &b, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);

  stop.request_stop();
  running.join();
  EXPECT_TRUE(result) << result.error().message();
  // A read of 0 is the daemon's end closing. Had the connection stayed open, this would give -1
  // once the 20 seconds were over.
  EXPECT_EQ(::recv(peer, &b, 1, 0), 0) << "the attempt ended with the daemon";
  // An attempt cut short by the stop must not be reported as a failed connection.
  EXPECT_EQ(log.Text().find("nats connection failed"), std::string::npos) << log.Text();
  ::close(peer);
}

TEST(RunTest, StartUpFailuresComeBeforeAnythingStarts) {
  testutil::TempDir dir;
  testutil::WriteAll(dir.path() / "file", "x");
  config::Config cfg;
  cfg.Network = "example.test";
  cfg.Endpoints.Registrar = "none";
  cfg = cfg.WithDefaults();
  LogWatch log;
  const logging::Logger logger(log.sink(), logging::Options{});

  const config::Paths blocked{(dir.path() / "c").string(), (dir.path() / "s").string(),
                              (dir.path() / "file" / "run").string()};
  // Runs on the test's own thread with a token that can never be stopped, so Run has to return by
  // itself. The runtime directory would lie below a regular file, which gives the not-a-directory
  // error.
  auto r = daemon::Run(std::stop_token(), blocked, logger, cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(std::errc::not_a_directory)) << r.error().message();

  const config::Paths paths{(dir.path() / "c").string(), (dir.path() / "s").string(), (dir.path() / "r").string()};
  // Nobody accepts on this listener, yet the second start's probe still connects, because the
  // kernel completes connections into the backlog. That is enough for Listen to refuse.
  auto first = Listen(paths.DaemonSocket());
  ASSERT_TRUE(first);
  auto second = daemon::Run(std::stop_token(), paths, logger, cfg);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a daemon already listens on " + paths.DaemonSocket());
  // Listen gives up before its unlink when the probe is answered, so the first listener keeps its
  // socket file.
  EXPECT_TRUE(fs::exists(paths.DaemonSocket()));
  // Both starts shared this log; its being empty shows that each failed before the daemon had
  // anything to report.
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace mervok::daemon
