/*
 * Runs the bus connection against NATS servers started for each test and compares returned errors,
 * delivered messages and exact log records. Subscriptions feed an Inbox and connection events feed
 * a Log; tests wait on these two because delivery and reconnection happen on the client's own
 * task. Tests that provoke the loss of a live link take the log's size first and pass it to the
 * wait as a mark, so an earlier record cannot satisfy it.
 */
#include "bus/bus.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "bus/testenv.h"
#include "spiffe/peer.h"

namespace mervok::bus {
namespace {

using namespace testenv;
using namespace std::string_literals;

// Clock settings that keep reconnection quick in tests.
Timings Quick() {
  Timings t;
  // Instead of the usual 2 s plus a random part, attempts on one server are a fixed 20 ms apart,
  // while a single attempt may still take up to 5 s.
  t.ReconnectWait = 20ms;
  t.ReconnectJitter = 0ms;
  t.ConnectTimeout = 5s;
  return t;
}

Config ConfigFor(const World& w, std::string url, const std::shared_ptr<Log>& events) {
  Config cfg;
  cfg.URL = std::move(url);
  cfg.TrustDomain = kTrustDomain;
  cfg.Tenant = kTenant;
  cfg.Name = "mervok-daemon/m1";
  // Captures the holder rather than its present certificate, so a certificate put in later with
  // Set is the one presented at the next handshake. The restart test depends on this. The roots
  // below are, by contrast, fixed when the configuration is built.
  cfg.Cert = [holder = w.Client]() -> base::Result<tlsutil::CertificatePtr> { return holder->Get(); };
  cfg.Roots = [roots = w.Roots] { return roots; };
  cfg.Log = LoggerInto(events);
  cfg.Timing = Quick();
  return cfg;
}

// A server and a connection to it; what callbacks use outlives the connection.
class ConnTest : public ::testing::Test {
 protected:
  // Starts a server with `files` and connects to it; `tweak` adjusts the configuration first.
  void Up(const ServerFiles& files, const std::function<void(Config&)>& tweak = {}) {
    server = w.Start("s", files);
    // A failed assertion only leaves Up, not the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(server);
    Config cfg = ConfigFor(w, server->URL(), events);
    // Runs after `server` is set, so a tweak may ask it for its address, as the password test
    // does.
    if (tweak) tweak(cfg);
    auto c = Connect(cfg);
    ASSERT_TRUE(c) << c.error().message();
    conn = std::move(*c);
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // connection ends before the server object goes, and before the inboxes and the log that its
  // reader writes to.
  World w;
  std::shared_ptr<Log> events = std::make_shared<Log>();
  Inbox inbox, other;
  std::unique_ptr<devkit::NatsServer> server;
  std::unique_ptr<Conn> conn;
};

TEST(ServerID, IsTheTenantsNATSIDWithNothingAddedOrRemoved) {
  struct Case {
    std::string trust_domain, tenant, want;
  };
  // The last case shows that the parts are joined as they are: "td/" and "/a" keep their slashes
  // and give "td//tenant//a". The server's leaf must name exactly this string, so tidying it would
  // change which server is accepted.
  const Case cases[] = {
      {"example.test", "acme", "spiffe://example.test/tenant/acme/app/nats"},
      {"T", "A", "spiffe://T/tenant/A/app/nats"},
      {"td/", "/a", "spiffe://td//tenant//a/app/nats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Config cfg;
    cfg.TrustDomain = c.trust_domain;
    cfg.Tenant = c.tenant;
    EXPECT_EQ(cfg.ServerID(), c.want);
  }
}

TEST(Connect, RequiresCertAndRoots) {
  struct Case {
    const char* name;
    bool cert, roots;
  };
  const Case cases[] = {{"no Cert", false, true}, {"no Roots", true, false}, {"neither", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    // No server is needed here, since Connect checks both sources before it creates a client.
    cfg.URL = "tls://127.0.0.1:1";
    // A source that yields null still counts as present: Connect only tests whether the function
    // is set, not what it returns.
    if (c.cert) cfg.Cert = [] { return base::Result<tlsutil::CertificatePtr>(nullptr); };
    if (c.roots) cfg.Roots = [] { return std::make_shared<const tlsutil::Pool>(); };
    auto r = Connect(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bus: Cert and Roots are required");
  }
}

TEST_F(ConnTest, DeliversWhatWasPublishedByteForByte) {
  ASSERT_NO_FATAL_FAILURE(Up(w.Files()));
  Inbox& star = other;
  Inbox& rest = inbox;
  EXPECT_TRUE(events->WaitFor("INFO nats connected url=" + server->URL()));
  EXPECT_TRUE(conn->Connected());
  auto unsub_star = conn->Subscribe("acme.*", star.Callback());
  ASSERT_TRUE(unsub_star) << unsub_star.error().message();
  auto unsub_rest = conn->Subscribe("acme.>", rest.Callback());
  ASSERT_TRUE(unsub_rest) << unsub_rest.error().message();

  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // After all 256 byte values, NUL included, comes text that looks like a protocol line. A reader
  // that searched the payload for line ends instead of counting its bytes would split the message
  // here.
  binary += "\r\nMSG x 1 2\r\n";
  // Exactly the server's limit of 1048576 bytes, so it must still pass without a header.
  std::string big(1 << 20, 'b');
  // Scatters differing bytes through the block so that lost or shifted pieces show: offset 0 gets
  // 0, 4093 gets 253, 8186 gets 250.
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i % 256);
  const HeaderMap header = {{"Trace-Id", {"abc"}}, {"multi", {"1", "two words", ""}}, {"Case", {"Kept"}}};
  const HeaderMap no_fields;
  struct Case {
    std::string subject, reply;
    const HeaderMap* header;
    std::string data;
    // Whether "acme.*" matches as well as "acme.>". The star takes one token, so "acme.deep.er"
    // reaches only the latter.
    bool star;
  };
  const Case cases[] = {
      {"acme.empty", "", nullptr, "", true},
      {"acme.bin", "_INBOX.r1", &header, binary, true},
      {"acme.big", "", nullptr, big, true},
      {"acme.deep.er", "acme.reply", &header, "x", false},
      {"acme.block", "", &no_fields, "e", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn->Publish(c.subject, c.data, c.header, c.reply));
  }
  ASSERT_TRUE(rest.WaitCount(5));
  ASSERT_TRUE(star.WaitCount(4));
  const auto got_rest = rest.All();
  const auto got_star = star.All();
  ASSERT_EQ(got_rest.size(), 5u);
  ASSERT_EQ(got_star.size(), 4u);
  // Index into the shorter list, moved on only for subjects the star matches: for "acme.block" i
  // is 4 but s is 3. Both lists rely on messages arriving in the order they were published.
  std::size_t s = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.subject);
    const Msg& m = got_rest[i];
    EXPECT_EQ(m.Subject, c.subject);
    EXPECT_EQ(m.Reply, c.reply);
    // An absent header and one without fields are both expected to arrive as an empty map.
    EXPECT_EQ(m.Header, c.header ? *c.header : HeaderMap{});
    EXPECT_TRUE(m.Data == c.data) << m.Data.size() << " bytes";
    if (c.star) {
      EXPECT_EQ(got_star[s].Subject, c.subject);
      EXPECT_TRUE(got_star[s].Data == c.data);
      ++s;
    }
  }

  // The header block counts towards the limit. The same data passed alone above; with the header
  // it is 76 bytes over, 1048652 against 1048576.
  auto too_big = conn->Publish("acme.big", big, &header);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "bus: maximum payload exceeded: 1048652 bytes, the server takes 1048576");
  EXPECT_TRUE(too_big.error().Is(ErrMaxPayload));

  // After the end of a subscription nothing more reaches it; the other one still gets messages.
  ASSERT_TRUE((*unsub_star)());
  ASSERT_TRUE(conn->Publish("acme.last", "z"));
  ASSERT_TRUE(rest.WaitCount(6));
  // The PONG comes behind whatever the server had already sent, so a stray copy for the ended
  // subscription would have been read before the count is checked.
  ASSERT_TRUE(conn->Flush(5s));
  EXPECT_EQ(star.All().size(), 4u);
  auto again = (*unsub_star)();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrBadSubscription));

  conn->Close();
  EXPECT_FALSE(conn->Connected());
  // A deliberate Close is not a loss and must leave no disconnected record.
  for (const auto& e : events->All()) EXPECT_EQ(e.find("disconnected"), std::string::npos) << e;
}

TEST_F(ConnTest, ReportsSubjectsOutsideItsPermissions) {
  ASSERT_NO_FATAL_FAILURE(Up(w.Files()));

  const std::string refused = "bus: server: Permissions Violation for Subscription to \"other.events\"";
  // The server's -ERR arrives before the PONG of the flush inside Subscribe, which is how the
  // refusal can be returned here as well as logged.
  auto sub = conn->Subscribe("other.events", inbox.Callback());
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message(), refused);
  EXPECT_TRUE(sub.error().Is(ErrPermissionViolation));
  EXPECT_TRUE(events->WaitFor("WARN nats error subject=other.events err=" + refused));

  // Publish waits for no answer, so it succeeds even though the server refuses the message. The
  // refusal comes later as an event, with an empty subject because it belongs to no subscription.
  ASSERT_TRUE(conn->Publish("other.x", "no"));
  EXPECT_TRUE(events->WaitFor(
      "WARN nats error subject= err=bus: server: Permissions Violation for Publish to \"other.x\""));

  // The connection stays up and usable.
  EXPECT_TRUE(conn->Connected());
  ASSERT_TRUE(conn->Subscribe("acme.ok", inbox.Callback()));
  ASSERT_TRUE(conn->Publish("acme.ok", "yes"));
  ASSERT_TRUE(inbox.WaitCount(1));
  EXPECT_EQ(inbox.All()[0].Data, "yes");

  auto bad = conn->Subscribe("acme..x", inbox.Callback());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bus: invalid subject \"acme..x\"");
  EXPECT_TRUE(bad.error().Is(ErrInvalidSubject));
}

TEST_F(ConnTest, RefusesAServerThatIsNotTheTenantsNATS) {
  // Within this test the name hides the fixture's inbox.
  const testutil::CA other(std::chrono::system_clock::now(), "Other Root");
  struct Case {
    const char* name;
    tlsutil::Certificate cert;
    std::string reason;
    const base::ErrorKind* kind;
  };
  // Each case breaks one check only: the first has a good chain but the wrong ID, the second the
  // right ID under a root that is not in Roots.
  const Case cases[] = {
      {"another SPIFFE ID", w.ca.Leaf("spiffe://example.test/tenant/other/app/nats"),
       "spire: peer is [spiffe://example.test/tenant/other/app/nats], want " + std::string(kServerID),
       &spiffe::ErrPeerID},
      {"another CA", other.Leaf(kServerID), "spire: peer chain: unable to get local issuer certificate",
       &spiffe::ErrPeerChain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFiles bad = w.Files();
    bad.Cert = c.cert;
    auto bad_server = w.Start(std::string("bad-") + c.name, bad);
    ASSERT_TRUE(bad_server);
    auto log = std::make_shared<Log>();
    Config cfg = ConfigFor(w, bad_server->URL(), log);

    auto refused = Connect(cfg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "bus: tls handshake with " + bad_server->HostPort() + ": " + c.reason);
    EXPECT_TRUE(refused.error().Is(*c.kind));

    // With Retry the client keeps trying until a good server answers on that port.
    cfg.Retry = true;
    auto retrying = Connect(cfg);
    ASSERT_TRUE(retrying) << retrying.error().message();
    // Cannot race with the background attempts, since the server now on that port is never
    // accepted.
    EXPECT_FALSE((*retrying)->Connected());
    // The replacement must listen on the same port, because the retrying client knows no other
    // address.
    const int port = bad_server->port();
    ASSERT_TRUE(bad_server->Stop());
    auto good = w.Start(std::string("good-") + c.name, w.Files(), port);
    ASSERT_TRUE(good);
    EXPECT_TRUE(log->WaitFor("INFO nats connected url=" + good->URL()));
    EXPECT_TRUE((*retrying)->Connected());
  }
}

TEST_F(ConnTest, FailsWhenTheServerDoesNotAuthorizeTheCertificate) {
  ServerFiles files = w.Files();
  // The TLS handshake succeeds; it is the server's user list, naming a different machine, that
  // turns the client away. Without Retry, Connect returns that first failure.
  files.Users = {"spiffe://example.test/tenant/acme/machine/m2/cli"};
  server = w.Start("s", files);
  ASSERT_TRUE(server);
  auto refused = Connect(ConfigFor(w, server->URL(), events));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bus: server: Authorization Violation");
  EXPECT_TRUE(refused.error().Is(ErrAuthorization));
}

TEST_F(ConnTest, ReconnectsAfterARestartPresentingTheRenewedCertificate) {
  ASSERT_NO_FATAL_FAILURE(Up(w.Files()));
  ASSERT_TRUE(conn->Subscribe("acme.>", inbox.Callback()));
  ASSERT_TRUE(conn->Publish("acme.before", "1"));
  ASSERT_TRUE(inbox.WaitCount(1));

  // The SVID is renewed by a new authority, and the restarted server trusts only that one: the reconnect
  // succeeds only if it presents the renewed certificate.
  const testutil::CA renewed_ca(std::chrono::system_clock::now(), "Renewed Root");
  w.Client->Set(renewed_ca.LeafPtr(kClientID));
  ServerFiles after = w.Files();
  after.ClientRoots = {renewed_ca.root()};

  const std::size_t mark = events->Size();
  ASSERT_TRUE(server->Stop());
  EXPECT_TRUE(events->WaitFor("WARN nats disconnected err=bus: connection closed by " + server->HostPort(), mark))
      << testing::PrintToString(events->All());
  EXPECT_FALSE(conn->Connected());
  // Publishing while down fails at once and nothing is queued, so the second message in the inbox
  // below is "acme.after", not this one.
  auto down = conn->Publish("acme.lost", "x");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(ErrNotConnected));

  ASSERT_TRUE(server->Restart(after.Write(w.Sub("s"), "2")));
  EXPECT_TRUE(events->WaitFor("INFO nats reconnected url=" + server->URL(), mark));
  EXPECT_TRUE(conn->Connected());
  // No new Subscribe is made: the message arrives only if the client re-sent its subscription
  // after reconnecting.
  ASSERT_TRUE(conn->Publish("acme.after", "2"));
  ASSERT_TRUE(inbox.WaitCount(2));
  EXPECT_EQ(inbox.All()[1].Subject, "acme.after");
}

TEST_F(ConnTest, DropsTheLinkOnAFatalServerErrorAndComesBack) {
  ServerFiles files = w.Files();
  files.Extra = "max_control_line: 256\n";
  ASSERT_NO_FATAL_FAILURE(Up(files));
  // A SUB line longer than the server takes: the server answers -ERR and closes.
  const std::size_t mark = events->Size();
  // The subject alone is 305 characters, over the 256 allowed for a whole control line.
  auto sub = conn->Subscribe("acme." + std::string(300, 'x'), inbox.Callback());
  ASSERT_FALSE(sub);
  // The caller learns only that the link was lost, whether that happened before the flush queued
  // its PING or while it waited. The server's own reason is in the disconnected record.
  EXPECT_TRUE(sub.error().Is(ErrConnectionLost)) << sub.error().message();
  EXPECT_TRUE(events->WaitFor("WARN nats disconnected err=bus: server: maximum control line exceeded", mark))
      << testing::PrintToString(events->All());
  EXPECT_TRUE(events->WaitFor("INFO nats reconnected url=" + server->URL(), mark));
  // Subscribe ended the failed subscription itself. Were it still live, re-sending it after each
  // reconnect would break the limit again.
  ASSERT_TRUE(conn->Subscribe("acme.short", inbox.Callback()));
  ASSERT_TRUE(conn->Publish("acme.short", "ok"));
  ASSERT_TRUE(inbox.WaitCount(1));
}

TEST_F(ConnTest, ABurstOfSubscribesAllBecomeReady) {
  ASSERT_NO_FATAL_FAILURE(Up(w.Files()));
  // Each Subscribe flushes within the usual limit; every PONG must wake only the flush it answers, or a
  // thousand waiters wake a thousand times each and many miss their limit.
  constexpr int kBurst = 1000;
  // Sized in advance so that each thread writes only its own slot, without a lock or a
  // reallocation.
  std::vector<std::optional<base::Error>> failures(kBurst);
  std::vector<Conn::Unsubscribe> ends(kBurst);
  {
    // The threads are joined at the end of this block, so the results are read only once all have
    // finished.
    std::vector<std::jthread> callers;
    callers.reserve(kBurst);
    for (int i = 0; i < kBurst; ++i) {
      callers.emplace_back([&, i] {
        auto sub = conn->Subscribe("acme.burst." + std::to_string(i), inbox.Callback());
        if (sub) {
          ends[i] = std::move(*sub);
        } else {
          failures[i] = sub.error();
        }
      });
    }
  }
  int failed = 0;
  for (int i = 0; i < kBurst; ++i) {
    if (failures[i]) {
      ADD_FAILURE() << i << ": " << failures[i]->message();
      // Five reports are enough to show a failure without printing up to a thousand.
      if (++failed == 5) break;
    }
  }
  ASSERT_EQ(failed, 0);
  // The server holds every one of them.
  ASSERT_TRUE(conn->Publish("acme.burst.0", "first"));
  ASSERT_TRUE(conn->Publish("acme.burst." + std::to_string(kBurst - 1), "last"));
  ASSERT_TRUE(inbox.WaitCount(2));
  for (auto& end : ends) ASSERT_TRUE(end());
}

TEST_F(ConnTest, MovesToAnotherServerOfTheCluster) {
  ServerFiles a_files = w.Files();
  // Port -1 lets the server choose a free one. Server A must therefore be running before B's route
  // to it can be written.
  a_files.Extra = "cluster { name: c1, listen: \"127.0.0.1:-1\" }\n";
  auto a = w.Start("a", a_files);
  ASSERT_TRUE(a);
  ServerFiles b_files = w.Files();
  b_files.Extra = "cluster { name: c1, listen: \"127.0.0.1:-1\", routes: [\"nats-route://127.0.0.1:" +
                  std::to_string(a->cluster_port()) + "\"] }\n";
  auto b = w.Start("b", b_files);
  ASSERT_TRUE(b);

  // Wait for the route: a message published on A reaches a subscriber on B.
  {
    auto quiet = std::make_shared<Log>();
    // Declared before the connections so that it outlives the callback that fills it.
    Inbox warm;
    auto on_b = Connect(ConfigFor(w, b->URL(), quiet));
    auto on_a = Connect(ConfigFor(w, a->URL(), quiet));
    ASSERT_TRUE(on_b && on_a);
    ASSERT_TRUE((*on_b)->Subscribe("acme.warm", warm.Callback()));
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until && !warm.WaitCount(1, 0ms)) {
      // Published again on every round, since a message sent before the route exists never reaches
      // B. The wait of 50 ms paces the loop, and the 0 ms one only looks.
      ASSERT_TRUE((*on_a)->Publish("acme.warm", "?"));
      warm.WaitCount(1, 50ms);
    }
    ASSERT_TRUE(warm.WaitCount(1, 0ms)) << "the cluster did not form";
  }

  // Only A's address is given; the client learns of B from the cluster.
  auto c = Connect(ConfigFor(w, a->URL(), events));
  ASSERT_TRUE(c) << c.error().message();
  conn = std::move(*c);
  ASSERT_TRUE(conn->Subscribe("acme.>", inbox.Callback()));
  const std::size_t mark = events->Size();
  ASSERT_TRUE(a->Stop());
  EXPECT_TRUE(events->WaitFor("INFO nats reconnected url=" + b->URL(), mark)) << testing::PrintToString(events->All());
  // Still the configured address, although the link now goes to B.
  EXPECT_EQ(conn->URL(), a->URL());
  ASSERT_TRUE(conn->Publish("acme.moved", "b"));
  ASSERT_TRUE(inbox.WaitCount(1));
  EXPECT_EQ(inbox.All()[0].Subject, "acme.moved");
}

TEST_F(ConnTest, NoticesAServerThatStoppedAnswering) {
  // Shortens the time after which a missing PONG is noticed.
  ASSERT_NO_FATAL_FAILURE(Up(w.Files(), [](Config& cfg) { cfg.Timing.PingInterval = 100ms; }));
  const std::size_t mark = events->Size();
  server->Pause();
  // The limit is below the ping interval of 100 ms, so the flush is expected to time out before
  // the link is given up as stale, which would end it with a different error.
  auto flushed = conn->Flush(50ms);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "bus: timed out: flush: no PONG within 50ms");
  EXPECT_TRUE(flushed.error().Is(ErrTimeout));
  EXPECT_TRUE(events->WaitFor("WARN nats disconnected err=bus: stale connection: no PONG from " + server->HostPort(),
                              mark))
      << testing::PrintToString(events->All());
  server->Resume();
  EXPECT_TRUE(events->WaitFor("INFO nats reconnected url=" + server->URL(), mark));
}

TEST_F(ConnTest, SubscribesWhileDownAndSendsTheSubscriptionOnConnect) {
  // Starting and stopping the server yields an address that refuses connections now and answers
  // after Restart.
  server = w.Start("s", w.Files());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->Stop());
  Config cfg = ConfigFor(w, server->URL(), events);
  cfg.Retry = true;
  auto c = Connect(cfg);
  ASSERT_TRUE(c) << c.error().message();
  conn = std::move(*c);
  EXPECT_FALSE(conn->Connected());
  // Succeeds without a round trip: nothing was sent, so Subscribe skips its flush and the
  // subscription waits for the connection.
  ASSERT_TRUE(conn->Subscribe("acme.*", inbox.Callback()));
  // Subjects are checked even while down; ">" may only be the last token.
  auto bad = conn->Subscribe("acme.>.x", inbox.Callback());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrInvalidSubject));

  ASSERT_TRUE(server->Restart());
  EXPECT_TRUE(events->WaitFor("INFO nats connected url=" + server->URL()));
  ASSERT_TRUE(conn->Publish("acme.up", "1"));
  ASSERT_TRUE(inbox.WaitCount(1));
  EXPECT_EQ(inbox.All()[0].Subject, "acme.up");
  // However many attempts failed before it, the first success is logged as connected, not
  // reconnected.
  for (const auto& e : events->All()) EXPECT_EQ(e.find("reconnected"), std::string::npos) << e;
}

TEST_F(ConnTest, LogsWhyAnAttemptFailedOnceAndKeepsItUntilConnected) {
  server = w.Start("s", w.Files());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->Stop());
  Config cfg = ConfigFor(w, server->URL(), events);
  cfg.Retry = true;
  auto c = Connect(cfg);
  ASSERT_TRUE(c) << c.error().message();
  conn = std::move(*c);
  const std::string refused = "bus: dial " + server->HostPort() + ": Connection refused";
  EXPECT_TRUE(events->WaitFor("WARN nats connection failed url=" + server->URL() + " err=" + refused))
      << testing::PrintToString(events->All());
  // The hook stores the reason before it logs, so once the record is seen LastError is already
  // set. Connecting clears it in the same order.
  EXPECT_EQ(conn->LastError(), refused);

  ASSERT_TRUE(server->Restart());
  EXPECT_TRUE(events->WaitFor("INFO nats connected url=" + server->URL()));
  EXPECT_EQ(conn->LastError(), "");
  // However many attempts met the same refusal, it was logged once.
  std::size_t failures = 0;
  for (const auto& e : events->All()) failures += e.starts_with("WARN nats connection failed");
  EXPECT_EQ(failures, 1u);
}

TEST_F(ConnTest, CloseStopsTheBackgroundAttempts) {
  const std::string url = "tls://127.0.0.1:" + std::to_string(DeadPort());
  Config cfg = ConfigFor(w, url, events);
  cfg.Retry = true;
  // With an hour between attempts there is only one failure to record, and Close has to interrupt
  // the wait rather than sit it out.
  cfg.Timing.ReconnectWait = std::chrono::hours(1);
  auto c = Connect(cfg);
  ASSERT_TRUE(c) << c.error().message();
  conn = std::move(*c);
  ASSERT_TRUE(events->WaitPrefix("WARN nats connection failed url=" + url + " "));
  conn->Close();  // returns although the next attempt is an hour away
  EXPECT_FALSE(conn->Connected());
  auto sub = conn->Subscribe("acme.x", inbox.Callback());
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error().Is(ErrClosed));
  // Still just the failed attempt: neither Close nor the rejected Subscribe adds a record.
  EXPECT_EQ(events->Size(), 1u) << testing::PrintToString(events->All());
}

TEST_F(ConnTest, MasksThePasswordOfTheURLInItsRecords) {
  ServerFiles files = w.Files();
  files.Authorization = "authorization { user: daemon, password: s3cret }";
  std::string url;
  // The address is known only once the server runs, so the URL is put together inside the tweak
  // and kept for the comparison below.
  ASSERT_NO_FATAL_FAILURE(Up(files, [&](Config& cfg) { cfg.URL = url = "tls://daemon:s3cret@" + server->HostPort(); }));
  EXPECT_TRUE(events->WaitFor("INFO nats connected url=tls://daemon:xxxxx@" + server->HostPort()));
  // Masking applies to the records only; URL() returns what was given to Connect.
  EXPECT_EQ(conn->URL(), url);
}

}  // namespace
}  // namespace mervok::bus
