/*
 * Runs FetchBundle against a real HTTP or TLS server on a loopback port and checks both the bundle
 * it returns and the error kind each failure carries. The fixture marshals one bundle document, an
 * Endpoint serves it, and the path of the request selects how the server behaves: normal, another
 * status, padded, hanging or broken off. The hanging handler and the cancellation test meet
 * through two signals, so the cancel comes while a request is in flight.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <thread>

#include "base/ctx.h"
#include "httpclient/httpclient.h"
#include "spire/fetch.h"
#include "testutil/ca.h"

namespace mervok::spire {
namespace {

using namespace std::chrono_literals;

// A bundle endpoint on a loopback port, plain or over TLS with `cert`. Requests that hang wait until the
// server goes away.
class Endpoint {
 public:
  Endpoint(std::string document, tlsutil::CertificatePtr cert = nullptr) : document_(std::move(document)) {
    if (cert) {
      auto hooks = std::make_shared<tlsutil::Hooks>();
      hooks->Source = [cert] { return cert; };
      svr_ = std::make_unique<httplib::SSLServer>([hooks](SSL_CTX& ctx) {
        tlsutil::InstallHooks(&ctx, hooks);
        return true;
      });
      scheme_ = "https";
    } else {
      svr_ = std::make_unique<httplib::Server>();
    }
    // One request per connection, so that an idle kept-alive connection does not delay stop() and
    // the join in the destructor.
    svr_->set_keep_alive_max_count(1);
    svr_->Get("/bundle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(document_, "application/json");
    });
    svr_->Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content(document_, "application/json");
    });
    // The document padded inside a member to `n` bytes in all.
    svr_->Get(R"(/padded/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const size_t n = std::stoul(req.matches[1]);
      // Drops the document's closing brace, opens a "pad" member and fills it; the 2 is for the
      // closing quote and brace. A 300-byte document gives 299 + 8 = 307 bytes, so for 1048576 the
      // filler is 1048267 bytes and the sum is exact. `n` must be at least the document's size +
      // 9, or the unsigned subtraction wraps.
      std::string body = document_.substr(0, document_.size() - 1) + R"(,"pad":")";
      body += std::string(n - body.size() - 2, 'p') + "\"}";
      res.set_content(body, "application/json");
    });
    svr_->Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      // Fired before the wait, so a test that sees it knows the request has reached the server.
      // The wait has a limit, so a missed release cannot block the handler forever.
      entered_.Fire();
      release_.WaitFor({}, 30s);
      res.set_content(document_, "application/json");
    });
    // Promises more than it sends, then drops the connection.
    svr_->Get("/broken", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(document_.size() + 100, "application/json",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call sends the whole document at offset 0; the next
                                 // one comes with a larger offset and aborts, 100 bytes short of
                                 // the announced length.
                                 if (offset > 0) return false;
                                 sink.write(document_.data(), document_.size());
                                 return true;
                               });
    });
    // Binding happens here and not in the thread, so the port is known before URL() can be called.
    // The constructor then waits for the listen loop, so that a very short-lived Endpoint does not
    // call stop() before there is a running server to stop.
    port_ = svr_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    while (!svr_->is_running()) std::this_thread::yield();
  }
  // The release comes first: a handler still waiting in /hang would otherwise hold up the join
  // until its own time limit.
  ~Endpoint() {
    release_.Fire();
    svr_->stop();
    thread_.join();
  }

  // `host` lets the TLS test use the name its certificate was issued for, while the server still
  // listens on the loopback address.
  std::string URL(const std::string& path, const std::string& host = "127.0.0.1") const {
    return scheme_ + "://" + host + ":" + std::to_string(port_) + path;
  }
  const base::Signal& entered() const { return entered_; }

 private:
  std::string document_;
  std::unique_ptr<httplib::Server> svr_;
  std::string scheme_ = "http";
  int port_ = -1;
  std::thread thread_;
  base::Signal entered_;
  base::Signal release_;
};

struct FetchBundleTest : ::testing::Test {
  const testutil::SysTime now = std::chrono::system_clock::now();
  testutil::CA ca{now, "bundle endpoint root"};
  std::string document;
  httpclient::Client client;

  void SetUp() override {
    spiffe::Bundle b;
    b.X509Authorities = {ca.cert()};
    b.Sequence = 9;
    auto doc = spiffe::MarshalBundle(b);
    ASSERT_TRUE(doc);
    document = *doc;
  }
};

TEST_F(FetchBundleTest, ReadsTheDocument) {
  Endpoint ep(document);
  auto b = FetchBundle({}, client, ep.URL("/bundle"), "example.test");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->TrustDomain, "example.test");
  EXPECT_EQ((*b)->X509DER(), tlsutil::CertDER(ca.cert().get()));
  EXPECT_EQ((*b)->Sequence, 9u);
}

TEST_F(FetchBundleTest, ReadsAtMostOneMebibyte) {
  Endpoint ep(document);
  auto exact = FetchBundle({}, client, ep.URL("/padded/1048576"), "example.test");
  EXPECT_TRUE(exact) << exact.error().message();
  // One byte over the limit loses just the final brace, and two mebibytes are cut in the middle of
  // the filler string. Neither prefix is complete JSON, so both end as document errors and not as
  // endpoint errors.
  for (const char* path : {"/padded/1048577", "/padded/2097152"}) {
    SCOPED_TRACE(path);
    auto r = FetchBundle({}, client, ep.URL(path), "example.test");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(spiffe::ErrBundleDocument)) << r.error().message();
    // rfind with position 0 can match only at the start, which makes this a prefix check; the
    // parser's own wording after it is left open.
    EXPECT_EQ(r.error().message().rfind("spire: bundle: json: ", 0), 0u) << r.error().message();
  }
}

TEST_F(FetchBundleTest, StatusOtherThan200) {
  Endpoint ep(document);
  struct Case {
    int status;
    std::string want;
  };
  const Case cases[] = {
      {404, "spire: bundle endpoint: 404 Not Found"},
      {500, "spire: bundle endpoint: 500 Internal Server Error"},
      {201, "spire: bundle endpoint: 201 Created"},
      {204, "spire: bundle endpoint: 204 No Content"},
  };
  // The handler sets the valid document as the body for each status, so it is the status alone
  // that must make the call fail, 201 included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = FetchBundle({}, client, ep.URL("/status/" + std::to_string(c.status)), "example.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().Is(ErrBundleEndpoint));
  }
}

TEST_F(FetchBundleTest, TransportFailures) {
  int closed_port;
  {
    // The inner scope ends the server, which leaves a port number that was just in use and now has
    // no listener. URL("") ends in the port, so cutting off the fixed prefix leaves only its
    // digits.
    Endpoint gone(document);
    closed_port = std::stoi(gone.URL("").substr(std::string("http://127.0.0.1:").size()));
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/bundle";
  auto r = FetchBundle({}, client, refused, "example.test");
  ASSERT_FALSE(r);
  // Both kinds must match: the endpoint error wraps the client's error and does not replace it.
  EXPECT_TRUE(r.error().Is(ErrBundleEndpoint));
  EXPECT_TRUE(r.error().Is(httpclient::ErrTransport)) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("spire: bundle endpoint: Get \"" + refused + "\": ", 0), 0u)
      << r.error().message();

  // A malformed URL is no failure of the endpoint: it comes back as the client gave it.
  r = FetchBundle({}, client, "http://[::1", "example.test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(httpclient::ErrBadRequest)) << r.error().message();
  EXPECT_FALSE(r.error().Is(ErrBundleEndpoint)) << r.error().message();

  // A body cut short is a read failure, passed on as it is.
  Endpoint ep(document);
  r = FetchBundle({}, client, ep.URL("/broken"), "example.test");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrBundleEndpoint)) << r.error().message();
  EXPECT_FALSE(r.error().Is(spiffe::ErrBundleDocument)) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("Get \"" + ep.URL("/broken") + "\": ", 0), 0u) << r.error().message();
}

TEST_F(FetchBundleTest, StopsWhenCancelled) {
  Endpoint ep(document);
  std::stop_source stop;
  // Declared after `ep` and `stop`, so it is joined before either of them is destroyed. Cancelling
  // only once the handler has been entered proves that a running exchange is interrupted, not
  // merely that a cancelled context is refused at the start.
  std::jthread canceller([&] {
    if (ep.entered().WaitFor({}, 10s)) stop.request_stop();
  });
  auto r = FetchBundle(base::Ctx{stop.get_token()}, client, ep.URL("/hang"), "example.test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBundleEndpoint));
  EXPECT_TRUE(r.error().Is(httpclient::ErrCanceled)) << r.error().message();
  EXPECT_EQ(r.error().message(), "spire: bundle endpoint: Get \"" + ep.URL("/hang") + "\": context canceled");
}

TEST_F(FetchBundleTest, EndpointTLSIsCheckedByTheClientsRoots) {
  // A second CA, unrelated to the one inside the document, so the test can tell the roots that
  // verify the endpoint from the authorities the bundle carries.
  testutil::CA web{now, "web root"};
  auto server = std::make_shared<const tlsutil::Certificate>(web.Issue([] {
    testutil::CertTemplate s;
    s.DNS = {"localhost"};
    s.CommonName = "localhost";
    return s;
  }()));
  Endpoint ep(document, server);

  httpclient::Options trusting;
  trusting.TLS.Roots = web.PoolPtr();
  auto b = FetchBundle({}, httpclient::Client(trusting), ep.URL("/bundle", "localhost"), "example.test");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->X509DER(), tlsutil::CertDER(ca.cert().get()));

  httpclient::Options other;
  // These roots hold the CA that the served bundle names, which did not issue the server's
  // certificate. The handshake fails and counts as an endpoint failure, since no answer came.
  other.TLS.Roots = ca.PoolPtr();
  auto r = FetchBundle({}, httpclient::Client(other), ep.URL("/bundle", "localhost"), "example.test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBundleEndpoint)) << r.error().message();
}

}  // namespace
}  // namespace mervok::spire
