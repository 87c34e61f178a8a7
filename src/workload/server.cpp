#include "workload/server.h"

#include <fcntl.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <optional>
#include <stop_token>
#include <thread>

#include "google/protobuf/struct.pb.h"
#include "google/protobuf/util/json_util.h"
#include "spiffe/bundle.h"
#include "tlsutil/tlsutil.h"
#include "workload/jwt.h"
#include "workload/workload.grpc.pb.h"

namespace mervok::workload {
namespace {

using grpc::Status;
using grpc::StatusCode;

// A message built from a snapshot, or the status that ends the call.
template <class M>
using Built = std::expected<M, Status>;

// The one answer to every call that finds no SVID for the session or no bundle.
const Status& noIdentity() {
  static const Status s(StatusCode::PERMISSION_DENIED, "no identity issued");
  return s;
}

const Status& headerMissing() {
  static const Status s(StatusCode::INVALID_ARGUMENT, "security header missing from request");
  return s;
}

// Exactly one "workload.spiffe.io" value, and exactly "true" (gRPC hands keys over in lower case).
bool checkHeader(const grpc::CallbackServerContext* ctx) {
  const auto [first, last] = ctx->client_metadata().equal_range("workload.spiffe.io");
  if (first == last || std::next(first) != last) return false;
  return std::string_view(first->second.data(), first->second.size()) == "true";
}

// The unencrypted PKCS#8 DER of a private key.
base::Result<std::string> pkcs8(const EVP_PKEY* key) {
  if (!key) return base::Error("pkcs8: no key");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, tlsutil::Free<PKCS8_PRIV_KEY_INFO_free>> info(EVP_PKEY2PKCS8(key));
  if (!info) return tlsutil::OpenSSLError("pkcs8");
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (n <= 0) return tlsutil::OpenSSLError("pkcs8");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The PKCS#8 encodings of the SVIDs served lately, so that the key is encoded once per SVID rather than on
// every stream and every change. An SVID is never changed once handed out, so its encoding stays right while
// it lives; an entry whose SVID is gone is wiped at the next look-up. Shared by every server of the process.
class KeyCache {
 public:
  base::Result<std::string> Get(const spiffe::SVIDPtr& svid) {
    std::lock_guard l(mu_);
    for (auto& e : entries_) {
      if (e.svid.expired() && !e.der.empty()) wipe(e);
    }
    for (const auto& e : entries_) {
      if (e.svid.lock() == svid) return e.der;
    }
    auto der = pkcs8(svid->Key.get());
    if (!der) return der;
    entry& slot = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    wipe(slot);
    slot.svid = svid;
    slot.der = *der;
    return der;
  }

 private:
  struct entry {
    std::weak_ptr<const spiffe::SVID> svid;
    std::string der;
  };
  static void wipe(entry& e) {
    OPENSSL_cleanse(e.der.data(), e.der.size());
    e.der.clear();
    e.svid.reset();
  }
  std::mutex mu_;
  std::array<entry, 32> entries_;  // guarded by mu_; more than the sessions a daemon holds at once
  size_t next_ = 0;                // guarded by mu_
};

KeyCache& keyCache() {
  static KeyCache* cache = new KeyCache();  // never destroyed: streams may still run at exit
  return *cache;
}

Built<X509SVIDResponse> x509Response(const identity::Snapshot& snap, const Selector& select) {
  const auto svid = select(snap);
  if (!svid || !snap.Bundle) return std::unexpected(noIdentity());
  auto key = keyCache().Get(svid);
  if (!key) return std::unexpected(Status(StatusCode::INTERNAL, key.error().message()));
  X509SVIDResponse resp;
  auto* out = resp.add_svids();
  out->set_spiffe_id(svid->ID);
  std::string chain;
  for (const auto& cert : svid->Chain) chain += tlsutil::CertDER(cert.get());
  out->set_x509_svid(std::move(chain));
  out->set_x509_svid_key(std::move(*key));
  out->set_bundle(snap.Bundle->X509DER());
  return resp;
}

Built<X509BundlesResponse> x509Bundles(const identity::Snapshot& snap, const Selector& select) {
  if (!select(snap) || !snap.Bundle) return std::unexpected(noIdentity());
  X509BundlesResponse resp;
  (*resp.mutable_bundles())[snap.Bundle->TrustDomain] = snap.Bundle->X509DER();
  return resp;
}

Built<JWTBundlesResponse> jwtBundles(const identity::Snapshot& snap, const Selector& select) {
  if (!select(snap) || !snap.Bundle) return std::unexpected(noIdentity());
  spiffe::Bundle jwt_only;
  jwt_only.JWTAuthorities = snap.Bundle->JWTAuthorities;
  auto doc = spiffe::MarshalBundle(jwt_only);
  if (!doc) return std::unexpected(Status(StatusCode::INTERNAL, doc.error().message()));
  JWTBundlesResponse resp;
  (*resp.mutable_bundles())[snap.Bundle->TrustDomain] = std::move(*doc);
  return resp;
}

// Sameness: an X.509-SVID message changed when its chain or bundle bytes did (the ID and key are not
// compared); a bundles message when its map did.
bool sameX509(const X509SVIDResponse& a, const X509SVIDResponse& b) {
  return a.svids(0).x509_svid() == b.svids(0).x509_svid() && a.svids(0).bundle() == b.svids(0).bundle();
}

template <class M>
bool sameBundles(const M& a, const M& b) {
  if (a.bundles().size() != b.bundles().size()) return false;
  for (const auto& [td, value] : a.bundles()) {
    const auto it = b.bundles().find(td);
    if (it == b.bundles().end() || it->second != value) return false;
  }
  return true;
}

// The claims as a protobuf Struct, through their JSON text (the standard mapping: numbers as doubles). The
// Struct is filled by the protobuf library itself rather than through its inline accessors: Debian's library
// is built without ThreadSanitizer, which changes the layout of a map field, so in that build only the
// library's own code may touch the Struct's map.
base::Result<void> toStruct(const Claims& claims, google::protobuf::Struct& out) {
  json::Value doc = json::Value::object();
  for (const auto& [name, value] : claims) doc[name] = value;
  const auto status = google::protobuf::util::JsonStringToMessage(json::Marshal(doc), &out);
  if (!status.ok()) return base::Error("claims: " + std::string(status.message()));
  return {};
}

// The calls whose reactors are alive. The server is destroyed only once there are none: gRPC's shutdown
// already waits for them, but through the library's own locks, which ThreadSanitizer cannot see in Debian's
// build; this count makes the order visible.
class Calls {
 public:
  void Add() {
    std::lock_guard l(mu_);
    ++running_;
  }
  void Done() {
    std::lock_guard l(mu_);
    if (--running_ == 0) cv_.notify_all();
  }
  void WaitNone() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // guarded by mu_
};

// A call whose work runs on a thread of its own, so that waiting (on the identity, on a write, on the SPIRE
// server) never holds up gRPC's threads. The client's cancellation, and the server's shutdown, which cancels
// every call, request the call's stop, which the thread sees through its token (also when the thread starts
// only after the cancellation came). The thread's last touch of the reactor is Finish; OnDone, which gRPC runs
// after it, joins the thread and deletes the reactor.
template <class Base>
class Threaded : public Base {
 public:
  void OnCancel() override { stop_.request_stop(); }
  void OnDone() override {
    if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();  // OnDone ran inside our Finish
    Calls& calls = calls_;
    delete this;  // joins the thread otherwise
    calls.Done();
  }

 protected:
  explicit Threaded(Calls& calls) : calls_(calls) { calls_.Add(); }

  template <class F>
  void start(F body) {
    worker_ = std::jthread([body = std::move(body), stop = stop_.get_token()]() mutable { body(stop); });
  }

 private:
  Calls& calls_;
  std::stop_source stop_;
  std::jthread worker_;
};

// A streaming call: the watch loop. Each pass takes the change signal, then the snapshot, builds the message
// and sends it unless it is the same as the last one sent, then waits for the signal or the call's end. The
// first pass runs on gRPC's thread as the call arrives, and the call's own thread is started only once that
// first answer is written, so the answer waits neither for a thread to start nor beside one starting; the
// thread runs every later pass.
template <class M>
class Watch final : public Threaded<grpc::ServerWriteReactor<M>> {
 public:
  using Build = Built<M> (*)(const identity::Snapshot&, const Selector&);
  using Same = bool (*)(const M&, const M&);

  Watch(Calls& calls, Source& src, const Selector& select, Build build, Same same)
      : Threaded<grpc::ServerWriteReactor<M>>(calls), src_(src), select_(select), build_(build), same_(same) {
    auto changed = src.Changed();
    auto first = build(*src.Snapshot(), select);
    if (!first) {
      this->Finish(first.error());
      return;
    }
    {
      // Under mu_, so that the thread, started from another of gRPC's threads, sees these (a sanitizer cannot
      // follow the order through gRPC's own code).
      std::lock_guard l(mu_);
      changed_ = std::move(changed);
      last_ = std::move(*first);
      writing_ = true;
    }
    this->StartWrite(&*last_);
  }

  void OnWriteDone(bool ok) override {
    bool start = false;
    {
      std::lock_guard l(mu_);
      writing_ = false;
      write_ok_ = ok;
      start = !started_;
      started_ = true;
    }
    // The first answer is out (or failed): from here the call's thread carries on.
    if (start) {
      this->start([this](std::stop_token stop) { this->Finish(watch(stop)); });
      return;
    }
    cv_.notify_one();
  }

 private:
  // The passes after the first, whose write has ended.
  Status watch(const std::stop_token& stop) {
    std::shared_ptr<const base::Signal> changed;
    {
      std::lock_guard l(mu_);
      changed = std::move(changed_);
    }
    if (!writeDone()) return sendFailed(stop);
    for (;;) {
      if (!changed->Wait(stop)) return Status::OK;
      changed = src_.Changed();
      auto msg = build_(*src_.Snapshot(), select_);
      if (!msg) return msg.error();
      if (same_(*last_, *msg)) continue;
      last_ = std::move(*msg);
      startWrite();
      if (!writeDone()) return sendFailed(stop);
    }
  }

  static Status sendFailed(const std::stop_token& stop) {
    if (stop.stop_requested()) return Status::OK;  // the client left, or the server stopped, while we wrote
    return Status(StatusCode::UNAVAILABLE, "workload: sending on the stream failed");
  }

  // Writes last_, which stays unchanged until writeDone has returned.
  void startWrite() {
    {
      std::lock_guard l(mu_);
      writing_ = true;
    }
    this->StartWrite(&*last_);
  }
  // Waits for the write in flight. A write always completes: a cancelled call fails its pending write.
  bool writeDone() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !writing_; });
    return write_ok_;
  }

  Source& src_;
  const Selector& select_;
  const Build build_;
  const Same same_;
  std::optional<M> last_;  // the last message sent; the first pass sets it (under mu_), then only the thread
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const base::Signal> changed_;  // guarded by mu_; the first pass's signal, for the thread
  bool started_ = false;                         // guarded by mu_; the first write has completed
  bool writing_ = false;                         // guarded by mu_
  bool write_ok_ = false;                        // guarded by mu_
};

// A streaming call that ends at once with `status`.
template <class M>
class Refused final : public grpc::ServerWriteReactor<M> {
 public:
  explicit Refused(const Status& status) { this->Finish(status); }
  void OnDone() override { delete this; }
};

// FetchJWTSVID after its checks: mints on a thread of its own, under the call's cancellation and deadline.
class Mint final : public Threaded<grpc::ServerUnaryReactor> {
 public:
  Mint(Calls& calls, grpc::CallbackServerContext* ctx, Source& src, spiffe::SVIDPtr svid,
       std::vector<std::string> audience, JWTSVIDResponse* resp)
      : Threaded(calls) {
    base::Ctx call;
    const auto deadline = ctx->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      call = call.WithTimeout(deadline - std::chrono::system_clock::now());
    }
    start([this, call, &src, svid = std::move(svid), audience = std::move(audience),
           resp](std::stop_token stop) mutable {
      call.Stop = stop;
      auto token = src.MintJWT(call, svid->ID, audience);
      if (!token) {
        Finish(Status(StatusCode::UNAVAILABLE, token.error().message()));
        return;
      }
      auto* out = resp->add_svids();
      out->set_spiffe_id(svid->ID);
      out->set_svid(std::move(*token));
      Finish(Status::OK);
    });
  }
};

}  // namespace

class Server::Service final : public SpiffeWorkloadAPI::CallbackService {
 public:
  Service(Source& src, const Selector& select) : src_(src), select_(select) {}
  // Waits until every call's reactor is gone.
  void WaitCalls() { calls_.WaitNone(); }

  grpc::ServerWriteReactor<X509SVIDResponse>* FetchX509SVID(grpc::CallbackServerContext* ctx,
                                                            const X509SVIDRequest*) override {
    return watch<X509SVIDResponse>(ctx, x509Response, sameX509);
  }

  grpc::ServerWriteReactor<X509BundlesResponse>* FetchX509Bundles(grpc::CallbackServerContext* ctx,
                                                                  const X509BundlesRequest*) override {
    return watch<X509BundlesResponse>(ctx, x509Bundles, sameBundles<X509BundlesResponse>);
  }

  grpc::ServerWriteReactor<JWTBundlesResponse>* FetchJWTBundles(grpc::CallbackServerContext* ctx,
                                                                const JWTBundlesRequest*) override {
    return watch<JWTBundlesResponse>(ctx, jwtBundles, sameBundles<JWTBundlesResponse>);
  }

  grpc::ServerUnaryReactor* FetchJWTSVID(grpc::CallbackServerContext* ctx, const JWTSVIDRequest* req,
                                         JWTSVIDResponse* resp) override {
    auto refuse = [ctx](const Status& s) {
      auto* r = ctx->DefaultReactor();
      r->Finish(s);
      return r;
    };
    if (!checkHeader(ctx)) return refuse(headerMissing());
    if (req->audience().empty()) return refuse(Status(StatusCode::INVALID_ARGUMENT, "audience must be specified"));
    auto svid = select_(*src_.Snapshot());
    if (!svid) return refuse(noIdentity());
    if (!req->spiffe_id().empty() && req->spiffe_id() != svid->ID) {
      return refuse(Status(StatusCode::PERMISSION_DENIED, "this session holds " + svid->ID + " alone"));
    }
    std::vector<std::string> audience(req->audience().begin(), req->audience().end());
    return new Mint(calls_, ctx, src_, std::move(svid), std::move(audience), resp);
  }

  grpc::ServerUnaryReactor* ValidateJWTSVID(grpc::CallbackServerContext* ctx, const ValidateJWTSVIDRequest* req,
                                            ValidateJWTSVIDResponse* resp) override {
    auto* r = ctx->DefaultReactor();
    r->Finish(validate(ctx, *req, *resp));
    return r;
  }

  grpc::ServerWriteReactor<WITSVIDResponse>* FetchWITSVID(grpc::CallbackServerContext*,
                                                          const WITSVIDRequest*) override {
    return new Refused<WITSVIDResponse>(Status(StatusCode::UNIMPLEMENTED, "method FetchWITSVID not implemented"));
  }

  grpc::ServerWriteReactor<WITBundlesResponse>* FetchWITBundles(grpc::CallbackServerContext*,
                                                                const WITBundlesRequest*) override {
    return new Refused<WITBundlesResponse>(
        Status(StatusCode::UNIMPLEMENTED, "method FetchWITBundles not implemented"));
  }

 private:
  template <class M>
  grpc::ServerWriteReactor<M>* watch(grpc::CallbackServerContext* ctx, typename Watch<M>::Build build,
                                     typename Watch<M>::Same same) {
    if (!checkHeader(ctx)) return new Refused<M>(headerMissing());
    return new Watch<M>(calls_, src_, select_, build, same);
  }

  // Needs only a bundle: the session's own SVID is not consulted.
  Status validate(const grpc::CallbackServerContext* ctx, const ValidateJWTSVIDRequest& req,
                  ValidateJWTSVIDResponse& resp) {
    if (!checkHeader(ctx)) return headerMissing();
    if (req.audience().empty() || req.svid().empty()) {
      return Status(StatusCode::INVALID_ARGUMENT, "audience and svid must be specified");
    }
    const auto snap = src_.Snapshot();
    if (!snap->Bundle) return noIdentity();
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    auto claims = VerifyJWT(req.svid(), *snap->Bundle, req.audience(), now);
    if (!claims) return Status(StatusCode::INVALID_ARGUMENT, claims.error().message());
    if (auto r = toStruct(*claims, *resp.mutable_claims()); !r) {
      return Status(StatusCode::INTERNAL, r.error().message());
    }
    if (const auto it = claims->find("sub"); it != claims->end() && it->second.is_string()) {
      resp.set_spiffe_id(it->second.get<std::string>());
    }
    return Status::OK;
  }

  Source& src_;
  const Selector& select_;
  Calls calls_;
};

Server::Server(Source& src, Selector select)
    : src_(src), select_(std::move(select)), service_(std::make_unique<Service>(src_, select_)) {}

Server::~Server() {
  Stop();
  std::unique_lock l(mu_);
  done_cv_.wait(l, [&] { return stopping_ == 0 && !serving_; });
  l.unlock();
  service_->WaitCalls();  // before gs_ goes: a call's thread last touched it in Finish
}

namespace {

// Closes `fd`, reporting a failure as "close: <reason>".
base::Result<void> closeFd(int fd) {
  if (::close(fd) != 0) return base::Error::Errno("close", errno);
  return {};
}

// Accept failures that pass: the loop goes on (after a pause for the resource shortages).
bool passing(int err) {
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO;
}
bool shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

base::Result<void> Server::Serve(int listener) {
  std::unique_lock l(mu_);
  if (stopped_) {
    l.unlock();
    return closeFd(listener);
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    const int err = errno;
    l.unlock();
    (void)closeFd(listener);
    return base::Error::Errno("eventfd", err);
  }
  grpc::ServerBuilder builder;
  builder.RegisterService(service_.get());
  gs_ = builder.BuildAndStart();
  if (!gs_) {
    ::close(wake_fd_);
    wake_fd_ = -1;
    l.unlock();
    (void)closeFd(listener);
    return base::Error("workload: the gRPC server did not start");
  }
  serving_ = true;
  grpc::Server* gs = gs_.get();
  const int wake = wake_fd_;
  l.unlock();

  auto result = acceptLoop(listener, wake, gs);
  auto closed = closeFd(listener);
  if (result && !closed) result = closed;

  l.lock();
  const bool stopped = stopped_;
  l.unlock();
  // After a Stop, return only once its shutdown has finished, so that the owner may destroy the server as
  // soon as Serve returns.
  if (stopped) gs->Wait();

  l.lock();
  ::close(wake_fd_);
  wake_fd_ = -1;
  serving_ = false;
  done_cv_.notify_all();
  return result;
}

base::Result<void> Server::acceptLoop(int listener, int wake, grpc::Server* gs) {
  // Accepts never block: gRPC is told about a connection only when poll says one waits.
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) < 0) return base::Error::Errno("fcntl", errno);
  pollfd fds[2] = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error::Errno("poll", errno);
    }
    if (fds[0].revents != 0) return {};  // Stop
    // gRPC needs a non-blocking connection: on a blocking one the handshake hangs.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      pause = std::chrono::milliseconds(5);
      grpc::AddInsecureChannelFromFd(gs, fd);  // gRPC owns the connection from here
      continue;
    }
    const int err = errno;
    if (passing(err)) continue;
    if (!shortage(err)) return base::Error::Errno("accept", err);
    // Out of descriptors or memory: wait a little (or for Stop) and try again.
    if (::poll(fds, 1, static_cast<int>(pause.count())) > 0) return {};
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

void Server::Stop() {
  grpc::Server* gs = nullptr;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    ++stopping_;
    gs = gs_.get();
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
  }
  // Not under mu_: the shutdown waits for every call's handler, and handlers never take mu_. A deadline in
  // the past cancels every call at once instead of waiting for the streams to end.
  if (gs) gs->Shutdown(std::chrono::system_clock::now());
  std::unique_lock l(mu_);
  done_cv_.wait(l, [&] { return !serving_; });
  --stopping_;
  done_cv_.notify_all();
}

}  // namespace mervok::workload
