// The loopback listener and the one-shot callback server of the browser sign-ins.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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
    const bool got = ctx.deadline == base::Clock::time_point::max()
                         ? cv_.wait(l, ctx.stop, ready)
                         : cv_.wait_until(l, ctx.stop, ctx.deadline, ready);
    if (got) return *result_;
    if (auto e = ctx.Err(); !e) return e.error();
    return base::Error(base::ErrCanceled);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<base::Result<std::string>> result_;  // guarded by mu_
};

// httplib 0.11 cannot serve a socket bound elsewhere; its listening socket is a protected member, so a
// subclass hands it ours (httplib closes it when the server stops).
class SocketServer : public httplib::Server {
 public:
  explicit SocketServer(int fd) { svr_sock_ = fd; }
};

// The servers of one awaitCallback, one per socket, each on its own thread. Stopping is graceful: no new
// connections, and each connection serves one request, so at most the header time-out is spent on a request
// in flight and 2 seconds on a connection that has sent nothing yet.
class Servers {
 public:
  Servers(std::vector<int> fds, const httplib::Server::HandlerWithResponse& handler) {
    for (int fd : fds) {
      auto& e = entries_.emplace_back(std::make_unique<Entry>(fd));
      e->server.new_task_queue = [] { return new httplib::ThreadPool(4); };
      e->server.set_read_timeout(10s);
      e->server.set_keep_alive_timeout(2);
      e->server.set_keep_alive_max_count(1);
      e->server.set_pre_routing_handler(handler);
    }
    for (auto& e : entries_) {
      Entry* raw = e.get();
      e->thread = std::jthread([raw] {
        raw->server.listen_after_bind();
        raw->done = true;
      });
    }
    // A stop() before the server runs would be lost; it starts at once, so this wait is short.
    for (auto& e : entries_) {
      while (!e->server.is_running() && !e->done) std::this_thread::sleep_for(100us);
    }
  }
  ~Servers() {
    for (auto& e : entries_) e->server.stop();
    for (auto& e : entries_) e->thread.join();
  }
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

 private:
  struct Entry {
    explicit Entry(int fd) : server(fd) {}
    SocketServer server;
    std::atomic<bool> done = false;
    std::jthread thread;
  };
  std::vector<std::unique_ptr<Entry>> entries_;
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

base::Result<std::string> decide(const httplib::Request& req, std::string_view state) {
  if (const auto error = req.get_param_value("error"); !error.empty()) {
    return base::Error("oidc: " + error + ": " + req.get_param_value("error_description"));
  }
  if (req.get_param_value("state") != state) return base::Error("oidc: state mismatch");
  auto code = req.get_param_value("code");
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
  auto handler = [slot, want_path, want_state](const httplib::Request& req, httplib::Response& res) {
    if (req.path != want_path) return httplib::Server::HandlerResponse::Unhandled;  // the standard 404
    auto r = decide(req, want_state);
    if (r) {
      res.status = 200;
      res.set_content("<p>mervok: signed in. You can close this tab.</p>", "text/html; charset=utf-8");
    } else {
      res.status = 400;
      res.set_content("<p>mervok: sign-in failed: " + escapeHTML(r.error().message()) + "</p>",
                      "text/html; charset=utf-8");
    }
    slot->Offer(std::move(r));
    return httplib::Server::HandlerResponse::Handled;
  };
  Servers servers(listener.Release(), handler);  // stopped on every way out
  if (auto started = start(); !started) return started.error();
  return slot->Wait(ctx);
}

}  // namespace mervok::oidc
