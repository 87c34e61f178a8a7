// The relay against a real nats-server, with the built program's wait command as its client.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "bus/testenv.h"  // needs bus.h first
#include "daemon/daemon.h"
#include "daemon/wait.h"
#include "daemon/world_test.h"

namespace mervok::daemon {
namespace {

using namespace std::chrono_literals;
using bus::testenv::kPatience;

// The daemon's NATS connection behind Bus, counting the subscriptions made and still live.
class CountingBus : public Bus {
 public:
  explicit CountingBus(bus::Conn& c) : c_(c) {}
  bool Connected() const override { return c_.Connected(); }
  std::string URL() const override { return c_.URL(); }
  base::Result<Unsubscribe> Subscribe(std::string_view subject, Callback callback) override {
    auto end = c_.Subscribe(subject, std::move(callback));
    if (!end) return end.error();
    change(+1, +1);
    return Unsubscribe([this, end = std::move(*end)] {
      auto r = end();
      change(0, -1);
      return r;
    });
  }
  // Waits until `made` subscriptions were made in all and `live` of them are still on.
  bool WaitFor(int made, int live) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return made_ == made && live_ == live; });
  }

 private:
  void change(int made, int live) {
    {
      std::lock_guard l(mu_);
      made_ += made;
      live_ += live;
    }
    cv_.notify_all();
  }
  bus::Conn& c_;
  std::mutex mu_;
  std::condition_variable cv_;
  int made_ = 0;  // guarded by mu_
  int live_ = 0;  // guarded by mu_
};

// A daemon serving its control socket with the given NATS connection (and no identity manager or registrar,
// which "wait" never asks). Stop shuts it down as a stop signal does.
class Host {
 public:
  Host(const std::filesystem::path& dir, std::shared_ptr<Bus> bus, logging::Logger log)
      : d_([&] {
          DaemonOptions o;
          o.Paths = {(dir / "cfg").string(), (dir / "state").string(), (dir / "run").string()};
          o.Log = std::move(log);
          return o;
        }()) {
    d_.SetBus(std::move(bus));
    auto l = Listen(d_.Paths.DaemonSocket());
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return;
    listener_ = std::move(*l);
    serving_ = std::thread([this] { EXPECT_TRUE(d_.Serve(stop_.get_token(), *listener_)); });
  }
  ~Host() { Stop(); }
  std::string Socket() const { return d_.Paths.DaemonSocket(); }
  void Stop() {
    stop_.request_stop();
    if (serving_.joinable()) serving_.join();
  }

 private:
  Daemon d_;
  std::unique_ptr<Listener> listener_;
  std::stop_source stop_;
  std::thread serving_;
};

// The built program as a child process with its standard output on a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& err_file) {
    const char* bin = std::getenv("MERVOK_BINARY");
    if (bin == nullptr) {
      ADD_FAILURE() << "MERVOK_BINARY is not set";
      return;
    }
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    posix_spawn_file_actions_addopen(&files, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(bin)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, bin, &files, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&files);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  // Whatever the child has written so far, without waiting.
  std::string Available() {
    std::string got;
    while (readable(0)) {
      char buf[4096];
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // The next line of its output, without the newline; nullopt at its end or after `limit`.
  std::optional<std::string> Line() { return LineWithin(kPatience); }
  std::optional<std::string> LineWithin(std::chrono::milliseconds limit) {
    const auto deadline = base::Clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now());
      if (left <= 0ms || !readable(static_cast<int>(left.count()))) return std::nullopt;
      char buf[4096];
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buf_.append(buf, static_cast<size_t>(n));
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Its exit status (128+N for death by signal N).
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  bool readable(int timeout_ms) {
    pollfd p{out_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

struct WaitE2E : ::testing::Test {
  bus::testenv::World world_;
  // A max_payload far above the server's default, so that events larger than the default cap travel too.
  std::unique_ptr<devkit::NatsServer> server_ = world_.Start("nats", [this] {
    auto files = world_.Files();
    files.Extra = "max_payload: 16777216\n";
    return files;
  }());
  std::shared_ptr<bus::testenv::Log> events_ = std::make_shared<bus::testenv::Log>();
  std::unique_ptr<bus::Conn> daemon_conn_ = connect("mervok-daemon/m1", events_);
  std::shared_ptr<bus::testenv::Log> publisher_events_ = std::make_shared<bus::testenv::Log>();
  std::unique_ptr<bus::Conn> publisher_ = connect("publisher", publisher_events_);
  std::shared_ptr<CountingBus> counting_ = std::make_shared<CountingBus>(*daemon_conn_);
  CountingBus& bus_ = *counting_;
  Host host_{world_.Sub("daemon"), counting_, bus::testenv::LoggerInto(events_)};
  std::string socket_ = host_.Socket();
  std::string err_file_ = (world_.Dir.path() / "wait.err").string();

  std::unique_ptr<bus::Conn> connect(const std::string& name, std::shared_ptr<bus::testenv::Log> events) {
    bus::Config cfg;
    cfg.URL = server_->URL();
    cfg.TrustDomain = bus::testenv::kTrustDomain;
    cfg.Tenant = bus::testenv::kTenant;
    cfg.Name = name;
    cfg.Cert = [holder = world_.Client]() -> base::Result<tlsutil::CertificatePtr> { return holder->Get(); };
    cfg.Roots = [roots = world_.Roots] { return roots; };
    cfg.Retry = true;
    cfg.Log = bus::testenv::LoggerInto(events);
    cfg.Timing.ReconnectWait = 20ms;
    cfg.Timing.ReconnectJitter = 0ms;
    auto c = bus::Connect(cfg);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    // With Retry the first connection is made in the background.
    EXPECT_TRUE(events->WaitPrefix("INFO nats connected "));
    return std::move(*c);
  }
  std::unique_ptr<Child> wait(std::vector<std::string> args) {
    args.insert(args.begin(), "wait");
    return std::make_unique<Child>(
        args,
        std::vector<std::string>{"HOME=" + world_.Dir.path().string(), "MERVOK_SOCKET=" + socket_, "PATH=/usr/bin:/bin"},
        err_file_);
  }
  void publish(const std::string& subject, const std::string& data, const bus::HeaderMap* header = nullptr,
               const std::string& reply = "") {
    ASSERT_TRUE(publisher_->Publish(subject, data, header, reply));
    ASSERT_TRUE(publisher_->Flush(kPatience));
  }
  std::string errors() const { return testutil::ReadAll(err_file_); }
};

TEST_F(WaitE2E, OncePrintsOneMessagePublishedAfterTheSubscriptionWithHeadersAndReply) {
  auto child = wait({"--subject", "acme.>", "--once"});
  ASSERT_TRUE(bus_.WaitFor(1, 1));  // the server holds the subscription: the ready answer is on its way
  EXPECT_EQ(child->Available(), "");
  const bus::HeaderMap header = {{"Trace", {"t1"}}, {"A", {"1", "2"}}};
  publish("acme.pr.1", "{ \"n\" : [1, 2.50] }", &header, "_INBOX.r");
  publish("acme.pr.2", "second");
  auto line = child->Line();
  ASSERT_TRUE(line);
  const std::string prefix =
      R"({"subject":"acme.pr.1","reply":"_INBOX.r","header":{"A":["1","2"],"Trace":["t1"]},"data":{"n":[1,2.50]},"time":")";
  EXPECT_EQ(line->substr(0, prefix.size()), prefix);
  auto parsed = json::Parse(*line);
  ASSERT_TRUE(parsed) << *line;
  EXPECT_TRUE(text::ParseRFC3339((*parsed)["time"].get<std::string>()));
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(child->Line(), std::nullopt);  // the second message is not printed
  EXPECT_EQ(errors(), "");
  EXPECT_TRUE(bus_.WaitFor(1, 0));
}

TEST_F(WaitE2E, RawPrintsThePayloadAndANewline) {
  auto child = wait({"--subject", "acme.raw", "--raw"});
  ASSERT_TRUE(bus_.WaitFor(1, 1));
  publish("acme.raw", "two\nlines");
  publish("acme.raw", "");
  EXPECT_EQ(child->Line(), "two");
  EXPECT_EQ(child->Line(), "lines");
  EXPECT_EQ(child->Line(), "");
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(), 0);
}

TEST_F(WaitE2E, TimeLimitEndsWith124) {
  const auto spawned = base::Clock::now();
  auto child = wait({"--subject", "acme.none", "--timeout", "1s"});
  ASSERT_TRUE(bus_.WaitFor(1, 1));
  EXPECT_EQ(child->Wait(), 124);
  const auto took = base::Clock::now() - spawned;
  // About one second from the ready answer: at least the span, and a loose upper bound, since a sanitizer
  // build takes its time to start and end the process.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(child->Available(), "");
  EXPECT_EQ(errors(), "mervok wait: no event on acme.none within 1s\n");
  EXPECT_TRUE(bus_.WaitFor(1, 0));
}

TEST_F(WaitE2E, InterruptEndsQuietlyAndTheSubscriptionWithIt) {
  auto child = wait({"--subject", "acme.>"});
  ASSERT_TRUE(bus_.WaitFor(1, 1));
  child->Signal(SIGINT);
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(child->Available(), "");
  EXPECT_EQ(errors(), "");
  EXPECT_TRUE(bus_.WaitFor(1, 0));
}

TEST_F(WaitE2E, TheDaemonStoppingEndsTheCommandWithAFailure) {
  auto child = wait({"--subject", "acme.>"});
  ASSERT_TRUE(bus_.WaitFor(1, 1));
  publish("acme.one", "1");  // once it is printed, the command is past the ready answer
  ASSERT_TRUE(child->Line());
  host_.Stop();
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_EQ(errors(), "mervok wait: daemon: EOF\n");
  EXPECT_TRUE(bus_.WaitFor(1, 0));
}

TEST_F(WaitE2E, NATSNotConnectedIsTheDaemonsAnswer) {
  ASSERT_TRUE(server_->Stop());
  ASSERT_TRUE(events_->WaitPrefix("WARN nats disconnected"));
  auto child = wait({"--subject", "acme.>"});
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_EQ(errors(), "mervok wait: nats is not connected (see `mervok status`)\n");
}

TEST_F(WaitE2E, AServerRestartKeepsTheWaitAndLaterMessagesArrive) {
  auto child = wait({"--subject", "acme.up", "--once"});
  ASSERT_TRUE(bus_.WaitFor(1, 1));
  const auto mark = events_->Size();
  const auto publisher_mark = publisher_events_->Size();
  ASSERT_TRUE(server_->Restart());
  ASSERT_TRUE(events_->WaitPrefix("INFO nats reconnected", mark));
  ASSERT_TRUE(publisher_events_->WaitPrefix("INFO nats reconnected", publisher_mark));
  // The re-sent subscription precedes this round trip on the daemon's connection.
  ASSERT_TRUE(daemon_conn_->Flush(kPatience));
  EXPECT_EQ(child->Available(), "");
  publish("acme.up", "after");
  auto line = child->Line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("data":"after")"), std::string::npos) << *line;
  EXPECT_EQ(child->Wait(), 0);
}

// Waits until `fd` has bytes to read.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1;
}

TEST_F(WaitE2E, AClientThatReadsNothingCostsAtMostTheQueue) {
  auto conn = ipc::Dial(socket_);
  ASSERT_TRUE(conn) << conn.error().message();
  ipc::Request req;
  req.Op = "wait";
  req.Wait = ipc::WaitRequest{"acme.flood.>"};
  ASSERT_TRUE(conn->Send(req));
  ASSERT_TRUE(conn->Recv());
  // One message far larger than the socket's buffer keeps the relay's writer inside its write while the
  // client reads nothing; the next 2000 meet a queue that nobody empties.
  const std::string big(900 << 10, 'x');
  publish("acme.flood.big", big);
  ASSERT_TRUE(readable(conn->Raw()));
  for (int i = 1; i <= 2000; i++) {
    ASSERT_TRUE(publisher_->Publish("acme.flood." + std::to_string(i), "{}"));
  }
  ASSERT_TRUE(publisher_->Flush(kPatience));
  // The first drop is logged at once, the others one line a second with their number.
  ASSERT_TRUE(events_->WaitFor("WARN wait: slow reader, event dropped subject=acme.flood." +
                               std::to_string(kWaitQueue + 1)));
  auto first = conn->Recv();
  ASSERT_TRUE(first && first->Event);
  EXPECT_EQ(first->Event->Data, big);
  for (size_t i = 1; i <= kWaitQueue; i++) {
    auto answer = conn->Recv();
    ASSERT_TRUE(answer && answer->Event) << i;
    ASSERT_EQ(answer->Event->Subject, "acme.flood." + std::to_string(i));
  }
  // Events the daemon took in after the reading began may have found room again: they arrive in order, and
  // every one of the 2000 is either delivered or counted as dropped.
  publish("acme.flood.after", "1");
  size_t late = 0;
  int last = static_cast<int>(kWaitQueue);
  for (;;) {
    auto answer = conn->Recv();
    ASSERT_TRUE(answer && answer->Event);
    if (answer->Event->Subject == "acme.flood.after") break;
    const int n = std::stoi(answer->Event->Subject.substr(std::string("acme.flood.").size()));
    EXPECT_GT(n, last) << answer->Event->Subject;
    last = n;
    late++;
  }
  conn->Close();  // what is still counted is logged when the wait ends
  auto droppedSoFar = [&] {
    size_t dropped = 0;
    for (const auto& e : events_->All()) {
      if (e.rfind("WARN wait: slow reader", 0) != 0) continue;
      const auto count = e.find(" count=");
      dropped += count == std::string::npos ? 1 : std::stoul(e.substr(count + 7));
    }
    return dropped;
  };
  const auto limit = std::chrono::steady_clock::now() + kPatience;
  while (droppedSoFar() + late < 2000 - kWaitQueue && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(droppedSoFar() + late, 2000 - kWaitQueue);
}

// An event far above the default cap of the control connection (10 MB, 13.3 MB as base64) reaches
// `mervok wait` whole.
TEST_F(WaitE2E, AnEventAsLargeAsTheServerAllowsReachesTheCommand) {
  auto child = wait({"--subject", "acme.large", "--once", "--raw"});
  ASSERT_TRUE(bus_.WaitFor(1, 1));
  std::string data(10'000'000, 'x');
  for (size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>('a' + i % 26);
  publish("acme.large", data);
  const auto line = child->LineWithin(std::chrono::minutes(3));  // 13 MB of JSON is slow in the sanitizer builds
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), data.size());
  EXPECT_TRUE(*line == data);  // not printed on failure: 10 MB
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(errors(), "");
}

}  // namespace
}  // namespace mervok::daemon

namespace mervok::daemon {
namespace {

// The whole daemon (Run, with its identity from the SPIRE stand-in and its NATS connection made from its
// /cli SVID) and the built wait command, with a message from a publisher of the test's own.
TEST(WaitThroughRun, RelaysToTheCommandAndEndsItWhenTheDaemonStops) {
  auto made = World::Make();
  ASSERT_TRUE(made) << made.error().message();
  World& w = **made;
  // The publisher presents a certificate of a CA of its own for the daemon's user; the server learns that CA.
  testutil::CA publisher_ca(std::chrono::system_clock::now(), "Publisher CA");
  testutil::WriteCertsPEM(w.dir.path() / "nats" / "ca.pem", {w.bed.Server->CA(), publisher_ca.cert()});
  ASSERT_TRUE(w.nats->Restart());

  LogWatch log;
  std::stop_source stop;
  base::Result<void> result = base::Error("still running");
  std::thread running([&] { result = daemon::Run(stop.get_token(), w.paths, logging::Logger(log.sink(), {}), w.cfg); });
  ASSERT_TRUE(log.WaitFor("msg=\"nats connected\"")) << log.Text();

  bus::Config pc;
  pc.URL = w.nats->URL();
  pc.TrustDomain = World::kTrustDomain;
  pc.Tenant = "acme";
  pc.Name = "publisher";
  pc.Cert = [c = publisher_ca.LeafPtr(w.cli_id)]() -> base::Result<tlsutil::CertificatePtr> { return c; };
  pc.Roots = [roots = w.services.PoolPtr()] { return roots; };
  auto publisher = bus::Connect(pc);
  ASSERT_TRUE(publisher) << publisher.error().message();

  const std::string err_file = (w.dir.path() / "wait.err").string();
  const std::vector<std::string> env = {"HOME=" + w.dir.path().string(), "PATH=/usr/bin:/bin",
                                        "XDG_RUNTIME_DIR=" + (w.dir.path() / "run").string()};
  // Publishes until the command prints: nothing tells the test when the daemon's ready answer has gone out,
  // and a message published before it is not the command's to see.
  auto firstLine = [&](Child& child, const bus::HeaderMap* header, const std::string& reply) {
    for (int i = 0; i < 1000; i++) {
      EXPECT_TRUE((*publisher)->Publish("acme.pr." + std::to_string(i), "{\"i\": " + std::to_string(i) + "}", header,
                                        reply));
      if (auto line = child.LineWithin(20ms)) return line;
    }
    return std::optional<std::string>();
  };

  Child once({"wait", "--subject", "acme.>", "--once"}, env, err_file);
  const bus::HeaderMap header = {{"Trace", {"t1"}}};
  auto line = firstLine(once, &header, "_INBOX.r");
  ASSERT_TRUE(line) << log.Text();
  EXPECT_TRUE(line->starts_with(R"({"subject":"acme.pr.)")) << *line;
  EXPECT_NE(line->find(R"(,"reply":"_INBOX.r","header":{"Trace":["t1"]},"data":{"i":)"), std::string::npos) << *line;
  EXPECT_EQ(once.Wait(), 0);
  EXPECT_EQ(testutil::ReadAll(err_file), "");

  Child waiting({"wait", "--subject", "acme.>"}, env, err_file);
  ASSERT_TRUE(firstLine(waiting, nullptr, ""));
  stop.request_stop();
  EXPECT_EQ(waiting.Wait(), 1);
  EXPECT_TRUE(testutil::ReadAll(err_file).starts_with("mervok wait: daemon: ")) << testutil::ReadAll(err_file);
  running.join();
  EXPECT_TRUE(result) << result.error().message();
}

}  // namespace
}  // namespace mervok::daemon
