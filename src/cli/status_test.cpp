/*
 * Checks the status output at two levels. The PrintStatusTest cases hand printStatus a made-up
 * ipc::Status and the fixed time kNow and compare the text, without a socket. The
 * StatusCommandTest cases run the whole command through dispatch against Unix sockets and check
 * the exit status, standard output and standard error. Where something has to answer, it runs on a
 * second thread that uses the test's local variables, so it is joined before the test ends.
 */
#include "cli/status.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/testenv.h"
#include "daemon/daemon.h"
#include "daemon/fakes_test.h"
#include "json/json.h"

namespace mervok::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One instant for the whole run: the times below are offsets from it and printStatus gets it as
// `now`, so the spans come out the same however long the tests take.
const text::TimePoint kNow = daemon::at(std::chrono::system_clock::now());

std::string printed(const ipc::Status& s) {
  std::ostringstream w;
  printStatus(w, s, kNow);
  return w.str();
}

// The least a running daemon reports: no machine, agent, SVIDs, sync or sessions, and a registrar
// with neither a registration nor an error. The tests add to it what they need.
ipc::Status fresh() {
  ipc::Status s;
  s.Version = "1.2.3";
  s.PID = 4242;
  // The half second is there for the rounding: 3h2m4.5s must be shown as 3h2m5s.
  s.Started = text::Local(kNow - (3h + 2min + 4s + 500ms));
  s.Network = "example.test";
  s.Tenant = "acme";
  s.NATS = {"tls://nats.example:4222", false, ""};
  s.Registrar = {"https://reg.example", {}, {}, ""};
  return s;
}

TEST(PrintStatusTest, ADaemonThatHasNotSyncedShowsOnlyTheFixedLines) {
  // Comparing the whole text also shows that the agent, svid, synced and error lines are absent,
  // not just empty.
  EXPECT_EQ(printed(fresh()),
            "daemon:    running, pid 4242, 1.2.3, up 3h2m5s\n"
            "network:   example.test, tenant acme\n"
            "machine:   not joined (mervok login)\n"
            "identity:  (none)\n"
            "nats:      tls://nats.example:4222 disconnected\n"
            "registrar: https://reg.example, not called yet\n"
            "sessions:  0\n");
}

TEST(PrintStatusTest, AJoinedDaemonShowsEveryIdentityTheSyncAndTheSessions) {
  ipc::Status s = fresh();
  const std::string base = "spiffe://example.test/account/acme/person/p1/machine/m1";
  s.Account = "acme";
  s.Person = "p1";
  s.Machine = "m1";
  s.MachineExpires = text::Local(kNow + 160h);
  s.AgentID = "spiffe://example.test/spire/agent/x509pop/account/acme/person/p1/machine/m1";
  s.AgentExpires = text::UTC(kNow + 30min);
  s.DaemonID = base + "/cli";
  // The second SVID ended a minute ago and must still be listed.
  s.SVIDs = {{base + "/cli", text::Local(kNow + 1h)}, {base + "/tool", text::Local(kNow - 1min)}};
  // One millisecond short of the half second, so it rounds down to 44s.
  s.LastSync = text::Local(kNow - 44s - 499ms);
  s.LastError = "spire: entries: rpc error";
  s.NATS.Connected = true;
  s.Registrar = {"https://reg.example", text::Local(kNow - 1h), text::UTC(kNow + 191h), ""};
  // "claude" is padded to 12 columns, while the second name has 17 characters and must appear
  // uncut with a single space after it. The first session has no scope, which is shown as (none).
  s.Sessions = {
      {"abcdef012345", "", "acme", "claude", 77, base + "/cli", "/run/x/agent.sock", text::Local(kNow - 5min)},
      {"k3j4m5n6p7", "dev", "acme", "a-very-long-label", 78, base + "/session/dev/k3j4m5n6p7", "/run/y/agent.sock",
       text::Local(kNow)},
  };
  // The expiry texts come from until() itself, so this test fixes where they stand in the output
  // but not how they are written.
  EXPECT_EQ(printed(s),
            "daemon:    running, pid 4242, 1.2.3, up 3h2m5s\n"
            "network:   example.test, tenant acme\n"
            "machine:   m1 (account acme, person p1), certificate until " +
                until(s.MachineExpires, kNow) +
                "\n"
                "agent:     " +
                s.AgentID + " until " + until(s.AgentExpires, kNow) +
                "\n"
                "identity:  " +
                base +
                "/cli\n"
                "  svid     " +
                base + "/cli until " + until(s.SVIDs[0].Expires, kNow) +
                "\n"
                "  svid     " +
                base + "/tool until " + until(s.SVIDs[1].Expires, kNow) +
                "\n"
                "synced:    44s ago\n"
                "error:     spire: entries: rpc error\n"
                "nats:      tls://nats.example:4222 connected\n"
                "registrar: https://reg.example, /cli entry until " +
                until(s.Registrar.Expires, kNow) +
                "\n"
                "sessions:  2\n"
                "  abcdef012345  claude       scope=(none) pid=77 " +
                base +
                "/cli\n"
                "  k3j4m5n6p7  a-very-long-label scope=dev pid=78 " +
                base + "/session/dev/k3j4m5n6p7\n");
}

TEST(PrintStatusTest, TheNATSLineTellsWhyTheLastAttemptFailed) {
  ipc::Status s = fresh();
  s.NATS.Error = "bus: dial nats.example:4222: Connection refused";
  // The newline in front and the start of the registrar line behind pin down the whole nats line,
  // so nothing may stand between the error and the line's end.
  EXPECT_NE(printed(s).find("\nnats:      tls://nats.example:4222 disconnected: bus: dial nats.example:4222: "
                            "Connection refused\nregistrar: "),
            std::string::npos)
      << printed(s);
}

TEST(PrintStatusTest, TheRegistrarLineFollowsItsState) {
  const text::Time registered = text::Local(kNow - 1h);
  const text::Time expires = text::UTC(kNow + 191h);
  struct Case {
    ipc::RegistrarInfo info;
    std::string want;
  };
  // The first case has a registration and an error as well, yet "none" hides both. In the third
  // the error hides a registration that is still recorded. The last but one is registered without
  // an expiry, which is shown as a dash.
  const Case cases[] = {
      {{"none", registered, expires, "boom"}, "registrar: off (entries are made elsewhere)\n"},
      {{"none", {}, {}, ""}, "registrar: off (entries are made elsewhere)\n"},
      {{"https://r", registered, expires, "registrar: 403 no"}, "registrar: https://r failing: registrar: 403 no\n"},
      {{"https://r", {}, {}, "registrar unreachable: x"}, "registrar: https://r failing: registrar unreachable: x\n"},
      {{"https://r", registered, expires, ""}, "registrar: https://r, /cli entry until " + until(expires, kNow) + "\n"},
      {{"https://r", registered, {}, ""}, "registrar: https://r, /cli entry until -\n"},
      {{"https://r", {}, {}, ""}, "registrar: https://r, not called yet\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ipc::Status s = fresh();
    s.Registrar = c.info;
    const std::string out = printed(s);
    // Finds the start of the line: the error texts contain "registrar: " too, but further along
    // the same line.
    const auto at = out.find("registrar: ");
    ASSERT_NE(at, std::string::npos);
    // The length runs up to and including the newline, so text left over at the line's end would
    // fail the comparison.
    EXPECT_EQ(out.substr(at, out.find('\n', at) + 1 - at), c.want);
  }
}

// The status command against the socket: no daemon, a real one with fake collaborators, a failing one.
struct StatusCommandTest : CommandTest {
  // Hides the system call of the same name inside the tests of this fixture, which is why the call
  // below is written ::socket.
  std::string socket() const { return env_.Paths.DaemonSocket(); }
};

TEST_F(StatusCommandTest, WithoutADaemonPrintsTheNotRunningLineAndExitsWith3) {
  const std::string stale = (dir_.path() / "stale.sock").string();
  {  // a socket file nobody answers on
    // bind creates the file and close does not remove it. As nothing ever listens on it,
    // connecting is refused, whereas the missing path below has no file at all.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Copies the path without its terminator, which the zeroed struct supplies.
    std::memcpy(addr.sun_path, stale.data(), stale.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  struct Case {
    std::string socket_var;  // MERVOK_SOCKET
    bool json;
  };
  // An empty variable, a path in a directory that does not exist and the stale file must all count
  // as not running, both as text and as JSON where the case asks for it.
  const Case cases[] = {
      {"", false}, {"", true}, {(dir_.path() / "missing" / "d.sock").string(), false},
      {(dir_.path() / "missing" / "d.sock").string(), true}, {stale, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket_var + (c.json ? " --json" : ""));
    vars_["MERVOK_SOCKET"] = c.socket_var;
    std::vector<std::string> args = {"status"};
    if (c.json) args.push_back("--json");
    EXPECT_EQ(dispatch(args), 3);
    // The answer goes to standard output although the status is 3, so a script that asked for JSON
    // can parse it in this case too.
    EXPECT_EQ(out_.str(), c.json ? "{\n  \"running\": false\n}\n" : "daemon: not running (mervok daemon install --now)\n");
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(StatusCommandTest, PrintsWhatTheDaemonAnswers) {
  auto ident = std::make_shared<daemon::FakeIdentity>();
  daemon::DaemonOptions o;
  o.Paths = env_.Paths;
  config::Config cfg;
  cfg.Network = "example.test";
  cfg.Tenant = "acme";
  o.Cfg = cfg.WithDefaults();
  // Set after WithDefaults so that the defaults have no say in it; it leads to the "registrar:
  // off" line expected below.
  o.Cfg.Endpoints.Registrar = "none";
  o.Ident = ident;
  daemon::Daemon d(std::move(o));
  // The socket is opened before the serving thread starts, so the first dispatch need not wait for
  // that thread to get going.
  auto l = daemon::Listen(socket());
  ASSERT_TRUE(l) << l.error().message();
  std::stop_source stop;
  std::thread serving([&] { (void)d.Serve(stop.get_token(), **l); });

  ASSERT_EQ(dispatch({"status", "--json"}), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");
  auto doc = json::Parse(out_.str());
  ASSERT_TRUE(doc) << out_.str();
  // A second reading of the state, taken after the command's own. Only the keys, with their order,
  // and the registrar part are compared, since other values may have moved on in between.
  const auto want = ipc::ToJSON(d.Status());
  // Writing the parsed document out again must give back the same bytes, which checks the layout
  // without spelling out the content.
  EXPECT_EQ(json::MarshalIndent(*doc) + "\n", out_.str());  // indented by two spaces, one final newline
  std::vector<std::string> keys, want_keys;
  for (const auto& [k, _] : doc->items()) keys.push_back(k);
  for (const auto& [k, _] : want.items()) want_keys.push_back(k);
  EXPECT_EQ(keys, want_keys);
  EXPECT_EQ((*doc)["registrar"], want["registrar"]);

  // An argument left over after the flags does not make the command fail.
  ASSERT_EQ(dispatch({"status", "ignored"}), 0) << err_.str();
  // The daemon runs inside the test process, so the pid it reports is the test's own.
  EXPECT_TRUE(out_.str().starts_with("daemon:    running, pid " + std::to_string(::getpid()) + ", ")) << out_.str();
  EXPECT_NE(out_.str().find("\nregistrar: off (entries are made elsewhere)\nsessions:  0\n"), std::string::npos)
      << out_.str();

  // Serve returns once stop is requested. After the join nobody answers any more, and the same
  // command must change from 0 to 3.
  stop.request_stop();
  serving.join();
  EXPECT_EQ(dispatch({"status"}), 3);
}

TEST_F(StatusCommandTest, ADaemonThatRefusesIsAFailure) {
  auto l = daemon::Listen(socket());
  ASSERT_TRUE(l);
  // Answers a single connection: it reads the request, sends a failure and ends.
  std::thread server([&] {
    auto fd = (*l)->Accept();
    if (!fd) return;
    auto conn = ipc::Conn::NewConn(*fd);
    if (!conn) return;
    (void)conn->RecvRequest();
    (void)conn->Send(ipc::Failure(base::Error("status: out of order")));
  });
  // The daemon did answer, so this is an ordinary failure with status 1 and not the 3 of a daemon
  // that is not running. The refusal's own text follows the command's prefix, which is why
  // "status:" appears twice.
  EXPECT_EQ(dispatch({"status"}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "mervok status: status: out of order\n");
  server.join();
}

}  // namespace
}  // namespace mervok::cli
