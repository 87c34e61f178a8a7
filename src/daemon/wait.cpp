// The event relay: NATS messages on a subject, written to the client as they arrive.
#include "daemon/wait.h"

#include "daemon/daemon.h"

#include <memory>
#include <thread>
#include <utility>

namespace mervok::daemon {

bool EventQueue::TryPut(ipc::Event e) {
  {
    std::lock_guard lock(mu_);
    if (events_.size() >= capacity_) return false;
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
  return e;
}

void EventQueue::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

void relayEvents(const std::stop_token& stop, ipc::Conn& conn, Bus* bus, std::string_view subject,
                 const logging::Logger& log, std::size_t capacity) {
  const base::Ctx ctx{stop};
  if (bus == nullptr || !bus->Connected()) {
    (void)conn.Send(ipc::Failure(base::Error(std::string(kNATSNotConnected))), ctx);
    return;
  }
  // Shared with the callback, which the NATS client may hold a moment longer than this call lasts.
  auto queue = std::make_shared<EventQueue>(capacity);
  auto unsubscribe = bus->Subscribe(subject, [queue, log](bus::Msg m) {
    ipc::Event e;
    e.Subject = std::move(m.Subject);
    e.Reply = std::move(m.Reply);
    e.Header = std::move(m.Header);
    e.Data = std::move(m.Data);
    e.Time = text::Now();
    const std::string dropped = e.Subject;
    if (!queue->TryPut(std::move(e))) log.Warn("wait: slow reader, event dropped", {{"subject", dropped}});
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
    if (!conn.Send(answer, ctx)) return;
  }
}

void Daemon::serveWait(const std::stop_token& stop, ipc::Conn& conn, const ipc::WaitRequest& request) {
  const auto bus = getBus();  // kept alive for as long as the relay runs
  relayEvents(stop, conn, bus.get(), request.Subject, Log);
}

}  // namespace mervok::daemon
