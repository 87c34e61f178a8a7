// The cost of printing one event record of a wait's stream (RecordPrinter::AppendScanned), per record, for
// the records the daemon writes under a flood: a short subject, a 100-byte JSON payload and a receipt time
// with nanoseconds, in UTC ("Z") or with an offset ("+00:00"); and a payload that is not JSON, which is
// printed as a string.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cli/wait.h"
#include "json/json.h"

namespace {

using mervok::cli::RecordPrinter;

std::string record(std::string_view data, std::string_view time) {
  std::string r = R"({"ok":true,"event":{"subject":"acme.events.x","data":")";
  r += mervok::json::Base64(data);
  r += R"(","time":")";
  r += time;
  r += R"("}})";
  return r;
}

// 100 bytes of JSON with a little whitespace in it, as an encoder with spaces after ':' and ',' writes.
constexpr std::string_view kJson =
    R"({"id": 123456, "kind": "order.created", "ok": true, "tags": ["a", "b"], "note": "hello world!12345"})";
constexpr std::string_view kText = "plain text, not a JSON document: 100 bytes of it, written by a publisher that "
                                   "does not speak JSON.";

void printRecords(benchmark::State& state, std::string_view data, std::string_view zone) {
  // Times within one second, as a flood's are, that differ in their nanoseconds.
  std::vector<std::string> records;
  for (int k = 0; k < 64; k++) {
    records.push_back(record(data, "2026-12-22T00:14:05." + std::to_string(123456789 + k * 1013) + std::string(zone)));
  }
  RecordPrinter printer(false);
  std::string out;
  size_t k = 0;
  for (auto _ : state) {
    out.clear();
    if (!printer.AppendScanned(out, records[k])) {
      state.SkipWithError("the record did not scan");
      return;
    }
    benchmark::DoNotOptimize(out.data());
    k = k + 1 == records.size() ? 0 : k + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RecordJsonUTC(benchmark::State& state) { printRecords(state, kJson, "Z"); }
void BM_RecordJsonOffset(benchmark::State& state) { printRecords(state, kJson, "+00:00"); }
void BM_RecordTextUTC(benchmark::State& state) { printRecords(state, kText, "Z"); }
BENCHMARK(BM_RecordJsonUTC);
BENCHMARK(BM_RecordJsonOffset);
BENCHMARK(BM_RecordTextUTC);

}  // namespace
