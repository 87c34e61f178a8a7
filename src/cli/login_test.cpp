// The login command's choices of configuration and its messages, against the OpenBao stand-in in its own
// simple sign-in (the issuer's flows run end to end in tests/e2e).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "cli/testenv.h"
#include "config/config.h"
#include "machine/machine.h"
#include "devkit/ports.h"
#include "standin/bao_server.h"
#include "testutil/ca.h"

namespace mervok::cli {
namespace {

// Runs the login command in-process against a local OpenBao server and checks its exit code, its
// exact output and what it leaves on disk. A test calls start first: it brings up the server and
// points the command's HTTP client and browser hook at it. The test then writes config.json,
// dispatches the command, and compares its output, the URLs it tried to open and the requests the
// server recorded. The browser is played by threads that fetch each URL, and TearDown joins them.
struct LoginCommandTest : CommandTest {
  testutil::CA web{std::chrono::system_clock::now(), "web root"};
  std::shared_ptr<const devkit::CA> machine_ca =
      std::make_shared<const testutil::CA>(std::chrono::system_clock::now(), "machine CA");
  // Chosen before the server starts, because the same string goes into the server's allowed
  // redirects and into bao_callback in config.json, and the two must agree.
  std::string redirect = "http://localhost:" + std::to_string(devkit::FreeLoopbackPort()) + "/oidc/callback";
  std::unique_ptr<standin::BaoServer> bao;
  std::vector<std::thread> browsers;
  std::vector<std::string> opened;

  void start(const std::string& trust_domain) {
    standin::BaoOptions o;
    testutil::CertTemplate t;
    t.IPs = {"127.0.0.1"};
    o.Cert = std::make_shared<const tlsutil::Certificate>(web.Issue(t));
    o.MachineCA = machine_ca;
    o.TrustDomain = trust_domain;
    o.AllowedRedirects = {redirect};
    auto s = standin::BaoServer::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    bao = std::move(*s);
    httpclient::Options h;
    h.TLS.Roots = web.PoolPtr();
    env_.HTTP = httpclient::Client(h);
    // The command calls this in the middle of its sign-in and goes on only once it returns, so the
    // fetch runs on a thread of its own. That thread holds copies of h and url, since start has
    // returned by then.
    env_.OpenBrowser = [this, h](const std::string& url) -> base::Result<void> {
      opened.push_back(url);
      browsers.emplace_back([h, url] { (void)httpclient::Client(h).Get({}, url); });
      return base::Ok();
    };
  }
  void TearDown() override {
    // Destroying a std::thread that is still joinable ends the process, so this must run before
    // the vector goes.
    for (auto& b : browsers) b.join();
  }
  // config.json naming the stand-in and the callback.
  std::string configFor(const std::string& extra) const {
    // `extra` is pasted in front of "endpoints", so it must be empty or end with a comma:
    // "network":"a.test", gives {"network":"a.test","endpoints":{...}}. Call start first, as the
    // URL comes from bao.
    return R"({)" + extra + R"("endpoints":{"openbao":")" + bao->URL() + R"(","bao_callback":")" + redirect + R"("}})";
  }
};

TEST_F(LoginCommandTest, TwoNetworksOrABadConfigurationContactNothing) {
  start("example.test");
  // The argument count is checked before config.json is read, and a usage error exits with 2 where
  // the failures below exit with 1.
  EXPECT_EQ(dispatch({"login", "a", "b"}), 2);
  EXPECT_EQ(err_.str(), "mervok login: at most one NETWORK\n\n" + helpOf("login"));
  testutil::WriteAll(env_.Paths.ConfigFile(), configFor(R"("network":"example.test","account":"Acme",)"));
  EXPECT_EQ(dispatch({"login"}), 1);
  EXPECT_EQ(err_.str(), "mervok login: config: account \"Acme\": lower-case letters, digits and dashes, at most 63\n");
  // The flag replaces the file's bad "Acme", which leaves the network as the one thing to complain
  // about.
  EXPECT_EQ(dispatch({"login", "--account", "acme", "https://example.test"}), 1);
  EXPECT_EQ(err_.str(), "mervok login: config: network \"https://example.test\" is not a domain\n");
  EXPECT_TRUE(bao->Requests().empty());
  EXPECT_TRUE(opened.empty());
}

TEST_F(LoginCommandTest, ANetworkArgumentSwitchesTheNetworkAndIsSavedWithTheFlags) {
  start("other.test");
  const std::string socket_elsewhere = (dir_.path() / "elsewhere.sock").string();
  // A socket that accepts and never answers: were the reload sent there, it would not end in "Next:".
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_elsewhere.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  vars_["MERVOK_SOCKET"] = socket_elsewhere;

  // The tenant has no flag below, so t1 must survive from the file, while the argument replaces
  // example.test.
  testutil::WriteAll(env_.Paths.ConfigFile(), configFor(R"("network":"example.test","tenant":"t1",)"));
  ASSERT_EQ(dispatch({"login", "--account", "acme", "--machine", "m1", "--no-attest", "other.test"}), 0) << err_.str();
  ::close(fd);
  EXPECT_EQ(err_.str(), "Person sign-in skipped: no client id for other.test (pass --client-id once).\n"
                        "Joining machine \"m1\" to account \"acme\" (OpenBao sign-in, passkey)...\n"
                        "Open this URL to continue:\n  " + opened.at(0) + "\n");
  EXPECT_TRUE(opened[0].starts_with(bao->URL() + "/ui/authorize?client_id=openbao&")) << opened[0];
  const auto cred = machine::Load(env_.Paths.MachineDir());
  ASSERT_TRUE(cred) << cred.error().message();
  // The person p1 comes from the metadata of the OpenBao sign-in, as no person sign-in took place
  // here.
  EXPECT_EQ(out_.str(), "Machine joined: spiffe://other.test/spire/agent/x509pop/account/acme/person/p1/machine/m1 "
                        "(certificate until " + localTime(cred->Expires(), "%Y-%m-%d %H:%M") + ")\n"
                        "Next: `mervok daemon install --now` (or run `mervok daemon`).\n");
  // ca.pem holds the issuing CA once, though OpenBao's chain repeats it.
  EXPECT_EQ(testutil::ReadAll(env_.Paths.MachineDir() + "/ca.pem"), tlsutil::CertPEM(machine_ca->cert().get()) + "\n");
  auto stored = config::Load(env_.Paths);
  ASSERT_TRUE(stored);
  // Just the two endpoints from the file are expected: the command saves its stored settings, not
  // the effective ones with the default endpoints filled in.
  config::Config want;
  want.Network = "other.test";
  want.Account = "acme";
  want.Tenant = "t1";
  want.Machine = "m1";
  want.Endpoints.OpenBao = bao->URL();
  want.Endpoints.BaoCallback = redirect;
  EXPECT_EQ(config::Marshal(*stored), config::Marshal(want));

  // With --client-id the id is used at once: the person sign-in then fails at the issuer of other.test's
  // defaults, which is not there, before OpenBao is asked, and nothing is saved.
  const std::size_t asked = bao->Requests().size();
  std::string endpoints_issuer = configFor(R"("network":"other.test",)");
  endpoints_issuer.insert(endpoints_issuer.find("\"openbao\""), R"("issuer":"https://127.0.0.1:1",)");
  testutil::WriteAll(env_.Paths.ConfigFile(), endpoints_issuer);
  EXPECT_EQ(dispatch({"login", "--client-id", "mervok-cli", "--account", "other"}), 1);
  EXPECT_TRUE(err_.str().starts_with("mervok login: person sign-in: oidc discovery: Get \"https://127.0.0.1:1/"))
      << err_.str();
  EXPECT_EQ(testutil::ReadAll(env_.Paths.ConfigFile()), endpoints_issuer);
  EXPECT_EQ(bao->Requests().size(), asked);
}

TEST_F(LoginCommandTest, SkipPersonPrintsNoSkippedLineAndAFailedAttestationIsAWarning) {
  start("example.test");
  // A client id is configured, so without --skip-person the person sign-in would run.
  std::string cfg = configFor(R"("network":"example.test","login":{"example.test":{"client":"c1"}},)");
  // With no cached bundle the check fetches one first, so it fails at spire_bundle before it turns
  // to spire_server.
  cfg.insert(cfg.find("\"openbao\""), R"("spire_server":"127.0.0.1:1","spire_bundle":"https://127.0.0.1:1/",)");
  testutil::WriteAll(env_.Paths.ConfigFile(), cfg);
  ASSERT_EQ(dispatch({"login", "--skip-person", "--machine", "m1"}), 0) << err_.str();
  EXPECT_EQ(err_.str().find("Person sign-in skipped"), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("\nwarning: SPIRE attestation check failed: spire: bundle endpoint: Get \"https://127.0.0.1:1/\": "),
            std::string::npos)
      << err_.str();
  // A failed revocation would print its warning after this one, so the ending also shows that none
  // was printed.
  EXPECT_TRUE(err_.str().ends_with("\n  (on the VPN? retry with `mervok status` once the daemon runs)\n")) << err_.str();
  EXPECT_EQ(opened.size(), 1u);
  const auto reqs = bao->Requests();
  ASSERT_FALSE(reqs.empty());
  // The token is revoked after the join returns, which makes this the last request even when
  // attestation failed.
  EXPECT_EQ(reqs.back().Path, "/v1/auth/token/revoke-self");
  EXPECT_EQ(bao->LiveTokens(), std::vector<std::string>{});
}

}  // namespace
}  // namespace mervok::cli
