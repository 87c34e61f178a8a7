/*
 * Checks the protocol code from both ends: fed server bytes must come out as the right operations
 * or the right error text, and client operations must encode to exact bytes. Parser tests feed a
 * byte stream into a Parser and look at what its Handler collected; Recorder turns each operation
 * into text so that order and content are compared at once. The other tests call the pure
 * functions over tables of cases, each row run under a SCOPED_TRACE that names it on failure.
 * Error texts are compared whole, so rewording one in the implementation means changing its row
 * here.
 */
#include "bus/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mervok::bus::proto {
namespace {

using namespace std::string_literals;

// Writes every operation as one line of text, so whole streams compare as vectors.
struct Recorder : Handler {
  std::vector<std::string> ops;
  // The view is copied into a string because the bytes behind it need not outlive the call: the
  // byte-by-byte test feeds a loop variable that is gone after each pass.
  void OnInfo(std::string_view json) override { ops.push_back("INFO " + std::string(json)); }
  void OnMsg(Message&& m) override {
    // Headers and no-headers are written differently, so an HMSG whose block was dropped cannot
    // pass for a plain MSG.
    ops.push_back("MSG subject=" + m.Subject + " sid=" + m.SID + " reply=" + m.Reply +
                  (m.HasHeaders ? " headers=" + m.Headers : " no-headers") + " payload=" + m.Payload);
  }
  void OnPing() override { ops.push_back("PING"); }
  void OnPong() override { ops.push_back("PONG"); }
  void OnOk() override { ops.push_back("+OK"); }
  void OnErr(std::string_view text) override { ops.push_back("-ERR " + std::string(text)); }
};

// Bytes as nats-server 2.9.10 sent them (INFO with its space before CRLF, HMSG with and without reply).
const std::string kStream =
    "INFO {\"server_id\":\"NBNH\",\"version\":\"2.9.10\",\"proto\":1,\"headers\":true,\"max_payload\":1048576} \r\n"
    "PING\r\n"
    "HMSG a.b 1 r 12 14\r\nNATS/1.0\r\n\r\nhi\r\n"
    "HMSG a.c 1 22 22\r\nNATS/1.0 503\r\nA: 1\r\n\r\n\r\n"
    "MSG acme.x 7 0\r\n\r\n"
    "msg   acme.y\t8  _INBOX.r  5\r\n\r\n\0\xff\n\r\n"s
    "+OK\r\n"
    "-ERR 'Permissions Violation for Subscription to \"other.events\"'\r\n"
    "PONG\r\n";

// What kStream must yield, one entry per operation. The blank before INFO's CRLF is gone,
// lower-case msg with tabs and repeated blanks reads like MSG, and -ERR loses its quotes. Sizes
// follow the wire: "HMSG a.c 1 22 22" has a block of 14 + 6 + 2 = 22 bytes, which leaves 0 for the
// payload. The s suffix on the acme.y entry keeps the bytes after its NUL; that payload is 5 bytes
// and itself contains CRLF, so only the announced size can end it.
const std::vector<std::string> kStreamOps = {
    "INFO {\"server_id\":\"NBNH\",\"version\":\"2.9.10\",\"proto\":1,\"headers\":true,\"max_payload\":1048576}",
    "PING",
    "MSG subject=a.b sid=1 reply=r headers=NATS/1.0\r\n\r\n payload=hi",
    "MSG subject=a.c sid=1 reply= headers=NATS/1.0 503\r\nA: 1\r\n\r\n payload=",
    "MSG subject=acme.x sid=7 reply= no-headers payload=",
    "MSG subject=acme.y sid=8 reply=_INBOX.r no-headers payload=\r\n\0\xff\n"s,
    "+OK",
    "-ERR Permissions Violation for Subscription to \"other.events\"",
    "PONG",
};

TEST(Parser, GivesTheSameOperationsForEverySplitOfTheStream) {
  {
    // The whole stream in one Feed comes first, so a plain decoding mistake shows up here before
    // any cut is involved.
    Parser p;
    Recorder r;
    ASSERT_TRUE(p.Feed(kStream, r)) << p.error();
    EXPECT_EQ(r.ops, kStreamOps);
  }
  // Three pieces per round: up to cut, cut to cut2, and the rest. The first cut visits every
  // position, both ends included, so empty pieces are fed too. The second moves in steps of 7 to
  // keep the number of pairs down; as it starts from cut, its positions still shift from round to
  // round.
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= kStream.size(); cut2 += 7) {
      SCOPED_TRACE(std::to_string(cut) + "," + std::to_string(cut2));
      Parser p;
      Recorder r;
      ASSERT_TRUE(p.Feed(std::string_view(kStream).substr(0, cut), r)) << p.error();
      ASSERT_TRUE(p.Feed(std::string_view(kStream).substr(cut, cut2 - cut), r)) << p.error();
      ASSERT_TRUE(p.Feed(std::string_view(kStream).substr(cut2), r)) << p.error();
      ASSERT_EQ(r.ops, kStreamOps);
    }
  }
  Parser p;
  Recorder r;
  // One byte per Feed: every control line and body has to be gathered across calls, and each CRLF
  // arrives in two parts.
  for (char c : kStream) ASSERT_TRUE(p.Feed(std::string_view(&c, 1), r)) << p.error();
  EXPECT_EQ(r.ops, kStreamOps);
}

TEST(Parser, CarriesALargeBinaryPayloadWhole) {
  std::string payload(1 << 20, '\0');
  // 131 and 251 have no common factor, so each run of 251 bytes holds every value from 0 to 250
  // once, NUL, CR and LF among them: 0, 131, 11 and so on. A lost or doubled 16384-byte piece
  // would shift the pattern by 69 (16384 % 251) and fail the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
  const std::string wire = "MSG big 3 " + std::to_string(payload.size()) + "\r\n" + payload + "\r\nPING\r\n";
  struct Keep : Handler {
    std::vector<Message> msgs;
    int pings = 0;
    void OnInfo(std::string_view) override {}
    // Takes the payload over from the parser by moving it, which the rvalue parameter allows.
    void OnMsg(Message&& m) override { msgs.push_back(std::move(m)); }
    void OnPing() override { ++pings; }
    void OnPong() override {}
    void OnOk() override {}
    void OnErr(std::string_view) override {}
  } k;
  Parser p;
  // The control line takes 19 bytes, so the wire is 19 + 1048576 + 2 + 6 = 1048603 bytes: 64 full
  // pieces and one of 27. That last piece holds the final 19 payload bytes, the CRLF and the PING,
  // so the parser must find the next operation in the middle of a feed. substr shortens the last
  // piece by itself.
  for (std::size_t i = 0; i < wire.size(); i += 16384) {
    ASSERT_TRUE(p.Feed(std::string_view(wire).substr(i, 16384), k)) << p.error();
  }
  ASSERT_EQ(k.msgs.size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two payloads of a megabyte each.
  EXPECT_TRUE(k.msgs[0].Payload == payload);
  EXPECT_EQ(k.pings, 1);
}

TEST(Parser, RefusesBrokenStreams) {
  struct Case {
    std::string wire;
    std::string error;
  };
  // MSG takes three or four arguments and HMSG four or five. 67108865 is one byte over
  // kMaxMessageBytes, and a header size of 9 cannot fit in a total of 5. In the "abcd" row the
  // size 2 takes "ab", so "cd" stands where the CRLF must be. The row of A's has no newline at
  // all: an overlong line must be refused while it is still being gathered, or it could grow
  // without end. Unprintable bytes of an operation name appear as "?" in the error text.
  const Case cases[] = {
      {"HELLO\r\n", "unknown protocol operation \"HELLO\""},
      {"PING extra\r\n", "unknown protocol operation \"PING\""},
      {"INFO\r\n", "unknown protocol operation \"INFO\""},
      {"\x01\x02\r\n", "unknown protocol operation \"??\""},
      {"MSG a 1\r\n", "malformed MSG line"},
      {"MSG a 1 r x 5\r\n", "malformed MSG line"},
      {"HMSG a 1 5\r\n", "malformed HMSG line"},
      {"MSG a 1 -5\r\n", "bad message size"},
      {"MSG a 1 99999999999\r\n", "bad message size"},
      {"MSG a 1 67108865\r\n", "bad message size"},
      {"HMSG a 1 9 5\r\n", "bad header size"},
      {"MSG a 1 2\r\nabcd\r\n", "message not followed by CRLF"},
      {std::string(kMaxControlLine + 2, 'A'), "control line too long"},
      {"INFO " + std::string(kMaxControlLine, 'x') + "\r\n", "control line too long"},
  };
  for (const auto& c : cases) {
    // Two rows are longer than 64 KiB; the trace shows just their start.
    SCOPED_TRACE(c.wire.substr(0, 40));
    Parser p;
    Recorder r;
    EXPECT_FALSE(p.Feed(c.wire, r));
    EXPECT_EQ(p.error(), c.error);
    EXPECT_FALSE(p.Feed("PING\r\n", r)) << "a failed parser stays failed";
    // Each wire breaks in its first operation, so the handler must have seen nothing, neither from
    // it nor from the PING fed after the failure.
    EXPECT_TRUE(r.ops.empty());
  }
}

TEST(Parser, AcceptsTheLongestControlLineAndBareNewlines) {
  Parser p;
  Recorder r;
  // 13 is what surrounds the x's: 5 bytes for "INFO ", 6 for the opening of the object up to the
  // value's quote, and 2 for its end. The line is then exactly kMaxControlLine long, and its CRLF
  // does not count towards the limit. The assertion below guards this sum.
  const std::string json = "{\"a\":\"" + std::string(kMaxControlLine - 13, 'x') + "\"}";
  ASSERT_EQ(("INFO " + json).size(), kMaxControlLine);
  // After the INFO come an empty line, a line of blanks and a lower-case pong ended by a bare LF;
  // the first two must yield no operation.
  ASSERT_TRUE(p.Feed("INFO " + json + "\r\n\r\n  \npong\n", r)) << p.error();
  EXPECT_EQ(r.ops, (std::vector<std::string>{"INFO " + json, "PONG"}));
}

TEST(ParseHeaders, DecodesStatusAndRepeatedNames) {
  struct Case {
    std::string block;
    int status;
    std::string description;
    HeaderMap fields;
  };
  // A line splits at its first colon, so "K: a: b" gives the value "a: b". "Empty:" gives one
  // empty value, not a missing name, and Trace-Id and trace-id remain two entries.
  const Case cases[] = {
      {"NATS/1.0\r\n\r\n", 0, "", {}},
      {"NATS/1.0 503\r\n\r\n", 503, "", {}},
      {"NATS/1.0 408 Request Timeout\r\n\r\n", 408, "Request Timeout", {}},
      {"NATS/1.0\r\nTrace-Id: abc\r\ntrace-id: low\r\nMulti: 1\r\nMulti:  2 \r\nEmpty:\r\n\r\n",
       0,
       "",
       {{"Trace-Id", {"abc"}}, {"trace-id", {"low"}}, {"Multi", {"1", "2"}}, {"Empty", {""}}}},
      {"NATS/1.0\r\nK: a: b\r\n\r\n", 0, "", {{"K", {"a: b"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    std::string err;
    auto h = ParseHeaders(c.block, &err);
    ASSERT_TRUE(h) << err;
    EXPECT_EQ(h->Status, c.status);
    EXPECT_EQ(h->Description, c.description);
    EXPECT_EQ(h->Fields, c.fields);
  }
}

TEST(ParseHeaders, RefusesMalformedBlocks) {
  struct Case {
    std::string block;
    std::string error;
  };
  // "NATS/1.01" begins with the right version text, so a prefix check alone is not enough: the
  // byte after it counts too.
  const Case cases[] = {
      {"", "header block without a version line"},
      {"HTTP/1.1\r\n\r\n", "header block does not start with NATS/1.0"},
      {"NATS/1.01\r\n\r\n", "header block does not start with NATS/1.0"},
      {"NATS/1.0 5x3\r\n\r\n", "bad status in header block"},
      {"NATS/1.0\r\nK: v\r\n", "header block not ended by an empty line"},
      {"NATS/1.0\r\nno colon\r\n\r\n", "header line without a colon"},
      {"NATS/1.0\r\n: v\r\n\r\n", "bad header name"},
      {"NATS/1.0\r\nA B: v\r\n\r\n", "bad header name"},
      {"NATS/1.0\r\n\r\nextra", "bytes after the end of the header block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    std::string err;
    EXPECT_FALSE(ParseHeaders(c.block, &err));
    EXPECT_EQ(err, c.error);
  }
}

TEST(MessageHeaders, ShowsTheStatusLineAsHeaders) {
  auto h = ParseHeaders("NATS/1.0 503 No Responders\r\nX: 1\r\n\r\n", nullptr);
  ASSERT_TRUE(h);
  EXPECT_EQ(MessageHeaders(*h), (HeaderMap{{"Status", {"503"}}, {"Description", {"No Responders"}}, {"X", {"1"}}}));
  // Without a status on the version line neither Status nor Description is added, so the map is
  // empty and no "0" shows up as a status.
  EXPECT_EQ(MessageHeaders(*ParseHeaders("NATS/1.0\r\n\r\n", nullptr)), HeaderMap{});
}

TEST(ParseInfo, ReadsTheServersInfo) {
  const std::string json =
      R"({"server_id":"NBNH","server_name":"n1","version":"2.9.10","proto":1,"go":"go1.19.8",)"
      R"("host":"127.0.0.1","port":14222,"headers":true,"auth_required":true,"tls_required":true,)"
      R"("tls_verify":true,"max_payload":1048576,"client_id":4,"client_ip":"127.0.0.1",)"
      R"("connect_urls":["127.0.0.1:4222","127.0.0.1:4223"],"ldm":true})";
  std::string err;
  auto info = ParseInfo(json, &err);
  ASSERT_TRUE(info) << err;
  EXPECT_EQ(info->ServerID, "NBNH");
  EXPECT_EQ(info->ServerName, "n1");
  EXPECT_EQ(info->Version, "2.9.10");
  EXPECT_EQ(info->Proto, 1);
  EXPECT_TRUE(info->Headers);
  EXPECT_TRUE(info->AuthRequired);
  EXPECT_TRUE(info->TLSRequired);
  // tls_available is not in the JSON, so the member keeps its default; go, host, port and the
  // client members are unknown to ServerInfo and are passed over.
  EXPECT_FALSE(info->TLSAvailable);
  EXPECT_TRUE(info->TLSVerify);
  EXPECT_TRUE(info->LameDuck);
  EXPECT_EQ(info->MaxPayload, 1048576);
  EXPECT_EQ(info->ConnectURLs, (std::vector<std::string>{"127.0.0.1:4222", "127.0.0.1:4223"}));
}

TEST(ParseInfo, RefusesWrongShapes) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {"{", "INFO is not valid JSON"},
      {"[1]", "INFO is not a JSON object"},
      {R"({"tls_required":"yes"})", "INFO member tls_required is not a boolean"},
      {R"({"max_payload":1.5})", "INFO member max_payload is not an integer"},
      {R"({"max_payload":-1})", "INFO member max_payload is negative"},
      {R"({"server_id":7})", "INFO member server_id is not a string"},
      {R"({"connect_urls":"a:1"})", "INFO member connect_urls is not an array"},
      {R"({"connect_urls":[1]})", "INFO member connect_urls holds a non-string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string err;
    EXPECT_FALSE(ParseInfo(c.json, &err));
    EXPECT_EQ(err, c.error);
  }
  // A known member that is null counts as not given instead of as a wrong type, and an unknown one
  // may have any shape. The error pointer may be null.
  EXPECT_TRUE(ParseInfo(R"({"server_id":null,"unknown":{"x":[1]}})", nullptr));
}

TEST(ClassifyError, TellsPermissionsAuthorizationAndStaleApart) {
  using K = ServerErrorKind;
  struct Case {
    std::string text;
    K kind;
    bool subscription;
    std::string subject;
  };
  // The subject is the first quoted text, so the queue name "w" is left alone. A quote that is
  // never closed leaves Subject empty, yet the kind and the publish side are still recognised, in
  // lower case as well.
  const Case cases[] = {
      {"Permissions Violation for Subscription to \"other.events\"", K::kPermission, true, "other.events"},
      {"Permissions Violation for Subscription to \"q.>\" using queue \"w\"", K::kPermission, true, "q.>"},
      {"Permissions Violation for Publish to \"acme.secret\"", K::kPermission, false, "acme.secret"},
      {"permissions violation for publish to \"x", K::kPermission, false, ""},
      {"Authorization Violation", K::kAuthorization, false, ""},
      {"User Authentication Expired", K::kAuthorization, false, ""},
      {"Authentication Timeout", K::kAuthorization, false, ""},
      {"Stale Connection", K::kStale, false, ""},
      {"Maximum Payload Violation", K::kOther, false, ""},
      {"Unknown Protocol Operation", K::kOther, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ServerError e = ClassifyError(c.text);
    EXPECT_EQ(e.Kind, c.kind);
    EXPECT_EQ(e.Subscription, c.subscription);
    EXPECT_EQ(e.Subject, c.subject);
  }
}

TEST(ValidSubject, KeepsWildcardsToWholeTokens) {
  struct Case {
    std::string subject;
    bool for_sub;
    bool for_pub;
  };
  // A blank or CRLF inside a subject would split the control line it is written into:
  // "acme\r\nPUB" would start a second operation. DEL (0x7f) counts as a control byte, while bytes
  // from 0x80 up, as in UTF-8 text, are accepted.
  const Case cases[] = {
      {"acme.events", true, true},   {"acme.*", true, false},      {"acme.>", true, false},
      {">", true, false},            {"*.x.*", true, false},       {"a", true, true},
      {"", false, false},            {"acme..x", false, false},    {".acme", false, false},
      {"acme.", false, false},       {"acme.>.x", false, false},   {"acme.x>", false, false},
      {"acme.*x", false, false},     {"ac me", false, false},      {"acme\tx", false, false},
      {"acme\r\nPUB", false, false}, {"ac\x7fme", false, false},   {"\xc3\xa9t\xc3\xa9", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(ValidSubject(c.subject, true), c.for_sub);
    EXPECT_EQ(ValidSubject(c.subject, false), c.for_pub);
  }
}

TEST(ValidHeader, RefusesBytesThatWouldBreakTheBlock) {
  EXPECT_TRUE(ValidHeaderName("Trace-Id"));
  EXPECT_FALSE(ValidHeaderName(""));
  EXPECT_FALSE(ValidHeaderName("a:b"));
  EXPECT_FALSE(ValidHeaderName("a b"));
  EXPECT_FALSE(ValidHeaderName("a\r\nb"));
  EXPECT_FALSE(ValidHeaderName("\xc3\xa9"));
  EXPECT_TRUE(ValidHeaderValue(""));
  EXPECT_TRUE(ValidHeaderValue("a: b \xc3\xa9"));
  EXPECT_FALSE(ValidHeaderValue("a\r\nX: y"));
  EXPECT_FALSE(ValidHeaderValue("a\nb"));
  // The s suffix matters: a plain literal would become a view that stops at the NUL, leaving the
  // valid value "a".
  EXPECT_FALSE(ValidHeaderValue("a\0b"s));
}

TEST(Encode, WritesTheClientsOperations) {
  struct Case {
    std::string got;
    std::string want;
  };
  std::string pub, hpub_reply, hpub_empty, sub, unsub;
  AppendPublish(pub, "acme.x", "", nullptr, "hello");
  const HeaderMap h = {{"A", {"1", "2"}}, {"B", {""}}};
  AppendPublish(hpub_reply, "acme.x", "_INBOX.r", &h, "hi");
  const HeaderMap none;
  // A header map that is present but empty still selects HPUB, with the bare 12-byte block; only a
  // null pointer gives PUB.
  AppendPublish(hpub_empty, "acme.x", "", &none, "");
  AppendSubscribe(sub, "acme.>", 12);
  AppendUnsubscribe(unsub, 12);
  // HPUB gives the block size, then block plus payload: 10 + 6 + 6 + 5 + 2 = 29, and 31 with "hi".
  // The CONNECT rows leave Version unset and some credentials empty, and those members must be
  // absent from the JSON. The byte 0xff is not valid UTF-8, so it is written as the replacement
  // character U+FFFD (ef bf bd) instead of making the encoding fail.
  const Case cases[] = {
      {pub, "PUB acme.x 5\r\nhello\r\n"},
      {hpub_reply, "HPUB acme.x _INBOX.r 29 31\r\nNATS/1.0\r\nA: 1\r\nA: 2\r\nB: \r\n\r\nhi\r\n"},
      {hpub_empty, "HPUB acme.x 12 12\r\nNATS/1.0\r\n\r\n\r\n"},
      {sub, "SUB acme.> 12\r\n"},
      {unsub, "UNSUB 12\r\n"},
      {ConnectLine({.Name = "mervok-daemon/m1", .User = "", .Pass = "", .AuthToken = "", .TLSRequired = true}),
       "CONNECT {\"verbose\":false,\"pedantic\":false,\"tls_required\":true,\"name\":\"mervok-daemon/m1\","
       "\"lang\":\"cpp\",\"protocol\":1,\"echo\":true,\"headers\":true,\"no_responders\":true}\r\n"},
      {ConnectLine({.Name = "q\"\n\xff", .User = "u", .Pass = "p", .AuthToken = "", .TLSRequired = true}),
       "CONNECT {\"verbose\":false,\"pedantic\":false,\"tls_required\":true,\"name\":\"q\\\"\\n\xef\xbf\xbd\","
       "\"lang\":\"cpp\",\"protocol\":1,\"echo\":true,\"headers\":true,\"no_responders\":true,\"user\":\"u\","
       "\"pass\":\"p\"}\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Encode, WhatTheParserReadsBack) {
  const HeaderMap h = {{"Content-Type", {"application/json"}}, {"X", {"a", "b"}}};
  const std::string block = EncodeHeaders(h);
  auto back = ParseHeaders(block, nullptr);
  ASSERT_TRUE(back);
  // X has two values, written as two lines; decoding must gather them under one name again in the
  // same order.
  EXPECT_EQ(back->Fields, h);
  EXPECT_EQ(back->Status, 0);
}

}  // namespace
}  // namespace mervok::bus::proto
