// Test-only: what the Workload API tests and the peer harness share. A Source whose snapshots the test
// publishes by hand, identity material from the test CA, a JWT minter whose tokens the bundle verifies, and a
// listening unix socket made as a session makes it.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "identity/identity.h"
#include "json/json.h"
#include "spiffe/bundle.h"
#include "spiffe/svid.h"
#include "testutil/ca.h"
#include "workload/server.h"

namespace mervok::workload::testenv {

inline const std::string kTrustDomain = "example.test";
inline const std::string kSessionID = "spiffe://example.test/session/dev/S1";
inline const std::string kOtherID = "spiffe://example.test/session/dev/S2";
inline const std::string kJWTKeyID = "k1";

// A Source whose snapshot changes only through Publish. MintJWT answers through `mint`, which may block
// until the call's Ctx is done; every request is recorded.
class FakeSource final : public Source {
 public:
  struct MintCall {
    std::string SPIFFEID;
    std::vector<std::string> Audience;
  };
  using MintFn = std::function<base::Result<std::string>(const base::Ctx&, std::string_view,
                                                         const std::vector<std::string>&)>;

  explicit FakeSource(identity::Snapshot snap = {})
      : snap_(std::make_shared<const identity::Snapshot>(std::move(snap))),
        changed_(std::make_shared<base::Signal>()) {}

  std::shared_ptr<const base::Signal> Changed() override {
    std::lock_guard l(mu_);
    return changed_;
  }
  identity::SnapshotPtr Snapshot() override {
    identity::SnapshotPtr snap;
    std::function<void()> hook;
    {
      std::lock_guard l(mu_);
      snap = snap_;
      hook = std::exchange(after_next_snapshot_, nullptr);
    }
    if (hook) hook();  // a publication that lands just after this reader's copy
    return snap;
  }
  // Runs `hook` once, in the next Snapshot call, after that call has copied the snapshot it returns.
  void AfterNextSnapshot(std::function<void()> hook) {
    std::lock_guard l(mu_);
    after_next_snapshot_ = std::move(hook);
  }
  base::Result<std::string> MintJWT(const base::Ctx& ctx, std::string_view spiffe_id,
                                    const std::vector<std::string>& audience) override {
    MintFn mint;
    {
      std::lock_guard l(mu_);
      calls_.push_back({std::string(spiffe_id), audience});
      mint = mint_;
    }
    if (!mint) return base::Error("no minter");
    return mint(ctx, spiffe_id, audience);
  }

  // Replaces the snapshot and fires the change signal.
  void Publish(identity::Snapshot snap) {
    std::shared_ptr<base::Signal> old;
    {
      std::lock_guard l(mu_);
      snap_ = std::make_shared<const identity::Snapshot>(std::move(snap));
      old = std::exchange(changed_, std::make_shared<base::Signal>());
    }
    old->Fire();
  }
  void SetMint(MintFn mint) {
    std::lock_guard l(mu_);
    mint_ = std::move(mint);
  }
  std::vector<MintCall> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  identity::SnapshotPtr snap_;            // guarded by mu_
  std::shared_ptr<base::Signal> changed_;  // guarded by mu_
  MintFn mint_;                            // guarded by mu_
  std::function<void()> after_next_snapshot_;  // guarded by mu_
  std::vector<MintCall> calls_;            // guarded by mu_
};

// An SVID for `id` issued by `ca`.
inline spiffe::SVIDPtr NewSVID(const testutil::CA& ca, const std::string& id, std::string entry_id = "E1") {
  auto cert = ca.Leaf(id);
  return std::make_shared<const spiffe::SVID>(spiffe::SVID{id, std::move(entry_id), cert.Chain, cert.Key});
}

// The identity world of the tests: a root and an intermediate (so that chains have two certificates), a JWT
// signing key, the session's SVID and another session's.
struct World {
  std::chrono::system_clock::time_point Now = std::chrono::system_clock::now();
  testutil::CA Root{Now};
  testutil::CA Issuer = Root.Intermediate();
  tlsutil::Key JWTKey = testutil::NewKey(testutil::KeyType::kP256);
  spiffe::SVIDPtr Session = NewSVID(Issuer, kSessionID, "E1");
  spiffe::SVIDPtr Other = NewSVID(Issuer, kOtherID, "E2");

  // A bundle with the root as its one X.509 authority and the JWT key (plus `extra_jwt` keys).
  spiffe::BundlePtr Bundle(std::vector<spiffe::JWTKey> extra_jwt = {}) const {
    spiffe::Bundle b;
    b.TrustDomain = kTrustDomain;
    b.X509Authorities = {Root.cert()};
    b.JWTAuthorities.push_back({kJWTKeyID, tlsutil::RefKey(JWTKey.get())});
    for (auto& k : extra_jwt) b.JWTAuthorities.push_back(std::move(k));
    b.Sequence = 7;
    return std::make_shared<const spiffe::Bundle>(std::move(b));
  }
  // A snapshot holding the bundle and both SVIDs.
  identity::Snapshot Snapshot() const {
    identity::Snapshot s;
    s.Bundle = Bundle();
    s.SVIDs = {Other, Session};
    return s;
  }
  // A JWT-SVID for `id` and `audience`, signed with the bundle's JWT key, valid for five minutes.
  std::string JWT(std::string_view id, const std::vector<std::string>& audience) const {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(Now.time_since_epoch()).count() + 300;
    json::Value aud = json::Value::array();
    for (const auto& a : audience) aud.push_back(a);
    json::Value claims = {{"sub", std::string(id)}, {"aud", aud}, {"exp", exp}, {"iat", exp - 300}};
    const std::string header = R"({"alg":"ES256","kid":")" + kJWTKeyID + R"(","typ":"JWT"})";
    return testutil::SignJWT("ES256", JWTKey.get(), header, json::Marshal(claims));
  }
  // A minter that signs as JWT() does.
  FakeSource::MintFn Minter() const {
    return [this](const base::Ctx&, std::string_view id, const std::vector<std::string>& audience) {
      return base::Result<std::string>(JWT(id, audience));
    };
  }
};

// The session's selector: the SVID whose ID is exactly `id`.
inline Selector SelectID(std::string id) {
  return [id = std::move(id)](const identity::Snapshot& s) { return s.ByID(id); };
}

// A listening unix socket at `path`, mode 0600, made as a session makes it. Throws on failure.
inline int Listen(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("listen " + path + ": " + std::strerror(err));
  }
  return fd;
}

}  // namespace mervok::workload::testenv
