#include "standin/https.h"

#include <cerrno>
#include <chrono>
#include <string>

#include "devkit/ports.h"

namespace mervok::standin {

base::Result<int> listenLoopback(std::string_view who, int& port) {
  const int fd = devkit::ListenLoopback(64, &port);
  if (fd < 0) return base::Error::Errno(std::string(who) + ": listen on 127.0.0.1", errno);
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
