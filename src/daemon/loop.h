// daemon/loop.h: the control connections, served by one thread.
//
// ControlLoop accepts on the control socket and serves every connection from one thread over epoll: it
// reads the request within the request limit (at most ipc::kMaxRequest bytes; what is too late, too large or
// not a request is closed without an answer), hands it to the dispatch, writes the answers, and relays the
// events of every wait. Nothing a connection does (idle, slow, not reading) costs a thread. Blocking work
// runs elsewhere: subscribing and unsubscribing on a few worker threads, a session on a thread of its own for
// as long as it lasts.
//
// The waits on one subject share one NATS subscription: a wait that comes while it is being made is ready
// with the others once the server holds it, one that comes later at once. Its events go from the bus
// callback, written once as a record, straight to each wait's socket when its writer is idle (no wake-up at
// all), else into its EventBuffer, in the order of the subscription; the loop is woken once for everything
// that arrives before it writes, and writes everything queued in one call. The buffer holds
// what the writer has not begun to write, bounded as the relay's queue always was.
//
// Threads: Run is the loop's thread; every other call is for the dispatch (or a Post), on that thread,
// except Post, EventBuffer::TryPut (any thread) and, before Run, the set-up (Listen, Add, AddWait).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemon/collaborators.h"
#include "daemon/daemon.h"
#include "daemon/wait.h"
#include "ipc/ipc.h"
#include "logging/logging.h"

namespace mervok::daemon {

// A mutex whose lock spins a while before it sleeps (glibc's adaptive mutex): the bus reader and the writer
// each hold it for a few copies, so waiting on it by sleeping (a futex call on each side) costs more than the
// work it guards.
class SpinningMutex {
 public:
  SpinningMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~SpinningMutex() { pthread_mutex_destroy(&m_); }
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

// The records one wait has yet to write: appended from any thread, written by one writer. An event counts
// against the room (events and EventBytes) until the writer comes to it (it is next to be written); one
// event of any size fits when none is held.
class EventBuffer {
 public:
  // A put this long or longer after the previous one finds the writer idle and writes the record itself.
  static constexpr std::chrono::microseconds kDirectGap{50};
  EventBuffer(std::size_t events, std::size_t bytes) : capacity_(events), bytes_(bytes) {}
  enum class Put { kSent, kQueued, kWake, kDropped, kTooLarge, kEnded };
  // Appends the record of `e` when it fits: kSent when the writer was idle and the socket took the whole
  // record (or the whole run it ends) at once, kWake when the writer must be woken for it (or the rest of
  // it), kQueued when it is awake already, kDropped when there is no room, kTooLarge when the record is
  // longer than ipc::kMaxEvent, kEnded once End was called. `wake` runs, under the buffer's lock, for kWake.
  Put TryPut(const ipc::Event& e, const std::function<void()>& wake);
  // The same for an event already written as its record (ipc::AppendEventLine) with its EventBytes. With
  // `more` (another event follows at once, bus::Msg::More) the record waits for the rest of its run, unless
  // the buffer is half full; at the run's end, with the writer idle, the put writes the run to the socket
  // itself and wakes the writer only for what the socket did not take. A put that is dropped wakes the
  // writer when it has something to write.
  Put TryPut(std::string_view record, std::size_t bytes, const std::function<void()>& wake, bool more = false);
  // Lets the writer begin, with `first` (not counted) ahead of whatever was put so far. With `fd`, a put that
  // finds the writer idle writes to that socket itself; the socket must stay open until End.
  void Begin(std::string first, int fd = -1);
  // Ends the buffer for good: later puts are refused, `wake` is never run again and the socket is let go of.
  void End();

  // The writer's side. The bytes to write next, valid until the next call of Pending; empty when there is
  // nothing (the next put then wakes the writer).
  std::string_view Pending();
  // The first `n` bytes of what Pending gave were written.
  void Wrote(std::size_t n);

 private:
  // Lets go of the records the writer has come to.
  void beginRecordsLocked();
  // With the writer idle (all before queued_ written): writes what queued_ holds to the socket, as much as
  // it takes, and lets go of the records it came to; true when it took everything.
  bool sendQueuedLocked();
  struct record {
    std::size_t start;  // in the string that holds it
    std::size_t bytes;  // EventBytes
  };
  const std::size_t capacity_;
  const std::size_t bytes_;
  SpinningMutex mu_;
  std::string queued_;                // guarded by mu_
  std::deque<record> queued_records_;  // guarded by mu_
  std::size_t held_events_ = 0;       // guarded by mu_: records not yet begun
  std::size_t held_bytes_ = 0;        // guarded by mu_
  bool begun_ = false;                // guarded by mu_
  bool awake_ = false;                // guarded by mu_: the writer will look at queued_ again
  bool ended_ = false;                // guarded by mu_
  int fd_ = -1;                       // guarded by mu_
  base::Clock::time_point last_put_;  // guarded by mu_: when the last record that ended a run was put
  bool followed_ = false;             // guarded by mu_: the last put said another follows at once
  std::string writing_;               // the writer's own
  std::size_t written_ = 0;           // of writing_; the writer's own
  std::deque<record> writing_records_;  // guarded by mu_ (read by TryPut's count only through held_*)
};

struct LoopOptions {
  RelayOptions Relay;
  std::chrono::nanoseconds RequestLimit = kRequestLimit;
  std::size_t MaxConnections = kMaxConnections;
  std::size_t Workers = 4;  // the most threads that subscribe and unsubscribe
  // Called on the loop's thread once no connection has had anything to do for IdleAfter, and again after
  // each later spell of activity. Empty: nothing is called.
  std::function<void()> Idle;
  std::chrono::nanoseconds IdleAfter = std::chrono::seconds(2);
};

class ControlLoop {
 public:
  using ConnID = std::uint64_t;
  // Called on the loop's thread with each request read.
  using Dispatch = std::function<void(ControlLoop& loop, ConnID id, ipc::Request request)>;

  // Fails with "epoll_create1: ..." or "eventfd: ...".
  static base::Result<std::unique_ptr<ControlLoop>> New(logging::Logger log, LoopOptions options, Dispatch dispatch);
  ~ControlLoop();
  ControlLoop(const ControlLoop&) = delete;
  ControlLoop& operator=(const ControlLoop&) = delete;

  // Accepts on `fd` (a listening socket, made non-blocking here) from the next Run on. Each accepted connection
  // whose peer is not this user is closed with warn "accept"; one beyond the cap is refused with
  // ErrTooManyConnections; repeated accept failures pause accepting a while. A few connections are accepted
  // at each turn of the loop, so that clients connecting without pause never keep the others waiting.
  void Listen(int fd);
  // Serves until `stop` is requested (or, with `until_idle`, until no connection is left), then ends every
  // wait (and its subscription), closes every connection and joins every thread it started.
  void Run(const std::stop_token& stop, bool until_idle = false);

  // Runs `f` on the loop's thread; from any thread.
  void Post(std::function<void()> f) { post(std::move(f)); }
  // Adds a connected socket that has yet to send its request.
  void Add(int fd);
  // Adds a connected socket whose request was "wait" for `subject` (as the dispatch's StartWait).
  void AddWait(int fd, std::shared_ptr<Bus> bus, std::string subject);

  // For the dispatch. Writes `r` and closes the connection once it is written.
  void Answer(ConnID id, const ipc::Response& r);
  // Answers `why` as a failure, logs it at warn level ("request refused") and closes the connection.
  void Refuse(ConnID id, const base::Error& why);
  // Relays `subject` of `bus` on the connection (see daemon/wait.h).
  void StartWait(ConnID id, std::shared_ptr<Bus> bus, std::string subject);
  // Runs `body` with the connection on a thread of its own; the connection counts until it returns. A thread
  // that cannot be made refuses the request.
  void Detach(ConnID id, std::function<void(ipc::Conn)> body);

 private:
  struct conn;
  struct relay;
  struct shared;
  ControlLoop(logging::Logger log, LoopOptions options, Dispatch dispatch);

  ConnID insert(int fd);
  void begin(ConnID id);
  void accept();
  void handle(conn& c, std::uint32_t events);
  void readRequest(conn& c);
  void writeOut(conn& c);
  void subscribed(const std::shared_ptr<shared>& sh, base::Result<Bus::Unsubscribe> sub);
  void deliver(shared& sh, const bus::Msg& m);
  void ready(conn& c);
  void woke(ConnID id);
  void flushRelay(conn& c);
  void discard(conn& c);
  void endRelay(conn& c);
  void close(ConnID id);
  void watch(conn& c, std::uint32_t events);
  void timers(base::Clock::time_point now);
  // Sets the connection's one timer to `at`, in place of one it had.
  void arm(conn& c, base::Clock::time_point at);
  void disarm(conn& c);
  void posted();
  void post(std::function<void()> f);
  // Runs `task` on a worker (`stopping` true when the loop ends first); false when no thread can be had.
  bool work(std::function<void(bool stopping)> task);
  void wake();

  const logging::Logger log_;
  const LoopOptions options_;
  const Dispatch dispatch_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: posts, woken relays, stop
  int listen_ = -1;
  int accept_failures_ = 0;
  base::Clock::duration accept_pause_ = std::chrono::milliseconds(5);
  base::Clock::time_point accept_paused_until_{};
  std::stop_token stop_;
  bool stopping_ = false;         // Run is ending
  std::size_t pending_work_ = 0;  // tasks given to the workers and not yet done
  ConnID next_id_ = 1;
  std::unordered_map<ConnID, std::unique_ptr<conn>> conns_;
  // The subscriptions, one for each subject that waits ask for; shared by all the waits on it.
  std::unordered_map<std::string, std::shared_ptr<shared>> shared_;
  using timerMap = std::multimap<base::Clock::time_point, ConnID>;
  timerMap timers_;
  struct detached {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<detached> detached_;

  std::mutex post_mu_;
  std::vector<std::function<void()>> posts_;  // guarded by post_mu_
  std::vector<ConnID> woken_;                 // guarded by post_mu_
  bool signalled_ = false;                    // guarded by post_mu_: wake_ written and not yet read

  std::mutex work_mu_;
  std::condition_variable work_cv_;
  std::deque<std::function<void(bool)>> work_;  // guarded by work_mu_
  bool work_stop_ = false;                      // guarded by work_mu_
  std::size_t work_idle_ = 0;                   // guarded by work_mu_
  // The workers; one that found nothing to do for kWorkerIdle ends, and is joined at the next work or at
  // the end, so that an idle daemon keeps none.
  struct worker {
    std::thread thread;
    bool done = false;  // guarded by work_mu_
  };
  std::list<worker> workers_;  // guarded by work_mu_
};

}  // namespace mervok::daemon
