// A minimal HTTP/2 client of one FetchX509SVID stream, for the benchmarks that time a server's first answer
// without a gRPC client's own work: no HPACK table, no flow control beyond what one small answer needs.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "workload/workload.pb.h"

namespace h2 {

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoAway = 7;
constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;

inline void frame(std::string& out, uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  const char head[9] = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                        static_cast<char>(type), static_cast<char>(flags), static_cast<char>(stream >> 24),
                        static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  out.append(head, sizeof head);
  out.append(payload);
}

// A header as a literal without indexing, with a new name (every length here is below 127).
inline void header(std::string& block, std::string_view name, std::string_view value) {
  block.push_back(0);
  block.push_back(static_cast<char>(name.size()));
  block.append(name);
  block.push_back(static_cast<char>(value.size()));
  block.append(value);
}

// What the client writes at once: preface, SETTINGS, the call's HEADERS and its empty request message.
inline std::string opening() {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  frame(out, kSettings, 0, 0, "");
  std::string block;
  header(block, ":method", "POST");
  header(block, ":scheme", "http");
  header(block, ":path", "/SpiffeWorkloadAPI/FetchX509SVID");
  header(block, ":authority", "localhost");
  header(block, "content-type", "application/grpc");
  header(block, "te", "trailers");
  header(block, "workload.spiffe.io", "true");
  frame(out, kHeaders, kEndHeaders, 1, block);
  frame(out, kData, kEndStream, 1, std::string_view("\0\0\0\0\0", 5));  // not compressed, 0 bytes
  return out;
}

inline bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads frames until stream 1 has carried one whole gRPC message, which it gives; "" when the server ended
// the stream or the connection first.
inline std::string firstMessage(int fd) {
  std::string in;
  std::string message;  // stream 1's DATA payloads so far
  char buf[16384];
  for (;;) {
    while (in.size() >= 9) {
      const auto* h = reinterpret_cast<const unsigned char*>(in.data());
      const size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
      if (in.size() < 9 + len) break;
      const uint8_t type = h[3], flags = h[4];
      const uint32_t stream = ((uint32_t{h[5]} & 0x7f) << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8];
      const std::string_view payload(in.data() + 9, len);
      if (type == kSettings && !(flags & kAck)) {
        std::string ack;
        frame(ack, kSettings, kAck, 0, "");
        if (!writeAll(fd, ack)) return "";
      } else if (type == kData && stream == 1) {
        message.append(payload);
        if (message.size() >= 5) {
          const auto* m = reinterpret_cast<const unsigned char*>(message.data());
          const size_t want = (size_t{m[1]} << 24) | (size_t{m[2]} << 16) | (size_t{m[3]} << 8) | m[4];
          if (message.size() >= 5 + want) return message.substr(5, want);
        }
        if (flags & kEndStream) return "";
      } else if (type == kRstStream || type == kGoAway || (type == kHeaders && (flags & kEndStream))) {
        return "";
      }  // the answer's HEADERS, PING, WINDOW_UPDATE: nothing to do for one small answer
      in.erase(0, 9 + len);
    }
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    in.append(buf, static_cast<size_t>(n));
  }
}

// Times, per iteration: connect to `socket`, write the opening, read until the first message is whole. The
// close and the check of the message are not timed.
inline void FirstAnswers(benchmark::State& state, const std::string& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  const std::string open = opening();
  for (auto _ : state) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || !writeAll(fd, open)) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("connect");
      break;
    }
    const std::string first = firstMessage(fd);
    state.PauseTiming();
    ::close(fd);
    X509SVIDResponse resp;
    const bool ok = !first.empty() && resp.ParseFromString(first) && resp.svids_size() == 1;
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("no X.509-SVID answer");
      break;
    }
  }
}

}  // namespace h2
