// The daemon's own work per relayed event, without sockets or TLS: the NATS stream parsed into messages, a
// message written as its event record, and the record put into a wait's buffer and taken by its writer. These
// are the steps the bus reader runs for every event under a flood, so their sum bounds how fast one wait can be
// fed (the relay must keep at least 0.8 of a direct subscriber's rate; see mervok_wait_bench). Small messages,
// as in the flood: subject "acme.bench.wake", payload {"wake":true}.
// Run: build/bench/mervok_relay_bench
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <utility>

#include "bus/protocol.h"
#include "daemon/loop.h"
#include "ipc/ipc.h"
#include "text/text.h"

namespace {

using namespace mervok;

constexpr std::string_view kSubject = "acme.bench.wake";
constexpr std::string_view kPayload = R"({"wake":true})";
// Messages in one block of the stream, about what one TLS read holds under a flood.
constexpr int kPerBlock = 256;

std::string streamBlock() {
  std::string s;
  for (int i = 0; i < kPerBlock; ++i) {
    s += "MSG ";
    s += kSubject;
    s += " 1 ";
    s += std::to_string(kPayload.size());
    s += "\r\n";
    s += kPayload;
    s += "\r\n";
  }
  return s;
}

class Counting : public bus::proto::Handler {
 public:
  void OnInfo(std::string_view) override {}
  void OnMsg(bus::proto::Message&& m) override {
    bytes += m.Payload.size();
    benchmark::DoNotOptimize(m);
  }
  void OnPing() override {}
  void OnPong() override {}
  void OnOk() override {}
  void OnErr(std::string_view) override {}
  std::size_t bytes = 0;
};

// Parsing the server's stream into messages.
void BM_Parse(benchmark::State& state) {
  const std::string block = streamBlock();
  bus::proto::Parser p;
  Counting h;
  for (auto _ : state) {
    if (!p.Feed(block, h)) state.SkipWithError("parse failed");
  }
  state.SetItemsProcessed(state.iterations() * kPerBlock);
}
BENCHMARK(BM_Parse);

ipc::Event event() {
  ipc::Event e;
  e.Subject = std::string(kSubject);
  e.Data = std::string(kPayload);
  e.Time = text::Now();
  return e;
}

// Writing a message as its event record, the time of receipt included.
void BM_Record(benchmark::State& state) {
  ipc::Event e = event();
  std::string record;
  for (auto _ : state) {
    e.Time = text::Now();
    record.clear();
    ipc::AppendEventLine(record, e);
    benchmark::DoNotOptimize(record.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Record);

// Putting records into a wait's buffer in runs (each but the last of a run says another follows), and the
// writer taking each run whole, as under a flood.
void BM_Buffer(benchmark::State& state) {
  std::string record;
  ipc::AppendEventLine(record, event());
  const std::size_t bytes = kSubject.size() + kPayload.size();
  daemon::EventBuffer b(1024, 8 << 20);
  b.Begin("");
  (void)b.Pending();
  int wakes = 0;
  const auto wake = [&] { ++wakes; };
  for (auto _ : state) {
    for (int i = 0; i < kPerBlock; ++i) b.TryPut(record, bytes, wake, i + 1 < kPerBlock);
    for (auto p = b.Pending(); !p.empty(); p = b.Pending()) b.Wrote(p.size());
  }
  state.SetItemsProcessed(state.iterations() * kPerBlock);
  state.counters["wakes_per_run"] = static_cast<double>(wakes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Buffer);

}  // namespace
