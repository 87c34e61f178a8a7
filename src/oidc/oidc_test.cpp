/*
 * Exercises the OIDC client over real HTTP on the loopback interface: discovery, the device flow,
 * the code flow, and the handling of claims, PKCE pairs and stored tokens. A network test queues
 * answers on a StandIn, calls the client with endpoints that point there, then checks the result
 * and the requests that were recorded. The answers must be queued before the call that fetches
 * them, because a path without any gives 404. FakeClock takes the place of waiting between device
 * polls, so a minute of polling costs no real time. CodeFlow plays the browser and builds the
 * token answer only once it has seen the nonce in the authorization URL.
 */
#include "oidc/oidc.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "testutil/httplib_tsan.h"
#include "testutil/testutil.h"

namespace mervok::oidc {
namespace {

using namespace std::chrono_literals;

// A stand-in peer on 127.0.0.1: each request to a path gets the next of the answers queued for it (the last one
// repeats), and every request is recorded.
class StandIn {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  struct Seen {
    std::string method, path, content_type, accept, body;
  };

  StandIn() {
    // One request per connection, so no idle kept-alive connection holds a server worker while the
    // destructor waits for the server to end.
    svr_.set_keep_alive_max_count(1);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's own threads while the test thread calls Queue and Requests,
      // so the whole answer is chosen under the lock.
      std::lock_guard l(mu_);
      // Recorded before the answer is looked up, so a request that ends in 404 still shows up in
      // Requests().
      seen_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.get_header_value("Accept"),
                       req.body});
      // A path that was never queued gets an empty queue here, which leads to the 404 just below.
      auto& q = answers_[req.path];
      if (q.empty()) {
        res.status = 404;
        return;
      }
      // This has to be a copy, since pop_front would destroy the element a reference points to.
      // With {pending, pending, tokens} queued, the first two requests get pending, and the third
      // and any later one get tokens, as the last element is never popped.
      const Answer a = q.front();
      if (q.size() > 1) q.pop_front();
      res.status = a.status;
      res.set_content(a.body, "application/json");
    };
    svr_.Get(".*", handle);
    svr_.Post(".*", handle);
    // The port is bound before the thread starts, so URL() already works when the constructor
    // returns.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // The loop after this line waits until the server is running. Without it the destructor of a
    // very short test could call stop() before listening has begun.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::yield();
  }
  ~StandIn() {
    // stop() is what makes listen_after_bind return. It must come before join(), which would
    // otherwise block for good.
    svr_.stop();
    thread_.join();
  }

  // Without a path this is the issuer with no trailing slash, and URL("/") is the same issuer with
  // one.
  std::string URL(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Replaces whatever is left for the path instead of adding to it, so a test can reuse one peer
  // for many cases.
  void Queue(const std::string& path, std::vector<Answer> answers) {
    std::lock_guard l(mu_);
    answers_[path] = std::deque<Answer>(answers.begin(), answers.end());
  }
  // Returns a copy made under the lock, which the caller can walk through while the server goes on
  // recording.
  std::vector<Seen> Requests() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  // A Provider whose endpoints are this server's /auth, /token and /device.
  Provider Endpoints() const { return {URL(), URL("/auth"), URL("/token"), URL("/device")}; }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  // Mutable so that Requests(), which is const, can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Answer>> answers_;  // guarded by mu_
  std::vector<Seen> seen_;                                    // guarded by mu_
};

// Puts a payload between a fixed header and a fixed third part. The payload is encoded as given
// and not checked, so a case can pass text that is no JSON.
std::string jwt(const std::string& payload_json) {
  return json::Base64URL(R"({"alg":"none"})") + "." + json::Base64URL(payload_json) + ".sig";
}

// ---- Discovery ----

TEST(Discover, ReadsTheEndpointsAndKeepsTheIssuerAsWritten) {
  StandIn peer;
  // The configured issuer with a trailing slash matches a document issuer without one, and the other way round.
  for (const bool slash_in_config : {true, false}) {
    SCOPED_TRACE(slash_in_config);
    const std::string doc_issuer = slash_in_config ? peer.URL() : peer.URL("/");
    peer.Queue("/.well-known/openid-configuration",
                {{200, R"({"issuer":")" + doc_issuer + R"(","authorization_endpoint":"A","token_endpoint":"T",)"
                       R"("device_authorization_endpoint":"D","jwks_uri":"ignored"})"}});
    auto p = Discover({}, httpclient::Client(), slash_in_config ? peer.URL("/") : peer.URL());
    ASSERT_TRUE(p) << p.error().message();
    // The result carries the document's spelling, not the configured one, in both passes.
    EXPECT_EQ(p->Issuer, doc_issuer);
    EXPECT_EQ(p->AuthorizationEndpoint, "A");
    EXPECT_EQ(p->TokenEndpoint, "T");
    EXPECT_EQ(p->DeviceAuthorizationEndpoint, "D");
  }
  // One trailing slash is cut from the configured issuer: the document is looked for under it.
  EXPECT_EQ(peer.Requests().front().path, "/.well-known/openid-configuration");
}

TEST(Discover, RefusesBadAnswersWithTheirMessages) {
  StandIn peer;
  const std::string iss = peer.URL();
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;
  };
  // The messages also pin the order of the checks. The 500 has an empty body, yet the status is
  // reported and not a JSON error. The foreign issuer comes with both endpoints present, so only
  // the issuer comparison can refuse it. A single trailing slash may differ, but two are a
  // mismatch.
  const Case cases[] = {
      {"not found", 404, "{}", "oidc discovery: 404 Not Found"},
      {"server error", 500, "", "oidc discovery: 500 Internal Server Error"},
      {"other issuer", 200,
       R"({"issuer":"https://evil.test","authorization_endpoint":"A","token_endpoint":"T"})",
       "oidc discovery: issuer \"https://evil.test\", want \"" + iss + "\""},
      {"two slashes", 200, R"({"issuer":")" + iss + R"(//","authorization_endpoint":"A","token_endpoint":"T"})",
       "oidc discovery: issuer \"" + iss + "//\", want \"" + iss + "\""},
      {"no token endpoint", 200, R"({"issuer":")" + iss + R"(","authorization_endpoint":"A"})",
       "oidc discovery: endpoints missing"},
      {"no authorization endpoint", 200, R"({"issuer":")" + iss + R"(","token_endpoint":"T"})",
       "oidc discovery: endpoints missing"},
      {"issuer not a string", 200, R"({"issuer":7})",
       "oidc discovery: json: cannot unmarshal number 7 into issuer of type string"},
      {"array", 200, "[]", "oidc discovery: json: cannot unmarshal array into value of type Provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Queue("/.well-known/openid-configuration", {{c.status, c.body}});
    auto p = Discover({}, httpclient::Client(), iss);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.want);
  }
  // A document that is no JSON at all keeps the parser's error as its cause.
  peer.Queue("/.well-known/openid-configuration", {{200, "<html>"}});
  auto p = Discover({}, httpclient::Client(), iss);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("oidc discovery: json: ")) << p.error().message();
  // The starts_with above leaves the parser's own wording open; here it only matters that its
  // error is still attached.
  ASSERT_NE(p.error().cause(), nullptr);
}

TEST(Discover, WithoutDeviceEndpointDiscoversAndOnlyDeviceLoginFails) {
  StandIn peer;
  peer.Queue("/.well-known/openid-configuration",
              {{200, R"({"issuer":")" + peer.URL() + R"(","authorization_endpoint":"A","token_endpoint":"T"})"}});
  auto p = Discover({}, httpclient::Client(), peer.URL());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->DeviceAuthorizationEndpoint, "");
  // The prompt callback fails the test if it runs: the missing endpoint has to be noticed before
  // the user is shown anything.
  auto t = DeviceLogin({}, httpclient::Client(), *p, "cli", kLoginScopes, [](auto&&...) { FAIL(); });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "oidc: the issuer offers no device authorization");
}

TEST(Discover, TransportFailureIsWrappedAndKeepsItsCause) {
  // Port 0 lets the system pick a free port. Its address is read before the listener is closed,
  // which leaves a URL where a connection is refused.
  auto listener = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::string url = "http://" + listener->Addr();
  *listener = Listener();  // closed: nothing listens there any more
  auto p = Discover({}, httpclient::Client(), url);
  ASSERT_FALSE(p);
  // Is() has to find the transport error underneath the "oidc discovery" wrapping, so callers can
  // tell a network failure from a bad document.
  EXPECT_TRUE(p.error().Is(httpclient::ErrTransport)) << p.error().message();
  EXPECT_TRUE(p.error().message().starts_with("oidc discovery: Get \"" + url + "/.well-known/openid-configuration\": "))
      << p.error().message();
}

// ---- The token exchange, through the device flow's polls ----

// A clock that never waits: each sleep moves the time on and is recorded.
struct FakeClock {
  base::Clock::time_point now = base::Clock::time_point() + 1000h;
  std::vector<base::Clock::duration> sleeps;
  // Both functions hold a pointer to this FakeClock, so it must outlive the DeviceLogin call they
  // are passed to.
  DeviceOptions Clock() {
    return {[this] { return now; },
            [this](const base::Ctx&, base::Clock::duration d) -> base::Result<void> {
              // Moving the time on is as important as recording the sleep: a peer that answers
              // pending forever would otherwise never bring the login to its deadline.
              sleeps.push_back(d);
              now += d;
              return base::Ok();
            }};
  }
};

// The interval of 5 is where the 5s sleeps expected below come from, and expires_in of 600 leaves
// ample time for the few polls made with it.
const std::string kDeviceAnswer =
    R"({"device_code":"DC","user_code":"ABCD-EFGH","verification_uri":"https://i.test/device",)"
    R"("verification_uri_complete":"https://i.test/device?user_code=ABCD-EFGH","expires_in":600,"interval":5})";
// This ID token has no nonce. The device flow accepts that, while the code flow refuses it as a
// mismatch.
const std::string kTokenAnswer = R"({"access_token":"AT","id_token":")" + jwt(R"({"sub":"alice"})") +
                                 R"(","refresh_token":"RT","expires_in":3600,"token_type":"Bearer"})";
// This answer and slow_down both come with status 400, so polling must be steered by the error
// member and not by the status.
const StandIn::Answer kPending{400, R"({"error":"authorization_pending","error_description":"wait"})"};
const StandIn::Answer kSlowDown{400, R"({"error":"slow_down"})"};

TEST(DeviceLogin, PromptsPollsAndReturnsTheTokens) {
  StandIn peer;
  peer.Queue("/device", {{200, kDeviceAnswer}});
  // Two pending answers and then the tokens make three polls in all.
  peer.Queue("/token", {kPending, kPending, {200, kTokenAnswer}});
  FakeClock clock;
  std::vector<std::string> prompted;
  // Expiry is measured on the system clock, which FakeClock does not replace. The test therefore
  // brackets it between two readings, each plus the 3600 seconds of expires_in.
  const auto before = std::chrono::system_clock::now();
  auto t = DeviceLogin(
      {}, httpclient::Client(), peer.Endpoints(), "mervok-cli", kLoginScopes,
      [&](const std::string& uri, const std::string& code, const std::string& complete) {
        prompted = {uri, code, complete};
      },
      clock.Clock());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(prompted, (std::vector<std::string>{"https://i.test/device", "ABCD-EFGH",
                                                "https://i.test/device?user_code=ABCD-EFGH"}));
  // The wait comes before each poll, the first included, so three polls mean three sleeps.
  EXPECT_EQ(clock.sleeps, (std::vector<base::Clock::duration>{5s, 5s, 5s}));
  EXPECT_EQ(t->Issuer, peer.URL());
  EXPECT_EQ(t->ClientID, "mervok-cli");
  EXPECT_EQ(t->AccessToken, "AT");
  EXPECT_EQ(t->RefreshToken, "RT");
  EXPECT_GE(t->Expiry.At, before + 3600s);
  EXPECT_LE(t->Expiry.At, std::chrono::system_clock::now() + 3600s);

  const auto seen = peer.Requests();
  // One device authorization request plus three polls.
  ASSERT_EQ(seen.size(), 4u);
  // Form encoding writes the spaces between scopes as "+", and in the grant type below each colon
  // becomes %3A.
  EXPECT_EQ(seen[0].body, "client_id=mervok-cli&scope=openid+profile+email+offline_access");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].body,
              "client_id=mervok-cli&device_code=DC&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
    EXPECT_EQ(seen[i].content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[i].accept, "application/json");
  }
}

TEST(DeviceLogin, PollingPeriodAndDeadline) {
  struct Case {
    std::string name;
    std::string device_answer;
    std::vector<StandIn::Answer> token_answers;
    // The exact list checks the length of each wait and also how many there were before the login
    // ended.
    std::vector<base::Clock::duration> want_sleeps;
    std::string want_error;  // "" for success
  };
  const std::string no_interval =
      R"({"device_code":"DC","user_code":"U","verification_uri":"V","expires_in":10})";
  // Each slow_down adds five seconds to the period for the rest of the login: 5s, then 10s, then
  // 15s. Without an interval the period is 1s. An expires_in of 10 is raised to a minimum of 60
  // seconds, hence sixty sleeps of 1s before the code counts as expired. An error without a
  // description leaves its message ending in ": ".
  const Case cases[] = {
      {"slow_down twice takes 5s to 15s", kDeviceAnswer, {kSlowDown, kSlowDown, {200, kTokenAnswer}},
       {5s, 10s, 15s}, ""},
      {"no interval polls every second", no_interval, {kPending, {200, kTokenAnswer}}, {1s, 1s}, ""},
      {"expires_in 10 still polls for 60s", no_interval, {kPending}, std::vector<base::Clock::duration>(60, 1s),
       "oidc: device code expired"},
      {"access_denied ends at once", kDeviceAnswer,
       {{400, R"({"error":"access_denied","error_description":"End-User aborted interaction"})"}}, {5s},
       "oidc: access_denied: End-User aborted interaction"},
      {"expired_token ends at once", kDeviceAnswer, {{400, R"({"error":"expired_token"})"}}, {5s},
       "oidc: expired_token: "},
      {"a status failure ends at once", kDeviceAnswer, {{502, "{}"}}, {5s}, "oidc: 502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer per case, so neither queued answers nor recorded requests carry over.
    StandIn peer;
    peer.Queue("/device", {{200, c.device_answer}});
    peer.Queue("/token", c.token_answers);
    FakeClock clock;
    auto t = DeviceLogin({}, httpclient::Client(), peer.Endpoints(), "cli", {"openid"}, [](auto&&...) {},
                         clock.Clock());
    // Checked ahead of the outcome, so failing cases also have to show the right waits.
    EXPECT_EQ(clock.sleeps, c.want_sleeps);
    if (c.want_error.empty()) {
      EXPECT_TRUE(t) << t.error().message();
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.want_error);
    }
  }
}

TEST(DeviceLogin, OAuthErrorsKeepTheirCode) {
  StandIn peer;
  peer.Queue("/device", {{200, kDeviceAnswer}});
  // The description itself contains ": ", so code and description could not be recovered reliably
  // by splitting the message text.
  peer.Queue("/token", {{400, R"({"error":"access_denied","error_description":"no: thanks"})"}});
  FakeClock clock;
  auto t = DeviceLogin({}, httpclient::Client(), peer.Endpoints(), "cli", {"openid"}, [](auto&&...) {},
                       clock.Clock());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrOAuth));
  // The caller's extra layer must not hide the OAuth error: AsOAuthError has to find it below the
  // wrapping.
  const auto wrapped = t.error().Wrap("person sign-in");
  const auto oauth = AsOAuthError(wrapped);
  ASSERT_TRUE(oauth);
  EXPECT_EQ(oauth->Code, "access_denied");
  EXPECT_EQ(oauth->Desc, "no: thanks");
  // The text looks like an OAuth error, but nothing structured is attached, so it is not taken for
  // one.
  EXPECT_FALSE(AsOAuthError(base::Error("oidc: access_denied: no")));
}

TEST(DeviceLogin, RefusedAuthorizationNamesStatusAndCause) {
  struct Case {
    std::string name;
    int status;  // of the answer, with `body`
    std::string body;
    std::string want;
  };
  // The text after the status is the decoding error, or <nil> when the body decoded well. A 200
  // without a device_code is refused too, and the OAuth error in the 401 body does not appear in
  // the message.
  const Case cases[] = {
      {"unknown client", 401, R"({"error":"invalid_client","error_description":"no such client"})",
       "oidc: device authorization: 401 Unauthorized <nil>"},
      {"no device code", 200, R"({"user_code":"U"})", "oidc: device authorization: 200 OK <nil>"},
      {"wrong type", 200, R"({"device_code":"DC","interval":"5"})",
       "oidc: device authorization: 200 OK json: cannot unmarshal string into interval of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn peer;
    peer.Queue("/device", {{c.status, c.body}});
    // A refused authorization has no code to show, so the prompt must stay uncalled. No clock is
    // passed either, as the login ends before its first wait.
    bool prompted = false;
    auto t = DeviceLogin({}, httpclient::Client(), peer.Endpoints(), "cli", {"openid"},
                         [&](auto&&...) { prompted = true; });
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.want);
    EXPECT_FALSE(prompted);
  }
}

TEST(DeviceLogin, StopEndsTheWaitWithTheCtxError) {
  StandIn peer;
  peer.Queue("/device", {{200, kDeviceAnswer}});
  peer.Queue("/token", {kPending});
  // No FakeClock here: its sleep ignores the Ctx and would return normally, so the stop would not
  // be tested.
  std::stop_source stop;
  base::Ctx ctx{stop.get_token()};
  // The prompt is the last moment before the first wait; stopping there must end the wait at once.
  auto t = DeviceLogin(ctx, httpclient::Client(), peer.Endpoints(), "cli", {"openid"},
                       [&](auto&&...) { stop.request_stop(); });
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(base::ErrCanceled));
  EXPECT_EQ(t.error().message(), "context canceled");
  EXPECT_EQ(peer.Requests().size(), 1u);  // no poll was sent
}

TEST(Exchange, TokenEndpointAnswers) {
  struct Case {
    std::string name;
    int status;  // of the answer, with `body`
    std::string body;
    std::string want;
  };
  // These cases fix the precedence. An error member wins whatever the status, then a failing
  // status is reported, and only then is a missing id_token. A body that does not parse gives the
  // status followed by the JSON error, whose wording is left open because the test compares
  // prefixes.
  const Case cases[] = {
      {"oauth error wins over the status", 400, R"({"error":"invalid_grant","error_description":"bad code"})",
       "oidc: invalid_grant: bad code"},
      {"oauth error even with 200", 200, R"({"error":"invalid_grant"})", "oidc: invalid_grant: "},
      {"status without error member", 500, R"({"detail":"x"})", "oidc: 500 Internal Server Error"},
      {"no id token", 200, R"({"access_token":"AT"})", "oidc: token response has no id_token"},
      {"not json", 502, "<html>", "oidc: 502 Bad Gateway: json: "},
      {"expires_in not an integer", 200, R"({"id_token":"x","expires_in":1.5})",
       "oidc: 200 OK: json: cannot unmarshal number 1.5 into expires_in of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn peer;
    peer.Queue("/device", {{200, kDeviceAnswer}});
    peer.Queue("/token", {{c.status, c.body}});
    FakeClock clock;
    auto t = DeviceLogin({}, httpclient::Client(), peer.Endpoints(), "cli", {"openid"}, [](auto&&...) {},
                         clock.Clock());
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().message().starts_with(c.want)) << t.error().message();
    // Only the two invalid_grant cases count as OAuth errors. Status, decoding and missing-token
    // failures must not match ErrOAuth.
    EXPECT_EQ(t.error().Is(ErrOAuth), c.want.starts_with("oidc: invalid_grant"));
  }
}

TEST(Exchange, NoExpiresInMeansTheTimeOfTheAnswer) {
  StandIn peer;
  peer.Queue("/device", {{200, kDeviceAnswer}});
  // An id_token alone is enough for success: access_token, refresh_token and expires_in may all be
  // absent.
  peer.Queue("/token", {{200, R"({"id_token":"h.e.s"})"}});
  FakeClock clock;
  const auto before = std::chrono::system_clock::now();
  auto t = DeviceLogin({}, httpclient::Client(), peer.Endpoints(), "cli", {"openid"}, [](auto&&...) {},
                       clock.Clock());
  ASSERT_TRUE(t) << t.error().message();
  // With nothing added to the time of the answer, the expiry must lie between the reading before
  // the call and the one taken now.
  EXPECT_GE(t->Expiry.At, before);
  EXPECT_LE(t->Expiry.At, std::chrono::system_clock::now());
  EXPECT_EQ(t->RefreshToken, "");
}

// ---- The code flow against a stand-in issuer ----

// The query of a URL (or a form), in order, decoded.
std::vector<std::pair<std::string, std::string>> query(const std::string& url) {
  // Decodes one key or value: "+" becomes a space and "%3A" becomes ":". A "%" with fewer than two
  // characters after it is kept as it stands.
  auto unescape = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        // Skips the two hex digits; the loop's own increment steps past the last of the three
        // characters.
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  const auto q = url.find('?');
  // Without a "?" the whole text is taken as the query, which is how a bare form body can be read.
  std::string_view rest = q == std::string::npos ? std::string_view(url) : std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto item = rest.substr(0, amp);
    const auto eq = item.find('=');
    // Decoding comes after the split at "&" and "=", so an encoded separator inside a value stays
    // part of it. An item without "=" becomes a key with an empty value.
    out.emplace_back(unescape(item.substr(0, eq)), eq == std::string_view::npos ? "" : unescape(item.substr(eq + 1)));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}
// Gives the first match. An absent key and an empty value both come back as "", so presence has to
// be checked on the list of keys.
std::string param(const std::vector<std::pair<std::string, std::string>>& q, const std::string& key) {
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return "";
}

// Signs in on the stand-in: the "browser" reads the authorization URL, has the token endpoint answer with an ID
// token whose payload `claims` makes from the URL's nonce, and comes back to the redirect URI with a code.
struct CodeFlow {
  struct Page {
    int status;
    std::string body;
  };
  StandIn peer;
  // Filled in by the callback during Run, for the test to inspect afterwards.
  std::string auth_url;
  std::vector<Page> pages;
  // Blocks until the whole sign-in is over. token_extra is placed after the id_token and a comma,
  // so it must hold at least one JSON member, without braces.
  base::Result<Tokens> Run(const std::function<std::string(const std::string& nonce)>& claims,
                           const std::string& token_extra = R"("access_token":"AT","expires_in":60)") {
    return LoopbackLogin({}, httpclient::Client(), peer.Endpoints(), "mervok-cli", kLoginScopes,
                         [&](const std::string& url) -> base::Result<void> {
                           auth_url = url;
                           const auto q = query(url);
                           // LoopbackLogin makes the nonce itself, so the answer can't be queued
                           // any earlier. It can't be later either, because the redirect below is
                           // what leads to the token request.
                           peer.Queue("/token", {{200, R"({"id_token":")" + jwt(claims(param(q, "nonce"))) +
                                                           R"(",)" + token_extra + "}"}});
                           // This request runs inside the open callback, so the login must already
                           // be serving its redirect URI while the callback has yet to return.
                           auto r = httpclient::Client().Get(
                               {}, param(q, "redirect_uri") + "?code=THE-CODE&state=" + param(q, "state"));
                           // A failed request only leaves pages empty, and a test that cares about
                           // the page has to check its size.
                           if (r) pages.push_back({r->Status, r->Body});
                           return base::Ok();
                         });
  }
};

TEST(LoopbackLogin, SendsTheAuthorizationRequestAndExchangesTheCode) {
  CodeFlow flow;
  auto t = flow.Run([](const std::string& nonce) { return R"({"sub":"alice","nonce":")" + nonce + R"("})"; });
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Issuer, flow.peer.URL());
  EXPECT_EQ(t->ClientID, "mervok-cli");
  EXPECT_EQ(t->AccessToken, "AT");
  EXPECT_EQ(t->RefreshToken, "");

  // The authorization URL: the endpoint, "?", and the members in ascending key order.
  ASSERT_TRUE(flow.auth_url.starts_with(flow.peer.URL("/auth") + "?client_id=")) << flow.auth_url;
  const auto q = query(flow.auth_url);
  std::vector<std::string> keys;
  for (const auto& [k, v] : q) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method", "nonce",
                                            "redirect_uri", "response_type", "scope", "state"}));
  EXPECT_EQ(param(q, "client_id"), "mervok-cli");
  EXPECT_EQ(param(q, "code_challenge_method"), "S256");
  EXPECT_EQ(param(q, "response_type"), "code");
  EXPECT_EQ(param(q, "scope"), "openid profile email offline_access");
  // At six bits a character, 22 characters are what 16 bytes take in unpadded base64url.
  EXPECT_EQ(param(q, "state").size(), 22u);
  EXPECT_EQ(param(q, "nonce").size(), 22u);
  EXPECT_NE(param(q, "state"), param(q, "nonce"));
  const std::string redirect = param(q, "redirect_uri");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  EXPECT_TRUE(redirect.ends_with("/callback")) << redirect;
  ASSERT_EQ(flow.pages.size(), 1u);
  EXPECT_EQ(flow.pages[0].status, 200);

  // The token request: the same redirect URI, and the verifier whose SHA-256 is the challenge.
  const auto seen = flow.peer.Requests();
  // Just the token request reaches the peer: the callback stands in for the visit to /auth, and
  // the redirect goes to the login's own listener.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/token");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].accept, "application/json");
  // The added "?" makes query() cut at the front, so the whole body is read as the form.
  const auto form = query("?" + seen[0].body);
  keys.clear();
  for (const auto& [k, v] : form) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "code", "code_verifier", "grant_type", "redirect_uri"}));
  EXPECT_EQ(param(form, "grant_type"), "authorization_code");
  EXPECT_EQ(param(form, "code"), "THE-CODE");
  EXPECT_EQ(param(form, "redirect_uri"), redirect);
  const std::string verifier = param(form, "code_verifier");
  // 32 bytes in unpadded base64url take 43 characters, which is also the shortest verifier RFC
  // 7636 allows.
  EXPECT_EQ(verifier.size(), 43u);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Repeats the issuer's side of PKCE: the hash is taken over the verifier's characters as sent,
  // not over the bytes they encode.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  EXPECT_EQ(json::Base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)),
            param(q, "code_challenge"));

  // A second sign-in uses a fresh state, nonce and verifier.
  CodeFlow again;
  // The nonce is the only claim here, and that is enough for the sign-in to succeed.
  ASSERT_TRUE(again.Run([](const std::string& nonce) { return R"({"nonce":")" + nonce + R"("})"; }));
  const auto q2 = query(again.auth_url);
  EXPECT_NE(param(q2, "state"), param(q, "state"));
  EXPECT_NE(param(q2, "nonce"), param(q, "nonce"));
  EXPECT_NE(param(q2, "code_challenge"), param(q, "code_challenge"));
}

TEST(LoopbackLogin, ChecksTheNonceAndTheIDToken) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> claims;
    std::string want;
  };
  // A wrong, a missing and a non-string nonce all end in the same mismatch. A payload that can't
  // be parsed fails earlier, with the error from decoding the token.
  const Case cases[] = {
      {"other nonce", [](const std::string&) { return R"({"nonce":"other"})"; }, "oidc: id token nonce mismatch"},
      {"no nonce", [](const std::string&) { return R"({"sub":"alice"})"; }, "oidc: id token nonce mismatch"},
      {"nonce not a string", [](const std::string&) { return R"({"nonce":5})"; }, "oidc: id token nonce mismatch"},
      {"payload not json", [](const std::string&) { return "nope"; }, "oidc: jwt payload: json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodeFlow flow;
    auto t = flow.Run(c.claims);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().message().starts_with(c.want)) << t.error().message();
  }
}

TEST(LoopbackLogin, OpenFailureEndsTheSignIn) {
  StandIn peer;
  // The callback's error comes back without a prefix, and the sign-in ends there instead of
  // waiting for a redirect that can't arrive.
  auto t = LoopbackLogin({}, httpclient::Client(), peer.Endpoints(), "cli", {"openid"},
                         [](const std::string&) { return base::Error("cannot open"); });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "cannot open");
  EXPECT_TRUE(peer.Requests().empty());
}

// ---- Claims ----

TEST(Claims, DecodesThePayloadWithNumbersAsDoubles) {
  auto c = Claims(jwt(R"({"sub":"alice","email":"a@x.test","exp":1700000000,"n":[1,{"k":2}],"ok":true})"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(StringClaim(*c, "sub"), "alice");
  EXPECT_EQ(StringClaim(*c, "email"), "a@x.test");
  EXPECT_EQ(StringClaim(*c, "exp"), "");  // not a string
  // The type is checked before the value, because get<double>() would convert a stored integer as
  // well and hide the difference. The elements inside "n" show that nested numbers are covered
  // too.
  ASSERT_TRUE(c->at("exp").is_number_float());
  EXPECT_EQ(c->at("exp").get<double>(), 1700000000.0);
  EXPECT_TRUE(c->at("n")[0].is_number_float());
  EXPECT_TRUE(c->at("n")[1]["k"].is_number_float());
  EXPECT_TRUE(c->at("ok").is_boolean());
}

TEST(Claims, RefusesMalformedTokens) {
  struct Case {
    std::string token;
    std::string want;
  };
  // Exactly three parts are needed, so two, four and the empty string are all malformed. Padding
  // is refused as well: in the fourth case the "=" sits at offset 3 of the payload, counted from
  // 0, which is the byte the message names.
  const Case cases[] = {
      {"a.b", "oidc: malformed jwt"},
      {"a.b.c.d", "oidc: malformed jwt"},
      {"", "oidc: malformed jwt"},
      {"a.e30=.c", "oidc: jwt payload: illegal base64 data at input byte 3"},
      {"a." + json::Base64URL("not json") + ".c", "oidc: jwt payload: json: "},
      {"a." + json::Base64URL("[1]") + ".c",
       "oidc: jwt payload: json: cannot unmarshal array into value of type claims map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto r = Claims(c.token);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
  // The third part may be empty as long as its dot is there, and an empty object is a valid set of
  // claims.
  auto empty = Claims("a." + json::Base64URL("{}") + ".");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// ---- PKCE ----

TEST(PKCE, VerifierAndS256ChallengeAreFresh) {
  const auto [v1, c1] = PKCE();
  const auto [v2, c2] = PKCE();
  EXPECT_EQ(v1.size(), 43u);
  EXPECT_EQ(c1.size(), 43u);
  EXPECT_NE(v1, v2);
  EXPECT_NE(c1, c2);
  // Every character is from the URL-safe alphabet, without "=" padding, so the verifier needs no
  // escaping in a form.
  EXPECT_EQ(v1.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

// ---- The tokens file ----

TEST(TokensFile, WritesMembersInOrderWithMode0600AndReadsBack) {
  testutil::TempDir dir;
  // The "tokens" directory does not exist yet, so WriteTokens has to create it, with the mode
  // checked below.
  const auto path = dir.path() / "tokens" / "net.test.json";
  Tokens t{"https://auth.net.test", "mervok-cli", "h.p.s", "AT", "RT", {}};
  // The half second and the +01:00 offset are there to show that the expiry is written back as it
  // was parsed, not turned into UTC or whole seconds.
  auto at = text::ParseRFC3339("2026-12-21T16:30:00.5+01:00");
  ASSERT_TRUE(at);
  t.Expiry = *at;
  ASSERT_TRUE(WriteTokens(path, t));
  // Compared byte for byte: two-space indentation, this member order and no newline at the end.
  EXPECT_EQ(testutil::ReadAll(path), R"({
  "issuer": "https://auth.net.test",
  "client_id": "mervok-cli",
  "id_token": "h.p.s",
  "access_token": "AT",
  "refresh_token": "RT",
  "expiry": "2026-12-21T16:30:00.5+01:00"
})");
  EXPECT_EQ(testutil::Mode(path), 0600);
  EXPECT_EQ(testutil::Mode(dir.path() / "tokens"), 0700);
  // The directory holds the finished file alone, so no temporary file may be left beside it.
  EXPECT_EQ(testutil::Names(dir.path() / "tokens"), std::vector<std::string>{"net.test.json"});
  auto back = ReadTokens(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, t);

  // A new sign-in replaces the file; without a refresh token the member is left out.
  t.RefreshToken = "";
  ASSERT_TRUE(WriteTokens(path, t));
  EXPECT_EQ(testutil::ReadAll(path).find("refresh_token"), std::string::npos);
  EXPECT_EQ(testutil::Mode(path), 0600);
  // The member left out reads back as an empty refresh token, so the round trip still compares
  // equal.
  EXPECT_EQ(ReadTokens(path).value(), t);
}

TEST(TokensFile, ReadFailures) {
  testutil::TempDir dir;
  auto missing = ReadTokens(dir.path() / "none.json");
  ASSERT_FALSE(missing);
  // The system's error code must survive, so that a caller can tell an absent file from a damaged
  // one.
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
  auto wrong = ParseTokens(R"({"id_token": 5})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "json: cannot unmarshal number 5 into id_token of type string");
  EXPECT_FALSE(ParseTokens("{"));

  // Only a regular file that WriteTokens could have made is read.
  const auto fifo = dir.path() / "fifo.json";
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that didn't
  // guard against it would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto good = dir.path() / "good.json";
  // The link's target is a valid tokens file, so the link itself is the only ground for refusing
  // it.
  ASSERT_TRUE(WriteTokens(good, Tokens{"https://auth.net.test", "c", "h.p.s", "AT", "", {}}));
  const auto link = dir.path() / "link.json";
  std::filesystem::create_symlink(good, link);
  const auto large = dir.path() / "large.json";
  // One byte over the limit. The expected message spells the limit out as 262144, so a change to
  // kMaxTokensFileBytes has to be made there too.
  testutil::WriteAll(large, std::string(kMaxTokensFileBytes + 1, ' '));
  const struct {
    std::filesystem::path path;
    std::string message;
  } refused[] = {
      {fifo, fifo.string() + " is not a regular file"},
      {link, link.string() + " is a symbolic link, not a regular file"},
      {large, large.string() + " is larger than 262144 bytes"},
  };
  for (const auto& c : refused) {
    auto r = ReadTokens(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace mervok::oidc
