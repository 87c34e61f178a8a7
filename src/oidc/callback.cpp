// The loopback listener and the one-shot callback server of the browser sign-ins.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "oidc/oidc.h"

namespace mervok::oidc {
namespace {

using namespace std::chrono_literals;

// The first request to the callback path decides; later results are dropped without blocking.
class ResultSlot {
 public:
  void Offer(base::Result<std::string> r) {
    {
      std::lock_guard l(mu_);
      if (result_) return;
      result_ = std::move(r);
    }
    cv_.notify_all();
  }
  // The result, or the Ctx's error when it ends first.
  base::Result<std::string> Wait(const base::Ctx& ctx) {
    std::unique_lock l(mu_);
    auto ready = [&] { return result_.has_value(); };
    const bool got = ctx.Deadline == base::Clock::time_point::max()
                         ? cv_.wait(l, ctx.Stop, ready)
                         : cv_.wait_until(l, ctx.Stop, ctx.Deadline, ready);
    if (got) return *result_;
    if (auto e = ctx.Err(); !e) return e.error();
    return base::Error(base::ErrCanceled);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<base::Result<std::string>> result_;  // guarded by mu_
};

// One request as the callback server sees it: the target's path as sent, and the query's parameters in
// their order, percent-decoded.
struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;

  // The first value of `name`, or "" when there is none.
  std::string Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return "";
  }
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
};

using Handler = std::function<Response(const Request&)>;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component: "+" is a space, "%XX" the byte XX; a "%" not followed by two hex digits stays as it is.
std::string decodeComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The request line of `head` (the request up to its blank line): "METHOD /path?query HTTP/1.x". The header
// fields are not needed here. Nothing for a malformed request line.
std::optional<Request> parseRequest(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (sp1 == 0 || !target.starts_with('/') || !line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  Request req;
  req.method = line.substr(0, sp1);
  const auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string_view::npos) {
    for (std::string_view rest = target.substr(q + 1); !rest.empty();) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      const auto eq = pair.find('=');
      req.params.emplace_back(decodeComponent(pair.substr(0, eq)),
                              eq == std::string_view::npos ? "" : decodeComponent(pair.substr(eq + 1)));
    }
  }
  return req;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// The whole response; each connection carries one request, so it says "Connection: close".
std::string formatResponse(const Response& res, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + std::string(reasonPhrase(res.status)) + "\r\n";
  if (res.status == 405) out += "Allow: GET, HEAD\r\n";
  out += "Content-Type: " + res.content_type + "\r\nContent-Length: " + std::to_string(res.body.size()) +
         "\r\nConnection: close\r\n\r\n";
  if (!head_only) out += res.body;
  return out;
}

Response plainPage(int status) {
  return {status, "text/plain; charset=utf-8", std::to_string(status) + " " + std::string(reasonPhrase(status))};
}

// The HTTP/1.1 server of one awaitCallback on its listening sockets: one thread polls them all, each connection
// carries one request (8 KiB and 10 s for its request line and headers; no body is read), and at most 16
// connections are open at once (more wait in the sockets' backlog). Stopping closes the listening sockets at
// once and gives the connections in flight at most 2 seconds more.
class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(std::vector<int> fds, Handler handler) {
    std::unique_ptr<Server> s(new Server(std::move(fds), std::move(handler)));  // closes the sockets on failure
    if (::pipe2(s->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return base::Error::Errno("oidc: callback server: pipe", errno);
    for (int fd : s->listeners_) {
      if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        return base::Error::Errno("oidc: callback server: fcntl", errno);
      }
    }
    s->thread_ = std::thread([raw = s.get()] { raw->Serve(); });
    return s;
  }
  ~Server() {
    if (thread_.joinable()) {
      stop_ = true;
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    closeListeners();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  static constexpr size_t kMaxHead = 8 * 1024;
  static constexpr size_t kMaxConnections = 16;
  static constexpr auto kHeadTimeout = 10s;
  static constexpr auto kStopGrace = 2s;
  using Clock = std::chrono::steady_clock;

  struct Conn {
    int fd = -1;
    Clock::time_point deadline;
    std::string in;
    std::string out;  // the response once the request is in; sent from `sent` on
    size_t sent = 0;
    bool done = false;
  };

  Server(std::vector<int> fds, Handler handler) : listeners_(std::move(fds)), handler_(std::move(handler)) {}

  void closeListeners() {
    for (int fd : listeners_) ::close(fd);
    listeners_.clear();
  }

  void Serve() {
    std::vector<Conn> conns;
    std::optional<Clock::time_point> end;  // set once stopping
    std::vector<pollfd> pfds;
    for (;;) {
      if (!end && stop_) {
        closeListeners();
        end = Clock::now() + kStopGrace;
      }
      if (end && (conns.empty() || Clock::now() >= *end)) break;
      pfds.clear();
      auto next = end.value_or(Clock::time_point::max());
      for (const auto& c : conns) {
        pfds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
        next = std::min(next, c.deadline);
      }
      if (!end) {
        pfds.push_back({wake_[0], POLLIN, 0});
        if (conns.size() < kMaxConnections) {
          for (int fd : listeners_) pfds.push_back({fd, POLLIN, 0});
        }
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
      }
      if (::poll(pfds.data(), pfds.size(), timeout) < 0 && errno != EINTR) break;
      const auto now = Clock::now();
      const size_t polled = conns.size();
      for (size_t i = 0; i < polled; ++i) {
        if (pfds[i].revents != 0) serveConn(conns[i], now);
        if (now >= conns[i].deadline) conns[i].done = true;
      }
      std::erase_if(conns, [](const Conn& c) {
        if (c.done) ::close(c.fd);
        return c.done;
      });
      if (end) continue;
      for (size_t i = polled + 1; i < pfds.size(); ++i) {
        if ((pfds[i].revents & POLLIN) == 0) continue;
        while (conns.size() < kMaxConnections) {
          const int fd = ::accept4(pfds[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;  // nothing more queued, or a connection that went away before its accept
          Conn& c = conns.emplace_back();
          c.fd = fd;
          c.deadline = now + kHeadTimeout;
        }
      }
    }
    for (const auto& c : conns) ::close(c.fd);
    closeListeners();
  }

  void serveConn(Conn& c, Clock::time_point now) {
    if (c.out.empty()) {
      char buf[4096];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        c.done = true;  // the client went away before its request was complete
        return;
      }
      c.in.append(buf, static_cast<size_t>(n));
      auto blank = c.in.find("\r\n\r\n");
      if (blank == std::string::npos) blank = c.in.find("\n\n");
      if (blank == std::string::npos || blank > kMaxHead) {
        if (c.in.size() <= kMaxHead) return;
        c.out = formatResponse(plainPage(431), false);
      } else {
        c.out = answer(std::string_view(c.in).substr(0, blank));
      }
      c.deadline = now + kHeadTimeout;  // as long again to send the answer
    }
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n < 0) {
      c.done = true;
      return;
    }
    c.sent += static_cast<size_t>(n);
    if (c.sent == c.out.size()) {
      ::shutdown(c.fd, SHUT_WR);
      c.done = true;
    }
  }

  std::string answer(std::string_view head) {
    const auto req = parseRequest(head);
    if (!req) return formatResponse(plainPage(400), false);
    const bool head_only = req->method == "HEAD";
    if (req->method != "GET" && !head_only) return formatResponse(plainPage(405), false);
    return formatResponse(handler_(*req), head_only);
  }

  std::vector<int> listeners_;
  Handler handler_;
  int wake_[2] = {-1, -1};  // written once by the destructor to end the poll
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Character references for the five characters that matter in HTML text and attributes.
std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

base::Result<std::string> decide(const Request& req, std::string_view state) {
  if (const auto error = req.Param("error"); !error.empty()) {
    return base::Error("oidc: " + error + ": " + req.Param("error_description"));
  }
  if (req.Param("state") != state) return base::Error("oidc: state mismatch");
  auto code = req.Param("code");
  if (code.empty()) return base::Error("oidc: no code in callback");
  return code;
}

std::string hostPort(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

// ---- Listener ----

Listener::~Listener() {
  for (int fd : fds_) ::close(fd);
}

Listener::Listener(Listener&& other) noexcept : fds_(std::exchange(other.fds_, {})) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    for (int fd : fds_) ::close(fd);
    fds_ = std::exchange(other.fds_, {});
  }
  return *this;
}

base::Result<Listener> Listener::Listen(std::string_view host, int port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  const std::string addr = (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
  const std::string what = "listen tcp " + addr;
  if (port < 0 || port > 65535) return base::Error(what + ": bad port");
  sockaddr_storage ss{};
  socklen_t len = 0;
  const std::string host_text(host);
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host_text.c_str(), &a.sin6_addr) != 1) return base::Error(what + ": bad address");
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host_text.c_str(), &a.sin_addr) != 1) return base::Error(what + ": bad address");
    len = sizeof a;
  }
  Listener l;
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::Errno(what + ": socket", errno);
  l.fds_.push_back(fd);
  // SO_REUSEADDR only: without SO_REUSEPORT no other process can bind the same port and take our callbacks.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return base::Error::Errno(what + ": bind", errno);
  if (::listen(fd, SOMAXCONN) != 0) return base::Error::Errno(what + ": listen", errno);
  return l;
}

void Listener::Merge(Listener&& other) {
  for (int fd : other.Release()) fds_.push_back(fd);
}

std::string Listener::Addr() const {
  if (fds_.empty()) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fds_.front(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return hostPort(ss);
}

int Listener::Port() const {
  const std::string a = Addr();
  const auto colon = a.rfind(':');
  return colon == std::string::npos ? 0 : std::stoi(a.substr(colon + 1));
}

// ---- The callback server ----

base::Result<std::string> awaitCallback(const base::Ctx& ctx, Listener listener, std::string_view path,
                                        std::string_view state, const StartFunc& start) {
  if (listener.Empty()) return base::Error("oidc: no callback listener");
  auto slot = std::make_shared<ResultSlot>();
  const std::string want_path(path), want_state(state);
  auto handler = [slot, want_path, want_state](const Request& req) -> Response {
    if (req.path != want_path) return plainPage(404);
    auto r = decide(req, want_state);
    Response res;
    res.content_type = "text/html; charset=utf-8";
    if (r) {
      res.body = "<p>mervok: signed in. You can close this tab.</p>";
    } else {
      res.status = 400;
      res.body = "<p>mervok: sign-in failed: " + escapeHTML(r.error().message()) + "</p>";
    }
    slot->Offer(std::move(r));
    return res;
  };
  auto server = Server::Start(listener.Release(), handler);  // stopped on every way out
  if (!server) return server.error();
  if (auto started = start(); !started) return started.error();
  return slot->Wait(ctx);
}

}  // namespace mervok::oidc
