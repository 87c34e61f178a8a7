// What the client holds, how it takes the server's refusals and how it reads URL escapes: against nats-server
// where it can show the case, and against a scripted server of our own where only a hostile server would.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include "bus/bus.h"
#include "bus/conn.h"
#include "bus/testenv.h"
#include "spiffe/peer.h"
#include "text/text.h"

namespace mervok::bus {
namespace {

using namespace testenv;

// A NATS server that follows a script: it accepts one connection (then stops listening), sends `info` in
// plaintext, takes the TLS handshake, answers the client's CONNECT and PING with PONG (unless `greet` is
// false) and hands the link to the script. Without a script it closes right after the INFO. Every socket
// wait is bounded, so a script that waits in vain ends.
class ScriptedServer {
 public:
  class Link {
   public:
    // Sends all of `bytes`; false once the client is gone.
    bool Send(std::string_view bytes) {
      while (!bytes.empty()) {
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16)));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    // Reads until `marker` has come; false when the client is gone first.
    bool ReadUntil(std::string_view marker) {
      while (got_.find(marker) == std::string::npos) {
        char buf[4096];
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) return false;
        got_.append(buf, static_cast<std::size_t>(n));
      }
      got_.erase(0, got_.find(marker) + marker.size());
      return true;
    }

   private:
    friend class ScriptedServer;
    explicit Link(SSL* ssl) : ssl_(ssl) {}
    SSL* ssl_;
    std::string got_;
  };
  using Script = std::function<void(Link&)>;

  ScriptedServer(const tlsutil::Certificate& cert, std::string info, Script script, int rcvbuf = 0,
                 bool greet = true)
      : greet_(greet) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx_.get(), cert.leaf());
    SSL_CTX_use_PrivateKey(ctx_.get(), cert.Key.get());
    for (std::size_t i = 1; i < cert.Chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx_.get(), cert.Chain[i].get());
    thread_ = std::thread([this, info = std::move(info), script = std::move(script)] { serve(info, script); });
  }
  ~ScriptedServer() {
    ::shutdown(listen_, SHUT_RDWR);  // wakes a blocked accept
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  std::string URL() const { return "tls://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(const std::string& info, const Script& script) {
    // A write to a client that has gone raises SIGPIPE on this thread; keep it pending here instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ::shutdown(listen_, SHUT_RDWR);  // one connection only: later attempts are refused
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string line = "INFO " + info + " \r\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()) && script) {
      std::unique_ptr<SSL, tlsutil::Free<SSL_free>> ssl(SSL_new(ctx_.get()));
      SSL_set_fd(ssl.get(), fd);
      Link link(ssl.get());
      if (SSL_accept(ssl.get()) == 1 && (!greet_ || (link.ReadUntil("PING\r\n") && link.Send("PONG\r\n")))) {
        script(link);
      }
    }
    ::close(fd);
  }

  bool greet_;
  int listen_ = -1;
  int port_ = 0;
  std::unique_ptr<SSL_CTX, tlsutil::Free<SSL_CTX_free>> ctx_;
  std::thread thread_;
};

constexpr const char* kInfo = R"({"server_id":"SCRIPT","version":"2.9.10","proto":1,"headers":true,)"
                              R"("tls_required":true,"max_payload":1024)";

// Client options for the usual world, with the events in `log`. An hour between attempts on one server, so
// that after a loss each server is tried once and the client then waits.
ClientOptions OptionsFor(const World& w, std::string urls, const std::shared_ptr<Log>& log) {
  ClientOptions o;
  o.URLs = std::move(urls);
  o.TLS.Cert = [holder = w.Client]() -> base::Result<tlsutil::CertificatePtr> { return holder->Get(); };
  o.TLS.Check = spiffe::SPIFFEPeerCheck(*w.Roots, kServerID);
  o.Timing.ReconnectWait = std::chrono::hours(1);
  o.Timing.ReconnectJitter = 0ms;
  o.Timing.ConnectTimeout = 5s;
  o.Events.Connected = [log](const std::string& url) { log->Add("connected " + url); };
  o.Events.Disconnected = [log](const base::Error& e) { log->Add("disconnected " + e.message()); };
  o.Events.Error = [log](const std::string& subject, const base::Error& e) {
    log->Add("error " + subject + " " + e.message());
  };
  o.Events.AttemptFailed = [log](const std::string& url, const base::Error&) { log->Add("attempt " + url); };
  return o;
}

TEST(Limits, AMessageOverTheServersMaxPayloadEndsTheLink) {
  World w;
  auto log = std::make_shared<Log>();
  std::atomic<bool> sent_all{true};
  const std::size_t too_big = 1024 + proto::kMessageSlack + 1;
  ScriptedServer server(w.ca.Leaf(kServerID), std::string(kInfo) + "}", [&](ScriptedServer::Link& link) {
    // A message within the limit, then the announcement of one beyond it; its bytes never need to come.
    if (!link.ReadUntil("SUB acme.x 1\r\n")) sent_all = false;
    sent_all = sent_all && link.Send("MSG acme.x 1 1024\r\n" + std::string(1024, 'x') + "\r\n") &&
               link.Send("MSG acme.x 1 " + std::to_string(too_big) + "\r\n");
    link.ReadUntil("never");
  });
  auto c = Client::Connect(OptionsFor(w, server.URL(), log));
  ASSERT_TRUE(c) << c.error().message();
  Inbox inbox;
  ASSERT_TRUE((*c)->Subscribe("acme.x", inbox.Callback()));
  ASSERT_TRUE(inbox.WaitCount(1));
  EXPECT_EQ(inbox.All()[0].Data, std::string(1024, 'x'));
  EXPECT_TRUE(log->WaitFor("disconnected bus: protocol error from 127.0.0.1:" + std::to_string(server.port()) +
                           ": message of " + std::to_string(too_big) + " bytes over the limit of " +
                           std::to_string(1024 + proto::kMessageSlack)))
      << testing::PrintToString(log->All());
  (*c)->Close();
  EXPECT_TRUE(sent_all);
}

// Reads nothing and sends PINGs without end (about 120 MB, until the client goes); each asks for a PONG
// that can no longer be written.
void FloodPINGs(ScriptedServer::Link& link) {
  std::string pings;
  for (int i = 0; i < 10000; ++i) pings += "PING\r\n";
  for (int i = 0; i < 2000 && link.Send(pings); ++i) {
  }
}

TEST(Limits, AServerThatOnlySendsIsDroppedBeforeItsAnswersPileUp) {
  // Once connected, and while CONNECT is still unanswered (the attempt would wait an hour for that).
  for (const bool greeted : {true, false}) {
    SCOPED_TRACE(greeted ? "after the greeting" : "during the greeting");
    World w;
    auto log = std::make_shared<Log>();
    ScriptedServer server(w.ca.Leaf(kServerID), std::string(kInfo) + "}", FloodPINGs, 4096, greeted);
    ClientOptions o = OptionsFor(w, server.URL(), log);
    o.Limits.Outbound = 64 * 1024;
    o.Timing.ConnectTimeout = std::chrono::hours(1);
    const std::string stale =
        "bus: stale connection: 127.0.0.1:" + std::to_string(server.port()) + " does not read what it is sent";
    auto c = Client::Connect(o);
    if (greeted) {
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_TRUE(log->WaitFor("disconnected " + stale)) << testing::PrintToString(log->All());
      (*c)->Close();
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), stale);
      EXPECT_TRUE(c.error().Is(ErrStaleConnection));
    }
  }
}

// 300 addresses on the loopback network where nothing listens, so each attempt is refused at once, as INFO's
// connect_urls, and the URLs they stand for.
std::string Advertising(std::set<std::string>& advertised) {
  std::string urls;
  for (int i = 0; i < 300; ++i) {
    const std::string hp = "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + ":1";
    urls += (urls.empty() ? "\"" : ",\"") + hp + "\"";
    advertised.insert("tls://" + hp);
  }
  return R"(,"connect_urls":[)" + urls + "]";
}

TEST(Limits, AServerNotYetVerifiedCannotAddServers) {
  World w;
  std::set<std::string> advertised;
  const std::string info = std::string(kInfo) + Advertising(advertised) + "}";
  struct Case {
    const char* name;
    tlsutil::Certificate cert;
    bool handshake;  // false: the server closes right after its INFO
  };
  const testutil::CA stranger(std::chrono::system_clock::now(), "Stranger");
  const Case cases[] = {
      {"closed before the handshake", w.ca.Leaf(kServerID), false},
      {"refused by the peer check", stranger.Leaf(kServerID), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = std::make_shared<Log>();
    ScriptedServer server(c.cert, info, c.handshake ? ScriptedServer::Script([](ScriptedServer::Link&) {}) : nullptr);
    auto client = Client::Connect(OptionsFor(w, server.URL(), events));
    ASSERT_FALSE(client);
    // Only the configured server was tried.
    EXPECT_EQ(events->All(), std::vector<std::string>{"attempt " + server.URL()});
  }
}

TEST(Limits, TheServersAVerifiedServerAdvertisesAreLearnedUpToAPoint) {
  World w;
  auto log = std::make_shared<Log>();
  std::set<std::string> advertised;
  const std::string more = Advertising(advertised);
  // Once connected the server advertises them in an INFO of its own, makes sure it was read, and closes:
  // the client goes on to what it learned.
  ScriptedServer server(w.ca.Leaf(kServerID), std::string(kInfo) + "}", [&](ScriptedServer::Link& link) {
    if (link.Send("INFO " + std::string(kInfo) + more + "}\r\nPING\r\n")) link.ReadUntil("PONG\r\n");
  });
  auto c = Client::Connect(OptionsFor(w, server.URL(), log));
  ASSERT_TRUE(c) << c.error().message();
  // The 256th learned is the last of the round; the server it came from is tried again only an hour later.
  ASSERT_TRUE(log->WaitFor("attempt tls://127.1.1.56:1")) << testing::PrintToString(log->All());
  std::set<std::string> tried;
  for (const auto& e : log->All()) {
    if (e.starts_with("attempt tls://127.1.")) {
      const std::string url = e.substr(8);
      EXPECT_TRUE(advertised.contains(url)) << url;
      EXPECT_TRUE(tried.insert(url).second) << url << " tried twice in one round";
    }
  }
  EXPECT_EQ(tried.size(), 256u);
  (*c)->Close();
}

TEST(Limits, RepeatedServerErrorsAreReportedOnceWithTheirCount) {
  World w;
  auto log = std::make_shared<Log>();
  // A flood of refusals the server keeps the link for, two kinds interleaved; then it closes, which ends
  // the window (an hour here) of counting.
  constexpr int kFlood = 5000;
  const std::string a = "-ERR 'Permissions Violation for Publish to \"acme.a\"'\r\n";
  const std::string b = "-ERR 'Permissions Violation for Publish to \"acme.b\"'\r\n";
  ScriptedServer server(w.ca.Leaf(kServerID), std::string(kInfo) + "}", [&](ScriptedServer::Link& link) {
    std::string flood;
    for (int i = 0; i < kFlood; ++i) flood += a + b;
    link.Send(flood);
  });
  ClientOptions o = OptionsFor(w, server.URL(), log);
  o.Timing.ErrorWindow = std::chrono::hours(1);
  o.Events.Repeated = [log](const std::string& subject, const base::Error& e, std::size_t n) {
    log->Add("repeated " + subject + " " + e.message() + " " + std::to_string(n));
  };
  auto c = Client::Connect(o);
  ASSERT_TRUE(c) << c.error().message();
  const std::string text_a = "bus: server: Permissions Violation for Publish to \"acme.a\"";
  const std::string text_b = "bus: server: Permissions Violation for Publish to \"acme.b\"";
  ASSERT_TRUE(log->WaitPrefix("disconnected ")) << testing::PrintToString(log->All());
  (*c)->Close();
  // The refusals may be read with the greeting's answer, before the link counts as connected.
  std::vector<std::string> got;
  for (const auto& e : log->All()) {
    if (!e.starts_with("connected ")) got.push_back(e);
  }
  const std::vector<std::string> want = {
      "error  " + text_a,
      "error  " + text_b,
      "repeated  " + text_a + " " + std::to_string(kFlood - 1),
      "repeated  " + text_b + " " + std::to_string(kFlood - 1),
      "disconnected bus: connection closed by 127.0.0.1:" + std::to_string(server.port()),
  };
  EXPECT_EQ(got, want);
}

TEST(Limits, CloseEndsAFirstAttemptInProgress) {
  World w;
  auto log = std::make_shared<Log>();
  // The server accepts and then says nothing; the attempt would wait an hour for its INFO.
  SilentListener silent;
  ClientOptions o = OptionsFor(w, "tls://127.0.0.1:" + std::to_string(silent.Port), log);
  o.Retry = true;
  o.Timing.ConnectTimeout = std::chrono::hours(1);
  auto c = Client::Connect(o);  // returns at once: the attempt runs in the background
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE((*c)->Connected());
  (*c)->Close();  // and ends it
  EXPECT_TRUE(log->All().empty()) << testing::PrintToString(log->All());
}

// Against nats-server: the bus connection, and a callback that holds its subscription up.
Config ConfigFor(const World& w, std::string url, const std::shared_ptr<Log>& events) {
  Config cfg;
  cfg.URL = std::move(url);
  cfg.TrustDomain = kTrustDomain;
  cfg.Tenant = kTenant;
  cfg.Name = "mervok-daemon/m1";
  cfg.Cert = [holder = w.Client]() -> base::Result<tlsutil::CertificatePtr> { return holder->Get(); };
  cfg.Roots = [roots = w.Roots] { return roots; };
  cfg.Log = LoggerInto(events);
  cfg.Timing.ReconnectWait = 20ms;
  cfg.Timing.ReconnectJitter = 0ms;
  return cfg;
}

TEST(Refusals, ASubscriptionOverTheServersLimitFailsAndTheLinkStays) {
  World w;
  ServerFiles files = w.Files();
  files.Extra = "max_subscriptions: 1\n";
  auto server = w.Start("s", files);
  ASSERT_TRUE(server);
  auto events = std::make_shared<Log>();
  Inbox first, again;
  auto c = Connect(ConfigFor(w, server->URL(), events));
  ASSERT_TRUE(c) << c.error().message();
  Conn& conn = **c;
  auto one = conn.Subscribe("acme.one", first.Callback());
  ASSERT_TRUE(one) << one.error().message();

  auto two = conn.Subscribe("acme.two", [](Msg) {});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "bus: server: maximum subscriptions exceeded");
  EXPECT_TRUE(two.error().Is(ErrMaxSubscriptions));
  EXPECT_TRUE(events->WaitFor("WARN nats error subject=acme.two err=bus: server: maximum subscriptions exceeded"));

  // The link and the first subscription are as they were; a place freed is taken again.
  EXPECT_TRUE(conn.Connected());
  ASSERT_TRUE(conn.Publish("acme.one", "still here"));
  ASSERT_TRUE(first.WaitCount(1));
  ASSERT_TRUE((*one)());
  auto three = conn.Subscribe("acme.three", again.Callback());
  ASSERT_TRUE(three) << three.error().message();
  ASSERT_TRUE(conn.Publish("acme.three", "3"));
  ASSERT_TRUE(again.WaitCount(1));
  for (const auto& e : events->All()) EXPECT_EQ(e.find("disconnected"), std::string::npos) << e;
}

}  // namespace
}  // namespace mervok::bus
