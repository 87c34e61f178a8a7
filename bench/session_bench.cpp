// What a session costs, against the SPIRE and registrar stand-ins and a local nats-server with the daemon
// running in this process: `mervok run -- true` without a scope and `mervok run --scope dev -- true` (a
// registrar entry made, its SVID awaited, the entry deleted), each beside `true` started the same way; and
// the time from connecting to a session's socket to the first FetchX509SVID answer. The targets are printed
// as each benchmark's label: unscoped within 5 ms of true, scoped ready within 0.6 s, first answer within 1 ms.
// The first answer is timed twice: with a gRPC client making a channel of its own each time (its name
// resolution, load balancing, subchannel and transport set-up are in the figure), and with a minimal HTTP/2
// client (h2_client.h) that connects, writes the call and reads the first message, which is the server's
// answer to a new connection; the target is for that one.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/ctx.h"
#include "daemon/daemon.h"
#include "h2_client.h"
#include "daemon/world_test.h"
#include "ipc/ipc.h"
#include "logging/logging.h"
#include "workload/workload.grpc.pb.h"

namespace {

using namespace mervok;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "session bench set-up: %s\n", why.c_str());
  std::exit(1);
}

// The world, the daemon on it and one open session.
struct Setup {
  std::unique_ptr<daemon::World> world;
  std::vector<std::string> env;
  daemon::LogWatch logs;
  std::stop_source stop;
  std::thread daemon;
  ipc::Conn session;
  std::string socket;

  Setup() {
    auto w = daemon::World::Make();
    if (!w) die(w.error().message());
    world = std::move(*w);
    const auto root = world->dir.path();
    env = {"HOME=" + root.string(), "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + (root / "cfg").string(),
           "XDG_STATE_HOME=" + (root / "state").string(), "XDG_RUNTIME_DIR=" + (root / "run").string()};
    testutil::WriteAll(world->paths.ConfigFile(), world->ConfigJSON());
    daemon = std::thread([this] { (void)daemon::Run(stop.get_token(), world->paths, logging::Logger(logs.sink(), {}), world->cfg); });
    if (!logs.WaitFor("msg=\"nats connected\"")) die("the daemon did not come up:\n" + logs.Text());
    auto c = ipc::Dial(world->paths.DaemonSocket());
    if (!c) die(c.error().message());
    session = std::move(*c);
    if (!session.Send(ipc::Request{"session", ipc::SessionRequest{"", "", "bench", 0}, std::nullopt})) die("send");
    auto r = session.Recv();
    if (!r) die(r.error().message());
    socket = r->Session->Socket;
  }
  ~Setup() {
    session.Close();
    stop.request_stop();
    daemon.join();
  }
};

// Made by the first benchmark that needs it and torn down before main returns, so that the daemon and the
// world's servers (nats-server among them) do not outlive the run.
std::unique_ptr<Setup> g_setup;

Setup& setup() {
  if (!g_setup) g_setup = std::make_unique<Setup>();
  return *g_setup;
}

// Starts `argv` with the world's environment and waits for it; false unless it exits with 0.
bool runToEnd(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<char*> e;
  for (const auto& s : setup().env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void command(benchmark::State& state, const std::vector<std::string>& argv, const char* target) {
  setup();
  for (auto _ : state) {
    if (!runToEnd(argv)) state.SkipWithError("the command failed");
  }
  state.SetLabel(target);
}

void BM_True(benchmark::State& state) { command(state, {"/usr/bin/true"}, "the reference"); }
void BM_RunUnscoped(benchmark::State& state) {
  command(state, {MERVOK_BINARY_PATH, "run", "--", "/usr/bin/true"}, "target: within 5 ms of true");
}
void BM_RunScoped(benchmark::State& state) {
  command(state, {MERVOK_BINARY_PATH, "run", "--scope", "dev", "--", "/usr/bin/true"},
          "target: session ready within 0.6 s (the 500 ms pause is the floor)");
}

// The daemon's part of an unscoped run: the request answered, then the session closed (until the next
// request can be answered, which the status check after closing waits for).
void BM_SessionOpenClose(benchmark::State& state) {
  const std::string socket = setup().world->paths.DaemonSocket();
  for (auto _ : state) {
    auto c = ipc::Dial(socket);
    if (!c || !c->Send(ipc::Request{"session", ipc::SessionRequest{"", "", "bench", 0}, std::nullopt})) {
      state.SkipWithError("dial");
      break;
    }
    if (!c->Recv()) state.SkipWithError("no session");
    c->Close();
  }
  state.SetLabel("the daemon's share of an unscoped run");
}

// The first answer of a FetchX509SVID stream: with `fresh`, on a new connection to the session's socket
// (connect, HTTP/2 set-up, the call); otherwise on a connection already made.
void firstAnswer(benchmark::State& state, bool fresh) {
  const std::string target = "unix:" + setup().socket;
  auto connect = [&] {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own each time
    return SpiffeWorkloadAPI::NewStub(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  };
  auto kept = connect();
  for (auto _ : state) {
    auto stub = fresh ? connect() : nullptr;
    grpc::ClientContext ctx;
    ctx.AddMetadata("workload.spiffe.io", "true");
    auto reader = (fresh ? stub : kept)->FetchX509SVID(&ctx, X509SVIDRequest());
    X509SVIDResponse first;
    if (!reader->Read(&first)) state.SkipWithError("no answer");
    state.PauseTiming();
    ctx.TryCancel();
    (void)reader->Finish();
    state.ResumeTiming();
  }
}
void BM_FirstX509Answer(benchmark::State& state) {
  firstAnswer(state, true);
  state.SetLabel("with a gRPC client's own channel set-up");
}
void BM_RawHTTP2FirstX509Answer(benchmark::State& state) {
  h2::FirstAnswers(state, setup().socket);
  state.SetLabel("target: within 1 ms");
}
void BM_X509AnswerOnOpenConnection(benchmark::State& state) {
  firstAnswer(state, false);
  state.SetLabel("for comparison: an open connection");
}

BENCHMARK(BM_True)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_RunUnscoped)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_RunScoped)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_SessionOpenClose)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_FirstX509Answer)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_RawHTTP2FirstX509Answer)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_X509AnswerOnOpenConnection)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_setup.reset();
  return 0;
}
