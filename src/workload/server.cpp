#include "workload/server.h"

#include <grpcpp/server.h>
#include <unistd.h>

namespace mervok::workload {

class Server::Service {};

Server::Server(Source& src, Selector select) : src_(src), select_(std::move(select)) {}

Server::~Server() { Stop(); }

base::Result<void> Server::Serve(int listener) {
  if (::close(listener) != 0) return base::Error::Errno("close", errno);
  return {};
}

void Server::Stop() {
  std::lock_guard l(mu_);
  stopped_ = true;
}

}  // namespace mervok::workload
