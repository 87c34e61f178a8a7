// daemon/wait.h: the event relay behind the "wait" operation.
//
// relayEvents serves one "wait" connection: it subscribes to the subject on the daemon's one NATS connection,
// answers ready once the server holds the subscription, and then writes every message received as an Event,
// in the order the subscription delivered them, until the client ends its stream, a write fails or the
// daemon stops. Whichever way it ends, the subscription ends with it; events still queued are discarded.
//
// Between the bus callback and the connection's writer lies a buffer of kWaitQueue events and
// kWaitQueueBytes bytes (an event larger than that is still taken into an empty buffer). Putting into it never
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
// Threads: the control loop (daemon/loop.h) writes the connection and reads and discards whatever the client
// sends, only to notice its end; the callback runs on the NATS client's thread and only copies the event into
// the buffer and wakes the loop. Several relays may run at once, each with its own subscription and buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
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

// The drop warnings of one wait: the first at once, the rest of its second counted into one line. Called
// from the bus callback and, at the end, from whoever ends the wait.
class DropLog {
 public:
  DropLog(const logging::Logger& log, std::function<base::Clock::time_point()> now)
      : log_(log), now_(std::move(now)) {}
  // One event dropped.
  void Dropped(const std::string& subject);
  // Logs the drops counted since the last line once their second has passed, or at once when `all`.
  void Flush(bool all);

 private:
  const logging::Logger log_;
  const std::function<base::Clock::time_point()> now_;
  std::mutex mu_;
  bool logged_ = false;           // a line was written at last_; guarded by mu_
  base::Clock::time_point last_;  // guarded by mu_
  std::size_t counted_ = 0;       // drops since that line; guarded by mu_
  std::string subject_;           // the last of them; guarded by mu_
  // counted_ is not 0: read without mu_ by Flush(false), so that a put with nothing counted takes no lock.
  std::atomic<bool> counting_ = false;
};

// What an event counts against the queue's byte room: its payload, header names and values, subject and reply.
std::size_t EventBytes(const ipc::Event& e);
std::size_t EventBytes(const ipc::EventParts& e);

// The limits of one relay; the daemon uses the defaults.
struct RelayOptions {
  std::size_t Events = kWaitQueue;
  std::size_t Bytes = kWaitQueueBytes;
  base::Clock::duration Stall = kWaitStall;
  // The clock of the drop warnings' interval (null: base::Clock::now).
  std::function<base::Clock::time_point()> Now;
};

// Serves "wait" for `subject` on `conn` through `bus` (null when the daemon has no NATS connection), until
// the client ends, a write fails or `stop` is requested, on a ControlLoop of its own; `conn` is left
// unconnected, its socket closed. The failures are answered with ok false:
// kNATSNotConnected without a connected bus, "subscribe: " and the failure's message when subscribing fails.
void relayEvents(const std::stop_token& stop, ipc::Conn& conn, Bus* bus, std::string_view subject,
                 const logging::Logger& log, const RelayOptions& options = {});

}  // namespace mervok::daemon
