// The protocol's edges: which -ERR texts leave the link up, the message limit a server's max_payload sets,
// and the CONNECT line with a client version.
#include <gtest/gtest.h>

#include <string>

#include "bus/protocol.h"

namespace mervok::bus::proto {
namespace {

TEST(ClassifyError, TellsWhichErrorsTheServerClosesAfter) {
  using K = ServerErrorKind;
  struct Case {
    std::string text;
    K kind;
    bool subscription;
    bool fatal;
  };
  // As nats-server 2.9 words them: a SUB over the connection's limit, a SUB or PUB with a malformed
  // subject, and a refused permission leave the link up; the rest are followed by a close.
  const Case cases[] = {
      {"maximum subscriptions exceeded", K::kMaxSubscriptions, true, false},
      {"Maximum Subscriptions Exceeded", K::kMaxSubscriptions, true, false},
      {"Invalid Subject", K::kInvalidSubject, true, false},
      {"Invalid Publish Subject", K::kInvalidPublish, false, false},
      {"Permissions Violation for Subscription to \"other.events\"", K::kPermission, true, false},
      {"Permissions Violation for Publish to \"acme.secret\"", K::kPermission, false, false},
      {"Invalid Subject Here", K::kOther, false, true},
      {"Maximum Payload Violation", K::kOther, false, true},
      {"Maximum Control Line Exceeded", K::kOther, false, true},
      {"Authorization Violation", K::kAuthorization, false, true},
      {"Stale Connection", K::kStale, false, true},
      {"", K::kOther, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ServerError e = ClassifyError(c.text);
    EXPECT_EQ(e.Kind, c.kind);
    EXPECT_EQ(e.Subscription, c.subscription);
    EXPECT_EQ(e.Fatal(), c.fatal);
  }
}

TEST(MaxMessageFor, FollowsTheServersMaxPayloadWithRoomForItsOwnHeaders) {
  struct Case {
    int64_t max_payload;
    std::size_t want;
  };
  const Case cases[] = {
      {0, kMaxMessageBytes},
      {-1, kMaxMessageBytes},
      {1024, 1024 + kMessageSlack},
      {1 << 20, (1 << 20) + kMessageSlack},
      {static_cast<int64_t>(kMaxMessageBytes) - 10, kMaxMessageBytes},
      {static_cast<int64_t>(kMaxMessageBytes), kMaxMessageBytes},
      {int64_t{1} << 62, kMaxMessageBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_payload);
    EXPECT_EQ(MaxMessageFor(c.max_payload), c.want);
  }
}

struct Count : Handler {
  int msgs = 0;
  int pings = 0;
  void OnInfo(std::string_view) override {}
  void OnMsg(Message&&) override { ++msgs; }
  void OnPing() override { ++pings; }
  void OnPong() override {}
  void OnOk() override {}
  void OnErr(std::string_view) override {}
};

TEST(Parser, RefusesAMessageOverTheLimitBeforeReadingIt) {
  struct Case {
    std::string line;  // the control line; the body is never sent
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"MSG a 1 100\r\n", ""},
      {"MSG a 1 r 100\r\n", ""},
      {"HMSG a 1 12 100\r\n", ""},
      {"MSG a 1 101\r\n", "message of 101 bytes over the limit of 100"},
      {"MSG a 1 r 101\r\n", "message of 101 bytes over the limit of 100"},
      // Header block and payload count together.
      {"HMSG a 1 60 101\r\n", "message of 101 bytes over the limit of 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Parser p;
    p.SetMaxMessage(100);
    Count n;
    if (c.error.empty()) {
      EXPECT_TRUE(p.Feed(c.line, n)) << p.error();
    } else {
      EXPECT_FALSE(p.Feed(c.line, n));
      EXPECT_EQ(p.error(), c.error);
    }
  }

  // The limit may be raised between messages (a later INFO), never beyond the server's own ceiling.
  Parser p;
  Count n;
  p.SetMaxMessage(4);
  ASSERT_TRUE(p.Feed("MSG a 1 4\r\nabcd\r\n", n)) << p.error();
  p.SetMaxMessage(8);
  ASSERT_TRUE(p.Feed("MSG a 1 8\r\nabcdefgh\r\nPING\r\n", n)) << p.error();
  EXPECT_EQ(n.msgs, 2);
  EXPECT_EQ(n.pings, 1);
  p.SetMaxMessage(kMaxMessageBytes * 4);
  EXPECT_FALSE(p.Feed("MSG a 1 " + std::to_string(kMaxMessageBytes + 1) + "\r\n", n));
  EXPECT_EQ(p.error(), "bad message size");
}

TEST(Encode, ConnectCarriesTheClientVersionAfterItsLanguage) {
  ConnectOptions o;
  o.Name = "mervok-daemon/m1";
  o.Version = "1.2.3";
  EXPECT_EQ(ConnectLine(o),
            "CONNECT {\"verbose\":false,\"pedantic\":false,\"tls_required\":true,\"name\":\"mervok-daemon/m1\","
            "\"lang\":\"cpp\",\"version\":\"1.2.3\",\"protocol\":1,\"echo\":true,\"headers\":true,"
            "\"no_responders\":true}\r\n");
}

}  // namespace
}  // namespace mervok::bus::proto
