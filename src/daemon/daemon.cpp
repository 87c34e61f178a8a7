// Start-up: the identity manager, the registrar client, the NATS connection and Run.
#include "daemon/daemon.h"

#include <sys/resource.h>

#include <thread>

#include "bus/bus.h"
#include "fsutil/fsutil.h"
#include "httpclient/httpclient.h"
#include "machine/machine.h"
#include "spire/client.h"
#include "spire/fetch.h"

namespace mervok::daemon {

spiffe::BundlePtr LoadCachedBundle(const config::Paths& paths, std::string_view trust_domain) {
  auto doc = fsutil::ReadFile(paths.BundleFile());
  // A cache that cannot be read or parsed is no start-up failure: null simply means that the
  // manager starts without a bundle.
  if (!doc) return nullptr;
  auto bundle = spiffe::ParseBundle(trust_domain, *doc);
  if (!bundle) return nullptr;
  return *bundle;
}

std::unique_ptr<identity::Manager> NewIdentity(const config::Paths& paths, const logging::Logger& log,
                                               const config::Config& cfg) {
  identity::ManagerOptions m;
  m.Client = spire::Client{.Addr = cfg.Endpoints.SpireServer, .TrustDomain = cfg.Network};
  // The directory is captured by value, so the loader does not depend on `paths` after this
  // function returns. The fetch and save functions below hold their own copies for the same
  // reason.
  m.LoadCredential = [dir = paths.MachineDir()] { return machine::Load(dir); };
  httpclient::Options http;
  http.Timeout = kBundleFetchLimit;
  m.FetchBundle = [client = httpclient::Client(std::move(http)), url = cfg.Endpoints.SpireBundle,
                   td = cfg.Network](const base::Ctx& ctx) { return spire::FetchBundle(ctx, client, url, td); };
  m.SaveBundle = [file = paths.BundleFile()](const spiffe::Bundle& bundle) -> base::Result<void> {
    auto doc = spiffe::MarshalBundle(bundle);
    if (!doc) return doc.error();
    return fsutil::WriteFile(file, *doc, 0600);
  };
  m.Bundle = LoadCachedBundle(paths, cfg.Network);
  m.Log = log;
  return std::make_unique<identity::Manager>(std::move(m));
}

std::function<tlsutil::PoolPtr()> BundleRoots(Identity& ident) {
  // Building the pool from the snapshot at each call lets a changed bundle take effect without a
  // new client. The snapshot is dereferenced unchecked, so an Identity must never return a null
  // one.
  return [&ident]() -> tlsutil::PoolPtr { return std::make_shared<const tlsutil::Pool>(ident.Snapshot()->Roots()); };
}

base::Result<std::optional<RegistrarSetup>> NewRegistrar(const config::Paths& paths, Identity& ident,
                                                         const config::Config& cfg) {
  // Three outcomes must stay distinct: an error, success holding nothing when the registrar is
  // switched off, and success holding a setup.
  if (cfg.Endpoints.Registrar == "none") return std::optional<RegistrarSetup>();
  auto self = registrar::Self();
  if (!self) return self.error();
  registrar::Client client;
  client.URL = cfg.Endpoints.Registrar;
  client.ServerID = cfg.Endpoints.RegistrarID;
  client.Cert = [dir = paths.MachineDir()]() -> base::Result<tlsutil::CertificatePtr> {
    auto cred = machine::Load(dir);
    if (!cred) return cred.error();
    return std::make_shared<const tlsutil::Certificate>(tlsutil::Certificate{cred->Chain, cred->Key});
  };
  client.Roots = BundleRoots(ident);
  return std::optional<RegistrarSetup>(RegistrarSetup{std::move(client), *self});
}

// Best effort: a failure of either call is ignored and the old limit stays. With a soft limit of
// 1024 and a hard one of 4096, the soft limit becomes 4096.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

base::Result<void> Run(const std::stop_token& stop, const config::Paths& paths, const logging::Logger& log,
                       const config::Config& cfg, std::chrono::nanoseconds session_wait,
                       std::function<void()> settled) {
  RaiseDescriptorLimit();  // each control connection costs three descriptors
  if (auto r = fsutil::PrivateDir(paths.Runtime); !r) return r;
  // Taking the socket before any thread starts means that a second daemon gives up here with
  // nothing to undo.
  auto listener = Listen(paths.DaemonSocket());
  if (!listener) return listener.error();

  // Declared in this order so that each outlives everything that uses it.
  const auto manager = NewIdentity(paths, log, cfg);
  DaemonOptions o;
  o.Paths = paths;
  o.Cfg = cfg;
  o.Ident = std::make_shared<ManagerIdentity>(*manager);
  o.Log = log;
  o.SessionWait = session_wait;
  o.Settled = std::move(settled);
  // A registrar failure is not fatal: Reg stays null and the daemon runs on without it. The client
  // keeps a reference to *o.Ident, which survives the move of `o` below because moving a
  // shared_ptr leaves its object where it is.
  if (auto reg = NewRegistrar(paths, *o.Ident, cfg); !reg) {
    log.Warn("registrar off: sessions use per-scope entries made elsewhere", {{"err", reg.error()}});
  } else if (*reg) {
    o.Reg = std::make_shared<ClientRegistrar>(std::move((*reg)->Client));
    o.Self = (*reg)->Self;
  }
  Daemon d(std::move(o));

  // An end caused by cancellation or by the stop is normal and is not logged. Both threads use
  // locals of this function by reference, so they must be joined before it returns.
  std::thread identity_loop([&] {
    if (auto r = manager->Run(stop); !r && !r.error().Is(base::ErrCanceled) && !stop.stop_requested()) {
      log.Error("identity loop stopped", {{"err", r.error()}});
    }
  });
  std::thread upkeep([&] { d.KeepCLI(stop); });

  bus::Config nats;
  nats.URL = cfg.Endpoints.NATS;
  nats.TrustDomain = cfg.Network;
  nats.Tenant = cfg.Tenant;
  nats.Name = "mervok-daemon/" + cfg.Machine;
  // The connection calls back into `d`, so it must not outlive it; `conn` is declared after `d`
  // and is also closed explicitly below.
  nats.Cert = [&d] { return d.CLICert(); };
  nats.Roots = BundleRoots(*d.Ident);
  // With Retry every attempt, the first included, runs on the connection's own task: the control socket is
  // served from here on whatever the NATS server does, and closing the connection ends an attempt at once.
  nats.Retry = true;
  nats.Log = log;
  std::shared_ptr<ConnBus> conn;
  if (auto c = bus::Connect(nats); !c) {
    log.Warn("nats disabled", {{"url", cfg.Endpoints.NATS}, {"err", c.error()}});
  } else {
    conn = std::make_shared<ConnBus>(std::move(*c));
    // The upkeep thread is already running by now, which is why the bus goes in through a setter
    // and not through the options. `conn` is kept here as well because Close is not part of the
    // Bus interface.
    d.SetBus(conn);
  }

  log.Info("daemon listening", {{"socket", paths.DaemonSocket()}, {"network", cfg.Network}, {"tenant", cfg.Tenant}});
  (void)d.Serve(stop, **listener);

  // Serve has returned because `stop` was requested, and both loops watch the same token, so the
  // joins can finish. Leaving out a join would end the process, since destroying a joinable
  // std::thread calls std::terminate.
  if (conn) conn->Close();
  identity_loop.join();
  upkeep.join();
  return base::Ok();
}

}  // namespace mervok::daemon
