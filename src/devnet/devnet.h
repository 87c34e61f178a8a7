// devnet: a whole mervok network on one computer, for trying the program out and for end-to-end tests.
//
// Network::Start brings up, on 127.0.0.1 at free ports and in this process, the SPIRE server stand-in and the
// registrar stand-in, and as a child process a real nats-server with SPIFFE mutual TLS. With `login`, it also
// starts the OpenBao stand-in, whose sign-in (its own page, no issuer) signs `person` in and which signs
// machine certificates with the network's machine CA, and writes config.json with endpoints that point at
// these servers and the cached trust bundle: `mervok login` then joins the machine as on a real network. Without `login`, it writes the machine credential itself (signed
// by the machine CA), as `mervok login` would have left it. After that `mervok daemon` runs against it
// unchanged.
//
// Trust: the SPIRE stand-in's CA signs agent and workload SVIDs; a platform CA of the network, published as a
// second X.509 authority of the bundle, signs the server certificates of the registrar and of nats-server
// and the publisher's client certificate. nats-server lets the machine's "/cli" SVID publish and subscribe on
// "TENANT.>" and the publisher publish there; every other client certificate is refused.
//
// Entries that the registrar makes appear in the SPIRE stand-in (keyed by SPIFFE ID; a renewal replaces the
// entry), and deleted session entries leave it, so the daemon's SVIDs follow the registrar as they would on
// a real network.
//
// The network's own files (nats-server's configuration, TLS files and log, the publisher credential and
// devnet.json, which tells Publish where the server is) live in a directory of their own. Start refuses to
// write over an existing config.json or machine credential, so a real joined machine is never clobbered.
//
// Threads: Start and Stop from one thread. `note` is called from the registrar stand-in's threads, maybe from
// several at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "config/config.h"
#include "machine/machine.h"

namespace mervok::devnet {

// The file in the network's directory that describes the running network to Publish.
inline constexpr std::string_view kStateFile = "devnet.json";

struct Options {
  // mervok's three directories: the credential, config.json and bundle.json are written there.
  config::Paths Paths;
  // The network's own directory (made private when missing).
  std::filesystem::path Dir;
  // The network's domain (also the SPIFFE trust domain) and the tenant whose NATS this is.
  std::string Network = "demo.test";
  std::string Tenant = "demo";
  // The names of the machine credential. An empty machine name: config::DefaultMachineName().
  std::string Account = "demo";
  std::string Person = "developer";
  std::string Machine;
  // Leave the join to `mervok login` (OpenBao signs `person` in) instead of writing the machine credential.
  bool Login = false;
  // Lines about what the servers do ("registrar: made entry ..."); may be empty.
  std::function<void(std::string_view line)> Note;
};

// Where the running network answers.
struct Endpoints {
  std::string SpireServer;  // "127.0.0.1:PORT"
  std::string Registrar;     // "https://127.0.0.1:PORT"
  std::string NATS;          // "tls://127.0.0.1:PORT"
  std::string Monitoring;    // nats-server's monitoring endpoint, "http://127.0.0.1:PORT"
  // With `login` only:
  std::string OpenBao;       // the OpenBao stand-in, "https://127.0.0.1:PORT"
  std::string BaoCallback;  // OpenBao's sign-in callback, "http://localhost:PORT/oidc/callback"
  std::string WebRoots;     // the PEM file of the root OpenBao's certificate chains to
};

class Network {
 public:
  // Starts the servers and writes the files. Fails with "devnet: %s exists; ..." when config.json or the
  // machine credential is already there, and with the failing step's error otherwise; whatever was started
  // is stopped again.
  static base::Result<std::unique_ptr<Network>> Start(Options options);
  ~Network();  // Stop()
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  const Endpoints& endpoints() const { return endpoints_; }
  const machine::Names& names() const { return names_; }
  // The SPIFFE ID of the machine's "/cli" entry, the identity the daemon uses on NATS.
  std::string CLIID() const;

  // Stops nats-server and the stand-ins. Idempotent.
  void Stop();

  struct Servers;

 private:
  Network() = default;
  Endpoints endpoints_;
  machine::Names names_;
  std::unique_ptr<Servers> servers_;
};

// The nats-server configuration text after its listen line: TLS with `server_cert`/`server_key`, clients
// verified against `ca_file` and mapped to users by their SPIFFE ID; `cli_id` may publish and subscribe on
// "TENANT.>" (and "_INBOX.>"), `publisher_id` may publish on "TENANT.>"; the monitoring endpoint on loopback.
// Fails with "devnet: path %q is not usable in a nats-server configuration" for a path with a quote, a
// backslash or a control character.
base::Result<std::string> NATSConfig(const std::filesystem::path& server_cert, const std::filesystem::path& server_key,
                                     const std::filesystem::path& ca_file, std::string_view tenant,
                                     std::string_view cli_id, std::string_view publisher_id);

// Publishes `payload` on `subject` through the running network described in `dir`, with the publisher's
// credential. Before publishing it waits (until `ctx` ends) for nats-server to hold a subscription that
// matches `subject`, so a subscriber that is still setting up does not miss the message; the failure then
// reads "devnet: nobody subscribed to %q within the limit". Connection and publish failures are returned
// with "devnet: publish: " before them.
base::Result<void> Publish(const base::Ctx& ctx, const std::filesystem::path& dir, std::string_view subject,
                           std::string_view payload);

}  // namespace mervok::devnet
