// `mervok login` and `mervok whoami` as a user runs them: the real OIDC issuer (oidc-provider) with the
// scripted browser as xdg-open, the OpenBao stand-in signing in through that issuer, the SPIRE and registrar
// stand-ins and a real nats-server, from a home where the machine has not joined yet.
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "config/config.h"
#include "daemon/world_test.h"
#include "devkit/ca.h"
#include "e2e/proc.h"
#include "httpclient/httpclient.h"
#include "json/json.h"
#include "machine/machine.h"
#include "oidc/oidc.h"
#include "spiffe/bundle.h"
#include "devkit/ports.h"
#include "standin/bao_server.h"
#include "testutil/oidc_issuer.h"
#include "tlsutil/tlsutil.h"

namespace mervok {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Args;
using e2e::mervok;
using e2e::Proc;
using e2e::Ran;

// The SPIRE bundle endpoint: the SPIRE stand-in's bundle over HTTPS.
class BundleEndpoint {
 public:
  // Binds before the thread starts, so the port is known when the constructor returns and URL()
  // can be used at once. The certificate and key go through files in `dir` because the server
  // takes paths.
  BundleEndpoint(const fs::path& dir, const testutil::CA& web, std::string document) {
    testutil::CertTemplate t;
    // The clients connect to a literal address, so the certificate must carry it as an IP name; a
    // DNS name would fail the host check.
    t.IPs = {"127.0.0.1"};
    const auto cert = web.Issue(t);
    testutil::WriteCertsPEM(dir / "bundle.pem", cert.Chain);
    testutil::WriteKeyPEM(dir / "bundle.key", cert.Key.get());
    svr_ = std::make_unique<httplib::SSLServer>((dir / "bundle.pem").c_str(), (dir / "bundle.key").c_str());
    svr_->Get("/", [doc = std::move(document)](const httplib::Request&, httplib::Response& res) {
      res.set_content(doc, "application/json");
    });
    port_ = svr_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
  }
  // stop() has no effect on a server that does not listen yet, and join() would then wait for
  // good. So the destructor first yields until the thread has reached its accept loop.
  ~BundleEndpoint() {
    while (thread_.joinable() && !svr_->is_running()) std::this_thread::yield();
    svr_->stop();
    thread_.join();
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::unique_ptr<httplib::SSLServer> svr_;
  int port_ = 0;
  std::thread thread_;
};

// Each test gets its own servers and home directory. Members are destroyed in reverse order: the
// bundle endpoint, OpenBao and the issuer go before `w_`, whose directory holds their files.
class LoginTest : public ::testing::Test {
 protected:
  // The order follows what each part needs: the redirect address first, then the issuer that
  // registers it, then OpenBao, which needs the issuer's URL, and last the configuration naming
  // them all.
  void SetUp() override {
    ASSERT_NE(std::string(e2e::binary()), "") << "MERVOK_BINARY is not set";
    auto made = daemon::World::Make(true, false);
    ASSERT_TRUE(made) << made.error().message();
    w_ = std::move(*made);
    const fs::path root = w_->dir.path();
    // One address has to agree in three places: the client registered at the issuer, the redirects
    // OpenBao allows, and `bao_callback` in config.json. It is therefore chosen before either
    // server starts.
    redirect_ = "http://localhost:" + std::to_string(devkit::FreeLoopbackPort()) + "/oidc/callback";

    testutil::OidcIssuerOptions io;
    // OpenBao is itself a client of the issuer. The id and secret here must equal `bo.ClientID`
    // and `bo.ClientSecret` below, or its code exchange would be refused.
    io.ExtraClients = {json::Marshal(json::Value{{"client_id", "openbao"},
                                                  {"client_secret", "openbao-test-secret"},
                                                  {"redirect_uris", {redirect_}},
                                                  {"response_types", {"code"}},
                                                  {"grant_types", {"authorization_code"}}})};
    fs::create_directories(root / "issuer");
    auto issuer = testutil::OidcIssuer::Start(root / "issuer", web_, io);
    ASSERT_TRUE(issuer) << issuer.error().message();
    issuer_ = std::move(*issuer);

    standin::BaoOptions bo;
    testutil::CertTemplate t;
    t.IPs = {"127.0.0.1"};
    bo.Cert = std::make_shared<const tlsutil::Certificate>(web_.Issue(t));
    // The world's own machine CA signs the join, so the ca.pem a login leaves can be compared with
    // it.
    bo.MachineCA = std::make_shared<const devkit::CA>(w_->bed.MachineCA);
    bo.TrustDomain = daemon::World::kTrustDomain;
    bo.AllowedRedirects = {redirect_};
    bo.Issuer = issuer_->issuer();
    bo.ClientID = "openbao";
    bo.ClientSecret = "openbao-test-secret";
    // OpenBao calls the issuer over HTTPS, and the issuer is set up with the test's own web root,
    // which no system pool holds. The client gets that root explicitly.
    httpclient::Options h;
    h.TLS.Roots = web_.PoolPtr();
    bo.IssuerHTTP = httpclient::Client(h);
    auto bao = standin::BaoServer::Start(std::move(bo));
    ASSERT_TRUE(bao) << bao.error().message();
    bao_ = std::move(*bao);

    auto doc = spiffe::MarshalBundle(*w_->bed.Server->Bundle());
    ASSERT_TRUE(doc);
    bundle_ = std::make_unique<BundleEndpoint>(root, web_, *doc);

    // Account, tenant, machine and client id are left out on purpose: they come from the command
    // line, so finding them in config.json after a login shows that the join stored them.
    const auto& e = w_->cfg.Endpoints;
    config_ = json::MarshalIndent(json::Value{
                  {"network", daemon::World::kTrustDomain},
                  {"endpoints",
                   {{"issuer", issuer_->issuer()}, {"openbao", bao_->URL()}, {"bao_callback", redirect_},
                    {"spire_server", e.SpireServer}, {"spire_bundle", bundle_->URL()}, {"nats", e.NATS},
                    {"registrar", e.Registrar}}}}) +
              "\n";
    // The exact text stays in `config_`, so a failed login can be checked byte for byte for having
    // changed nothing.
    testutil::WriteAll(w_->paths.ConfigFile(), config_, 0600);

    // This is the whole environment, nothing is inherited. The peers' bin directory comes first in
    // PATH so that its programs win over the system's, and SSL_CERT_FILE gives the program the
    // root for the test's HTTPS servers.
    env_ = {"HOME=" + root.string(),
            "PATH=" + (testutil::PeersDir() / "bin").string() + ":/usr/bin:/bin",
            "XDG_CONFIG_HOME=" + (root / "cfg").string(),
            "XDG_STATE_HOME=" + (root / "state").string(),
            "XDG_RUNTIME_DIR=" + (root / "run").string(),
            "SSL_CERT_FILE=" + issuer_->CAFile().string()};
    // The browser started by the program inherits these and signs in as p1, which is where the
    // person in `kAgent` comes from.
    for (auto& v : issuer_->BrowserEnv("p1")) env_.push_back(v);
  }

  // Waits for the program to end, so it suits only logins that need no help from the test; the
  // others use Proc.
  Ran run(const Args& args) { return mervok(w_->dir, args, env_); }
  // For the standard output of a Proc. It differs from the cmd.out that run() empties on each
  // call, so the two can be used side by side.
  std::string out() const { return (w_->dir.path() / "proc.out").string(); }
  // The token handed out by the sign-in, and whether the last request revoked it.
  void expectRevoked() {
    const auto reqs = bao_->Requests();
    // back() on an empty list is undefined. The assertion leaves only this helper, not the test
    // that called it.
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().Path, "/v1/auth/token/revoke-self");
    EXPECT_TRUE(reqs.back().Token.starts_with("s.")) << reqs.back().Token;
    EXPECT_EQ(bao_->LiveTokens(), std::vector<std::string>{});
  }
  int browserRuns() const {
    // The log gains one line per run, so newlines are counted. Runs the test starts through
    // RunBrowser count as well as those of the program.
    const std::string log = testutil::ReadAll(issuer_->BrowserLog());
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

  testutil::CA web_{std::chrono::system_clock::now(), "web root"};
  std::unique_ptr<daemon::World> w_;
  std::unique_ptr<testutil::OidcIssuer> issuer_;
  std::unique_ptr<standin::BaoServer> bao_;
  std::unique_ptr<BundleEndpoint> bundle_;
  std::string redirect_, config_;
  Args env_;
};

const std::string kAgent = "spiffe://example.test/spire/agent/x509pop/account/acme/person/p1/machine/m1";

TEST_F(LoginTest, JoinsFromAnEmptyHomeAndTheDaemonAttestsWithIt) {
  const Ran login = run({"login", "--client-id", "mervok-cli", "--account", "acme", "--tenant", "acme", "--machine", "m1"});
  ASSERT_EQ(login.code, 0) << login.err << issuer_->Log();
  // regex_match needs the whole output to fit, so an extra or missing line fails too. Only the
  // times are left open.
  const std::regex want_out(
      "Signed in as p1@example\\.test\n"
      "Machine joined: " + kAgent + " \\(certificate until \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\\)\n"
      "Agent SVID: " + kAgent + " \\(until \\d\\d:\\d\\d\\)\n"
      "SPIRE attested this machine\\.\n"
      "Next: `mervok daemon install --now` \\(or run `mervok daemon`\\)\\.\n");
  EXPECT_TRUE(std::regex_match(login.out, want_out)) << login.out;
  const std::regex want_err(
      "Open this URL to continue:\n  " + std::regex_replace(issuer_->issuer(), std::regex("\\."), "\\.") + "/auth\\?client_id=mervok-cli&[^\n]*\n"
      "Joining machine \"m1\" to account \"acme\" \\(OpenBao sign-in, passkey\\)\\.\\.\\.\n"
      "Open this URL to continue:\n  [^\n]*/auth\\?client_id=openbao&[^\n]*\n");
  EXPECT_TRUE(std::regex_match(login.err, want_err)) << login.err;
  EXPECT_EQ(browserRuns(), 2);
  expectRevoked();

  // What it left: the tokens, the machine directory, config.json with the join's settings, the bundle.
  const auto& p = w_->paths;
  EXPECT_EQ(testutil::Mode(p.TokenFile("example.test")), 0600);
  auto tokens = oidc::ReadTokens(p.TokenFile("example.test"));
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_EQ(tokens->ClientID, "mervok-cli");
  EXPECT_EQ(tokens->Issuer, issuer_->issuer());
  EXPECT_EQ(testutil::Mode(p.MachineDir()), 0700);
  // The list is exact, so a leftover temporary file would fail here.
  EXPECT_EQ(testutil::Names(p.MachineDir()), (std::vector<std::string>{"ca.pem", "cert.pem", "key.pem"}));
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) EXPECT_EQ(testutil::Mode(p.MachineDir() + "/" + f), 0600) << f;
  EXPECT_EQ(testutil::ReadAll(p.MachineDir() + "/ca.pem"), tlsutil::CertPEM(w_->bed.MachineCA.cert().get()) + "\n");
  auto cred = machine::Load(p.MachineDir());
  ASSERT_TRUE(cred) << cred.error().message();
  // The names are read back from the stored credential, which shows that account, person and
  // machine all reached it.
  EXPECT_EQ(cred->Names.AgentID(), kAgent);
  auto stored = config::Load(p);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Network, "example.test");
  EXPECT_EQ(stored->Account, "acme");
  EXPECT_EQ(stored->Tenant, "acme");
  EXPECT_EQ(stored->Machine, "m1");
  EXPECT_EQ(stored->ClientID(), "mervok-cli");
  EXPECT_EQ(stored->Endpoints.OpenBao, bao_->URL());
  EXPECT_EQ(stored->Identity, config::Identity{});
  EXPECT_TRUE(fs::exists(p.BundleFile()));

  const Ran who = run({"whoami"});
  ASSERT_EQ(who.code, 0) << who.err;
  // The time left is that of a 168-hour certificate. Once a second has passed it reads, say,
  // 167h59m58s, hence 167 or 168. The pattern ends at the agent line, as no daemon runs yet to add
  // its own.
  const std::regex want_who("network:  example\\.test\nperson:   p1@example\\.test \\(p1\\)\naccount:  acme\n"
                            "machine:  m1, certificate until [^\n]* \\(in 16[78]h[0-9m]+s\\)\nagent:    " +
                            kAgent + "\n");
  EXPECT_TRUE(std::regex_match(who.out, want_who)) << who.out;

  // A daemon started now attests with that credential, gets its /cli entry and connects to NATS.
  Proc d({"daemon"}, env_);
  ASSERT_TRUE(d.started());
  // The commands below ask the daemon, so they wait until it is up and connected.
  ASSERT_TRUE(d.WaitFor("msg=\"nats connected\"")) << d.Stderr();
  const Ran status = run({"status"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("\nagent:     " + kAgent + " until "), std::string::npos) << status.out;
  const Ran who2 = run({"whoami"});
  ASSERT_EQ(who2.code, 0) << who2.err;
  EXPECT_TRUE(who2.out.ends_with("\ndaemon:   " + w_->cli_id + "\n")) << who2.out;

  // A second login tells the running daemon, which attests anew.
  const Ran again = run({"login", "--skip-person", "--no-attest"});
  ASSERT_EQ(again.code, 0) << again.err;
  // With --skip-person no "Signed in" line comes first, and with --no-attest no SVID line comes
  // between the join and the reload.
  EXPECT_TRUE(again.out.starts_with("Machine joined: " + kAgent + " (certificate until ")) << again.out;
  EXPECT_TRUE(again.out.ends_with(")\nThe running daemon reloaded.\n")) << again.out;
  EXPECT_EQ(again.err.find("Person sign-in skipped"), std::string::npos) << again.err;
  // WaitFor counts in everything read so far, including the attestation at startup. Asking for two
  // therefore waits for the one after the reload.
  ASSERT_TRUE(d.WaitFor("msg=attested", 30s, 2)) << d.Stderr();  // with the new certificate
  d.Signal(SIGTERM);
  // A daemon that died of the signal would give 128+15=143, so 0 means it shut down by itself.
  EXPECT_EQ(d.Wait(), 0);
}

TEST_F(LoginTest, DeviceCodeForThePersonAndTheBrowserForTheMachine) {
  // Started as a Proc because the test has to act while the login waits for its code to be
  // entered.
  Proc login({"login", "--device", "--client-id", "mervok-cli", "--account", "acme", "--machine", "m1",
              "--no-attest"},
             env_, out());
  ASSERT_TRUE(login.WaitFor(" and enter the code ")) << login.Stderr();
  // The phrase may arrive before the code that follows it. The prompt is the first line, so the
  // first newline means the code is complete.
  ASSERT_TRUE(login.WaitFor("\n")) << login.Stderr();
  std::smatch m;
  const std::string err = login.Stderr();
  // The matches point into the searched string, so they are taken from the copy `err`: the
  // program's own buffer may move as more is read.
  ASSERT_TRUE(std::regex_search(err, m, std::regex("^On any device, open (https://\\S+) and enter the code (\\S+)\n")))
      << err;
  // On the other device another person signs in: the join goes on, with OpenBao's person.
  const auto run = issuer_->RunBrowser(m[1].str() + "?user_code=" + m[2].str());
  EXPECT_EQ(run.ExitStatus, 0) << run.Error << run.Body;
  EXPECT_EQ(login.Wait(), 0) << login.Stderr();
  EXPECT_NE(login.Stderr().find("\nOpen this URL to continue:\n  " + issuer_->issuer() + "/auth?client_id=openbao&"),
            std::string::npos)
      << login.Stderr();
  // The person's sign-in is alice's, yet the agent id still says p1: the machine's person is taken
  // from OpenBao's sign-in, and the mismatch only warns.
  EXPECT_TRUE(testutil::ReadAll(out()).starts_with("Signed in as alice@example.test\nMachine joined: " + kAgent))
      << testutil::ReadAll(out());
  EXPECT_NE(login.Stderr().find("\nwarning: the two sign-ins name different persons (alice, p1)\n"), std::string::npos)
      << login.Stderr();
  EXPECT_EQ(browserRuns(), 2);  // the device page by the test, OpenBao's sign-in by the program
  expectRevoked();
}

TEST_F(LoginTest, NoBrowserPrintsBothURLsAndStartsNone) {
  Proc login({"login", "--no-browser", "--client-id", "mervok-cli", "--account", "acme", "--machine", "m1",
              "--no-attest"},
             env_, out());
  // The order is fixed: the program asks for the second sign-in only after the first has been
  // completed.
  for (const std::string client : {"mervok-cli", "openbao"}) {
    SCOPED_TRACE(client);
    const std::string head = "Open this URL to continue:\n  ";
    // Standard error is read only inside WaitFor, so the second prompt cannot lie before this
    // mark. Searching from here keeps the second round from finding the first URL again.
    const std::size_t from = login.Stderr().size();
    ASSERT_TRUE(login.WaitFor(head + issuer_->issuer() + "/auth?client_id=" + client + "&")) << login.Stderr();
    ASSERT_TRUE(login.WaitFor("\n", 5s)) << login.Stderr();
    const std::string text = login.Stderr().substr(login.Stderr().find(head, from) + head.size());
    const std::string url = text.substr(0, text.find('\n'));
    const auto b = issuer_->RunBrowser(url);
    EXPECT_EQ(b.ExitStatus, 0) << b.Error << b.Body;
    // The page comes from the program's own callback, so this shows that the redirect reached it
    // in both sign-ins.
    EXPECT_EQ(b.Body, "<p>mervok: signed in. You can close this tab.</p>");
  }
  EXPECT_EQ(login.Wait(), 0) << login.Stderr();
  EXPECT_EQ(browserRuns(), 2);  // both by the test
  EXPECT_EQ(login.Stderr().find("could not open a browser"), std::string::npos);
  expectRevoked();
}

TEST_F(LoginTest, SIGINTWhileOpenBaoSignsStillRevokesTheToken) {
  standin::BaoFault hold;
  hold.HoldSign = true;
  // Set before the program starts, so that the signing request is sure to be held.
  bao_->SetFault(hold);
  Proc login({"login", "--skip-person", "--account", "acme", "--machine", "m1"}, env_, out());
  // Once the request has arrived the program holds a token and waits for the certificate, which is
  // the moment the signal has to hit.
  ASSERT_TRUE(bao_->WaitForRequest("/v1/machines/sign/acme", 30s)) << login.Stderr();
  login.Signal(SIGINT);
  // Death by SIGINT would be reported as 128+2=130. A 1 means the program caught the signal and
  // went on to clean up.
  EXPECT_EQ(login.Wait(), 1);
  EXPECT_TRUE(login.Stderr().ends_with("mervok login: signing the machine certificate: openbao: Post \"" + bao_->URL() +
                                       "/v1/machines/sign/acme\": context canceled\n"))
      << login.Stderr();
  // The revocation has to go out even though the signal cancelled the signing request.
  expectRevoked();
  EXPECT_EQ(testutil::ReadAll(w_->paths.ConfigFile()), config_);
  EXPECT_FALSE(fs::exists(w_->paths.MachineDir()));
}

TEST_F(LoginTest, ARefusalLeavesTheConfigurationAsItWasAndRevokesTheToken) {
  struct Case {
    std::string name;
    standin::BaoFault fault;
    std::string want;
  };
  // Builds a fault in which OpenBao signs the person in but answers the signing request with this
  // status and these errors.
  auto refused = [](int status, std::vector<std::string> errors) {
    standin::BaoFault f;
    f.SignStatus = status;
    f.SignErrors = std::move(errors);
    return f;
  };
  standin::BaoFault no_person, bad_person;
  no_person.NoPerson = true;
  // The person id becomes a part of the SPIFFE path, where a space or "/../" would name something
  // else, so it must be refused and not cleaned up.
  bad_person.Person = "p 1/../x";
  // `want` is the message after "mervok login: ". Several errors are joined with "; ", and with
  // none the text ends right after "500: ".
  const Case cases[] = {
      {"403", refused(403, {"permission denied"}), "signing the machine certificate: openbao: 403: permission denied"},
      {"400", refused(400, {"unknown role", "csr rejected"}),
       "signing the machine certificate: openbao: 400: unknown role; csr rejected"},
      {"500", refused(500, {}), "signing the machine certificate: openbao: 500: "},
      {"no person", no_person, "openbao gave no usable person id (metadata.person=\"\")"},
      {"bad person", bad_person, "openbao gave no usable person id (metadata.person=\"p 1/../x\")"},
  };
  // All cases share one home and one OpenBao, so each relies on the one before having left no
  // machine directory, no changed configuration and no live token.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bao_->SetFault(c.fault);
    const Ran r = run({"login", "--client-id", "mervok-cli", "--account", "acme", "--machine", "m1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.ends_with("\nmervok login: " + c.want + "\n")) << r.err;
    EXPECT_EQ(testutil::ReadAll(w_->paths.ConfigFile()), config_);
    EXPECT_FALSE(fs::exists(w_->paths.MachineDir()));
    // This holds for the two person cases as well: the token was already handed out when the
    // program rejected the id.
    expectRevoked();
  }
}

}  // namespace
}  // namespace mervok
