/*
 * Runs the client end to end against real servers on loopback, each with its own thread and a port
 * picked by the system, so TLS, proxies, time-outs and redirects are checked over real sockets.
 * The TLS fixture builds a root, an intermediate and a server certificate, and hands out options
 * whose peer check trusts that root; the plain fixture starts an HTTP server for each test.
 * Handlers that hang fire one signal when reached and wait on another that the server's destructor
 * fires, which lets a test cancel at a known point and still tear down quickly. Proxy tests change
 * the process environment through a guard object that restores it at scope exit.
 */
#include "httpclient/httpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/ctx.h"
#include "testutil/ca.h"
#include "testutil/httplib_tsan.h"
#include "text/text.h"

namespace mervok::httpclient {
namespace {

using namespace std::chrono_literals;
using testutil::CA;

// The certificate authorities below are all built from this one instant.
const auto kNow = std::chrono::system_clock::now();
constexpr char kServerID[] = "spiffe://example.test/server";

// A loopback HTTP or HTTPS server on its own thread. Handlers that hang wait for `release`, fired when the
// server goes away, so no request outlives the test.
class TestServer {
 public:
  // Passing this to the constructor selects HTTPS; leaving the optional empty gives plain HTTP.
  struct TLS {
    tlsutil::CertificatePtr cert;
    bool require_client_cert = false;
    // Zero leaves the TLS library's own maximum in place.
    int max_version = 0;  // e.g. TLS1_2_VERSION
  };

  // Returns only once the server is running, so a test may connect and use port() right away.
  explicit TestServer(std::optional<TLS> tls = std::nullopt) {
    if (tls) {
      auto hooks = std::make_shared<tlsutil::Hooks>();
      // The certificate is captured by value, so the hook still owns it after the constructor's
      // parameter is gone.
      hooks->Source = [cert = tls->cert]() -> base::Result<tlsutil::CertificatePtr> { return cert; };
      if (tls->require_client_cert) {
        // Any chain is accepted here: the server insists that a certificate is presented but does
        // not judge it. Tests look at who the client was through /whoami instead.
        hooks->Check = [](const std::vector<std::string>&) { return base::Ok(); };
        hooks->RequirePeerCertificate = true;
      }
      const int max_version = tls->max_version;
      svr_ = std::make_unique<httplib::SSLServer>([hooks, max_version](SSL_CTX& ctx) {
        tlsutil::InstallHooks(&ctx, hooks);
        if (max_version != 0) SSL_CTX_set_max_proto_version(&ctx, max_version);
        return true;
      });
      scheme_ = "https";
    } else {
      svr_ = std::make_unique<httplib::Server>();
      scheme_ = "http";
    }
    // With one request per connection the server closes after each answer, so no worker sits on an
    // idle connection when the server is torn down.
    svr_->set_keep_alive_max_count(1);
    // Routes are registered before the thread starts, so the routing tables are not modified while
    // requests are being matched.
    addHandlers();
    // Binding happens on the constructing thread, before the listener starts, so port_ is set
    // before anyone can ask for it.
    port_ = svr_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    while (!svr_->is_running()) std::this_thread::yield();
  }

  // The order matters. Firing release_ first lets blocked handlers return; otherwise the join
  // could wait out their 30 s limit. The join comes before any member is destroyed, because the
  // handlers use this object's signals, mutex and vector.
  ~TestServer() {
    release_.Fire();
    svr_->stop();
    thread_.join();
  }

  // Passing "localhost" reaches the same server under another name, which the host-name and
  // cross-host redirect tests rely on.
  std::string URL(const std::string& path, const std::string& host = "127.0.0.1") const {
    return scheme_ + "://" + host + ":" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // Fired when a /hang or /partial request has reached the server.
  base::Signal& entered() { return entered_; }
  // Returns a copy made under the lock, as handlers append from server threads.
  std::vector<std::vector<std::string>> ClientURIs() const {
    std::lock_guard l(mu_);
    return client_uris_;
  }

 private:
  void addHandlers() {
    svr_->Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    // Reports what arrived in the body; a missing header shows as an empty field, as in
    // "type=;auth=;". The mixed-case response header gives the tests something to check name
    // lower-casing and lookup with.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Method", req.method);
      res.set_content("method=" + req.method + ";type=" + req.get_header_value("Content-Type") +
                          ";auth=" + req.get_header_value("Authorization") + ";body=" + req.body,
                      "text/plain");
    };
    svr_->Get("/echo", echo);
    svr_->Post("/echo", echo);
    svr_->Put("/echo", echo);
    svr_->Delete("/echo", echo);
    svr_->Patch("/echo", echo);
    // The pattern admits digits only, so the conversion is not handed other text.
    svr_->Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
    });
    svr_->Get(R"(/size/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
    });
    // Signals before it blocks, so a test that waited on entered() knows the request is in and no
    // answer has been sent. The 30 s limit bounds the wait if nobody fires release_.
    auto hang = [this](const httplib::Request&, httplib::Response& res) {
      entered_.Fire();
      release_.WaitFor({}, 30s);
      res.set_content("late", "text/plain");
    };
    svr_->Get("/hang", hang);
    svr_->Post("/hang", hang);
    svr_->Get("/partial", [this](const httplib::Request&, httplib::Response& res) {
      // The provider is called again with the number of bytes sent so far. At offset 0 it sends
      // "part" and asks to go on; at offset 4 it blocks until release_ and then returns false,
      // which aborts the stream. The client thus gets headers and four bytes, but no proper end of
      // body.
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("part", 4);
          entered_.Fire();
          return true;
        }
        release_.WaitFor({}, 30s);
        return false;
      });
    });
    // The target comes from the "to" query parameter, already percent-decoded by the server, so
    // callers must escape it when they build the path.
    auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", req.get_param_value("to"));
    };
    svr_->Get(R"(/redirect/(\d+))", redirect);
    svr_->Post(R"(/redirect/(\d+))", redirect);
    svr_->Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    // Adds one entry per request, an empty one when the client showed no certificate. The entry is
    // stored before the answer goes out, so a client that has its answer will find it in
    // ClientURIs().
    svr_->Get("/whoami", [this](const httplib::Request& req, httplib::Response& res) {
      std::vector<std::string> uris;
      if (req.ssl != nullptr) {
        if (X509* peer = SSL_get0_peer_certificate(req.ssl)) uris = tlsutil::URIs(peer);
      }
      std::lock_guard l(mu_);
      client_uris_.push_back(uris);
      res.set_content("ok", "text/plain");
    });
  }

  std::unique_ptr<httplib::Server> svr_;
  std::string scheme_;
  int port_ = -1;
  std::thread thread_;
  base::Signal entered_;
  base::Signal release_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> client_uris_;  // guarded by mu_
};

// The SPIFFE-style check: the chain verifies to `pool` and the leaf names exactly `want`.
tlsutil::PeerCheck checkFor(tlsutil::PoolPtr pool, std::string want) {
  // Captures the pool pointer and the wanted ID by value, so the check can outlive the call that
  // made it.
  return [pool, want](const std::vector<std::string>& der) -> base::Result<void> {
    std::vector<tlsutil::Cert> certs;
    for (const auto& d : der) {
      // A single certificate that does not parse refuses the whole chain.
      auto c = tlsutil::ParseCertDER(d);
      if (!c) return c.error();
      certs.push_back(*c);
    }
    // The chain must hold at least the leaf, which comes first; the rest are only offered as
    // intermediates for building a path to the pool. The chain is verified before the name, so an
    // untrusted issuer is reported even when the ID is right.
    auto ok = pool->Verify(certs[0].get(), std::vector<tlsutil::Cert>(certs.begin() + 1, certs.end()));
    if (!ok) return ok.error();
    const auto uris = tlsutil::URIs(certs[0].get());
    // A leaf with no URI, or with more than one, is refused even if one of them matches.
    if (uris.size() != 1 || uris[0] != want) {
      return base::Error("peer is " + (uris.empty() ? std::string("nobody") : uris[0]) + ", want " + want);
    }
    return base::Ok();
  };
}

// The Ctx gets only a token; the test keeps the source and requests the stop through it.
base::Ctx ctxOf(const std::stop_source& s) { return base::Ctx{s.get_token()}; }

// Members are initialised in declaration order, and each is issued by the one before it: root,
// then intermediate, then server leaf. Reordering them would use an issuer before it exists.
struct TLSTest : ::testing::Test {
  CA root{kNow};
  CA mid = root.Intermediate();
  tlsutil::CertificatePtr server_cert = std::make_shared<const tlsutil::Certificate>(mid.Leaf(kServerID));

  // Trusts the root alone, so the server has to send its intermediate for the check to succeed.
  Options optionsFor(std::string want) const {
    Options o;
    o.TLS.PeerCheck = checkFor(root.PoolPtr(), std::move(want));
    return o;
  }
};

TEST_F(TLSTest, APeerCheckAloneDecidesAndItsReasonReachesTheCaller) {
  TestServer server(TestServer::TLS{server_cert});
  CA other(kNow, "Other Root");
  struct Case {
    std::string name;
    tlsutil::PoolPtr pool;
    std::string want_id;
    std::string want_error;  // empty: accepted
  };
  // The last case pairs the right ID with a foreign root, which shows that a matching name does
  // not make up for a chain that fails to verify.
  const Case cases[] = {
      {"right ID", root.PoolPtr(), kServerID, ""},
      {"wrong ID", root.PoolPtr(), "spiffe://example.test/registrar",
       "peer is spiffe://example.test/server, want spiffe://example.test/registrar"},
      {"untrusted chain", other.PoolPtr(), kServerID, "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.TLS.PeerCheck = checkFor(c.pool, c.want_id);
    auto r = Client(o).Get({}, server.URL("/hello"));
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->StatusText, "200 OK");
      EXPECT_EQ(r->Body, "hello");
    } else {
      ASSERT_FALSE(r);
      // The whole message is compared: the check's own text follows the quoted URL with nothing
      // added in between or after.
      EXPECT_EQ(r.error().message(), "Get " + text::Quote(server.URL("/hello")) + ": " + c.want_error);
      EXPECT_TRUE(r.error().Is(ErrPeerRefused));
    }
  }
}

TEST_F(TLSTest, WithoutAPeerCheckTheRootsAndTheHostNameDecide) {
  // This leaf names "localhost" only, so the same server passes or fails depending on the host in
  // the URL.
  tlsutil::Certificate named = mid.Issue([] {
    testutil::CertTemplate s;
    s.DNS = {"localhost"};
    return s;
  }());
  TestServer server(TestServer::TLS{std::make_shared<const tlsutil::Certificate>(named)});
  struct Case {
    std::string name;
    tlsutil::PoolPtr roots;
    std::string host;
    std::string want_error;  // a part of the message; empty: accepted
  };
  // The first two cases differ only in the host, the first and third only in the roots, so each
  // failure has one cause. The third relies on the test root being absent from the system's store.
  const Case cases[] = {
      {"our root, right name", root.PoolPtr(), "localhost", ""},
      {"our root, an address the certificate does not name", root.PoolPtr(), "127.0.0.1", "127.0.0.1"},
      {"the system's roots", nullptr, "localhost", "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.TLS.Roots = c.roots;
    auto r = Client(o).Get({}, server.URL("/hello", c.host));
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Body, "hello");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrTransport)) << r.error().message();
      EXPECT_NE(r.error().message().find(c.want_error), std::string::npos) << r.error().message();
    }
  }
}

TEST_F(TLSTest, TheClientCertificateIsChosenAtEachHandshake) {
  TestServer server(TestServer::TLS{server_cert, /*require_client_cert=*/true});
  std::mutex mu;
  // The first certificate is issued by the root itself and the second by the intermediate, so both
  // chain lengths are presented.
  tlsutil::CertificatePtr current = root.LeafPtr("spiffe://example.test/first");
  Options o = optionsFor(kServerID);
  o.KeepAlive = false;
  // Captures by reference, so replacing `current` takes effect without building a new client.
  o.TLS.ClientCertificate = [&]() -> base::Result<tlsutil::CertificatePtr> {
    std::lock_guard l(mu);
    return current;
  };
  Client client(o);
  ASSERT_TRUE(client.Get({}, server.URL("/whoami")));
  {
    std::lock_guard l(mu);
    current = mid.LeafPtr("spiffe://example.test/second");
  }
  ASSERT_TRUE(client.Get({}, server.URL("/whoami")));
  const std::vector<std::vector<std::string>> want{{"spiffe://example.test/first"}, {"spiffe://example.test/second"}};
  // The order of the entries shows that each request presented the certificate current at that
  // moment; a source asked just once would give "first" twice.
  EXPECT_EQ(server.ClientURIs(), want);
}

TEST_F(TLSTest, AServerThatRequiresAClientCertificateRefusesNone) {
  TestServer server(TestServer::TLS{server_cert, /*require_client_cert=*/true});
  struct Case {
    std::string name;
    tlsutil::CertificateSource source;
    std::string want;  // the start of the cause; what follows depends on when the refusal arrived
  };
  // A null source and a source that succeeds with a null certificate are separate cases; only the
  // second has a fixed start to its cause.
  const Case cases[] = {
      {"no source", nullptr, ""},
      {"a source giving none", []() -> base::Result<tlsutil::CertificatePtr> { return tlsutil::CertificatePtr(); },
       "tls: the server asked for a client certificate and none was presented ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = optionsFor(kServerID);
    o.TLS.ClientCertificate = c.source;
    // Under TLS 1.3 a client can finish its side of the handshake before the server has looked at
    // the certificate, so the refusal may only show up while the answer is being read.
    auto r = Client(o).Get({}, server.URL("/whoami"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTransport));
    const std::string prefix = "Get " + text::Quote(server.URL("/whoami")) + ": " + c.want;
    // rfind with position 0 is a "starts with" test.
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
  }
  // The handler did not run for either case, so the refusal came before any request was served.
  EXPECT_TRUE(server.ClientURIs().empty());
}

TEST_F(TLSTest, AFailingCertificateSourceIsTheRequestsFailure) {
  // A kind of the test's own, unknown to the client: matching it below proves that the source's
  // error is wrapped and not just quoted as text.
  static constexpr base::ErrorKind kNoCredential{"machine: no credential"};
  TestServer server(TestServer::TLS{server_cert, /*require_client_cert=*/true});
  Options o = optionsFor(kServerID);
  o.TLS.ClientCertificate = []() -> base::Result<tlsutil::CertificatePtr> { return base::Error(kNoCredential); };
  auto r = Client(o).Get({}, server.URL("/whoami"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get " + text::Quote(server.URL("/whoami")) + ": machine: no credential");
  EXPECT_TRUE(r.error().Is(kNoCredential));
  EXPECT_TRUE(r.error().Is(ErrTransport));
}

TEST_F(TLSTest, TheMinimumVersionIsEnforced) {
  // The server is capped at TLS 1.2, so a client minimum of 1.2 connects, while a minimum of 1.3
  // leaves the two with no version in common.
  TestServer server(TestServer::TLS{server_cert, false, TLS1_2_VERSION});
  struct Case {
    TLSVersion min;
    bool ok;
  };
  for (const auto& c : {Case{TLSVersion::kTLS12, true}, Case{TLSVersion::kTLS13, false}}) {
    SCOPED_TRACE(c.ok);
    Options o = optionsFor(kServerID);
    o.TLS.MinVersion = c.min;
    auto r = Client(o).Get({}, server.URL("/hello"));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(r.error().message().find("protocol version"), std::string::npos) << r.error().message();
    }
  }
}

// Restores an environment variable when the test ends.
class EnvVar {
 public:
  // A null value removes the variable for the guard's lifetime.
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string at once, since the setenv or unsetenv that follows may invalidate the
    // pointer getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was absent before is removed again, not left behind as an empty one.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the guard; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(TLSTest, AProxyFromTheEnvironmentIsIgnoredWhenAskedTo) {
  TestServer server(TestServer::TLS{server_cert});
  int free_port = 0;
  {
    TestServer gone;  // a port that was just free: connecting to the "proxy" is refused
    free_port = gone.port();
  }
  EnvVar no_proxy("no_proxy", nullptr), no_proxy_upper("NO_PROXY", nullptr);
  // setenv copies its value, so the temporary string may go away at the end of this statement.
  EnvVar proxy("https_proxy", ("http://127.0.0.1:" + std::to_string(free_port)).c_str());
  // Nothing listens on the proxy's port, so failure is the sign that the proxy was tried, and
  // success the sign that it was ignored.
  for (bool from_env : {true, false}) {
    SCOPED_TRACE(from_env);
    Options o = optionsFor(kServerID);
    o.ProxyFromEnvironment = from_env;
    auto r = Client(o).Get({}, server.URL("/hello"));
    EXPECT_EQ(r.has_value(), !from_env) << (r ? "" : r.error().message());
  }
}

// An HTTP proxy on 127.0.0.1 that serves one CONNECT: it records the request head, connects to the target
// and relays both ways until either side closes.
class ConnectProxy {
 public:
  // The port is left at zero for the system to choose and then read back with getsockname. The
  // socket is already listening before the thread starts, so a client can connect even if accept
  // has not been reached yet.
  ConnectProxy() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes a thread still blocked in accept, so the join ends even if no
  // client came. Closing waits until after the join, so the descriptor number cannot be reused
  // while the thread still holds it.
  ~ConnectProxy() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Head() {
    std::lock_guard l(mu_);
    return head_;
  }

 private:
  void serve() {
    const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    // Reached when the destructor shut the listener down before anyone connected.
    if (c < 0) return;
    std::string head;
    // Reads one byte at a time so as to stop exactly at the blank line; what follows belongs to
    // the tunnel and must be left for the relay.
    char ch = 0;
    while (!head.ends_with("\r\n\r\n") && ::read(c, &ch, 1) == 1) head += ch;
    {
      // Stored before the reply is sent, so a client whose tunnel worked will find the head
      // recorded.
      std::lock_guard l(mu_);
      head_ = head;
    }
    const size_t colon = head.find(':', 8), sp = head.find(' ', 8);
    const int port = std::stoi(head.substr(colon + 1, sp - colon - 1));
    const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Only the port is taken from the request; the connection goes to loopback whatever host was
    // named.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::write(c, ok.data(), ok.size());
      // The two ends sit at indexes 0 and 1, so `1 - i` below is the opposite side.
      pollfd p[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
      char buf[16384];
      // Ends when a side closes, on an error, or after 30 s without traffic.
      for (bool open = true; open && ::poll(p, 2, 30000) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          // Tests for any event, not just POLLIN: a hang-up or error must also lead to the read,
          // whose result then ends the loop.
          if (p[i].revents == 0) continue;
          const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
          // End of stream, a read error or a short send each stop the relay. MSG_NOSIGNAL turns a
          // write to a closed peer into an error return; a SIGPIPE would end the test process.
          open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    ::close(t);
    ::close(c);
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string head_;  // guarded by mu_
};

TEST_F(TLSTest, AnHTTPSRequestGoesThroughTheProxysTunnel) {
  TestServer server(TestServer::TLS{server_cert});
  ConnectProxy proxy;
  EnvVar no_proxy("no_proxy", nullptr), no_proxy_upper("NO_PROXY", nullptr);
  EnvVar https_proxy("https_proxy", proxy.URL().c_str());
  // TLS runs end to end inside the tunnel, so the peer check still sees the target server's
  // certificate and not anything of the proxy's.
  auto r = Client(optionsFor(kServerID)).Get({}, server.URL("/hello"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Body, "hello");
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  // An exact comparison, so an extra header sent to the proxy, such as a user agent or a
  // credential, would fail the test.
  EXPECT_EQ(proxy.Head(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
}

struct PlainTest : ::testing::Test {
  TestServer server;
};

TEST_F(PlainTest, StatusTextsUseTheStandardPhrases) {
  struct Case {
    int code;
    std::string want;
  };
  const Case cases[] = {{200, "200 OK"}, {204, "204 No Content"}, {404, "404 Not Found"},
                        {418, "418 I'm a teapot"}, {429, "429 Too Many Requests"},
                        {500, "500 Internal Server Error"}, {503, "503 Service Unavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = Client().Get({}, server.URL("/status/" + std::to_string(c.code)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, c.code);
    EXPECT_EQ(r->StatusText, c.want);
  }
  // A code without a standard phrase stands alone, with no trailing space.
  EXPECT_EQ(StatusText(599), "599");
  EXPECT_EQ(StatusText(404), "404 Not Found");
  EXPECT_EQ(ReasonPhrase(306), "");
}

TEST_F(PlainTest, MethodsBodiesAndHeadersGoOutAsGiven) {
  struct Case {
    std::string method, body, content_type, want;
  };
  const Case cases[] = {
      {"GET", "", "", "method=GET;type=;auth=;body="},
      {"POST", "a=1&b=2", "application/x-www-form-urlencoded",
       "method=POST;type=application/x-www-form-urlencoded;auth=;body=a=1&b=2"},
      {"POST", "{}", "", "method=POST;type=;auth=;body={}"},  // no form type is claimed
      {"PUT", R"({"uid":1})", "application/json", R"(method=PUT;type=application/json;auth=;body={"uid":1})"},
      {"DELETE", "", "", "method=DELETE;type=;auth=;body="},
      {"PATCH", "x", "text/plain", "method=PATCH;type=text/plain;auth=;body=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Request req;
    req.Method = c.method;
    req.URL = server.URL("/echo");
    req.Body = c.body;
    // Added only when the case names a type, so an empty "type=" in the echo proves that the
    // client did not supply one itself.
    if (!c.content_type.empty()) req.Headers.emplace_back("Content-Type", c.content_type);
    auto r = Client().Do({}, req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Body, c.want);
    EXPECT_EQ(r->Header("x-seen-method"), c.method);
    EXPECT_EQ(r->Header("X-SEEN-METHOD"), c.method);
    for (const auto& h : r->Headers) EXPECT_EQ(h.first.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  }
}

TEST_F(PlainTest, BadRequestsFailBeforeSending) {
  struct Case {
    std::string method, url;
    Headers headers;
    std::string want;
  };
  // The value holding CR LF would start a second header line if it were sent as given, so it must
  // be refused and not passed on.
  const Case cases[] = {
      {"GET", "ftp://127.0.0.1/x", {}, "unsupported protocol scheme \"ftp\""},
      {"GET", "no scheme", {}, "parse \"no scheme\": "},
      {"GET B", server.URL("/echo"), {}, "net/http: invalid method \"GET B\""},
      {"GET", server.URL("/echo"), {{"X-A", "1\r\nX-B: 2"}}, "net/http: invalid header field value for \"X-A\""},
      {"GET", server.URL("/echo"), {{"X A", "1"}}, "net/http: invalid header field name \"X A\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request req;
    req.Method = c.method;
    req.URL = c.url;
    req.Headers = c.headers;
    auto r = Client().Do({}, req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrBadRequest));
    // The cause is at the very start: these errors lack the usual method and URL prefix.
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
  }
}

TEST_F(PlainTest, TheBodyCapKeepsExactlyTheLimitAndTellsWhetherItCut) {
  struct Case {
    std::size_t size, cap;
    CapPolicy policy;
    bool want_ok, want_truncated;
  };
  // The pairs sit on either side of the limit: 100 bytes under a cap of 100 is complete, 101 is
  // cut or refused. An empty body fits a cap of zero even under kFail, and the last case cuts
  // 2097152 bytes to 1048576.
  const Case cases[] = {
      {100, 100, CapPolicy::kCut, true, false},  {101, 100, CapPolicy::kCut, true, true},
      {100, 100, CapPolicy::kFail, true, false}, {101, 100, CapPolicy::kFail, false, false},
      {0, 0, CapPolicy::kFail, true, false},     {2 << 20, 1 << 20, CapPolicy::kCut, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.cap));
    Request req;
    req.URL = server.URL("/size/" + std::to_string(c.size));
    req.MaxBody = c.cap;
    req.OnCap = c.policy;
    auto r = Client().Do({}, req);
    ASSERT_EQ(r.has_value(), c.want_ok);
    if (!c.want_ok) {
      EXPECT_TRUE(r.error().Is(ErrBodyTooLarge));
      // The number in the text can be fixed because the one failing case has a cap of 100.
      EXPECT_EQ(r.error().message(), "Get " + text::Quote(req.URL) +
                                         ": http: response body too large (more than 100 bytes)");
      continue;
    }
    EXPECT_EQ(r->Body, std::string(std::min(c.size, c.cap), 'x'));
    EXPECT_EQ(r->Truncated, c.want_truncated);
    EXPECT_FALSE(r->BodyError);
  }
}

TEST_F(PlainTest, TheTimeOutEndsAHangingRequest) {
  struct Case {
    std::string name;
    Options options;
    std::optional<base::Clock::duration> request_timeout;
    base::Ctx ctx;
  };
  Options short_client;
  short_client.Timeout = 50ms;
  // Each case sets a single 50 ms limit and leaves the others at their defaults, 60 s for the
  // client, so the short one must be what ends the request. All three have to give the same kind
  // and message.
  const Case cases[] = {
      {"client time-out", short_client, std::nullopt, {}},
      {"request time-out", Options{}, 50ms, {}},
      {"caller's deadline", Options{}, std::nullopt, base::Ctx{}.WithTimeout(50ms)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.URL = server.URL("/hang");
    req.Timeout = c.request_timeout;
    auto r = Client(c.options).Do(c.ctx, req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
    EXPECT_EQ(r.error().message(), "Get " + text::Quote(req.URL) + ": context deadline exceeded");
  }
}

TEST_F(PlainTest, AStopRequestEndsTheRequestWhereverItIs) {
  struct Case {
    std::string name, path;
    bool headers_first;
  };
  const Case cases[] = {{"waiting for the answer", "/hang", false}, {"reading the body", "/partial", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer fresh;  // its own `entered` signal
    std::stop_source stop;
    // Waits until the request has reached the handler before stopping it. Being declared after
    // `fresh` and `stop`, the jthread is joined before either is destroyed.
    std::jthread canceller([&] {
      fresh.entered().Wait({});
      stop.request_stop();
    });
    auto r = Client().Get(ctxOf(stop), fresh.URL(c.path));
    // A stop before the headers fails the whole request; one after them leaves a successful
    // response that carries the error and the bytes read so far.
    if (!c.headers_first) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrCanceled));
      EXPECT_EQ(r.error().message(), "Get " + text::Quote(fresh.URL(c.path)) + ": context canceled");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Status, 200);
      ASSERT_TRUE(r->BodyError);
      EXPECT_TRUE(r->BodyError->Is(ErrCanceled));
      EXPECT_EQ(r->Body, "part");
    }
  }
  std::stop_source already;
  // Stopped before the request begins: it must fail even though /hello would answer at once.
  already.request_stop();
  auto r = Client().Get(ctxOf(already), server.URL("/hello"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

TEST_F(PlainTest, AFailureAfterTheHeadersIsTheBodysError) {
  // The server sends the headers and the first part at once and the rest only when it goes away, so the
  // time-out must end the body. It must also come after the headers, which a loaded machine may take long to
  // deliver: a time-out that ended the request before them is tried again with twice the time.
  std::optional<base::Result<Response>> r;
  // Tries 100 ms, 200 ms and so on up to 25.6 s; the next doubling passes 30 s and ends the loop.
  for (auto limit = base::Clock::duration(100ms); limit <= 30s; limit *= 2) {
    SCOPED_TRACE(text::FormatDuration(limit));
    TestServer fresh;  // no earlier request still holds one of its handlers
    Options o;
    o.Timeout = limit;
    r = Client(o).Get({}, fresh.URL("/partial"));
    if (*r) break;
    // Only a deadline justifies another try; any other failure ends the test here.
    ASSERT_TRUE(r->error().Is(ErrDeadlineExceeded)) << r->error().message();
  }
  // Also catches the case where even the longest limit ran out before the headers came. `*r` is
  // the Result held by the optional, `**r` the Response inside it.
  ASSERT_TRUE(*r) << (*r).error().message();
  const Response& got = **r;
  EXPECT_EQ(got.StatusText, "200 OK");
  EXPECT_EQ(got.Body, "part");
  ASSERT_TRUE(got.BodyError);
  EXPECT_TRUE(got.BodyError->Is(ErrDeadlineExceeded));
}

TEST_F(PlainTest, RedirectsAreFollowedAsGoDoes) {
  const std::string echo = server.URL("/echo");
  const std::string elsewhere = server.URL("/echo", "localhost");  // same server, another host name
  struct Case {
    std::string name, method, path;
    std::string want_body;
  };
  // The target is escaped because it travels as a query value and may be a full URL with its own
  // ":" and "/".
  auto to = [](int code, const std::string& target) {
    return "/redirect/" + std::to_string(code) + "?to=" + QueryEscape(target);
  };
  // When POST becomes GET the Content-Type goes along with the body, while Authorization stays
  // because the host is the same. Both relative and absolute targets are covered. In the last case
  // the address and port still lead to this server; only the host name differs, and that alone
  // drops the header.
  const Case cases[] = {
      {"302 turns POST into GET", "POST", to(302, "/echo"), "method=GET;type=;auth=secret;body="},
      {"303 turns POST into GET", "POST", to(303, echo), "method=GET;type=;auth=secret;body="},
      {"307 repeats POST", "POST", to(307, "/echo"), "method=POST;type=text/plain;auth=secret;body=payload"},
      {"308 repeats POST", "POST", to(308, "/echo"), "method=POST;type=text/plain;auth=secret;body=payload"},
      {"another host gets no Authorization", "GET", to(301, elsewhere), "method=GET;type=;auth=;body="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.Method = c.method;
    req.URL = server.URL(c.path);
    req.Headers = {{"Authorization", "secret"}};
    if (c.method == "POST") {
      req.Body = "payload";
      req.Headers.emplace_back("Content-Type", "text/plain");
    }
    auto r = Client().Do({}, req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Body, c.want_body);
  }

  Options no_follow;
  no_follow.FollowRedirects = false;
  auto r = Client(no_follow).Get({}, server.URL(to(302, "/echo")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusText, "302 Found");
  // With following turned off, the caller gets the target as the server sent it, not resolved
  // against the request's URL.
  EXPECT_EQ(r->Header("location"), "/echo");

  auto loop = Client().Get({}, server.URL("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "Get " + text::Quote(server.URL("/loop")) + ": stopped after 10 redirects");
}

TEST_F(PlainTest, NothingListeningIsATransportFailure) {
  int port = 0;
  {
    // Started only to learn a port; once it is destroyed nothing listens there and a connection is
    // refused.
    TestServer gone;
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = Client().Get({}, url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTransport));
  EXPECT_EQ(r.error().message().rfind("Get " + text::Quote(url) + ": ", 0), 0u);
  // Leaves off the first letter so that "Connect" and "connect" both match.
  EXPECT_NE(r.error().message().find("onnect"), std::string::npos) << r.error().message();
}

TEST(Escaping, FollowsGosRules) {
  struct Case {
    std::string in, query, path;
  };
  // The two escapers differ on the row of punctuation: a path segment keeps $ & + : = @ and
  // escapes only the comma and semicolon, while a query value escapes all eight. "é" becomes two
  // escapes because its UTF-8 form has two bytes.
  const Case cases[] = {
      {"", "", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"$&+,:;=@", "%24%26%2B%2C%3A%3B%3D%40", "$&+%2C:%3B=@"},
      {"é", "%C3%A9", "%C3%A9"},
      {"100%", "100%25", "100%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathEscape(c.in), c.path);
  }
  // The two "b" values come out as 2 then 1, in input order, so the sort must compare keys only
  // and be stable.
  EXPECT_EQ(FormEncode({{"scope", "openid profile"}, {"client_id", "mervok"}, {"b", "2"}, {"a", "x"}, {"b", "1"}}),
            "a=x&b=2&b=1&client_id=mervok&scope=openid+profile");
  EXPECT_EQ(FormEncode({}), "");
}

}  // namespace
}  // namespace mervok::httpclient
