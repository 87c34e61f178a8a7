#include "bus/conn.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "bus/dial.h"
#include "text/text.h"

namespace mervok::bus {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kWriteChunk = 64 * 1024;
// The socket is read in blocks of this size (OpenSSL reads ahead into a buffer of it), and every complete
// message in a block is handed over before the next read.
constexpr std::size_t kReadBlock = 64 * 1024;
// Reads in one round before the writer gets its turn again (a TLS record gives at most 16 KiB).
constexpr int kReadsPerRound = 64;
// Callers' bytes move to the link only while less than this waits there unwritten, so the callers' queue
// (bounded by Limits::outbound) is where a slow server's backlog builds up.
constexpr std::size_t kWriteGate = 1 << 20;
// Servers learned from the cluster's connect_urls, at most (a server could advertise without end).
constexpr std::size_t kMaxLearnedServers = 256;
// Asynchronous errors: within Timings::error_window after one is reported, the same error again is only
// counted, and so is any error beyond the first kErrorKinds different ones; the counts are reported when
// the window ends.
constexpr std::size_t kErrorKinds = 8;

// ---- A subscription.

struct Sub {
  uint64_t sid = 0;
  std::string subject;
  Client::Callback callback;  // called on the reader only
  std::optional<base::Error> refused;  // guarded by Impl::mu_
  bool confirming = false;  // guarded by Impl::mu_: SUB sent, its flush's PONG not yet seen by the subscriber
};

// One Flush waiting for the PONG of its PING. Each has its own condition variable, so a PONG wakes only
// the flush it answers, however many wait.
struct PongWaiter {
  bool done = false;                 // guarded by Impl::mu_
  std::optional<base::Error> error;  // guarded by Impl::mu_
  std::condition_variable cv;        // waited on with Impl::mu_

  // With Impl::mu_ held; the caller notifies `cv` after releasing it.
  void finishLocked(std::optional<base::Error> e) {
    done = true;
    error = std::move(e);
  }
};

}  // namespace

// ---- The client

namespace {

// The -ERR texts as errors.
base::Error serverError(std::string_view text, const proto::ServerError& se) {
  std::string msg = "bus: server: " + std::string(text);
  switch (se.Kind) {
    case proto::ServerErrorKind::kPermission:
      return base::Error(std::move(msg), ErrPermissionViolation);
    case proto::ServerErrorKind::kAuthorization:
      return base::Error(std::move(msg), ErrAuthorization);
    case proto::ServerErrorKind::kStale:
      return base::Error(std::move(msg), ErrStaleConnection);
    case proto::ServerErrorKind::kInvalidSubject:
    case proto::ServerErrorKind::kInvalidPublish:
      return base::Error(std::move(msg), ErrInvalidSubject);
    case proto::ServerErrorKind::kMaxSubscriptions:
      return base::Error(std::move(msg), ErrMaxSubscriptions);
    case proto::ServerErrorKind::kOther:
      break;
  }
  return base::Error(std::move(msg), ErrServer);
}

// One TCP+TLS connection to one server.
struct Link {
  ServerURL url;
  FdCloser fd;
  std::unique_ptr<SSL, tlsutil::Free<SSL_free>> ssl;
  proto::Parser parser;
  proto::ServerInfo info;
  std::string wbuf;  // bytes for the server; I/O task only
  std::size_t woff = 0;
  int pings_out = 0;
  bool want_write = false;        // an SSL call waits for the socket to be writable
  bool write_wants_read = false;  // SSL_write waits for bytes from the server
  bool read_more = false;         // OpenSSL holds bytes poll cannot see
  // The socket events the next wait is for.
  short events() const { return static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)); }
  // Whether pump can make progress at once.
  bool ready() const { return read_more || (woff < wbuf.size() && !want_write && !write_wants_read); }
};

}  // namespace

class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
 public:
  explicit Impl(ClientOptions opts) : opts_(std::move(opts)), rng_(std::random_device{}()) {}
  ~Impl() = default;

  base::Result<void> init();
  // The first round, on the caller's thread; starts the I/O task unless it fails without retry.
  base::Result<void> start();

  base::Result<Subscription> subscribe(std::string_view subject, Callback callback);
  base::Result<void> unsubscribe(uint64_t sid);
  std::optional<base::Error> refusal(uint64_t sid);
  base::Result<void> publish(std::string_view subject, std::string_view reply, const HeaderMap* header,
                             std::string_view data);
  base::Result<void> flush(Clock::duration limit);
  bool connected() const {
    std::lock_guard l(mu_);
    return connected_;
  }
  std::string connectedURL() const {
    std::lock_guard l(mu_);
    return connected_url_;
  }
  void close();

 private:
  struct Server {
    ServerURL url;
    bool learned = false;  // from connect_urls, not configured
    bool tried = false;
    Clock::time_point last_attempt{};
  };
  class LinkHandler;
  friend class LinkHandler;

  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  void wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd_.Fd, &one, sizeof one);
  }
  // Called only when poll found the eventfd readable: one read takes the whole count. The I/O task looks
  // at the outbound queue after this, so a caller queueing meanwhile need not write again.
  void drainWake() {
    uint64_t v;
    (void)!::read(wake_fd_.Fd, &v, sizeof v);
    std::lock_guard l(mu_);
    wake_sent_ = false;
  }
  // Appends to the outbound queue under mu_; true when the caller must wake the I/O task (once mu_ is
  // released): only the first bytes after the task took the queue, and only when no wake-up is on its way.
  bool queueLocked(std::string_view bytes) {
    const bool was_empty = out_.empty();
    out_.append(bytes);
    if (!was_empty || wake_sent_) return false;
    wake_sent_ = true;
    return true;
  }

  // Waits for `fd` to be ready (events), the deadline, or Close. 1 ready, 0 time-out, -1 closed.
  int waitFd(int fd, short events, Clock::time_point deadline);
  bool sleepUntil(Clock::time_point t);  // false when closed first

  void run(std::unique_ptr<Link> link, std::size_t cursor);
  base::Result<std::unique_ptr<Link>> attempt(Server& s);
  base::Result<void> readInfo(Link& link, Clock::time_point deadline);
  base::Result<void> handshake(Link& link, Clock::time_point deadline);
  base::Result<void> greet(Link& link, Clock::time_point deadline);
  // Moves bytes both ways once; an error ends the link.
  base::Result<void> pump(Link& link, LinkHandler& h);
  // Fails with ErrStaleConnection when more waits unwritten for the server than a reading server leaves.
  base::Result<void> checkBacklog(const Link& link) const;
  base::Error serve(Link& link);
  void becomeConnected(Link& link);
  void lostLink();
  std::optional<std::size_t> nextServer(std::size_t& cursor);
  void learnServers(const std::vector<std::string>& urls);

  void onInfo(Link& link, std::string_view json, bool live);
  void onPong();
  // With mu_ held: ends every flush in flight with `err` and gives them, to be notified after mu_ is released.
  std::vector<std::shared_ptr<PongWaiter>> failPongsLocked(const base::ErrorKind& err);
  // A message as read, ready for its subscription's callback.
  struct Arrived {
    uint64_t sid = 0;
    Msg msg;
    std::optional<std::string> malformed;  // why its header block is malformed: it is dropped with a report
  };
  // Fills `a` (whatever it held before) from `m`; false for a message whose subscription id is not a number.
  static bool arrive(proto::Message&& m, Arrived& a);
  // Calls its subscription's callback with `a`, unless the subscription has ended. With `more` the delivery
  // is left open for the next call, which comes at once and delivers the next message of the same
  // subscription; that call ends it, so a run of messages takes the lock once per message and not twice.
  void onMsg(Arrived&& a, bool more);
  // A -ERR after which the server keeps the link: a refused subscription or publish.
  void onRefusal(const proto::ServerError& se, const base::Error& err);
  // Reports an asynchronous error through events.error, or counts it while its window is open.
  void reportError(const std::string& subject, const base::Error& err);
  // Reports the counts of the window and closes it; when `now` is given, only once the window has ended.
  void flushErrors(std::optional<Clock::time_point> now = std::nullopt);

  const ClientOptions opts_;
  tlsutil::SSLCtxPtr ctx_;
  std::shared_ptr<tlsutil::HookError> hook_error_ = std::make_shared<tlsutil::HookError>();
  FdCloser wake_fd_;
  std::vector<Server> pool_;  // the I/O task's (the caller's during start)
  std::mt19937_64 rng_;
  bool ever_connected_ = false;  // I/O task
  // The window of asynchronous errors (I/O task; the caller's during start).
  struct Counted {
    std::string subject;
    base::Error err;
    std::size_t count = 0;  // seen again within the window, not yet reported
  };
  std::vector<Counted> errors_;          // the kinds reported in this window
  std::optional<Counted> other_errors_;  // beyond kErrorKinds: the last one and how many
  Clock::time_point errors_until_{};     // the window's end; no window while errors_ is empty
  std::thread io_;               // started once by start(), joined by close()
  std::mutex close_mu_;          // held through close(), taken before mu_

  mutable std::mutex mu_;
  bool closed_ = false;        // guarded by mu_
  bool connected_ = false;     // guarded by mu_
  std::string connected_url_;  // guarded by mu_
  int64_t max_payload_ = 0;    // guarded by mu_
  std::string out_;            // guarded by mu_: bytes for the I/O task to send
  bool wake_sent_ = false;     // guarded by mu_: a caller has written the eventfd and the I/O task not read it
  std::deque<std::shared_ptr<PongWaiter>> pongs_;  // guarded by mu_: one per PING in flight (null: keep-alive)
  std::map<uint64_t, std::shared_ptr<Sub>> subs_;  // guarded by mu_
  uint64_t next_sid_ = 0;                          // guarded by mu_
  // The reader (the I/O task) calls one callback at a time; an unsubscriber on another thread waits until
  // the callback of its subscription has returned.
  std::thread::id reader_;           // guarded by mu_: the I/O task, once it runs
  uint64_t delivering_ = 0;          // guarded by mu_: the sid whose callback runs now, 0 for none
  int delivery_waiters_ = 0;         // guarded by mu_: unsubscribers waiting for that callback
  std::condition_variable delivered_;  // waited on with mu_ by those unsubscribers
};

// Routes what the parser finds, for one link.
class Client::Impl::LinkHandler : public proto::Handler {
 public:
  LinkHandler(Impl& impl, Link& link, bool live) : impl_(impl), link_(link), live_(live) {}
  void OnInfo(std::string_view json) override {
    Release();
    impl_.onInfo(link_, json, live_);
  }
  // Each message is held until the next one has been read, so that its callback learns whether another
  // for the same subscription follows at once (Msg::More); what the parser hands over next, or the end of
  // the reads, lets it go.
  void OnMsg(proto::Message&& m) override {
    if (!live_) return;
    Arrived& next = slots_[held_ == &slots_[0] ? 1 : 0];
    if (!Impl::arrive(std::move(m), next)) return;
    if (held_) {
      const bool more = held_->sid == next.sid && !next.malformed;
      impl_.onMsg(std::move(*held_), more);
    }
    held_ = &next;
  }
  // Delivers the message held back, as the last of its run.
  void Release() {
    if (!held_) return;
    Arrived& a = *held_;
    held_ = nullptr;
    impl_.onMsg(std::move(a), false);
  }
  void OnPing() override {
    Release();
    link_.wbuf.append(proto::kPong);
  }
  void OnPong() override {
    Release();
    link_.pings_out = 0;
    if (live_) {
      impl_.onPong();
    } else {
      greeted = true;
    }
  }
  void OnOk() override { Release(); }
  void OnErr(std::string_view text) override {
    Release();
    const proto::ServerError se = proto::ClassifyError(text);
    base::Error err = serverError(text, se);
    if (!se.Fatal()) {
      impl_.onRefusal(se, err);
    } else if (!fatal) {
      fatal = std::move(err);
    }
  }

  bool greeted = false;
  std::optional<base::Error> fatal;  // the server said it closes the link

 private:
  Impl& impl_;
  Link& link_;
  bool live_;
  Arrived slots_[2];          // the message held back and the one read after it, filled in turn
  Arrived* held_ = nullptr;  // one of them, or none
};

base::Result<void> Client::Impl::init() {
  auto urls = ParseServerURLs(opts_.URLs);
  if (!urls) return urls.error();
  for (auto& u : *urls) pool_.push_back(Server{std::move(u)});
  wake_fd_ = FdCloser(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_fd_.Fd < 0) return base::Error::Errno("bus: eventfd", errno);

  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) return tlsutil::OpenSSLError("bus: tls context");
  SSL_CTX_set_min_proto_version(ctx_.get(), opts_.TLS.MinVersion);
  SSL_CTX_set_mode(ctx_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Every connection is a full handshake, so the hooks run each time; EOF is judged by the protocol.
  SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // One recv takes whatever the socket holds, up to kReadBlock, rather than a record header and then its body.
  SSL_CTX_set_read_ahead(ctx_.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx_.get(), kReadBlock);
  auto hooks = std::make_shared<tlsutil::Hooks>();
  hooks->LastError = hook_error_;
  hooks->Check = opts_.TLS.Check;
  hooks->Source = [cert = opts_.TLS.Cert]() -> base::Result<tlsutil::CertificatePtr> {
    auto c = cert();
    if (!c) return base::Error("client certificate: " + c.error().message(), c.error());
    return *c;
  };
  tlsutil::InstallHooks(ctx_.get(), std::move(hooks));
  return base::Ok();
}

base::Result<void> Client::Impl::start() {
  if (opts_.Retry) {
    // The first round runs on the I/O task too, so that the caller goes on at once and Close ends an attempt
    // in progress.
    io_ = std::thread([self = shared_from_this()] { self->run(nullptr, 0); });
    return base::Ok();
  }
  std::optional<base::Error> last;
  for (std::size_t i = 0; i < pool_.size(); ++i) {
    auto link = attempt(pool_[i]);
    if (link) {
      becomeConnected(**link);
      ever_connected_ = true;
      if (opts_.Events.Connected) opts_.Events.Connected((*link)->url.Redacted());
      io_ = std::thread(
          [self = shared_from_this(), l = std::move(*link), i]() mutable { self->run(std::move(l), i + 1); });
      return base::Ok();
    }
    if (opts_.Events.AttemptFailed) opts_.Events.AttemptFailed(pool_[i].url.Redacted(), link.error());
    last = link.error();
  }
  return *last;
}

int Client::Impl::waitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (closed()) return -1;
    pollfd fds[2] = {{fd, events, 0}, {wake_fd_.Fd, POLLIN, 0}};
    ::poll(fds, 2, msUntil(deadline));
    if (fds[1].revents & POLLIN) drainWake();
    if (closed()) return -1;
    if (fds[0].revents) return 1;
    if (Clock::now() >= deadline) return 0;
  }
}

bool Client::Impl::sleepUntil(Clock::time_point t) {
  for (;;) {
    if (closed()) return false;
    const auto now = Clock::now();
    if (now >= t) return true;
    pollfd fd{wake_fd_.Fd, POLLIN, 0};
    if (::poll(&fd, 1, msUntil(t)) > 0) drainWake();
  }
}

base::Result<void> Client::Impl::readInfo(Link& link, Clock::time_point deadline) {
  const std::string where = "bus: " + link.url.HostPort();
  // Take the INFO line and not a byte more: the TLS handshake follows on the same socket.
  std::string line;
  for (;;) {
    char buf[4096];
    const ssize_t n = ::recv(link.fd.Fd, buf, sizeof buf, MSG_PEEK);
    if (n > 0) {
      const void* nl = std::memchr(buf, '\n', static_cast<std::size_t>(n));
      const std::size_t take = nl ? static_cast<const char*>(nl) - buf + 1 : static_cast<std::size_t>(n);
      if (::recv(link.fd.Fd, buf, take, 0) != static_cast<ssize_t>(take)) {
        return base::Error::Errno(where + ": read INFO", errno);
      }
      line.append(buf, take);
      if (line.size() > proto::kMaxControlLine + 2) return base::Error(where + ": INFO line too long", ErrProtocol);
      if (nl) break;
      continue;
    }
    if (n == 0) return base::Error(where + ": connection closed before INFO");
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return base::Error::Errno(where + ": read INFO", errno);
    }
    const int w = waitFd(link.fd.Fd, POLLIN, deadline);
    if (w < 0) return base::Error(ErrClosed);
    if (w == 0) return base::Error(where + ": no INFO from the server: timed out", ErrTimeout);
  }
  struct First : proto::Handler {
    std::optional<std::string> info;
    std::optional<std::string> err;
    bool other = false;
    void OnInfo(std::string_view json) override { info.emplace(json); }
    void OnMsg(proto::Message&&) override { other = true; }
    void OnPing() override { other = true; }
    void OnPong() override { other = true; }
    void OnOk() override { other = true; }
    void OnErr(std::string_view text) override { err.emplace(text); }
  } first;
  proto::Parser p;
  if (!p.Feed(line, first)) return base::Error(where + ": " + p.error(), ErrProtocol);
  if (first.err) return serverError(*first.err, proto::ClassifyError(*first.err));
  if (!first.info) return base::Error(where + ": the server did not begin with INFO", ErrProtocol);
  std::string why;
  auto info = proto::ParseInfo(*first.info, &why);
  if (!info) return base::Error(where + ": " + why, ErrProtocol);
  link.info = std::move(*info);
  if (!link.info.TLSRequired && !link.info.TLSAvailable) {
    return base::Error(std::string(ErrSecureRequired.Text) + ": " + link.url.HostPort() + " offers no TLS",
                       ErrSecureRequired);
  }
  return base::Ok();
}

base::Result<void> Client::Impl::handshake(Link& link, Clock::time_point deadline) {
  const std::string where = "bus: tls handshake with " + link.url.HostPort();
  link.ssl.reset(SSL_new(ctx_.get()));
  BIO* bio = link.ssl ? BIO_new(socketMethod()) : nullptr;
  if (!bio) return tlsutil::OpenSSLError(where);
  BIO_set_data(bio, new BioState{link.fd.Fd});
  SSL_set_bio(link.ssl.get(), bio, bio);
  if (!isIPLiteral(link.url.Host)) SSL_set_tlsext_host_name(link.ssl.get(), link.url.Host.c_str());
  hook_error_->Clear();
  auto hookFailure = [&]() -> std::optional<base::Error> {
    if (auto e = hook_error_->Get()) return base::Error(where + ": " + e->message(), *e);
    return std::nullopt;
  };
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(link.ssl.get());
    if (r == 1) break;
    const int e = SSL_get_error(link.ssl.get(), r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      if (auto h = hookFailure()) return *h;
      if (e == SSL_ERROR_SYSCALL && errno != 0 && ERR_peek_error() == 0) return base::Error::Errno(where, errno);
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return base::Error(where + ": connection closed");
      return tlsutil::OpenSSLError(where);
    }
    const int w = waitFd(link.fd.Fd, events, deadline);
    if (w < 0) return base::Error(ErrClosed);
    if (w == 0) return base::Error(where + ": timed out", ErrTimeout);
  }
  return base::Ok();
}

base::Result<void> Client::Impl::pump(Link& link, LinkHandler& h) {
  const std::string& hp = link.url.HostPort();
  link.want_write = link.write_wants_read = link.read_more = false;
  while (link.woff < link.wbuf.size()) {
    ERR_clear_error();
    const std::size_t len = std::min(kWriteChunk, link.wbuf.size() - link.woff);
    const int n = SSL_write(link.ssl.get(), link.wbuf.data() + link.woff, static_cast<int>(len));
    if (n > 0) {
      link.woff += static_cast<std::size_t>(n);
      continue;
    }
    const int e = SSL_get_error(link.ssl.get(), n);
    if (e == SSL_ERROR_WANT_WRITE) {
      link.want_write = true;
      break;
    }
    if (e == SSL_ERROR_WANT_READ) {
      link.write_wants_read = true;
      break;
    }
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno != 0) {
      return base::Error::Errno("bus: write to " + hp, errno);
    }
    return tlsutil::OpenSSLError("bus: write to " + hp);
  }
  if (link.woff == link.wbuf.size()) {
    link.wbuf.clear();
    link.woff = 0;
  } else if (link.woff > (1u << 20)) {
    link.wbuf.erase(0, link.woff);
    link.woff = 0;
  }
  char buf[kReadBlock];
  for (int i = 0; i < kReadsPerRound; ++i) {
    ERR_clear_error();
    const int n = SSL_read(link.ssl.get(), buf, sizeof buf);
    if (n > 0) {
      if (!link.parser.Feed(std::string_view(buf, static_cast<std::size_t>(n)), h)) {
        return base::Error("bus: protocol error from " + hp + ": " + link.parser.error(), ErrProtocol);
      }
      if (h.fatal) return *h.fatal;
      // Nothing left inside OpenSSL: whatever comes next is in the socket, where poll sees it, so no read
      // is spent on learning that the socket is empty.
      if (!SSL_has_pending(link.ssl.get())) return base::Ok();
      continue;
    }
    const int e = SSL_get_error(link.ssl.get(), n);
    if (e == SSL_ERROR_WANT_READ) return base::Ok();
    if (e == SSL_ERROR_WANT_WRITE) {
      link.want_write = true;
      return base::Ok();
    }
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
      return base::Error("bus: connection closed by " + hp, ErrConnectionLost);
    }
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return base::Error("bus: read from " + hp + ": " + std::strerror(errno), ErrConnectionLost);
    }
    const base::Error ssl_err = tlsutil::OpenSSLError("bus: read from " + hp);
    return base::Error(ssl_err.message(), ErrConnectionLost, ssl_err);
  }
  // More may be buffered inside OpenSSL, where poll cannot see it: come back without waiting.
  link.read_more = true;
  return base::Ok();
}

base::Result<void> Client::Impl::checkBacklog(const Link& link) const {
  // What waits unwritten is at most one move of the callers' queue, the gate and the answers to one read
  // round of PINGs; beyond that the server reads nothing and only sends. The same bound holds while the
  // greeting is still unanswered, when PINGs are answered too.
  if (link.wbuf.size() - link.woff <= opts_.Limits.Outbound + 2 * kWriteGate) return base::Ok();
  return base::Error(std::string(ErrStaleConnection.Text) + ": " + link.url.HostPort() +
                         " does not read what it is sent",
                     ErrStaleConnection);
}

base::Result<void> Client::Impl::greet(Link& link, Clock::time_point deadline) {
  proto::ConnectOptions co;
  co.Name = opts_.Name;
  co.Version = opts_.Version;
  const ServerURL& creds = link.url.User.empty() && !link.url.HasPassword ? pool_.front().url : link.url;
  if (creds.HasPassword) {
    co.User = creds.User;
    co.Pass = creds.Password;
  } else {
    co.AuthToken = creds.User;
  }
  link.wbuf = proto::ConnectLine(co);
  link.wbuf.append(proto::kPing);
  LinkHandler h(*this, link, false);
  for (;;) {
    if (auto r = pump(link, h); !r) return r;
    if (auto r = checkBacklog(link); !r) return r;
    if (h.greeted) return base::Ok();
    if (link.ready()) continue;
    const int w = waitFd(link.fd.Fd, link.events(), deadline);
    if (w < 0) return base::Error(ErrClosed);
    if (w == 0) {
      return base::Error("bus: " + link.url.HostPort() + ": no PONG after CONNECT: timed out", ErrTimeout);
    }
  }
}

base::Result<std::unique_ptr<Link>> Client::Impl::attempt(Server& s) {
  s.tried = true;
  s.last_attempt = Clock::now();
  const auto deadline = s.last_attempt + opts_.Timing.ConnectTimeout;
  auto link = std::make_unique<Link>();
  link->url = s.url;
  auto fd = dialServer(s.url, deadline, [this](int fd, short events, Clock::time_point d) { return waitFd(fd, events, d); });
  if (!fd) return fd.error();
  link->fd = std::move(*fd);
  if (auto r = readInfo(*link, deadline); !r) return r.error();
  link->parser.SetMaxMessage(proto::MaxMessageFor(link->info.MaxPayload));
  if (auto r = handshake(*link, deadline); !r) return r.error();
  if (auto r = greet(*link, deadline); !r) return r.error();
  return link;
}

void Client::Impl::learnServers(const std::vector<std::string>& urls) {
  const std::size_t configured = std::count_if(pool_.begin(), pool_.end(), [](const Server& s) { return !s.learned; });
  for (const auto& hp : urls) {
    if (pool_.size() >= configured + kMaxLearnedServers) return;
    auto parsed = ParseServerURLs("tls://" + hp);
    if (!parsed || parsed->size() != 1) continue;
    ServerURL u = std::move(parsed->front());
    const bool known = std::any_of(pool_.begin(), pool_.end(), [&](const Server& s) {
      return s.url.HostPort() == u.HostPort();
    });
    if (!known) pool_.push_back(Server{std::move(u), true});
  }
}

void Client::Impl::becomeConnected(Link& link) {
  // Only now, with the server's chain checked and CONNECT answered, are the servers it advertised taken in
  // (nats-server names its cluster in the plaintext INFO before TLS, and only there): a server that never
  // proves itself must not fill the pool with addresses that stall every round.
  learnServers(link.info.ConnectURLs);
  std::lock_guard l(mu_);
  connected_ = true;
  connected_url_ = link.url.Redacted();
  max_payload_ = link.info.MaxPayload;
  out_.clear();
  for (const auto& [sid, sub] : subs_) {
    proto::AppendSubscribe(out_, sub->subject, sid);
    sub->confirming = false;  // no caller flushes behind a re-sent SUB
  }
}

std::vector<std::shared_ptr<PongWaiter>> Client::Impl::failPongsLocked(const base::ErrorKind& err) {
  std::vector<std::shared_ptr<PongWaiter>> ended;
  for (auto& w : pongs_) {
    if (w && !w->done) {
      w->finishLocked(base::Error(err));
      ended.push_back(std::move(w));
    }
  }
  pongs_.clear();
  return ended;
}

void Client::Impl::lostLink() {
  std::vector<std::shared_ptr<PongWaiter>> ended;
  {
    std::lock_guard l(mu_);
    connected_ = false;
    connected_url_.clear();
    out_.clear();
    ended = failPongsLocked(closed_ ? ErrClosed : ErrConnectionLost);
  }
  for (auto& w : ended) w->cv.notify_one();
}

void Client::Impl::onInfo(Link& link, std::string_view json, bool live) {
  auto info = proto::ParseInfo(json, nullptr);
  if (!info) return;  // a later INFO only updates; a broken one changes nothing
  if (live) learnServers(info->ConnectURLs);
  if (info->MaxPayload > 0) link.parser.SetMaxMessage(proto::MaxMessageFor(info->MaxPayload));
  if (live && info->MaxPayload > 0) {
    std::lock_guard l(mu_);
    max_payload_ = info->MaxPayload;
  }
  link.info = std::move(*info);
}

void Client::Impl::onPong() {
  std::shared_ptr<PongWaiter> w;
  {
    std::lock_guard l(mu_);
    if (pongs_.empty()) return;
    w = std::move(pongs_.front());
    pongs_.pop_front();
    if (!w) return;  // a keep-alive PING's
    w->finishLocked(std::nullopt);
  }
  w->cv.notify_one();
}

bool Client::Impl::arrive(proto::Message&& m, Arrived& a) {
  uint64_t sid = 0;
  const auto [p, ec] = std::from_chars(m.SID.data(), m.SID.data() + m.SID.size(), sid);
  if (ec != std::errc() || p != m.SID.data() + m.SID.size() || sid == 0) return false;
  a.sid = sid;
  a.msg.Subject = std::move(m.Subject);
  a.msg.Reply = std::move(m.Reply);
  a.msg.Header.clear();
  a.msg.Data = std::move(m.Payload);
  a.msg.More = false;
  a.malformed.reset();
  if (m.HasHeaders) {
    std::string why;
    if (auto block = proto::ParseHeaders(m.Headers, &why)) {
      a.msg.Header = proto::MessageHeaders(std::move(*block));
    } else {
      a.malformed = std::move(why);
    }
  }
  return true;
}

void Client::Impl::onMsg(Arrived&& a, bool more) {
  std::shared_ptr<Sub> sub;  // kept here: an unsubscribe from the callback itself lets go of the table's
  bool ended_waited_for = false;
  {
    std::lock_guard l(mu_);
    if (delivering_ != 0) {  // the delivery before this one said another follows: it ends here
      ended_waited_for = delivery_waiters_ > 0;
      delivering_ = 0;
    }
    if (auto it = subs_.find(a.sid); it != subs_.end()) {
      sub = it->second;
      delivering_ = a.sid;
    }
  }
  if (ended_waited_for) delivered_.notify_all();
  if (!sub) return;  // ended meanwhile
  const bool deliver = !a.malformed;
  if (!deliver) {
    reportError(sub->subject, base::Error("bus: message on " + text::Quote(a.msg.Subject) + " dropped: " +
                                              *a.malformed, ErrProtocol));
  }
  a.msg.More = more;
  Msg& msg = a.msg;
  if (deliver) sub->callback(std::move(msg));
  if (more) return;  // ended by the next call
  bool waited_for = false;
  {
    std::lock_guard l(mu_);
    delivering_ = 0;
    waited_for = delivery_waiters_ > 0;
  }
  if (waited_for) delivered_.notify_all();
}

void Client::Impl::onRefusal(const proto::ServerError& se, const base::Error& err) {
  std::string subject;
  if (se.Kind == proto::ServerErrorKind::kPermission && se.Subscription) {
    subject = se.Subject;
    std::lock_guard l(mu_);
    for (auto& [sid, sub] : subs_) {
      if (sub->subject == se.Subject) sub->refused = err;
    }
  } else if (se.Subscription) {
    // The text names no subscription; the server answers a SUB in order, so the refused one is among those
    // whose confirmation is still awaited. Each of them fails rather than claim a subscription the server
    // does not hold.
    std::lock_guard l(mu_);
    std::size_t n = 0;
    for (auto& [sid, sub] : subs_) {
      if (!sub->confirming) continue;
      sub->refused = err;
      if (++n == 1) subject = sub->subject;
    }
    if (n != 1) subject.clear();
  }
  reportError(subject, err);
}

void Client::Impl::reportError(const std::string& subject, const base::Error& err) {
  const auto now = Clock::now();
  flushErrors(now);
  if (errors_.empty()) errors_until_ = now + opts_.Timing.ErrorWindow;
  for (auto& c : errors_) {
    if (c.subject == subject && c.err.message() == err.message()) {
      ++c.count;
      return;
    }
  }
  if (errors_.size() >= kErrorKinds) {
    if (!other_errors_) other_errors_.emplace(Counted{subject, err, 0});
    other_errors_->subject = subject;
    other_errors_->err = err;
    ++other_errors_->count;
    return;
  }
  errors_.push_back(Counted{subject, err, 0});
  if (opts_.Events.Error) opts_.Events.Error(subject, err);
}

void Client::Impl::flushErrors(std::optional<Clock::time_point> now) {
  if (errors_.empty() || (now && *now < errors_until_)) return;
  if (opts_.Events.Repeated) {
    for (const auto& c : errors_) {
      if (c.count > 0) opts_.Events.Repeated(c.subject, c.err, c.count);
    }
    if (other_errors_) opts_.Events.Repeated(other_errors_->subject, other_errors_->err, other_errors_->count);
  }
  errors_.clear();
  other_errors_.reset();
}

base::Error Client::Impl::serve(Link& link) {
  LinkHandler h(*this, link, true);
  auto next_ping = Clock::now() + opts_.Timing.PingInterval;
  for (;;) {
    bool held_back = false;  // callers' bytes left in their queue at the gate
    {
      std::lock_guard l(mu_);
      if (closed_) return base::Error(ErrClosed);
      if (!out_.empty() && link.wbuf.size() - link.woff >= kWriteGate) {
        held_back = true;
      } else if (!out_.empty()) {
        if (link.wbuf.empty()) {
          link.wbuf.swap(out_);
        } else {
          link.wbuf.append(out_);
          out_.clear();
        }
      }
    }
    auto pumped = pump(link, h);
    h.Release();  // what was read is all handed over before the reader waits again, or the link ends
    if (!pumped) return pumped.error();
    if (auto r = checkBacklog(link); !r) return r.error();
    const auto now = Clock::now();
    if (now >= next_ping) {
      if (link.pings_out >= opts_.Timing.MaxPingsOut) {
        return base::Error(std::string(ErrStaleConnection.Text) + ": no PONG from " + link.url.HostPort(),
                           ErrStaleConnection);
      }
      ++link.pings_out;
      next_ping = now + opts_.Timing.PingInterval;
      std::lock_guard l(mu_);
      pongs_.push_back(nullptr);
      out_.append(proto::kPing);  // taken at the top of the loop: no wake-up needed
      continue;
    }
    flushErrors(now);
    if (link.ready()) continue;  // e.g. PONGs the handler queued: send them now
    // Bytes held back while the link was full are taken now that it has room: no caller wakes the task for
    // them, since their queue was not empty when they were added.
    if (held_back && link.wbuf.size() - link.woff < kWriteGate) continue;
    pollfd fds[2] = {{link.fd.Fd, link.events(), 0}, {wake_fd_.Fd, POLLIN, 0}};
    ::poll(fds, 2, msUntil(errors_.empty() ? next_ping : std::min(next_ping, errors_until_)));
    if (fds[1].revents & POLLIN) drainWake();
  }
}

std::optional<std::size_t> Client::Impl::nextServer(std::size_t& cursor) {
  const std::size_t i = cursor % pool_.size();
  cursor = i + 1;
  const Server& s = pool_[i];
  if (s.tried) {
    const auto due = s.last_attempt + opts_.Timing.ReconnectWait;
    const auto now = Clock::now();
    if (now < due) {
      Clock::duration extra{0};
      if (opts_.Timing.ReconnectJitter > Clock::duration::zero()) {
        std::uniform_int_distribution<Clock::rep> d(0, opts_.Timing.ReconnectJitter.count());
        extra = Clock::duration(d(rng_));
      }
      if (!sleepUntil(due + extra)) return std::nullopt;
    }
  }
  if (closed()) return std::nullopt;
  return i;
}

void Client::Impl::run(std::unique_ptr<Link> link, std::size_t cursor) {
  {
    std::lock_guard l(mu_);
    reader_ = std::this_thread::get_id();
  }
  for (;;) {
    if (link) {
      base::Error err = serve(*link);
      lostLink();
      link.reset();
      flushErrors();
      if (closed()) return;
      if (opts_.Events.Disconnected) opts_.Events.Disconnected(err);
    }
    const auto i = nextServer(cursor);
    if (!i) return;
    auto next = attempt(pool_[*i]);
    if (!next) {
      flushErrors();  // what the server refused during that greeting
      if (closed()) return;
      if (opts_.Events.AttemptFailed) opts_.Events.AttemptFailed(pool_[*i].url.Redacted(), next.error());
      continue;
    }
    link = std::move(*next);
    becomeConnected(*link);
    const bool first = !ever_connected_;
    ever_connected_ = true;
    if (first && opts_.Events.Connected) opts_.Events.Connected(link->url.Redacted());
    if (!first && opts_.Events.Reconnected) opts_.Events.Reconnected(link->url.Redacted());
    wake();  // the re-sent subscriptions are waiting in the queue
  }
}

base::Result<Client::Subscription> Client::Impl::subscribe(std::string_view subject, Callback callback) {
  if (!proto::ValidSubject(subject, true)) {
    return base::Error(std::string(ErrInvalidSubject.Text) + " " + text::Quote(subject), ErrInvalidSubject);
  }
  auto sub = std::make_shared<Sub>();
  sub->subject.assign(subject);
  sub->callback = std::move(callback);
  Subscription out;
  bool need_wake = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return base::Error(ErrClosed);
    sub->sid = ++next_sid_;
    subs_[sub->sid] = sub;
    out.SID = sub->sid;
    if (connected_) {
      std::string line;
      proto::AppendSubscribe(line, sub->subject, sub->sid);
      need_wake = queueLocked(line);
      out.Sent = true;
      sub->confirming = true;
    }
  }
  if (need_wake) wake();
  std::weak_ptr<Impl> weak = weak_from_this();
  out.Unsubscribe = [weak, sid = out.SID]() -> base::Result<void> {
    auto impl = weak.lock();
    if (!impl) return base::Error(ErrClosed);
    return impl->unsubscribe(sid);
  };
  return out;
}

base::Result<void> Client::Impl::unsubscribe(uint64_t sid) {
  std::shared_ptr<Sub> sub;  // let go of after the callback has returned, not under mu_
  bool need_wake = false;
  std::optional<base::Error> missing;
  {
    std::unique_lock l(mu_);
    auto it = subs_.find(sid);
    if (it == subs_.end()) {
      missing = base::Error(closed_ ? ErrClosed : ErrBadSubscription);
    } else {
      sub = std::move(it->second);
      subs_.erase(it);
      if (connected_) {
        std::string line;
        proto::AppendUnsubscribe(line, sid);
        need_wake = queueLocked(line);
      }
    }
    // Out of the table, the subscription gets no new call; one in progress is waited for, even when Close
    // took the table first, unless it is the caller's own (the reader is the only thread that calls back).
    if (delivering_ == sid && std::this_thread::get_id() != reader_) {
      ++delivery_waiters_;
      delivered_.wait(l, [&] { return delivering_ != sid; });
      --delivery_waiters_;
    }
  }
  if (need_wake) wake();
  if (missing) return *missing;
  return base::Ok();
}

std::optional<base::Error> Client::Impl::refusal(uint64_t sid) {
  std::lock_guard l(mu_);
  auto it = subs_.find(sid);
  if (it == subs_.end()) return std::nullopt;
  it->second->confirming = false;
  return it->second->refused;
}

base::Result<void> Client::Impl::publish(std::string_view subject, std::string_view reply, const HeaderMap* header,
                                         std::string_view data) {
  if (!proto::ValidSubject(subject, false)) {
    return base::Error(std::string(ErrInvalidSubject.Text) + " " + text::Quote(subject), ErrInvalidSubject);
  }
  if (!reply.empty() && !proto::ValidSubject(reply, false)) {
    return base::Error(std::string(ErrInvalidSubject.Text) + " " + text::Quote(reply), ErrInvalidSubject);
  }
  if (header) {
    for (const auto& [name, values] : *header) {
      if (!proto::ValidHeaderName(name)) {
        return base::Error(std::string(ErrInvalidHeader.Text) + " name " + text::Quote(name), ErrInvalidHeader);
      }
      for (const auto& v : values) {
        if (!proto::ValidHeaderValue(v)) {
          return base::Error(std::string(ErrInvalidHeader.Text) + " value " + text::Quote(v), ErrInvalidHeader);
        }
      }
    }
  }
  std::string bytes;
  proto::AppendPublish(bytes, subject, reply, header, data);
  const std::size_t size = header ? proto::EncodeHeaders(*header).size() + data.size() : data.size();
  bool need_wake = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return base::Error(ErrClosed);
    if (!connected_) return base::Error(ErrNotConnected);
    if (max_payload_ > 0 && size > static_cast<std::size_t>(max_payload_)) {
      return base::Error(std::string(ErrMaxPayload.Text) + ": " + std::to_string(size) + " bytes, the server takes " +
                             std::to_string(max_payload_),
                         ErrMaxPayload);
    }
    if (out_.size() + bytes.size() > opts_.Limits.Outbound) return base::Error("bus: outbound queue full");
    need_wake = queueLocked(bytes);
  }
  if (need_wake) wake();
  return base::Ok();
}

base::Result<void> Client::Impl::flush(Clock::duration limit) {
  auto w = std::make_shared<PongWaiter>();
  std::unique_lock l(mu_);
  if (closed_) return base::Error(ErrClosed);
  if (!connected_) return base::Error(ErrNotConnected);
  pongs_.push_back(w);
  if (queueLocked(proto::kPing)) wake();
  if (!w->cv.wait_for(l, limit, [&] { return w->done; })) {
    return base::Error(std::string(ErrTimeout.Text) + ": flush: no PONG within " +
                           text::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)),
                       ErrTimeout);
  }
  if (w->error) return *w->error;
  return base::Ok();
}

void Client::Impl::close() {
  std::lock_guard closing(close_mu_);  // a second Close waits until the first is done
  std::map<uint64_t, std::shared_ptr<Sub>> subs;
  std::vector<std::shared_ptr<PongWaiter>> ended;
  {
    std::lock_guard l(mu_);
    if (!closed_) {
      closed_ = true;
      ended = failPongsLocked(ErrClosed);
    }
    subs.swap(subs_);
  }
  for (auto& w : ended) w->cv.notify_one();
  if (wake_fd_.Fd >= 0) wake();
  if (io_.joinable()) {
    if (io_.get_id() == std::this_thread::get_id()) {
      io_.detach();
    } else {
      io_.join();
    }
  }
  subs.clear();  // the reader has ended (or this is it, in a callback): no callback of theirs runs
  std::lock_guard l(mu_);
  connected_ = false;
  connected_url_.clear();
}

// ---- Client

base::Result<std::unique_ptr<Client>> Client::Connect(ClientOptions opts) {
  if (!opts.TLS.Cert || !opts.TLS.Check) return base::Error("bus: a client certificate and a peer check are required");
  auto impl = std::make_shared<Impl>(std::move(opts));
  if (auto r = impl->init(); !r) return r.error();
  if (auto r = impl->start(); !r) return r.error();
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() { Close(); }

base::Result<Client::Subscription> Client::Subscribe(std::string_view subject, Callback callback) {
  return impl_->subscribe(subject, std::move(callback));
}
base::Result<void> Client::Unsubscribe(uint64_t sid) { return impl_->unsubscribe(sid); }
std::optional<base::Error> Client::Refusal(uint64_t sid) { return impl_->refusal(sid); }
base::Result<void> Client::Publish(std::string_view subject, std::string_view reply, const HeaderMap* header,
                                   std::string_view data) {
  return impl_->publish(subject, reply, header, data);
}
base::Result<void> Client::Flush(Clock::duration limit) { return impl_->flush(limit); }
bool Client::Connected() const { return impl_->connected(); }
std::string Client::ConnectedURL() const { return impl_->connectedURL(); }
void Client::Close() { impl_->close(); }

}  // namespace mervok::bus
