// daemon/wait.h: the event relay behind the "wait" operation.
//
// relayEvents serves one "wait" connection: it subscribes to the subject on the daemon's one NATS connection,
// answers ready once the server holds the subscription, and then writes every message received as an Event,
// in the order the subscription delivered them, until the client ends its stream, a write fails or the
// daemon stops. Whichever way it ends, the subscription ends with it; events still queued are discarded.
//
// Between the NATS client's delivery task and the connection's writer lies a queue of kWaitQueue events.
// Putting into it never waits: when it is full the event is dropped and warn "wait: slow reader, event
// dropped" is logged with `subject` (the message's own), once per dropped event, and later events flow as
// soon as there is room again. So a client that stops reading costs the daemon at most a full queue.
//
// Threads: relayEvents runs on the connection's task and is the only writer of the connection; a task of
// its own reads and discards whatever the client sends, only to notice its end; the callback runs on the NATS
// client's delivery task. Several relays may run at once, each with its own subscription and queue.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "daemon/collaborators.h"
#include "ipc/ipc.h"
#include "logging/logging.h"

namespace mervok::daemon {

// The room of one relay's queue.
inline constexpr std::size_t kWaitQueue = 1024;

// The answer when there is no NATS connection, or it is down at this moment.
inline constexpr std::string_view kNATSNotConnected = "nats is not connected (see `mervok status`)";

// A bounded queue of events from one producer (the delivery task) to one consumer (the relay's writer).
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}
  // Appends `e` unless the queue is full; never waits. False when `e` was dropped.
  bool TryPut(ipc::Event e);
  // The oldest event; waits for one. Nullopt once End was called or `stop` was requested.
  std::optional<ipc::Event> Take(const std::stop_token& stop);
  // Wakes Take for good: the client has gone.
  void End();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<ipc::Event> events_;  // guarded by mu_
  bool ended_ = false;             // guarded by mu_
};

// Serves "wait" for `subject` on `conn` through `bus` (null when the daemon has no NATS connection), until
// the client ends, a write fails or `stop` is requested. The failures are answered with ok false:
// kNATSNotConnected without a connected bus, "subscribe: " and the failure's message when subscribing fails.
// `capacity` is the queue's room (kWaitQueue for the daemon).
void relayEvents(const std::stop_token& stop, ipc::Conn& conn, Bus* bus, std::string_view subject,
                 const logging::Logger& log, std::size_t capacity = kWaitQueue);

}  // namespace mervok::daemon
