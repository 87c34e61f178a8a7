// The built program as a user runs it: `mervok daemon` against the SPIRE and registrar stand-ins and a real
// nats-server, watched with `mervok status`, and stopped by SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/world_test.h"
#include "e2e/proc.h"
#include "ipc/ipc.h"
#include "json/json.h"
#include "standin/grpc_tsan.h"

namespace mervok {
namespace {

namespace fs = std::filesystem;
using e2e::Args;
using e2e::binary;
using e2e::mervok;
using e2e::Proc;
using e2e::Ran;

TEST(DaemonBinaryTest, ServesStatusUntilSIGTERMAndThenIsGone) {
  ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
  auto made = daemon::World::Make();
  ASSERT_TRUE(made) << made.error().message();
  daemon::World& w = **made;
  testutil::WriteAll(w.paths.ConfigFile(), w.ConfigJSON());
  const fs::path root = w.dir.path();
  const Args env = {"HOME=" + root.string(), "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + (root / "cfg").string(),
                    "XDG_STATE_HOME=" + (root / "state").string(), "XDG_RUNTIME_DIR=" + (root / "run").string()};

  Proc d({"daemon"}, env);
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.WaitFor("msg=\"nats connected\"")) << d.Stderr();

  const Ran text = mervok(w.dir, {"status"}, env);
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  const std::vector<std::string> want_lines = {"\nnetwork:   example.test, tenant acme\n", "\nmachine:   m1 (account acme, person p1), certificate until ",
        "\nagent:     " + w.bed.AgentID() + " until ", "\nidentity:  " + w.cli_id + "\n",
        "\n  svid     " + w.cli_id + " until ", "\nsynced:    ", "\nnats:      " + w.nats->URL() + " connected\n",
        "\nregistrar: " + w.registrar->URL() + ", /cli entry until ", "\nsessions:  0\n"};
  for (const auto& line : want_lines) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\nin:\n" << text.out;
  }
  EXPECT_TRUE(text.out.starts_with("daemon:    running, pid ")) << text.out;
  EXPECT_EQ(text.out.find("error:"), std::string::npos) << text.out;

  const Ran json = mervok(w.dir, {"status", "--json"}, env);
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = json::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  auto status = ipc::StatusFromJSON(*doc);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->DaemonID, w.cli_id);
  EXPECT_TRUE(status->NATS.Connected);
  EXPECT_FALSE(status->Registrar.Expires.IsZero());
  EXPECT_EQ(json::Marshal(ipc::ToJSON(*status)), json::Marshal(*doc));  // nothing but the record's members

  // Without the SPIRE server the daemon still answers, and shows the sync failure once there is one.
  w.bed.server->Stop();
  ASSERT_EQ(mervok(w.dir, {"status"}, env).code, 0);
  ASSERT_TRUE(ipc::Call(w.paths.DaemonSocket(), "reload"));
  ASSERT_TRUE(d.WaitFor("msg=\"identity sync failed\"")) << d.Stderr();
  const Ran failing = mervok(w.dir, {"status"}, env);
  ASSERT_EQ(failing.code, 0) << failing.err;
  EXPECT_NE(failing.out.find("\nerror:     "), std::string::npos) << failing.out;

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Stderr();
  EXPECT_FALSE(fs::exists(w.paths.DaemonSocket()));
  // Standard error holds log records only.
  std::istringstream lines(d.Stderr());
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("time=")) << line;

  const Ran gone = mervok(w.dir, {"status"}, env);
  EXPECT_EQ(gone.code, 3);
  EXPECT_EQ(gone.out, "daemon: not running (mervok daemon install --now)\n");
  EXPECT_EQ(gone.err, "");
}

TEST(DaemonBinaryTest, ABadTenantStopsTheDaemonBeforeAnySocket) {
  ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
  testutil::TempDir dir;
  const fs::path root = dir.path();
  testutil::WriteAll(root / ".config" / "mervok" / "config.json", R"({"tenant":"Acme"})");
  const Args env = {"HOME=" + root.string(), "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + (root / "run").string()};
  const Ran ran = mervok(dir, {"daemon"}, env);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "mervok daemon: config: tenant \"Acme\": lower-case letters, digits and dashes, at most 63\n");
  EXPECT_FALSE(fs::exists(root / "run"));
}

}  // namespace
}  // namespace mervok
