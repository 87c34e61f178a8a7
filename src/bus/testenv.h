// Test-only: what the bus tests share. Certificates from the test CA, nats-server configurations that map
// the client's URI SAN to a user, and a thread-safe list of events that tests wait on.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devkit/nats_server.h"
#include "devkit/ports.h"
#include "logging/logging.h"
#include "testutil/ca.h"
#include "testutil/testutil.h"
#include "tlsutil/tlsutil.h"

namespace mervok::bus::testenv {

using namespace std::chrono_literals;

inline constexpr const char* kTrustDomain = "example.test";
inline constexpr const char* kTenant = "acme";
inline constexpr const char* kServerID = "spiffe://example.test/tenant/acme/app/nats";
inline constexpr const char* kClientID = "spiffe://example.test/tenant/acme/machine/m1/cli";
// How long a test waits for something that should happen at once; reaching it is a failure.
inline constexpr auto kPatience = 20s;

// Things that happened (log records, events), in order, from any thread; tests wait for the one they expect.
class Log {
 public:
  void Add(std::string e) {
    {
      std::lock_guard l(mu_);
      items_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // Waits for an event at or after position `from` for which `match` holds; gives its position.
  std::optional<std::size_t> Wait(const std::function<bool(const std::string&)>& match, std::size_t from = 0,
                                  std::chrono::milliseconds limit = kPatience) {
    std::unique_lock l(mu_);
    std::optional<std::size_t> found;
    cv_.wait_for(l, limit, [&] {
      for (std::size_t i = from; i < items_.size(); ++i) {
        if (match(items_[i])) return found = i, true;
      }
      return false;
    });
    return found;
  }
  std::optional<std::size_t> WaitFor(const std::string& exact, std::size_t from = 0) {
    return Wait([&](const std::string& e) { return e == exact; }, from);
  }
  std::optional<std::size_t> WaitPrefix(const std::string& prefix, std::size_t from = 0) {
    return Wait([&](const std::string& e) { return e.rfind(prefix, 0) == 0; }, from);
  }
  std::vector<std::string> All() const {
    std::lock_guard l(mu_);
    return items_;
  }
  std::size_t Size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;  // guarded by mu_
};

// A JSON-lines logger whose records land in `events` as "LEVEL msg key=value ..." (time left out).
inline logging::Logger LoggerInto(std::shared_ptr<Log> events) {
  return logging::Logger(
      [events](std::string_view line) {
        const auto j = nlohmann::ordered_json::parse(line);
        std::string e = j["level"].get<std::string>() + " " + j["msg"].get<std::string>();
        for (const auto& [k, v] : j.items()) {
          if (k == "time" || k == "level" || k == "msg") continue;
          e += " " + k + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
        }
        events->Add(std::move(e));
      },
      logging::Options{.Level = logging::kDebug, .Format = logging::Format::kJSON, .Now = {}});
}

// A certificate the test can swap while a client uses it.
class CertHolder {
 public:
  explicit CertHolder(tlsutil::CertificatePtr c) : cert_(std::move(c)) {}
  void Set(tlsutil::CertificatePtr c) {
    std::lock_guard l(mu_);
    cert_ = std::move(c);
    ++generation_;
  }
  tlsutil::CertificatePtr Get() const {
    std::lock_guard l(mu_);
    ++asked_;
    return cert_;
  }
  int asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  tlsutil::CertificatePtr cert_;  // guarded by mu_
  int generation_ = 0;            // guarded by mu_
  mutable int asked_ = 0;         // guarded by mu_
};

// One server's TLS files and configuration text, written into `dir`.
struct ServerFiles {
  tlsutil::Certificate Cert;               // what the server presents
  std::vector<tlsutil::Cert> ClientRoots;  // whom it trusts for client certificates
  std::vector<std::string> Users = {kClientID};
  std::string Extra;  // more configuration (a cluster block)
  // Instead of mapping certificates to users: verify the certificate, and authorize by this block.
  std::string Authorization;

  std::string Write(const std::filesystem::path& dir, const std::string& tag = "") const {
    const auto cert_file = dir / ("server" + tag + ".pem");
    const auto key_file = dir / ("server" + tag + ".key");
    const auto ca_file = dir / ("ca" + tag + ".pem");
    testutil::WriteCertsPEM(cert_file, Cert.Chain);
    testutil::WriteKeyPEM(key_file, Cert.Key.get());
    testutil::WriteCertsPEM(ca_file, ClientRoots);
    std::string users_text;
    for (const auto& u : Users) {
      users_text += "  { user: \"" + u +
                    "\", permissions: { publish: { allow: [\"acme.>\", \"_INBOX.>\"] }, "
                    "subscribe: { allow: [\"acme.>\", \"_INBOX.>\"] } } }\n";
    }
    const bool map = Authorization.empty();
    return "tls {\n  cert_file: \"" + cert_file.string() + "\"\n  key_file: \"" + key_file.string() +
           "\"\n  ca_file: \"" + ca_file.string() + "\"\n  " + (map ? "verify_and_map" : "verify") +
           ": true\n  timeout: 2\n}\n" +
           (map ? "authorization {\n users = [\n" + users_text + " ]\n}\n" : Authorization + "\n") + Extra;
  }
};

// The usual world: one CA for everything, a server naming the tenant's NATS ID, a client /cli SVID.
struct World {
  testutil::TempDir Dir;
  testutil::CA ca{std::chrono::system_clock::now()};
  std::shared_ptr<CertHolder> Client = std::make_shared<CertHolder>(ca.LeafPtr(kClientID));
  tlsutil::PoolPtr Roots = ca.PoolPtr();

  ServerFiles Files() const { return ServerFiles{ca.Leaf(kServerID), {ca.root()}, {kClientID}, "", ""}; }
  std::filesystem::path Sub(const std::string& name) const {
    auto p = Dir.path() / name;
    std::filesystem::create_directories(p);
    return p;
  }
  std::unique_ptr<devkit::NatsServer> Start(const std::string& name, const ServerFiles& files, int port = 0) {
    const auto d = Sub(name);
    auto s = devkit::NatsServer::Start(d, files.Write(d), port);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return nullptr;
    }
    return std::move(*s);
  }
};

}  // namespace mervok::bus::testenv

namespace mervok::bus::testenv {

// Messages a subscription received, for tests to wait on.
class Inbox {
 public:
  std::function<void(Msg)> Callback() {
    return [this](Msg m) {
      {
        std::lock_guard l(mu_);
        msgs_.push_back(std::move(m));
      }
      cv_.notify_all();
    };
  }
  // Waits until at least `n` messages came; false when the limit passed first.
  bool WaitCount(std::size_t n, std::chrono::milliseconds limit = kPatience) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return msgs_.size() >= n; });
  }
  std::vector<Msg> All() const {
    std::lock_guard l(mu_);
    return msgs_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> msgs_;  // guarded by mu_
};

}  // namespace mervok::bus::testenv

namespace mervok::bus::testenv {

// A loopback listener that accepts nothing: connections complete in the kernel and then hear nothing.
struct SilentListener {
  int Port = 0;
  int Fd = devkit::ListenLoopback(16, &Port);
  SilentListener() = default;
  ~SilentListener() {
    if (Fd >= 0) ::close(Fd);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
};

// A loopback port with nothing listening on it (the kernel's choice, released again).
inline int DeadPort() {
  SilentListener l;
  return l.Port;
}

}  // namespace mervok::bus::testenv
