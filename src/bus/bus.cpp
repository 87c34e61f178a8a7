#include "bus/bus.h"

#include <utility>

#include "spiffe/peer.h"
#include "version/version.h"

namespace mervok::bus {

std::string Config::ServerID() const { return "spiffe://" + TrustDomain + "/tenant/" + Tenant + "/app/nats"; }

TLSOptions TLSConfig(const Config& cfg) {
  TLSOptions t;
  t.min_version = TLS1_2_VERSION;
  t.cert = cfg.Cert;
  t.check = [roots = cfg.Roots, id = cfg.ServerID()](const std::vector<std::string>& der_chain) {
    static const tlsutil::Pool kNone;
    const tlsutil::PoolPtr pool = roots ? roots() : nullptr;
    return spiffe::VerifySPIFFEPeer(der_chain, pool ? *pool : kNone, id);
  };
  return t;
}

base::Result<std::unique_ptr<Conn>> Connect(const Config& cfg) {
  if (!cfg.Cert || !cfg.Roots) return base::Error("bus: Cert and Roots are required");
  ClientOptions o;
  o.urls = cfg.URL;
  o.name = cfg.Name;
  o.version = version::Get().Version;
  o.tls = TLSConfig(cfg);
  o.retry = cfg.Retry;
  o.timing = cfg.Timing;
  const logging::Logger log = cfg.Log;
  o.events.connected = [log](const std::string& url) { log.Info("nats connected", {{"url", url}}); };
  o.events.reconnected = [log](const std::string& url) { log.Info("nats reconnected", {{"url", url}}); };
  o.events.disconnected = [log](const base::Error& err) { log.Warn("nats disconnected", {{"err", err}}); };
  o.events.error = [log](const std::string& subject, const base::Error& err) {
    log.Warn("nats error", {{"subject", subject}, {"err", err}});
  };
  auto client = Client::Connect(std::move(o));
  if (!client) return client.error();
  return std::unique_ptr<Conn>(new Conn(std::move(*client), cfg.URL, cfg.Timing.subscribe_flush));
}

Conn::~Conn() { Close(); }

base::Result<Conn::Unsubscribe> Conn::Subscribe(std::string_view subject, Callback callback) {
  auto sub = client_->Subscribe(subject, std::move(callback));
  if (!sub) return sub.error();
  if (sub->sent) {
    auto flushed = client_->Flush(subscribe_flush_);
    // The server answers a refused SUB with -ERR before the PONG of the flush behind it.
    std::optional<base::Error> failure;
    if (!flushed) {
      failure = flushed.error();
    } else {
      failure = client_->Refusal(sub->sid);
    }
    if (failure) {
      (void)sub->unsubscribe();
      return *failure;
    }
  }
  return Unsubscribe(std::move(sub->unsubscribe));
}

bool Conn::Connected() const { return client_->Connected(); }

void Conn::Close() { client_->Close(); }

base::Result<void> Conn::Publish(std::string_view subject, std::string_view data, const HeaderMap* header,
                                 std::string_view reply) {
  return client_->Publish(subject, reply, header, data);
}

base::Result<void> Conn::Flush(Clock::duration limit) { return client_->Flush(limit); }

}  // namespace mervok::bus
