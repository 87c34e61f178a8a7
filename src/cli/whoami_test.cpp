/*
 * Runs the whoami command through dispatch against files written into the test environment, and
 * compares exit status, standard output and standard error. The fixture writes a configuration
 * naming example.test; a test then adds a sign-in with writeTokens, a machine credential with
 * join, or damaged versions of those files. The cases together show which failures stop the
 * command, which change only its exit status and which merely leave fields out.
 */
#include <gtest/gtest.h>

#include "cli/testenv.h"
#include "machine/machine.h"
#include "oidc/oidc.h"
#include "standin/spire_server.h"
#include "testutil/ca.h"

namespace mervok::cli {
namespace {

// An ID token with these claims (unsigned: whoami verifies nothing).
std::string idToken(const std::string& claims_json) {
  // The last part is a fixed filler that completes the three dot-separated parts; the tests need
  // just the claims in the middle to decode.
  return testutil::Base64URL(R"({"alg":"none"})") + "." + testutil::Base64URL(claims_json) + ".c2ln";
}

// A test starts with a configuration but no tokens and no credential, so it is "not joined" until
// it calls join.
struct WhoamiTest : CommandTest {
  testutil::CA ca{std::chrono::system_clock::now(), "machine CA"};
  // These names go into the certificate, and the expected agent ID is spelled from them:
  // account/acme/person/p1/machine/m1.
  machine::Names names{"example.test", "acme", "p1", "m1"};

  void SetUp() override { testutil::WriteAll(env_.Paths.ConfigFile(), R"({"network":"example.test"})"); }

  // A failing ASSERT returns from this helper alone, so the calling test would carry on after it.
  void writeTokens(const std::string& network, const std::string& claims_json) {
    oidc::Tokens t;
    t.Issuer = "https://auth.example.test";
    t.ClientID = "mervok-cli";
    t.IDToken = idToken(claims_json);
    t.AccessToken = "at";
    ASSERT_TRUE(oidc::WriteTokens(env_.Paths.TokenFile(network), t));
  }
  void join() {
    const auto cred = standin::MachineCredential(ca, names);
    ASSERT_TRUE(cred) << cred.error().message();
    ASSERT_TRUE(machine::Save(env_.Paths.MachineDir(), cred->Key.get(), testutil::CertsPEM(cred->Chain),
                              testutil::CertsPEM({ca.cert()})));
  }
};

TEST_F(WhoamiTest, ShowsThePersonTheMachineAndItsAgent) {
  // The token's person, u-17, differs from the certificate's p1, so the output shows which source
  // was used.
  writeTokens("example.test", R"({"sub":"u-17","email":"ann@example.test","name":"Ann","exp":1900000000.5})");
  join();
  ASSERT_EQ(dispatch({"whoami"}), 0) << err_.str();
  // The expiry is read back from the saved credential because the test does not fix the
  // certificate's end date itself.
  const auto cred = machine::Load(env_.Paths.MachineDir());
  ASSERT_TRUE(cred);
  EXPECT_EQ(out_.str(), "network:  example.test\n"
                        "person:   ann@example.test (u-17)\n"
                        "account:  acme\n"
                        "machine:  m1, certificate until " +
                            until(text::Local(cred->Expires())) +
                            "\n"
                            "agent:    spiffe://example.test/spire/agent/x509pop/account/acme/person/p1/machine/m1\n");
  EXPECT_EQ(err_.str(), "");

  ASSERT_EQ(dispatch({"whoami", "--json"}), 0) << err_.str();
  auto doc = json::Parse(out_.str());
  ASSERT_TRUE(doc) << out_.str();
  std::vector<std::string> keys;
  // Collecting the keys as they come checks the order toJSON writes them in as well as their
  // presence. "daemon_id" is missing because no daemon answers in this test.
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"network", "person", "email", "name", "signed_in_until", "account",
                                            "machine", "machine_expires", "agent_id"}));
  EXPECT_EQ((*doc)["name"], "Ann");
  auto until_signed = text::ParseRFC3339((*doc)["signed_in_until"].get<std::string>());
  ASSERT_TRUE(until_signed);
  EXPECT_EQ(until_signed->At, text::TimePoint(std::chrono::seconds(1900000000)));  // the fraction dropped
  EXPECT_EQ((*doc)["machine_expires"], text::FormatRFC3339(text::Local(cred->Expires())));
}

TEST_F(WhoamiTest, ANeverJoinedMachineShowsWhatItCanAndFails) {
  // An empty tokens_network means that no tokens file is written for the row.
  struct Case {
    std::string tokens_network, claims, person_line;
    std::vector<std::string> json_keys;
  };
  const Case cases[] = {
      {"", "", "person:   (none)\n", {"network"}},
      {"example.test", R"({"email":"e@example.test"})", "person:   e@example.test ()\n", {"network", "email"}},
      {"example.test", R"({"sub":"u1","exp":"soon"})", "person:   u1\n", {"network", "person"}},
      // Only the effective network's tokens file counts.
      {"other.test", R"({"sub":"u1"})", "person:   (none)\n", {"network"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims + " in " + c.tokens_network);
    // Clears the previous row's tokens, which would otherwise still supply a person: the last row
    // expects (none) although the row before it wrote u1 for example.test.
    std::filesystem::remove_all(env_.Paths.Config + "/tokens");
    if (!c.tokens_network.empty()) writeTokens(c.tokens_network, c.claims);
    EXPECT_EQ(dispatch({"whoami"}), 1);
    // Comparing the whole output also proves that no account, machine or agent line appears
    // without a credential.
    EXPECT_EQ(out_.str(), "network:  example.test\n" + c.person_line);
    EXPECT_EQ(err_.str(), "mervok whoami: machine: not joined; run `mervok login`\n");
    // The JSON form fails with the same status yet still prints a complete document.
    EXPECT_EQ(dispatch({"whoami", "--json"}), 1);
    auto doc = json::Parse(out_.str());
    ASSERT_TRUE(doc) << out_.str();
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc->items()) keys.push_back(k);
    EXPECT_EQ(keys, c.json_keys);
  }
}

TEST_F(WhoamiTest, EachBrokenFileGivesItsLine) {
  join();
  const std::string dir = env_.Paths.MachineDir();
  const std::string cert = testutil::ReadAll(dir + "/cert.pem");
  const std::string key = testutil::ReadAll(dir + "/key.pem");
  // A well-formed key of its own, so that the "another key" row gets past PEM parsing and reaches
  // the comparison with the certificate.
  const std::string other_key = testutil::KeyPEMSEC1(testutil::NewKey(testutil::KeyType::kP256).get());
  struct Case {
    std::string name, cert, key, tokens, want;  // "-": the file is missing
  };
  const Case cases[] = {
      {"no key", cert, "-", "", "mervok whoami: open " + dir + "/key.pem: No such file or directory\n"},
      {"a request instead of a certificate", "-----BEGIN CERTIFICATE REQUEST-----\nAA==\n-----END CERTIFICATE REQUEST-----\n",
       key, "", "mervok whoami: machine: cert.pem: no certificate\n"},
      {"no PEM key", cert, "garbage", "", "mervok whoami: machine: key.pem: no PEM key\n"},
      {"another key", cert, other_key, "", "mervok whoami: machine: key does not match certificate\n"},
      {"a tokens file that is no JSON", cert, key, "{", ""},
      {"an ID token that is no JWT", cert, key, R"({"id_token":"a.b"})", ""},
  };
  // Each row rewrites the credential files from the good copies read above, so damage from one row
  // does not reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir + "/key.pem");
    if (c.key != "-") testutil::WriteAll(dir + "/key.pem", c.key, 0600);
    testutil::WriteAll(dir + "/cert.pem", c.cert, 0600);
    std::filesystem::remove(env_.Paths.TokenFile("example.test"));
    // An empty tokens string means no file at all; "{" is a file that exists but cannot be parsed.
    if (!c.tokens.empty()) testutil::WriteAll(env_.Paths.TokenFile("example.test"), c.tokens, 0600);
    const int code = dispatch({"whoami"});
    EXPECT_EQ(err_.str(), c.want);
    // The two rows with broken tokens expect status 0 and silence, because only the credential
    // decides whether the machine counts as joined.
    EXPECT_EQ(code, c.want.empty() ? 0 : 1);
    // The network and person lines appear even when the credential fails to load, as the error is
    // returned after printing.
    EXPECT_TRUE(out_.str().starts_with("network:  example.test\nperson:   ")) << out_.str();
    // The person comes from the certificate when the sign-in gives none.
    if (c.want.empty()) {
      EXPECT_NE(out_.str().find("person:   p1\n"), std::string::npos) << out_.str();
    }
  }
}

TEST_F(WhoamiTest, AnUnreadableConfigurationStopsBeforeAnyOutput) {
  // The network comes from this file, so nothing can be shown without it, and the command ends at
  // loadConfig.
  testutil::WriteAll(env_.Paths.ConfigFile(), "{");
  EXPECT_EQ(dispatch({"whoami"}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(err_.str().starts_with("mervok whoami: " + env_.Paths.ConfigFile() + ": ")) << err_.str();
}

}  // namespace
}  // namespace mervok::cli
