/*
 * Checks how Conn cuts a byte stream into JSON records, keeps to size limits and ends blocked
 * calls, and how Dial and Call behave towards a daemon that is absent, busy, silent or answering.
 * The Conn tests join a Conn to a raw Peer over a socket pair, so they control the exact bytes
 * sent and the moment the stream ends. The Dial tests use real listening sockets in a temporary
 * directory, with OneShot serving a single connection on its own thread. Peer blocks when the
 * socket buffer is full, so large transfers run on a second thread that must be able to finish
 * before its test ends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "ipc/ipc.h"
#include "testutil/testutil.h"

namespace mervok::ipc {
namespace {

using namespace std::chrono_literals;
using base::Clock;

// A raw socket end for the other side of a Conn, written and read byte by byte as the test needs.
class Peer {
 public:
  // Takes ownership of the descriptor, which stays in blocking mode.
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { Close(); }
  void Write(std::string_view data) {
    while (!data.empty()) {
      // A send may take only part of the data, hence the loop. It blocks while the buffer is full
      // and nobody reads.
      const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `n` bytes have come or the stream ends.
  std::string Read(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // Asks for no more than is still missing, so bytes beyond `n` stay in the socket for a later
      // Read. With SIZE_MAX it reads until the stream ends.
      const auto got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Lets a test close early to signal the end of the stream; the destructor then finds nothing
    // left to close.
    fd_ = -1;
  }

 private:
  int fd_;
};

// The Peer sits behind a pointer so that the pair can be moved: a copied Peer would close the same
// descriptor twice.
struct Pair {
  Conn conn;
  std::unique_ptr<Peer> peer;
};

Pair makePair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto conn = Conn::NewConn(fds[0]);
  EXPECT_TRUE(conn);
  // Only the Conn's end was made non-blocking; the two ends of a socket pair have separate file
  // flags.
  return Pair{std::move(*conn), std::make_unique<Peer>(fds[1])};
}

// A listening unix socket at `path`, like the daemon's.
int listenAt(const std::string& path, int backlog = 16) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit sun_path with its closing NUL, which the zeroed `addr` provides.
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

TEST(Conn, SendWritesOneLinePerRecord) {
  auto [conn, peer] = makePair();
  // The subject holds a real line feed. It must go out escaped, so that the only raw line feeds in
  // the stream are those that end a record.
  ASSERT_TRUE(conn.Send(Request{"wait", {}, WaitRequest{"a\nb"}}));
  Response r;
  r.OK = true;
  r.Ready = true;
  ASSERT_TRUE(conn.Send(r));
  const std::string want = "{\"op\":\"wait\",\"wait\":{\"subject\":\"a\\nb\"}}\n{\"ok\":true,\"ready\":true}\n";
  // Asks for exactly the expected length: the Conn is still open, so waiting for more would block.
  EXPECT_EQ(peer->Read(want.size()), want);
}

TEST(Conn, ReadsConsecutiveValuesWhateverTheLineBreaks) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;  // written one after another
    std::vector<std::string> ops;     // read back in order
  };
  // The last case puts braces, an escaped quote and brackets inside strings, where they must not
  // count as structure: its first op is x}{"y and the next object follows with nothing in between.
  const Case cases[] = {
      {"one per line", {"{\"op\":\"status\"}\n{\"op\":\"reload\"}\n"}, {"status", "reload"}},
      {"no line feeds", {"{\"op\":\"a\"}{\"op\":\"b\"}"}, {"a", "b"}},
      {"whitespace around", {" \r\n\t{\"op\" :\n\"a\"}  \n\n {\"op\":\"b\"}"}, {"a", "b"}},
      {"byte by byte", {"{", "\"op\"", ":", "\"x}{\\\"y\"", "}", "{\"op\":\"[z]\"}"}, {"x}{\"y", "[z]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conn, peer] = makePair();
    for (const auto& chunk : c.chunks) peer->Write(chunk);
    for (const auto& op : c.ops) {
      // Each call must leave the read position right behind its value, or the next op in the list
      // would come out wrong.
      auto got = conn.RecvRequest();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Op, op);
    }
  }
}

TEST(Conn, BufferedLinesAreTakenWithoutReading) {
  auto [conn, peer] = makePair();
  // Between the first two values stand a line feed, a space, a carriage return and a tab, and an
  // empty line follows the second; BufferedLine has to skip them all. The fourth value has no line
  // feed.
  peer->Write("{\"op\":\"a\"}\n \r\t{\"op\":\"b\"}\n\n{\"op\":\"c\"}\n{\"op\":\"d\"}");
  auto first = conn.NextRecord({}, kMaxRequest);  // reads everything written
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "{\"op\":\"a\"}");
  EXPECT_EQ(conn.BufferedLine(9), std::nullopt);  // a line is never cut at the limit
  auto b = conn.BufferedLine(10);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "{\"op\":\"b\"}");
  EXPECT_EQ(conn.BufferedLine(10), b);  // nothing was taken yet
  // Taking the line moves the read position past it, so the next BufferedLine finds the following
  // record.
  conn.TakeLine(*b);
  auto c = conn.BufferedLine(kMaxRequest);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "{\"op\":\"c\"}");
  conn.TakeLine(*c);
  EXPECT_EQ(conn.BufferedLine(kMaxRequest), std::nullopt);  // the last value has no line feed
  // Reading by value goes on where the taken lines ended, so both ways share one position. The
  // object is complete at its closing brace and needs no line feed.
  auto d = conn.RecvRequest();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Op, "d");
  EXPECT_EQ(conn.BufferedLine(kMaxRequest), std::nullopt);
}

TEST(Conn, LargeValuesAcrossManyReads) {
  auto [conn, peer] = makePair();
  Response r;
  r.OK = true;
  // The text alone is 64 KiB, as much as the first read asks for, so with the JSON around it the
  // record needs at least two reads.
  r.Event = Event{"big", "", {}, std::string(64 << 10, 'x'), text::UTC(text::TimePoint{} + 1s)};
  // Written from a second thread, since the record may not fit the socket buffer. The thread is
  // declared after the pair and is therefore joined before the sockets close.
  std::jthread writer([&, &peer = peer] { peer->Write(json::Marshal(ToJSON(r)) + "\n"); });
  auto got = conn.Recv();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, r);
}

TEST(Conn, ReadFailures) {
  struct Case {
    std::string name, sent, want;
    const base::ErrorKind* kind;
  };
  // Both ends of stream carry the kind ErrEOF; the message alone tells an end between values from
  // one inside a value. The last three are cut out as values and fail later, in decoding or
  // parsing, so they have no kind to check. The number is complete only because the stream ends.
  const Case cases[] = {
      {"end before a value", "", "EOF", &ErrEOF},
      {"end after whitespace", " \n", "EOF", &ErrEOF},
      {"end inside an object", "{\"op\":\"sta", "unexpected EOF", &ErrEOF},
      {"end inside a string", "\"abc", "unexpected EOF", &ErrEOF},
      {"not an object", "\"status\"", "json: cannot unmarshal string into Request", nullptr},
      {"a number at the end", "42", "json: cannot unmarshal number 42 into Request", nullptr},
      {"a stray brace", "}", "json: parse error at line 1, column 1: syntax error while parsing value - "
                             "unexpected '}'; expected '[', '{', or a literal", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conn, peer] = makePair();
    peer->Write(c.sent);
    // The end of the stream must be visible to the reader, or the unfinished values would leave it
    // waiting for more.
    peer->Close();
    auto got = conn.RecvRequest();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    if (c.kind) {
      EXPECT_TRUE(got.error().Is(*c.kind));
    }
  }
}

// A request is small: past kMaxRequest it is refused, where a response of that size is read.
TEST(Conn, RefusesAValueLargerThanTheCap) {
  {
    auto [conn, peer] = makePair();
    std::jthread writer([&peer = peer] {
      // The string is never closed, so the refusal has to come while the value is still
      // incomplete: 7 bytes of opening plus kMaxRequest of text pass the limit.
      peer->Write("{\"op\":\"");
      peer->Write(std::string(kMaxRequest, 'x'));
    });
    auto got = conn.RecvRequest();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "message too large");
    EXPECT_TRUE(got.error().Is(ErrTooLarge));
    conn.Shutdown();  // let the writer finish
  }
  {
    auto [conn, peer] = makePair();
    std::jthread writer([&peer = peer] {
      // This record is larger than a request may be, yet Recv takes it; the second one goes past
      // kMaxMessage and is refused on the same connection.
      peer->Write("{\"ok\":true,\"error\":\"" + std::string(kMaxRequest, 'x') + "\"}\n");
      peer->Write("{\"ok\":true,\"error\":\"");
      peer->Write(std::string(kMaxMessage, 'x'));
    });
    auto got = conn.Recv();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Error.size(), kMaxRequest);
    got = conn.Recv();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrTooLarge));
    conn.Shutdown();
  }
}

// Members the request does not know are ignored, whatever their value; deep nesting is refused.
TEST(Conn, RequestsWithUnknownMembersAndDeepNesting) {
  struct Case {
    std::string sent, want_op, want_error;
  };
  // Numbers beyond the range of a double do not spoil a request that ignores them. In the last
  // case the arrays alone reach kMaxDepth, and the object around them adds the level that is too
  // many.
  const Case cases[] = {
      {R"({"op":"status","x":1e999})", "status", ""},
      {R"({"op":"status","x":[-1e999,{"y":123456789012345678901234567890}]})", "status", ""},
      {R"({"op":"status","x":)" + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']') + "}", "",
       "json: nesting deeper than 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto [conn, peer] = makePair();
    peer->Write(c.sent);
    peer->Close();
    auto got = conn.RecvRequest();
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Op, c.want_op);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

// A wait's reader takes events up to its own limit, above the default one; a writer given a limit writes
// nothing larger.
TEST(Conn, ALimitOfItsOwnForEvents) {
  Response r;
  r.OK = true;
  // The text alone is kMaxMessage long, so the JSON around it pushes the record over the default
  // limit.
  r.Event = Event{"big", "", {}, std::string(kMaxMessage, 'x'), text::UTC(text::TimePoint{} + 1s)};
  const std::string line = json::Marshal(ToJSON(r));
  struct Case {
    std::string name;
    size_t limit;
    bool taken;
  };
  // Limits apply to the record without its line feed: line.size() lets it through and one byte
  // less does not.
  const Case cases[] = {
      {"the default limit", kMaxMessage, false},
      {"one byte short", line.size() - 1, false},
      {"exactly its size", line.size(), true},
      {"the limit of events", kMaxEvent, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reader, writer] = makePair();
    std::jthread sending([&, &writer = writer] {
      writer->Write(line + "\n");
      writer->Close();
    });
    auto got = reader.Recv({}, nullptr, c.limit);
    if (c.taken) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, r);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "message too large");
      EXPECT_TRUE(got.error().Is(ErrTooLarge));
      // The writer may still be blocked in the middle of the record; reading on to the end frees
      // it, so that its thread can be joined.
      EXPECT_TRUE(reader.DiscardUntilEnd());  // let the writer finish
    }
  }

  auto [conn, peer] = makePair();
  std::string read;
  std::jthread reading([&, &peer = peer] { read = peer->Read(SIZE_MAX); });
  // The refused Send must write nothing at all, not even a first part, which the comparison at the
  // end would show.
  auto refused = conn.Send(r, {}, line.size() - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "message too large");
  EXPECT_TRUE(refused.error().Is(ErrTooLarge));
  ASSERT_TRUE(conn.Send(r, {}, line.size()));
  // The reading thread stops only at the end of the stream, so the Conn is closed before the join;
  // the other order would hang. After the join `read` can be looked at without a lock.
  conn.Close();
  reading.join();
  EXPECT_EQ(read, line + "\n");  // only the record that fitted
}

TEST(Conn, RecvReportsARefusalWithTheRecord) {
  struct Case {
    std::string sent, want;
  };
  // A record without "ok" counts as a refusal just as one with false does, and one without "error"
  // gives an empty message.
  const Case cases[] = {
      {R"({"ok":false,"error":"unknown op \"STATUS\""})", "unknown op \"STATUS\""},
      {R"({"ok":false})", ""},
      {R"({"error":"wait: no subject"})", "wait: no subject"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto [conn, peer] = makePair();
    peer->Write(c.sent + "\n");
    Response refused;
    // Set beforehand to show that Recv replaces the whole record: the comparison with Failure
    // below would fail if this value survived.
    refused.Ready = true;
    auto got = conn.Recv({}, &refused);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(got.error().Is(ErrRefused));
    EXPECT_EQ(refused, Failure(base::Error(c.want)));
  }
}

TEST(Conn, DeadlinesEndReadsAndWrites) {
  auto [conn, peer] = makePair();
  // A deadline already in the past fails the call even though the request can be read at once,
  // because the time is checked before the socket.
  conn.SetReadDeadline(Clock::now() - 1ms);
  peer->Write("{\"op\":\"status\"}");
  auto past = conn.RecvRequest();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "read: i/o timeout");
  EXPECT_TRUE(past.error().Is(base::ErrDeadlineExceeded));

  // The largest time point means no deadline. The request written above was not lost by the failed
  // call and is read now.
  conn.SetReadDeadline(Clock::time_point::max());
  auto lifted = conn.RecvRequest();
  ASSERT_TRUE(lifted) << "the connection stays usable: " << lifted.error().message();
  EXPECT_EQ(lifted->Op, "status");

  conn.SetReadDeadline(Clock::now() + 20ms);  // nothing more comes: the wait itself must end
  auto waited = conn.RecvRequest();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "read: i/o timeout");

  auto by_ctx = conn.RecvRequest(base::Ctx{}.WithTimeout(20ms));
  ASSERT_FALSE(by_ctx);
  EXPECT_EQ(by_ctx.error().message(), "read: i/o timeout");

  // The peer reads nothing, so a large answer fills the socket buffer and the write must give up.
  conn.SetWriteDeadline(Clock::now() + 20ms);
  Response big;
  big.OK = true;
  // 1 MiB of text is meant to be more than the socket buffer takes, so that Send has to wait for
  // room that does not come.
  big.Event = Event{"s", "", {}, std::string(1 << 20, 'x'), {}};
  auto sent = conn.Send(big);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "write: i/o timeout");
  EXPECT_TRUE(sent.error().Is(base::ErrDeadlineExceeded));
}

TEST(Conn, StopRequestsEndBlockedCalls) {
  auto [conn, peer] = makePair();
  // Separate stop sources show that each call obeys its own token while both share one connection.
  std::stop_source stop_read, stop_write;
  // The results start out as errors with another text, so a call that did not run fails the
  // message checks below.
  base::Result<Request> read_result = base::Error("not run");
  base::Result<void> write_result = base::Error("not run");
  Response big;
  big.OK = true;
  big.Event = Event{"s", "", {}, std::string(1 << 20, 'x'), {}};
  {
    // One reader and one writer at once, as the daemon uses a session's connection.
    std::jthread reader([&] { read_result = conn.RecvRequest(base::Ctx{stop_read.get_token()}); });
    std::jthread writer([&] { write_result = conn.Send(big, base::Ctx{stop_write.get_token()}); });
    // The stop may come before a thread has entered its call or while it is blocked; both must end
    // with the same error. The threads are joined at the closing brace, before the results are
    // read.
    stop_read.request_stop();
    stop_write.request_stop();
  }
  ASSERT_FALSE(read_result);
  EXPECT_EQ(read_result.error().message(), "read: context canceled");
  EXPECT_TRUE(read_result.error().Is(base::ErrCanceled));
  ASSERT_FALSE(write_result);
  EXPECT_EQ(write_result.error().message(), "write: context canceled");

  // A stopped read does not harm the connection: a wake left in the eventfd costs at most one
  // early return from poll.
  peer->Write("{\"op\":\"after\"}");
  auto again = conn.RecvRequest();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Op, "after");
}

TEST(Conn, ShutdownEndsAPendingReadWithTheEndOfTheStream) {
  auto [conn, peer] = makePair();
  base::Result<Response> got = base::Error("not run");
  {
    std::jthread reader([&] { got = conn.Recv(); });
    // Whether this runs before or during Recv, the reader sees the end of the stream and not a
    // timeout or a cancellation.
    conn.Shutdown();
  }
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrEOF)) << got.error().message();
  EXPECT_EQ(peer->Read(1), "") << "the peer sees the end too";
}

TEST(Conn, DiscardUntilEnd) {
  {
    auto [conn, peer] = makePair();
    peer->Write("{\"op\":\"status\"}{\"second\":true} and garbage");
    auto first = conn.RecvRequest();
    ASSERT_TRUE(first);
    // Nobody reads while this is written, so it has to fit the socket buffer. The discard must
    // drop it along with the bytes already buffered behind the first request, none of which need
    // to be valid JSON.
    peer->Write(std::string(100000, 'z'));
    peer->Close();
    EXPECT_TRUE(conn.DiscardUntilEnd());
  }
  {
    auto [conn, peer] = makePair();
    std::stop_source stop;
    // Stopped before the call begins: it has to fail at once although the peer is open and silent,
    // which would otherwise block it.
    stop.request_stop();
    auto got = conn.DiscardUntilEnd(base::Ctx{stop.get_token()});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(base::ErrCanceled));
  }
}

// Gives each test a fresh directory. `dir_` must stay declared before `path_`, whose initializer
// uses it.
struct DialTest : ::testing::Test {
  testutil::TempDir dir_;
  std::string path_ = (dir_.path() / "daemon.sock").string();
};

TEST_F(DialTest, NoDaemon) {
  const std::string prefix = std::string(ErrNotRunning.Text) + " (dial unix " + path_ + ": ";
  {
    auto got = Dial(path_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), prefix + "connect: No such file or directory)");
    EXPECT_TRUE(got.error().Is(ErrNotRunning));
    // The system error stays reachable as the cause, so one error answers both to ErrNotRunning
    // and to the errno behind it.
    EXPECT_TRUE(got.error().Is(std::errc::no_such_file_or_directory));
  }
  {
    ::close(listenAt(path_));  // a stale socket file
    auto got = Dial(path_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), prefix + "connect: Connection refused)");
    EXPECT_TRUE(got.error().Is(ErrNotRunning));
  }
  {
    auto got = Call(path_, "status");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrNotRunning));
  }
}

TEST_F(DialTest, GivesUpWhenTheDaemonDoesNotAccept) {
  // The smallest backlog, so that few connections fill it.
  const int listener = listenAt(path_, 0);
  // Fill the backlog: connections the listener never accepts.
  std::vector<Conn> waiting;
  for (;;) {
    // A unix connect succeeds as soon as it is queued, without an accept, so the first calls
    // return a Conn. Once the queue is full, connect waits and the 1 ms limit ends it.
    auto c = Dial(path_, 1ms);
    if (!c) {
      EXPECT_EQ(c.error().message(), std::string(ErrNotRunning.Text) + " (dial unix " + path_ + ": i/o timeout)");
      EXPECT_TRUE(c.error().Is(ErrNotRunning));
      break;
    }
    waiting.push_back(std::move(*c));
    // Keeps the loop finite should the backlog never fill.
    ASSERT_LT(waiting.size(), 100u);
  }
  ::close(listener);
}

// A daemon stand-in: accepts one connection, reads the request and runs `answer` on it.
class OneShot {
 public:
  // The socket is listening before the thread starts, so a client can dial as soon as the
  // constructor returns.
  OneShot(const std::string& path, std::function<void(Conn&, const Request&)> answer)
      : listener_(listenAt(path)), thread_([this, answer = std::move(answer)] {
          // Blocks until a client connects, and stop_ does not reach it; each test must therefore
          // connect once, or the destructor would wait for the thread forever.
          const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) return;
          auto conn = Conn::NewConn(fd);
          if (!conn) return;
          auto req = conn->RecvRequest();
          if (req) answer(*conn, *req);
          (void)conn->DiscardUntilEnd(base::Ctx{stop_.get_token()});
        }) {}
  // The stop ends the discard that keeps the connection open after `answer`. The listener is
  // closed only after the join, since the thread uses it.
  ~OneShot() {
    stop_.request_stop();
    thread_.join();
    ::close(listener_);
  }

 private:
  std::stop_source stop_;
  int listener_;
  // Declared last so that stop_ and listener_ are ready before the thread that uses them starts.
  std::thread thread_;
};

TEST_F(DialTest, CallExchangesOneRequest) {
  struct Case {
    std::string op;
    std::optional<SessionRequest> session;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"status", {}, ""},
      {"session", SessionRequest{"dev", "", "", 3}, ""},
      {"STATUS", {}, "unknown op \"STATUS\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    testutil::TempDir dir;
    const auto path = (dir.path() / "d.sock").string();
    // Declared before the daemon, whose thread writes it, so it outlives that thread. It is filled
    // before the answer is sent, so it is complete once Call has returned.
    Request seen;
    OneShot daemon(path, [&](Conn& conn, const Request& req) {
      seen = req;
      Response r;
      r.OK = req.Op != "STATUS";
      if (!r.OK) r.Error = "unknown op " + text::Quote(req.Op);
      if (r.OK) r.Status = Status{};
      EXPECT_TRUE(conn.Send(r));
    });
    auto got = Call(path, c.op, c.session);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->OK);
      EXPECT_TRUE(got->Status);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_TRUE(got.error().Is(ErrRefused));
    }
    EXPECT_EQ(seen, (Request{c.op, c.session, {}}));
  }
}

TEST_F(DialTest, CallGivesUpWithinItsLimit) {
  // Reads the request but sends no answer, while OneShot holds the connection open. The client
  // thus runs into its 30 ms limit instead of the end of the stream, and the "read" in the message
  // shows that sending had succeeded.
  OneShot silent(path_, [](Conn&, const Request&) {});
  auto got = Call(path_, "status", std::nullopt, std::nullopt, 30ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read: i/o timeout");
  EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded));
}

}  // namespace
}  // namespace mervok::ipc
