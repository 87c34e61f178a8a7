// The event relay: NATS messages on a subject, written to the client as they arrive.
#include "daemon/wait.h"

#include "daemon/daemon.h"

#include <memory>
#include <thread>
#include <utility>

#include "bus/protocol.h"

namespace mervok::daemon {

static_assert(bus::proto::kMaxMessageBytes <= ipc::kMaxEventPayload, "every message the bus takes fits a wait's event");

std::size_t EventBytes(const ipc::Event& e) {
  std::size_t n = e.Subject.size() + e.Reply.size() + e.Data.size();
  for (const auto& [name, values] : e.Header) {
    n += name.size();
    for (const auto& v : values) n += v.size();
  }
  return n;
}

bool EventQueue::TryPut(ipc::Event e) {
  const std::size_t size = EventBytes(e);
  {
    std::lock_guard lock(mu_);
    if (events_.size() >= capacity_) return false;
    if (!events_.empty() && (held_ > bytes_ || size > bytes_ - held_)) return false;
    held_ += size;
    events_.push_back(std::move(e));
  }
  cv_.notify_one();
  return true;
}

std::optional<ipc::Event> EventQueue::Take(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return ended_ || !events_.empty(); }) || ended_) return std::nullopt;
  ipc::Event e = std::move(events_.front());
  events_.pop_front();
  held_ -= EventBytes(e);
  return e;
}

void EventQueue::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

namespace {

constexpr std::string_view kDropped = "wait: slow reader, event dropped";

// The drop warnings of one wait: the first at once, the rest of its second counted into one line. Called
// from the delivery task and, at the end, from the relay.
class DropLog {
 public:
  DropLog(const logging::Logger& log, std::function<base::Clock::time_point()> now)
      : log_(log), now_(std::move(now)) {}

  void Dropped(const std::string& subject) {
    std::lock_guard lock(mu_);
    const auto now = now_();
    if (logged_ && now - last_ < kDropLogInterval) {
      counted_++;
      subject_ = subject;
      return;
    }
    if (counted_ > 0) {
      log_.Warn(kDropped, {{"subject", subject}, {"count", counted_ + 1}});
    } else {
      log_.Warn(kDropped, {{"subject", subject}});
    }
    counted_ = 0;
    logged_ = true;
    last_ = now;
  }
  // Logs the drops counted since the last line once their second has passed, or at once when `all`.
  void Flush(bool all) {
    std::lock_guard lock(mu_);
    if (counted_ == 0 || (!all && now_() - last_ < kDropLogInterval)) return;
    log_.Warn(kDropped, {{"subject", subject_}, {"count", counted_}});
    counted_ = 0;
    logged_ = false;
  }

 private:
  const logging::Logger log_;
  const std::function<base::Clock::time_point()> now_;
  std::mutex mu_;
  bool logged_ = false;           // a line was written at last_; guarded by mu_
  base::Clock::time_point last_;  // guarded by mu_
  std::size_t counted_ = 0;       // drops since that line; guarded by mu_
  std::string subject_;           // the last of them; guarded by mu_
};

}  // namespace

void relayEvents(const std::stop_token& stop, ipc::Conn& conn, Bus* bus, std::string_view subject,
                 const logging::Logger& log, const RelayOptions& options) {
  const base::Ctx ctx{stop};
  if (bus == nullptr || !bus->Connected()) {
    (void)conn.Send(ipc::Failure(base::Error(std::string(kNATSNotConnected))), ctx);
    return;
  }
  // Shared with the callback, which the NATS client may hold a moment longer than this call lasts.
  auto queue = std::make_shared<EventQueue>(options.Events, options.Bytes);
  auto drops = std::make_shared<DropLog>(log, options.Now ? options.Now : [] { return base::Clock::now(); });
  // Declared before the subscription's end, so that the drops still counted are logged after it.
  struct FlushDrops {
    DropLog& drops;
    ~FlushDrops() { drops.Flush(true); }
  } flush_drops{*drops};
  auto unsubscribe = bus->Subscribe(subject, [queue, drops](bus::Msg m) {
    ipc::Event e;
    e.Subject = std::move(m.Subject);
    e.Reply = std::move(m.Reply);
    e.Header = std::move(m.Header);
    e.Data = std::move(m.Data);
    e.Time = text::Now();
    const std::string dropped = e.Subject;
    if (queue->TryPut(std::move(e))) {
      drops->Flush(false);
    } else {
      drops->Dropped(dropped);
    }
  });
  if (!unsubscribe) {
    (void)conn.Send(ipc::Failure(unsubscribe.error().Wrap("subscribe")), ctx);
    return;
  }
  // Declared before the watcher, so that the subscription ends after the watcher has been joined.
  struct Ending {
    Bus::Unsubscribe& end;
    ~Ending() { (void)end(); }  // a failure to end it changes nothing here
  } ending{*unsubscribe};

  ipc::Response ready;
  ready.OK = true;
  ready.Ready = true;
  if (!conn.Send(ready, ctx)) return;

  // The only reader of the connection: what the client sends is of no interest, only its end. Stopped and
  // joined when this function returns.
  std::jthread watcher([&conn, queue](std::stop_token own) {
    (void)conn.DiscardUntilEnd(base::Ctx{own});
    queue->End();
  });
  for (;;) {
    auto event = queue->Take(stop);
    if (!event) return;  // the client's end or the daemon's stop
    ipc::Response answer;
    answer.OK = true;
    answer.Event = std::move(*event);
    auto sent = conn.Send(answer, ctx.WithTimeout(options.Stall), ipc::kMaxEvent);
    if (sent) continue;
    if (sent.error().Is(ipc::ErrTooLarge)) {
      log.Warn("wait: event too large for the control connection, dropped",
               {{"subject", answer.Event->Subject}, {"size", EventBytes(*answer.Event)}});
      continue;
    }
    if (sent.error().Is(base::ErrDeadlineExceeded) && !stop.stop_requested()) {
      log.Warn("wait: client not reading, wait ended", {{"subject", subject}});
    }
    return;
  }
}

void Daemon::serveWait(const std::stop_token& stop, ipc::Conn& conn, const ipc::WaitRequest& request) {
  const auto bus = getBus();  // kept alive for as long as the relay runs
  relayEvents(stop, conn, bus.get(), request.Subject, Log);
}

}  // namespace mervok::daemon
