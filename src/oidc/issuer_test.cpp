// The sign-ins against the real issuer (oidc-provider), driven through its pages by the scripted browser.
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

#include "oidc/oidc.h"
#include "testutil/ca.h"
#include "testutil/oidc_issuer.h"
#include "testutil/testutil.h"

// Runs discovery, the code flow and the device flow end to end against one issuer shared by the
// whole suite, and checks tokens, claims, error texts and the pages the browser ended on. The
// suite setup makes a temporary directory and a CA and starts the issuer with both. Before each
// test, SetUp builds an HTTP client that accepts that CA and discovers the endpoints into
// provider_. Sign-in tests hand LoopbackLogin or DeviceLogin a callback that runs the scripted
// browser in the person's place, so both ends of one sign-in can be compared.
extern char** environ;

namespace mervok::oidc {
namespace {

const std::string kSignedInPage = "<p>mervok: signed in. You can close this tab.</p>";

class IssuerTest : public ::testing::Test {
 protected:
  // The directory and the CA come first because the issuer is started with both. A failed start
  // returns from here before issuer_ is set, which SetUp then detects.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    ca_ = new testutil::CA(std::chrono::system_clock::now());
    auto issuer = testutil::OidcIssuer::Start(dir_->path(), *ca_);
    ASSERT_TRUE(issuer) << issuer.error().message();
    // Ownership passes to the raw static pointer; TearDownTestSuite deletes it.
    issuer_ = issuer->release();
  }
  // Deletes in reverse order of creation, so the issuer is gone before the CA and the directory it
  // was started with.
  static void TearDownTestSuite() {
    delete issuer_;
    delete ca_;
    delete dir_;
    issuer_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences a null
    // issuer_.
    ASSERT_NE(issuer_, nullptr);
    httpclient::Options o;
    o.TLS.Roots = ca_->PoolPtr();
    http_ = httpclient::Client(o);
    auto p = Discover({}, http_, issuer_->issuer());
    ASSERT_TRUE(p) << p.error().message();
    provider_ = *p;
  }

  // An open function that runs the scripted browser on the URL, with `env` added, and waits for it.
  OpenFunc browser(std::vector<std::string> env = {}) {
    // `env` is captured by copy because the closure outlives this call. The result is Ok however
    // the browser fared, so tests judge the sign-in by its own result and by last_run_.
    return [this, env](const std::string& url) -> base::Result<void> {
      last_run_ = issuer_->RunBrowser(url, env);
      return base::Ok();
    };
  }

  // A limit for a sign-in that goes wrong in a way the test did not foresee, so it fails instead of hanging.
  static base::Ctx bounded() { return base::Ctx().WithTimeout(std::chrono::seconds(60)); }

  static testutil::TempDir* dir_;
  static testutil::CA* ca_;
  static testutil::OidcIssuer* issuer_;
  httpclient::Client http_;
  Provider provider_;
  // The latest run made through browser() or by the unknown-client test; the fixture object is new
  // for each test, so nothing carries over.
  testutil::BrowserRun last_run_;
};
testutil::TempDir* IssuerTest::dir_ = nullptr;
testutil::CA* IssuerTest::ca_ = nullptr;
testutil::OidcIssuer* IssuerTest::issuer_ = nullptr;

TEST_F(IssuerTest, DiscoversTheIssuersEndpoints) {
  EXPECT_EQ(provider_.Issuer, issuer_->issuer());
  EXPECT_EQ(provider_.AuthorizationEndpoint, issuer_->issuer() + "/auth");
  EXPECT_EQ(provider_.TokenEndpoint, issuer_->issuer() + "/token");
  EXPECT_EQ(provider_.DeviceAuthorizationEndpoint, issuer_->issuer() + "/device/auth");
  // With a trailing slash the request and the comparison must still work, and Issuer keeps the
  // document's spelling without the slash.
  auto slash = Discover({}, http_, issuer_->issuer() + "/");
  ASSERT_TRUE(slash) << slash.error().message();
  EXPECT_EQ(slash->Issuer, issuer_->issuer());
}

TEST_F(IssuerTest, DiscoveryRefusesAnIssuerOutsideTheRoots) {
  auto p = Discover({}, httpclient::Client(), issuer_->issuer());  // the system's roots only
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(httpclient::ErrTransport)) << p.error().message();
  // Only the prefix is compared; the rest is the transport's own reason.
  EXPECT_TRUE(p.error().message().starts_with("oidc discovery: Get \"" + issuer_->issuer() +
                                              "/.well-known/openid-configuration\": "))
      << p.error().message();
}

TEST_F(IssuerTest, CodeFlowSignsInThroughTheBrowser) {
  // Taken before the flow starts, so an expiry computed from the later token answer must lie after
  // it.
  const auto before = std::chrono::system_clock::now();
  auto t = LoopbackLogin(bounded(), http_, provider_, issuer_->client_id(), kLoginScopes, browser());
  ASSERT_TRUE(t) << t.error().message() << "\nissuer log:\n" << issuer_->Log();
  EXPECT_EQ(t->Issuer, issuer_->issuer());
  EXPECT_EQ(t->ClientID, "mervok-cli");
  EXPECT_FALSE(t->AccessToken.empty());
  EXPECT_GT(t->Expiry.At, before);
  // The issuer grants offline_access only after an explicit consent prompt, so this sign-in has no refresh token.
  EXPECT_EQ(t->RefreshToken, "");

  auto claims = Claims(t->IDToken);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(StringClaim(*claims, "sub"), "alice");
  EXPECT_EQ(StringClaim(*claims, "email"), "alice@example.test");
  EXPECT_EQ(StringClaim(*claims, "name"), "alice");
  EXPECT_EQ(StringClaim(*claims, "iss"), issuer_->issuer());
  EXPECT_EQ(StringClaim(*claims, "aud"), "mervok-cli");
  // The payload's numbers go through the conversion to double in Claims, so even a whole number of
  // seconds has to arrive as a float.
  EXPECT_TRUE(claims->at("exp").is_number_float());

  // The browser ended on the loopback callback, which told the person so.
  EXPECT_EQ(last_run_.ExitStatus, 0) << last_run_.Error;
  EXPECT_TRUE(last_run_.URL.starts_with("http://127.0.0.1:")) << last_run_.URL;
  EXPECT_NE(last_run_.URL.find("/callback?code="), std::string::npos) << last_run_.URL;
  EXPECT_EQ(last_run_.Status, 200);
  EXPECT_EQ(last_run_.Body, kSignedInPage);

  // The tokens file of this sign-in: mode 0600, no refresh_token member, and it reads back.
  testutil::TempDir home;
  // The fresh directory has no "tokens" subdirectory yet, so this write also covers making it.
  const auto file = home.path() / "tokens" / "net.test.json";
  ASSERT_TRUE(WriteTokens(file, *t));
  EXPECT_EQ(testutil::Mode(file), 0600);
  const std::string text = testutil::ReadAll(file);
  EXPECT_EQ(text.find("refresh_token"), std::string::npos);
  EXPECT_NE(text.find("\"id_token\": \"" + t->IDToken + "\""), std::string::npos);
  // Tokens compares member by member, so this also demands that Expiry survives being formatted
  // and parsed, and that the omitted refresh token reads back as "".
  EXPECT_EQ(ReadTokens(file).value(), *t);
}

TEST_F(IssuerTest, CodeFlowThroughXdgOpenOnPath) {
  // As the login command opens a browser: "xdg-open URL" found on PATH, started and not waited for.
  issuer_->ExportBrowserEnv("carol");
  // A destructor does the cleanup because a failing ASSERT returns from the middle of the test.
  struct Unset {
    ~Unset() { ::unsetenv("MERVOK_BROWSER_LOGIN"); }  // later tests sign in as the default login
  } unset;
  // Declared after `unset`, so it is destroyed first: even on an early return the child is waited
  // for before the environment changes.
  std::jthread reaper;
  auto t = LoopbackLogin(bounded(), http_, provider_, issuer_->client_id(), kLoginScopes,
                         [&](const std::string& url) -> base::Result<void> {
                           const char* argv[] = {"xdg-open", url.c_str(), nullptr};
                           pid_t pid = -1;
                           // posix_spawnp returns the error number instead of setting errno, hence
                           // rc goes into the error. The const_cast only fits its parameter type.
                           const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr,
                                                       const_cast<char* const*>(argv), environ);
                           if (rc != 0) return base::Error::Errno("xdg-open", rc);
                           // Waiting on another thread lets the open function return at once while
                           // the child is still reaped. `pid` is captured by value since the local
                           // ends with the callback.
                           reaper = std::jthread([pid] { ::waitpid(pid, nullptr, 0); });
                           return base::Ok();
                         });
  ASSERT_TRUE(t) << t.error().message();
  auto claims = Claims(t->IDToken);
  ASSERT_TRUE(claims);
  EXPECT_EQ(StringClaim(*claims, "sub"), "carol");
  // Assigning an empty jthread joins the old one, which ends when waitpid returns.
  reaper = {};  // the browser has logged its last page once it ended
  EXPECT_EQ(issuer_->LastBrowserRun().Body, kSignedInPage);
}

TEST_F(IssuerTest, CodeFlowSignsInAsTheLoginTyped) {
  auto t = LoopbackLogin(bounded(), http_, provider_, issuer_->client_id(), {"openid", "email"},
                         browser({"MERVOK_BROWSER_LOGIN=bob"}));
  ASSERT_TRUE(t) << t.error().message();
  auto claims = Claims(t->IDToken);
  ASSERT_TRUE(claims);
  EXPECT_EQ(StringClaim(*claims, "sub"), "bob");
  EXPECT_EQ(StringClaim(*claims, "email"), "bob@example.test");
}

TEST_F(IssuerTest, ADeniedSignInEndsWithTheIssuersError) {
  auto t = LoopbackLogin(bounded(), http_, provider_, issuer_->client_id(), kLoginScopes,
                         browser({"MERVOK_BROWSER_ACTION=deny"}));
  ASSERT_FALSE(t);
  // The text is the "oidc: " prefix, the redirect's error code and its description, joined by ":
  // "; the callback page repeats it with status 400.
  EXPECT_EQ(t.error().message(), "oidc: access_denied: End-User aborted interaction");
  EXPECT_EQ(last_run_.Status, 400);
  EXPECT_EQ(last_run_.Body, "<p>mervok: sign-in failed: oidc: access_denied: End-User aborted interaction</p>");
}

TEST_F(IssuerTest, AnUnknownClientNeverReachesTheCallback) {
  // The issuer shows its own error page; the wait goes on until the caller gives up.
  std::stop_source stop;
  // This Ctx has a stop token and no time limit, so the stop request below is what ends the wait.
  auto t = LoopbackLogin({stop.get_token()}, http_, provider_, "nobody", kLoginScopes,
                         [&](const std::string& url) -> base::Result<void> {
                           last_run_ = issuer_->RunBrowser(url);
                           // Requested after the browser has ended, so last_run_ is already filled
                           // in when the wait is canceled.
                           stop.request_stop();
                           return base::Ok();
                         });
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(base::ErrCanceled)) << t.error().message();
  EXPECT_TRUE(last_run_.URL.starts_with(issuer_->issuer())) << last_run_.URL;
  EXPECT_EQ(last_run_.Status, 400);
}

// Runs the device flow with a browser that confirms the code at the complete verification URI meanwhile.
struct DeviceRun {
  base::Result<Tokens> tokens = base::Error("not run");
  std::vector<std::string> prompt;
  testutil::BrowserRun browser;
};

TEST_F(IssuerTest, DeviceFlowSignsInWhenTheCodeIsConfirmed) {
  for (const std::string action : {"allow", "deny"}) {
    SCOPED_TRACE(action);
    DeviceRun run;
    // Declared after `run`, so it is joined before the `run` its thread writes to is destroyed.
    std::jthread person;
    run.tokens = DeviceLogin(bounded(), http_, provider_, issuer_->client_id(), kLoginScopes,
                             [&](const std::string& uri, const std::string& code, const std::string& complete) {
                               run.prompt = {uri, code, complete};
                               // Polling starts only after the prompt callback returns, so the
                               // browser runs on its own thread. `complete` is copied because the
                               // thread can outlive the callback's parameter.
                               person = std::jthread([&, complete] {
                                 run.browser = issuer_->RunBrowser(complete, {"MERVOK_BROWSER_ACTION=" + action});
                               });
                             });
    // Joins the browser thread; reading run.browser before that would race with its write.
    person = {};
    ASSERT_EQ(run.prompt.size(), 3u);
    EXPECT_EQ(run.prompt[0], issuer_->issuer() + "/device");
    EXPECT_EQ(run.prompt[2], issuer_->issuer() + "/device?user_code=" + run.prompt[1]);
    if (action == "allow") {
      ASSERT_TRUE(run.tokens) << run.tokens.error().message();
      EXPECT_EQ(run.tokens->Issuer, issuer_->issuer());
      EXPECT_EQ(run.tokens->ClientID, "mervok-cli");
      auto claims = Claims(run.tokens->IDToken);
      ASSERT_TRUE(claims);
      EXPECT_EQ(StringClaim(*claims, "sub"), "alice");
      // The device flow sends no nonce, so the ID token carries none.
      EXPECT_EQ(claims->count("nonce"), 0u);
      EXPECT_EQ(run.browser.Status, 200);
      EXPECT_NE(run.browser.Body.find("Sign-in Success"), std::string::npos);
    } else {
      ASSERT_FALSE(run.tokens);
      EXPECT_EQ(run.tokens.error().message(), "oidc: access_denied: End-User aborted interaction");
      EXPECT_EQ(AsOAuthError(run.tokens.error())->Code, "access_denied");
    }
  }
}

TEST_F(IssuerTest, DeviceAuthorizationForAnUnknownClientIsRefused) {
  // The prompt must not be called when no device code was issued; FAIL() reports it if it is.
  auto t = DeviceLogin(bounded(), http_, provider_, "nobody", kLoginScopes, [](auto&&...) { FAIL(); });
  ASSERT_FALSE(t);
  // "<nil>" shows that the body decoded without error but held no device code.
  EXPECT_EQ(t.error().message(), "oidc: device authorization: 401 Unauthorized <nil>");
}

}  // namespace
}  // namespace mervok::oidc
