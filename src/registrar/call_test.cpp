// The client against the registrar stand-in, over real mutual TLS with certificates made here.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "httpclient/httpclient.h"
#include "registrar/call.h"
#include "registrar/registrar.h"
#include "spiffe/peer.h"
#include "standin/registrar_server.h"
#include "testutil/ca.h"
#include "testutil/httplib_tsan.h"

namespace mervok::registrar {
namespace {

using namespace std::chrono_literals;

constexpr char kTD[] = "example.test";
constexpr char kServerID[] = "spiffe://example.test/platform/spire/registrar";
constexpr char kMachine[] = "spiffe://example.test/account/acme/person/pat/machine/m1";

const Workload kSelf{1000, "/usr/bin/mervok"};

// A loopback listener that never answers, to see whether anything connected to it.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);  // accept never waits
    // The port is left at zero, so the kernel picks a free one, which getsockname reads back
    // below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Silent() { ::close(fd_); }
  int port() const { return port_; }
  // True when a connection is waiting. A client's connect completes in the kernel before the client goes
  // on, so after a call has returned its connection (if any) is already queued here.
  bool Connected() const {
    // Taking the connection removes it from the queue, so a second call reports only a further
    // one. With nothing queued the non-blocking socket makes accept4 return -1 at once.
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  // (Re)starts the stand-in with `tweak` applied to its options.
  void Start(const std::function<void(standin::RegistrarOptions&)>& tweak) {
    // The old server goes before the new one is made. What created_ and deleted_ hold from it
    // stays.
    server_.reset();
    standin::RegistrarOptions o;
    o.Cert = bundle_ca_.LeafPtr(kServerID);
    o.ClientRoots = machine_ca_.PoolPtr();
    o.OnCreate = [this](const standin::RegistrarEntry& e) -> base::Result<void> {
      std::lock_guard lock(mu_);
      created_.push_back(e);
      return base::Ok();
    };
    o.OnDelete = [this](const standin::RegistrarEntry& e) {
      std::lock_guard lock(mu_);
      deleted_.push_back(e);
    };
    // SetUp() passes an empty function, and calling that would throw std::bad_function_call.
    if (tweak) tweak(o);
    auto s = standin::RegistrarServer::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    client_.URL = server_->URL();
  }

  tlsutil::CertificatePtr MachineCert(testutil::CA& ca, std::string machine = "m1") {
    testutil::CertTemplate tmpl;
    tmpl.URIs = {std::string("x509pop://") + kTD + "/account/acme", std::string("x509pop://") + kTD + "/person/pat",
                 std::string("x509pop://") + kTD + "/machine/" + machine};
    tmpl.EKU = testutil::EKU::kClientAuth;
    return std::make_shared<const tlsutil::Certificate>(ca.Issue(tmpl));
  }

  void SetCert(tlsutil::CertificatePtr c) {
    std::lock_guard lock(mu_);
    cert_ = std::move(c);
  }
  void SetRoots(tlsutil::PoolPtr p) {
    std::lock_guard lock(mu_);
    roots_ = std::move(p);
  }
  int CertCalls() {
    std::lock_guard lock(mu_);
    return cert_calls_;
  }

  // Members are built in this order and destroyed in reverse: the CAs need now_, cert_ and roots_
  // need the CAs, and server_ goes before the lock and lists its callbacks use.
  const testutil::SysTime now_ = std::chrono::system_clock::now();
  testutil::CA bundle_ca_{now_, "Bundle CA"};
  testutil::CA machine_ca_{now_, "Machine CA"};
  std::mutex mu_;
  tlsutil::CertificatePtr cert_ = MachineCert(machine_ca_);  // guarded by mu_
  tlsutil::PoolPtr roots_ = bundle_ca_.PoolPtr();             // guarded by mu_
  int cert_calls_ = 0;                                        // guarded by mu_
  std::vector<standin::RegistrarEntry> created_, deleted_;   // guarded by mu_
  std::unique_ptr<standin::RegistrarServer> server_;
  // URL is empty until Start() fills it in. The zero timeout makes call() use kDefaultTimeout.
  Client client_{"", kServerID,
                 [this]() -> base::Result<tlsutil::CertificatePtr> {
                   std::lock_guard lock(mu_);
                   ++cert_calls_;
                   return cert_;
                 },
                 [this] {
                   std::lock_guard lock(mu_);
                   return roots_;
                 },
                 0s};
  base::Ctx ctx_;
};

TEST_F(RegistrarTest, PutCLIMakesTheMachineEntry) {
  auto e = client_.PutCLI(ctx_, kSelf);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->SpiffeID, std::string(kMachine) + "/cli");
  EXPECT_EQ(e->Session, "");
  // 24 * 8 - 1 is 191 hours, an hour short of eight days, so time spent since the entry was made
  // does not fail the test.
  EXPECT_GT(e->Expires.At, std::chrono::system_clock::now() + std::chrono::hours(24 * 8 - 1));

  const auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  EXPECT_EQ(reqs[0].Path, "/v1/cli");
  EXPECT_EQ(reqs[0].ContentType, "application/json");
  EXPECT_EQ(reqs[0].Body, R"({"uid":1000,"path":"/usr/bin/mervok"})");
  EXPECT_EQ(reqs[0].ClientURIs.size(), 3u);

  // Locked only once the calls are over: the certificate callback takes mu_ itself, and holding it
  // across a call would deadlock.
  std::lock_guard lock(mu_);
  ASSERT_EQ(created_.size(), 1u);
  EXPECT_EQ(created_[0].SPIFFEID, e->SpiffeID);
  EXPECT_EQ(created_[0].ParentID, "spiffe://example.test/spire/agent/x509pop/account/acme/person/pat/machine/m1");
  EXPECT_EQ(created_[0].Selectors, (std::vector<std::string>{"unix:uid:1000", "unix:path:/usr/bin/mervok"}));
}

// The session ID is chosen by the service, so the test checks its form and then uses the returned
// value to work out the SPIFFE ID and the DELETE path.
TEST_F(RegistrarTest, SessionIsMadeAndDeleted) {
  auto e = client_.PostSession(ctx_, "dev", kSelf);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(SessionIDOK(e->Session)) << e->Session;
  EXPECT_EQ(e->SpiffeID, std::string(kMachine) + "/session/dev/" + e->Session);
  EXPECT_FALSE(e->Expires.IsZero());
  EXPECT_EQ(server_->Sessions(), std::vector<std::string>{e->Session});

  auto d = client_.DeleteSession(ctx_, e->Session);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(server_->Sessions().empty());

  const auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Path, "/v1/sessions");
  EXPECT_EQ(reqs[0].ContentType, "application/json");
  EXPECT_EQ(reqs[0].Body, R"({"scope":"dev","uid":1000,"path":"/usr/bin/mervok"})");
  EXPECT_EQ(reqs[1].Method, "DELETE");
  EXPECT_EQ(reqs[1].Path, "/v1/sessions/" + e->Session);
  // call() adds the content type only along with a body, and a DELETE has none.
  EXPECT_EQ(reqs[1].ContentType, "");
  EXPECT_EQ(reqs[1].Body, "");

  std::lock_guard lock(mu_);
  ASSERT_EQ(deleted_.size(), 1u);
  EXPECT_EQ(deleted_[0].SPIFFEID, e->SpiffeID);
}

// A base with and without the slash must yield the same three requests, since call() drops one
// trailing slash before it adds the path.
TEST_F(RegistrarTest, TrailingSlashGivesTheSameRequests) {
  const std::string base = server_->URL();
  for (const auto& url : {base, base + "/"}) {
    SCOPED_TRACE(url);
    client_.URL = url;
    ASSERT_TRUE(client_.PutCLI(ctx_, kSelf));
    auto e = client_.PostSession(ctx_, "dev", kSelf);
    ASSERT_TRUE(e);
    ASSERT_TRUE(client_.DeleteSession(ctx_, e->Session));
  }
  const auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The first 13 characters are "/v1/sessions/", all of a DELETE path but the session ID, which
    // may differ from round to round.
    EXPECT_EQ(reqs[i].Path.substr(0, 13), reqs[i + 3].Path.substr(0, 13));
    EXPECT_EQ(reqs[i].Path.find("//"), std::string::npos) << reqs[i].Path;
  }
  EXPECT_EQ(reqs[3].Path, "/v1/cli");
}

// Each URL fails the check at the start of call(), so the message is the same for all three
// operations and neither a connection nor a certificate is asked for.
TEST_F(RegistrarTest, BadURLFailsEveryCallWithoutConnecting) {
  Silent silent;
  const std::string port = std::to_string(silent.port());
  for (const std::string& url : std::vector<std::string>{"http://127.0.0.1:" + port, "HTTP://127.0.0.1:" + port + "/", "https:///v1",
                                "https://", "https:127.0.0.1:" + port, "127.0.0.1:" + port, "",
                                "ftp://127.0.0.1:" + port, "https://127.0.0.1:port", "https://[::1"}) {
    SCOPED_TRACE(url);
    client_.URL = url;
    const std::string want = "registrar: bad url " + text::Quote(url);
    auto p = client_.PutCLI(ctx_, kSelf);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), want);
    auto s = client_.PostSession(ctx_, "dev", kSelf);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), want);
    // The ID is well formed, so the URL is what fails here and not the session ID rule.
    auto d = client_.DeleteSession(ctx_, "abcdefgh");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), want);
    EXPECT_FALSE(Unreachable(d));
    EXPECT_FALSE(silent.Connected());
  }
  EXPECT_EQ(CertCalls(), 0);
}

TEST_F(RegistrarTest, ScopeRuleBeforeAnyCall) {
  Start([](standin::RegistrarOptions& o) { o.Scopes = {"ab", "a" + std::string(30, '-'), "dev"}; });
  // A scope has 2 to 31 characters. "a" is one too short, 'a' with 31 more makes 32 and is one too
  // long; the others break the rule by a capital, a digit, nothing at all or a quote.
  for (const std::string& scope : std::vector<std::string>{"a", "a" + std::string(31, 'b'), "Dev", "dev1", "", "d\"ev"}) {
    SCOPED_TRACE(scope);
    auto r = client_.PostSession(ctx_, scope, kSelf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "registrar: unknown scope " + text::Quote(scope) + ": a lower-case letter, then 1-30 letters or dashes");
    EXPECT_TRUE(r.error().Is(ErrUnknownScope));
    EXPECT_FALSE(AsError(r.error()).has_value());
  }
  EXPECT_TRUE(server_->Requests().empty());

  for (const std::string& scope : std::vector<std::string>{"ab", "a" + std::string(30, '-')}) {
    SCOPED_TRACE(scope);
    auto r = client_.PostSession(ctx_, scope, kSelf);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->SpiffeID.ends_with("/session/" + scope + "/" + r->Session));
  }
}

// "ops" fits the client's rule, so the refusal is the service's. It carries the same
// ErrUnknownScope as the local check, and the value in AsError() tells them apart.
TEST_F(RegistrarTest, ScopeTheServiceDoesNotKnow) {
  auto r = client_.PostSession(ctx_, "ops", kSelf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "registrar: 400 unknown scope");
  EXPECT_TRUE(r.error().Is(ErrUnknownScope));
  EXPECT_FALSE(Unreachable(r));
  ASSERT_TRUE(AsError(r.error()).has_value());
  EXPECT_EQ(AsError(r.error())->Message, "unknown scope");
}

TEST_F(RegistrarTest, SessionIDRuleBeforeAnyCall) {
  // Two are too short, one is in capitals and one is 33 letters long. "abcdefgh/../../cli" put
  // after "/v1/sessions/" would resolve to "/v1/cli", so the check must come before the path is
  // built.
  for (const std::string& sid : std::vector<std::string>{"", "abc", "ABCDEFGH", "abcdefgh/../../cli", std::string(33, 'a')}) {
    SCOPED_TRACE(sid);
    auto r = client_.DeleteSession(ctx_, sid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "registrar: bad session id " + text::Quote(sid));
  }
  EXPECT_TRUE(server_->Requests().empty());

  // A well-formed id the service does not hold is its answer to give.
  auto r = client_.DeleteSession(ctx_, "abcdefgh");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "registrar: 404 no such session");
  EXPECT_FALSE(Unreachable(r));
}

TEST_F(RegistrarTest, UnexpectedStatuses) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    const base::ErrorKind* kind;
    bool unreachable;
  };
  // The message is the status, a space and the trimmed body, so an empty body leaves a trailing
  // space and "404 page not found" shows 404 twice. Only the 5xx cases count as unreachable. A
  // kind needs the exact text: "unknown scope" has one, "unknown scope: ops" does not.
  const Case cases[] = {
      {503, "service unavailable\n", "registrar: 503 service unavailable", nullptr, true},
      {500, "", "registrar: 500 ", nullptr, true},
      {404, "404 page not found\n", "registrar: 404 404 page not found", nullptr, false},
      {403, "  machine certificate refused\n", "registrar: 403 machine certificate refused", &ErrCertRefused, false},
      {429, "too many sessions\n", "registrar: 429 too many sessions", &ErrTooManySessions, false},
      {400, "unknown scope\n", "registrar: 400 unknown scope", &ErrUnknownScope, false},
      {400, "unknown scope: ops\n", "registrar: 400 unknown scope: ops", nullptr, false},
      // A success status that is not the expected one is as unexpected as any other.
      {201, R"({"spiffeID":"spiffe://example.test/x"})", R"(registrar: 201 {"spiffeID":"spiffe://example.test/x"})",
       nullptr, false},
  };
  const base::ErrorKind* kinds[] = {&ErrUnknownScope, &ErrTooManySessions, &ErrCertRefused};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    server_->SetFault({.Status = c.status, .Body = c.body});
    auto r = client_.PutCLI(ctx_, kSelf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // Tests all three kinds, so a match with a wrong one fails as well; a null kind means none may
    // match.
    for (const auto* k : kinds) EXPECT_EQ(r.error().Is(*k), k == c.kind) << k->Text;
    EXPECT_EQ(Unreachable(r), c.unreachable);
    ASSERT_TRUE(AsError(r.error()).has_value());
    EXPECT_EQ(AsError(r.error())->Status, c.status);
  }
}

TEST_F(RegistrarTest, SixteenSessionsPerMachine) {
  std::vector<std::string> sids;
  for (int i = 0; i < 16; ++i) {
    auto e = client_.PostSession(ctx_, "dev", kSelf);
    ASSERT_TRUE(e) << i << ": " << e.error().message();
    sids.push_back(e->Session);
  }
  // Another scope gives no extra room: the count runs over the machine, not over the scope.
  auto full = client_.PostSession(ctx_, "review", kSelf);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "registrar: 429 too many sessions");
  EXPECT_TRUE(full.error().Is(ErrTooManySessions));
  EXPECT_FALSE(Unreachable(full));

  // Another machine has places of its own.
  const auto mine = cert_;
  SetCert(MachineCert(machine_ca_, "m2"));
  auto other = client_.PostSession(ctx_, "dev", kSelf);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->SpiffeID, "spiffe://example.test/account/acme/person/pat/machine/m2/session/dev/" + other->Session);
  SetCert(mine);

  ASSERT_TRUE(client_.DeleteSession(ctx_, sids[3]));
  EXPECT_TRUE(client_.PostSession(ctx_, "dev", kSelf));
}

// PostSession() accepts an answer when the ID ends in "/session/", the asked scope, a slash and
// the returned session, and that session is itself well formed.
TEST_F(RegistrarTest, AnswerMustNameTheSession) {
  const std::string dev_id = std::string(kMachine) + "/session/dev/abcdefgh";
  struct Case {
    std::string scope;
    standin::RegistrarFault fault;
    std::string error;  // empty: accepted
  };
  // An empty session, or one in capitals, does match the end of its ID, so those two cases fail on
  // the session's form alone. "xabcdefgh" ends with the right letters but not right after the
  // slash. "abcdefgi" differs in its last letter.
  const Case cases[] = {
      {"dev", {.SPIFFEID = dev_id, .Session = "abcdefgh"}, ""},
      {"review", {.SPIFFEID = dev_id, .Session = "abcdefgh"},
       "registrar: answer " + text::Quote(dev_id) + " does not name a review session"},
      {"dev", {.SPIFFEID = dev_id, .Session = "abcdefgi"},
       "registrar: answer " + text::Quote(dev_id) + " does not name a dev session"},
      {"dev", {.SPIFFEID = std::string(kMachine) + "/session/dev/", .EmptySession = true},
       "registrar: answer \"" + std::string(kMachine) + "/session/dev/\" does not name a dev session"},
      {"dev", {.SPIFFEID = std::string(kMachine) + "/session/dev/ABCDEFGH", .Session = "ABCDEFGH"},
       "registrar: answer \"" + std::string(kMachine) + "/session/dev/ABCDEFGH\" does not name a dev session"},
      {"dev", {.SPIFFEID = std::string(kMachine) + "/cli"},
       "registrar: answer \"" + std::string(kMachine) + "/cli\" does not name a dev session"},
      {"dev", {.SPIFFEID = std::string(kMachine) + "/session/dev/xabcdefgh", .Session = "abcdefgh"},
       "registrar: answer \"" + std::string(kMachine) + "/session/dev/xabcdefgh\" does not name a dev session"},
      // Only the ending is the client's business.
      {"dev", {.SPIFFEID = "spiffe://elsewhere.test/session/dev/abcdefgh", .Session = "abcdefgh"}, ""},
      {"dev", {.Status = 201, .Body = R"({"spiffeID":"","session":"abcdefgh"})"}, "registrar: answer has no spiffeID"},
      {"dev", {.Status = 201, .Body = "<html>created</html>"}, "registrar: answer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope + " " + c.fault.SPIFFEID + c.fault.Body);
    Start([](standin::RegistrarOptions& o) { o.Scopes = {"dev", "review"}; });
    server_->SetFault(c.fault);
    auto r = client_.PostSession(ctx_, c.scope, kSelf);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Session, c.fault.Session);
      EXPECT_EQ(r->SpiffeID, c.fault.SPIFFEID);
      continue;
    }
    ASSERT_FALSE(r);
    // An expected text ending in ": " is a prefix, since the JSON parser words the rest.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
    // The service did answer with the expected status, so the error is neither an outage nor a
    // status error.
    EXPECT_FALSE(Unreachable(r));
    EXPECT_FALSE(AsError(r.error()).has_value());
  }
}

// A reply of exactly kMaxReply bytes decodes; one byte more is cut short, and the JSON that is
// left does not parse.
TEST_F(RegistrarTest, ReplyIsCutAt65536Bytes) {
  server_->SetFault({.PadTo = kMaxReply});
  auto whole = client_.PutCLI(ctx_, kSelf);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->SpiffeID, std::string(kMachine) + "/cli");

  server_->SetFault({.PadTo = kMaxReply + 1});
  auto cut = client_.PutCLI(ctx_, kSelf);
  ASSERT_FALSE(cut);
  ASSERT_NE(cut.error().cause(), nullptr);
  EXPECT_EQ(cut.error().message(), "registrar: answer: " + cut.error().cause()->message());
  EXPECT_FALSE(Unreachable(cut));
}

TEST_F(RegistrarTest, OneDeadlineOverTheWholeExchange) {
  client_.Timeout = 300ms;
  // No answer at all within the limit: the exchange did not complete.
  server_->SetFault({.Hold = 1min});
  auto start = base::Clock::now();
  auto r = client_.PutCLI(ctx_, kSelf);
  EXPECT_LT(base::Clock::now() - start, 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("registrar unreachable: ")) << r.error().message();
  EXPECT_TRUE(r.error().Is(httpclient::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_TRUE(Unreachable(r));

  // The status came but the body stalls: the limit ends the read, and what came is decoded. The limit must
  // outlast the handshake and the headers, which a loaded machine may be slow to deliver: a limit that ended
  // the exchange before them is tried again with twice the time.
  server_->SetFault({.Hold = 1min, .HoldBody = true});
  // The limit doubles from 300 ms and the loop ends at the first above 10 s: 0.3, 0.6, 1.2, 2.4,
  // 4.8, 9.6, 19.2, so at most seven tries.
  for (std::chrono::nanoseconds limit = 300ms;; limit *= 2) {
    client_.Timeout = limit;
    start = base::Clock::now();
    r = client_.PutCLI(ctx_, kSelf);
    EXPECT_LT(base::Clock::now() - start, limit + 10s);
    ASSERT_FALSE(r);
    if (!Unreachable(r) || limit > 10s) break;
    ASSERT_TRUE(r.error().Is(httpclient::ErrDeadlineExceeded)) << r.error().message();
  }
  // The part that came is not whole JSON, so the failure is one of decoding. If the loop ran out
  // of tries, this check fails.
  EXPECT_TRUE(r.error().message().starts_with("registrar: answer: ")) << r.error().message();

  // The caller's own deadline, when earlier, bounds the call too.
  client_.Timeout = 0s;
  server_->SetFault({.Hold = 1min});
  start = base::Clock::now();
  // The zero above brings back kDefaultTimeout, leaving the 300 ms of the caller's context as the
  // only limit set by the test.
  r = client_.PutCLI(ctx_.WithTimeout(300ms), kSelf);
  EXPECT_LT(base::Clock::now() - start, 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Unreachable(r));
}

TEST_F(RegistrarTest, ServerMustProveItsSPIFFEID) {
  testutil::CA stranger(now_, "Stranger CA");
  testutil::CertTemplate two;
  // The right ID is among these, but a peer with more than one is refused.
  two.URIs = {kServerID, "spiffe://example.test/other"};
  struct Case {
    std::string name;
    tlsutil::CertificatePtr cert;
    std::string cause;
  };
  const Case cases[] = {
      {"other ID", bundle_ca_.LeafPtr("spiffe://example.test/platform/spire/server"),
       "spire: peer is [spiffe://example.test/platform/spire/server], want " + std::string(kServerID)},
      {"two IDs", std::make_shared<const tlsutil::Certificate>(bundle_ca_.Issue(two)),
       "spire: peer is [" + std::string(kServerID) + " spiffe://example.test/other], want " + kServerID},
      {"other CA", stranger.LeafPtr(kServerID), "spire: peer chain: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetCertificate(c.cert);
    for (auto r : {client_.PutCLI(ctx_, kSelf), client_.PostSession(ctx_, "dev", kSelf)}) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with("registrar unreachable: ")) << r.error().message();
      EXPECT_TRUE(r.error().message().ends_with(c.cause)) << r.error().message();
      EXPECT_TRUE(Unreachable(r));
    }
  }
  // Nothing was sent to any of them, and the client showed none its certificate.
  EXPECT_TRUE(server_->Requests().empty());
  // The certificate callback is not reached because the peer check fails first.
  EXPECT_EQ(CertCalls(), 0);
  EXPECT_TRUE(server_->Sessions().empty());
}

// The bundle can be missing in two ways, a callback that yields a null pool and no callback at
// all, and the peer check gives the same error for both.
TEST_F(RegistrarTest, NoTrustBundleYet) {
  SetRoots(nullptr);
  auto r = client_.PutCLI(ctx_, kSelf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("registrar unreachable: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("no trust bundle yet"), std::string::npos) << r.error().message();
  EXPECT_TRUE(Unreachable(r));

  client_.Roots = nullptr;
  r = client_.PutCLI(ctx_, kSelf);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no trust bundle yet"), std::string::npos) << r.error().message();
  EXPECT_TRUE(server_->Requests().empty());
}

// The two certificates carry the same URIs and differ by serial, which shows which one the server
// saw. Two callback calls for two requests mean none was remembered from the first.
TEST_F(RegistrarTest, ClientCertificateIsChosenAtEachHandshake) {
  const auto first = cert_;
  ASSERT_TRUE(client_.PutCLI(ctx_, kSelf));
  const auto second = MachineCert(machine_ca_);
  SetCert(second);
  ASSERT_TRUE(client_.PutCLI(ctx_, kSelf));

  const auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].ClientSerial, tlsutil::SerialHex(first->leaf()));
  EXPECT_EQ(reqs[1].ClientSerial, tlsutil::SerialHex(second->leaf()));
  EXPECT_NE(reqs[0].ClientSerial, reqs[1].ClientSerial);
  EXPECT_EQ(CertCalls(), 2);
}

TEST_F(RegistrarTest, ClientCertificateProblems) {
  testutil::CA stranger(now_, "Stranger CA");
  struct Case {
    std::string name;
    base::Result<tlsutil::CertificatePtr> cert;
    std::string cause;  // the end of the message; empty: any
  };
  const Case cases[] = {
      {"not from the machine CA", MachineCert(stranger), ""},
      {"none", tlsutil::CertificatePtr(), ""},
      {"unreadable", base::Error("machine: not joined; run `mervok login`"), "machine: not joined; run `mervok login`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.Cert = [&c] { return c.cert; };
    auto r = client_.PutCLI(ctx_, kSelf);
    ASSERT_FALSE(r);
    // In TLS 1.3 the client can finish its handshake before the server refuses the certificate, so
    // the refusal may show only while the reply is awaited. It must count as unreachable all the
    // same.
    EXPECT_TRUE(r.error().message().starts_with("registrar unreachable: ")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(c.cause)) << r.error().message();
    EXPECT_TRUE(Unreachable(r));
  }
  EXPECT_TRUE(server_->Requests().empty());

  // A certificate that chains but names no machine of this trust domain is refused by the service.
  testutil::CertTemplate tmpl;
  // It comes from machine_ca_, so the handshake passes and the refusal arrives as a status, unlike
  // the cases above.
  tmpl.URIs = {"x509pop://elsewhere.test/account/acme", "x509pop://elsewhere.test/person/pat",
               "x509pop://elsewhere.test/machine/m1"};
  auto foreign = std::make_shared<const tlsutil::Certificate>(machine_ca_.Issue(tmpl));
  client_.Cert = [foreign]() -> base::Result<tlsutil::CertificatePtr> { return foreign; };
  auto r = client_.PutCLI(ctx_, kSelf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "registrar: 403 machine certificate refused");
  EXPECT_TRUE(r.error().Is(ErrCertRefused));
}

TEST_F(RegistrarTest, AtLeastTLS13) {
  // The server tops out at TLS 1.2 and call() asks for at least 1.3, so they share no version and
  // the handshake fails.
  Start([](standin::RegistrarOptions& o) { o.MaxTLSVersion = TLS1_2_VERSION; });
  auto r = client_.PutCLI(ctx_, kSelf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("registrar unreachable: ")) << r.error().message();
  EXPECT_TRUE(server_->Requests().empty());
}

// The peer is judged by its SPIFFE ID, so the same server is accepted under a name and under an
// address.
TEST_F(RegistrarTest, ServerNameIsTheHostWithoutPort) {
  client_.URL = "https://localhost:" + std::to_string(server_->Port());
  auto r = client_.PutCLI(ctx_, kSelf);
  ASSERT_TRUE(r) << r.error().message();
  client_.URL = server_->URL();  // an address literal is sent no server name
  ASSERT_TRUE(client_.PutCLI(ctx_, kSelf));
  const auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].ServerName, "localhost");
  EXPECT_EQ(reqs[1].ServerName, "");
}

// The proxy never answers, so a call that went through it would fail after the 5 s below instead
// of succeeding.
TEST_F(RegistrarTest, ProxySettingsAreIgnored) {
  Silent proxy;
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* vars[] = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) ::setenv(v, url.c_str(), 1);
  client_.Timeout = 5s;
  auto r = client_.PutCLI(ctx_, kSelf);
  // Cleared before the assertion, which could leave the test and pass the variables on to later
  // ones.
  for (const char* v : vars) ::unsetenv(v);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(proxy.Connected());
}

// At most one session per thread is open at a time, 8 in all, which stays under the limit of 16.
TEST_F(RegistrarTest, ConcurrentCallsOnOneClient) {
  constexpr int kThreads = 8;
  std::atomic<int> ok{0};
  {
    // std::jthread joins when destroyed, so the inner block ends only after each thread has
    // finished and `ok` is final.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        auto e = client_.PostSession(ctx_, "dev", kSelf);
        if (!e || !client_.DeleteSession(ctx_, e->Session)) return;
        if (client_.PutCLI(ctx_, kSelf)) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_TRUE(server_->Sessions().empty());
  // Three calls in each of 8 threads, one handshake apiece: 24.
  EXPECT_EQ(CertCalls(), 3 * kThreads);
}

// The address is kept from before the server goes away, so the connection itself fails and the
// error is an ErrTransport.
TEST_F(RegistrarTest, ClosedServiceIsUnreachable) {
  const std::string url = server_->URL();
  server_.reset();
  client_.URL = url;
  auto r = client_.PutCLI(ctx_, kSelf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("registrar unreachable: ")) << r.error().message();
  EXPECT_TRUE(r.error().Is(httpclient::ErrTransport)) << r.error().message();
  EXPECT_TRUE(Unreachable(r));
}

}  // namespace
}  // namespace mervok::registrar
