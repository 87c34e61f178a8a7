// Sessions of the built program as a user has them: `mervok daemon` against the SPIRE and registrar
// stand-ins and a real nats-server, `mervok run` giving a Workload API client that is not ours (Node's
// @grpc/grpc-js) its own socket, and everything gone again when the session ends, however it ends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "base/ctx.h"
#include "daemon/world_test.h"
#include "e2e/proc.h"
#include "ipc/ipc.h"
#include "json/json.h"
#include "standin/grpc_tsan.h"
#include "workload/workload.grpc.pb.h"

namespace mervok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e;

size_t entries(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    n++;
  }
  return n;
}

// The world, its config.json and the daemon on it.
struct SessionE2E : ::testing::Test {
  std::unique_ptr<daemon::World> w_;
  Args env_;
  std::unique_ptr<Proc> daemon_;
  std::string base_;

  void SetUp() override {
    ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
    auto made = daemon::World::Make();
    ASSERT_TRUE(made) << made.error().message();
    w_ = std::move(*made);
    testutil::WriteAll(w_->paths.ConfigFile(), w_->ConfigJSON());
    const fs::path root = w_->dir.path();
    env_ = e2e::HomeEnv(root);
    base_ = w_->cli_id.substr(0, w_->cli_id.size() - 4);
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
    }
  }

  void startDaemon(const Args& extra = {}) {
    Args args = {"daemon"};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<Proc>(args, env_);
    ASSERT_TRUE(daemon_->started());
    ASSERT_TRUE(daemon_->WaitFor("msg=\"nats connected\"")) << daemon_->Stderr();
  }

  Ran run(const Args& args, Args extra_env = {}) {
    Args env = env_;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return mervok(w_->dir, args, env);
  }

  ipc::Status status() {
    auto r = ipc::Call(w_->paths.DaemonSocket(), "status");
    EXPECT_TRUE(r) << r.error().message();
    return r && r->Status ? *r->Status : ipc::Status{};
  }

  // Nothing of any session is left: no directory, no registrar entry, no session in the status.
  void expectNoSession() {
    const auto dir = w_->paths.SessionsDir();
    EXPECT_TRUE(!fs::exists(dir) || entries(dir) == 0) << dir;
    EXPECT_EQ(w_->registrar->Sessions(), std::vector<std::string>{});
    EXPECT_EQ(status().Sessions, std::vector<ipc::SessionInfo>{});
  }
};

// What the outside client saw, as one JSON document.
json::Value clientSaw(const Ran& ran) {
  auto doc = json::Parse(ran.out);
  EXPECT_TRUE(doc) << ran.out << ran.err;
  return doc ? *doc : json::Value();
}

void expectServedAlone(const json::Value& seen, const std::string& id) {
  SCOPED_TRACE(id);
  EXPECT_EQ(seen["env_id"], id);
  EXPECT_EQ(seen["socket_mode"], "600");
  EXPECT_EQ(seen["dir_mode"], "700");
  EXPECT_EQ(json::Marshal(seen["svids"]), json::Marshal(json::Value::array({id})));
  EXPECT_EQ(seen["san"], "URI:" + id);
  EXPECT_EQ(seen["key_is_leafs"], true);
  EXPECT_EQ(seen["chains_to_bundle"], true);
  EXPECT_EQ(json::Marshal(seen["x509_bundles"]), R"(["example.test"])");
  EXPECT_EQ(json::Marshal(seen["jwt_bundle"]), R"({"domains":["example.test"],"uses":["jwt-svid"]})");
  EXPECT_EQ(json::Marshal(seen["jwt"]["svids"]), json::Marshal(json::Value::array({id})));
  EXPECT_EQ(seen["jwt"]["ok"], true);
  EXPECT_EQ(seen["jwt"]["sub"], id);
  EXPECT_EQ(seen["validated"], id);
  EXPECT_EQ(json::Marshal(seen["foreign"]), json::Marshal(json::Value{{"code", 7}, {"details", "this session holds " + id + " alone"}}));
  EXPECT_EQ(json::Marshal(seen["wit"]), R"({"code":12,"details":"method FetchWITSVID not implemented"})");
  EXPECT_EQ(json::Marshal(seen["bare"]), R"({"code":3,"details":"security header missing from request"})");
}

TEST_F(SessionE2E, AnOutsideClientGetsTheOneIdentityOfItsSessionAndItsRenewal) {
  // SVIDs of 8 seconds, renewed every 4, so that the open stream sees a renewal; and an identity of the machine
  // that no session here may hand out.
  w_->bed.Server->SetSVIDTTL(8s);
  const std::string other = base_ + "/session/review";
  w_->bed.AddEntry(other, other.substr(std::string("spiffe://example.test").size()));
  startDaemon();
  const Args client = {"node", MERVOK_SESSION_CLIENT, MERVOK_WORKLOAD_PROTO, "--renewal"};

  Args unscoped = {"run", "--"};
  unscoped.insert(unscoped.end(), client.begin(), client.end());
  const Ran cli = run(unscoped, {"OTHER_ID=" + other});
  ASSERT_EQ(cli.code, 0) << cli.err << daemon_->Stderr();
  auto seen = clientSaw(cli);
  expectServedAlone(seen, w_->cli_id);
  EXPECT_TRUE(std::regex_match(std::string(seen["session_id"]), std::regex("[0-9a-f]{12}"))) << seen["session_id"];
  EXPECT_EQ(json::Marshal(seen["renewal"]), json::Marshal(json::Value{{"svids", json::Value::array({w_->cli_id})},
                                                                      {"new_leaf", true}, {"key_is_leafs", true}}));
  ASSERT_TRUE(daemon_->WaitFor("msg=\"session closed\"", 30s, 1));
  expectNoSession();

  Args scoped = {"run", "--scope", "dev", "--"};
  scoped.insert(scoped.end(), client.begin(), client.end());
  const Ran dev = run(scoped, {"OTHER_ID=" + w_->cli_id});
  ASSERT_EQ(dev.code, 0) << dev.err << daemon_->Stderr();
  seen = clientSaw(dev);
  const std::string sid = seen["session_id"];
  EXPECT_TRUE(std::regex_match(sid, std::regex("[a-z0-9]{8,32}"))) << sid;
  expectServedAlone(seen, base_ + "/session/dev/" + sid);
  EXPECT_EQ(seen["renewal"]["new_leaf"], true);
  ASSERT_TRUE(daemon_->WaitFor("msg=\"session closed\"", 30s, 2));
  expectNoSession();

  // Python's grpcio, in a scoped session too.
  const Ran py = run({"run", "--scope", "dev", "--", "/usr/bin/python3", MERVOK_PY_CLIENT},
                     {"PYTHONPATH=" + std::string(MERVOK_PY_STUBS)});
  ASSERT_EQ(py.code, 0) << py.err << daemon_->Stderr();
  seen = clientSaw(py);
  const std::string py_id = seen["validated"];
  EXPECT_TRUE(std::regex_match(py_id, std::regex(base_ + "/session/dev/[a-z0-9]{8,32}"))) << py_id;
  EXPECT_EQ(json::Marshal(seen), json::Marshal(json::Value{{"svids", json::Value::array({py_id})}, {"key_is_leafs", true},
                                                           {"jwt_svids", json::Value::array({py_id})}, {"validated", py_id}}));
  ASSERT_TRUE(daemon_->WaitFor("msg=\"session closed\"", 30s, 3));
  expectNoSession();
}

TEST_F(SessionE2E, KillingRunEndsItsSessionAtTheDaemon) {
  startDaemon();
  const fs::path fifo = w_->dir.path() / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const Args& flags : {Args{}, Args{"--scope", "dev"}}) {
    SCOPED_TRACE(flags.size());
    Args args = {"run"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"--", "sh", "-c", "read line < " + fifo.string()});
    const int opened = daemon_->count("msg=\"session opened\"");
    Proc running(args, env_);
    ASSERT_TRUE(daemon_->WaitFor("msg=\"session opened\"", 30s, opened + 1)) << daemon_->Stderr();
    ASSERT_EQ(status().Sessions.size(), 1u);
    EXPECT_EQ(status().Sessions[0].PID, running.pid());
    running.Signal(SIGKILL);
    ASSERT_TRUE(daemon_->WaitFor("msg=\"session closed\"", 30s, opened + 1)) << daemon_->Stderr();
    expectNoSession();
    // The orphaned COMMAND, which holds run's standard error, ends too. The kill may have come before run
    // started it, so the FIFO is opened for both ends: the line waits there and nothing blocks.
    const int hold = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hold, 0);
    ASSERT_EQ(::write(hold, "go\n", 3), 3);
    EXPECT_EQ(running.Wait(), 128 + SIGKILL);
    ::close(hold);
  }
}

TEST_F(SessionE2E, TheRegistrarsAnswersDecideTheScopedSession) {
  const std::string fallback = base_ + "/session/dev";
  w_->bed.AddEntry(fallback, fallback.substr(std::string("spiffe://example.test").size()));
  startDaemon();
  const Args show = {"run", "--scope", "dev", "--", "sh", "-c", "echo \"$MERVOK_SPIFFE_ID\""};

  w_->registrar->SetFault({.Status = 503, .Body = "down for maintenance"});
  const Ran down = run(show);
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(down.out, fallback + "\n");
  EXPECT_TRUE(daemon_->WaitFor("msg=\"registrar unreachable, session falls back to a per-scope entry\" scope=dev "
                               "err=\"registrar: 503 down for maintenance\""))
      << daemon_->Stderr();

  w_->registrar->SetFault({.Status = 429, .Body = "too many sessions"});
  const Ran refused = run(show);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "mervok run: session: session: registrar: 429 too many sessions\n");
  w_->registrar->SetFault({});
  ASSERT_TRUE(daemon_->WaitFor("msg=\"session closed\""));
  expectNoSession();
}

TEST_F(SessionE2E, AnSVIDThatNeverComesEndsTheSessionAfterTheLimitAndItsEntryIsDeleted) {
  startDaemon({"--session-wait", "1500ms"});
  w_->bed.Server->FailCall(standin::SpireCall::kBatchNewX509SVID, grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy"));
  const Ran r = run({"run", "--scope", "dev", "--", "true"});
  EXPECT_EQ(r.code, 1);
  const std::regex want("mervok run: session: session: no SPIFFE identity: SPIRE has not served " + base_ +
                        "/session/dev/[a-z0-9]{8,32} after 1.5s\n");
  EXPECT_TRUE(std::regex_match(r.err, want)) << r.err;
  w_->bed.Server->FailCall(standin::SpireCall::kBatchNewX509SVID, grpc::Status::OK);
  expectNoSession();
}

// The daemon's threads and open descriptors.
std::pair<size_t, size_t> resources(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {entries(proc + "/task"), entries(proc + "/fd")};
}

std::unique_ptr<SpiffeWorkloadAPI::Stub> stub(const std::string& socket) {
  return SpiffeWorkloadAPI::NewStub(grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials()));
}

// An open FetchX509SVID stream and its first answer.
struct Watch {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<X509SVIDResponse>> reader;
  X509SVIDResponse first;
  bool answered = false;
  void Open(SpiffeWorkloadAPI::Stub& s) {
    ctx.AddMetadata("workload.spiffe.io", "true");
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    reader = s.FetchX509SVID(&ctx, X509SVIDRequest());
    answered = reader->Read(&first);
  }
  void Close() {
    ctx.TryCancel();
    X509SVIDResponse rest;
    while (reader->Read(&rest)) {
    }
    (void)reader->Finish();
  }
};

TEST_F(SessionE2E, SixteenSessionsAndAHundredStreamsKeepAnsweringAndLeaveNothingBehind) {
  startDaemon();
  auto openSession = [&](ipc::Conn& conn) -> std::string {
    auto c = ipc::Dial(w_->paths.DaemonSocket());
    EXPECT_TRUE(c);
    if (!c) return "";
    conn = std::move(*c);
    EXPECT_TRUE(conn.Send(ipc::Request{"session", ipc::SessionRequest{"", "", "load", 0}, std::nullopt}));
    auto r = conn.Recv(base::Ctx{}.WithTimeout(30s));
    EXPECT_TRUE(r) << r.error().message();
    return r && r->Session ? r->Session->Socket : "";
  };
  // One session first, so that whatever the daemon makes once (gRPC's own threads) is there before counting.
  {
    ipc::Conn conn;
    const std::string socket = openSession(conn);
    Watch w;
    auto s = stub(socket);
    w.Open(*s);
    ASSERT_TRUE(w.answered);
    w.Close();
  }
  ASSERT_TRUE(daemon_->WaitFor("msg=\"session closed\"", 30s, 1));
  const auto before = resources(daemon_->pid());

  std::vector<ipc::Conn> conns(16);
  std::vector<std::string> sockets(16);
  std::vector<std::thread> opening;
  for (size_t i = 0; i < conns.size(); i++) opening.emplace_back([&, i] { sockets[i] = openSession(conns[i]); });
  for (auto& t : opening) t.join();
  EXPECT_EQ(status().Sessions.size(), 16u);
  for (const auto& socket : sockets) {
    Watch w;
    auto s = stub(socket);
    w.Open(*s);
    EXPECT_TRUE(w.answered) << socket;
    if (w.answered) {
      EXPECT_EQ(w.first.svids(0).spiffe_id(), w_->cli_id);
    }
    w.Close();
  }
  {
    auto s = stub(sockets[0]);
    std::vector<Watch> watches(100);
    std::vector<std::thread> streams;
    for (auto& w : watches) streams.emplace_back([&] { w.Open(*s); });
    for (auto& t : streams) t.join();
    for (const auto& w : watches) EXPECT_TRUE(w.answered);
    for (auto& w : watches) w.Close();
  }
  for (auto& c : conns) c.Close();
  ASSERT_TRUE(daemon_->WaitFor("msg=\"session closed\"", 30s, 17));
  expectNoSession();
  // No more than before: a sync or a registrar call of the daemon's own may have been under way at the count.
  // Connection tasks and gRPC's own threads end a moment after the session is logged closed, so the count is
  // read until it is back (or the limit passes and the last count is reported).
  auto after = resources(daemon_->pid());
  for (const auto limit = std::chrono::steady_clock::now() + 10s;
       (after.first > before.first || after.second > before.second) && std::chrono::steady_clock::now() < limit;
       after = resources(daemon_->pid())) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(after.first, before.first) << "threads";
  EXPECT_LE(after.second, before.second) << "descriptors";
}

}  // namespace
}  // namespace mervok
