// A TCP relay on 127.0.0.1 in front of a server, for the fault tests: it passes connections through until it
// is told to hold, and from then on it accepts each new connection, reads what the client sends (a TLS
// ClientHello, say) and answers nothing, so the client's handshake stays in flight until the relay lets go.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devkit/ports.h"

namespace mervok::fault {

class HoldingProxy {
 public:
  // Relays 127.0.0.1:PORT (a free port) to 127.0.0.1:`upstream_port`. Started() is false when it could not
  // listen.
  explicit HoldingProxy(int upstream_port) : upstream_port_(upstream_port) {
    listen_ = devkit::ListenLoopback(64, &port_);
    if (listen_ < 0) return;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    accepting_ = std::thread([this] { acceptLoop(); });
  }
  ~HoldingProxy() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    if (accepting_.joinable()) accepting_.join();
    for (auto& t : pumps_) t.join();
    for (const auto& h : held_) ::close(h.fd);
    if (listen_ >= 0) ::close(listen_);
    if (wake_ >= 0) ::close(wake_);
  }
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  bool Started() const { return port_ > 0; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // From now on, new connections are held (connections already relayed go on).
  void Hold() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  // Waits until `n` held connections have each sent their first bytes; false when 30 seconds pass first.
  bool WaitHeld(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(30), [&] { return spoken_ >= n; });
    return spoken_ >= n;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void acceptLoop() {
    for (;;) {
      std::vector<pollfd> fds = {{wake_, POLLIN, 0}, {listen_, POLLIN, 0}};
      std::vector<Held*> watched;
      {
        std::lock_guard l(mu_);
        for (auto& h : held_) {
          if (!h.watched) continue;
          fds.push_back({h.fd, POLLIN, 0});
          watched.push_back(&h);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      for (size_t i = 0; i < watched.size(); ++i) {
        if (fds[i + 2].revents == 0) continue;
        char buf[4096];
        const auto n = ::read(watched[i]->fd, buf, sizeof buf);  // read and left unanswered
        std::lock_guard l(mu_);
        if (n <= 0) watched[i]->watched = false;  // the client gave up; its socket stays until the end
        if (n > 0 && !watched[i]->spoke) {
          watched[i]->spoke = true;
          ++spoken_;
          cv_.notify_all();
        }
      }
      if ((fds[1].revents & POLLIN) == 0) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard l(mu_);
      if (hold_) {
        held_.push_back({client});
      } else {
        pumps_.emplace_back([this, client] { relay(client); });
      }
    }
  }

  // Copies bytes both ways until either side ends or the relay stops.
  void relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(upstream_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      return;
    }
    for (;;) {
      pollfd fds[3] = {{wake_, POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[0].revents != 0) break;
      bool ended = false;
      for (int i = 1; i <= 2 && !ended; ++i) {
        if (fds[i].revents == 0) continue;
        char buf[16384];
        const auto n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ended = true;
          break;
        }
        const int to = i == 1 ? server : client;
        for (ssize_t off = 0; off < n;) {
          const auto w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            ended = true;
            break;
          }
          off += w;
        }
      }
      if (ended) break;
    }
    ::close(server);
    ::close(client);
  }

  const int upstream_port_;
  int listen_ = -1;
  int port_ = 0;
  int wake_ = -1;  // readable once the relay stops
  std::thread accepting_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;        // guarded by mu_
  bool stopping_ = false;    // guarded by mu_
  size_t spoken_ = 0;        // guarded by mu_: held connections that have sent something
  struct Held {
    int fd;
    bool spoke = false;   // it has sent its first bytes
    bool watched = true;  // it has not ended yet
  };
  std::deque<Held> held_;  // guarded by mu_ (a deque: the accepting thread keeps pointers into it)
  std::vector<std::thread> pumps_;  // touched by the accepting thread, then by the destructor after it ends
};

}  // namespace mervok::fault
