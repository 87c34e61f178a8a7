// The control connections on one thread: accept, requests, answers and the relay of every wait.
#include "daemon/loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>
#include <optional>
#include <system_error>

#include "daemon/daemon.h"
#include "json/json.h"

namespace mervok::daemon {

using base::Clock;
using base::Error;

namespace {

// The epoll data of the loop's own descriptors; connections count from 1.
constexpr std::uint64_t kWakeData = 0;
constexpr std::uint64_t kListenData = UINT64_MAX;
// How long a worker waits for more work before it ends.
constexpr std::chrono::seconds kWorkerIdle{1};
// After this many accept failures in a row accepting pauses (kAcceptPauseFirst, doubling up to
// kAcceptPauseMax), so that a lasting failure such as running out of descriptors does not spin.
constexpr int kAcceptFailuresBeforePause = 2;
constexpr std::chrono::milliseconds kAcceptPauseFirst{5};
constexpr std::chrono::seconds kAcceptPauseMax{1};
// At most this many connections are accepted at each turn of the loop. Each is served at once when its
// request has come, so clients that connect again as soon as they are answered would otherwise keep accept
// going for as long as they like, while the connections it made before wait for their turn.
constexpr int kAcceptBatch = 32;
// A request is read this much at a time.
constexpr std::size_t kRequestChunk = 4096;
// A buffer that once held a burst gives its memory back when it is empty again.
constexpr std::size_t kKeptCapacity = 1 << 20;

void release(std::string& s) {
  if (s.capacity() > kKeptCapacity) std::string().swap(s);
}

std::string line(const ipc::Response& r) { return json::Marshal(ipc::ToJSON(r)) + "\n"; }

}  // namespace

// --- EventBuffer

EventBuffer::Put EventBuffer::TryPut(const ipc::Event& e, const std::function<void()>& wake) {
  std::string record;
  ipc::AppendEventLine(record, e);
  return TryPut(record, EventBytes(e), wake);
}

EventBuffer::Put EventBuffer::TryPut(std::string_view record, std::size_t size, const std::function<void()>& wake,
                                     bool more) {
  if (record.size() - 1 > ipc::kMaxEvent) return Put::kTooLarge;
  std::lock_guard lock(mu_);
  if (ended_) return Put::kEnded;
  if (held_events_ >= capacity_ ||
      (held_events_ > 0 && (held_bytes_ > bytes_ || size > bytes_ - held_bytes_))) {
    // What a run of events left for the writer is written, though the event that was to wake it is lost.
    if (begun_ && !awake_ && !queued_.empty()) {
      awake_ = true;
      wake();
    }
    return Put::kDropped;
  }
  // A put that says another follows at once is followed closely by definition: the clock is read only for
  // the last of a run.
  bool sparse = false;
  const bool ends_run = followed_ && !more;
  if (!more) {
    const auto now = base::Clock::now();
    sparse = !followed_ && now - last_put_ >= kDirectGap;
    last_put_ = now;
  }
  followed_ = more;
  queued_records_.push_back({queued_.size(), size});
  queued_.append(record);
  held_events_++;
  held_bytes_ += size;
  if (!begun_ || awake_) return Put::kQueued;
  // An event with another right behind it waits for the last of its run, unless the run already fills half
  // the room.
  if (more && held_events_ < capacity_ / 2 && held_bytes_ < bytes_ / 2) return Put::kQueued;
  // The writer is idle, so everything before what is queued has been written. A record that comes alone
  // after a pause, or a run that has ended or fills half the room, goes to the socket from here, in one
  // write, and only what the socket does not take is left to the writer: waking the writer would leave it
  // waiting for that thread to be scheduled, while the room fills. Single events that follow each other
  // closely are left to the writer instead, which writes all that has gathered in one go, so that a burst of
  // them costs one write per wake-up and not one per event.
  if (fd_ >= 0 && (sparse || more || ends_run) && sendQueuedLocked()) return Put::kSent;
  awake_ = true;
  wake();
  return Put::kWake;
}

bool EventBuffer::sendQueuedLocked() {
  const auto n = ::send(fd_, queued_.data(), queued_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n <= 0) return false;
  const auto sent = static_cast<std::size_t>(n);
  if (sent == queued_.size()) {
    queued_.clear();
  } else {
    queued_.erase(0, sent);
  }
  // A record counts no more once it is next to be written, as in the writer's own count.
  while (!queued_records_.empty() && queued_records_.front().start <= sent) {
    held_events_--;
    held_bytes_ -= queued_records_.front().bytes;
    queued_records_.pop_front();
  }
  for (auto& r : queued_records_) r.start -= sent;
  return queued_.empty();
}

void EventBuffer::Begin(std::string first, int fd) {
  writing_ = std::move(first);
  written_ = 0;
  std::lock_guard lock(mu_);
  begun_ = true;
  awake_ = true;
  fd_ = fd;
}

void EventBuffer::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

std::string_view EventBuffer::Pending() {
  if (written_ < writing_.size()) return std::string_view(writing_).substr(written_);
  writing_.clear();
  release(writing_);
  written_ = 0;
  std::lock_guard lock(mu_);
  writing_.swap(queued_);
  writing_records_.swap(queued_records_);
  queued_records_.clear();
  if (writing_.empty()) awake_ = false;
  beginRecordsLocked();
  return writing_;
}

void EventBuffer::Wrote(std::size_t n) {
  written_ += n;
  std::lock_guard lock(mu_);
  beginRecordsLocked();
}

void EventBuffer::beginRecordsLocked() {
  while (!writing_records_.empty() && writing_records_.front().start <= written_) {
    held_events_--;
    held_bytes_ -= writing_records_.front().bytes;
    writing_records_.pop_front();
  }
}

// --- ControlLoop

struct ControlLoop::relay {
  relay(const RelayOptions& o, const logging::Logger& log, std::string s)
      : buffer(o.Events, o.Bytes),
        drops(log, o.Now ? o.Now : std::function<Clock::time_point()>([] { return Clock::now(); })),
        subject(std::move(s)) {}
  EventBuffer buffer;
  DropLog drops;
  const std::string subject;
  std::shared_ptr<shared> sub;  // the loop's own: the subscription it shares
};

struct ControlLoop::shared {
  explicit shared(std::string s) : subject(std::move(s)) {}
  const std::string subject;
  std::mutex mu;
  std::vector<std::pair<ConnID, std::shared_ptr<relay>>> members;  // guarded by mu
  bool live = false;             // the loop's own: the server holds the subscription
  Bus::Unsubscribe unsubscribe;  // the loop's own, then taken by whoever ends the subscription
};

struct ControlLoop::conn {
  enum class State { kRequest, kDispatching, kAnswer, kSubscribing, kRelaying };
  ConnID id = 0;
  int fd = -1;
  State state = State::kRequest;
  std::uint32_t watched = 0;  // the events registered with epoll; 0 when not registered
  // kRequest
  std::string in;
  std::size_t start = 0;  // of the value, after the whitespace before it
  json::ValueScan scan;
  Clock::time_point deadline = Clock::time_point::max();
  // kAnswer
  std::string out;
  std::size_t out_pos = 0;
  // kSubscribing, kRelaying
  std::shared_ptr<relay> r;
  bool idle = true;             // the buffer was found empty at the last write
  bool blocked = false;         // the last write found the socket full
  bool stall_armed = false;     // the timer looks at the stall
  std::optional<std::multimap<Clock::time_point, ConnID>::iterator> timer;  // its one entry in timers_
  Clock::time_point progress;  // of the writer: the last write that took bytes, or the start of its batch
};

ControlLoop::ControlLoop(logging::Logger log, LoopOptions options, Dispatch dispatch)
    : log_(std::move(log)), options_(std::move(options)), dispatch_(std::move(dispatch)) {}

base::Result<std::unique_ptr<ControlLoop>> ControlLoop::New(logging::Logger log, LoopOptions options,
                                                            Dispatch dispatch) {
  std::unique_ptr<ControlLoop> l(new ControlLoop(std::move(log), std::move(options), std::move(dispatch)));
  l->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (l->epoll_ < 0) return Error::Errno("epoll_create1", errno);
  l->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (l->wake_ < 0) return Error::Errno("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeData;
  if (::epoll_ctl(l->epoll_, EPOLL_CTL_ADD, l->wake_, &ev) != 0) return Error::Errno("epoll_ctl", errno);
  return l;
}

ControlLoop::~ControlLoop() {
  for (auto& [id, c] : conns_) {
    if (c->fd >= 0) ::close(c->fd);
  }
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
}

void ControlLoop::Listen(int fd) {
  listen_ = fd;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenData;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void ControlLoop::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
}

void ControlLoop::post(std::function<void()> f) {
  std::lock_guard lock(post_mu_);
  posts_.push_back(std::move(f));
  if (!signalled_) {
    signalled_ = true;
    wake();
  }
}

void ControlLoop::posted() {
  std::uint64_t v;
  [[maybe_unused]] const auto n = ::read(wake_, &v, sizeof v);
  std::vector<std::function<void()>> posts;
  std::vector<ConnID> woken;
  {
    std::lock_guard lock(post_mu_);
    posts.swap(posts_);
    woken.swap(woken_);
    signalled_ = false;
  }
  for (auto& f : posts) f();
  for (const ConnID id : woken) {
    auto it = conns_.find(id);
    if (it != conns_.end() && it->second->state == conn::State::kRelaying) flushRelay(*it->second);
  }
}

bool ControlLoop::work(std::function<void(bool stopping)> task) {
  std::unique_lock lock(work_mu_);
  if (work_stop_) return false;
  // The workers that have ended have let go of the lock for good: joining them here waits for nothing.
  std::erase_if(workers_, [](worker& w) {
    if (w.done) w.thread.join();
    return w.done;
  });
  work_.push_back(std::move(task));
  if (work_idle_ == 0 && workers_.size() < options_.Workers) {
    auto& w = workers_.emplace_back();
    try {
      w.thread = std::thread([this, &w] {
        std::unique_lock l(work_mu_);
        for (;;) {
          work_idle_++;
          (void)work_cv_.wait_for(l, kWorkerIdle, [this] { return work_stop_ || !work_.empty(); });
          work_idle_--;
          if (work_.empty()) {  // stopping, or nothing to do for a while
            w.done = true;
            return;
          }
          auto t = std::move(work_.front());
          work_.pop_front();
          const bool stopping = work_stop_;
          l.unlock();
          t(stopping);
          post([this] { pending_work_--; });
          l.lock();
        }
      });
    } catch (const std::system_error&) {
      workers_.pop_back();
      if (workers_.empty()) {
        work_.pop_back();
        return false;
      }
    }
  }
  pending_work_++;
  lock.unlock();
  work_cv_.notify_one();
  return true;
}

ControlLoop::ConnID ControlLoop::insert(int fd) {
  auto c = std::make_unique<conn>();
  c->id = next_id_++;
  c->fd = fd;
  const ConnID id = c->id;
  conns_.emplace(id, std::move(c));
  return id;
}

void ControlLoop::watch(conn& c, std::uint32_t events) {
  if (c.watched == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  if (events == 0) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, &ev);
  } else {
    ::epoll_ctl(epoll_, c.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev);
  }
  c.watched = events;
}

void ControlLoop::arm(conn& c, Clock::time_point at) {
  disarm(c);
  c.timer = timers_.emplace(at, c.id);
}

void ControlLoop::disarm(conn& c) {
  if (c.timer) timers_.erase(*c.timer);
  c.timer.reset();
}

void ControlLoop::close(ConnID id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  conn& c = *it->second;
  disarm(c);
  if (c.r && c.r->sub) {  // a wait that ends before it was relaying: its subscription no longer holds it
    std::lock_guard lock(c.r->sub->mu);
    std::erase_if(c.r->sub->members, [&](const auto& m) { return m.second == c.r; });
  }
  if (c.r) c.r->sub = nullptr;
  if (c.fd >= 0) {
    watch(c, 0);
    ::close(c.fd);
  }
  conns_.erase(it);
}

void ControlLoop::Add(int fd) { begin(insert(fd)); }

void ControlLoop::begin(ConnID id) {
  conn& c = *conns_[id];
  c.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.RequestLimit);
  arm(c, c.deadline);
  watch(c, EPOLLIN | EPOLLRDHUP);
  readRequest(c);  // what may have come already
}

void ControlLoop::AddWait(int fd, std::shared_ptr<Bus> bus, std::string subject) {
  const ConnID id = insert(fd);
  conns_[id]->state = conn::State::kDispatching;
  StartWait(id, std::move(bus), std::move(subject));
}

void ControlLoop::accept() {
  for (int accepted = 0; accepted < kAcceptBatch;) {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || stopping_ || stop_.stop_requested()) return;
      log_.Warn("accept", {{"err", Error::Errno("accept", errno)}});
      if (++accept_failures_ >= kAcceptFailuresBeforePause) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_, nullptr);
        accept_paused_until_ = Clock::now() + accept_pause_;
        accept_pause_ = std::min<Clock::duration>(accept_pause_ * 2, kAcceptPauseMax);
      }
      return;
    }
    accepted++;
    accept_failures_ = 0;
    accept_pause_ = kAcceptPauseFirst;
    // The daemon serves its own user only, whatever the socket's mode has become.
    if (auto peer = ipc::PeerUser(fd); !peer || *peer != ::geteuid()) {
      log_.Warn("accept", {{"err", peer ? Error("peer uid " + std::to_string(*peer) + " is not this user: refused")
                                        : peer.error()}});
      ::close(fd);
      continue;
    }
    for (auto it = detached_.begin(); it != detached_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = detached_.erase(it);
      } else {
        ++it;
      }
    }
    const ConnID id = insert(fd);
    if (conns_.size() - 1 + detached_.size() >= options_.MaxConnections) {
      Refuse(id, Error(ErrTooManyConnections));
      continue;
    }
    try {
      begin(id);
    } catch (const std::bad_alloc&) {
      Refuse(id, Error("daemon: cannot serve the request: out of memory"));
    }
  }
}

void ControlLoop::readRequest(conn& c) {
  auto is_space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  for (;;) {
    const std::size_t old = c.in.size();
    ssize_t n = 0;
    c.in.resize_and_overwrite(old + kRequestChunk, [&](char* p, std::size_t) {
      n = ::recv(c.fd, p + old, kRequestChunk, 0);
      return old + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) return close(c.id);  // too late, not a request, or gone: closed without an answer
    std::optional<std::size_t> size;
    if (c.scan.Pos == 0) {
      while (c.start < c.in.size() && is_space(c.in[c.start])) c.start++;
      if (c.start == c.in.size()) {
        c.in.clear();
        c.start = 0;
        if (n == 0) return close(c.id);
        continue;
      }
    }
    const std::string_view text = std::string_view(c.in).substr(c.start);
    size = json::NextValue(text, c.scan, n == 0);
    if (!size) {
      if (n == 0 || text.size() > ipc::kMaxRequest) return close(c.id);
      continue;
    }
    if (*size > ipc::kMaxRequest) return close(c.id);
    auto value = json::ParseIgnoringRange(text.substr(0, *size));
    if (!value) return close(c.id);
    auto request = ipc::RequestFromJSON(*value);
    if (!request) return close(c.id);
    // What follows the request is never read.
    c.state = conn::State::kDispatching;
    disarm(c);
    watch(c, 0);
    std::string().swap(c.in);
    const ConnID id = c.id;
    try {
      dispatch_(*this, id, std::move(*request));
    } catch (const std::bad_alloc&) {
      if (auto it = conns_.find(id); it != conns_.end() && it->second->state == conn::State::kDispatching) {
        Refuse(id, Error("daemon: cannot serve the request: out of memory"));
      }
    } catch (const std::system_error& e) {
      if (auto it = conns_.find(id); it != conns_.end() && it->second->state == conn::State::kDispatching) {
        Refuse(id, Error(std::string("daemon: cannot serve the request: ") + e.what()));
      }
    }
    return;
  }
}

void ControlLoop::Answer(ConnID id, const ipc::Response& r) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  conn& c = *it->second;
  c.state = conn::State::kAnswer;
  c.out = line(r);
  c.out_pos = 0;
  writeOut(c);
}

void ControlLoop::writeOut(conn& c) {
  while (c.out_pos < c.out.size()) {
    const auto n = ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      c.out_pos += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN) {
      watch(c, EPOLLOUT);
      return;
    } else if (errno != EINTR) {
      break;  // a client gone is no concern
    }
  }
  close(c.id);
}

void ControlLoop::Refuse(ConnID id, const Error& why) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  log_.Warn("request refused", {{"err", why}});
  // A fresh connection's send buffer takes the answer at once; a client that is gone is no concern.
  const std::string out = line(ipc::Failure(why));
  [[maybe_unused]] const auto n = ::send(it->second->fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(id);
}

void ControlLoop::Detach(ConnID id, std::function<void(ipc::Conn)> body) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  conn& c = *it->second;
  watch(c, 0);
  auto made = ipc::Conn::NewConn(c.fd);
  c.fd = -1;  // the Conn has it now, and closes it when it fails
  if (!made) {
    log_.Warn("accept", {{"err", made.error()}});
    return close(id);
  }
  close(id);
  auto shared = std::make_shared<ipc::Conn>(std::move(*made));
  auto done = std::make_shared<std::atomic<bool>>(false);
  // A thread or the memory for it that cannot be had ends this connection only, with an answer saying so.
  auto refuse = [&](const Error& why) {
    log_.Warn("request refused", {{"err", why}});
    shared->SetDeadline(Clock::now() + kRefusalLimit);
    (void)shared->Send(ipc::Failure(why));
    shared->Close();
  };
  try {
    detached_.push_back({std::thread([body = std::move(body), shared, done] {
                           body(std::move(*shared));
                           done->store(true);
                         }),
                         done});
  } catch (const std::system_error& e) {
    refuse(Error(std::string("daemon: cannot serve the request: ") + e.what()));
  } catch (const std::bad_alloc&) {
    refuse(Error("daemon: cannot serve the request: out of memory"));
  }
}

void ControlLoop::StartWait(ConnID id, std::shared_ptr<Bus> bus, std::string subject) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  conn& c = *it->second;
  if (!bus || !bus->Connected()) return Answer(id, ipc::Failure(Error(std::string(kNATSNotConnected))));
  c.state = conn::State::kSubscribing;
  watch(c, 0);  // nothing is read while subscribing
  c.r = std::make_shared<relay>(options_.Relay, log_, subject);
  auto& sh = shared_[subject];
  const bool fresh = !sh;
  if (fresh) sh = std::make_shared<shared>(subject);
  {
    std::lock_guard lock(sh->mu);
    sh->members.emplace_back(id, c.r);
  }
  c.r->sub = sh;
  if (!fresh) {
    if (sh->live) ready(c);
    return;  // otherwise ready with the others once the server holds the subscription
  }
  const bool queued = work([this, sh, bus = std::move(bus)](bool stopping) {
    if (stopping) return;  // the connections are closed with the loop
    // The callback copies the event into each buffer and, when a writer is idle, writes it to the socket
    // itself or wakes the loop for it; it never waits for the loop or the client. It holds the
    // subscription's members, never the loop beyond its end.
    auto sub = bus->Subscribe(sh->subject, [this, sh](bus::Msg m) { deliver(*sh, m); });
    post([this, sh, sub = std::move(sub)]() mutable { subscribed(sh, std::move(sub)); });
  });
  if (!queued) {
    shared_.erase(c.r->subject);
    c.r->sub = nullptr;
    Refuse(id, Error("daemon: cannot serve the request: no thread to subscribe on"));
  }
}

void ControlLoop::deliver(shared& sh, const bus::Msg& m) {
  const text::Time received = text::Now();
  const ipc::EventParts e{m.Subject, m.Reply, m.Header, m.Data, received};
  const bool more = m.More;
  // The reader's, kept for the next event unless a large event made it large.
  constexpr std::size_t kKeptRecord = 16 << 10;
  thread_local std::string record;
  record.clear();
  if (record.capacity() > kKeptRecord) std::string().swap(record);
  ipc::AppendEventLine(record, e);
  const std::size_t bytes = EventBytes(e);
  const bool too_large = record.size() - 1 > ipc::kMaxEvent;
  std::lock_guard lock(sh.mu);
  for (const auto& [id, r] : sh.members) {
    if (too_large) {
      log_.Warn("wait: event too large for the control connection, dropped",
                {{"subject", m.Subject}, {"size", bytes}});
      continue;
    }
    switch (r->buffer.TryPut(record, bytes, [this, id = id] { woke(id); }, more)) {
      case EventBuffer::Put::kSent:
      case EventBuffer::Put::kQueued:
      case EventBuffer::Put::kWake:
        r->drops.Flush(false);
        break;
      case EventBuffer::Put::kDropped:
        r->drops.Dropped(m.Subject);
        break;
      case EventBuffer::Put::kTooLarge:
      case EventBuffer::Put::kEnded:  // the wait is ending: no loss to tell of
        break;
    }
  }
}

void ControlLoop::woke(ConnID id) {
  std::lock_guard lock(post_mu_);
  woken_.push_back(id);
  if (!signalled_) {
    signalled_ = true;
    wake();
  }
}

void ControlLoop::subscribed(const std::shared_ptr<shared>& sh, base::Result<Bus::Unsubscribe> sub) {
  std::vector<std::pair<ConnID, std::shared_ptr<relay>>> members;
  {
    std::lock_guard lock(sh->mu);
    members = sh->members;
  }
  if (!sub || stopping_) {
    if (auto it = shared_.find(sh->subject); it != shared_.end() && it->second == sh) shared_.erase(it);
    {
      std::lock_guard lock(sh->mu);
      sh->members.clear();
    }
    for (const auto& [id, r] : members) r->sub = nullptr;
    if (sub) {
      auto end = std::move(*sub);
      (void)end();
    }
    for (const auto& [id, r] : members) {
      r->buffer.End();
      r->drops.Flush(true);
      if (sub) {
        close(id);
      } else {
        Answer(id, ipc::Failure(sub.error().Wrap("subscribe")));
      }
    }
    return;
  }
  sh->unsubscribe = std::move(*sub);
  sh->live = true;
  for (const auto& [id, r] : members) {
    if (auto it = conns_.find(id); it != conns_.end() && it->second->state == conn::State::kSubscribing) {
      ready(*it->second);
    }
  }
}

void ControlLoop::ready(conn& c) {
  c.state = conn::State::kRelaying;
  ipc::Response ready;
  ready.OK = true;
  ready.Ready = true;
  c.r->buffer.Begin(line(ready), c.fd);
  c.idle = true;
  watch(c, EPOLLIN | EPOLLRDHUP);
  flushRelay(c);
}

void ControlLoop::flushRelay(conn& c) {
  for (;;) {
    const std::string_view data = c.r->buffer.Pending();
    if (data.empty()) {
      c.idle = true;
      c.blocked = false;
      watch(c, EPOLLIN | EPOLLRDHUP);
      return;
    }
    if (c.idle) {  // a new batch: the stall is counted from here
      c.idle = false;
      c.progress = Clock::now();
    }
    const auto n = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.r->buffer.Wrote(static_cast<std::size_t>(n));
      c.progress = Clock::now();
      c.blocked = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      c.blocked = true;
      watch(c, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
      if (!c.stall_armed) {
        c.stall_armed = true;
        arm(c, c.progress + options_.Relay.Stall);
      }
      return;
    }
    return endRelay(c);  // a write failed
  }
}

void ControlLoop::discard(conn& c) {
  static thread_local char sink[64 << 10];
  for (;;) {
    const auto n = ::recv(c.fd, sink, sizeof sink, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    return endRelay(c);  // the client's end, or a read failure
  }
}

void ControlLoop::endRelay(conn& c) {
  auto r = c.r;
  r->buffer.End();
  auto sh = std::move(r->sub);
  close(c.id);
  bool last = false;
  {
    std::lock_guard lock(sh->mu);
    std::erase_if(sh->members, [&](const auto& m) { return m.second == r; });
    last = sh->members.empty();
  }
  if (!last) {  // the callback no longer sees this wait
    r->drops.Flush(true);
    return;
  }
  if (auto it = shared_.find(sh->subject); it != shared_.end() && it->second == sh) shared_.erase(it);
  // Ending the subscription may wait for a callback that runs; the drops still counted are logged after it.
  auto end = [sh, r](bool) {
    if (auto unsubscribe = std::move(sh->unsubscribe)) (void)unsubscribe();  // a failure changes nothing here
    sh->unsubscribe = nullptr;
    r->drops.Flush(true);
  };
  if (!work(end)) end(true);
}

void ControlLoop::timers(Clock::time_point now) {
  while (!timers_.empty() && timers_.begin()->first <= now) {
    const ConnID id = timers_.begin()->second;
    timers_.erase(timers_.begin());
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    conn& c = *it->second;
    c.timer.reset();
    if (c.state == conn::State::kRequest) {
      if (now >= c.deadline) close(id);
    } else if (c.state == conn::State::kRelaying && c.stall_armed) {
      if (!c.blocked) {
        c.stall_armed = false;
      } else if (now >= c.progress + options_.Relay.Stall) {
        log_.Warn("wait: client not reading, wait ended", {{"subject", c.r->subject}});
        endRelay(c);
      } else {
        arm(c, c.progress + options_.Relay.Stall);
      }
    }
  }
}

void ControlLoop::handle(conn& c, std::uint32_t events) {
  const ConnID id = c.id;
  switch (c.state) {
    case conn::State::kRequest:
      return readRequest(c);
    case conn::State::kAnswer:
      return writeOut(c);
    case conn::State::kRelaying:
      if (events & (EPOLLOUT | EPOLLERR)) flushRelay(c);
      if (auto it = conns_.find(id); it != conns_.end() && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        discard(*it->second);
      }
      return;
    default:
      return;
  }
}

void ControlLoop::Run(const std::stop_token& stop, bool until_idle) {
  stop_ = stop;
  std::stop_callback on_stop(stop, [this] { wake(); });
  epoll_event events[64];
  const auto idle_after = std::chrono::duration_cast<Clock::duration>(options_.IdleAfter);
  auto active = Clock::now();  // the last time anything happened
  bool idle_told = !options_.Idle;
  while (!stop.stop_requested()) {
    if (until_idle && conns_.empty() && pending_work_ == 0 && detached_.empty()) break;
    auto until = timers_.empty() ? Clock::time_point::max() : timers_.begin()->first;
    if (accept_paused_until_ != Clock::time_point{}) until = std::min(until, accept_paused_until_);
    if (!idle_told) until = std::min(until, active + idle_after);
    int timeout = -1;
    if (until != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      timeout = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    const int n = ::epoll_wait(epoll_, events, 64, timeout);
    if (n > 0) {
      active = Clock::now();
      idle_told = !options_.Idle;
    } else if (!idle_told && Clock::now() >= active + idle_after) {
      idle_told = true;
      options_.Idle();
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t data = events[i].data.u64;
      // Memory that runs out while serving a connection ends that connection only.
      try {
        if (data == kWakeData) {
          posted();
        } else if (data == kListenData) {
          accept();
        } else if (auto it = conns_.find(data); it != conns_.end()) {
          handle(*it->second, events[i].events);
        }
      } catch (const std::bad_alloc&) {
        if (data != kWakeData && data != kListenData) Refuse(data, Error("daemon: cannot serve the request: out of memory"));
      }
    }
    const auto now = Clock::now();
    timers(now);
    if (accept_paused_until_ != Clock::time_point{} && now >= accept_paused_until_) {
      accept_paused_until_ = {};
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenData;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev);
    }
  }

  // The end: every wait and its subscription, then the connections, then the threads.
  stopping_ = true;
  std::vector<ConnID> relaying;
  for (auto& [id, c] : conns_) {
    if (c->state == conn::State::kRelaying) relaying.push_back(id);
  }
  for (const ConnID id : relaying) endRelay(*conns_[id]);
  {
    std::lock_guard lock(work_mu_);
    work_stop_ = true;
  }
  work_cv_.notify_all();
  // Only this thread adds workers, so the list may be walked without the lock once stopping is set.
  for (auto& w : workers_) w.thread.join();
  workers_.clear();
  posted();
  std::vector<ConnID> left;
  for (auto& [id, c] : conns_) left.push_back(id);
  for (const ConnID id : left) close(id);
  shared_.clear();
  for (auto& d : detached_) d.thread.join();
  detached_.clear();
}

}  // namespace mervok::daemon
