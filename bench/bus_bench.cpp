// The delivery path of the NATS connection, beside its floor. A publisher connection sends through a local
// nats-server over TLS to two subscribers of the same subject: the bus client (publish -> the reader calls the
// subscription's callback) and a direct raw subscriber (one thread in a blocking TLS read loop that parses the
// stream and nothing more). Each message is timed at both, so the figures are paired per message:
//   - wake-up: one message at a time; p50 and p99 of each and of what the client adds over the raw one;
//   - flat-out: a burst of small messages; messages/s at each, their ratio, and that nothing was lost;
//   - paced: 100k messages/s offered for a second; nothing may be lost.
// Figures are printed (with the relay's targets beside them: the relay adds at most 50 us p50 / 500 us p99
// over a direct subscriber, and keeps at least 0.8 of its throughput, so the bus's own share must stay well
// inside them). Run: build/bench/mervok_bus_bench
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus.h"
#include "bus/protocol.h"
#include "bus/testenv.h"
#include "logging/logging.h"

namespace {

using namespace mervok;
using namespace mervok::bus::testenv;
using Clock = std::chrono::steady_clock;

constexpr const char* kSubject = "acme.bench";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bus bench set-up: %s\n", why.c_str());
  std::exit(1);
}

// When each message arrived at one subscriber, by its number since the last Reset.
class Arrivals {
 public:
  void Reset(std::size_t expected) {
    std::lock_guard l(mu_);
    count_ = 0;
    at_.assign(expected, Clock::time_point{});
  }
  void Add() {
    const auto now = Clock::now();
    {
      std::lock_guard l(mu_);
      if (count_ < at_.size()) at_[count_] = now;
      ++count_;
    }
    cv_.notify_one();
  }
  // Waits until `n` messages have come; false when kPatience passed first.
  bool WaitFor(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return count_ >= n; });
  }
  std::size_t Count() {
    std::lock_guard l(mu_);
    return count_;
  }
  Clock::time_point At(std::size_t i) {
    std::lock_guard l(mu_);
    return at_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;              // guarded by mu_
  std::vector<Clock::time_point> at_;  // guarded by mu_
};

// The floor: TLS, the server's INFO, CONNECT and SUB, then one thread that reads 64 KiB at a time and parses.
class RawSubscriber : bus::proto::Handler {
 public:
  RawSubscriber(int port, const tlsutil::Certificate& cert, Arrivals& arrivals) : arrivals_(arrivals) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("raw subscriber: connect");
    for (char c = 0; c != '\n';) {  // the plaintext INFO line
      if (::recv(fd_, &c, 1, 0) != 1) die("raw subscriber: no INFO");
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate(ctx_, cert.leaf());
    SSL_CTX_use_PrivateKey(ctx_, cert.Key.get());
    for (std::size_t i = 1; i < cert.Chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx_, cert.Chain[i].get());
    SSL_CTX_set_read_ahead(ctx_, 1);
    SSL_CTX_set_default_read_buffer_len(ctx_, 64 * 1024);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) die("raw subscriber: TLS handshake");
    send(R"(CONNECT {"verbose":false,"pedantic":false,"tls_required":true,"name":"raw","protocol":1})"
         "\r\nSUB " + std::string(kSubject) + " 1\r\nPING\r\n");
    while (!ponged_) {
      if (!readOnce()) die("raw subscriber: no PONG");
    }
    thread_ = std::thread([this] {
      while (readOnce()) {
      }
    });
  }
  ~RawSubscriber() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

 private:
  void send(const std::string& s) {
    const int n = static_cast<int>(s.size());
    if (SSL_write(ssl_, s.data(), n) != n) die("raw subscriber: write");
  }
  bool readOnce() {
    const int n = SSL_read(ssl_, buf_, sizeof buf_);
    return n > 0 && parser_.Feed(std::string_view(buf_, static_cast<std::size_t>(n)), *this);
  }
  void OnInfo(std::string_view) override {}
  void OnMsg(bus::proto::Message&&) override { arrivals_.Add(); }
  void OnPing() override { send("PONG\r\n"); }
  void OnPong() override { ponged_ = true; }
  void OnOk() override {}
  void OnErr(std::string_view text) override { die("raw subscriber: -ERR " + std::string(text)); }

  Arrivals& arrivals_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bus::proto::Parser parser_;
  bool ponged_ = false;
  char buf_[64 * 1024];
  std::thread thread_;
};

// One server, a publisher, the bus subscriber and the raw one, for the whole run.
struct Setup {
  World world;
  std::unique_ptr<devkit::NatsServer> server;
  std::unique_ptr<bus::Conn> publisher, subscriber;
  bus::Conn::Unsubscribe unsubscribe;
  Arrivals bus_at, raw_at;
  std::unique_ptr<RawSubscriber> raw;

  Setup() {
    const auto dir = world.Sub("bench");
    auto s = devkit::NatsServer::Start(dir, world.Files().Write(dir));
    if (!s) die(s.error().message());
    server = std::move(*s);
    publisher = connect("bus-bench-publisher");
    subscriber = connect("bus-bench-subscriber");
    // What a relay's callback does: note the message and wake whoever takes it.
    auto u = subscriber->Subscribe(kSubject, [this](bus::Msg) { bus_at.Add(); });
    if (!u) die(u.error().message());
    unsubscribe = std::move(*u);
    raw = std::make_unique<RawSubscriber>(server->port(), *world.Client->Get(), raw_at);
  }
  ~Setup() {
    (void)unsubscribe();
    raw.reset();
    subscriber.reset();
    publisher.reset();
  }
  std::unique_ptr<bus::Conn> connect(const std::string& name) {
    bus::Config cfg;
    cfg.URL = server->URL();
    cfg.TrustDomain = kTrustDomain;
    cfg.Tenant = kTenant;
    cfg.Name = name;
    cfg.Cert = [holder = world.Client]() -> base::Result<tlsutil::CertificatePtr> { return holder->Get(); };
    cfg.Roots = [roots = world.Roots] { return roots; };
    // A lost link shows on standard error, beside the figures it spoils.
    cfg.Log = logging::Logger(
        [](std::string_view line) { std::fprintf(stderr, "%.*s", static_cast<int>(line.size()), line.data()); },
        logging::Options{.Level = logging::kInfo, .Format = logging::Format::kText, .Now = {}});
    auto c = bus::Connect(cfg);
    if (!c) die(c.error().message());
    return std::move(*c);
  }
  void reset(std::size_t n) {
    bus_at.Reset(n);
    raw_at.Reset(n);
  }
  void publish(const std::string& payload) {
    if (!publisher->Publish(kSubject, payload)) die("publish failed");
  }
  void waitBoth(std::size_t n) {
    for (auto [who, at] : {std::pair{"bus", &bus_at}, std::pair{"raw", &raw_at}}) {
      if (!at->WaitFor(n)) {
        die(std::string("the ") + who + " subscriber got " + std::to_string(at->Count()) + " of " + std::to_string(n));
      }
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_WakeUp(benchmark::State& state) {
  Setup& s = setup();
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  constexpr std::size_t kRounds = 5000;
  std::vector<double> bus_us, raw_us, added_us;
  for (auto _ : state) {
    s.reset(kRounds);
    bus_us.clear();
    raw_us.clear();
    added_us.clear();
    for (std::size_t i = 0; i < kRounds; ++i) {
      const auto sent = Clock::now();
      s.publish(payload);
      s.waitBoth(i + 1);
      const double b = micros(s.bus_at.At(i) - sent), r = micros(s.raw_at.At(i) - sent);
      bus_us.push_back(b);
      raw_us.push_back(r);
      added_us.push_back(b - r);
    }
  }
  const double add50 = percentile(added_us, 0.5), add99 = percentile(added_us, 0.99);
  state.counters["bus_p50_us"] = percentile(bus_us, 0.5);
  state.counters["raw_p50_us"] = percentile(raw_us, 0.5);
  state.counters["added_p50_us"] = add50;
  state.counters["added_p99_us"] = add99;
  std::printf(
      "wake-up, %lld-byte payload, %zu messages: publish->callback p50 %.1f us p99 %.1f us; raw subscriber "
      "p50 %.1f us p99 %.1f us; added per message p50 %+.1f us p99 %+.1f us (the whole relay may add 50 / 500)\n",
      static_cast<long long>(state.range(0)), kRounds, percentile(bus_us, 0.5), percentile(bus_us, 0.99),
      percentile(raw_us, 0.5), percentile(raw_us, 0.99), add50, add99);
}
BENCHMARK(BM_WakeUp)->Arg(16)->Arg(1024)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FlatOut(benchmark::State& state) {
  Setup& s = setup();
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  constexpr std::size_t kBurst = 200000;
  double bus_rate = 0, raw_rate = 0;
  for (auto _ : state) {
    s.reset(kBurst);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kBurst; ++i) s.publish(payload);
    s.waitBoth(kBurst);
    bus_rate = static_cast<double>(kBurst) / std::chrono::duration<double>(s.bus_at.At(kBurst - 1) - start).count();
    raw_rate = static_cast<double>(kBurst) / std::chrono::duration<double>(s.raw_at.At(kBurst - 1) - start).count();
    if (s.bus_at.Count() != kBurst || s.raw_at.Count() != kBurst) die("messages beyond the burst");
  }
  state.counters["bus_msgs_per_s"] = bus_rate;
  state.counters["raw_msgs_per_s"] = raw_rate;
  std::printf(
      "flat-out, %lld-byte payload, %zu messages: bus %.0f msgs/s, raw subscriber %.0f msgs/s, ratio %.2f "
      "(target >= 0.80), none lost\n",
      static_cast<long long>(state.range(0)), kBurst, bus_rate, raw_rate, bus_rate / raw_rate);
}
BENCHMARK(BM_FlatOut)->Arg(16)->Arg(256)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Paced100k(benchmark::State& state) {
  Setup& s = setup();
  const std::string payload(64, 'p');
  constexpr std::size_t kTotal = 100000;  // one second at 100k/s, in batches of 100 every millisecond
  constexpr std::size_t kBatch = 100;
  std::vector<double> bus_us;
  for (auto _ : state) {
    s.reset(kTotal);
    std::vector<Clock::time_point> sent(kTotal);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kTotal; i += kBatch) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(i / kBatch));
      for (std::size_t j = i; j < i + kBatch; ++j) {
        sent[j] = Clock::now();
        s.publish(payload);
      }
    }
    s.waitBoth(kTotal);
    bus_us.clear();
    for (std::size_t i = 0; i < kTotal; ++i) bus_us.push_back(micros(s.bus_at.At(i) - sent[i]));
  }
  std::printf(
      "paced at 100k msgs/s for 1 s: all %zu delivered (bus and raw, target: no drop); publish->callback p50 %.1f "
      "us p99 %.1f us\n",
      kTotal, percentile(bus_us, 0.5), percentile(bus_us, 0.99));
}
BENCHMARK(BM_Paced100k)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
