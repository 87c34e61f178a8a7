/*
 * Runs a whole Daemon on a control socket in a temporary directory and checks what its clients
 * see, with fakes in place of the identity, the bus and the registrar. A test first changes opts_,
 * then calls start, which makes the daemon from them and serves it; a change made after that has
 * no effect. Requests go out either as raw bytes through exchange, where the exact answer and the
 * close matter, or through the ipc client, where the decoded fields do. The fakes count or record
 * the calls that reach them, which shows effects no answer carries.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/fakes_test.h"
#include "json/json.h"
#include "testutil/testutil.h"
#include "version/version.h"

namespace mervok::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A daemon with fake collaborators serving a socket in a directory of the test's own.
struct ServeTest : ::testing::Test {
  testutil::TempDir dir_;
  std::shared_ptr<FakeIdentity> ident_ = std::make_shared<FakeIdentity>();
  DaemonOptions opts_;
  std::unique_ptr<Daemon> daemon_;  // made from opts_ at its first use: a test changes opts_ before that
  Daemon& d() {
    if (!daemon_) daemon_ = std::make_unique<Daemon>(opts_);
    return *daemon_;
  }
  // Declared after daemon_, so it is destroyed before the daemon it serves.
  Serving serving_;
  const text::TimePoint t0_ = at(std::chrono::system_clock::now());

  ServeTest() {
    opts_.Paths = {(dir_.path() / "cfg").string(), (dir_.path() / "state").string(), (dir_.path() / "run").string()};
    opts_.Cfg = TestConfig();
    opts_.Ident = ident_;
    // The daemon's clock stands still at t0_, so the tests can compare times for equality instead
    // of allowing a margin.
    opts_.Now = [this] { return t0_; };
  }
  // Ends the serving also when a failed ASSERT left the test early. After a test that stopped the
  // daemon itself, this is a second Stop.
  ~ServeTest() override { stop(); }

  std::string socket() const { return opts_.Paths.DaemonSocket(); }

  // A failed ASSERT returns from start only, not from the test that called it.
  void start() { ASSERT_TRUE(serving_.Start(d())); }  // the daemon is made here, before the thread shares it
  void stop() { serving_.Stop(); }

  // Sends `bytes` as they are and reads everything the daemon writes until it closes the connection.
  std::string exchange(const std::string& bytes) {
    auto conn = ipc::Dial(socket());
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return "";
    // With MSG_NOSIGNAL a connection the daemon has already closed makes send fail, where a
    // SIGPIPE would kill the test program.
    EXPECT_EQ(::send(conn->Raw(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string got;
    for (;;) {
      pollfd p = {conn->Raw(), POLLIN, 0};
      // The ten seconds apply to each wait for more bytes, not to the exchange as a whole.
      if (::poll(&p, 1, 10000) <= 0) break;  // the daemon keeps it open: the caller's check fails
      char buf[4096];
      // Zero means the daemon closed the connection. An error other than EINTR ends the reading
      // too, and what came before it is still returned.
      const auto n = ::recv(conn->Raw(), buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    return got;
  }
};

// The member names in the order they were written, so a comparison checks the order as well as the
// set.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

TEST_F(ServeTest, StatusWithoutIdentityWritesEmptyListsAndLeavesUnsetTimesOut) {
  start();
  const std::string line = exchange("{\"op\":\"status\"}\n");
  ASSERT_TRUE(line.ends_with("}\n")) << line;
  // The first newline is also the last byte, so exactly one record was written.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  auto doc = json::Parse(line);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(keys(*doc), (std::vector<std::string>{"ok", "status"}));
  const json::Value& s = (*doc)["status"];
  // The list is exact: account, person, machine, last sync and the expiry times have no value here
  // and must be absent, not written as empty or as 1970.
  EXPECT_EQ(keys(s), (std::vector<std::string>{"version", "pid", "started", "network", "tenant", "svids", "nats",
                                               "registrar", "sessions"}));
  EXPECT_EQ(s["version"], version::Get().Version);
  EXPECT_EQ(s["pid"], ::getpid());
  EXPECT_EQ(s["started"], text::FormatRFC3339(text::Local(t0_)));
  EXPECT_EQ(s["network"], "example.test");
  EXPECT_EQ(s["tenant"], "acme");
  // Lists are written even when empty, so a client can go through them without testing for them
  // first.
  EXPECT_EQ(json::Marshal(s["svids"]), "[]");
  EXPECT_EQ(json::Marshal(s["sessions"]), "[]");
  // No bus was set, so the URL is the configured endpoint.
  EXPECT_EQ(json::Marshal(s["nats"]), R"({"url":"tls://nats.acme.)" + std::string(config::NATSDomain()) +
                                          R"(:4222","connected":false})");
  EXPECT_EQ(json::Marshal(s["registrar"]), R"({"url":"https://spire-registrar.tools.example.test"})");
}

TEST_F(ServeTest, StatusShowsTheSnapshotTheBusAndSortedSessions) {
  SVIDMaker mk;
  const std::string base = "spiffe://example.test/account/acme/person/p1/machine/m1";
  identity::Snapshot snap;
  snap.Machine = machine::Names{"example.test", "acme", "p1", "m1"};
  snap.MachineExpires = t0_ + 168h;
  snap.Agent = mk("spiffe://example.test/spire/agent/x509pop/account/acme/person/p1/machine/m1", 1h);
  // Two of these end in "/cli", so the check of DaemonID below also shows which one is taken.
  snap.SVIDs = {mk(base + "/tool"), mk(base + "/cli", 2h), mk(base + "/other/cli", 3h)};
  snap.LastSync = t0_ - 45s;
  snap.LastError = "spire: bundle: boom";
  ident_->Publish(snap);
  opts_.Cfg.Endpoints.Registrar = "none";

  start();  // sets the start time
  const auto bus = std::make_shared<FakeBus>("tls://127.0.0.1:4222", true);
  d().SetBus(bus);
  d().SetBus(std::make_shared<FakeBus>("tls://replacement:1", false));  // never replaces the first
  const std::string dir = (dir_.path() / "sess").string();
  // The starts are t0_+2s, t0_ and t0_+1s, so the expected order is a, c, b. That is neither the
  // order of adding (b, a, c) nor the order of the ids (a, b, c), so only a sort by start passes.
  // The earliest is in UTC and the others in local time, so the comparison has to be of instants.
  const ipc::SessionInfo sessions[] = {
      {"bbbbbbbbbbbb", "", "acme", "late", 7, base + "/cli", dir + "/b/agent.sock", text::Local(t0_ + 2s)},
      {"aaaaaaaaaaaa", "dev", "acme", "early", 8, base + "/session/dev", dir + "/a/agent.sock", text::UTC(t0_)},
      {"cccccccccccc", "", "acme", "mid", 9, base + "/cli", dir + "/c/agent.sock", text::Local(t0_ + 1s)},
  };
  // Added after start, straight into the daemon's table; no session request is made.
  for (const auto& s : sessions) DaemonTestPeer::AddSession(d(), s, dir + "/" + s.ID, "");

  auto r = ipc::Call(socket(), "status");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->OK && r->Status);
  const ipc::Status& s = *r->Status;
  EXPECT_EQ(s.Account, "acme");
  EXPECT_EQ(s.Person, "p1");
  EXPECT_EQ(s.Machine, "m1");
  EXPECT_EQ(s.MachineExpires, text::Local(snap.MachineExpires));
  EXPECT_EQ(s.AgentID, snap.Agent->ID);
  EXPECT_EQ(s.AgentExpires, text::Local(snap.Agent->Expires()));
  EXPECT_EQ(s.DaemonID, base + "/cli");  // the first SVID ending in the suffix
  ASSERT_EQ(s.SVIDs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.SVIDs[i].ID, snap.SVIDs[i]->ID);
    EXPECT_EQ(s.SVIDs[i].Expires, text::Local(snap.SVIDs[i]->Expires()));
  }
  EXPECT_EQ(s.LastSync, text::Local(t0_ - 45s));
  EXPECT_EQ(s.LastError, "spire: bundle: boom");
  EXPECT_EQ(s.NATS, (ipc::NATSInfo{"tls://127.0.0.1:4222", true, ""}));
  EXPECT_EQ(s.Registrar, (ipc::RegistrarInfo{"none", {}, {}, ""}));
  ASSERT_EQ(s.Sessions.size(), 3u);
  EXPECT_EQ(s.Sessions[0], sessions[1]);
  EXPECT_EQ(s.Sessions[1], sessions[2]);
  EXPECT_EQ(s.Sessions[2], sessions[0]);

  // The connection state is asked of the bus at every Status, not remembered from the first.
  bus->SetConnected(false);
  EXPECT_FALSE(d().Status().NATS.Connected);
}

TEST_F(ServeTest, RequestFailuresAreAnsweredOnceAndTheConnectionCloses) {
  start();
  struct Case {
    std::string request, error;
  };
  // The strings are raw, so "stat\nus" holds a JSON escape: the daemon decodes it to a real
  // newline and must quote it again in the message, or the answer would break into two lines. The
  // last two cases pass the dispatch's own checks and fail further on, in the session and the
  // wait.
  const Case cases[] = {
      {R"({"op":"STATUS"})", "unknown op \"STATUS\""},
      {R"({"op":"Reload"})", "unknown op \"Reload\""},
      {R"({"op":""})", "unknown op \"\""},
      {R"({})", "unknown op \"\""},
      {R"({"op":"stat\nus"})", "unknown op \"stat\\nus\""},
      {R"({"op":"session"})", "session: no parameters"},
      {R"({"op":"session","session":null})", "session: no parameters"},
      {R"({"op":"wait"})", "wait: no subject"},
      {R"({"op":"wait","wait":{}})", "wait: no subject"},
      {R"({"op":"wait","wait":{"subject":""}})", "wait: no subject"},
      {R"({"op":"session","session":{}})", "identity not ready (no sync yet)"},
      {R"({"op":"wait","wait":{"subject":"acme.>"}})", "nats is not connected (see `mervok status`)"},  // no bus
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // exchange reads until the close, so the equality below also rules out a second answer.
    const std::string got = exchange(c.request + "\n");
    EXPECT_EQ(got, json::Marshal(ipc::ToJSON(ipc::Failure(base::Error(c.error)))) + "\n");
  }
  // "Reload" with a capital was refused without reaching the identity.
  EXPECT_EQ(ident_->Reloads(), 0);

  // The same through the client's Recv: the message is exactly the error member, and nothing follows.
  auto conn = ipc::Dial(socket());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(ipc::Request{"STATUS", std::nullopt, std::nullopt}));
  ipc::Response refused;
  auto r = conn->Recv({}, &refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown op \"STATUS\"");
  EXPECT_TRUE(r.error().Is(ipc::ErrRefused));
  EXPECT_FALSE(refused.OK);
  // A second read finds the end of the stream, not another record.
  auto next = conn->Recv();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Is(ipc::ErrEOF)) << next.error().message();
}

TEST_F(ServeTest, ReloadAsksForASyncAndAnswersOnlyOk) {
  start();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(exchange("{\"op\":\"reload\"}\n"), "{\"ok\":true}\n");
    // One request causes exactly one reload; the count after the third is 3.
    EXPECT_EQ(ident_->Reloads(), i);
  }
}

TEST_F(ServeTest, WhatIsNotARequestInTimeIsClosedWithoutAnAnswer) {
  // The first two cases never complete a request, so only this limit ends them; the default would
  // make the test slow.
  opts_.RequestLimit = 100ms;
  start();
  const std::string cases[] = {
      "",                 // nothing at all
      "{\"op\":",         // half a request
      "[1,2]\n",          // not an object
      "{\"op\":5}\n",     // a member of the wrong type
      "garbage\n",        // not JSON
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(exchange(c), "");
  }
}

TEST_F(ServeTest, AValueAfterTheRequestIsNeverRead) {
  start();
  // Both values arrive in one send, so the second is already there when the first is parsed.
  const std::string got = exchange("{\"op\":\"status\"}{\"op\":\"reload\"}\n");
  auto doc = json::Parse(got);
  ASSERT_TRUE(doc) << got;
  EXPECT_EQ((*doc)["ok"], true);
  EXPECT_TRUE(doc->contains("status"));
  // The connection has closed by now, and the reload behind the status had no effect.
  EXPECT_EQ(ident_->Reloads(), 0);
}

TEST_F(ServeTest, ARequestThatComesAfterItsAcceptIsAnsweredWhileOthersConnectWithoutPause) {
  start();
  // `late` is accepted (the status asked after it is answered, and connections are accepted in order) and
  // sends its request only once many clients are connecting again as soon as they are answered.
  auto late = ipc::Dial(socket());
  ASSERT_TRUE(late) << late.error().message();
  ASSERT_TRUE(ipc::Call(socket(), "status"));
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  // Declared after stop and answered, so the threads are joined before the variables they use are
  // destroyed.
  std::vector<std::jthread> clients;
  for (int i = 0; i < 100; ++i) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        // The limit of 5s on each call lets a client get back to its test of `stop` even if an
        // answer does not come.
        if (ipc::Call(socket(), "status", std::nullopt, std::nullopt, 5s)) answered++;
      }
    });
  }
  while (answered.load() < 1000) std::this_thread::yield();
  // By now 1000 calls have been answered, about ten for each of the 100 clients, so the load is
  // steady. A loop that kept preferring new connections would leave `late` unread until this
  // deadline.
  late->SetDeadline(base::Clock::now() + 10s);
  ASSERT_TRUE(late->Send(ipc::Request{"status", std::nullopt, std::nullopt}));
  auto r = late->Recv();
  // Set before r is checked: a failed ASSERT returns, and the join of the clients would then wait
  // for threads that watch only this flag.
  stop = true;
  ASSERT_TRUE(r) << r.error().message() << " (while " << answered.load() << " others were answered)";
  EXPECT_TRUE(r->Status);
}

TEST_F(ServeTest, ShutdownClosesConnectionsSessionsAndTheSocket) {
  auto reg = std::make_shared<FakeRegistrar>();
  opts_.Reg = reg;
  // A session directory left by an earlier daemon.
  const fs::path sessions = d().Paths.SessionsDir();
  testutil::WriteAll(sessions / "0123456789ab" / "agent.sock", "");
  start();
  ASSERT_TRUE(ipc::Call(socket(), "status"));  // Serve has cleared the directory by now
  EXPECT_FALSE(fs::exists(sessions));

  // Two sessions still open at shutdown, one with a registrar entry.
  for (const std::string id : {"abcdefgh1234", "0a0b0c0d0e0f"}) {
    // Written only after the status call: Serve clears the sessions directory as it starts and
    // would have removed these files too.
    testutil::WriteAll(sessions / id / "agent.sock", "");
    ipc::SessionInfo info;
    info.ID = id;
    info.Started = text::Local(t0_);
    // Only the first session gets a sid, so exactly one deletion is expected at the registrar.
    DaemonTestPeer::AddSession(d(), info, (sessions / id).string(), id == "abcdefgh1234" ? "sid0001a" : "");
  }
  // A client still waiting for its request, and one holding a connection after its answer was read.
  auto idle = ipc::Dial(socket());
  ASSERT_TRUE(idle);

  const auto before = base::Clock::now();
  stop();
  // `idle` never sent a request; a shutdown that waited for it would last until the request limit.
  EXPECT_LT(base::Clock::now() - before, 5s);  // far below the request limit
  // The connection was closed by the shutdown, so this must see its end and not run into the
  // timeout.
  auto r = idle->Recv(base::Ctx{}.WithTimeout(5s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ipc::ErrEOF)) << r.error().message();

  EXPECT_FALSE(fs::exists(socket()));
  // Both session directories are gone, the one without a registrar entry included.
  EXPECT_EQ(testutil::Names(sessions), std::vector<std::string>{});
  EXPECT_EQ(DaemonTestPeer::Sessions(d()), 0u);
  EXPECT_EQ(reg->Deleted(), std::vector<std::string>{"sid0001a"});
  EXPECT_EQ(ident_->Reloads(), 1);  // after the entry was deleted
  auto dial = ipc::Dial(socket());
  ASSERT_FALSE(dial);
  // With the socket file removed, a new client learns that no daemon is running.
  EXPECT_TRUE(dial.error().Is(ipc::ErrNotRunning));
}

}  // namespace
}  // namespace mervok::daemon
