// A small world for the daemon to live in: the SPIRE stand-in, the registrar stand-in (whose entries appear
// at the SPIRE stand-in) and a real nats-server that maps the daemon's /cli SVID to a user, with a joined
// machine's files and a configuration that points at all three.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "daemon/logwatch_test.h"
#include "devkit/nats_server.h"
#include "fsutil/fsutil.h"
#include "logging/logging.h"
#include "machine/machine.h"
#include "spiffe/bundle.h"
#include "standin/registrar_server.h"
#include "standin/spire_server.h"
#include "testutil/ca.h"
#include "testutil/testutil.h"

namespace mervok::daemon {

struct World {
  static constexpr const char* kTrustDomain = "example.test";

  testutil::TempDir dir;
  standin::SpireTestbed bed;
  testutil::CA services{std::chrono::system_clock::now(), "Services CA"};
  std::unique_ptr<standin::RegistrarServer> registrar;
  std::unique_ptr<devkit::NatsServer> nats;
  config::Paths paths;
  config::Config cfg;  // with defaults
  std::string cli_id;

  // Starts the three servers and, when `joined`, writes the machine directory and the cached bundle (else
  // the machine is still to join, as on a fresh machine). The NATS server is started and stopped again when
  // `nats_up` is false (its port stays reserved for Restart).
  static base::Result<std::unique_ptr<World>> Make(bool nats_up = true, bool joined = true) {
    auto bed = standin::SpireTestbed::Make(kTrustDomain);
    if (!bed) return bed.error();
    auto w = std::unique_ptr<World>(new World(std::move(*bed)));
    if (auto r = w->start(nats_up, joined); !r) return r.error();
    return w;
  }

  // config.json for the built program.
  std::string ConfigJSON() const {
    return R"({"network":")" + cfg.Network + R"(","account":")" + cfg.Account + R"(","tenant":")" + cfg.Tenant +
           R"(","machine":")" + cfg.Machine + R"(","endpoints":{"spire_server":")" + cfg.Endpoints.SpireServer +
           R"(","spire_bundle":")" + cfg.Endpoints.SpireBundle + R"(","nats":")" + cfg.Endpoints.NATS +
           R"(","registrar":")" + cfg.Endpoints.Registrar + R"("}})";
  }

 private:
  explicit World(standin::SpireTestbed b) : bed(std::move(b)) {}

  base::Result<void> start(bool nats_up, bool joined) {
    const auto root = dir.path();
    paths = {(root / "cfg" / "mervok").string(), (root / "state" / "mervok").string(),
             (root / "run" / "mervok").string()};
    const std::string base = "spiffe://" + std::string(kTrustDomain) + "/account/acme/person/p1/machine/m1";
    cli_id = base + "/cli";

    // The services' CA is published in the bundle, so the daemon accepts the registrar and NATS by it.
    bed.Server->AddRoot(services.cert());
    auto doc = spiffe::MarshalBundle(*bed.Server->Bundle());
    if (!doc) return doc.error();
    if (joined) {
      if (auto r = fsutil::WriteFile(paths.BundleFile(), *doc, 0600); !r) return r;
      if (auto r = machine::Save(paths.MachineDir(), bed.Credential.Key.get(),
                                 testutil::CertsPEM(bed.Credential.Chain), testutil::CertsPEM({bed.MachineCA.cert()}));
          !r) {
        return r;
      }
    }

    standin::RegistrarOptions ro;
    ro.Cert = services.LeafPtr("spiffe://" + std::string(kTrustDomain) + "/platform/spire/registrar");
    ro.ClientRoots = bed.MachineCA.PoolPtr();
    ro.TrustDomain = kTrustDomain;
    ro.OnCreate = [server = bed.Server.get()](const standin::RegistrarEntry& e) -> base::Result<void> {
      server->AddEntry(standin::SpireEntry{e.SPIFFEID, e.SPIFFEID, e.ParentID});
      return base::Ok();
    };
    ro.OnDelete = [server = bed.Server.get()](const standin::RegistrarEntry& e) { server->RemoveEntry(e.SPIFFEID); };
    auto reg = standin::RegistrarServer::Start(std::move(ro));
    if (!reg) return reg.error();
    registrar = std::move(*reg);

    const auto nats_dir = root / "nats";
    std::filesystem::create_directories(nats_dir);
    testutil::CertTemplate tmpl;
    tmpl.URIs = {"spiffe://" + std::string(kTrustDomain) + "/tenant/acme/app/nats"};
    const auto server_cert = services.Issue(tmpl);
    testutil::WriteCertsPEM(nats_dir / "server.pem", server_cert.Chain);
    testutil::WriteKeyPEM(nats_dir / "server.key", server_cert.Key.get());
    testutil::WriteCertsPEM(nats_dir / "ca.pem", {bed.Server->CA()});
    const std::string conf = "tls {\n  cert_file: \"" + (nats_dir / "server.pem").string() + "\"\n  key_file: \"" +
                             (nats_dir / "server.key").string() + "\"\n  ca_file: \"" +
                             (nats_dir / "ca.pem").string() +
                             "\"\n  verify_and_map: true\n  timeout: 2\n}\n"
                             "authorization {\n  users = [ { user: \"" +
                             cli_id +
                             "\", permissions: { publish: { allow: [\"acme.>\"] }, subscribe: { allow: "
                             "[\"acme.>\", \"_INBOX.>\"] } } } ]\n}\n";
    auto n = devkit::NatsServer::Start(nats_dir, conf);
    if (!n) return n.error();
    nats = std::move(*n);
    if (!nats_up) {
      if (auto r = nats->Stop(); !r) return r;
    }

    config::Config c;
    c.Network = kTrustDomain;
    c.Account = "acme";
    c.Tenant = "acme";
    c.Machine = "m1";
    c.Endpoints.SpireServer = bed.Server->Addr();
    c.Endpoints.SpireBundle = "https://127.0.0.1:1/";  // never asked: the bundle is cached
    c.Endpoints.NATS = nats->URL();
    c.Endpoints.Registrar = registrar->URL();
    cfg = c.WithDefaults();
    return base::Ok();
  }
};

}  // namespace mervok::daemon
