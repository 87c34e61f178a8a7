/*
 * Exercises the configuration functions against real files in a temporary directory and against
 * tables of names. The LoadSaveTest cases write a file, or let Save write it, then check what Load
 * returns, the exact error text, or the bytes and modes on disk. The remaining tests need no
 * files: they cover default values, the lookup of the login client, validation messages and the
 * rules for labels, persons and machine names. Most are table-driven, with SCOPED_TRACE naming the
 * failing row.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "fsutil/fsutil.h"
#include "testutil/testutil.h"

namespace mervok::config {
namespace {

using testutil::Mode;
using testutil::Names;
using testutil::ReadAll;

struct LoadSaveTest : ::testing::Test {
  testutil::TempDir dir_;
  // Initialised from dir_, which must therefore stay declared before it, as members are
  // constructed in declaration order.
  Paths paths_{(dir_.path() / "cfg").string(), (dir_.path() / "state").string(), (dir_.path() / "run").string()};
  void writeConfig(const std::string& text) { testutil::WriteAll(paths_.ConfigFile(), text, 0600); }
};

TEST_F(LoadSaveTest, MissingFileIsAnEmptyConfigWithDefaults) {
  auto cfg = Load(paths_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The record stays empty after Load; the defaults appear only in the copy made below.
  EXPECT_EQ(*cfg, Config{});
  const Config eff = cfg->WithDefaults();
  EXPECT_EQ(eff.Network, DefaultNetwork());
  EXPECT_EQ(eff.Account, "mervok");
  EXPECT_EQ(eff.Tenant, "mervok");
  EXPECT_EQ(eff.Machine, DefaultMachineName());
  // The built-in defaults and the name derived from this host must satisfy the program's own
  // rules.
  EXPECT_TRUE(eff.Validate()) << eff.Validate().error().message();
}

TEST_F(LoadSaveTest, KeysMatchWithoutRegardToCaseAndUnknownOnesAreIgnored) {
  writeConfig(R"({"NETWORK": "example.org", "Tenant": "acme", "color": "blue",
                  "endpoints": {"NATS": "tls://n:4222", "extra": [1]},
                  "Identity": {"cli_SUFFIX": "/agent"},
                  "login": {"example.org": {"Client": "c1"}, "Other.Org": {}}})");
  auto cfg = Load(paths_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  Config want;
  want.Network = "example.org";
  want.Tenant = "acme";
  want.Endpoints.NATS = "tls://n:4222";
  want.Identity.CLISuffix = "/agent";
  want.Login["example.org"].Client = "c1";
  want.Login["Other.Org"] = {};  // map keys are names, not matched without case
  // Comparing whole records also shows that "color" and "extra" left no trace and that unnamed
  // fields stayed empty.
  EXPECT_EQ(*cfg, want);
  EXPECT_EQ(cfg->ClientID(), "c1");
}

TEST_F(LoadSaveTest, UndecodableFileNamesThePath) {
  // The texts are pinned exactly. A wrong string member is named by its key alone ("nats",
  // "client"), while a login entry that is no object carries its network too ("login.n").
  struct Case {
    std::string text;
    std::string cause;  // the decoder's message after "PATH: "
  };
  const Case cases[] = {
      {R"({"network": 5})", "json: cannot unmarshal number 5 into network of type string"},
      {R"({"endpoints": []})", "json: cannot unmarshal array into endpoints of type object"},
      {R"({"endpoints": {"nats": true}})", "json: cannot unmarshal bool into nats of type string"},
      {R"({"identity": "x"})", "json: cannot unmarshal string into identity of type object"},
      {R"({"login": {"n": 3}})", "json: cannot unmarshal number 3 into login.n of type object"},
      {R"({"login": {"n": {"client": 1}}})", "json: cannot unmarshal number 1 into client of type string"},
      {R"([])", "json: cannot unmarshal array into config of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeConfig(c.text);
    auto cfg = Load(paths_);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), paths_.ConfigFile() + ": " + c.cause);
  }
}

TEST_F(LoadSaveTest, BadSyntaxAndTrailingDataAreDecodingFailures) {
  // An unclosed object, an empty file, a second document after the first, a trailing comma and a
  // cut-off "null".
  for (const std::string text : {"{", "", "{\"network\": \"a\"} {}", "{\"network\": \"a\",}", "nul"}) {
    SCOPED_TRACE(text);
    writeConfig(text);
    auto cfg = Load(paths_);
    ASSERT_FALSE(cfg);
    const std::string& msg = cfg.error().message();
    EXPECT_TRUE(msg.starts_with(paths_.ConfigFile() + ": ")) << msg;
    // Demands some text after "PATH: " without pinning the parser's wording.
    EXPECT_GT(msg.size(), paths_.ConfigFile().size() + 2) << msg;
  }
}

TEST_F(LoadSaveTest, OnlyARegularFileOfAFittingSizeIsRead) {
  namespace fs = std::filesystem;
  const std::string file = paths_.ConfigFile();
  struct Case {
    std::string name;
    // Creates the thing to be read at the path of config.json; it runs inside the loop, after the
    // directory exists.
    std::function<void()> make;
    const base::ErrorKind* kind;  // null: loaded
    std::string message;
  };
  // The two size rows sit on either side of the limit: "{}" plus 65535 blanks is 65537 bytes and
  // refused, "{}" plus 65534 blanks is exactly 65536 and loaded. Padding with blanks keeps the
  // text valid JSON, so size alone decides. The link to /dev/zero must be refused by file type,
  // since reading it would never reach an end.
  const Case cases[] = {
      {"a directory", [&] { fs::create_directories(file); }, &fsutil::ErrNotRegularFile,
       file + " is not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, &fsutil::ErrNotRegularFile,
       file + " is not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, &fsutil::ErrNotRegularFile,
       file + " is not a regular file"},
      {"one byte too large", [&] { writeConfig("{}" + std::string(kMaxConfigBytes - 1, ' ')); },
       &fsutil::ErrFileTooLarge, file + " is larger than 65536 bytes"},
      {"as large as allowed", [&] { writeConfig("{}" + std::string(kMaxConfigBytes - 2, ' ')); }, nullptr, ""},
      {"a link to a file in a dotfiles checkout",
       [&] {
         testutil::WriteAll(dir_.path() / "dotfiles" / "config.json", R"({"tenant":"t1"})");
         fs::create_symlink(dir_.path() / "dotfiles" / "config.json", file);
       },
       nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the rows that create a FIFO or a link directly, as neither mkfifo nor
    // create_symlink makes parent directories.
    fs::create_directories(paths_.Config);
    c.make();
    auto cfg = Load(paths_);
    if (c.kind == nullptr) {
      EXPECT_TRUE(cfg) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_TRUE(cfg.error().Is(*c.kind));
      EXPECT_EQ(cfg.error().message(), c.message);
    }
    // Frees the path for the next row. On a symbolic link remove_all deletes the link and not its
    // target.
    fs::remove_all(file);
  }
}

TEST_F(LoadSaveTest, SaveWritesTheDocumentedShapeWithMode0600) {
  Config cfg;
  cfg.Network = "example.org";
  cfg.Account = "acct";
  cfg.Tenant = "t1";
  cfg.Machine = "box";
  cfg.Endpoints.NATS = "tls://n<&>:4222";
  cfg.Identity.SessionInfix = "/s/";
  // Inserted out of order on purpose: the file lists A.org, example.org, z.org, since capitals
  // sort before small letters in byte order.
  cfg.Login["z.org"].Client = "cz";
  cfg.Login["A.org"] = {};
  cfg.Login["example.org"].Client = "c1";
  ASSERT_TRUE(Save(paths_, cfg));
  EXPECT_EQ(ReadAll(paths_.ConfigFile()), R"({
  "network": "example.org",
  "account": "acct",
  "tenant": "t1",
  "machine": "box",
  "endpoints": {
    "nats": "tls://n\u003c\u0026\u003e:4222"
  },
  "identity": {
    "session_infix": "/s/"
  },
  "login": {
    "A.org": {},
    "example.org": {
      "client": "c1"
    },
    "z.org": {
      "client": "cz"
    }
  }
}
)");
  EXPECT_EQ(Mode(paths_.ConfigFile()), 0600);
  // The directory did not exist before, so this is the mode Save creates it with.
  EXPECT_EQ(Mode(paths_.Config), 0700);
  // Nothing but the final file may remain, so a temporary file left behind by the atomic write
  // would show up here.
  EXPECT_EQ(Names(paths_.Config), std::vector<std::string>{"config.json"});
  auto back = Load(paths_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cfg);
}

TEST_F(LoadSaveTest, EmptyConfigStillWritesEndpointsAndIdentity) {
  // Account, tenant and the other empty strings are left out, and "login" too, because the map has
  // no entries.
  ASSERT_TRUE(Save(paths_, Config{}));
  EXPECT_EQ(ReadAll(paths_.ConfigFile()), "{\n  \"endpoints\": {},\n  \"identity\": {}\n}\n");
}

TEST_F(LoadSaveTest, FullRecordRoundTrips) {
  // WithDefaults fills every string field, so each key of the field tables passes through writing
  // and reading once.
  Config cfg = Config{}.WithDefaults();
  cfg.Login["n"].Client = "x";
  ASSERT_TRUE(Save(paths_, cfg));
  auto back = Load(paths_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cfg);
}

TEST(WithDefaultsTest, DerivesEndpointsFromTheFilledNetworkAndTenant) {
  // The build's own settings are used in the expectations, so the test holds for whatever network
  // and NATS domain were configured.
  const std::string def(DefaultNetwork());
  const std::string nats(NATSDomain());
  struct Case {
    std::string name;
    Config in;
    // Written positionally in the rows, so the values follow the declaration order of Endpoints,
    // from Issuer to RegistrarID.
    Endpoints want;
  };
  Config only_network;
  only_network.Network = "example.org";
  Config only_tenant;
  only_tenant.Tenant = "acme";
  // Neither value is a usable URL, which shows that WithDefaults tests for emptiness alone and
  // does not check what was given.
  Config odd;
  odd.Endpoints.Issuer = "not a url";
  odd.Endpoints.Registrar = "none";
  const Case cases[] = {
      {"empty",
       {},
       {"https://auth." + def, "https://bao.tools." + def, "http://localhost:8250/oidc/callback",
        "spire.tools." + def + ":443", "https://spire-bundle.tools." + def + "/",
        "tls://nats.mervok." + nats + ":4222", "https://spire-registrar.tools." + def,
        "spiffe://" + def + "/platform/spire/registrar"}},
      {"only network",
       only_network,
       {"https://auth.example.org", "https://bao.tools.example.org", "http://localhost:8250/oidc/callback",
        "spire.tools.example.org:443", "https://spire-bundle.tools.example.org/",
        "tls://nats.mervok." + nats + ":4222", "https://spire-registrar.tools.example.org",
        "spiffe://example.org/platform/spire/registrar"}},
      {"only tenant",
       only_tenant,
       {"https://auth." + def, "https://bao.tools." + def, "http://localhost:8250/oidc/callback",
        "spire.tools." + def + ":443", "https://spire-bundle.tools." + def + "/",
        "tls://nats.acme." + nats + ":4222", "https://spire-registrar.tools." + def,
        "spiffe://" + def + "/platform/spire/registrar"}},
      {"given values are kept unchanged",
       odd,
       {"not a url", "https://bao.tools." + def, "http://localhost:8250/oidc/callback",
        "spire.tools." + def + ":443", "https://spire-bundle.tools." + def + "/",
        "tls://nats.mervok." + nats + ":4222", "none", "spiffe://" + def + "/platform/spire/registrar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config before = c.in;
    const Config got = c.in.WithDefaults();
    EXPECT_EQ(c.in, before);  // the receiver is unchanged
    EXPECT_EQ(got.Endpoints, c.want);
    EXPECT_EQ(got.Identity.CLISuffix, "/cli");
    EXPECT_EQ(got.Identity.SessionInfix, "/session/");
    EXPECT_TRUE(got.Login.empty());
  }
}

// The counterpart of the test above: with all four names, the identity endings and a login given,
// nothing among them may be replaced.
TEST(WithDefaultsTest, KeepsGivenNamesAndLogin) {
  Config cfg;
  cfg.Network = "n.example";
  cfg.Account = "a";
  cfg.Tenant = "t";
  cfg.Machine = "m";
  cfg.Identity = {"/x", "/y/"};
  cfg.Login["n.example"].Client = "c";
  const Config got = cfg.WithDefaults();
  EXPECT_EQ(got.Network, "n.example");
  EXPECT_EQ(got.Account, "a");
  EXPECT_EQ(got.Tenant, "t");
  EXPECT_EQ(got.Machine, "m");
  EXPECT_EQ(got.Identity, cfg.Identity);
  EXPECT_EQ(got.Login, cfg.Login);
  EXPECT_EQ(got.ClientID(), "c");
}

TEST(ClientIDTest, IsTheEntryOfTheConfiguredNetworkOnly) {
  Config cfg;
  cfg.Login["a.org"].Client = "ca";
  // An entry exists, but for another network, so the result is empty rather than the client of
  // a.org.
  cfg.Network = "b.org";
  EXPECT_EQ(cfg.ClientID(), "");
  cfg.Network = "a.org";
  EXPECT_EQ(cfg.ClientID(), "ca");
  // Network names are compared byte by byte here, so a different case finds no entry.
  cfg.Network = "A.org";
  EXPECT_EQ(cfg.ClientID(), "");
}

TEST(ValidateTest, ChecksLabelsAndTheNetwork) {
  // The longest label allowed and the shortest one that is too long.
  const std::string l63(63, 'a');
  const std::string l64(64, 'a');
  struct Case {
    std::string field, value;
    std::string want;  // "" when it passes
  };
  // The newline in "t\n" appears escaped in the message, as the value goes through text::Quote.
  // "localhost" passes because a network needs no dot.
  const Case cases[] = {
      {"machine", "dev-box", ""},
      {"machine", l63, ""},
      {"machine", "0", ""},
      {"machine", "Dev", "config: machine \"Dev\": lower-case letters, digits and dashes, at most 63"},
      {"machine", "-dev", "config: machine \"-dev\": lower-case letters, digits and dashes, at most 63"},
      {"machine", "dev-", "config: machine \"dev-\": lower-case letters, digits and dashes, at most 63"},
      {"machine", l64, "config: machine \"" + l64 + "\": lower-case letters, digits and dashes, at most 63"},
      {"machine", "", "config: machine \"\": lower-case letters, digits and dashes, at most 63"},
      {"account", "a_b", "config: account \"a_b\": lower-case letters, digits and dashes, at most 63"},
      {"tenant", "t\n", "config: tenant \"t\\n\": lower-case letters, digits and dashes, at most 63"},
      {"network", "a.b.example", ""},
      {"network", "localhost", ""},
      {"network", "https://x.org", "config: network \"https://x.org\" is not a domain"},
      {"network", "x.org:443", "config: network \"x.org:443\" is not a domain"},
      {"network", "me@x.org", "config: network \"me@x.org\" is not a domain"},
      {"network", "x.org/", "config: network \"x.org/\" is not a domain"},
      {"network", "x org", "config: network \"x org\" is not a domain"},
      {"network", "", "config: network \"\" is not a domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.value);
    // A record that passes as it stands, given in declaration order: network, account, tenant,
    // machine. Only the field named by the row is replaced, so a failure can be traced to that
    // value.
    Config cfg{"example.org", "acct", "tenant", "box", {}, {}, {}};
    if (c.field == "machine") cfg.Machine = c.value;
    if (c.field == "account") cfg.Account = c.value;
    if (c.field == "tenant") cfg.Tenant = c.value;
    if (c.field == "network") cfg.Network = c.value;
    auto r = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(NameRulesTest, LabelsAndPersons) {
  struct Case {
    std::string s;
    bool label, person;
  };
  // Several rows separate the two rules: 64 letters, a leading dash, a capital or a dot fail as a
  // label but pass as a person. The row with a NUL gives its length explicitly, because a
  // std::string built from the bare literal would end at the NUL and test just "a".
  const Case cases[] = {
      {"a", true, true},
      {"abc-123", true, true},
      {"a--b", true, true},
      {std::string(63, 'z'), true, true},
      {std::string(64, 'z'), false, true},
      {std::string(128, 'P'), false, true},
      {std::string(129, 'P'), false, false},
      {"", false, false},
      {"-a", false, true},
      {"a-", false, true},
      {"A", false, true},
      {"a.b", false, true},
      {"jane.doe@example.org", false, true},
      {"x_y", false, true},
      {"a\n", false, false},
      {"a b", false, false},
      {"a/b", false, false},
      {"é", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(ValidLabel(c.s), c.label);
    EXPECT_EQ(ValidPerson(c.s), c.person);
  }
}

TEST(MachineNameTest, MakesALabelOfTheHostName) {
  // 70 bytes in all. The underscore becomes a dash at position 63, so the cut to 63 bytes ends on
  // that dash and the second trim removes it, leaving 62 letters.
  const std::string long70 = std::string(62, 'a') + "_bbbbbbb";  // cut after the underscore's dash
  struct Case {
    std::string host, want;
  };
  // The escaped bytes are two-byte UTF-8 letters. Bytes are replaced one by one but a run gives
  // one dash, so the four bytes between x and y become a single dash, and the leading pair before
  // "rger-x" becomes a dash that is trimmed away.
  const Case cases[] = {
      {"Dev_Box.example.org", "dev-box"},
      {"laptop", "laptop"},
      {"____", "machine"},
      {"", "machine"},
      {".hidden", "machine"},
      {"My Host!!name", "my-host-name"},
      {"--a--b--", "a--b"},
      {"\xc3\x84rger-x", "rger-x"},
      {"x\xc3\x84\xc3\x96y", "x-y"},
      {long70, std::string(62, 'a')},
      {std::string(70, 'q'), std::string(63, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string got = MachineName(c.host);
    EXPECT_EQ(got, c.want);
    // Holds for every row, including those where nothing of the host name is left.
    EXPECT_TRUE(ValidLabel(got));
  }
  // Uses the real name of the machine running the test, so the value is unknown and only its form
  // can be checked.
  EXPECT_TRUE(ValidLabel(DefaultMachineName()));
}

}  // namespace
}  // namespace mervok::config
