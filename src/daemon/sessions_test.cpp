// Sessions with fake collaborators: the checks before anything is made, the choice of the SVID, the registrar
// entry and its wait, and every way a session ends.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/fakes_test.h"
#include "daemon/logwatch_test.h"
#include "registrar/registrar.h"
#include "testutil/testutil.h"

namespace mervok::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Common stem of the workload IDs published here. The tail selects the identity: "/cli" without a
// scope, "/session/dev" for the per-scope entry, "/session/dev/" plus a session id for an entry of
// the session's own.
const std::string kBase = "spiffe://example.test/account/acme/person/p1/machine/m1";

// The ID ends in `sid`, as in .../session/dev/abcdefgh12. The daemon waits for the SVID by the
// full ID and later deletes the entry by `sid` alone.
registrar::Entry sessionEntry(const std::string& scope, const std::string& sid) {
  return registrar::Entry{kBase + "/session/" + scope + "/" + sid, sid, {}};
}

// The status decides the path openSession takes: 503 counts as unreachable and leads to the
// fallback, while 400 and 429 are refusals passed on to the client.
base::Error statusError(int status, std::string body) {
  return registrar::StatusError(registrar::Error{status, std::move(body)});
}

// A daemon with fake collaborators serving its control socket.
struct SessionsTest : ::testing::Test {
  // Declared first and so destroyed last, after the daemon that keeps its socket and session
  // directories in it.
  testutil::TempDir dir_;
  std::shared_ptr<FakeIdentity> ident_ = std::make_shared<FakeIdentity>();
  std::shared_ptr<FakeRegistrar> reg_ = std::make_shared<FakeRegistrar>();
  LogWatch logs_;
  SVIDMaker mk_;
  DaemonOptions opts_;
  std::unique_ptr<Daemon> daemon_;  // made from opts_ at its first use: a test changes opts_ before that
  Serving serving_;

  SessionsTest() {
    opts_.Paths = {(dir_.path() / "cfg").string(), (dir_.path() / "state").string(), (dir_.path() / "run").string()};
    opts_.Cfg = TestConfig();
    opts_.Ident = ident_;
    opts_.Reg = reg_;
    opts_.Log = logging::Logger(logs_.sink(), {});
  }
  // Stops serving while the members still exist; on_reload callbacks of some tests capture `this`
  // and publish through ident_. A test may have called stop() itself before.
  ~SessionsTest() override { stop(); }

  Daemon& d() {
    if (!daemon_) daemon_ = std::make_unique<Daemon>(opts_);
    return *daemon_;
  }
  void start() { ASSERT_TRUE(serving_.Start(d())); }
  void stop() { serving_.Stop(); }

  // A snapshot with an agent SVID and workload SVIDs of these IDs.
  identity::Snapshot snapshot(const std::vector<std::string>& ids) const {
    identity::Snapshot s;
    // openSession takes a missing agent SVID for an identity that is not ready, so without this a
    // missing entry would give the wrong error.
    s.Agent = mk_("spiffe://example.test/spire/agent/x509pop/account/acme/person/p1/machine/m1");
    // The order of `ids` is kept and matters: a lookup by suffix takes the first match.
    for (const auto& id : ids) s.SVIDs.push_back(mk_(id));
    return s;
  }

  // Asks for a session; the connection stays open in `conn` for as long as the test holds it.
  base::Result<ipc::Response> open(ipc::Conn& conn, ipc::SessionRequest request) {
    auto c = ipc::Dial(opts_.Paths.DaemonSocket());
    if (!c) return c.error();
    conn = std::move(*c);
    ipc::Request r;
    r.Op = "session";
    r.Session = std::move(request);
    if (auto sent = conn.Send(r); !sent) return sent.error();
    // The limit turns an answer that never comes into a failed test instead of a hang.
    return conn.Recv(base::Ctx{}.WithTimeout(20s));
  }

  // The connection's end after the one answer.
  static bool endsAfterAnswer(ipc::Conn& conn) {
    auto next = conn.Recv(base::Ctx{}.WithTimeout(20s));
    // A time-out also yields no message, so only ErrEOF proves that the daemon closed the
    // connection.
    return !next && next.error().Is(ipc::ErrEOF);
  }

  // Makes the registrar answer every post with session `sid`; the signal fires at the first post.
  std::shared_ptr<base::Signal> answerPosts(const std::string& sid) {
    auto posted = std::make_shared<base::Signal>();
    reg_->on_post = [posted, sid](std::string_view scope) {
      posted->Fire();
      return sessionEntry(std::string(scope), sid);
    };
    return posted;
  }

  std::vector<std::string> sessionDirs() const {
    // SessionsDir is made by the first session that gets as far as listenSession; until then its
    // absence counts as no sessions.
    return fs::exists(opts_.Paths.SessionsDir()) ? testutil::Names(opts_.Paths.SessionsDir()) : std::vector<std::string>{};
  }
};

TEST_F(SessionsTest, ABadScopeOrAnotherTenantIsRefusedBeforeAnythingHappens) {
  // Both SVIDs that a valid request could ask for are present, so a refusal can only come from the
  // checks on scope and tenant.
  ident_->Publish(snapshot({kBase + "/cli", kBase + "/session/dev"}));
  start();
  struct Case {
    ipc::SessionRequest request;
    std::string error;
  };
  const std::string scope_rule = ": a lower-case letter, then 1-30 lower-case letters or dashes";
  // One letter is too short, an upper-case letter and a digit are not allowed, and 1 + 31 = 32
  // characters is one more than the longest scope of 31. The last case has a good scope, so only
  // the tenant's spelling is at fault.
  const Case cases[] = {
      {{"a", "", "", 0}, "scope \"a\"" + scope_rule},
      {{"Dev", "", "", 0}, "scope \"Dev\"" + scope_rule},
      {{"dev2", "", "", 0}, "scope \"dev2\"" + scope_rule},
      {{"d" + std::string(31, 'e'), "", "", 0}, "scope \"d" + std::string(31, 'e') + "\"" + scope_rule},
      {{"", "other", "", 0}, "this daemon serves tenant \"acme\", not \"other\" (set \"tenant\" in config.json)"},
      {{"dev", "Acme", "", 0}, "this daemon serves tenant \"acme\", not \"Acme\" (set \"tenant\" in config.json)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ipc::Conn conn;
    auto r = open(conn, c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(endsAfterAnswer(conn));
  }
  EXPECT_EQ(reg_->Posted(), std::vector<std::string>{});
  EXPECT_EQ(sessionDirs(), std::vector<std::string>{});
  EXPECT_EQ(ident_->Reloads(), 0);
}

TEST_F(SessionsTest, WithoutAScopeTheCLIIdentityIsServedUntilTheClientCloses) {
  // Two IDs end in /cli; the earlier one must win, and the session entry before them must not
  // match.
  ident_->Publish(snapshot({kBase + "/session/dev", kBase + "/cli", kBase + "/other/cli"}));
  opts_.Now = [] { return at(std::chrono::system_clock::now()); };
  start();
  ipc::Conn conn;
  auto r = open(conn, {"", "acme", "claude", 4242});  // the daemon's own tenant spelled out
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Session);
  const ipc::SessionInfo& info = *r->Session;
  // With no registrar entry the random id serves as the session's ID as well as the directory's
  // name.
  EXPECT_TRUE(std::regex_match(info.ID, std::regex("[0-9a-f]{12}"))) << info.ID;
  EXPECT_EQ(info.Scope, "");
  EXPECT_EQ(info.Tenant, "acme");
  EXPECT_EQ(info.Name, "claude");
  EXPECT_EQ(info.PID, 4242);
  EXPECT_EQ(info.SpiffeID, kBase + "/cli");
  const fs::path dir = fs::path(opts_.Paths.SessionsDir()) / info.ID;  // the directory is named by the id
  EXPECT_EQ(info.Socket, (dir / "agent.sock").string());
  EXPECT_TRUE(fs::is_socket(info.Socket));
  EXPECT_EQ(testutil::Mode(info.Socket), 0600);
  EXPECT_EQ(testutil::Mode(dir), 0700);
  EXPECT_EQ(testutil::Mode(opts_.Paths.SessionsDir()), 0700);
  EXPECT_TRUE(logs_.WaitFor("msg=\"session opened\" id=" + info.ID + " scope=\"\" name=claude spiffe_id=" + kBase + "/cli"))
      << logs_.Text();

  const ipc::Status status = d().Status();
  ASSERT_EQ(status.Sessions.size(), 1u);
  // The answer is a copy of what the session map holds, so both must agree in every field.
  EXPECT_EQ(status.Sessions[0], info);
  EXPECT_EQ(reg_->Posted(), std::vector<std::string>{});  // no scope: the registrar is not asked

  conn.Close();
  // The teardown runs on the daemon's side after the client has closed. Its log line comes last,
  // so the checks below need no waiting of their own.
  ASSERT_TRUE(logs_.WaitFor("msg=\"session closed\" id=" + info.ID)) << logs_.Text();
  EXPECT_EQ(sessionDirs(), std::vector<std::string>{});
  EXPECT_EQ(d().Status().Sessions.size(), 0u);
  EXPECT_EQ(reg_->Deleted(), std::vector<std::string>{});
}

TEST_F(SessionsTest, WithoutTheSVIDTheSessionIsRefused) {
  opts_.Reg = nullptr;  // scoped sessions fall back to the per-scope entry
  start();
  struct Case {
    std::optional<identity::Snapshot> snap;
    std::string scope, error;
  };
  // No agent SVID but a sync error, which must show up in the answer in place of "no sync yet".
  identity::Snapshot failed;
  failed.LastError = "spire: attest: refused";
  const std::string none = "no SPIFFE identity: no SPIRE entry for this machine ends in ";
  // The order matters: a published snapshot stays in force, so the case without one has to come
  // first. In the last case /session/dev occurs inside an ID but not at its end, which is no
  // match.
  const Case cases[] = {
      {std::nullopt, "", "identity not ready (no sync yet)"},
      {failed, "dev", "identity not ready (spire: attest: refused)"},
      {snapshot({kBase + "/session/dev"}), "", none + "/cli"},
      {snapshot({kBase + "/cli", kBase + "/session/dev/abc"}), "dev", none + "/session/dev"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.snap) ident_->Publish(*c.snap);
    ipc::Conn conn;
    auto r = open(conn, {c.scope, "", "", 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(endsAfterAnswer(conn));
  }
  EXPECT_EQ(sessionDirs(), std::vector<std::string>{});
}

TEST_F(SessionsTest, AScopedSessionWaitsForItsEntrysSVIDAndDeletesTheEntryAtTheEnd) {
  const std::string id = kBase + "/session/dev/abcdefgh12";
  // Lacks the session's SVID, so the daemon's first lookup misses and it has to ask for a sync.
  ident_->Publish(snapshot({kBase + "/cli"}));
  reg_->on_post = [](std::string_view scope) { return sessionEntry(std::string(scope), "abcdefgh12"); };
  // The SVID appears with the sync that the session asks for.
  ident_->on_reload = [this, id, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] { ident_->Publish(snapshot({kBase + "/cli", id})); });
  };
  start();
  ipc::Conn conn;
  auto r = open(conn, {"dev", "", "tool", 0});
  ASSERT_TRUE(r) << r.error().message();
  // The registrar's session id takes the place of the random one in the answer.
  EXPECT_EQ(r->Session->ID, "abcdefgh12");
  EXPECT_EQ(r->Session->Scope, "dev");
  EXPECT_EQ(r->Session->SpiffeID, id);
  EXPECT_EQ(reg_->Posted(), std::vector<std::string>{"dev"});
  // The directory keeps its random name.
  const auto dirs = sessionDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(std::regex_match(dirs[0], std::regex("[0-9a-f]{12}"))) << dirs[0];
  EXPECT_EQ(r->Session->Socket, (fs::path(opts_.Paths.SessionsDir()) / dirs[0] / "agent.sock").string());

  // Read while the session is open, when the reloads of the SVID wait are over. The one more
  // expected below is endSession's, made only after a successful delete.
  const int reloads = ident_->Reloads();
  conn.Close();
  ASSERT_TRUE(logs_.WaitFor("msg=\"session closed\" id=abcdefgh12")) << logs_.Text();
  EXPECT_EQ(reg_->Deleted(), std::vector<std::string>{"abcdefgh12"});
  EXPECT_EQ(ident_->Reloads(), reloads + 1);  // after the entry was deleted
  EXPECT_EQ(sessionDirs(), std::vector<std::string>{});
}

TEST_F(SessionsTest, AnUnreachableRegistrarFallsBackToThePerScopeEntry) {
  ident_->Publish(snapshot({kBase + "/cli", kBase + "/session/review"}));
  reg_->on_post = [](std::string_view) -> base::Result<registrar::Entry> { return statusError(503, "busy"); };
  start();
  ipc::Conn conn;
  auto r = open(conn, {"review", "", "", 0});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Session->SpiffeID, kBase + "/session/review");
  EXPECT_TRUE(std::regex_match(r->Session->ID, std::regex("[0-9a-f]{12}"))) << r->Session->ID;
  // The warning is logged before the answer is sent, so it is already there once open() has
  // returned.
  EXPECT_NE(logs_.Text().find("level=WARN msg=\"registrar unreachable, session falls back to a per-scope entry\" "
                              "scope=review err=\"registrar: 503 busy\""),
            std::string::npos)
      << logs_.Text();
  conn.Close();
  ASSERT_TRUE(logs_.WaitFor("msg=\"session closed\"")) << logs_.Text();
  EXPECT_EQ(reg_->Deleted(), std::vector<std::string>{});  // no entry of its own
}

TEST_F(SessionsTest, ARegistrarRefusalIsTheOnlyAnswer) {
  // The per-scope SVID is available, so a mistaken fallback would open a session and fail the
  // test.
  ident_->Publish(snapshot({kBase + "/cli", kBase + "/session/dev"}));
  struct Case {
    base::Error refusal;
    std::string error;
  };
  // None of these counts as unreachable, the last being an error without any status. The "session:
  // " prefix is added by openSession.
  const Case cases[] = {
      {statusError(429, "too many sessions"), "session: registrar: 429 too many sessions"},
      {statusError(400, "unknown scope"), "session: registrar: 400 unknown scope"},
      {base::Error("registrar: answer has no spiffeID"), "session: registrar: answer has no spiffeID"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    reg_->on_post = [&](std::string_view) -> base::Result<registrar::Entry> { return c.refusal; };
    ipc::Conn conn;
    auto r = open(conn, {"dev", "", "", 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(endsAfterAnswer(conn));
  }
  EXPECT_EQ(sessionDirs(), std::vector<std::string>{});
  EXPECT_EQ(reg_->Deleted(), std::vector<std::string>{});
}

TEST_F(SessionsTest, AnSVIDThatNeverComesEndsTheWaitAtTheLimitAndDeletesTheEntry) {
  // Replaces the default limit and appears as "300ms" in the error text below.
  opts_.SessionWait = 300ms;
  ident_->Publish(snapshot({kBase + "/cli"}));
  reg_->on_post = [](std::string_view scope) { return sessionEntry(std::string(scope), "zzzzzzzz"); };
  // Every sync asked for publishes, but never the session's SVID.
  ident_->on_reload = [this] { ident_->Publish(snapshot({kBase + "/cli"})); };
  start();
  ipc::Conn conn;
  auto r = open(conn, {"dev", "", "", 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "session: no SPIFFE identity: SPIRE has not served " + kBase + "/session/dev/zzzzzzzz after 300ms");
  EXPECT_TRUE(endsAfterAnswer(conn));
  // registerSession deletes the entry before it returns its error, so the delete has been made by
  // the time the answer arrives.
  EXPECT_EQ(reg_->Deleted(), std::vector<std::string>{"zzzzzzzz"});
  EXPECT_EQ(sessionDirs(), std::vector<std::string>{});
}

TEST_F(SessionsTest, AClientThatLeavesBeforeTheAnswerLeavesNothingBehind) {
  const std::string id = kBase + "/session/dev/leftearly1";
  ident_->Publish(snapshot({kBase + "/cli"}));
  const auto posted = answerPosts("leftearly1");
  start();
  {
    auto conn = ipc::Dial(opts_.Paths.DaemonSocket());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(ipc::Request{"session", ipc::SessionRequest{"dev", "", "", 0}, std::nullopt}));
    // Ensures that the entry exists before the client leaves; closing earlier could end the
    // exchange before there was anything to clean up.
    ASSERT_TRUE(posted->WaitFor({}, 20s));
    conn->Close();  // gone while the daemon waits for the SVID
  }
  // Lets the opening succeed for a client that is gone. Whether the answer then fails to send or
  // the watcher sees the end, the same teardown runs.
  ident_->Publish(snapshot({kBase + "/cli", id}));
  ASSERT_TRUE(logs_.WaitFor("msg=\"session closed\" id=leftearly1")) << logs_.Text();
  EXPECT_EQ(reg_->Deleted(), std::vector<std::string>{"leftearly1"});
  EXPECT_EQ(sessionDirs(), std::vector<std::string>{});
  EXPECT_EQ(d().Status().Sessions.size(), 0u);
}

TEST_F(SessionsTest, ShutdownEndsOpenAndOpeningSessions) {
  ident_->Publish(snapshot({kBase + "/cli"}));
  const auto posted = answerPosts("sessopen1");
  start();
  ipc::Conn open_conn;
  // Has no scope and thus no registrar entry, so shutdown has only its socket and directory to
  // remove.
  auto r = open(open_conn, {"", "", "", 0});
  ASSERT_TRUE(r) << r.error().message();
  // A second session still waiting for an SVID that does not come.
  auto waiting = ipc::Dial(opts_.Paths.DaemonSocket());
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->Send(ipc::Request{"session", ipc::SessionRequest{"dev", "", "", 0}, std::nullopt}));
  ASSERT_TRUE(posted->WaitFor({}, 20s));

  stop();
  EXPECT_TRUE(endsAfterAnswer(open_conn));
  auto refused = waiting->Recv(base::Ctx{}.WithTimeout(20s));
  // The wait was cancelled by the shutdown, and the failure is sent under a context that has
  // already been stopped, so no answer is expected here.
  EXPECT_FALSE(refused);
  EXPECT_EQ(sessionDirs(), std::vector<std::string>{});
  EXPECT_EQ(DaemonTestPeer::Sessions(d()), 0u);
  // Only the second session had an entry. Its deletion goes through during the shutdown because
  // endSession uses a context of its own.
  EXPECT_EQ(reg_->Deleted(), std::vector<std::string>{"sessopen1"});
  EXPECT_FALSE(fs::exists(opts_.Paths.DaemonSocket()));
}

}  // namespace
}  // namespace mervok::daemon
