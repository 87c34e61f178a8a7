#include "daemon/wait.h"

#include "daemon/loop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace mervok::daemon {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;

bus::Msg msg(std::string subject, std::string data = "") {
  bus::Msg m;
  m.Subject = std::move(subject);
  m.Data = std::move(data);
  return m;
}

// A bus whose subscriptions the test feeds by hand, playing the NATS client's delivery task.
class ScriptedBus : public Bus {
 public:
  std::atomic<bool> connected{true};
  std::optional<base::Error> refuse;  // the failure of Subscribe, set before the relay starts

  bool Connected() const override { return connected.load(); }
  std::string URL() const override { return "tls://127.0.0.1:4222"; }
  base::Result<Unsubscribe> Subscribe(std::string_view subject, Callback callback) override {
    if (refuse) return *refuse;
    std::lock_guard l(mu_);
    subjects_.emplace_back(subject);
    const int id = next_++;
    live_[id] = std::move(callback);
    cv_.notify_all();
    return Unsubscribe([this, id]() -> base::Result<void> {
      std::lock_guard l(mu_);
      live_.erase(id);
      cv_.notify_all();
      return base::Ok();
    });
  }

  // Hands `m` to every live subscription, as the delivery task does.
  void Deliver(const bus::Msg& m) {
    std::lock_guard l(mu_);  // also keeps Unsubscribe waiting while a callback runs, as the real client does
    for (auto& [id, cb] : live_) cb(m);
  }
  // Waits until `n` subscriptions were made in all.
  bool WaitSubscribed(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return subjects_.size() >= n; });
  }
  size_t Live() {
    std::lock_guard l(mu_);
    return live_.size();
  }
  // Waits until exactly `n` subscriptions are live.
  bool WaitLive(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return live_.size() == n; });
  }
  std::vector<std::string> Subjects() {
    std::lock_guard l(mu_);
    return subjects_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Callback> live_;       // guarded by mu_
  std::vector<std::string> subjects_;  // guarded by mu_
  int next_ = 0;                       // guarded by mu_
};

// One relay on one end of a socket pair; the test is the client on the other end.
struct Relay {
  ScriptedBus* bus;
  std::string subject;
  std::atomic<base::Clock::duration> clock{};  // the drop warnings' clock, moved by the test
  logging::Capture logs;
  ipc::Conn server, client;
  std::stop_source stop;
  std::atomic<bool> done{false};
  std::jthread task;
  int client_fd = -1;

  Relay(ScriptedBus* b, std::string s, RelayOptions options = {}) : bus(b), subject(std::move(s)) {
    options.Now = [this] { return base::Clock::time_point{} + clock.load(); };
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server = std::move(*ipc::Conn::NewConn(fds[0]));
    client = std::move(*ipc::Conn::NewConn(fds[1]));
    client_fd = fds[1];
    task = std::jthread([this, options = std::move(options)] {
      relayEvents(stop.get_token(), server, bus, subject, logging::Logger(logs.sink(), {}), options);
      done = true;
    });
  }
  ~Relay() { Stop(); }
  // Ends the relay as the daemon's shutdown does and waits for it.
  void Stop() {
    stop.request_stop();
    if (task.joinable()) task.join();
  }
  // Waits for the relay to end by itself (the daemon closes the connection after it).
  void Join() {
    task.join();
    server.Close();
  }
  base::Result<ipc::Response> Recv() { return client.Recv(base::Ctx{}.WithTimeout(kPatience)); }
  // The drop warnings, each as what follows "subject=" (with " count=N" when it counts several).
  std::vector<std::string> Drops() const {
    std::vector<std::string> subjects;
    for (const auto& line : logs.Lines()) {
      const std::string prefix = "level=WARN msg=\"wait: slow reader, event dropped\" subject=";
      if (auto at = line.find(prefix); at != std::string::npos) subjects.push_back(line.substr(at + prefix.size()));
    }
    return subjects;
  }
};

TEST(RelayEvents, RefusesAtOnceWithoutAConnectedBus) {
  ScriptedBus down;
  down.connected = false;
  for (ScriptedBus* bus : {static_cast<ScriptedBus*>(nullptr), &down}) {
    SCOPED_TRACE(bus == nullptr ? "no bus" : "not connected");
    Relay r(bus, "acme.>");
    auto answer = r.Recv();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "nats is not connected (see `mervok status`)");
    EXPECT_TRUE(answer.error().Is(ipc::ErrRefused));
    r.Join();
    auto end = r.Recv();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ipc::ErrEOF)) << end.error().message();
  }
  EXPECT_TRUE(down.Subjects().empty());
}

TEST(RelayEvents, ASubscribeFailureIsAnsweredWithItsMessage) {
  ScriptedBus bus;
  bus.refuse = base::Error("bus: invalid subject \"a..b\"", bus::ErrInvalidSubject);
  Relay r(&bus, "a..b");
  auto answer = r.Recv();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "subscribe: bus: invalid subject \"a..b\"");
  EXPECT_TRUE(answer.error().Is(ipc::ErrRefused));
  r.Join();
}

TEST(RelayEvents, ReadyThenEveryMessageInOrderWithItsOwnSubject) {
  ScriptedBus bus;
  Relay r(&bus, "acme.>");
  auto ready = r.Recv();
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_TRUE(ready->OK);
  EXPECT_TRUE(ready->Ready);
  EXPECT_FALSE(ready->Event);
  EXPECT_EQ(bus.Subjects(), std::vector<std::string>{"acme.>"});

  auto with_all = msg("acme.pr.7", "{\"n\": 1}");
  with_all.Reply = "_INBOX.x";
  with_all.Header = {{"B", {"2"}}, {"a", {"1", "3"}}};
  const bus::Msg sent[] = {with_all, msg("acme.push"), msg("acme.pr.8", std::string("\0\xff", 2))};
  const auto before = std::chrono::system_clock::now();
  for (const auto& m : sent) bus.Deliver(m);
  const auto after = std::chrono::system_clock::now();
  for (const auto& m : sent) {
    SCOPED_TRACE(m.Subject);
    auto answer = r.Recv();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->OK);
    EXPECT_FALSE(answer->Ready);
    ASSERT_TRUE(answer->Event);
    const auto& e = *answer->Event;
    EXPECT_EQ(e.Subject, m.Subject);
    EXPECT_EQ(e.Reply, m.Reply);
    EXPECT_EQ(e.Header, m.Header);
    EXPECT_EQ(e.Data, m.Data);
    EXPECT_GE(e.Time.At, before);
    EXPECT_LE(e.Time.At, after);
    EXPECT_EQ(e.Time.Offset, text::Local(e.Time.At).Offset);
  }
  EXPECT_TRUE(r.Drops().empty());
}

TEST(RelayEvents, EveryWayOutEndsTheSubscription) {
  struct Case {
    std::string name;
    std::function<void(Relay&)> end;
  };
  const Case cases[] = {
      {"client closes right after ready", [](Relay& r) { r.client.Close(); }},
      {"client closes after events",
       [](Relay& r) {
         r.bus->Deliver(msg("a.1"));
         ASSERT_TRUE(r.Recv());
         r.client.Close();
       }},
      {"client sends more and then ends its stream",
       [](Relay& r) {
         ASSERT_TRUE(r.client.Send(ipc::Request{"status", std::nullopt, std::nullopt}));
         ::shutdown(r.client_fd, SHUT_WR);
       }},
      {"a write fails",
       [](Relay& r) {
         ::shutdown(r.client_fd, SHUT_RD);  // writes to the client now fail; its stream stays open
         r.bus->Deliver(msg("a.1"));
       }},
      {"the daemon stops", [](Relay& r) { r.stop.request_stop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBus bus;
    Relay r(&bus, "a.*");
    ASSERT_TRUE(r.Recv());
    EXPECT_EQ(bus.Live(), 1u);
    c.end(r);
    r.Join();
    EXPECT_EQ(bus.Live(), 0u);
    bus.Deliver(msg("a.late"));  // nothing left to call
  }
}

// Waits until the client's socket has bytes to read: the relay has started writing.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1;
}

TEST(RelayEvents, ASlowReaderLosesWhatDoesNotFitAndTheLossesAreLogged) {
  ScriptedBus bus;
  Relay r(&bus, "s.>");
  ASSERT_TRUE(r.Recv());
  // A payload far larger than the socket's buffer: the relay's writer stays inside that write until the
  // client reads, so from here on only the queue takes events.
  const std::string big(1 << 20, 'x');
  bus.Deliver(msg("s.big", big));
  ASSERT_TRUE(readable(r.client_fd));
  for (int i = 1; i <= 2000; i++) bus.Deliver(msg("s." + std::to_string(i)));

  // The first drop at once; the others of its second in one line once the second has passed.
  EXPECT_EQ(r.Drops(), std::vector<std::string>{"s." + std::to_string(kWaitQueue + 1)});

  auto first = r.Recv();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Event->Data, big);
  for (size_t i = 1; i <= kWaitQueue; i++) {
    auto answer = r.Recv();
    ASSERT_TRUE(answer && answer->Event) << i;
    ASSERT_EQ(answer->Event->Subject, "s." + std::to_string(i));
  }
  bus.Deliver(msg("s.after"));  // room again: relayed as usual
  auto after = r.Recv();
  ASSERT_TRUE(after && after->Event);
  EXPECT_EQ(after->Event->Subject, "s.after");
  EXPECT_EQ(r.Drops().size(), 1u);
  r.clock = r.clock.load() + kDropLogInterval;
  bus.Deliver(msg("s.later"));
  ASSERT_TRUE(r.Recv());
  const auto counted = "s.2000 count=" + std::to_string(2000 - kWaitQueue - 1);
  EXPECT_EQ(r.Drops(), (std::vector<std::string>{"s." + std::to_string(kWaitQueue + 1), counted}));
}

TEST(RelayEvents, DropWarningsAreOneLineASecondAndTheLastComesAtTheEnd) {
  ScriptedBus bus;
  RelayOptions options;
  options.Events = 1;
  Relay r(&bus, "d.>", options);
  ASSERT_TRUE(r.Recv());
  bus.Deliver(msg("d.big", std::string(1 << 20, 'x')));  // holds the writer, as above
  ASSERT_TRUE(readable(r.client_fd));
  bus.Deliver(msg("d.0"));  // fills the queue
  for (const char* s : {"d.1", "d.2", "d.3"}) bus.Deliver(msg(s));
  EXPECT_EQ(r.Drops(), std::vector<std::string>{"d.1"});
  r.clock = r.clock.load() + kDropLogInterval - 1ns;
  bus.Deliver(msg("d.4"));
  EXPECT_EQ(r.Drops(), std::vector<std::string>{"d.1"});
  r.clock = r.clock.load() + 1ns;  // a second after the first line: this drop and the three counted
  bus.Deliver(msg("d.5"));
  EXPECT_EQ(r.Drops(), (std::vector<std::string>{"d.1", "d.5 count=4"}));
  bus.Deliver(msg("d.6"));
  EXPECT_EQ(r.Drops().size(), 2u);
  r.Stop();  // what is still counted is logged when the wait ends
  EXPECT_EQ(r.Drops(), (std::vector<std::string>{"d.1", "d.5 count=4", "d.6 count=1"}));
}

TEST(RelayEvents, AClientThatTakesNothingWithinTheStallLimitEndsTheWait) {
  ScriptedBus bus;
  RelayOptions options;
  options.Stall = 50ms;
  Relay r(&bus, "s.>", options);
  ASSERT_TRUE(r.Recv());
  bus.Deliver(msg("s.big", std::string(1 << 20, 'x')));  // far more than the socket holds, never read
  r.Join();
  EXPECT_EQ(bus.Live(), 0u);
  const auto lines = r.logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"wait: client not reading, wait ended\" subject=s.>"), std::string::npos)
      << lines[0];
}

TEST(RelayEvents, StopEndsAWriteThatTheClientDoesNotRead) {
  ScriptedBus bus;
  Relay r(&bus, "s.>");
  ASSERT_TRUE(r.Recv());
  bus.Deliver(msg("s.big", std::string(1 << 20, 'x')));
  ASSERT_TRUE(readable(r.client_fd));
  r.Stop();
  EXPECT_TRUE(r.done);
  EXPECT_EQ(bus.Live(), 0u);
}

TEST(ControlLoop, TellsWhenItHasBeenQuietOnceAndAgainAfterEachSpellOfRequests) {
  logging::Capture logs;
  std::mutex mu;
  std::condition_variable cv;
  int told = 0;
  LoopOptions options;
  options.IdleAfter = 20ms;
  options.Idle = [&] {
    std::lock_guard lock(mu);
    told++;
    cv.notify_all();
  };
  auto loop = ControlLoop::New(logging::Logger(logs.sink(), {}), options,
                               [](ControlLoop& l, ControlLoop::ConnID id, const ipc::Request&) {
                                 ipc::Response ok;
                                 ok.OK = true;
                                 l.Answer(id, ok);
                               });
  ASSERT_TRUE(loop);
  auto toldAtLeast = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return told >= n; });
  };
  std::stop_source stop;
  std::jthread running([&] { (*loop)->Run(stop.get_token()); });
  ASSERT_TRUE(toldAtLeast(1));  // quiet from the start

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  (*loop)->Post([&] { (*loop)->Add(fds[0]); });
  auto client = ipc::Conn::NewConn(fds[1]);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(ipc::Request{"reload", {}, {}}));
  auto answer = client->Recv(base::Ctx{}.WithTimeout(kPatience));
  ASSERT_TRUE(answer && answer->OK);
  ASSERT_TRUE(toldAtLeast(2));  // once more after the request, and not again while it stays quiet
  std::this_thread::sleep_for(10 * options.IdleAfter);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(told, 2);
  }
  stop.request_stop();
}

TEST(ControlLoop, WaitsOnOneSubjectShareOneSubscriptionUntilTheLastEnds) {
  ScriptedBus bus;
  logging::Capture logs;
  auto loop = ControlLoop::New(logging::Logger(logs.sink(), {}), {}, nullptr);
  ASSERT_TRUE(loop);
  std::vector<ipc::Conn> clients;
  const std::shared_ptr<Bus> shared_bus(std::shared_ptr<Bus>{}, &bus);
  for (const char* subject : {"a.>", "a.>", "b"}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    (*loop)->AddWait(fds[0], shared_bus, subject);
    clients.push_back(std::move(*ipc::Conn::NewConn(fds[1])));
  }
  std::stop_source stop;
  std::jthread running([&] { (*loop)->Run(stop.get_token()); });
  auto recv = [](ipc::Conn& c) { return c.Recv(base::Ctx{}.WithTimeout(kPatience)); };
  for (auto& c : clients) {
    auto ready = recv(c);
    ASSERT_TRUE(ready && ready->Ready);
  }
  auto subjects = bus.Subjects();  // subscribed on two workers, in either order
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"a.>", "b"}));
  // A later wait on the subject joins the live subscription and is ready at once.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  std::promise<void> added;
  // Connections are added on the loop's thread; a wait request through a socket goes the same way.
  (*loop)->Post([&] {
    (*loop)->AddWait(fds[0], shared_bus, "a.>");
    added.set_value();
  });
  added.get_future().wait();
  clients.push_back(std::move(*ipc::Conn::NewConn(fds[1])));
  auto late = recv(clients[3]);
  ASSERT_TRUE(late && late->Ready);
  EXPECT_EQ(bus.Subjects().size(), 2u);

  // The bus hands every message to each of its two subscriptions; each wait has it once, in order.
  for (const char* s : {"a.1", "a.2", "a.3"}) bus.Deliver(msg(s));
  for (auto& c : clients) {
    for (const char* s : {"a.1", "a.2", "a.3"}) {
      auto e = recv(c);
      ASSERT_TRUE(e && e->Event);
      EXPECT_EQ(e->Event->Subject, s);
    }
  }

  clients[0].Close();
  clients[3].Close();
  bus.Deliver(msg("a.4"));  // still relayed to the one left
  auto left = recv(clients[1]);
  ASSERT_TRUE(left && left->Event);
  EXPECT_EQ(left->Event->Subject, "a.4");
  EXPECT_EQ(bus.Live(), 2u);
  clients[1].Close();
  EXPECT_TRUE(bus.WaitLive(1));
  stop.request_stop();
  running.join();
  EXPECT_EQ(bus.Live(), 0u);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{});
}

// Plays the writer: writes the first record the buffer gives and tells its subject ("" when there is none).
std::string writeOne(EventBuffer& b) {
  const std::string_view pending = b.Pending();
  if (pending.empty()) return "";
  const std::string_view record = pending.substr(0, pending.find('\n') + 1);
  auto answer = ipc::DecodeResponse(record);
  b.Wrote(record.size());
  return answer && answer->Event ? answer->Event->Subject : "?";
}

TEST(EventBuffer, HoldsItsBytesThoughOneEventOfAnySizeFitsWhenEmpty) {
  auto event = [](std::string subject, size_t data, bus::HeaderMap header = {}) {
    ipc::Event e;
    e.Subject = std::move(subject);
    e.Data = std::string(data, 'x');
    e.Header = std::move(header);
    return e;
  };
  using Put = EventBuffer::Put;
  int wakes = 0;
  const std::function<void()> wake = [&] { wakes++; };
  EventBuffer b(10, 100);
  const auto with_header = event("h", 30, {{"Ab", {"cd", "ef"}}});  // 1 + 30 + 2 + 4
  EXPECT_EQ(EventBytes(with_header), 37u);
  EXPECT_EQ(b.TryPut(with_header, wake), Put::kQueued);  // the writer has not begun: nobody to wake
  EXPECT_EQ(b.TryPut(event("b", 42), wake), Put::kQueued);   // 80
  EXPECT_EQ(b.TryPut(event("c", 30), wake), Put::kDropped);  // 111 would not fit
  EXPECT_EQ(b.TryPut(event("d", 19), wake), Put::kQueued);   // exactly 100
  EXPECT_EQ(b.TryPut(event("e", 0), wake), Put::kDropped);
  b.Begin("");
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(writeOne(b), "h");
  EXPECT_EQ(b.TryPut(event("f", 36), wake), Put::kQueued);  // the room of what was written; the writer is awake
  for (const char* s : {"b", "d", "f"}) EXPECT_EQ(writeOne(b), s);
  EXPECT_EQ(writeOne(b), "");  // the writer now sleeps: the next put wakes it, once
  EXPECT_EQ(b.TryPut(event("big", 500), wake), Put::kWake);  // the buffer is empty: taken whatever its size
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(b.TryPut(event("g", 0), wake), Put::kDropped);
  // Once the writer has come to the record, it counts no more, though it is not written yet.
  const std::string_view big = b.Pending();
  EXPECT_EQ(b.TryPut(event("g", 0), wake), Put::kQueued);
  b.Wrote(big.size());
  EXPECT_EQ(writeOne(b), "g");
  EXPECT_EQ(wakes, 1);
  b.End();
  EXPECT_EQ(b.TryPut(event("late", 0), wake), Put::kEnded);
  EXPECT_EQ(writeOne(b), "");
}

// An event with another right behind it (bus::Msg::More) leaves an idle writer for the last of the run to
// wake, unless the run fills half the room; a put that is dropped wakes it for what the run left.
TEST(EventBuffer, ARunOfEventsWakesTheWriterOnceAtItsEnd) {
  using Put = EventBuffer::Put;
  auto event = [](size_t data) {
    ipc::Event e;
    e.Subject = "s";
    e.Data = std::string(data, 'x');
    return e;
  };
  auto put = [&](EventBuffer& b, size_t data, bool more, const std::function<void()>& wake) {
    std::string record;
    ipc::AppendEventLine(record, event(data));
    return b.TryPut(record, EventBytes(event(data)), wake, more);
  };
  int wakes = 0;
  const std::function<void()> wake = [&] { wakes++; };
  {
    EventBuffer b(10, kWaitQueueBytes);
    b.Begin("");
    EXPECT_EQ(writeOne(b), "");  // idle
    EXPECT_EQ(put(b, 1, true, wake), Put::kQueued);
    EXPECT_EQ(put(b, 1, true, wake), Put::kQueued);
    EXPECT_EQ(wakes, 0);
    EXPECT_EQ(put(b, 1, false, wake), Put::kWake);
    EXPECT_EQ(wakes, 1);
    for (int i = 0; i < 3; i++) EXPECT_EQ(writeOne(b), "s") << i;
    EXPECT_EQ(writeOne(b), "");
  }
  {
    wakes = 0;
    EventBuffer b(4, kWaitQueueBytes);
    b.Begin("");
    EXPECT_EQ(writeOne(b), "");
    EXPECT_EQ(put(b, 1, true, wake), Put::kQueued);
    EXPECT_EQ(put(b, 1, true, wake), Put::kWake);  // half the room: woken without waiting for the end
    EXPECT_EQ(wakes, 1);
  }
  {
    wakes = 0;
    EventBuffer b(10, 100);
    b.Begin("");
    EXPECT_EQ(writeOne(b), "");
    EXPECT_EQ(put(b, 10, true, wake), Put::kQueued);
    EXPECT_EQ(put(b, 95, false, wake), Put::kDropped);  // the last of the run does not fit
    EXPECT_EQ(wakes, 1);                                 // but what came before it is written
    EXPECT_EQ(writeOne(b), "s");
    EXPECT_EQ(writeOne(b), "");
  }
  {
    // With a socket and the writer idle, the put that ends a run writes the whole run to the socket, in
    // order, however long after the run the last of it comes; the writer is not woken.
    wakes = 0;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EventBuffer b(10, kWaitQueueBytes);
    b.Begin("", fds[0]);
    EXPECT_EQ(writeOne(b), "");
    EXPECT_EQ(put(b, 1, true, wake), Put::kQueued);
    char got[1024];
    EXPECT_EQ(::recv(fds[1], got, sizeof got, MSG_DONTWAIT), -1) << "the socket got an event before its run ended";
    std::this_thread::sleep_for(EventBuffer::kDirectGap * 2);  // long enough for a put to be sent at once
    EXPECT_EQ(put(b, 2, false, wake), Put::kSent);
    EXPECT_EQ(wakes, 0);
    const auto n = ::recv(fds[1], got, sizeof got, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    const std::string_view sent(got, static_cast<size_t>(n));
    // "x" (eA==) first, then "xx" (eHg=), and nothing else.
    ASSERT_NE(sent.find("\"eHg=\""), std::string_view::npos) << sent;
    EXPECT_LT(sent.find("\"eA==\""), sent.find("\"eHg=\"")) << sent;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), 2) << sent;
    EXPECT_EQ(b.Pending(), "");
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// A run the socket takes only in part: the writer is woken for the rest, which it writes from the first byte
// the socket did not take, and the room counts only the records the socket has not come to.
TEST(EventBuffer, ARunTheSocketTakesInPartLeavesTheRestToTheWriterInOrder) {
  using Put = EventBuffer::Put;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int small = 4096;  // the kernel makes its own least room of it
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  constexpr size_t kEvents = 100;
  EventBuffer b(kEvents + 1, kWaitQueueBytes);
  b.Begin("", fds[0]);
  EXPECT_EQ(b.Pending(), "");
  int wakes = 0;
  const std::function<void()> wake = [&] { wakes++; };
  std::string all;
  for (size_t i = 0; i < kEvents; i++) {
    ipc::Event e;
    e.Subject = "s." + std::to_string(i);
    e.Data = std::string(1000, 'x');
    std::string record;
    ipc::AppendEventLine(record, e);
    all += record;
    // Each put but the last says another follows; the run fills half the room on the way.
    const auto put = b.TryPut(record, EventBytes(e), wake, i + 1 < kEvents);
    ASSERT_NE(put, Put::kDropped) << i;
    ASSERT_NE(put, Put::kSent) << i << ": the socket took more than its room";
  }
  EXPECT_EQ(wakes, 1);
  std::string got;
  char buf[64 << 10];
  for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, static_cast<size_t>(n));
  ASSERT_FALSE(got.empty());
  ASSERT_LT(got.size(), all.size());
  // The records the socket did not come to hold room; then one more fits, and a further one does not.
  const size_t untouched =
      static_cast<size_t>(std::count(all.begin() + static_cast<std::ptrdiff_t>(got.size()), all.end(), '\n')) - 1;
  ipc::Event more;
  more.Subject = "s.more";
  for (size_t i = untouched; i < kEvents + 1; i++) ASSERT_EQ(b.TryPut(more, wake), Put::kQueued) << i;
  EXPECT_EQ(b.TryPut(more, wake), Put::kDropped);
  for (std::string_view p = b.Pending(); !p.empty(); p = b.Pending()) {
    got += p;
    b.Wrote(p.size());
  }
  std::string want = all;
  std::string more_record;
  ipc::AppendEventLine(more_record, more);
  for (size_t i = untouched; i < kEvents + 1; i++) want += more_record;
  EXPECT_EQ(got, want);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EventBuffer, HoldsItsCapacityInOrderBehindTheFirstRecord) {
  EventBuffer b(3, kWaitQueueBytes);
  const std::function<void()> wake = [] {};
  for (int i = 0; i < 5; i++) {
    ipc::Event e;
    e.Subject = std::to_string(i);
    EXPECT_EQ(b.TryPut(e, wake) == EventBuffer::Put::kQueued, i < 3) << i;
  }
  b.Begin("{\"ok\":true,\"ready\":true}\n");
  EXPECT_EQ(b.Pending(), "{\"ok\":true,\"ready\":true}\n");
  b.Wrote(b.Pending().size());
  EXPECT_EQ(writeOne(b), "0");
  ipc::Event again;
  again.Subject = "5";
  EXPECT_EQ(b.TryPut(again, wake), EventBuffer::Put::kQueued);
  for (const char* s : {"1", "2", "5", ""}) EXPECT_EQ(writeOne(b), s);
}

}  // namespace
}  // namespace mervok::daemon
