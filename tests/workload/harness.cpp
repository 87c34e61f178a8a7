// A Workload API server for clients that are not ours: it serves the one session SVID of a test world on a
// fresh socket (mode 0600 in a 0700 directory) and takes orders on standard input, one per line.
//
// Standard output gets one JSON line when serving starts:
//   {"socket":PATH,"spiffe_id":ID,"trust_domain":TD,"chain":B64,"bundle":B64,"jwt_kid":KID}
// where chain is the DER of the session's chain concatenated (leaf first) and bundle the DER of the root.
// Orders:
//   renew   publishes a renewed session SVID, then prints {"renewed":true,"chain":B64}
// End of input stops the server, removes the directory and exits 0.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "json/json.h"
#include "workload/server.h"
#include "workload/testenv.h"

namespace mervok {
namespace {

std::string chainB64(const spiffe::SVID& svid) {
  std::string der;
  for (const auto& c : svid.Chain) der += tlsutil::CertDER(c.get());
  return json::Base64(der);
}

int run() {
  char tmpl[] = "/tmp/mervok-wl-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::cerr << "mkdtemp failed\n";
    return 1;
  }
  const std::filesystem::path dir(tmpl);  // mkdtemp makes it 0700
  const std::string socket = (dir / "agent.sock").string();

  workload::testenv::World world;
  workload::testenv::FakeSource src(world.Snapshot());
  src.SetMint(world.Minter());
  workload::Server server(src, workload::testenv::SelectID(workload::testenv::kSessionID));
  const int fd = workload::testenv::Listen(socket);
  std::optional<base::Result<void>> served;
  std::jthread serving([&] { served = server.Serve(fd); });

  json::Value ready = {{"socket", socket},
                       {"spiffe_id", workload::testenv::kSessionID},
                       {"trust_domain", workload::testenv::kTrustDomain},
                       {"chain", chainB64(*world.Session)},
                       {"bundle", json::Base64(tlsutil::CertDER(world.Root.cert().get()))},
                       {"jwt_kid", workload::testenv::kJWTKeyID}};
  std::cout << json::Marshal(ready) << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "renew") {
      auto renewed = workload::testenv::NewSVID(world.Issuer, workload::testenv::kSessionID, "E1");
      auto snap = world.Snapshot();
      snap.SVIDs = {world.Other, renewed};
      src.Publish(snap);
      std::cout << json::Marshal({{"renewed", true}, {"chain", chainB64(*renewed)}}) << std::endl;
    } else {
      std::cerr << "harness: unknown order " << line << "\n";
    }
  }
  server.Stop();
  serving.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!served || !*served) {
    std::cerr << "harness: serve failed: " << (served ? served->error().message() : "did not run") << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace mervok

int main() { return mervok::run(); }
