// daemon/collaborators.h: the three narrow interfaces through which the daemon sees the identity manager,
// the registrar client and the NATS connection, and the adapters that put the real ones behind them.
//
// Tests hand the daemon small fakes of these; the daemon itself never learns which one it has. Every
// operation may be called from any thread; the daemon never calls one while it holds its own lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "bus/bus.h"
#include "identity/identity.h"
#include "registrar/registrar.h"
#include "workload/server.h"

namespace mervok::daemon {

// The identity manager: what a session's Workload API server reads (workload::Source), and Reload.
class Identity : public workload::Source {
 public:
  // Asks for a sync at once; never blocks, and repeated requests coalesce.
  virtual void Reload() = 0;
};

// The registrar client.
class Registrar {
 public:
  virtual ~Registrar() = default;
  virtual base::Result<void> DeleteSession(const base::Ctx& ctx, std::string_view sid) = 0;
  virtual base::Result<registrar::Entry> PostSession(const base::Ctx& ctx, std::string_view scope,
                                                     const registrar::Workload& workload) = 0;
  virtual base::Result<registrar::Entry> PutCLI(const base::Ctx& ctx, const registrar::Workload& workload) = 0;
};

// The NATS connection.
class Bus {
 public:
  using Callback = std::function<void(bus::Msg)>;
  using Unsubscribe = std::function<base::Result<void>()>;
  virtual ~Bus() = default;
  virtual bool Connected() const = 0;
  // Subscribes `callback` to `subject`; the result ends the subscription.
  virtual base::Result<Unsubscribe> Subscribe(std::string_view subject, Callback callback) = 0;
  // The configured URL of the connection.
  virtual std::string URL() const = 0;
  // Why the last connection attempt failed; empty once connected.
  virtual std::string LastError() const { return ""; }
};

// The identity manager behind Identity. The manager must outlive the adapter.
class ManagerIdentity final : public Identity {
 public:
  explicit ManagerIdentity(identity::Manager& manager) : m_(manager) {}
  std::shared_ptr<const base::Signal> Changed() override { return m_.Changed(); }
  base::Result<std::string> MintJWT(const base::Ctx& ctx, std::string_view spiffe_id,
                                    const std::vector<std::string>& audience) override {
    return m_.MintJWT(ctx, spiffe_id, audience);
  }
  void Reload() override { m_.Reload(); }
  identity::SnapshotPtr Snapshot() override { return m_.Snapshot(); }

 private:
  identity::Manager& m_;
};

// A registrar Client behind Registrar.
class ClientRegistrar final : public Registrar {
 public:
  explicit ClientRegistrar(registrar::Client client) : c_(std::move(client)) {}
  base::Result<void> DeleteSession(const base::Ctx& ctx, std::string_view sid) override {
    return c_.DeleteSession(ctx, sid);
  }
  base::Result<registrar::Entry> PostSession(const base::Ctx& ctx, std::string_view scope,
                                             const registrar::Workload& workload) override {
    return c_.PostSession(ctx, scope, workload);
  }
  base::Result<registrar::Entry> PutCLI(const base::Ctx& ctx, const registrar::Workload& workload) override {
    return c_.PutCLI(ctx, workload);
  }
  const registrar::Client& client() const { return c_; }

 private:
  registrar::Client c_;
};

// A NATS connection behind Bus; it owns the connection.
class ConnBus final : public Bus {
 public:
  explicit ConnBus(std::unique_ptr<bus::Conn> conn) : c_(std::move(conn)) {}
  bool Connected() const override { return c_->Connected(); }
  base::Result<Unsubscribe> Subscribe(std::string_view subject, Callback callback) override {
    auto r = c_->Subscribe(subject, std::move(callback));
    if (!r) return r.error();
    return Unsubscribe(std::move(*r));
  }
  std::string URL() const override { return c_->URL(); }
  std::string LastError() const override { return c_->LastError(); }
  // Closes the connection at once; every subscription ends.
  void Close() { c_->Close(); }

 private:
  std::unique_ptr<bus::Conn> c_;
};

}  // namespace mervok::daemon
