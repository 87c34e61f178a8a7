#include "bao/bao.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "machine/machine.h"
#include "devkit/ports.h"
#include "standin/bao_server.h"
#include "testutil/ca.h"
#include "testutil/httplib_tsan.h"
#include "testutil/testutil.h"

namespace mervok::bao {
namespace {

using namespace std::chrono_literals;

// Binds to ::1 instead of only opening a socket, because a host can offer the IPv6 family and
// still have no loopback address for it. The zeroed port lets the system pick a free one.
bool hostHasIPv6() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A listening socket is enough for a connect to succeed, since the kernel completes the handshake
// before anyone accepts. If the host lacks the family, the descriptor is -1, connect fails and the
// answer is false.
bool connects(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ::close(fd);
  return ok;
}

// The OpenBao stand-in with its own simple sign-in, a client that trusts it, and a callback on localhost.
class BaoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redirect_ = "http://localhost:" + std::to_string(devkit::FreeLoopbackPort()) + "/oidc/callback";
    standin::BaoOptions o;
    o.Cert = std::make_shared<const tlsutil::Certificate>(web_.Issue([] {
      testutil::CertTemplate t;
      // The certificate names the loopback address, so a client that connects by IP can match it.
      t.IPs = {"127.0.0.1"};
      return t;
    }()));
    o.MachineCA = machine_ca_;
    o.TrustDomain = "example.test";
    o.AllowedRedirects = {redirect_};
    // The signed-in person. It comes back as the token's "person" metadata, and the names in a
    // certificate request have to agree with it.
    o.Subject = "p1";
    auto s = standin::BaoServer::Start(std::move(o));
    // A fatal failure here keeps the test body from running, and the next line from moving out of
    // a failed result.
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    httpclient::Options h;
    // web_ vouches only for the server's TLS certificate; machine certificates are signed by the
    // separate machine_ca_.
    h.TLS.Roots = web_.PoolPtr();
    client_ = Client{server_->URL(), httpclient::Client(h)};
  }
  void TearDown() override {
    // Destroying a thread that is still joinable ends the process, so each one is joined, also
    // after a failed test.
    for (auto& t : browsers_) t.join();
  }

  // A browser that follows the authorization URL to the callback, on a thread of its own.
  OpenFunc browser() {
    // The fetch has to run elsewhere: LoginOIDC starts waiting for the callback only after this
    // function returns, so fetching here would hold up the very wait that answers it.
    return [this](const std::string& url) -> base::Result<void> {
      opened_.push_back(url);
      // The URL is captured by copy because the thread may outlive the reference passed in.
      browsers_.emplace_back([this, url] {
        httpclient::Options h;
        h.TLS.Roots = web_.PoolPtr();
        (void)httpclient::Client(h).Get({}, url);
      });
      return base::Ok();
    };
  }

  // The empty Ctx carries no stop request, so only the callback or a failure ends the wait.
  base::Result<Auth> login() { return client_.LoginOIDC({}, "zitadel", "machine-acme", redirect_, browser()); }

  testutil::CA web_{std::chrono::system_clock::now(), "web root"};
  std::shared_ptr<const devkit::CA> machine_ca_ =
      std::make_shared<const testutil::CA>(std::chrono::system_clock::now(), "machine CA");
  std::string redirect_;
  std::unique_ptr<standin::BaoServer> server_;
  Client client_;
  std::vector<std::string> opened_;
  std::vector<std::thread> browsers_;
};

TEST_F(BaoTest, SignsInOnLocalhostSignsTheRequestAndRevokesTheToken) {
  auto auth = login();
  ASSERT_TRUE(auth) << auth.error().message();
  EXPECT_TRUE(auth->ClientToken.starts_with("s.")) << auth->ClientToken;
  EXPECT_EQ(auth->Metadata["person"], "p1");
  EXPECT_EQ(auth->LeaseDuration, 600);
  EXPECT_EQ(auth->Policies, (std::vector<std::string>{"default", "machine-join"}));
  ASSERT_EQ(opened_.size(), 1u);

  auto key = machine::NewKey();
  ASSERT_TRUE(key);
  const machine::Names names{"example.test", "acme", "p1", "m1"};
  auto csr = machine::CSR(key->get(), names);
  ASSERT_TRUE(csr);
  auto s = client_.SignCSR({}, auth->ClientToken, "machines", "acme", *csr);
  ASSERT_TRUE(s) << s.error().message();
  auto certs = machine::ParseCerts(s->Certificate);
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 1u);
  EXPECT_TRUE(machine_ca_->Pool().Verify(certs->front().get(), {}));
  EXPECT_EQ(tlsutil::URIs(certs->front().get()), names.URIs());
  // The certificate must carry the key from the request, or the machine could not use it with its
  // own private key.
  EXPECT_TRUE(tlsutil::SamePublicKey(tlsutil::CertKey(certs->front().get()).get(), key->get()));
  EXPECT_EQ(s->IssuingCA, tlsutil::CertPEM(machine_ca_->cert().get()));
  EXPECT_EQ(s->CAChain, std::vector<std::string>{s->IssuingCA});
  EXPECT_EQ(s->SerialNumber, tlsutil::SerialHex(certs->front().get()));
  // 7 days are 168 hours. The division drops the fraction, so a moment after signing it gives 167,
  // which the tolerance of 1 accepts.
  EXPECT_NEAR(static_cast<double>((s->Expires() - std::chrono::system_clock::now()) / 1h), 168, 1);

  ASSERT_TRUE(client_.RevokeSelf({}, auth->ClientToken));
  EXPECT_EQ(server_->LiveTokens(), std::vector<std::string>{});
  // The same request that was signed a moment ago is now refused, so the difference lies in the
  // revoked token alone.
  auto after = client_.SignCSR({}, auth->ClientToken, "machines", "acme", *csr);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "openbao: 403: permission denied");

  // What went over the wire: no token before the sign-in ends, members in name order.
  const auto reqs = server_->Requests();
  // In order: the auth_url call, the browser's own step at index 1 (not checked), the callback,
  // the signing and the revocation. The refused signing after the revocation may add one more,
  // hence "at least".
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Path, "/v1/auth/zitadel/oidc/auth_url");
  EXPECT_EQ(reqs[0].Token, "");
  EXPECT_TRUE(reqs[0].Body.starts_with("{\"client_nonce\":\"")) << reqs[0].Body;
  EXPECT_NE(reqs[0].Body.find("\",\"redirect_uri\":\"" + redirect_ + "\",\"role\":\"machine-acme\"}"),
            std::string::npos)
      << reqs[0].Body;
  // The prefix {"client_nonce":" is 17 characters long, so the nonce starts at offset 17; it is 27
  // characters long. The callback below must repeat this same nonce.
  const std::string nonce = reqs[0].Body.substr(17, 27);
  EXPECT_EQ(reqs[2].Method, "GET");
  EXPECT_TRUE(reqs[2].Path.starts_with("/v1/auth/zitadel/oidc/callback?client_nonce=" + nonce + "&code="))
      << reqs[2].Path;
  EXPECT_EQ(reqs[2].Token, "");
  EXPECT_EQ(reqs[3].Path, "/v1/machines/sign/acme");
  EXPECT_EQ(reqs[3].Token, auth->ClientToken);
  EXPECT_EQ(reqs[3].Body, json::Marshal(json::Value{{"csr", *csr}, {"format", "pem"}}));
  EXPECT_EQ(reqs[4].Path, "/v1/auth/token/revoke-self");
  EXPECT_EQ(reqs[4].Token, auth->ClientToken);
  EXPECT_EQ(reqs[4].Body, "");
}

// One token serves all cases, since the injected fault changes only how signing is answered. The
// placeholder request text "csr" is enough while a fault is set.
TEST_F(BaoTest, RefusalsCarryTheStatusAndTheErrorsList) {
  auto auth = login();
  ASSERT_TRUE(auth) << auth.error().message();
  struct Case {
    int status;
    std::vector<std::string> errors;
    std::string want;
  };
  // The two ends of the range matter most: a 500 with no errors keeps the bare "openbao: 500: ",
  // and a 200 without a certificate is still a failure.
  const Case cases[] = {
      {403, {"permission denied"}, "openbao: 403: permission denied"},
      {400, {"csr is invalid", "role does not allow URI SANs"}, "openbao: 400: csr is invalid; role does not allow URI SANs"},
      {500, {}, "openbao: 500: "},
      {200, {}, "openbao: sign gave no certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    standin::BaoFault f;
    f.SignStatus = c.status;
    f.SignErrors = c.errors;
    server_->SetFault(f);
    auto r = client_.SignCSR({}, auth->ClientToken, "machines", "acme", "csr");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // The 200 case fails without being ErrRefused: OpenBao did not refuse, the answer just held
    // nothing.
    EXPECT_EQ(r.error().Is(ErrRefused), c.status >= 300);
    if (c.status >= 300) {
      EXPECT_EQ(r.error().Status(), c.status);
    }
  }
  server_->SetFault({});
  // The stand-in checks the names against the signed-in person.
  auto key = machine::NewKey();
  ASSERT_TRUE(key);
  // The request is well formed, but it names "someone-else" while the token belongs to "p1".
  auto csr = machine::CSR(key->get(), {"example.test", "acme", "someone-else", "m1"});
  ASSERT_TRUE(csr);
  auto r = client_.SignCSR({}, auth->ClientToken, "machines", "acme", *csr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("openbao: 400: URI SANs must be exactly")) << r.error().message();
}

TEST_F(BaoTest, AnUnallowedRedirectGetsNoAuthURL) {
  auto r = client_.LoginOIDC({}, "zitadel", "machine-acme", "http://localhost:1/elsewhere", browser());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "openbao: no auth_url for role \"machine-acme\": is http://localhost:1/elsewhere an allowed redirect?");
  // The failure comes before the URL would be handed over, so no browser is started.
  EXPECT_TRUE(opened_.empty());
}

// LoginOIDC checks the URI and opens its listener before it calls AuthURL, so a bad callback
// address never costs a request.
TEST_F(BaoTest, ABadCallbackAddressFailsBeforeOpenBaoIsAsked) {
  struct Case {
    std::string uri, want;
  };
  // The first URI has no port to listen on, the second no path to serve.
  const Case cases[] = {
      {"http://localhost/oidc/callback", "listen on localhost for the sign-in callback: address localhost: missing port in address"},
      {"http://localhost:8250", "the sign-in callback \"http://localhost:8250\" has no path to serve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = client_.LoginOIDC({}, "zitadel", "machine-acme", c.uri, browser());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A port that is taken.
  auto held = listenCallback("127.0.0.1:0");
  ASSERT_TRUE(held) << held.error().message();
  const std::string busy = "http://" + held->Addr() + "/oidc/callback";
  auto r = client_.LoginOIDC({}, "zitadel", "machine-acme", busy, browser());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("listen on " + held->Addr() + " for the sign-in callback: listen tcp "))
      << r.error().message();
  // The system's error code must survive the wrapping, so that callers can test for it without
  // reading the text.
  EXPECT_TRUE(r.error().Is(std::errc::address_in_use)) << r.error().message();
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(BaoTest, LocalhostIsServedOnBothLoopbackAddresses) {
  const int port = devkit::FreeLoopbackPort();
  auto l = listenCallback("localhost:" + std::to_string(port));
  ASSERT_TRUE(l) << l.error().message();
  // The merged listener reports its IPv4 address, even though it may serve ::1 as well.
  EXPECT_EQ(l->Addr(), "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(connects(AF_INET, port));
  if (hostHasIPv6()) {
    EXPECT_TRUE(connects(AF_INET6, port));
  }
  // Any other host is listened on as written.
  auto v4 = listenCallback("127.0.0.1:0");
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_TRUE(v4->Addr().starts_with("127.0.0.1:"));
  // The counterpart of the localhost case: an address given as a number must not open ::1 too.
  EXPECT_FALSE(connects(AF_INET6, v4->Port()));
}

TEST_F(BaoTest, AStopEndsTheWaitForTheBrowser) {
  std::stop_source stop;
  base::Ctx ctx{stop.get_token()};
  // The stop is requested from inside the open step, so it is already set when LoginOIDC begins to
  // wait. The test therefore needs no sleep and no second thread.
  const OpenFunc no_browser = [&](const std::string&) -> base::Result<void> {
    stop.request_stop();
    return base::Ok();
  };
  auto r = client_.LoginOIDC(ctx, "zitadel", "machine-acme", redirect_, no_browser);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().message();
}

// Answers of shapes the stand-in never gives, from a plain HTTP server.
class RawAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Leads to the empty-body path of doRequest, where the status is good but there is nothing to
    // decode.
    svr_.Get(R"(/v1/auth/zitadel/oidc/callback)", [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;  // no body at all
    });
    svr_.Post(R"(/v1/machines/sign/acme)", [](const httplib::Request&, httplib::Response& res) {
      res.status = 502;
      res.set_content("<html>bad gateway</html>", "text/html");
    });
    svr_.Post(R"(/v1/auth/zitadel/oidc/auth_url)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":{"auth_url":""}})", "application/json");
    });
    // Binding comes before the thread starts, so port_ is known and fixed by the time a test
    // builds its client.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  void TearDown() override {
    // stop() makes listen_after_bind return; without it the join would wait for ever.
    svr_.stop();
    thread_.join();
  }
  // The suffix is added to the base URL, which lets a test try the address with a trailing "/".
  Client client(std::string suffix = "") const {
    return Client{"http://127.0.0.1:" + std::to_string(port_) + suffix, {}};
  }

  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(RawAnswersTest, EmptyAndForeignBodies) {
  // Both forms must reach the same routes; a doubled slash would miss them and change the messages
  // expected below.
  for (const std::string suffix : {"", "/"}) {
    SCOPED_TRACE(suffix);
    auto cb = client(suffix).Callback({}, "zitadel", "s", "c", "n");
    ASSERT_FALSE(cb);
    EXPECT_EQ(cb.error().message(), "openbao: callback gave no token");
    auto sign = client(suffix).SignCSR({}, "t", "machines", "acme", "csr");
    ASSERT_FALSE(sign);
    // The HTML page yields no errors list, so nothing follows the status.
    EXPECT_EQ(sign.error().message(), "openbao: 502: ");
    auto url = client(suffix).AuthURL({}, "zitadel", "machine-acme", "http://localhost:8250/oidc/callback", "n");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(),
              "openbao: no auth_url for role \"machine-acme\": is http://localhost:8250/oidc/callback an allowed redirect?");
  }
  // With the server gone the connection itself fails, which takes the transport branch of
  // doRequest instead of the refusal one.
  svr_.stop();
  thread_.join();
  // Joining a thread twice throws, so an empty thread takes its place for TearDown to join.
  thread_ = std::thread([] {});
  auto gone = client().RevokeSelf({}, "t");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("openbao: Post \"http://127.0.0.1:")) << gone.error().message();
}

}  // namespace
}  // namespace mervok::bao
