/*
 * Runs Client against a server started for the test, a silent listener or ports where nothing
 * listens, and checks what a caller can observe: error texts and kinds, the order and thread of
 * callbacks, and behaviour after Close. A test builds a World, takes its options from OptionsFor,
 * adjusts them and connects; most then subscribe, flush, publish and flush again. Flush is the
 * barrier that makes the results exact: after Subscribe it ensures that the server knows the
 * subscription before anything is published, and after Publish it ensures that messages sent back
 * have reached their callbacks. Data shared between callbacks and the test body is guarded by a
 * mutex or an atomic, except where a test relies on Unsubscribe itself for the ordering.
 */
#include "bus/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "bus/testenv.h"
#include "spiffe/peer.h"

namespace mervok::bus {
namespace {

using namespace testenv;

// Client options for the usual world, with every event written into `log`.
ClientOptions OptionsFor(const World& w, std::string urls, const std::shared_ptr<Log>& log) {
  ClientOptions o;
  o.URLs = std::move(urls);
  o.Name = "conn-test";
  // Asks the holder on each call instead of capturing one certificate.
  o.TLS.Cert = [holder = w.Client]() -> base::Result<tlsutil::CertificatePtr> { return holder->Get(); };
  o.TLS.Check = spiffe::SPIFFEPeerCheck(*w.Roots, kServerID);
  // A short wait without jitter keeps tests quick and their timing predictable; the test of the
  // spacing sets both itself.
  o.Timing.ReconnectWait = 20ms;
  o.Timing.ReconnectJitter = 0ms;
  o.Timing.ConnectTimeout = 5s;
  // Each hook holds its own share of the log, so an event that fires late still has a log to write
  // to.
  o.Events.Connected = [log](const std::string& url) { log->Add("connected " + url); };
  o.Events.Reconnected = [log](const std::string& url) { log->Add("reconnected " + url); };
  o.Events.Disconnected = [log](const base::Error& e) { log->Add("disconnected " + e.message()); };
  o.Events.Error = [log](const std::string& subject, const base::Error& e) {
    log->Add("error " + subject + " " + e.message());
  };
  o.Events.AttemptFailed = [log](const std::string& url, const base::Error& e) {
    log->Add("attempt " + url + " " + e.message());
  };
  return o;
}

// Here dialling succeeds and the time runs out while waiting for the server's first line, which is
// why the expected text names the missing INFO. Retry is left at its default, and the failure
// comes back from Connect itself.
TEST(Client, FailsAnAttemptThatHearsNothingWithinTheConnectTimeOut) {
  World w;
  auto log = std::make_shared<Log>();
  SilentListener silent;
  ClientOptions o = OptionsFor(w, "tls://127.0.0.1:" + std::to_string(silent.Port), log);
  // Replaces the usual 5s, so that the test spends only a fraction of a second waiting.
  o.Timing.ConnectTimeout = 200ms;
  auto c = Client::Connect(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "bus: 127.0.0.1:" + std::to_string(silent.Port) + ": no INFO from the server: timed out");
  // The kind is checked apart from the text, because callers branch on the kind and should not
  // have to parse messages.
  EXPECT_TRUE(c.error().Is(ErrTimeout));
}

// The refusal has a kind of its own, ErrSecureRequired, which lets a caller tell a server that
// offers no TLS from a handshake that failed.
TEST(Client, RefusesAServerWithoutTLS) {
  World w;
  auto server = devkit::NatsServer::Start(w.Sub("plain"), "");
  ASSERT_TRUE(server) << server.error().message();
  auto log = std::make_shared<Log>();
  auto c = Client::Connect(OptionsFor(w, (*server)->URL(), log));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "bus: secure connection required: " + (*server)->HostPort() + " offers no TLS");
  EXPECT_TRUE(c.error().Is(ErrSecureRequired));
}

// The error from the Cert callback passes through two layers of wrapping. The text gains a prefix
// for the handshake and one for the client certificate, while Is must still find the original kind
// underneath.
TEST(Client, FailsTheHandshakeWhenTheCertificateCannotBeHad) {
  // Static storage lets the captureless lambda below refer to it.
  static constexpr base::ErrorKind kNoSVID{"identity: no entry ending in /cli yet"};
  World w;
  auto server = w.Start("s", w.Files());
  ASSERT_TRUE(server);
  auto log = std::make_shared<Log>();
  ClientOptions o = OptionsFor(w, server->URL(), log);
  o.TLS.Cert = []() -> base::Result<tlsutil::CertificatePtr> { return base::Error(kNoSVID); };
  auto c = Client::Connect(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "bus: tls handshake with " + server->HostPort() +
                ": client certificate: identity: no entry ending in /cli yet");
  EXPECT_TRUE(c.error().Is(kNoSVID));
}

TEST(Client, ReachesAServerByName) {
  World w;
  auto server = w.Start("s", w.Files());
  ASSERT_TRUE(server);
  auto log = std::make_shared<Log>();
  // "localhost" may name ::1 first, where nothing listens; the next address is tried.
  const std::string url = "tls://localhost:" + std::to_string(server->port());
  auto c = Client::Connect(OptionsFor(w, url, log));
  ASSERT_TRUE(c) << c.error().message();
  // The URL is reported as it was configured, with the name, not as the address that accepted the
  // connection.
  EXPECT_EQ((*c)->ConnectedURL(), url);
}

// Both ports refuse at once, so the times of the attempts show the client's own pacing. The wait
// counts per server: attempts 0 and 2 both go to `a` and must lie at least 80ms apart, while
// attempt 1 goes to `b` and may follow attempt 0 immediately.
TEST(Client, SpacesAttemptsOnOneServerByTheReconnectWait) {
  World w;
  auto log = std::make_shared<Log>();
  const std::string a = "tls://127.0.0.1:" + std::to_string(DeadPort());
  const std::string b = "tls://127.0.0.1:" + std::to_string(DeadPort());
  ClientOptions o = OptionsFor(w, a + "," + b, log);
  // With Retry set, Connect hands back a client although no server has answered yet, and the
  // attempts go on behind it.
  o.Retry = true;
  o.Timing.ReconnectWait = 80ms;
  // Jitter may only lengthen the wait: the check below still demands the full 80ms between
  // attempts on one server.
  o.Timing.ReconnectJitter = 40ms;
  std::vector<std::pair<std::string, Clock::time_point>> attempts;
  std::mutex mu;
  // Replaces the hook from OptionsFor, so it has to write the log entry itself; the wait further
  // down depends on those entries.
  o.Events.AttemptFailed = [&, log](const std::string& url, const base::Error& e) {
    {
      std::lock_guard l(mu);
      attempts.emplace_back(url, Clock::now());
    }
    log->Add("attempt " + url + " " + e.message());
  };
  auto c = Client::Connect(o);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(log->Wait([](const std::string&) { return true; }, 5));
  (*c)->Close();
  std::lock_guard l(mu);
  // Six attempts are three for each server, which gives four gaps to measure, at indices 2 to 5.
  ASSERT_GE(attempts.size(), 6u);
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(attempts[i].first, i % 2 == 0 ? a : b) << "the servers are tried in turn";
    // The first attempt on each server has no earlier one to be measured against.
    if (i >= 2) {
      EXPECT_GE(attempts[i].second - attempts[i - 2].second, 80ms) << "attempt " << i;
    }
  }
  // Shows that the ports really refused. Had the attempts timed out instead, the gaps would prove
  // nothing about the reconnect wait.
  EXPECT_NE(log->All()[0].find("Connection refused"), std::string::npos) << log->All()[0];
}

TEST(Client, DeliversInOrderAndEndsASubscriptionFromItsOwnCallback) {
  World w;
  auto server = w.Start("s", w.Files());
  ASSERT_TRUE(server);
  auto log = std::make_shared<Log>();
  // What the callbacks use outlives the client.
  Inbox seq;
  std::mutex mu;
  std::vector<std::string> seen;
  // Can be filled in only once Subscribe has returned, though the callback already refers to it.
  // Nothing is published on the subject before it is set, and the mutex makes the assignment
  // visible to the reader.
  Client::Unsubscriber stop_me;
  auto c = Client::Connect(OptionsFor(w, server->URL(), log));
  ASSERT_TRUE(c) << c.error().message();
  Client& client = **c;

  auto s1 = client.Subscribe("acme.seq", seq.Callback());
  ASSERT_TRUE(s1) << s1.error().message();
  EXPECT_TRUE(s1->Sent);

  auto s2 = client.Subscribe("acme.three", [&](Msg m) {
    std::lock_guard l(mu);
    seen.push_back(m.Data);
    // An unsubscribe called from the subscription's own callback must not wait for that callback
    // to return, or it would wait for itself for ever.
    if (seen.size() == 3) {
      EXPECT_TRUE(stop_me());
    }
  });
  ASSERT_TRUE(s2);
  {
    std::lock_guard l(mu);
    stop_me = s2->Unsubscribe;
  }
  ASSERT_TRUE(client.Flush(5s));
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(client.Publish("acme.seq", "", nullptr, std::to_string(i)));
    // Ten messages go to this subject but only three may be seen: the other seven would show up in
    // `seen` if delivery went on after the unsubscribe.
    if (i < 10) {
      ASSERT_TRUE(client.Publish("acme.three", "", nullptr, std::to_string(i)));
    }
  }
  ASSERT_TRUE(seq.WaitCount(kCount));
  ASSERT_TRUE(client.Flush(5s));
  const auto got = seq.All();
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i].Data, std::to_string(i));
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(Client, CallsEveryCallbackOnItsReaderInTheOrderMessagesArrive) {
  World w;
  auto server = w.Start("s", w.Files());
  ASSERT_TRUE(server);
  auto log = std::make_shared<Log>();
  struct Call {
    std::thread::id thread;
    char sub;
    int n;
  };
  std::mutex mu;
  std::vector<Call> calls;
  auto c = Client::Connect(OptionsFor(w, server->URL(), log));
  ASSERT_TRUE(c) << c.error().message();
  Client& client = **c;
  // Builds one callback per subscription. `sub` is copied because the parameter is gone once
  // `record` returns, whereas `mu` and `calls` live in the test body.
  auto record = [&](char sub) {
    return [&, sub](Msg m) {
      std::lock_guard l(mu);
      calls.push_back({std::this_thread::get_id(), sub, std::stoi(m.Data)});
    };
  };
  // Two subjects, and a wildcard that sees every message.
  const std::pair<const char*, char> subs[] = {{"acme.order.a", 'a'}, {"acme.order.b", 'b'}, {"acme.order.>", 'w'}};
  for (const auto& [subject, sub] : subs) {
    ASSERT_TRUE(client.Subscribe(subject, record(sub)));
  }
  ASSERT_TRUE(client.Flush(kPatience));
  constexpr int kCount = 3000;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(client.Publish(i % 2 == 0 ? "acme.order.a" : "acme.order.b", "", nullptr, std::to_string(i)));
  }
  // The server sends our messages back before the PONG, and the reader hands each over before reading on.
  ASSERT_TRUE(client.Flush(kPatience));
  std::lock_guard l(mu);
  // Each message matches one exact subject and the wildcard, so 3000 messages make 6000 calls.
  ASSERT_EQ(calls.size(), 2u * kCount);
  const std::thread::id reader = calls.front().thread;
  EXPECT_NE(reader, std::this_thread::get_id());
  std::map<char, std::vector<int>> by_sub;
  int last = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(calls[i].thread, reader) << "call " << i << " ran elsewhere";
    // Equal numbers are allowed, since a message reaches both its exact subscription and the
    // wildcard; a smaller number would mean that a later message was delivered first.
    ASSERT_GE(calls[i].n, last) << "call " << i << " overtook an earlier message";
    last = calls[i].n;
    by_sub[calls[i].sub].push_back(calls[i].n);
  }
  for (const char sub : {'a', 'b', 'w'}) {
    SCOPED_TRACE(sub);
    std::vector<int> want;
    for (int i = 0; i < kCount; ++i) {
      // Even numbers went to `a` and odd ones to `b`. For i = 3 and `b` both comparisons are
      // false, hence equal, and 3 is expected; for `a` they differ and it is left out.
      if (sub == 'w' || (i % 2 == 0) == (sub == 'a')) want.push_back(i);
    }
    EXPECT_EQ(by_sub[sub], want);
  }
}

// A message tells whether the reader already holds the next one for the same subscription (Msg::More):
// never wrongly, and never for the last message of a subscription's run.
TEST(Client, TellsWhenTheNextMessageForTheSameSubscriptionFollowsAtOnce) {
  World w;
  auto server = w.Start("s", w.Files());
  ASSERT_TRUE(server);
  auto log = std::make_shared<Log>();
  struct Call {
    char sub;
    bool more;
  };
  std::mutex mu;
  std::vector<Call> calls;
  auto c = Client::Connect(OptionsFor(w, server->URL(), log));
  ASSERT_TRUE(c) << c.error().message();
  Client& client = **c;
  for (const char sub : {'a', 'b'}) {
    ASSERT_TRUE(client.Subscribe(std::string("acme.more.") + sub, [&, sub](Msg m) {
      std::lock_guard l(mu);
      calls.push_back({sub, m.More});
    }));
  }
  ASSERT_TRUE(client.Flush(kPatience));
  // Runs on one subject with a single message on the other between them.
  constexpr int kRun = 500;
  for (int run = 0; run < 4; ++run) {
    for (int i = 0; i < kRun; ++i) ASSERT_TRUE(client.Publish("acme.more.a", "", nullptr, "x"));
    ASSERT_TRUE(client.Publish("acme.more.b", "", nullptr, "y"));
  }
  ASSERT_TRUE(client.Flush(kPatience));
  std::lock_guard l(mu);
  ASSERT_EQ(calls.size(), 4u * (kRun + 1));
  // At most 499 messages of each run of 500 can announce a follower, 1996 over four runs. The
  // demand at the end is far lower, because how the stream is cut into reads varies.
  int more = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // A message without the mark proves nothing either way: its follower may simply not have been
    // read yet.
    if (!calls[i].more) continue;
    more++;
    ASSERT_LT(i + 1, calls.size()) << "the last message said another follows";
    EXPECT_EQ(calls[i + 1].sub, calls[i].sub) << "message " << i << " said one for its subscription follows";
  }
  EXPECT_FALSE(calls.back().more);
  // The server sends what was published in one go in large writes: most of a run is read together.
  EXPECT_GT(more, kRun);
}

TEST(Client, EndsSubscriptionsFromInsideACallback) {
  // The callback on "acme.end.x" ends a subscription at its third message: its own or the other one.
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "its own" : "another");
    World w;
    auto server = w.Start("s", w.Files());
    ASSERT_TRUE(server);
    auto log = std::make_shared<Log>();
    std::mutex mu;
    std::vector<std::string> seen;
    Client::Unsubscriber target;
    // Carries the results out of the callback to be checked in the test body; an empty optional
    // there means that the callback never got to its third message.
    std::optional<base::Result<void>> ended, again;
    auto c = Client::Connect(OptionsFor(w, server->URL(), log));
    ASSERT_TRUE(c) << c.error().message();
    Client& client = **c;
    auto x = client.Subscribe("acme.end.x", [&](Msg m) {
      std::lock_guard l(mu);
      seen.push_back(m.Data);
      if (m.Data == "x2") {
        ended = target();
        // A second call must report that the subscription is gone instead of succeeding quietly.
        again = target();
      }
    });
    ASSERT_TRUE(x);
    auto y = client.Subscribe("acme.end.y", [&](Msg m) {
      std::lock_guard l(mu);
      seen.push_back(m.Data);
    });
    ASSERT_TRUE(y);
    {
      std::lock_guard l(mu);
      target = own ? x->Unsubscribe : y->Unsubscribe;
    }
    ASSERT_TRUE(client.Flush(kPatience));
    for (int i = 0; i < 5; ++i) {
      // Interleaves the subjects as x0, y0, x1, y1 and so on, which makes the position of the cut
      // visible in `seen`.
      for (const std::string s : {"x", "y"}) {
        ASSERT_TRUE(client.Publish("acme.end." + s, "", nullptr, s + std::to_string(i)));
      }
    }
    ASSERT_TRUE(client.Flush(kPatience));
    std::lock_guard l(mu);
    // When x ends itself, x3 and x4 are missing and y runs on. When x ends y, even y2 must be
    // missing: it was published right after x2 and may already have been read, so ending a
    // subscription has to cover messages that are waiting for delivery.
    const std::vector<std::string> want =
        own ? std::vector<std::string>{"x0", "y0", "x1", "y1", "x2", "y2", "y3", "y4"}
            : std::vector<std::string>{"x0", "y0", "x1", "y1", "x2", "x3", "x4"};
    EXPECT_EQ(seen, want);
    ASSERT_TRUE(ended && *ended) << (ended ? ended->error().message() : "not called");
    ASSERT_TRUE(again && !*again);
    EXPECT_TRUE(again->error().Is(ErrBadSubscription));
  }
}

TEST(Client, AnUnsubscribeThatReturnedLeavesNoCallbackRunning) {
  World w;
  auto server = w.Start("s", w.Files());
  ASSERT_TRUE(server);
  auto log = std::make_shared<Log>();
  auto c = Client::Connect(OptionsFor(w, server->URL(), log));
  ASSERT_TRUE(c) << c.error().message();
  Client& client = **c;
  // Each round ends a subscription while messages pour in for it. The callback touches memory that is
  // freed right after the unsubscribe, without a lock of its own: only the unsubscribe orders the two, so
  // a call after it shows as a data race or a use after free under the sanitizers.
  constexpr int kRounds = 20;
  constexpr int kStarted = 50;  // messages delivered before the unsubscribe
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto count = std::make_unique<int>(0);
    std::atomic<int> arrived{0};
    std::promise<void> started;
    auto sub = client.Subscribe("acme.race", [p = count.get(), &arrived, &started](Msg) {
      ++*p;
      // The sum equals kStarted for one message only, the 50th. This matters because setting a
      // promise twice throws.
      if (arrived.fetch_add(1) + 1 == kStarted) started.set_value();
    });
    ASSERT_TRUE(sub);
    ASSERT_TRUE(client.Flush(kPatience));
    // If an assertion leaves the round early, the jthread's destructor asks the loop to stop and
    // joins it.
    std::jthread publisher([&](std::stop_token stop) {
      while (!stop.stop_requested() && client.Publish("acme.race", "", nullptr, "m")) {
      }
    });
    ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
    ASSERT_TRUE(sub->Unsubscribe());
    // More than 50 may have arrived by now, as the publisher is still running, so the count is
    // taken here and only compared later.
    const int at_end = *count;
    EXPECT_GE(at_end, kStarted);
    publisher.request_stop();
    publisher.join();
    ASSERT_TRUE(client.Flush(kPatience));  // everything sent meanwhile has come back and been passed over
    EXPECT_EQ(*count, at_end);
    count.reset();
  }
}

TEST(Client, SendsABurstThatOutrunsTheLinkToTheEnd) {
  World w;
  auto server = w.Start("s", w.Files());
  ASSERT_TRUE(server);
  auto log = std::make_shared<Log>();
  auto publisher = Client::Connect(OptionsFor(w, server->URL(), log));
  ASSERT_TRUE(publisher) << publisher.error().message();
  // Three subscribers, so that the server reads the publisher more slowly than it publishes.
  constexpr int kSubscribers = 3;
  std::vector<std::unique_ptr<Client>> subscribers;
  // Atomic because three clients count into it, each from its own reader.
  std::atomic<int> got{0};
  for (int i = 0; i < kSubscribers; ++i) {
    auto s = Client::Connect(OptionsFor(w, server->URL(), log));
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->Subscribe("acme.burst", [&](Msg) { ++got; }));
    ASSERT_TRUE((*s)->Flush(kPatience));
    subscribers.push_back(std::move(*s));
  }
  // Each burst is queued faster than the link takes it, so part of it waits in the callers' queue until the
  // link has room; the link may then empty in one go, with no caller left to wake the client for what waits
  // behind it (the flush's PING last of all).
  constexpr int kRounds = 2, kBurst = 50000;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE((*publisher)->Publish("acme.burst", "", nullptr, "0123456789abcdef"));
    // The order matters. The publisher's flush shows that the server has taken the whole burst;
    // only then can a subscriber's flush show that its share of the burst came back ahead of the
    // PONG.
    ASSERT_TRUE((*publisher)->Flush(kPatience));
    for (auto& s : subscribers) ASSERT_TRUE(s->Flush(kPatience));
    // The counter is not reset between rounds: 150000 after the first, 300000 after the second.
    EXPECT_EQ(got, round * kBurst * kSubscribers);
  }
}

TEST(Client, ChecksWhatItPublishes) {
  World w;
  auto server = w.Start("s", w.Files());
  ASSERT_TRUE(server);
  auto log = std::make_shared<Log>();
  auto c = Client::Connect(OptionsFor(w, server->URL(), log));
  ASSERT_TRUE(c) << c.error().message();
  const HeaderMap bad_name = {{"A:B", {"v"}}};
  // Written out unchecked, this value would end its line and begin a second header named B.
  const HeaderMap bad_value = {{"A", {"x\r\nB: y"}}};
  struct Case {
    std::string subject, reply;
    const HeaderMap* header;
    std::string message;
    const base::ErrorKind* kind;
  };
  const Case cases[] = {
      {"acme x", "", nullptr, "bus: invalid subject \"acme x\"", &ErrInvalidSubject},
      {"acme.*", "", nullptr, "bus: invalid subject \"acme.*\"", &ErrInvalidSubject},
      {"acme.x", "r r", nullptr, "bus: invalid subject \"r r\"", &ErrInvalidSubject},
      {"acme.x", "", &bad_name, "bus: invalid header name \"A:B\"", &ErrInvalidHeader},
      {"acme.x", "", &bad_value, "bus: invalid header value \"x\\r\\nB: y\"", &ErrInvalidHeader},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    auto r = (*c)->Publish(k.subject, k.reply, k.header, "d");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.message);
    EXPECT_TRUE(r.error().Is(*k.kind));
  }
  EXPECT_TRUE((*c)->Connected()) << "nothing reached the server";
  EXPECT_EQ((*c)->ConnectedURL(), server->URL());

  auto sub = (*c)->Subscribe("acme.x", [](Msg) {});
  ASSERT_TRUE(sub);
  // A copy that outlives both the Close and the destruction of the client below.
  auto end = sub->Unsubscribe;
  (*c)->Close();
  EXPECT_EQ((*c)->ConnectedURL(), "");
  struct After {
    const char* what;
    base::Result<void> r;
  };
  After after[] = {
      {"publish", (*c)->Publish("acme.x", "", nullptr, "d")},
      {"flush", (*c)->Flush(1s)},
      {"unsubscribe", end()},
  };
  for (auto& a : after) {
    SCOPED_TRACE(a.what);
    ASSERT_FALSE(a.r);
    EXPECT_TRUE(a.r.error().Is(ErrClosed));
  }
  // With the client destroyed, the unsubscriber must notice that by itself and still answer
  // ErrClosed.
  c->reset();
  auto gone = end();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrClosed));
}

}  // namespace
}  // namespace mervok::bus
