#include "devnet/devnet.h"

#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <httplib.h>

#include "bus/bus.h"
#include "devkit/ca.h"
#include "devkit/nats_server.h"
#include "devkit/ports.h"
#include "fsutil/fsutil.h"
#include "json/json.h"
#include "spiffe/bundle.h"
#include "standin/bao_server.h"
#include "standin/registrar_server.h"
#include "standin/spire_server.h"
#include "text/text.h"
#include "tlsutil/tlsutil.h"

namespace mervok::devnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Error;

// Server certificates and the machine credential outlive any demonstration session; the CAs that sign them
// live ten days (the CA's default).
constexpr std::chrono::seconds kLeafLife = std::chrono::hours(24 * 7);
// How often Publish asks nats-server whether the subscriber is there yet.
constexpr auto kInterestPoll = 20ms;
constexpr auto kFlushLimit = 5s;

// The publisher's name below the tenant: spiffe://TD/tenant/TENANT/app/devnet-publisher.
constexpr std::string_view kPublisherApp = "devnet-publisher";

Error devnetError(std::string_view step, const Error& cause) { return cause.Wrap("devnet: " + std::string(step)); }

// A failure of the local CAs: "devnet: <OpenSSL's reason>".
Error caError(const Error& cause) { return cause.Wrap("devnet"); }

// A string that may stand between double quotes in a nats-server configuration as it is.
bool plainConfString(std::string_view s) {
  // The cast keeps UTF-8 names usable: where char is signed, a byte such as 0xC3 is negative and
  // would count as below 0x20.
  return std::none_of(s.begin(), s.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// Writes `data` to `path` (mode 0600), turning a failure into "devnet: write PATH: ...".
base::Result<void> writePrivate(const fs::path& path, std::string_view data) {
  if (auto r = fsutil::WriteFile(path, data, 0600); !r) return devnetError("write " + path.string(), r.error());
  return base::Ok();
}

// A TCP port on 127.0.0.1 that is bound but never listened on: connecting to it is refused at once, and no
// other program can take it while the socket is open.
class RefusingPort {
 public:
  static base::Result<RefusingPort> Make() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::Errno("devnet: socket", errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      const int err = errno;
      ::close(fd);
      return Error::Errno("devnet: bind 127.0.0.1", err);
    }
    return RefusingPort(fd, ntohs(addr.sin_port));
  }
  // The moved-from object is left with -1, so its destructor does not close the socket that the
  // new one now holds.
  RefusingPort(RefusingPort&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  RefusingPort& operator=(RefusingPort&&) = delete;
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  RefusingPort(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

// The first address under "monitoring" in the ports file nats-server wrote for itself.
base::Result<std::string> monitoringURL(const fs::path& nats_dir, pid_t pid) {
  // The name carries the process id, so process 4242 writes nats-server_4242.ports, which tells it
  // from the file of an earlier server. NatsServer::Start returns only after the ports file is
  // written, so there is no wait here.
  const auto file = nats_dir / "ports" / ("nats-server_" + std::to_string(pid) + ".ports");
  auto text = fsutil::ReadFile(file);
  if (!text) return devnetError("nats-server ports", text.error());
  auto doc = json::Parse(*text);
  if (!doc) return devnetError("nats-server ports", doc.error());
  const auto it = doc->find("monitoring");
  if (it == doc->end() || !it->is_array() || it->empty() || !(*it)[0].is_string()) {
    return Error("devnet: nats-server ports: no monitoring address in " + file.string());
  }
  return (*it)[0].get<std::string>();
}

// The subject as one query parameter value.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Everything outside this set is percent-encoded byte by byte, so a subject cannot end the
    // parameter with & or add another. For "demo.>" the last byte is 0x3E: its high half 3 and low
    // half 14 pick "3" and "E", giving "demo.%3E".
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '.' || c == '-' ||
        c == '_') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Whether nats-server holds a subscription that a message on `subject` would reach.
base::Result<bool> hasSubscriber(const std::string& monitoring, std::string_view subject) {
  httplib::Client http(monitoring);
  // Publish looks at its ctx only between requests, so these two-second limits keep a silent
  // server from holding up a cancel for long.
  http.set_connection_timeout(2);
  http.set_read_timeout(2);
  auto res = http.Get("/subsz?subs=1&test=" + queryEscape(subject));
  if (!res) return Error("devnet: nats-server monitoring: " + httplib::to_string(res.error()));
  if (res->status != 200) return Error("devnet: nats-server monitoring: status " + std::to_string(res->status));
  auto doc = json::Parse(res->body);
  if (!doc || !doc->is_object()) return Error("devnet: nats-server monitoring: not a JSON object");
  const auto total = doc->find("total");
  // A reply without an integer "total" counts as no subscriber yet, so the caller asks again
  // instead of failing.
  return total != doc->end() && total->is_number_integer() && total->get<int64_t>() > 0;
}

base::Result<tlsutil::Key> parseKeyPEM(std::string_view pem) {
  // The BIO reads straight from pem without copying it, so pem must outlive it; the parsed key
  // stands on its own and passes to the shared pointer.
  tlsutil::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return tlsutil::OpenSSLError("devnet: key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return tlsutil::OpenSSLError("devnet: key");
  return tlsutil::ShareKey(tlsutil::PKeyPtr(key));
}

// What Start leaves for Publish in the network's directory.
struct State {
  std::string network, tenant, nats, monitoring;
};

// The keys here are the ones loadState looks up, so a renamed or added key has to change in both.
std::string marshalState(const State& s) {
  json::Value v = json::Value::object();
  v["network"] = s.network;
  v["tenant"] = s.tenant;
  v["nats"] = s.nats;
  v["monitoring"] = s.monitoring;
  return v.dump(2) + "\n";
}

base::Result<State> loadState(const fs::path& dir) {
  const auto file = dir / kStateFile;
  auto text = fsutil::ReadFile(file);
  if (!text) {
    return Error("devnet: no network described in " + dir.string() + " (is mervok-devnet running?): " +
                     text.error().message(),
                 text.error());
  }
  auto doc = json::Parse(*text);
  if (!doc) return devnetError(file.string(), doc.error());
  State s;
  for (auto [key, field] : {std::pair{"network", &s.network}, std::pair{"tenant", &s.tenant},
                            std::pair{"nats", &s.nats}, std::pair{"monitoring", &s.monitoring}}) {
    if (auto r = json::GetString(*doc, key, *field); !r) return devnetError(file.string(), r.error());
    if (field->empty()) return Error("devnet: " + file.string() + ": no " + key);
  }
  return s;
}

fs::path publisherDir(const fs::path& dir) { return dir / "publisher"; }

}  // namespace

// Stop relies on these pointers being null for servers that did not start, since Start fills them
// one at a time and may fail in between. The definition lives here, so the header needs none of
// the server headers.
struct Network::Servers {
  std::unique_ptr<standin::SpireServer> spire;
  std::unique_ptr<standin::RegistrarServer> registrar;
  std::unique_ptr<devkit::NatsServer> nats;
  std::optional<RefusingPort> bundle_port;
  std::unique_ptr<standin::BaoServer> bao;
};

namespace {

// OpenBao (the stand-in, signing in on its own simple page as the person) that signs machine certificates
// with the machine CA, and the file of the root its certificate chains to.
base::Result<void> startOpenBao(const Options& o, const devkit::CA& platform_ca, const devkit::CA& machine_ca,
                                Network::Servers& sv, Endpoints& ep) {
  const int port = devkit::FreeLoopbackPort();
  if (port == 0) return Error("devnet: no free port for OpenBao's sign-in callback");
  const std::string callback = "http://localhost:" + std::to_string(port) + "/oidc/callback";
  devkit::CertTemplate web;
  web.IPs = {"127.0.0.1"};
  web.NotAfter = kLeafLife;
  web.EKU = devkit::EKU::kServerAuth;
  auto cert = platform_ca.Issue(web);
  if (!cert) return caError(cert.error());
  standin::BaoOptions bo;
  bo.Cert = std::make_shared<const tlsutil::Certificate>(std::move(*cert));
  bo.MachineCA = std::make_shared<const devkit::CA>(machine_ca);
  bo.TrustDomain = o.Network;
  bo.AllowedRedirects = {callback};
  bo.Subject = o.Person;
  auto bao = standin::BaoServer::Start(std::move(bo));
  if (!bao) return devnetError("openbao", bao.error());
  sv.bao = std::move(*bao);
  const fs::path roots = o.Dir / "web-roots.pem";
  if (auto r = writePrivate(roots, devkit::CertsPEM({platform_ca.root()})); !r) return r.error();
  ep.OpenBao = sv.bao->URL();
  ep.BaoCallback = callback;
  ep.WebRoots = roots.string();
  return base::Ok();
}

}  // namespace

std::string Network::CLIID() const {
  return "spiffe://" + names_.TrustDomain + "/account/" + names_.Account + "/person/" + names_.Person + "/machine/" +
         names_.Machine + "/cli";
}

Network::~Network() { Stop(); }

void Network::Stop() {
  // Empty after the first call, which makes the destructor harmless after an explicit Stop.
  if (!servers_) return;
  // The registrar's hooks reach into the SPIRE stand-in, so it goes first.
  if (servers_->registrar) servers_->registrar->Stop();
  // A failure to reap nats-server is dropped: the other servers still have to be stopped, and the
  // destructor could not report it.
  if (servers_->nats) (void)servers_->nats->Stop();
  if (servers_->spire) servers_->spire->Stop();
  if (servers_->bao) servers_->bao->Stop();
  servers_.reset();
}

base::Result<std::string> NATSConfig(const fs::path& server_cert, const fs::path& server_key, const fs::path& ca_file,
                                     std::string_view tenant, std::string_view cli_id,
                                     std::string_view publisher_id) {
  // The values are pasted between double quotes without escaping, so a quote or backslash in one
  // would change the meaning of the configuration; such input is refused instead.
  for (const auto& p : {server_cert, server_key, ca_file}) {
    if (!plainConfString(p.string())) {
      return Error("devnet: path " + text::Quote(p.string()) + " is not usable in a nats-server configuration");
    }
  }
  for (const auto s : {tenant, cli_id, publisher_id}) {
    if (!plainConfString(s)) {
      return Error("devnet: name " + text::Quote(s) + " is not usable in a nats-server configuration");
    }
  }
  const std::string q = "\"";
  // Tenant "demo" gives "demo.>", which matches subjects with one or more tokens after "demo." and
  // not "demo" itself.
  const std::string subjects = q + std::string(tenant) + ".>" + q;
  // Port -1 has nats-server pick a free monitoring port, which monitoringURL reads back from the
  // ports file. With verify_and_map the user comes from the client certificate, so the user names
  // below are SPIFFE IDs and there are no passwords. "_INBOX.>" is where replies to requests
  // arrive; the publisher may subscribe to nothing else.
  return "http: \"127.0.0.1:-1\"\n"
         "tls {\n"
         "  cert_file: " + q + server_cert.string() + q + "\n"
         "  key_file: " + q + server_key.string() + q + "\n"
         "  ca_file: " + q + ca_file.string() + q + "\n"
         "  verify_and_map: true\n"
         "  timeout: 2\n"
         "}\n"
         "authorization {\n"
         "  users = [\n"
         "    { user: " + q + std::string(cli_id) + q + ",\n"
         "      permissions: { publish: { allow: [" + subjects + "] }, subscribe: { allow: [" + subjects +
         ", \"_INBOX.>\"] } } }\n"
         "    { user: " + q + std::string(publisher_id) + q + ",\n"
         "      permissions: { publish: { allow: [" + subjects + "] }, subscribe: { allow: [\"_INBOX.>\"] } } }\n"
         "  ]\n"
         "}\n";
}

base::Result<std::unique_ptr<Network>> Network::Start(Options o) {
  // Never write over a machine that has joined a real network.
  for (const fs::path& p : {fs::path(o.Paths.ConfigFile()), fs::path(o.Paths.MachineDir()) / "cert.pem"}) {
    std::error_code ec;
    // An error from exists is taken as a yes: when the file cannot be looked up, it is not known
    // to be absent.
    if (fs::exists(p, ec) || ec) {
      return Error("devnet: " + p.string() +
                   " exists; point XDG_CONFIG_HOME at an empty directory to run a local network");
    }
  }
  if (o.Machine.empty()) o.Machine = config::DefaultMachineName();
  config::Config cfg;
  cfg.Network = o.Network;
  cfg.Account = o.Account;
  cfg.Tenant = o.Tenant;
  cfg.Machine = o.Machine;
  if (auto r = cfg.Validate(); !r) return r.error();
  // cfg holds no person, so Validate cannot check it, yet it becomes a segment of the SPIFFE ID,
  // where a slash would shift the path.
  if (!config::ValidLabel(o.Person)) {
    return Error("devnet: person " + text::Quote(o.Person) + ": lower-case letters, digits and dashes, at most 63");
  }

  // From here each early return destroys net, and its destructor stops the servers started so far.
  std::unique_ptr<Network> net(new Network());
  net->names_ = machine::Names{o.Network, o.Account, o.Person, o.Machine};
  net->servers_ = std::make_unique<Servers>();
  auto& sv = *net->servers_;
  // Copies the callback, since the registrar's hooks call it long after the options are gone.
  // Calling an empty std::function throws, hence the test.
  const auto note = [note = o.Note](const std::string& line) {
    if (note) note(line);
  };

  if (auto r = fsutil::PrivateDir(o.Dir); !r) return r.error();
  const auto now = std::chrono::system_clock::now();
  // Two CAs keep the roles apart: the machine CA signs what a joined machine presents, the
  // platform CA signs the servers and the publisher. Both are made afresh on each Start, so
  // certificates from an earlier run do not verify against them.
  auto machine_ca = devkit::CA::Make(now, "mervok devnet machine CA");
  if (!machine_ca) return caError(machine_ca.error());
  auto platform_ca = devkit::CA::Make(now, "mervok devnet platform CA");
  if (!platform_ca) return caError(platform_ca.error());
  const std::string td = "spiffe://" + o.Network;

  // The SPIRE server, which also publishes the platform CA, so that the registrar and nats-server verify.
  standin::SpireServer::Options so;
  so.TrustDomain = o.Network;
  so.MachineCAs = {machine_ca->cert()};
  auto spire = standin::SpireServer::Start(std::move(so));
  if (!spire) return devnetError("spire server", spire.error());
  sv.spire = std::move(*spire);
  // Has to precede MarshalBundle below; otherwise the cached bundle lacks this root and the daemon
  // could not verify the registrar or nats-server with it.
  sv.spire->AddRoot(platform_ca->root());
  net->endpoints_.SpireServer = sv.spire->Addr();

  // The registrar, whose entries become the SPIRE server's.
  auto leaf = [&platform_ca](std::string uri, devkit::EKU eku) -> base::Result<tlsutil::CertificatePtr> {
    devkit::CertTemplate tmpl;
    tmpl.URIs = {std::move(uri)};
    tmpl.NotAfter = kLeafLife;
    tmpl.EKU = eku;
    auto issued = platform_ca->Issue(std::move(tmpl));
    if (!issued) return caError(issued.error());
    return std::make_shared<const tlsutil::Certificate>(std::move(*issued));
  };
  standin::RegistrarOptions ro;
  auto registrar_cert = leaf(td + "/platform/spire/registrar", devkit::EKU::kServerAuth);
  if (!registrar_cert) return registrar_cert.error();
  ro.Cert = *registrar_cert;
  ro.ClientRoots = machine_ca->PoolPtr();
  ro.TrustDomain = o.Network;
  standin::SpireServer* spire_server = sv.spire.get();
  ro.OnCreate = [spire_server, note](const standin::RegistrarEntry& e) -> base::Result<void> {
    // The SPIFFE ID doubles as the entry's key, so a renewal lands on the same entry and
    // RemoveEntry below can find it.
    spire_server->AddEntry(standin::SpireEntry{e.SPIFFEID, e.SPIFFEID, e.ParentID});
    note("registrar: entry " + e.SPIFFEID + " until " + text::FormatRFC3339(e.Expires));
    return base::Ok();
  };
  ro.OnDelete = [spire_server, note](const standin::RegistrarEntry& e) {
    spire_server->RemoveEntry(e.SPIFFEID);
    note("registrar: entry " + e.SPIFFEID + " deleted");
  };
  auto registrar = standin::RegistrarServer::Start(std::move(ro));
  if (!registrar) return devnetError("registrar", registrar.error());
  sv.registrar = std::move(*registrar);
  net->endpoints_.Registrar = sv.registrar->URL();

  // nats-server: its own certificate from the platform CA; clients verified against the SPIRE CA (the
  // daemon's SVIDs) and the platform CA (the publisher).
  bus::Config ids;
  ids.TrustDomain = o.Network;
  ids.Tenant = o.Tenant;
  const fs::path nats_dir = o.Dir / "nats";
  if (auto r = fsutil::PrivateDir(nats_dir); !r) return r.error();
  auto server_cert_or = leaf(ids.ServerID(), devkit::EKU::kServerAuth);
  if (!server_cert_or) return server_cert_or.error();
  const auto& server_cert = *server_cert_or;
  if (auto r = writePrivate(nats_dir / "server.pem", tlsutil::ChainPEM(*server_cert)); !r) return r.error();
  if (auto r = writePrivate(nats_dir / "server.key", tlsutil::KeyPEM(server_cert->Key.get())); !r) return r.error();
  if (auto r = writePrivate(nats_dir / "ca.pem", devkit::CertsPEM({sv.spire->CA(), platform_ca->root()})); !r) {
    return r.error();
  }
  const std::string publisher_id = td + "/tenant/" + o.Tenant + "/app/" + std::string(kPublisherApp);
  auto nats_conf = NATSConfig(nats_dir / "server.pem", nats_dir / "server.key", nats_dir / "ca.pem", o.Tenant,
                              net->CLIID(), publisher_id);
  if (!nats_conf) return nats_conf.error();
  auto nats = devkit::NatsServer::Start(nats_dir, *nats_conf);
  if (!nats) return devnetError("nats-server", nats.error());
  sv.nats = std::move(*nats);
  net->endpoints_.NATS = sv.nats->URL();
  auto monitoring = monitoringURL(nats_dir, sv.nats->pid());
  if (!monitoring) return monitoring.error();
  net->endpoints_.Monitoring = *monitoring;

  // The publisher's credential and what Publish needs to find the server.
  auto publisher_or = leaf(publisher_id, devkit::EKU::kClientAuth);
  if (!publisher_or) return publisher_or.error();
  const auto& publisher = *publisher_or;
  const fs::path pub_dir = publisherDir(o.Dir);
  if (auto r = fsutil::PrivateDir(pub_dir); !r) return r.error();
  if (auto r = writePrivate(pub_dir / "cert.pem", tlsutil::ChainPEM(*publisher)); !r) return r.error();
  if (auto r = writePrivate(pub_dir / "key.pem", tlsutil::KeyPEM(publisher->Key.get())); !r) return r.error();
  if (auto r = writePrivate(pub_dir / "roots.pem", devkit::CertsPEM({platform_ca->root()})); !r) return r.error();
  const State state{o.Network, o.Tenant, net->endpoints_.NATS, net->endpoints_.Monitoring};
  // Written after the publisher's files, because Publish goes on to read those as soon as it has
  // loaded this one.
  if (auto r = writePrivate(o.Dir / kStateFile, marshalState(state)); !r) return r.error();

  if (o.Login) {
    // OpenBao, as `mervok login` meets it on a real network.
    if (auto r = startOpenBao(o, *platform_ca, *machine_ca, sv, net->endpoints_); !r) return r.error();
    cfg.Endpoints.OpenBao = net->endpoints_.OpenBao;
    cfg.Endpoints.BaoCallback = net->endpoints_.BaoCallback;
  } else {
    // What `mervok login` would have left: the machine credential, the trust bundle and config.json.
    auto key = machine::NewKey();
    if (!key) return key.error();
    devkit::CertTemplate tmpl;
    tmpl.Key = *key;
    tmpl.NotAfter = kLeafLife;
    tmpl.EKU = devkit::EKU::kClientAuth;
    auto cred = standin::MachineCredential(*machine_ca, net->names_, tmpl);
    if (!cred) return caError(cred.error());
    if (auto r = machine::Save(o.Paths.MachineDir(), key->get(), devkit::CertsPEM(cred->Chain),
                               devkit::CertsPEM({machine_ca->root()}));
        !r) {
      return r.error();
    }
    // Reads the credential back, so one that does not load fails Start here and not the daemon
    // later.
    if (auto r = machine::Load(o.Paths.MachineDir()); !r) return devnetError("machine credential", r.error());
  }

  auto bundle = spiffe::MarshalBundle(*sv.spire->Bundle());
  if (!bundle) return bundle.error();
  if (auto r = writePrivate(o.Paths.BundleFile(), *bundle); !r) return r.error();

  // Nothing serves the bundle endpoint: its answer would need a certificate of the web's PKI. The daemon
  // starts from the cached bundle.json and keeps it fresh from the SPIRE server.
  auto refusing = RefusingPort::Make();
  if (!refusing) return refusing.error();
  // Moved into Servers because the socket has to stay open as long as the network: closed at the
  // end of Start, it would let another program take the port.
  sv.bundle_port.emplace(std::move(*refusing));

  cfg.Endpoints.SpireServer = net->endpoints_.SpireServer;
  cfg.Endpoints.SpireBundle = "https://127.0.0.1:" + std::to_string(sv.bundle_port->port()) + "/";
  cfg.Endpoints.NATS = net->endpoints_.NATS;
  cfg.Endpoints.Registrar = net->endpoints_.Registrar;
  cfg.Endpoints.RegistrarID = td + "/platform/spire/registrar";
  // Comes last, since the endpoints are known only once their servers run; a Start that fails
  // earlier leaves no config.json behind.
  if (auto r = config::Save(o.Paths, cfg); !r) return r.error();
  return net;
}

base::Result<void> Publish(const base::Ctx& ctx, const fs::path& dir, std::string_view subject,
                           std::string_view payload) {
  auto state = loadState(dir);
  if (!state) return state.error();
  const fs::path pub_dir = publisherDir(dir);
  auto cert_pem = fsutil::ReadFile(pub_dir / "cert.pem");
  if (!cert_pem) return devnetError("publish", cert_pem.error());
  auto key_pem = fsutil::ReadFile(pub_dir / "key.pem");
  if (!key_pem) return devnetError("publish", key_pem.error());
  auto roots_pem = fsutil::ReadFile(pub_dir / "roots.pem");
  if (!roots_pem) return devnetError("publish", roots_pem.error());
  auto chain = tlsutil::ParseCertsPEM(*cert_pem);
  if (!chain) return devnetError("publish", chain.error());
  auto key = parseKeyPEM(*key_pem);
  if (!key) return devnetError("publish", key.error());
  auto roots = tlsutil::ParseCertsPEM(*roots_pem);
  if (!roots) return devnetError("publish", roots.error());
  const auto certificate = std::make_shared<const tlsutil::Certificate>(tlsutil::Certificate{*chain, *key});
  const auto pool = std::make_shared<const tlsutil::Pool>(*roots);

  bus::Config cfg;
  cfg.URL = state->nats;
  cfg.TrustDomain = state->network;
  cfg.Tenant = state->tenant;
  cfg.Name = "mervok-devnet/publisher";
  cfg.Cert = [certificate]() -> base::Result<tlsutil::CertificatePtr> { return certificate; };
  cfg.Roots = [pool] { return pool; };
  // Connecting before the wait reports a refused credential or a stopped server at once, not after
  // the subscriber's time limit.
  auto conn = bus::Connect(cfg);
  if (!conn) return devnetError("publish", conn.error());

  // The query runs before the limits are looked at, so a subscriber that is already there gets the
  // message even when ctx has ended. Cancel is tested before expiry and gives its own error. The
  // sleep is cut to what remains: with 7ms left it lasts 7ms, not 20.
  for (;;) {
    auto found = hasSubscriber(state->monitoring, subject);
    if (!found) return found.error();
    if (*found) break;
    if (ctx.Stop.stop_requested()) return devnetError("publish", Error(base::ErrCanceled));
    if (ctx.Expired()) return Error("devnet: nobody subscribed to " + text::Quote(subject) + " within the limit");
    (void)base::SleepFor(ctx.Stop, std::min<base::Clock::duration>(kInterestPoll, ctx.Remaining()));
  }
  if (auto r = (*conn)->Publish(subject, payload); !r) return devnetError("publish", r.error());
  // Flushing before Close lets a message that could not be sent out within kFlushLimit come back
  // as an error instead of being lost silently.
  if (auto r = (*conn)->Flush(kFlushLimit); !r) return devnetError("publish", r.error());
  (*conn)->Close();
  return base::Ok();
}

}  // namespace mervok::devnet
