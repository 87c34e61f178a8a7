#include "standin/https.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace mervok::standin {

base::Result<int> listenLoopback(std::string_view who, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::Errno(std::string(who) + ": socket", errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Error::Errno(std::string(who) + ": listen on 127.0.0.1", err);
  }
  port = ntohs(addr.sin_port);
  return fd;
}

void ServingThread::Start(httplib::Server& server) {
  std::promise<void> finished;
  done_ = finished.get_future();
  thread_ = std::thread([&server, p = std::move(finished)]() mutable {
    server.listen_after_bind();
    p.set_value();
  });
}

void ServingThread::Stop(httplib::Server& server) {
  if (!thread_.joinable()) return;
  // A stop() that comes before the serving thread has started listening is lost, so repeat it.
  do {
    server.stop();
  } while (done_.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
  thread_.join();
}

}  // namespace mervok::standin
