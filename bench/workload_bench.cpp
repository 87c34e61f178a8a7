// The time from connecting to a session's Workload API socket to the first FetchX509SVID answer (target:
// within 1 ms). Each iteration of the first benchmark dials a fresh connection (its own subchannel pool, so
// nothing is shared between iterations), opens the stream with the security header, reads the first message
// and cancels. Beside it, for comparison on the same machine: the same stream on a connection already open,
// and a unary call (refused at once by the header check) on an open connection, which is gRPC's own floor.
// The server serves a test world's session SVID from a Source that never changes.
//
// What the gRPC-client figures hold besides the server's answer: the client's channel (name resolution, load
// balancing, the subchannel's connect; left out by the connected-socket variant) and the client's own HTTP/2
// transport and its threads. BM_RawHTTP2ConnectToFirstX509SVID leaves those out too: a minimal HTTP/2 client
// written here, on the benchmark's own thread, connects, sends the connection preface, its SETTINGS, the
// call's HEADERS and its one DATA frame in one write, and reads until the first message of the stream has
// come whole. That is the server's answer to a new connection (accept, the server's transport set-up, the
// call, the first message) plus the kernel's socket work, and is the figure the 1 ms target is for.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "h2_client.h"
#include "testutil/testutil.h"
#include "workload/server.h"
#include "workload/testenv.h"
#include "workload/workload.grpc.pb.h"

namespace {

using namespace mervok;

// A server on a fresh socket for one benchmark.
struct Serving {
  testutil::TempDir dir;
  std::string path = (dir.path() / "agent.sock").string();
  workload::testenv::World world;
  workload::testenv::FakeSource src{world.Snapshot()};
  workload::Server server{src, workload::testenv::SelectID(workload::testenv::kSessionID)};
  std::optional<base::Result<void>> served;
  std::jthread serving;

  Serving() {
    const int fd = workload::testenv::Listen(path);
    serving = std::jthread([this, fd] { served = server.Serve(fd); });
  }
  ~Serving() {
    server.Stop();
    serving.join();
    if (!served || !*served) std::fprintf(stderr, "serve failed\n");
  }
  std::unique_ptr<SpiffeWorkloadAPI::Stub> Stub(bool own_connection) const {
    grpc::ChannelArguments args;
    if (own_connection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return SpiffeWorkloadAPI::NewStub(
        grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args));
  }
};

// Opens FetchX509SVID, reads the first answer, then (untimed) cancels the stream.
bool firstX509SVID(benchmark::State& state, SpiffeWorkloadAPI::Stub& stub) {
  grpc::ClientContext ctx;
  ctx.AddMetadata("workload.spiffe.io", "true");
  auto reader = stub.FetchX509SVID(&ctx, X509SVIDRequest());
  X509SVIDResponse resp;
  const bool ok = reader->Read(&resp) && resp.svids_size() == 1;
  state.PauseTiming();
  ctx.TryCancel();
  (void)reader->Finish();
  state.ResumeTiming();
  if (!ok) state.SkipWithError("no X.509-SVID answer");
  return ok;
}

void BM_ConnectToFirstX509SVID(benchmark::State& state) {
  Serving s;
  for (auto _ : state) {
    auto stub = s.Stub(true);
    if (!firstX509SVID(state, *stub)) break;
  }
}
BENCHMARK(BM_ConnectToFirstX509SVID)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same, with the client's own channel machinery (name resolution, load balancing, subchannel) left out:
// the client connects the socket itself and gives gRPC the connected descriptor, so the figure is the
// server's share of a new connection (accept, HTTP/2 set-up, the first answer) plus the client's transport.
void BM_ConnectedFdToFirstX509SVID(benchmark::State& state) {
  Serving s;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s.path.c_str());
  for (auto _ : state) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("connect");
      break;
    }
    auto stub = SpiffeWorkloadAPI::NewStub(grpc::CreateInsecureChannelFromFd("agent.sock", fd));
    if (!firstX509SVID(state, *stub)) break;
  }
}
BENCHMARK(BM_ConnectedFdToFirstX509SVID)->UseRealTime()->Unit(benchmark::kMicrosecond);


void BM_RawHTTP2ConnectToFirstX509SVID(benchmark::State& state) {
  Serving s;
  h2::FirstAnswers(state, s.path);
  state.SetLabel("target: within 1 ms");
}
BENCHMARK(BM_RawHTTP2ConnectToFirstX509SVID)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FirstX509SVIDOnOpenConnection(benchmark::State& state) {
  Serving s;
  auto stub = s.Stub(false);
  for (auto _ : state) {
    if (!firstX509SVID(state, *stub)) break;
  }
}
BENCHMARK(BM_FirstX509SVIDOnOpenConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A session's server from start to end: made, serving its listener on a thread of its own, stopped, joined
// and destroyed, with no call. The daemon pays it per session (the stop while it holds its session table).
void BM_ServeThenStop(benchmark::State& state) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "agent.sock").string();
  workload::testenv::World world;
  workload::testenv::FakeSource src{world.Snapshot()};
  for (auto _ : state) {
    ::unlink(path.c_str());
    const int fd = workload::testenv::Listen(path);
    auto server = std::make_unique<workload::Server>(src, workload::testenv::SelectID(workload::testenv::kSessionID));
    std::thread serving([&] { (void)server->Serve(fd); });
    server->Stop();
    serving.join();
    server.reset();
  }
}
BENCHMARK(BM_ServeThenStop)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RefusedUnaryOnOpenConnection(benchmark::State& state) {
  Serving s;
  auto stub = s.Stub(false);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    ValidateJWTSVIDResponse resp;
    (void)stub->ValidateJWTSVID(&ctx, ValidateJWTSVIDRequest(), &resp);
  }
}
BENCHMARK(BM_RefusedUnaryOnOpenConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
