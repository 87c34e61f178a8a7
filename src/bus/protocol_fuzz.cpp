// libFuzzer target for the NATS protocol parser. The input is a server byte stream; its first byte picks
// where the stream is cut in two. The stream must give the same operations whole and cut, and every
// piece the client decodes further (header blocks, INFO, -ERR texts, subjects) must decode without a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bus/protocol.h"

namespace {

using namespace mervok::bus::proto;

struct Collect : Handler {
  std::vector<std::string> ops;
  void OnInfo(std::string_view json) override {
    std::string err;
    auto info = ParseInfo(json, &err);
    ops.push_back("I" + std::string(json) + (info ? "+" : "-" + err));
  }
  void OnMsg(Message&& m) override {
    std::string h;
    if (m.HasHeaders) {
      std::string err;
      auto block = ParseHeaders(m.Headers, &err);
      if (block) {
        for (const auto& [name, values] : MessageHeaders(*block)) h += name + "=" + std::to_string(values.size());
      } else {
        h = "!" + err;
      }
    }
    ValidSubject(m.Subject, true);
    ops.push_back("M" + m.Subject + " " + m.SID + " " + m.Reply + " " + m.Headers + "|" + m.Payload + "|" + h);
  }
  void OnPing() override { ops.push_back("P"); }
  void OnPong() override { ops.push_back("O"); }
  void OnOk() override { ops.push_back("K"); }
  void OnErr(std::string_view text) override {
    const ServerError e = ClassifyError(text);
    ops.push_back("E" + std::string(text) + std::to_string(static_cast<int>(e.Kind)) + e.Subject);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = all.empty() ? 0 : data[0] % (all.size() + 1);

  Parser whole;
  Collect a;
  const bool ok_whole = whole.Feed(all, a);

  Parser split;
  Collect b;
  const bool ok_split = split.Feed(all.substr(0, cut), b) && split.Feed(all.substr(cut), b);

  if (ok_whole != ok_split || a.ops != b.ops || whole.error() != split.error()) std::abort();
  return 0;
}
