// daemon/wait.h: the event relay behind the "wait" operation.
//
// relayEvents serves one "wait" connection: it subscribes to the subject on the daemon's one NATS connection,
// answers ready once the server holds the subscription, and then writes every message received as an Event,
// in the order the subscription delivered them, until the client ends its stream, a write fails or the
// daemon stops. Whichever way it ends, the subscription ends with it; events still queued are discarded.
//
// Between the NATS client's delivery task and the connection's writer lies a queue of kWaitQueue events and
// kWaitQueueBytes bytes (an event larger than that is still taken into an empty queue). Putting into it never
// waits: an event that does not fit is dropped and warn "wait: slow reader, event dropped" is logged with
// `subject` (the message's own), and later events flow as soon as there is room again. The first drop is
// logged at once; further drops within a second of that line are counted and logged once, as the same
// message with the last one's subject and `count` (the drops since the previous line), at the first event
// after that second or when the wait ends. So a client that stops reading costs the daemon at most a full
// queue and a line a second.
//
// An event whose record is larger than ipc::kMaxEvent (what `mervok wait` reads) is dropped with warn
// "wait: event too large for the control connection, dropped" and `subject` and `size`. A record the client
// has not taken within kWaitStall ends the wait with warn "wait: client not reading, wait ended" and
// `subject` (the wait's).
//
// Threads: relayEvents runs on the connection's task and is the only writer of the connection; a task of
// its own reads and discards whatever the client sends, only to notice its end; the callback runs on the NATS
// client's delivery task. Several relays may run at once, each with its own subscription and queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "daemon/collaborators.h"
#include "ipc/ipc.h"
#include "logging/logging.h"

namespace mervok::daemon {

// The room of one relay's queue, in events and in bytes (payload, header, subject and reply).
inline constexpr std::size_t kWaitQueue = 1024;
inline constexpr std::size_t kWaitQueueBytes = 16 << 20;
// How long one record may wait for a client that does not read.
inline constexpr std::chrono::seconds kWaitStall{30};
// Drops of one wait within this long of a drop warning are counted into one line.
inline constexpr std::chrono::seconds kDropLogInterval{1};

// The answer when there is no NATS connection, or it is down at this moment.
inline constexpr std::string_view kNATSNotConnected = "nats is not connected (see `mervok status`)";

// A bounded queue of events from one producer (the delivery task) to one consumer (the relay's writer).
class EventQueue {
 public:
  // `capacity` events and `bytes` bytes (EventBytes) at most, though one event of any size fits when empty.
  explicit EventQueue(std::size_t capacity, std::size_t bytes = kWaitQueueBytes) : capacity_(capacity), bytes_(bytes) {}
  // Appends `e` unless it does not fit; never waits. False when `e` was dropped.
  bool TryPut(ipc::Event e);
  // The oldest event; waits for one. Nullopt once End was called or `stop` was requested.
  std::optional<ipc::Event> Take(const std::stop_token& stop);
  // Wakes Take for good: the client has gone.
  void End();

 private:
  const std::size_t capacity_;
  const std::size_t bytes_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<ipc::Event> events_;  // guarded by mu_
  std::size_t held_ = 0;           // EventBytes of events_; guarded by mu_
  bool ended_ = false;             // guarded by mu_
};

// What an event counts against the queue's byte room: its payload, header names and values, subject and reply.
std::size_t EventBytes(const ipc::Event& e);

// The limits of one relay; the daemon uses the defaults.
struct RelayOptions {
  std::size_t Events = kWaitQueue;
  std::size_t Bytes = kWaitQueueBytes;
  base::Clock::duration Stall = kWaitStall;
  // The clock of the drop warnings' interval (null: base::Clock::now).
  std::function<base::Clock::time_point()> Now;
};

// Serves "wait" for `subject` on `conn` through `bus` (null when the daemon has no NATS connection), until
// the client ends, a write fails or `stop` is requested. The failures are answered with ok false:
// kNATSNotConnected without a connected bus, "subscribe: " and the failure's message when subscribing fails.
void relayEvents(const std::stop_token& stop, ipc::Conn& conn, Bus* bus, std::string_view subject,
                 const logging::Logger& log, const RelayOptions& options = {});

}  // namespace mervok::daemon
