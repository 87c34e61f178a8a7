// devkit: a real nats-server (/usr/sbin/nats-server) on a loopback port, for the local network and the tests.
//
// Start writes a configuration file into the given directory (a listen line on 127.0.0.1 followed by the
// caller's text: tls, authorization, cluster blocks), starts the server, and returns once the server has
// written its ports file, which it does only when its listeners accept. The server's output goes to
// nats-server.log in that directory. Stop ends it with SIGTERM (which closes every client at once) and reaps
// it; Restart starts it again on the same port, so clients reconnecting to the old URL find it there.
//
// One object per server process; not thread-safe. The destructor stops a running server.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"

namespace mervok::devkit {

class NatsServer {
 public:
  inline static const char* const kBinary = "/usr/sbin/nats-server";

  // Starts a server in `dir` (which must exist) with `config`; `port` 0 lets the server choose a free one.
  // Fails when the server exits or does not report its ports within 10 seconds (its log is in the message).
  static base::Result<std::unique_ptr<NatsServer>> Start(std::filesystem::path dir, std::string config,
                                                         int port = 0);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  int port() const { return port_; }
  // The port of the cluster block's listener, 0 when the configuration has none.
  int cluster_port() const { return cluster_port_; }
  // "127.0.0.1:PORT", and "tls://127.0.0.1:PORT".
  std::string HostPort() const;
  std::string URL() const;
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // SIGTERM, then waits for the process to end (SIGKILL after 10 seconds). No-op when not running.
  base::Result<void> Stop();
  // Stops if running, then starts again on the same port, with `config` when given (else the last one).
  base::Result<void> Restart(std::string config = "");
  // SIGSTOP / SIGCONT: a server that keeps its connections but answers nothing. Pause returns once the
  // server has stopped, so nothing sent after it is answered before Resume.
  void Pause();
  void Resume();
  // What the server has logged so far.
  std::string Log() const;

 private:
  NatsServer(std::filesystem::path dir, std::string config) : dir_(std::move(dir)), config_(std::move(config)) {}
  base::Result<void> launch(int port);

  std::filesystem::path dir_;
  std::string config_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int port_ = 0;
  int cluster_port_ = 0;
};

}  // namespace mervok::devkit
