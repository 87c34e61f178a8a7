#include "bus/bus.h"

#include <mutex>
#include <utility>

#include "spiffe/peer.h"
#include "version/version.h"

namespace mervok::bus {

std::string Config::ServerID() const { return "spiffe://" + TrustDomain + "/tenant/" + Tenant + "/app/nats"; }

TLSOptions TLSConfig(const Config& cfg) {
  TLSOptions t;
  t.MinVersion = TLS1_2_VERSION;
  t.Cert = cfg.Cert;
  t.Check = [roots = cfg.Roots, id = cfg.ServerID()](const std::vector<std::string>& der_chain) {
    static const tlsutil::Pool kNone;
    const tlsutil::PoolPtr pool = roots ? roots() : nullptr;
    return spiffe::VerifySPIFFEPeer(der_chain, pool ? *pool : kNone, id);
  };
  return t;
}

// Why the last connection attempt failed, kept from the client's hooks for whoever asks.
struct Conn::Attempts {
  std::mutex mu;
  std::string last_error;  // guarded by mu: empty since the last connect
  std::string logged;      // guarded by mu: the reason last logged, so that an unchanged one is logged once

  // Records a failure; true when its reason differs from the one logged before.
  bool failed(const base::Error& err) {
    std::lock_guard l(mu);
    last_error = err.message();
    if (logged == last_error) return false;
    logged = last_error;
    return true;
  }
  void connected() {
    std::lock_guard l(mu);
    last_error.clear();
    logged.clear();
  }
};

base::Result<std::unique_ptr<Conn>> Connect(const Config& cfg) {
  if (!cfg.Cert || !cfg.Roots) return base::Error("bus: Cert and Roots are required");
  ClientOptions o;
  o.URLs = cfg.URL;
  o.Name = cfg.Name;
  o.Version = version::Get().Version;
  o.TLS = TLSConfig(cfg);
  o.Retry = cfg.Retry;
  o.Timing = cfg.Timing;
  const logging::Logger log = cfg.Log;
  auto attempts = std::make_shared<Conn::Attempts>();
  o.Events.Connected = [log, attempts](const std::string& url) {
    attempts->connected();
    log.Info("nats connected", {{"url", url}});
  };
  o.Events.Reconnected = [log, attempts](const std::string& url) {
    attempts->connected();
    log.Info("nats reconnected", {{"url", url}});
  };
  o.Events.Disconnected = [log](const base::Error& err) { log.Warn("nats disconnected", {{"err", err}}); };
  o.Events.Error = [log](const std::string& subject, const base::Error& err) {
    log.Warn("nats error", {{"subject", subject}, {"err", err}});
  };
  o.Events.Repeated = [log](const std::string& subject, const base::Error& err, std::size_t count) {
    log.Warn("nats error", {{"subject", subject}, {"err", err}, {"count", static_cast<int64_t>(count)}});
  };
  o.Events.AttemptFailed = [log, attempts](const std::string& url, const base::Error& err) {
    if (attempts->failed(err)) log.Warn("nats connection failed", {{"url", url}, {"err", err}});
  };
  auto client = Client::Connect(std::move(o));
  if (!client) return client.error();
  return std::unique_ptr<Conn>(new Conn(std::move(*client), cfg.URL, cfg.Timing.SubscribeFlush, std::move(attempts)));
}

Conn::~Conn() { Close(); }

base::Result<Conn::Unsubscribe> Conn::Subscribe(std::string_view subject, Callback callback) {
  auto sub = client_->Subscribe(subject, std::move(callback));
  if (!sub) return sub.error();
  if (sub->Sent) {
    auto flushed = client_->Flush(subscribe_flush_);
    // The server answers a refused SUB with -ERR before the PONG of the flush behind it.
    std::optional<base::Error> failure;
    if (!flushed && flushed.error().Is(ErrNotConnected)) {
      // The link that took the SUB went away before the flush could queue its PING: the same loss as one
      // that comes while the flush waits, whichever of the two came first.
      failure = base::Error(ErrConnectionLost);
    } else if (!flushed) {
      failure = flushed.error();
    } else {
      failure = client_->Refusal(sub->SID);
    }
    if (failure) {
      (void)sub->Unsubscribe();
      return *failure;
    }
  }
  return Unsubscribe(std::move(sub->Unsubscribe));
}

bool Conn::Connected() const { return client_->Connected(); }

std::string Conn::LastError() const {
  std::lock_guard l(attempts_->mu);
  return attempts_->last_error;
}

void Conn::Close() { client_->Close(); }

base::Result<void> Conn::Publish(std::string_view subject, std::string_view data, const HeaderMap* header,
                                 std::string_view reply) {
  return client_->Publish(subject, reply, header, data);
}

base::Result<void> Conn::Flush(Clock::duration limit) { return client_->Flush(limit); }

}  // namespace mervok::bus
