#include "registrar/registrar.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "registrar/call.h"
#include "testutil/testutil.h"

namespace mervok::registrar {
namespace {

TEST(Rules, Scope) {
  struct Case {
    std::string scope;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {"a", false},
      {"ab", true},
      {"a-", true},
      {"dev", true},
      {"code-review", true},
      {"a" + std::string(30, 'b'), true},   // 31 characters
      {"a" + std::string(31, 'b'), false},  // 32 characters
      {"a" + std::string(29, '-'), true},
      {"Dev", false},
      {"dEv", false},
      {"-dev", false},
      {"dev2", false},
      {"de_v", false},
      {"dev\n", false},
      {"dev ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    EXPECT_EQ(ScopeOK(c.scope), c.ok);
  }
}

TEST(Rules, SessionID) {
  struct Case {
    std::string sid;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {"abcdefg", false},
      {"abcdefgh", true},
      {"0123456789", true},
      {std::string(32, 'z'), true},
      {std::string(33, 'z'), false},
      {"abcdefgH", false},
      {"abcd-efgh", false},
      {"abcdefgh\n", false},
      {"../../etc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    EXPECT_EQ(SessionIDOK(c.sid), c.ok);
  }
}

TEST(StatusError, MessageAndWrappedKind) {
  struct Case {
    int status;
    std::string message;
    const base::ErrorKind* kind;  // null: wraps none of the three
    std::string text;
  };
  const Case cases[] = {
      {400, "unknown scope", &ErrUnknownScope, "registrar: 400 unknown scope"},
      {400, "unknown scope: dev", nullptr, "registrar: 400 unknown scope: dev"},
      {400, "Unknown scope", nullptr, "registrar: 400 Unknown scope"},
      {429, "slow down", &ErrTooManySessions, "registrar: 429 slow down"},
      {429, "", &ErrTooManySessions, "registrar: 429 "},
      {403, "who are you", &ErrCertRefused, "registrar: 403 who are you"},
      {404, "404 page not found", nullptr, "registrar: 404 404 page not found"},
      {503, "unknown scope", nullptr, "registrar: 503 unknown scope"},
  };
  const base::ErrorKind* kinds[] = {&ErrUnknownScope, &ErrTooManySessions, &ErrCertRefused};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const base::Error err = StatusError(Error{c.status, c.message});
    EXPECT_EQ(err.message(), c.text);
    for (const auto* k : kinds) EXPECT_EQ(err.Is(*k), k == c.kind) << k->Text;
    // The status and message stay readable through a caller's wrapping.
    const auto back = AsError(err.Wrap("session"));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Status, c.status);
    EXPECT_EQ(back->Message, c.message);
  }
  EXPECT_EQ(AsError(base::Error("registrar: 400 unknown scope")), std::nullopt);
}

TEST(Unreachable, StatusesAndExchangeFailures) {
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {"503", StatusError({503, "down"}), true},
      {"500", StatusError({500, ""}), true},
      {"499", StatusError({499, ""}), false},
      {"404", StatusError({404, ""}), false},
      {"429", StatusError({429, ""}), false},
      {"exchange", UnreachableError(base::Error("connection refused")), true},
      {"wrapped exchange", UnreachableError(base::Error("timed out")).Wrap("session"), true},
      {"wrapped 502", StatusError({502, ""}).Wrap("session"), true},
      {"other", base::Error("registrar: answer has no spiffeID"), false},
      {"unknown scope", base::Error(ErrUnknownScope), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unreachable(c.err), c.want);
    EXPECT_EQ(Unreachable(base::Result<Entry>(c.err)), c.want);
  }
  EXPECT_FALSE(Unreachable(base::Result<void>()));
  const base::Error u = UnreachableError(base::Error("dial tcp: connection refused"));
  EXPECT_EQ(u.message(), "registrar unreachable: dial tcp: connection refused");
  ASSERT_NE(u.cause(), nullptr);
  EXPECT_EQ(u.cause()->message(), "dial tcp: connection refused");
}

TEST(CheckReply, StatusBeforeDecoding) {
  // Another status than the expected one is an Error whatever the body holds, its body trimmed.
  auto r = checkReply(400, "unknown scope\n", 201);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "registrar: 400 unknown scope");
  EXPECT_TRUE(r.error().Is(ErrUnknownScope));

  r = checkReply(200, R"({"spiffeID":"spiffe://td/x"})", 201);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(registrar: 200 {"spiffeID":"spiffe://td/x"})");

  r = checkReply(204, "not json at all", 204);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SpiffeID, "");
}

TEST(CheckReply, Answers) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
    std::string spiffe_id = "";
    std::string session = "";
    std::string expires = "";  // as written back, empty when unset
  };
  const Case cases[] = {
      {R"({"spiffeID":"spiffe://td/m/cli","expires":"2030-01-02T03:04:05Z"})", "", "spiffe://td/m/cli", "",
       "2030-01-02T03:04:05Z"},
      {R"({"spiffeID":"spiffe://td/s","session":"abcdefgh","expires":"2030-01-02T03:04:05.5+02:00","x":[1]})",
       "", "spiffe://td/s", "abcdefgh", "2030-01-02T03:04:05.5+02:00"},
      // Member names match without regard to case.
      {R"({"SpiffeId":"spiffe://td/a","SESSION":"s"})", "", "spiffe://td/a", "s", ""},
      // An expiry in another form leaves it unset.
      {R"({"spiffeID":"spiffe://td/a","expires":"tomorrow"})", "", "spiffe://td/a", "", ""},
      {R"({"spiffeID":"spiffe://td/a","expires":"2030-01-02"})", "", "spiffe://td/a", "", ""},
      {R"({"spiffeID":"spiffe://td/a","expires":null})", "", "spiffe://td/a", "", ""},
      {R"({})", "registrar: answer has no spiffeID"},
      {R"({"spiffeID":""})", "registrar: answer has no spiffeID"},
      {"null", "registrar: answer has no spiffeID"},
      {"[1]", "registrar: answer: json: cannot unmarshal array into answer of type object"},
      {R"("spiffe://td/a")", "registrar: answer: json: cannot unmarshal string into answer of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = checkReply(200, c.body, 200);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->SpiffeID, c.spiffe_id);
    EXPECT_EQ(r->Session, c.session);
    EXPECT_EQ(r->Expires.IsZero() ? "" : text::FormatRFC3339(r->Expires), c.expires);
  }
}

TEST(CheckReply, DecoderFailuresKeepTheirMessage) {
  for (std::string body : {"", "{", "not json", R"({"spiffeID":5})", R"({"spiffeID":"a","expires":7})"}) {
    SCOPED_TRACE(body);
    auto r = checkReply(201, body, 201);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().message(), "registrar: answer: " + r.error().cause()->message());
    EXPECT_FALSE(Unreachable(r.error()));
  }
}

TEST(BaseURL, Parsing) {
  struct Case {
    std::string url;
    bool parses;
    std::string scheme = "", host = "", port = "";
  };
  const Case cases[] = {
      {"https://registrar.example", true, "https", "registrar.example", ""},
      {"HTTPS://Registrar.Example:8443/", true, "https", "Registrar.Example", "8443"},
      {"https://user:pw@host:1/base?x#y", true, "https", "host", "1"},
      {"https://[::1]:8443/v", true, "https", "::1", "8443"},
      {"https://[fe80::1]", true, "https", "fe80::1", ""},
      {"https:///path", true, "https", "", ""},
      {"https:host", true, "https", "", ""},
      {"registrar.example", true, "", "", ""},
      {"http://h", true, "http", "h", ""},
      {"https://h:port", false},
      {"https://[::1", false},
      {"https://[::1]x", false},
      {"https://ex ample", false},
      {"https://host\n", false},
      {"://host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseBaseURL(c.url);
    ASSERT_EQ(u.has_value(), c.parses);
    if (!u) continue;
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Port, c.port);
  }
}

TEST(Self, UserIDRange) {
  struct Case {
    uint64_t uid;
    bool ok;
  };
  const Case cases[] = {{0, true}, {1000, true}, {2147483647, true}, {2147483648, true},
                        {2147483649, false}, {4294967295, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    auto w = workloadOf("/bin/sh", c.uid);
    if (c.ok) {
      ASSERT_TRUE(w);
      EXPECT_EQ(w->UID, c.uid);
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), "registrar: uid " + std::to_string(c.uid) + " out of range");
    }
  }
}

TEST(Self, PathResolvedThenCleaned) {
  testutil::TempDir dir;
  const auto real = std::filesystem::canonical(dir.path()) / "bin" / "mervok";
  testutil::WriteAll(real, "x", 0755);
  std::filesystem::create_symlink(real, dir.path() / "link");
  struct Case {
    std::string exe, want;
  };
  const Case cases[] = {
      {(dir.path() / "link").string(), real.string()},
      {dir.path().string() + "//bin/./../bin/mervok", real.string()},
      // A path that does not resolve is kept, only cleaned.
      {"/no/such/../dir//mervok/", "/no/dir/mervok"},
      {"/no/such/./../../../mervok", "/mervok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    auto w = workloadOf(c.exe, 7);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Path, c.want);
  }

  auto self = Self();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->UID, ::getuid());
  EXPECT_EQ(self->Path, std::filesystem::canonical("/proc/self/exe").string());
}

}  // namespace
}  // namespace mervok::registrar
