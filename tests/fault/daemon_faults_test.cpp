// The built daemon through the faults of its surroundings: killed and started again, the SPIRE server
// refusing everything and then serving again, a registrar that answers slowly, and a full disk while the
// daemon writes its cached bundle. Each time it keeps answering `mervok status`, and nothing it leaves on
// the disk is half done.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/world_test.h"
#include "fault/holding_proxy.h"
#include "e2e/proc.h"
#include "ipc/ipc.h"
#include "spiffe/bundle.h"
#include "standin/grpc_tsan.h"

namespace mervok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Args;
using e2e::binary;
using e2e::mervok;
using e2e::Proc;
using e2e::Ran;

// The world (SPIRE and registrar stand-ins, a real nats-server), its config.json and daemons on it.
struct FaultTest : ::testing::Test {
  std::unique_ptr<daemon::World> w_;
  Args env_;
  std::unique_ptr<Proc> daemon_;

  void SetUp() override {
    ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
    auto made = daemon::World::Make();
    ASSERT_TRUE(made) << made.error().message();
    w_ = std::move(*made);
    testutil::WriteAll(w_->paths.ConfigFile(), w_->ConfigJSON());
    const fs::path root = w_->dir.path();
    env_ = e2e::HomeEnv(root);
  }
  void TearDown() override {
    if (daemon_ && daemon_->started()) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
    }
  }
  // A daemon that has made its first sync and its NATS connection.
  std::unique_ptr<Proc> startDaemon() {
    auto d = std::make_unique<Proc>(Args{"daemon"}, env_);
    EXPECT_TRUE(d->started());
    EXPECT_TRUE(d->WaitFor("msg=\"nats connected\"")) << d->Stderr();
    return d;
  }
  ipc::Status status() {
    auto r = ipc::Call(w_->paths.DaemonSocket(), "status");
    EXPECT_TRUE(r) << r.error().message();
    return r && r->Status ? *r->Status : ipc::Status{};
  }
  // Asks for a sync at once and waits for its log record (`times` of them in all).
  void reloadAndWaitFor(const std::string& record, int times) {
    auto r = ipc::Call(w_->paths.DaemonSocket(), "reload");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(daemon_->WaitFor(record, 30s, times)) << daemon_->Stderr();
  }
  // Asks for a sync at once and waits until `status` shows one that started after the request. A sync that
  // began before it (one that an earlier request queued behind the sync it came during) does not count.
  void syncAgain();
};

// Whether `done` comes true within 30 seconds, looked at every 10 ms: for effects that leave no log record.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

void FaultTest::syncAgain() {
  const auto asked = std::chrono::system_clock::now();
  ASSERT_TRUE(ipc::Call(w_->paths.DaemonSocket(), "reload"));
  ASSERT_TRUE(eventually([&] { return status().LastSync.At >= asked; })) << daemon_->Stderr();
}

bool isSocket(const fs::path& p) {
  struct stat st = {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Killed with SIGKILL, a daemon leaves its socket and its sessions' directories behind; the next one takes
// the socket over, clears the directories (a link planted among them is removed, not followed) and serves.
TEST_F(FaultTest, ADaemonKilledMidSessionIsFollowedByOneThatClearsWhatItLeft) {
  auto first = startDaemon();
  const fs::path fifo = w_->dir.path() / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The daemon is killed only once the command runs: "session opened" comes before the client has its
  // answer, and a daemon killed in between leaves run nothing to start ("session: EOF").
  Proc running({"run", "--", "sh", "-c", "echo started >&2; read line < " + fifo.string()}, env_);
  ASSERT_TRUE(running.WaitFor("started")) << running.Stderr();
  ASSERT_TRUE(first->WaitFor("msg=\"session opened\"")) << first->Stderr();
  ASSERT_EQ(status().Sessions.size(), 1u);
  const fs::path sessions = w_->paths.SessionsDir();
  ASSERT_EQ(testutil::Names(sessions).size(), 1u);

  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(isSocket(w_->paths.DaemonSocket()));
  ASSERT_EQ(testutil::Names(sessions).size(), 1u);
  const fs::path outside = w_->dir.path() / "outside";
  testutil::WriteAll(outside / "keep", "x", 0644);
  ::chmod(outside.c_str(), 0755);
  fs::create_directory_symlink(outside, sessions / "planted");

  daemon_ = startDaemon();
  const ipc::Status after = status();
  EXPECT_EQ(after.PID, daemon_->Pid());
  EXPECT_EQ(after.Sessions, std::vector<ipc::SessionInfo>{});
  EXPECT_TRUE(!fs::exists(sessions) || testutil::Names(sessions).empty()) << sessions;
  EXPECT_EQ(testutil::Names(outside), std::vector<std::string>{"keep"});
  EXPECT_EQ(testutil::Mode(outside), 0755);

  // The command's child ends, and the command with it, though it lost its daemon. The FIFO is opened for
  // both ends, so that nothing blocks should the child be gone.
  const int hold = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  ASSERT_EQ(::write(hold, "go\n", 3), 3);
  const int code = running.Wait();
  ::close(hold);
  EXPECT_EQ(code, 0) << running.Stderr();
}

// The SPIRE server refusing every call fails the daemon's syncs, which `status` reports; once it serves
// again the next sync clears the failure.
TEST_F(FaultTest, TheSPIREServerDownAndBack) {
  daemon_ = startDaemon();
  EXPECT_EQ(status().LastError, "");
  const grpc::Status down(grpc::StatusCode::UNAVAILABLE, "server down");
  for (auto call : {standin::SpireCall::kRenewAgent, standin::SpireCall::kGetBundle,
                    standin::SpireCall::kGetAuthorizedEntries, standin::SpireCall::kBatchNewX509SVID}) {
    w_->bed.Server->FailCall(call, down);
  }
  const int failed = daemon_->count("msg=\"identity sync failed\"");
  reloadAndWaitFor("msg=\"identity sync failed\"", failed + 1);
  const ipc::Status down_status = status();
  EXPECT_NE(down_status.LastError, "");
  EXPECT_EQ(down_status.PID, daemon_->Pid());

  for (auto call : {standin::SpireCall::kRenewAgent, standin::SpireCall::kGetBundle,
                    standin::SpireCall::kGetAuthorizedEntries, standin::SpireCall::kBatchNewX509SVID}) {
    w_->bed.Server->FailCall(call, grpc::Status::OK);
  }
  ASSERT_TRUE(ipc::Call(w_->paths.DaemonSocket(), "reload"));
  EXPECT_TRUE(eventually([&] { return status().LastError.empty(); })) << daemon_->Stderr();
}

// A registrar that holds its answer does not hold up the daemon: `status` answers while a session waits for
// it, and the session opens once the answer comes.
TEST_F(FaultTest, ASlowRegistrarHoldsOnlyTheSessionThatWaitsForIt) {
  daemon_ = startDaemon();
  const size_t before = w_->registrar->Requests().size();
  w_->registrar->SetFault({.Hold = 3s});
  Proc running({"run", "--scope", "dev", "--", "true"}, env_);
  // Wait until the session's request reached the registrar.
  for (int i = 0; i < 3000 && w_->registrar->Requests().size() == before; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(w_->registrar->Requests().size(), before);
  const Ran st = mervok(w_->dir, {"status"}, env_);
  EXPECT_EQ(st.code, 0) << st.err;
  EXPECT_NE(st.out.find("daemon:    running, pid " + std::to_string(daemon_->Pid())), std::string::npos) << st.out;
  w_->registrar->SetFault({});
  EXPECT_EQ(running.Wait(), 0) << running.Stderr();
}

// SIGTERM while a sync's TLS handshake with the SPIRE server is in flight (the server holds it, unanswered):
// the daemon cancels the sync, waits for what the sync started (gRPC's own threads among it) to end, and
// exits with 0, with nothing left behind that a leak check would report.
TEST_F(FaultTest, SIGTERMDuringAHeldHandshakeEndsTheDaemonCleanly) {
  const std::string upstream = w_->bed.Server->Addr();
  fault::HoldingProxy proxy(std::stoi(upstream.substr(upstream.rfind(':') + 1)));
  ASSERT_TRUE(proxy.Started());
  w_->cfg.Endpoints.SpireServer = proxy.Addr();
  testutil::WriteAll(w_->paths.ConfigFile(), w_->ConfigJSON());
  daemon_ = startDaemon();

  proxy.Hold();
  ASSERT_TRUE(ipc::Call(w_->paths.DaemonSocket(), "reload"));
  ASSERT_TRUE(proxy.WaitHeld(1)) << daemon_->Stderr();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
  EXPECT_EQ(daemon_->Stderr().find("LeakSanitizer"), std::string::npos) << daemon_->Stderr();
  daemon_.reset();
}

// Under a limit of file sizes (ulimit -f), a write past it fails with "File too large" and the usual warning
// instead of ending the daemon by SIGXFSZ; the old bundle.json stays whole and no temporary file is left.
TEST_F(FaultTest, AFileSizeLimitFailsTheWriteInsteadOfEndingTheDaemon) {
  daemon_ = startDaemon();
  const fs::path state = fs::path(w_->paths.BundleFile()).parent_path();
  const std::string old_bundle = testutil::ReadAll(w_->paths.BundleFile());
  const auto names = testutil::Names(state);
  const rlimit small{512, 512};  // below the size of the bundle document
  ASSERT_EQ(::prlimit(daemon_->Pid(), RLIMIT_FSIZE, &small, nullptr), 0) << std::strerror(errno);

  testutil::CA extra(std::chrono::system_clock::now(), "Another root");
  w_->bed.Server->AddRoot(extra.cert());  // the server's bundle changes: the daemon writes it
  reloadAndWaitFor("msg=\"saving bundle failed\"", 1);
  EXPECT_NE(daemon_->Stderr().find("File too large"), std::string::npos) << daemon_->Stderr();
  EXPECT_EQ(testutil::ReadAll(w_->paths.BundleFile()), old_bundle);
  EXPECT_EQ(testutil::Names(state), names);
  EXPECT_EQ(status().PID, daemon_->Pid());
}

// The state directory on a small file system that is full: the daemon's write of a changed bundle fails with
// one warning however often it is tried again, the old bundle.json stays whole and no temporary file is left;
// with room again the next sync writes the bundle held in memory, without a further change of the bundle.
TEST_F(FaultTest, AFullDiskLeavesTheOldBundleWhole) {
  // A mount namespace of this test process alone (and the daemon it starts), with a tmpfs of 64 KiB.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "mounting a small file system needs the right to make a mount namespace";
  }
  const fs::path state = fs::path(w_->paths.BundleFile()).parent_path();
  const std::string old_bundle = testutil::ReadAll(w_->paths.BundleFile());
  ASSERT_EQ(::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << std::strerror(errno);
  testutil::WriteAll(w_->paths.BundleFile(), old_bundle, 0600);
  {
    // Fill the rest.
    FILE* f = std::fopen((state / "filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }

  daemon_ = startDaemon();
  testutil::CA extra(std::chrono::system_clock::now(), "Another root");
  w_->bed.Server->AddRoot(extra.cert());  // the server's bundle changes: the daemon writes it
  reloadAndWaitFor("msg=\"saving bundle failed\"", 1);
  EXPECT_NE(daemon_->Stderr().find("No space left on device"), std::string::npos) << daemon_->Stderr();
  EXPECT_EQ(testutil::ReadAll(w_->paths.BundleFile()), old_bundle);
  EXPECT_EQ(testutil::Names(state), (std::vector<std::string>{"bundle.json", "filler"}));
  EXPECT_EQ(status().PID, daemon_->Pid());

  // Syncs while the disk is still full try the write again, and say nothing more.
  for (int i = 0; i < 2; ++i) syncAgain();
  EXPECT_EQ(daemon_->count("msg=\"saving bundle failed\""), 1) << daemon_->Stderr();
  EXPECT_EQ(testutil::ReadAll(w_->paths.BundleFile()), old_bundle);

  // With room again, the next sync writes the bundle, though it has not changed since.
  fs::remove(state / "filler");
  syncAgain();
  auto saved = spiffe::ParseBundle("example.test", testutil::ReadAll(w_->paths.BundleFile()));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ((*saved)->X509Authorities.size(), w_->bed.Server->Bundle()->X509Authorities.size());
  EXPECT_EQ(testutil::Names(state), std::vector<std::string>{"bundle.json"});
  EXPECT_EQ(daemon_->count("msg=\"saving bundle failed\""), 1) << daemon_->Stderr();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
  daemon_.reset();
  ::umount2(state.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace mervok
