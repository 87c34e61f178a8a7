/*
 * Checks how relayed events are printed, first as plain functions and then through the whole
 * command. The function tests hold eventLine to literal text and then use it, with
 * ipc::DecodeResponse, as the reference for RecordPrinter, whose scanning path must give the same
 * bytes. The WaitTest cases go through run against a FakeDaemon, a thread on a Unix socket that
 * plays scripted answers, and look at exit status and both output streams. What a script's thread
 * records for the test is read only after Finish has joined that thread.
 */
#include "cli/wait.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace mervok::cli {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Every event gets the same receipt time, 1714548600.25 s at offset 7200, which prints as
// 2024-05-01T09:30:00.25+02:00. The expected strings below spell that out, so changing it here
// breaks them.
ipc::Event event(std::string subject, std::string data) {
  ipc::Event e;
  e.Subject = std::move(subject);
  e.Data = std::move(data);
  e.Time = text::Time{text::TimePoint{} + 1714548600s + 250ms, 7200};
  return e;
}

TEST(EventLine, MembersInOrderAndLeftOutWhenEmpty) {
  auto full = event("acme.x", "{\"a\": 1}");
  full.Reply = "_INBOX.r1";
  // Given out of order on purpose: the line must list A, a, b, since upper case letters have the
  // lower byte values.
  full.Header = {{"b", {"2"}}, {"A", {"1", "x y"}}, {"a", {"3"}}};
  auto bare = event("acme.y", "");
  // Offset 0 prints as Z, and a whole second prints without a fraction: 07:30:00Z.
  bare.Time = text::Time{text::TimePoint{} + 1714548600s, 0};
  struct Case {
    ipc::Event in;
    std::string want;
  };
  // The payload decides the form of data: " 42 " is JSON and prints as the number 42, while hello
  // is not and prints quoted. The literal with \xff is split because a following b would be read
  // as another hex digit of the escape.
  const Case cases[] = {
      {full,
       R"({"subject":"acme.x","reply":"_INBOX.r1","header":{"A":["1","x y"],"a":["3"],"b":["2"]},)"
       R"("data":{"a":1},"time":"2024-05-01T09:30:00.25+02:00"})"},
      {bare, R"({"subject":"acme.y","data":"","time":"2024-05-01T07:30:00Z"})"},
      {event("s", "hello"), R"({"subject":"s","data":"hello","time":"2024-05-01T09:30:00.25+02:00"})"},
      {event("s", "a\xff" "b\n<&>"),
       "{\"subject\":\"s\",\"data\":\"a\xef\xbf\xbd" "b\\n\\u003c\\u0026\\u003e\",\"time\":\"2024-05-01T09:30:00.25+02:00\"}"},
      {event("s", " 42 "), R"({"subject":"s","data":42,"time":"2024-05-01T09:30:00.25+02:00"})"},
      {event("s", "\"x\""), R"({"subject":"s","data":"x","time":"2024-05-01T09:30:00.25+02:00"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(eventLine(c.in), c.want);
    // Comparing text alone would accept a wrong expectation; parsing shows that the line is JSON
    // even for a payload with invalid UTF-8.
    EXPECT_TRUE(json::Parse(eventLine(c.in)).has_value());
  }
}

// Encodes each event with ipc::AppendEventLine and requires the printed record to equal eventLine
// of the event it came from, whether the record was scanned in place or decoded.
TEST(RecordOutput, EveryRecordPrintsAsItsDecodedEvent) {
  auto with = [](ipc::Event e, std::string reply, std::map<std::string, std::vector<std::string>> header = {}) {
    e.Reply = std::move(reply);
    e.Header = std::move(header);
    return e;
  };
  // The one event with a header cannot be scanned, as AppendScanned expects data or reply right
  // after the subject, so it covers the decoder. The others vary what needs quoting: NUL bytes,
  // invalid UTF-8, quotes, backslashes, and an empty and a large payload. The binary payload
  // passes its length, 9, because it contains NULs.
  const ipc::Event events[] = {
      event("acme.x", "{\"a\": [1, 2.50, \"\\u00e9\"]}"),
      event("acme.y", ""),
      event("s", std::string("\0\xff\\\0 bin\n", 9)),
      event("s", "<&> plain text"),
      with(event("acme.r", "1"), "_INBOX.r1"),
      with(event("h", "x"), "", {{"b", {"2"}}, {"A", {"1", "x y", "<\n>"}}}),
      event("ünï.cödé.日本", "héllo"),
      with(event("bad.\xff.utf8", "\xc3"), "\x80\xe2\x80\xa8"),
      event("q\"uote\\d", "\"str\""),
      event("big", std::string(200000, 'z')),
  };
  for (const auto& e : events) {
    SCOPED_TRACE(e.Subject);
    std::string record;
    ipc::AppendEventLine(record, e);
    record.pop_back();  // the line feed
    for (bool raw : {false, true}) {
      // Starts non-empty so that a printer that overwrites instead of appending is caught.
      std::string out = "before\n";
      auto printed = appendRecordOutput(out, record, raw);
      ASSERT_TRUE(printed) << printed.error().message();
      EXPECT_TRUE(*printed);
      EXPECT_EQ(out, "before\n" + (raw ? e.Data : eventLine(e)) + "\n");
    }
  }

  // Records written otherwise are read by the decoder and print the same.
  const auto e = with(event("acme.z", "{\"k\":1}"), "r");
  const std::string want = eventLine(e) + "\n";
  // Each record misses the scanned form in its own way: event before ok, other key case with an
  // escaped z and an extra member, and a space after the closing braces. The base64 text decodes
  // to {"k":1}.
  for (const std::string record : {
           R"({"event":{"subject":"acme.z","reply":"r","data":"eyJrIjoxfQ==","time":"2024-05-01T09:30:00.250+02:00"},"ok":true})",
           R"({"OK":true,"Event":{"Subject":"acme.\u007a","Reply":"r","Data":"eyJrIjoxfQ==","Time":"2024-05-01T07:30:00.25Z","x":1}})",
           R"({"ok":true,"event":{"subject":"acme.z","reply":"r","data":"eyJrIjoxfQ==","time":"2024-05-01T09:30:00.25+02:00"}} )",
       }) {
    SCOPED_TRACE(record);
    std::string out;
    auto printed = appendRecordOutput(out, record, false);
    ASSERT_TRUE(printed) << printed.error().message();
    // Only the second record carries its time in UTC. It is the same instant as 09:30 at +02:00,
    // so the expected event differs in its offset alone.
    if (record.find("07:30") != std::string::npos) {
      auto utc = e;
      utc.Time.Offset = 0;
      EXPECT_EQ(out, eventLine(utc) + "\n");
    } else {
      EXPECT_EQ(out, want);
    }
  }

  // Shared by the three calls below, none of which may append: an answer without an event gives
  // false, while a refusal and undecodable data are errors.
  std::string out;
  auto nothing = appendRecordOutput(out, R"({"ok":true,"ready":true})", false);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  auto refused = appendRecordOutput(out, R"({"ok":false,"error":"gone"})", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "gone");
  EXPECT_TRUE(refused.error().Is(ipc::ErrRefused));
  EXPECT_FALSE(appendRecordOutput(out, R"({"ok":true,"event":{"subject":"s","data":"%%%","time":"x"}})", false));
  EXPECT_EQ(out, "");
}

TEST(RecordPrinter, AStreamPrintsAsEachRecordAlone) {
  // One printer for all, in this order: what it keeps from one record must not change the next one's output.
  auto at = [](std::chrono::nanoseconds since, int offset) {
    auto e = event("acme.t", "{\"n\": 1}");
    e.Time = text::Time{text::TimePoint{} + 1714548600s + since, offset};
    return e;
  };
  std::vector<std::string> records;
  // The order matters, as the printer keeps the form of the last time. Fractions change within one
  // second, then the second changes, then the offset changes while the second stays, so a stale
  // part carried over would show up in the next line.
  for (const auto& e : {at(250ms, 7200), at(123456789ns, 7200), at(0ns, 7200), at(999ms, 7200), at(1s, 7200),
                        at(1s, 0), at(1s + 5ns, 0), at(1s + 5ns, -3600), at(1s, -3600)}) {
    records.emplace_back();
    ipc::AppendEventLine(records.back(), e);
    records.back().pop_back();
  }
  // Times written otherwise than the daemon writes them, in a second already seen.
  const std::string tail = R"(","time":")";
  const std::string head = R"({"ok":true,"event":{"subject":"acme.t","data":")" + json::Base64("{\"n\": 1}") + tail;
  // Variants such as a trailing zero in the fraction, lower case t and z, ten fraction digits and
  // +00:00. No literal output is given; the decoder's reading of each record sets what is
  // expected.
  for (const char* time : {"2024-05-01T09:30:01.50+02:00", "2024-05-01t09:30:01.5+02:00", "2024-05-01T07:30:01Z",
                           "2024-05-01T07:30:01.5z", "2024-05-01T07:30:01.1234567891Z", "2024-05-01T07:30:01+00:00",
                           "2024-05-01T07:30:01.7Z"}) {
    records.push_back(head + time + "\"}}");
  }
  for (bool raw : {false, true}) {
    // Lives across all records of one mode; a printer made inside the inner loop would have no
    // earlier time to reuse and the test would prove nothing.
    RecordPrinter printer(raw);
    for (const auto& record : records) {
      SCOPED_TRACE(record);
      auto decoded = ipc::DecodeResponse(record);
      ASSERT_TRUE(decoded && decoded->Event);
      std::string out = "before\n";
      auto printed = printer.Append(out, record);
      ASSERT_TRUE(printed) << printed.error().message();
      EXPECT_EQ(out, "before\n" + (raw ? decoded->Event->Data : eventLine(*decoded->Event)) + "\n");
    }
  }

  // Lines that are not exactly one such record are left to the decoder, with nothing printed.
  RecordPrinter printer(false);
  const std::string good = records[0];
  // The first five lines damage the end of a good record: an added space, carriage return, brace
  // or second record, or a brace cut off. The last three have a fraction without digits, month 13,
  // and a stray x after a complete record.
  for (const std::string& line : {good + " ", good + "\r", good + "}", good.substr(0, good.size() - 1),
                                 good + R"({"ok":true})", head + "2024-05-01T09:30:01.+02:00\"}}",
                                 head + "2024-13-01T09:30:01Z\"}}", head + "2024-05-01T09:30:01Z\"}}x"}) {
    SCOPED_TRACE(line);
    std::string out = "before\n";
    EXPECT_FALSE(printer.AppendScanned(out, line));
    EXPECT_EQ(out, "before\n");
  }
}

TEST(RecordPrinter, ARecordThatDoesNotScanLeavesTheOutputAsItWas) {
  // Failures found before anything is written and after the line is half written, printed raw and not.
  const std::string head = R"({"ok":true,"event":{"subject":"acme.t","data":")";
  const std::string good_time = R"(","time":"2024-05-01T07:30:01Z"}})";
  // The first three fail in the base64 text, the last two in the time, at second 61 and at a space
  // in place of T. Without raw, a bad time is found when the line is already in the output up to
  // that member, so it must be cut back; with raw, the payload is decoded straight into the
  // output, so a failed decoding must leave nothing behind.
  const std::string lines[] = {
      head + "Zg" + good_time,                                   // no padding
      head + "Zm9vZm9vZm9vZm9v\\u0041" + good_time,              // an escape in the base64 text
      head + json::Base64(std::string(200, 'a')) + "=" + good_time,  // "=" after whole quanta
      head + json::Base64("{\"n\": 1}") + R"(","time":"2024-05-01T07:30:61Z"}})",
      head + json::Base64("not json") + R"(","time":"2024-05-01 07:30:01Z"}})",
  };
  for (bool raw : {false, true}) {
    RecordPrinter printer(raw);
    for (const auto& line : lines) {
      SCOPED_TRACE(line);
      std::string out = "before\n";
      EXPECT_FALSE(printer.AppendScanned(out, line));
      EXPECT_EQ(out, "before\n");
    }
  }
}

// An Env over string streams; its socket is MERVOK_SOCKET in a directory of its own.
struct WaitTest : ::testing::Test {
  // Declared first because the initializers of socket_ and env_ below read its path.
  testutil::TempDir dir_;
  std::istringstream in_;
  std::ostringstream out_, err_;
  std::string socket_ = (dir_.path() / "d.sock").string();
  Env env_{
      .Stdin = in_,
      .Stdout = out_,
      .Stderr = err_,
      .Paths = {(dir_.path() / "cfg").string(), (dir_.path() / "state").string(), (dir_.path() / "run").string()},
      .OpenBrowser = [](const std::string&) { return base::Ok(); },
      .Getenv = [this](std::string_view name) { return name == "MERVOK_SOCKET" ? socket_ : std::string(); },
  };

  // Returns the exit status. Unlike a fresh fixture, a second call finds the earlier output still
  // in out_ and err_, so tests that loop clear both themselves.
  int wait(const Args& args, std::stop_token token = {}) {
    Args all = {"wait"};
    all.insert(all.end(), args.begin(), args.end());
    return run(token, all, env_);
  }
};

// A daemon stand-in: listens on the socket, accepts one connection, reads its request and plays `script` on
// it; the connection closes when the script returns.
class FakeDaemon {
 public:
  using Script = std::function<void(ipc::Conn&)>;
  // Binds and listens on the caller's thread, so a client may connect as soon as the constructor
  // returns, even if the thread has not reached accept yet.
  FakeDaemon(const std::string& path, Script script) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed above, which supplies the terminating NUL as long as the path is
    // shorter than sun_path.
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // Started last, once the socket is listening. The thread holds this, so the object has to stay
    // where it is until Finish has joined.
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto conn = ipc::Conn::NewConn(fd);
      if (!conn) return;
      auto req = conn->RecvRequest();
      if (!req) return;
      request_ = *req;
      script(*conn);
    });
  }
  ~FakeDaemon() { Finish(); }
  // Waits for the script to end; the request it read, if any.
  std::optional<ipc::Request> Finish() {
    // Makes a second call harmless: a test may call Finish and the destructor calls it again, but
    // the socket is closed once, and only after the thread that accepts on it has ended.
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that never got a connection
      thread_.join();
      ::close(fd_);
    }
    return request_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::optional<ipc::Request> request_;  // written by the thread, read after the join
};

// Has neither an event nor the ready mark; in the middle of a relay the command skips such an
// answer.
ipc::Response ok() {
  ipc::Response r;
  r.OK = true;
  return r;
}
ipc::Response ready() {
  auto r = ok();
  r.Ready = true;
  return r;
}
ipc::Response carrying(ipc::Event e) {
  auto r = ok();
  r.Event = std::move(e);
  return r;
}
ipc::Response refusal(std::string message) { return ipc::Failure(base::Error(std::move(message))); }

// Whether the client closes its end soon: the end of the stream, or a reset when it left answers unread.
bool clientEnds(ipc::Conn& conn) {
  // Any outcome but the deadline counts as an end, so a reset passes as well as an orderly close,
  // and a client that stays connected fails after 10 s.
  auto r = conn.DiscardUntilEnd(base::Ctx{}.WithTimeout(10s));
  return r || !r.error().Is(base::ErrDeadlineExceeded);
}

// Writes the answers in one write, so that a command that ends at one of them (a refusal) does not find the
// rest still being written to its closed connection.
void sendAll(ipc::Conn& conn, const std::vector<ipc::Response>& answers) {
  std::string lines;
  for (const auto& a : answers) lines += json::Marshal(ipc::ToJSON(a)) + "\n";
  // MSG_NOSIGNAL turns a connection the client has closed into an error return; without it SIGPIPE
  // would end the whole test process.
  ASSERT_EQ(::send(conn.Raw(), lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()))
      << std::strerror(errno);
}

// No FakeDaemon is made, so the socket file does not exist and connecting fails with ENOENT.
TEST_F(WaitTest, WithoutADaemonSaysItIsNotRunning) {
  EXPECT_EQ(wait({"--subject", "a.b"}), 1);
  EXPECT_EQ(err_.str(), "mervok wait: " + std::string(ipc::ErrNotRunning.Text) + " (dial unix " + socket_ +
                            ": connect: " + std::strerror(ENOENT) + ")\n");
}

TEST_F(WaitTest, ARefusalIsTheDaemonsMessage) {
  FakeDaemon daemon(socket_, [](ipc::Conn& c) {
    sendAll(c, {refusal("nats is not connected (see `mervok status`)")});
  });
  // The refusal comes in place of the ready answer, and its text is printed without the "daemon: "
  // that failures during the relay get.
  EXPECT_EQ(wait({"--subject", "acme.>"}), 1);
  EXPECT_EQ(err_.str(), "mervok wait: nats is not connected (see `mervok status`)\n");
  ipc::Request want;
  want.Op = "wait";
  want.Wait = ipc::WaitRequest{"acme.>"};
  EXPECT_EQ(daemon.Finish(), want);
}

TEST_F(WaitTest, OncePrintsTheFirstEventOnlyAndEndsTheConnection) {
  // Declared before the daemon, here and below, because the script writes it by reference: the
  // daemon is destroyed first and joins its thread while the variable still exists.
  bool client_ended = false;
  FakeDaemon daemon(socket_, [&](ipc::Conn& c) {
    sendAll(c, {ready(), carrying(event("acme.a", "{ \"n\": 1 }"))});
    // The client may already have closed after the first event, so this send may fail; it must not be printed.
    (void)c.Send(carrying(event("acme.b", "2")));
    client_ended = clientEnds(c);
  });
  EXPECT_EQ(wait({"--subject", "acme.>", "--once"}), 0);
  EXPECT_EQ(out_.str(), R"({"subject":"acme.a","data":{"n":1},"time":"2024-05-01T09:30:00.25+02:00"})"
                        "\n");
  EXPECT_EQ(err_.str(), "");
  daemon.Finish();
  EXPECT_TRUE(client_ended);
}

TEST_F(WaitTest, RelaysUntilTheDaemonGoesAway) {
  // The daemon's end of the stream, a failure answer in the middle of the relay, and answers without an event
  // (skipped) on the way.
  struct Case {
    std::vector<ipc::Response> after_ready;
    std::string err;
  };
  // In the first case the answer without an event is passed over and the script's return ends the
  // stream, giving EOF. In the second the refusal ends the command, so a.2 is not printed although
  // it was sent in the same write.
  const Case cases[] = {
      {{carrying(event("a.1", "x")), ok(), carrying(event("a.2", "[ ]"))}, "mervok wait: daemon: EOF\n"},
      {{carrying(event("a.1", "x")), refusal("gone"), carrying(event("a.2", "[ ]"))},
       "mervok wait: daemon: gone\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    out_.str("");
    err_.str("");
    FakeDaemon daemon(socket_, [&](ipc::Conn& conn) {
      sendAll(conn, {ready()});
      sendAll(conn, c.after_ready);
    });
    EXPECT_EQ(wait({"--subject", "a.*"}), 1);
    const bool refused = !c.after_ready[1].OK;
    EXPECT_EQ(out_.str(), std::string(R"({"subject":"a.1","data":"x","time":"2024-05-01T09:30:00.25+02:00"})") +
                              "\n" +
                              (refused ? "" : R"({"subject":"a.2","data":[],"time":"2024-05-01T09:30:00.25+02:00"})"
                                              "\n"));
    EXPECT_EQ(err_.str(), c.err);
    daemon.Finish();
    // Closing a Unix socket leaves its file in place, and the next round's bind would fail on it.
    std::filesystem::remove(socket_);
  }
}

TEST_F(WaitTest, RawPrintsThePayloadBytesAndANewline) {
  FakeDaemon daemon(socket_, [](ipc::Conn& c) {
    sendAll(c, {ready(), carrying(event("a", "line\n")), carrying(event("a", "")),
                carrying(event("a", "{\"a\": 1}\xff"))});
  });
  EXPECT_EQ(wait({"--subject", "a", "--raw"}), 1);
  // The newline is added whatever the payload ends with: "line\n" gives two line feeds and the
  // empty payload gives one, hence three in a row. The JSON payload keeps its space and its
  // invalid byte.
  EXPECT_EQ(out_.str(), "line\n\n\n{\"a\": 1}\xff\n");
}

TEST_F(WaitTest, TimeLimitCountsFromTheReadyAnswer) {
  base::Clock::time_point ready_sent;
  FakeDaemon daemon(socket_, [&](ipc::Conn& c) {
    base::SleepFor({}, 150ms);  // a slow subscription: longer than the limit itself
    // Taken before the answer is sent, so the command's limit can only start later and the 100ms
    // lower bound below holds on a slow machine too.
    ready_sent = base::Clock::now();
    sendAll(c, {ready()});
    // Keeps the connection open until the client gives up; returning at once would end the stream
    // and the status would be 1 instead of 124.
    ASSERT_TRUE(c.DiscardUntilEnd());
  });
  EXPECT_EQ(wait({"--subject", "a.b", "--timeout", "100ms"}), 124);
  const auto ended = base::Clock::now();
  daemon.Finish();
  EXPECT_GE(ended - ready_sent, 100ms);
  EXPECT_EQ(err_.str(), "mervok wait: no event on a.b within 100ms\n");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(WaitTest, ZeroOrNegativeTimeLimitMeansNone) {
  for (const std::string limit : {"0", "0s", "-1s"}) {
    SCOPED_TRACE(limit);
    out_.str("");
    err_.str("");
    FakeDaemon daemon(socket_, [](ipc::Conn& c) { sendAll(c, {ready(), carrying(event("a.b", "1"))}); });
    // Status 1 with EOF shows that the command read on until the stream ended; a limit taken
    // literally would have expired at once with 124.
    EXPECT_EQ(wait({"--subject", "a.b", "--timeout", limit}), 1);
    EXPECT_EQ(out_.str(), R"({"subject":"a.b","data":1,"time":"2024-05-01T09:30:00.25+02:00"})"
                          "\n");
    EXPECT_EQ(err_.str(), "mervok wait: daemon: EOF\n");
    daemon.Finish();
    std::filesystem::remove(socket_);
  }
}

TEST_F(WaitTest, AStopEndsQuietlyAndClosesTheConnection) {
  // The signal comes while the command waits for an event, or already while it waits for the ready answer.
  for (const bool before_ready : {false, true}) {
    SCOPED_TRACE(before_ready);
    out_.str("");
    err_.str("");
    std::stop_source stop;
    bool client_ended = false;
    FakeDaemon daemon(socket_, [&](ipc::Conn& c) {
      if (!before_ready) sendAll(c, {ready()});
      stop.request_stop();
      client_ended = clientEnds(c);
    });
    // The hour's limit is there to show that a stop gives status 0 and no message even when a
    // timeout is set.
    EXPECT_EQ(wait({"--subject", "a.b", "--timeout", "1h"}, stop.get_token()), 0);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "");
    daemon.Finish();
    EXPECT_TRUE(client_ended);
    std::filesystem::remove(socket_);
  }
}

TEST_F(WaitTest, AFailedWriteToStandardOutputIsTheFailure) {
  // A stream without a buffer is bad from the start and fails without setting errno, which selects
  // the general message rather than an errno text.
  std::ostream broken(nullptr);
  Env env{.Stdin = in_, .Stdout = broken, .Stderr = err_, .Paths = env_.Paths, .OpenBrowser = env_.OpenBrowser,
          .Getenv = env_.Getenv};
  FakeDaemon daemon(socket_, [](ipc::Conn& c) {
    sendAll(c, {ready(), carrying(event("a.b", "1"))});
    // Holds the connection open so that the failed write, and not the end of the stream, is what
    // ends the command.
    ASSERT_TRUE(c.DiscardUntilEnd());
  });
  EXPECT_EQ(run({}, {"wait", "--subject", "a.b"}, env), 1);
  EXPECT_EQ(err_.str(), "mervok wait: write: the output stream failed\n");
}

}  // namespace
}  // namespace mervok::cli
