// bus/conn: a NATS client over TLS: one connection at a time to one server of a pool, kept up without limit.
//
// A connection attempt is: TCP, the server's INFO in plaintext, the TLS handshake on the same socket (the
// client certificate is asked for at that handshake; the server is accepted only by the peer check), CONNECT
// and PING, and the server's PONG, all within the connect time-out. While the greeting is unanswered the
// server's PINGs are answered within the same bound as later. The pool starts with the configured URLs and
// grows by the servers a cluster advertises in INFO's connect_urls, taken only from a server whose chain was
// checked and whose greeting was answered. After a loss the client tries the pool in turn without limit,
// waiting between two attempts on the same server, and sends every live subscription again once connected.
//
// Threads: one I/O task owns the socket (reading, writing, keep-alive, reconnecting); callers only queue
// bytes for it. The same task, the connection's reader, delivers: it calls each subscription's callback
// itself, one message at a time in the order the server sent them (across all subscriptions), with the
// message moved in, and reads nothing more until the callback returns. A callback therefore holds up every
// subscription and the link itself: it must not block and must be quick (copy the message into a bounded
// buffer and wake whoever empties it, dropping when that is full). It may Publish and Unsubscribe, but must
// not Flush or Subscribe, which wait for answers only the reader could read. Nothing is queued per
// subscription, so a slow callback drops nothing here: the server sees a slow reader instead. The event hooks
// run on the I/O task too (or, for the first attempts, on the caller of Connect) and must not block or call
// Close. All methods may be called from any thread.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bus/protocol.h"
#include "tlsutil/tlsutil.h"

namespace mervok::bus {

using Clock = std::chrono::steady_clock;

// Failures callers may test for (Is). Messages carry detail after these texts.
inline constexpr base::ErrorKind ErrClosed{"bus: connection closed"};
inline constexpr base::ErrorKind ErrNotConnected{"bus: not connected"};
inline constexpr base::ErrorKind ErrTimeout{"bus: timed out"};
inline constexpr base::ErrorKind ErrConnectionLost{"bus: connection lost"};
inline constexpr base::ErrorKind ErrInvalidSubject{"bus: invalid subject"};
inline constexpr base::ErrorKind ErrInvalidHeader{"bus: invalid header"};
inline constexpr base::ErrorKind ErrMaxPayload{"bus: maximum payload exceeded"};
inline constexpr base::ErrorKind ErrBadSubscription{"bus: invalid subscription"};
inline constexpr base::ErrorKind ErrInvalidURL{"bus: invalid URL"};
inline constexpr base::ErrorKind ErrSecureRequired{"bus: secure connection required"};
inline constexpr base::ErrorKind ErrProtocol{"bus: protocol error"};
// -ERR from the server ("bus: server: <its text>").
inline constexpr base::ErrorKind ErrPermissionViolation{"bus: permissions violation"};
inline constexpr base::ErrorKind ErrAuthorization{"bus: authorization violation"};
inline constexpr base::ErrorKind ErrStaleConnection{"bus: stale connection"};
inline constexpr base::ErrorKind ErrServer{"bus: server error"};
inline constexpr base::ErrorKind ErrMaxSubscriptions{"bus: maximum subscriptions exceeded"};

// One server address: scheme://[user[:password]@]host[:port]; the port defaults to 4222.
struct ServerURL {
  std::string Scheme;  // "tls" or "nats"; both are spoken over TLS here
  std::string User;
  std::string Password;
  bool HasPassword = false;
  std::string Host;  // without brackets for IPv6
  int Port = 4222;

  std::string HostPort() const;
  // The URL with any password written as "xxxxx", for logs.
  std::string Redacted() const;
};
// A comma-separated list of URLs (blanks around the commas allowed). Fails with ErrInvalidURL.
base::Result<std::vector<ServerURL>> ParseServerURLs(std::string_view urls);

// The client's side of every TLS handshake.
struct TLSOptions {
  // The client certificate, asked for at each handshake; a failure fails that handshake.
  tlsutil::CertificateSource Cert;
  // Decides on the server's chain; a failure refuses the server. Never a host-name check.
  tlsutil::PeerCheck Check;
  int MinVersion = TLS1_2_VERSION;
};

struct Timings {
  Clock::duration ConnectTimeout = std::chrono::seconds(10);  // one whole attempt, TCP to PONG
  Clock::duration ReconnectWait = std::chrono::seconds(2);    // between two attempts on one server
  Clock::duration ReconnectJitter = std::chrono::seconds(1);  // at most this much more, at random
  Clock::duration PingInterval = std::chrono::minutes(2);
  int MaxPingsOut = 2;  // unanswered keep-alive PINGs before the link counts as dead
  Clock::duration SubscribeFlush = std::chrono::seconds(5);  // used by bus::Conn::Subscribe
  Clock::duration ErrorWindow = std::chrono::seconds(1);     // Events::repeated
};

// What the client tells its owner. URLs are redacted.
struct Events {
  std::function<void(const std::string& url)> Connected;    // the first connection
  std::function<void(const std::string& url)> Reconnected;  // each later one
  std::function<void(const base::Error& err)> Disconnected;  // a live link lost (not by Close)
  // Asynchronous errors: permission violations (`subject` names the refused subscription's subject, empty
  // for a publish), other refusals the server keeps the link for, malformed messages. Within
  // Timings::error_window of one report the same error again is only counted, as is every error beyond the
  // first eight different ones; `repeated` then tells each count once, when the window has passed (or the
  // link is lost).
  std::function<void(const std::string& subject, const base::Error& err)> Error;
  std::function<void(const std::string& subject, const base::Error& err, std::size_t count)> Repeated;
  std::function<void(const std::string& url, const base::Error& err)> AttemptFailed;
};

// How much the client holds for others, so that neither a busy caller nor a hostile server makes it grow
// without bound. (Received messages are never queued: each goes from the reader straight to its callback.)
struct Limits {
  std::size_t Outbound = 64 * 1024 * 1024;  // bytes callers may queue for the server before Publish refuses
};

struct ClientOptions {
  std::string URLs;     // ParseServerURLs
  std::string Name;     // announced in CONNECT
  std::string Version;  // of the client, announced in CONNECT
  TLSOptions TLS;
  bool Retry = false;  // a first failure does not fail Connect: keep trying in the background
  Timings Timing;
  bus::Limits Limits;
  bus::Events Events;
};

class Client {
 public:
  using Callback = std::function<void(Msg)>;
  using Unsubscriber = std::function<base::Result<void>()>;

  // Without retry: tries each configured server once, on the caller's thread; on success the I/O task takes
  // over, otherwise the last attempt's failure is returned. With retry: returns at once and the I/O task
  // makes every attempt, the first round included, so that Close ends one in progress.
  static base::Result<std::unique_ptr<Client>> Connect(ClientOptions opts);
  ~Client();  // Close
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  struct Subscription {
    uint64_t SID = 0;
    bool Sent = false;  // the SUB went out at once (connected); otherwise it goes out on the next connect
    Unsubscriber Unsubscribe;  // ends it; safe to call after the client is gone, and from the callback itself
  };
  // Starts a subscription (no queue group). Wildcards allowed. `callback` runs on the connection's reader
  // (see the top of this file: quick, never blocking) and must not throw. It may be called before Subscribe
  // returns.
  base::Result<Subscription> Subscribe(std::string_view subject, Callback callback);
  // Ends a subscription and tells the server (when connected). Once it returns, the callback is not running
  // and is never called again; a call in progress on the reader is waited for, unless Unsubscribe is called
  // on the reader itself (from a callback, this subscription's or another's), which returns at once.
  base::Result<void> Unsubscribe(uint64_t sid);
  // The server's refusal of a subscription, if one arrived: a permission violation naming its subject, or
  // an unnamed refusal ("Invalid Subject", "Maximum Subscriptions Exceeded") that arrived while its SUB was
  // still unconfirmed. Call it after a Flush behind the SUB; it also ends that window of confirmation.
  std::optional<base::Error> Refusal(uint64_t sid);

  // Queues a message (HPUB when `header` is not null). Fails when not connected.
  base::Result<void> Publish(std::string_view subject, std::string_view reply, const HeaderMap* header,
                             std::string_view data);
  // A PING/PONG round trip: everything queued before it has been processed by the server.
  base::Result<void> Flush(Clock::duration limit);

  bool Connected() const;
  // The redacted URL of the server connected to, empty when down.
  std::string ConnectedURL() const;
  // Closes at once (queued bytes are dropped), stops reconnecting and ends every subscription, waiting for
  // the reader and so for a callback in progress (but not for the one it is called from). Calls from several
  // threads wait for each other, so a callback must not call Close while another thread may be closing.
  void Close();

  class Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace mervok::bus
