// bus: the daemon's one NATS connection to its tenant's server, over mutual TLS.
//
// The client presents whatever certificate `Cert` gives at each handshake (the daemon's /cli SVID, renewed
// about every half hour, so a reconnect presents the current one) and accepts the server only when its
// chain verifies to `Roots()` and its leaf names exactly `ServerID()`. Once opened, the connection keeps
// itself up: after a loss it reconnects without limit (2 s between attempts on one server, plus up to 1 s at
// random), also to the servers a cluster advertises, and re-sends every live subscription.
//
// Logged records: info "nats connected" (url) for the first connection, info "nats reconnected" (url) for
// each later one, warn "nats disconnected" (err) when a live connection is lost with an error (not on
// Close), warn "nats connection failed" (url, err) for a failed attempt whose reason differs from the one
// logged before it (since the last connect), warn "nats error" (subject, err) for asynchronous errors such
// as a refused subscription, and the same record with `count` for how often that error came again within
// the second after it. The url is the server actually reached, with any password masked.
//
// Threads: the client runs one task of its own (I/O and reconnection) and no task per subscription. That task,
// the connection's reader, calls every subscription's callback itself, one message at a time, in the order the
// messages arrive, with the message moved in. A callback must therefore not block and must be quick: while it
// runs nothing else is read, for any subscription. It should only copy the message into a bounded buffer and
// wake whoever writes that buffer out. It may Publish and end subscriptions, but must not Subscribe or Flush
// (both wait for the reader). `Cert` and `Roots` are called on the client's task during handshakes. A Conn may
// be used from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bus/conn.h"
#include "bus/protocol.h"
#include "logging/logging.h"
#include "tlsutil/tlsutil.h"

namespace mervok::bus {

struct Config {
  std::string URL;          // the server URL (scheme tls; a comma-separated list also works)
  std::string TrustDomain;  // the SPIFFE trust domain (the configured network)
  std::string Tenant;       // the tenant whose server this is
  std::string Name;         // the client name announced to the server
  // The client certificate, asked for at each handshake; a failure fails that handshake.
  tlsutil::CertificateSource Cert;
  // The trust anchors for the server's chain; should always give a pool (null counts as empty).
  std::function<tlsutil::PoolPtr()> Roots;
  // Keep trying in the background when the first connection fails, instead of failing.
  bool Retry = false;
  // Where the connection's events go; the default logger discards them.
  logging::Logger Log;
  // The client's clock settings; the defaults are the ones above. Tests shorten them.
  Timings Timing;

  // "spiffe://" TrustDomain "/tenant/" Tenant "/app/nats".
  std::string ServerID() const;
};

// The TLS side of `cfg`: TLS 1.2 at least, no host-name check, the server accepted only by
// spiffe::VerifySPIFFEPeer with its chain, Roots() and ServerID(), the client certificate from Cert().
TLSOptions TLSConfig(const Config& cfg);

class Conn {
 public:
  using Callback = std::function<void(Msg)>;
  // Ends a subscription: once it returns, its callback is not running and is never called again. A call in
  // progress is waited for, except when Unsubscribe runs on the reader itself (from inside a callback, its
  // own or another's), where it returns at once without deadlock.
  using Unsubscribe = std::function<base::Result<void>()>;

  ~Conn();  // Close
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Subscribes to `subject` (wildcards allowed, no queue group). `callback` runs on the connection's reader
  // (see above: quick, never blocking, no Subscribe from inside it). When connected, flushes within 5 s so that
  // the server holds the subscription before this returns; a failed flush, or the server refusing the
  // subscription meanwhile, ends it and is returned. While down it succeeds at once, and the subscription is
  // sent when the connection comes back. Fails with ErrInvalidSubject or ErrClosed before that.
  base::Result<Unsubscribe> Subscribe(std::string_view subject, Callback callback);
  // Whether the client is connected at this moment.
  bool Connected() const;
  // Why the last connection attempt failed; empty once connected, and before any attempt failed.
  std::string LastError() const;
  // The URL given to Connect (not the server actually reached).
  const std::string& URL() const { return url_; }
  // Closes at once (no draining) and stops background attempts; every subscription ends.
  void Close();

  // Publishes `data` on `subject` (with a header block when `header` is not null, and a reply subject when
  // `reply` is not empty). Fails when not connected; the bytes may still be lost if the link drops.
  base::Result<void> Publish(std::string_view subject, std::string_view data, const HeaderMap* header = nullptr,
                             std::string_view reply = {});
  // A round trip to the server within `limit`.
  base::Result<void> Flush(Clock::duration limit);

 private:
  friend base::Result<std::unique_ptr<Conn>> Connect(const Config& cfg);
  struct Attempts;
  Conn(std::unique_ptr<Client> client, std::string url, Clock::duration flush, std::shared_ptr<Attempts> attempts)
      : client_(std::move(client)), url_(std::move(url)), subscribe_flush_(flush), attempts_(std::move(attempts)) {}

  std::unique_ptr<Client> client_;
  std::string url_;
  Clock::duration subscribe_flush_;
  std::shared_ptr<Attempts> attempts_;  // shared with the client's hooks
};

// Opens the connection to cfg.URL. Fails with "bus: Cert and Roots are required" when either is missing, or
// with the first attempt's failure unless cfg.Retry is set. With Retry it returns at once, before the first
// attempt, which the connection's own task makes (Close ends it); Connected() tells when it is up.
base::Result<std::unique_ptr<Conn>> Connect(const Config& cfg);

}  // namespace mervok::bus
