// standin/https.h: what the HTTPS stand-ins share: an httplib server on a socket of our own, bound on
// 127.0.0.1 at a free port.
#pragma once

#include <future>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "base/error.h"

namespace mervok::standin {

// httplib binds with SO_REUSEPORT and reports only "false" when binding fails; the stand-ins bind their own
// socket and hand it over, which httplib then owns (and closes at stop).
class OwnSocketServer : public httplib::SSLServer {
 public:
  using httplib::SSLServer::SSLServer;
  void Adopt(int fd) { svr_sock_ = fd; }
};

// A listening socket on 127.0.0.1 at a free port, which is stored in `port`. Failures name `who`
// ("registrar stand-in: socket: ...").
base::Result<int> listenLoopback(std::string_view who, int& port);

// Serves a server on a thread of its own (listen_after_bind) until Stop.
class ServingThread {
 public:
  void Start(httplib::Server& server);
  // Stops the server and joins the thread; nothing when it was never started or is stopped already.
  void Stop(httplib::Server& server);

 private:
  std::thread thread_;
  std::future<void> done_;
};

}  // namespace mervok::standin
