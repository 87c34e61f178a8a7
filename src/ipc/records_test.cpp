/*
 * Pins the JSON form of the IPC requests, responses, statuses and events, both as written and as
 * read. Records go through ToJSON and json::Marshal to exact text, while texts go through
 * json::Parse and then RequestFromJSON or ResponseFromJSON to records or to exact error messages.
 * One filled status serves the writing and the read-back tests, so the two directions are checked
 * on the same values. The last test holds the direct event writer, AppendEventLine, to the text
 * the general route gives. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include "ipc/ipc.h"

namespace mervok::ipc {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The day and the time since midnight are in UTC. `offset` is in seconds east of UTC and changes
// only how the instant is written: 07:30 with 7200 comes out as 09:30+02:00.
text::Time at(sys_days day, nanoseconds since_midnight, int offset = 0) {
  return text::Time{text::TimePoint(day) + since_midnight, offset};
}

const auto kMay1 = sys_days(2024y / May / 1);

// Fills the members that a bare status leaves out of its JSON. A change to a value here must be
// matched in the "full status" text below.
Status fullStatus() {
  Status s;
  s.Version = "1.2.3";
  s.PID = 4242;
  s.Started = at(kMay1, 7h + 30min + 250ms, 7200);
  s.Network = "mervok.dev";
  s.Tenant = "acme";
  s.Account = "acct";
  s.Person = "ann";
  s.Machine = "laptop";
  s.MachineExpires = at(kMay1 + days(7), 0ns);
  s.AgentID = "spiffe://mervok.dev/agent";
  s.AgentExpires = at(kMay1, 8h);
  s.DaemonID = "spiffe://mervok.dev/m/cli";
  // The expiries differ by one nanosecond to cover both ends of the fraction: a whole second is
  // written without one, and 1ns needs nine digits.
  s.SVIDs = {{"spiffe://mervok.dev/m/cli", at(kMay1, 9h)}, {"spiffe://mervok.dev/m/x", at(kMay1, 9h + 1ns)}};
  s.LastSync = at(kMay1, 7h);
  s.LastError = "spire: <down>";
  // The error stays empty because the connection is up, so the written object has no "error"
  // member.
  s.NATS = {"tls://nats.mervok.dev:4222", true, ""};
  s.Registrar = {"https://reg.mervok.dev", at(kMay1, 6h), at(kMay1 + days(8), 6h), "registrar: 503"};
  s.Sessions = {{"k3j4m5n6", "dev", "acme", "claude", 77, "spiffe://mervok.dev/s/dev/k3j4m5n6", "/run/a.sock",
                 at(kMay1, 7h + 1min)}};
  return s;
}

TEST(Records, WrittenWithMembersInOrderAndOmissions) {
  // Sets just the members that are written even in the smallest status. The lists left empty still
  // appear as [], and the nats and registrar objects stay with their empty url.
  Status bare;
  bare.Version = "1.2.3";
  bare.PID = 1;
  bare.Started = at(kMay1, 0ns);
  bare.Network = "mervok.dev";
  bare.Tenant = "acme";
  Status nats_failing = bare;
  nats_failing.NATS = {"tls://n:4222", false, "bus: dial n:4222: Connection refused"};
  Event quiet;
  quiet.Subject = "a.b";
  // Half a second past midnight UTC, seen one hour to the west, falls on the day before:
  // 2024-04-30T23:00:00.5-01:00.
  quiet.Time = at(kMay1, 500ms, -3600);
  Event loud = quiet;
  loud.Reply = "_INBOX.1";
  // Names are written in byte order, so "B" comes before "a", and a name without values gives []
  // rather than null.
  loud.Header = {{"b", {"2", "3"}}, {"B", {}}, {"a", {"1"}}};
  // The explicit length keeps the leading NUL, which would otherwise end the literal. The bytes 00
  // FF 7B encode to "AP97".
  loud.Data = std::string("\0\xff{", 3);
  Response ready;
  ready.OK = true;
  ready.Ready = true;
  struct Case {
    std::string name;
    json::Value v;
    std::string want;
  };
  const Case cases[] = {
      {"status request", ToJSON(Request{"status", {}, {}}), R"({"op":"status"})"},
      {"empty session", ToJSON(Request{"session", SessionRequest{}, {}}), R"({"op":"session","session":{}})"},
      {"full session", ToJSON(Request{"session", SessionRequest{"dev", "acme", "claude", -5}, {}}),
       R"({"op":"session","session":{"scope":"dev","tenant":"acme","name":"claude","pid":-5}})"},
      {"wait", ToJSON(Request{"wait", {}, WaitRequest{}}), R"({"op":"wait","wait":{"subject":""}})"},
      {"failure", ToJSON(Failure(base::Error("unknown op \"STATUS\""))),
       R"({"ok":false,"error":"unknown op \"STATUS\""})"},
      {"failure without text", ToJSON(Response{}), R"({"ok":false})"},
      {"ready", ToJSON(ready), R"({"ok":true,"ready":true})"},
      {"bare status", ToJSON(bare),
       R"({"version":"1.2.3","pid":1,"started":"2024-05-01T00:00:00Z","network":"mervok.dev","tenant":"acme",)"
       R"("svids":[],"nats":{"url":"","connected":false},"registrar":{"url":""},"sessions":[]})"},
      {"status with a failing NATS connection", ToJSON(nats_failing),
       R"({"version":"1.2.3","pid":1,"started":"2024-05-01T00:00:00Z","network":"mervok.dev","tenant":"acme",)"
       R"("svids":[],"nats":{"url":"tls://n:4222","connected":false,"error":"bus: dial n:4222: Connection refused"},)"
       R"("registrar":{"url":""},"sessions":[]})"},
      {"full status", ToJSON(fullStatus()),
       R"({"version":"1.2.3","pid":4242,"started":"2024-05-01T09:30:00.25+02:00","network":"mervok.dev",)"
       R"("tenant":"acme","account":"acct","person":"ann","machine":"laptop",)"
       R"("machine_expires":"2024-05-08T00:00:00Z","agent_id":"spiffe://mervok.dev/agent",)"
       R"("agent_expires":"2024-05-01T08:00:00Z","daemon_id":"spiffe://mervok.dev/m/cli",)"
       R"("svids":[{"id":"spiffe://mervok.dev/m/cli","expires":"2024-05-01T09:00:00Z"},)"
       R"({"id":"spiffe://mervok.dev/m/x","expires":"2024-05-01T09:00:00.000000001Z"}],)"
       R"("last_sync":"2024-05-01T07:00:00Z","last_error":"spire: \u003cdown\u003e",)"
       R"("nats":{"url":"tls://nats.mervok.dev:4222","connected":true},)"
       R"("registrar":{"url":"https://reg.mervok.dev","registered":"2024-05-01T06:00:00Z",)"
       R"("expires":"2024-05-09T06:00:00Z","error":"registrar: 503"},)"
       R"("sessions":[{"id":"k3j4m5n6","scope":"dev","tenant":"acme","name":"claude","pid":77,)"
       R"("spiffe_id":"spiffe://mervok.dev/s/dev/k3j4m5n6","socket":"/run/a.sock",)"
       R"("started":"2024-05-01T07:01:00Z"}]})"},
      {"quiet event", ToJSON(quiet), R"({"subject":"a.b","data":"","time":"2024-04-30T23:00:00.5-01:00"})"},
      {"loud event", ToJSON(loud),
       R"({"subject":"a.b","reply":"_INBOX.1","header":{"B":[],"a":["1"],"b":["2","3"]},"data":"AP97",)"
       R"("time":"2024-04-30T23:00:00.5-01:00"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing text rather than parsed values makes member order, omissions and escapes count.
    EXPECT_EQ(json::Marshal(c.v), c.want);
  }
}

TEST(Records, ReadBackAsWritten) {
  Event event;
  event.Subject = "a.b";
  event.Reply = "r";
  // The names differ only in case and must stay two entries; the empty second value must survive
  // as well.
  event.Header = {{"X-Id", {"1", ""}}, {"x-id", {"2"}}};
  event.Data = "payload\n";
  event.Time = at(kMay1, 1ns, 3600);
  Response with_status;
  with_status.OK = true;
  with_status.Status = fullStatus();
  Response with_nats_error = with_status;
  // Covers the NATS error, which the full status leaves empty. Status is already set here, being
  // copied from with_status.
  with_nats_error.Status->NATS = {"tls://n:4222", false, "bus: dial n:4222: Connection refused"};
  Response with_event;
  with_event.OK = true;
  with_event.Event = event;
  Response with_session;
  with_session.OK = true;
  with_session.Session = fullStatus().Sessions[0];
  for (const auto& r : {with_status, with_nats_error, with_event, with_session, Failure(base::Error("nope"))}) {
    SCOPED_TRACE(json::Marshal(ToJSON(r)));
    // Responses pass through real text, so escaping and base64 are undone too; the requests below
    // go straight from value to record.
    auto v = json::Parse(json::Marshal(ToJSON(r)));
    ASSERT_TRUE(v);
    auto back = ResponseFromJSON(*v);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);
  }
  for (const auto& r : {Request{"status", {}, {}}, Request{"session", SessionRequest{"dev", "t", "n", 9}, {}},
                        Request{"wait", {}, WaitRequest{"a.>"}}}) {
    auto back = RequestFromJSON(ToJSON(r));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);
  }
}

// Member names match whatever their case, unknown members are ignored, and null counts as missing.
// A null session therefore stays unset, while {} gives a session with default members.
TEST(Records, ReadLeniently) {
  struct Case {
    std::string in;
    Request want;
  };
  const Case cases[] = {
      {R"({"OP":"status","extra":[1,2]})", Request{"status", {}, {}}},
      {R"({"op":"session","session":null})", Request{"session", {}, {}}},
      {R"({"op":"session","Session":{"Scope":"dev","PID":7,"pid2":"x"}})",
       Request{"session", SessionRequest{"dev", "", "", 7}, {}}},
      {R"({"op":"wait","wait":{}})", Request{"wait", {}, WaitRequest{}}},
      {R"({"op":null,"wait":{"subject":null}})", Request{"", {}, WaitRequest{}}},
      {R"({})", Request{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v);
    auto got = RequestFromJSON(*v);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  auto v = json::Parse(R"({"ok":true,"status":{"svids":null,"nats":{"connected":true}}})");
  ASSERT_TRUE(v);
  auto r = ResponseFromJSON(*v);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Status);
  EXPECT_TRUE(r->Status->SVIDs.empty());
  EXPECT_TRUE(r->Status->NATS.Connected);
}

TEST(Records, RefuseWrongTypes) {
  // `want` is the whole error message, and `request` picks the reader.
  struct Case {
    std::string in, want;
    bool request;
  };
  const Case cases[] = {
      {R"("status")", "json: cannot unmarshal string into Request", true},
      {R"([])", "json: cannot unmarshal array into Request", true},
      {R"({"op":1})", "json: cannot unmarshal number 1 into op of type string", true},
      {R"({"op":"session","session":"dev"})", "json: cannot unmarshal string into session of type SessionRequest",
       true},
      {R"({"op":"session","session":{"pid":1.5}})", "json: cannot unmarshal number 1.5 into pid of type int64",
       true},
      {R"({"ok":"yes"})", "json: cannot unmarshal string into ok of type bool", false},
      {R"({"ok":true,"status":{"svids":{}}})", "json: cannot unmarshal object into svids of type []SVIDInfo",
       false},
      {R"({"ok":true,"status":{"svids":[1]}})", "json: cannot unmarshal number 1 into SVIDInfo", false},
      {R"({"ok":true,"event":{"data":"AP9"}})", "illegal base64 data at input byte 0", false},
      {R"({"ok":true,"event":{"time":"soon"}})", "parsing time \"soon\" as RFC 3339: bad format", false},
      {R"({"ok":true,"event":{"header":{"a":"b"}}})", "json: cannot unmarshal string into a of type []string",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = json::Parse(c.in);
    // The inputs are valid JSON, so a refusal must come from the record reader. For "AP9" the
    // decoder runs out of text after three symbols and reports where that quantum began, byte 0.
    ASSERT_TRUE(v);
    if (c.request) {
      auto r = RequestFromJSON(*v);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      auto r = ResponseFromJSON(*v);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(Records, AnEventLineIsTheResponseDocumentAsWritten) {
  // The defaults let each case name just what it varies.
  auto event = [](std::string subject, std::string data, std::string reply = "",
                  std::map<std::string, std::vector<std::string>> header = {}, text::Time t = at(kMay1, 7h)) {
    Event e;
    e.Subject = std::move(subject);
    e.Reply = std::move(reply);
    e.Header = std::move(header);
    e.Data = std::move(data);
    e.Time = t;
    return e;
  };
  // Covers what a separate writer could do differently: empty members, quotes and control
  // characters, U+2028, invalid UTF-8, a half-hour offset (-19800 is -05:30), a default time, and
  // a payload of 100000 bytes, which takes 133336 base64 symbols with padding.
  const Event cases[] = {
      event("a.b", ""),
      event("a.b", "{\"n\": 1}"),
      event("acme.pr.7", std::string("\0\xff\xfe binary\n", 11), "_INBOX.x.y"),
      event("a", "x", "", {{"B", {"2"}}, {"a", {"1", "3"}}, {"Empty", {}}, {"", {""}}}),
      event("a", "x", "r", {{"Q\"uote\\", {"<&>", "line\nbreak\ttab\x01", "\xe2\x80\xa8\xe2\x80\xa9"}}}),
      event("ünï.cödé.日本", "héllo wörld", "réply"),
      event("bad.\xff\xc3.utf8", "\xc3", "\x80"),
      event("t", "payload", "", {}, at(kMay1, 7h + 123456789ns, -19800)),
      event("t", "payload", "", {}, text::Time{}),
      event("big", std::string(100000, 'z')),
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(e.Subject);
    Response r;
    r.OK = true;
    r.Event = e;
    // Text already in the buffer must survive, since the line is appended to it.
    std::string line = "prefix";
    AppendEventLine(line, e);
    EXPECT_EQ(line, "prefix" + json::Marshal(ToJSON(r)) + "\n");
  }
}

}  // namespace
}  // namespace mervok::ipc
