/*
 * Exercises the callback server and its listener over real loopback sockets, checking both the
 * result the waiting caller gets and the page or raw bytes the client gets. A test usually binds a
 * socket, reads its address, moves the listener into awaitCallback and sends its requests from
 * inside the start function, which runs once the server thread is up. Requests made there are
 * answered before the wait begins, so the result is already settled when awaitCallback looks for
 * it. Ordinary pages are fetched through the HTTP client, while malformed or unfinished requests
 * go out over a bare socket.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "oidc/oidc.h"

namespace mervok::oidc {
namespace {

struct Page {
  int status = 0;
  std::string content_type;
  std::string body;
};

// GETs each URL in turn, as a browser would after the redirect.
std::vector<Page> visit(const std::vector<std::string>& urls) {
  std::vector<Page> pages;
  httpclient::Client http;
  for (const auto& u : urls) {
    auto r = http.Get({}, u);
    if (!r) {
      // A failed fetch still takes a slot, with status -1 and the error text as its body, so
      // pages[i] belongs to urls[i].
      pages.push_back({-1, "", r.error().message()});
      continue;
    }
    pages.push_back({r->Status, r->Header("Content-Type"), r->Body});
  }
  return pages;
}

// Runs awaitCallback on `listener` with expected state "S" while a browser visits `paths` (on the listener's
// first address) and `more_urls`. The start function returns only when the browser is done, so every request
// is served while the server runs, whatever the first one decided.
struct Run {
  base::Result<std::string> result = base::Error("not run");
  std::vector<Page> pages;
};
Run runCallback(Listener listener, const std::vector<std::string>& paths,
                const std::vector<std::string>& more_urls = {}, const std::string& path = "/callback") {
  std::vector<std::string> urls;
  // The address has to be read here: the listener is moved into awaitCallback below and has no
  // sockets afterwards.
  for (const auto& p : paths) urls.push_back("http://" + listener.Addr() + p);
  urls.insert(urls.end(), more_urls.begin(), more_urls.end());
  Run run;
  run.result = awaitCallback({}, std::move(listener), path, "S", [&]() -> base::Result<void> {
    // Joining before the start function returns also means run.pages is completely written before
    // anyone reads it.
    std::jthread browser([&] { run.pages = visit(urls); });
    return base::Ok();  // the browser thread is joined here
  });
  return run;
}

// Port 0 lets the kernel pick a free port, so tests do not collide. If the bind fails, the failure
// is recorded and an empty Listener comes back, which awaitCallback refuses instead of waiting on
// it.
Listener listen() {
  auto l = Listener::Listen("127.0.0.1", 0);
  EXPECT_TRUE(l) << l.error().message();
  return l ? std::move(*l) : Listener();
}

const std::string kOK = "<p>mervok: signed in. You can close this tab.</p>";

TEST(AwaitCallback, TheFirstRequestDecides) {
  struct Case {
    std::string query;
    std::string want_code;  // "" when the sign-in fails
    std::string want_error;
    std::string want_page;
  };
  // The rows pin the order of the checks: a non-empty error comes first, even beside a valid code
  // and state, then the state, then the code. An empty "error=" counts as none, and of two codes
  // the first is taken. A missing state reads as "" and so mismatches "S". In the escaping row,
  // %3Cb%3E%26%27%22 decodes to <b>&'" in the returned error, but the page carries it as character
  // references.
  const Case cases[] = {
      {"?code=C1&state=S", "C1", "", kOK},
      {"?state=S&code=C1&code=C2", "C1", "", kOK},
      {"?code=C1&state=S&error=", "C1", "", kOK},
      {"?error=access_denied&error_description=End-User+aborted+interaction", "",
       "oidc: access_denied: End-User aborted interaction",
       "<p>mervok: sign-in failed: oidc: access_denied: End-User aborted interaction</p>"},
      {"?error=access_denied&code=C1&state=S", "", "oidc: access_denied: ",
       "<p>mervok: sign-in failed: oidc: access_denied: </p>"},
      {"?error=x&error_description=%3Cb%3E%26%27%22", "", "oidc: x: <b>&'\"",
       "<p>mervok: sign-in failed: oidc: x: &lt;b&gt;&amp;&#39;&#34;</p>"},
      {"?code=C1&state=T", "", "oidc: state mismatch", "<p>mervok: sign-in failed: oidc: state mismatch</p>"},
      {"?code=C1", "", "oidc: state mismatch", "<p>mervok: sign-in failed: oidc: state mismatch</p>"},
      {"?state=S", "", "oidc: no code in callback", "<p>mervok: sign-in failed: oidc: no code in callback</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto run = runCallback(listen(), {"/callback" + c.query});
    if (c.want_code.empty()) {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().message(), c.want_error);
    } else {
      ASSERT_TRUE(run.result) << run.result.error().message();
      EXPECT_EQ(*run.result, c.want_code);
    }
    ASSERT_EQ(run.pages.size(), 1u);
    // The page's status follows the same decision as the result: 400 for a failed sign-in, 200 for
    // a code.
    EXPECT_EQ(run.pages[0].status, c.want_code.empty() ? 400 : 200);
    EXPECT_EQ(run.pages[0].content_type, "text/html; charset=utf-8");
    EXPECT_EQ(run.pages[0].body, c.want_page);
  }
}

// Each request is judged on its own for its page, but only the first judgement is kept as the
// result. The second request therefore sees the success page while the caller still gets the state
// mismatch.
TEST(AwaitCallback, AWrongFirstCallbackWinsOverACorrectSecond) {
  auto run = runCallback(listen(), {"/callback?code=C1&state=wrong", "/callback?code=C2&state=S"});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "oidc: state mismatch");
  ASSERT_EQ(run.pages.size(), 2u);
  EXPECT_EQ(run.pages[0].status, 400);
  EXPECT_EQ(run.pages[1].status, 200);  // later requests still get their page
  EXPECT_EQ(run.pages[1].body, kOK);
}

TEST(AwaitCallback, OtherPathsGet404AndDoNotEndTheWait) {
  // The path must match exactly: neither a trailing slash nor a longer name counts, even with a
  // valid code and state. Those requests are answered before any result is offered, so the fourth
  // one still decides.
  auto run = runCallback(listen(), {"/", "/callback/", "/callbackx?code=C&state=S", "/callback?code=C3&state=S"});
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(*run.result, "C3");
  ASSERT_EQ(run.pages.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run.pages[i].status, 404) << i;
  EXPECT_EQ(run.pages[3].status, 200);
}

// Sends `request` as it is to 127.0.0.1:`port`, closes the sending side, and reads the whole answer.
std::string exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    // The server closes the connection after its one response, so reading until recv returns 0
    // collects all of it. A connection closed without a response gives "".
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST(AwaitCallback, AnswersRequestsItDoesNotServeWithoutEndingTheWait) {
  // Builds the expected plain-text answer from the status line on. The 405 row passes an empty
  // status because its Allow line must come between the status line and Content-Type.
  const auto page = [](std::string_view status, std::string_view body) {
    return std::string(status) + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  };
  struct Case {
    std::string request;
    std::string want;  // the whole answer
  };
  // The oversized row sends 9042 bytes without a blank line, over the 8192 limit, hence 431. The
  // unfinished row stays under the limit, so the server reads on until the closed sending side
  // ends the connection unanswered. The HEAD row gets the headers alone, with the length its
  // 56-byte page would have.
  const Case cases[] = {
      {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", page("HTTP/1.1 404 Not Found", "404 Not Found")},
      {"POST /callback?code=C&state=S HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD" +
           page("", "405 Method Not Allowed")},
      {"hello\r\n\r\n", page("HTTP/1.1 400 Bad Request", "400 Bad Request")},
      {"GET /callback?code=C&state=S HTTP/1.1\r\nX: " + std::string(9000, 'x'),
       page("HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
      {"GET /callback?code=C&state=S HTTP/1.1\r\n", ""},  // the client gave up before its blank line
      {"HEAD /callback?state=S HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 56\r\n"
       "Connection: close\r\n\r\n"},
  };
  Listener l = listen();
  const int port = l.Port();
  std::vector<std::string> answers;
  auto r = awaitCallback({}, std::move(l), "/callback", "S", [&]() -> base::Result<void> {
    for (const auto& c : cases) answers.push_back(exchange(port, c.request));
    // Sent last to show that the server still answers after the HEAD request has decided, and that
    // it takes HTTP/1.0 too.
    answers.push_back(exchange(port, "GET /callback?code=C%2B1+2&state=S HTTP/1.0\r\n\r\n"));
    return base::Ok();
  });
  ASSERT_EQ(answers.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answers[i], cases[i].want) << cases[i].request;
  // The HEAD request to the callback path decided, though it was not shown the page.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "oidc: no code in callback");
  EXPECT_TRUE(answers.back().starts_with("HTTP/1.1 200 OK\r\n")) << answers.back();
}

TEST(AwaitCallback, TheListenerIsClosedOnEveryWayOut) {
  // Success, a failing start, and a stop request: afterwards nothing answers on the port.
  for (const std::string way : {"success", "start fails", "stopped"}) {
    SCOPED_TRACE(way);
    auto l = Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    const std::string addr = l->Addr();
    std::stop_source stop;
    // Declared outside the start function so that the visit can outlast it. In the success case
    // awaitCallback then really waits for a request still on its way.
    std::jthread browser;
    auto r = awaitCallback({stop.get_token()}, std::move(*l), "/callback", "S", [&]() -> base::Result<void> {
      if (way == "start fails") return base::Error("no browser");
      if (way == "stopped") {
        // The stop comes before the wait begins; the wait notices the stopped token at once and
        // returns the cancellation error.
        stop.request_stop();
        return base::Ok();
      }
      browser = std::jthread([&] { (void)visit({"http://" + addr + "/callback?code=C&state=S"}); });
      return base::Ok();
    });
    // Assigning an empty jthread joins the running one, so the visit is over before the port is
    // probed.
    browser = {};
    if (way == "success") {
      EXPECT_TRUE(r);
    } else if (way == "start fails") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "no browser");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().message();
    }
    // With the listening socket closed the connection cannot be made, which the client reports as
    // a transport error, not as an HTTP status.
    auto after = httpclient::Client().Get({}, "http://" + addr + "/callback");
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().Is(httpclient::ErrTransport)) << after.error().message();
  }
}

TEST(AwaitCallback, ADeadlineEndsTheWait) {
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  base::Ctx ctx;
  ctx.Deadline = base::Clock::now();  // already past: the wait ends without any request
  auto r = awaitCallback(ctx, std::move(*l), "/callback", "S", [] { return base::Ok(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
}

TEST(AwaitCallback, RefusesAnEmptyListener) {
  bool started = false;
  // The listener is checked before start is called, so no browser would be opened for a sign-in
  // that cannot finish.
  auto r = awaitCallback({}, Listener(), "/callback", "S", [&] {
    started = true;
    return base::Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "oidc: no callback listener");
  EXPECT_FALSE(started);
}

TEST(Listener, ServesEveryMergedSocket) {
  auto v4 = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(v4);
  const std::string first = v4->Addr();
  auto second = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(second);
  const std::string other = second->Addr();
  // Merge appends the other listener's descriptors and leaves it empty. Addr reports the first
  // socket, so it does not change.
  v4->Merge(std::move(*second));
  EXPECT_TRUE(second->Empty());
  EXPECT_EQ(v4->Addr(), first);
  // The first request goes to the original socket and decides, having no code. The second goes to
  // the merged socket, and its 200 page shows that this one is polled too.
  auto run = runCallback(std::move(*v4), {"/oidc/callback?state=S"}, {"http://" + other + "/oidc/callback?code=C&state=S"},
                         "/oidc/callback");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "oidc: no code in callback");
  ASSERT_EQ(run.pages.size(), 2u);
  EXPECT_EQ(run.pages[0].status, 400);
  EXPECT_EQ(run.pages[1].status, 200);
}

TEST(Listener, ServesBothLoopbackFamilies) {
  auto v6 = Listener::Listen("::1", 0);
  // Only a missing IPv6 loopback address skips the test; other bind errors fail it.
  if (!v6 && v6.error().Is(std::errc::address_not_available)) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(v6) << v6.error().message();
  const std::string v6_addr = v6->Addr();
  EXPECT_EQ(v6_addr, "[::1]:" + std::to_string(v6->Port()));
  Listener both = listen();
  both.Merge(std::move(*v6));
  // No paths are given for the first address, which is the IPv4 one, so the code can only have
  // arrived through the merged IPv6 socket.
  auto run = runCallback(std::move(both), {}, {"http://" + v6_addr + "/callback?code=C6&state=S"});
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(*run.result, "C6");
}

TEST(Listener, ReportsBindFailures) {
  auto taken = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  const int port = taken->Port();
  EXPECT_EQ(taken->Addr(), "127.0.0.1:" + std::to_string(port));
  // The first listener is still open here, and SO_REUSEADDR does not let a second socket bind a
  // port that is being listened on.
  auto again = Listener::Listen("127.0.0.1", port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");
  // The system error code survives beside the message text, so callers can test for it without
  // parsing the message.
  EXPECT_TRUE(again.error().Is(std::errc::address_in_use));
}

}  // namespace
}  // namespace mervok::oidc
