// The event relay: NATS messages on a subject, written to the client as they arrive.
#include "daemon/wait.h"

#include "daemon/daemon.h"
#include "daemon/loop.h"

#include <memory>
#include <thread>
#include <utility>

#include "bus/protocol.h"

namespace mervok::daemon {

static_assert(bus::proto::kMaxMessageBytes <= ipc::kMaxEventPayload, "every message the bus takes fits a wait's event");

std::size_t EventBytes(const ipc::Event& e) {
  return EventBytes(ipc::EventParts{e.Subject, e.Reply, e.Header, e.Data, e.Time});
}

std::size_t EventBytes(const ipc::EventParts& e) {
  std::size_t n = e.Subject.size() + e.Reply.size() + e.Data.size();
  for (const auto& [name, values] : e.Header) {
    n += name.size();
    for (const auto& v : values) n += v.size();
  }
  return n;
}

namespace {
constexpr std::string_view kDropped = "wait: slow reader, event dropped";
}  // namespace

void DropLog::Dropped(const std::string& subject) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  if (logged_ && now - last_ < kDropLogInterval) {
    counted_++;
    counting_.store(true, std::memory_order_relaxed);
    subject_ = subject;
    return;
  }
  if (counted_ > 0) {
    log_.Warn(kDropped, {{"subject", subject}, {"count", counted_ + 1}});
  } else {
    log_.Warn(kDropped, {{"subject", subject}});
  }
  counted_ = 0;
  counting_.store(false, std::memory_order_relaxed);
  logged_ = true;
  last_ = now;
}

void DropLog::Flush(bool all) {
  // Flush(false) runs on the bus callback, as Dropped does, so it sees counting_ as Dropped left it.
  if (!all && !counting_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  if (counted_ == 0 || (!all && now_() - last_ < kDropLogInterval)) return;
  log_.Warn(kDropped, {{"subject", subject_}, {"count", counted_}});
  counted_ = 0;
  counting_.store(false, std::memory_order_relaxed);
  logged_ = false;
}

void relayEvents(const std::stop_token& stop, ipc::Conn& conn, Bus* bus, std::string_view subject,
                 const logging::Logger& log, const RelayOptions& options) {
  LoopOptions o;
  o.Relay = options;
  auto loop = ControlLoop::New(log, o, nullptr);
  if (!loop) {
    log.Warn("request refused", {{"err", loop.error()}});
    conn.Close();
    return;
  }
  // The caller keeps the bus for longer than this call.
  (*loop)->AddWait(conn.Release(), std::shared_ptr<Bus>(std::shared_ptr<Bus>{}, bus), std::string(subject));
  (*loop)->Run(stop, true);
}

}  // namespace mervok::daemon
