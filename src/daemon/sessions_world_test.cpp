// Sessions of the whole daemon (Run) against the SPIRE and registrar stand-ins and a real nats-server: a
// scoped session's entry is made, its SVID served on the session's socket, and the entry deleted at its end.
#include <filesystem>
#include <regex>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/world_test.h"
#include "workload/workload.grpc.pb.h"

namespace mervok::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first FetchX509SVID answer on `socket`, or the failure's message.
std::string firstSVID(const std::string& socket, std::string* failure) {
  auto stub = SpiffeWorkloadAPI::NewStub(grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  // The SPIFFE Workload API requires this metadata on each call; a server has to reject requests
  // without it.
  ctx.AddMetadata("workload.spiffe.io", "true");
  // Bounds the blocking Read, which may also have to wait in the socket's backlog until the
  // session's server starts.
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto reader = stub->FetchX509SVID(&ctx, X509SVIDRequest());
  X509SVIDResponse first;
  const bool got = reader->Read(&first);
  // The call is a stream that the server keeps open, so it is cancelled before Finish. The status
  // is therefore of use only when no message was read.
  ctx.TryCancel();
  const auto status = reader->Finish();
  if (!got) {
    *failure = status.error_message();
    return "";
  }
  // Any count but one, zero included, gives "several", which equals no SPIFFE ID and so fails the
  // comparison.
  return first.svids_size() == 1 ? first.svids(0).spiffe_id() : "several";
}

TEST(SessionsWorldTest, AScopedSessionServesItsOwnEntryAndDeletesItAtTheEnd) {
  auto made = World::Make();
  ASSERT_TRUE(made) << made.error().message();
  World& w = **made;
  LogWatch logs;
  const logging::Logger log(logs.sink(), {});
  std::stop_source stop;
  std::thread daemon([&] { EXPECT_TRUE(daemon::Run(stop.get_token(), w.paths, log, w.cfg)); });
  ASSERT_TRUE(logs.WaitFor("msg=\"nats connected\"")) << logs.Text();

  // Both sessions run against the same daemon, so the second also shows that the first left
  // nothing in its way.
  for (const std::string scope : {"", "dev"}) {
    SCOPED_TRACE(scope);
    auto conn = ipc::Dial(w.paths.DaemonSocket());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(ipc::Request{"session", ipc::SessionRequest{scope, "", "t", 0}, std::nullopt}));
    auto r = conn->Recv(base::Ctx{}.WithTimeout(30s));
    ASSERT_TRUE(r) << r.error().message();
    const ipc::SessionInfo info = *r->Session;
    if (scope.empty()) {
      EXPECT_EQ(info.SpiffeID, w.cli_id);
      EXPECT_EQ(w.registrar->Sessions(), std::vector<std::string>{});
    } else {
      // Cutting the 3 characters of "cli" leaves the stem with its slash: an ID ending in /cli
      // becomes one ending in /session/dev/ plus the session's ID.
      EXPECT_EQ(info.SpiffeID, w.cli_id.substr(0, w.cli_id.size() - 3) + "session/dev/" + info.ID);
      EXPECT_EQ(w.registrar->Sessions(), std::vector<std::string>{info.ID});
    }
    std::string failure;
    EXPECT_EQ(firstSVID(info.Socket, &failure), info.SpiffeID) << failure;
    conn->Close();
    ASSERT_TRUE(logs.WaitFor("msg=\"session closed\" id=" + info.ID)) << logs.Text();
    // No polling is needed: the directory is removed and the entry deleted before "session closed"
    // is logged.
    EXPECT_FALSE(fs::exists(fs::path(info.Socket).parent_path()));
    EXPECT_EQ(w.registrar->Sessions(), std::vector<std::string>{});
  }
  stop.request_stop();
  daemon.join();
}

}  // namespace
}  // namespace mervok::daemon
