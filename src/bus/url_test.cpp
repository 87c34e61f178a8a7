/*
 * Runs ParseServerURLs over tables of accepted and refused texts. Accepted rows check each parsed
 * part and then the two ways of writing the URL back, HostPort and Redacted, so parsing and
 * printing are held together. Refused rows check the full message and that the error still matches
 * ErrInvalidURL. A last table covers percent escapes alone, through the password they decode to.
 */
#include "bus/conn.h"

#include <gtest/gtest.h>

#include <string>

#include "text/text.h"

namespace mervok::bus {
namespace {

// Rows without a port expect 4222, and the row without a scheme expects "nats". A password is
// compared decoded ("p%40ss" gives "p@ss"), while the redacted form must not show it.
TEST(ParseServerURLs, ReadsTheFormsOfAServerURL) {
  struct Case {
    std::string text;
    std::string scheme, user, password, host;
    int port;
    std::string host_port, redacted;
  };
  const Case cases[] = {
      {"tls://nats.acme.mervok.dev:4222", "tls", "", "", "nats.acme.mervok.dev", 4222, "nats.acme.mervok.dev:4222",
       "tls://nats.acme.mervok.dev:4222"},
      {"nats.acme.dev", "nats", "", "", "nats.acme.dev", 4222, "nats.acme.dev:4222", "nats://nats.acme.dev:4222"},
      {"TLS://h:1/", "tls", "", "", "h", 1, "h:1", "tls://h:1"},
      {"tls://u:p%40ss@h:65535", "tls", "u", "p@ss", "h", 65535, "h:65535", "tls://u:xxxxx@h:65535"},
      {"tls://u:@h", "tls", "u", "", "h", 4222, "h:4222", "tls://u:xxxxx@h:4222"},
      {"tls://token@h", "tls", "token", "", "h", 4222, "h:4222", "tls://xxxxx@h:4222"},
      {"tls://[::1]:4223", "tls", "", "", "::1", 4223, "[::1]:4223", "tls://[::1]:4223"},
      {"tls://[::1]", "tls", "", "", "::1", 4222, "[::1]:4222", "tls://[::1]:4222"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseServerURLs(c.text);
    ASSERT_TRUE(r) << r.error().message();
    // front() below needs an element, so this check has to stop the test when it fails.
    ASSERT_EQ(r->size(), 1u);
    const ServerURL& u = r->front();
    EXPECT_EQ(u.Scheme, c.scheme);
    EXPECT_EQ(u.User, c.user);
    EXPECT_EQ(u.Password, c.password);
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.Port, c.port);
    EXPECT_EQ(u.HostPort(), c.host_port);
    EXPECT_EQ(u.Redacted(), c.redacted);
  }
  auto list = ParseServerURLs(" tls://a:1 ,tls://b:2,, ");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].HostPort(), "b:2");
}

// Each row has one fault to report, so its message does not depend on which check in parseOne runs
// first. A list of blanks gets the message without a quoted URL.
TEST(ParseServerURLs, RefusesWhatIsNoServerURL) {
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"", "bus: invalid URL: no server URL"},
      {" , ", "bus: invalid URL: no server URL"},
      {"http://h", "bus: invalid URL \"http://h\": scheme must be tls or nats"},
      {"tls://h:0", "bus: invalid URL \"tls://h:0\": bad port"},
      {"tls://h:65536", "bus: invalid URL \"tls://h:65536\": bad port"},
      {"tls://h:", "bus: invalid URL \"tls://h:\": bad port"},
      {"tls://h:4x", "bus: invalid URL \"tls://h:4x\": bad port"},
      {"tls://:4222", "bus: invalid URL \"tls://:4222\": missing host"},
      {"tls://h/path", "bus: invalid URL \"tls://h/path\": a server URL has no path"},
      {"tls://h?x=1", "bus: invalid URL \"tls://h?x=1\": a server URL has no path"},
      {"tls://::1:4222", "bus: invalid URL \"tls://::1:4222\": an IPv6 host must be in brackets"},
      {"tls://[::1", "bus: invalid URL \"tls://[::1\": missing ] in host"},
      {"tls://[::1]x", "bus: invalid URL \"tls://[::1]x\": junk after host"},
      {"tls://u:%zz@h", "bus: invalid URL \"tls://u:%zz@h\": bad escape in user information"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseServerURLs(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // Callers can tell the kind of error by this match, without reading the message.
    EXPECT_TRUE(r.error().Is(ErrInvalidURL));
  }
}

TEST(ParseServerURLs, TakesOnlyTwoHexDigitsAsAnEscape) {
  struct Case {
    std::string text;
    std::string password;  // empty: refused
  };
  const Case cases[] = {
      {"tls://u:%41%2f%2F@h", "A//"},
      {"tls://u:%-1@h", ""},
      {"tls://u:%+1@h", ""},
      {"tls://u:% 1@h", ""},
      {"tls://u:%4@h", ""},
      {"tls://u:%@h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseServerURLs(c.text);
    if (c.password.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "bus: invalid URL " + text::Quote(c.text) + ": bad escape in user information");
      EXPECT_TRUE(r.error().Is(ErrInvalidURL));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->front().Password, c.password);
    }
  }
}

}  // namespace
}  // namespace mervok::bus
