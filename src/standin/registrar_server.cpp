/*
 * Plays the registrar's JSON API over mutual TLS on a loopback port. The TLS hooks check the
 * client's chain during the handshake; each request then goes to serve, which records it, copies
 * the current fault, and either answers with that fault or calls route. route works out the
 * machine from the certificate's URIs and either writes the response itself or fills a JSON
 * answer, which serve may alter before sending. Connection threads and the public methods share
 * one State under one mutex. Stop has to release held answers before it stops the server and joins
 * its thread.
 */
#include "standin/registrar_server.h"

#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <httplib.h>

#include "json/json.h"
#include "standin/https.h"

namespace mervok::standin {
namespace {

using namespace std::chrono_literals;

// The host of a "spiffe://HOST/..." or "x509pop://HOST/..." URI and its path.
struct SplitURI {
  std::string scheme, host, path;
};
std::optional<SplitURI> splitURI(std::string_view uri) {
  const auto sep = uri.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const auto rest = uri.substr(sep + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return SplitURI{std::string(uri.substr(0, sep)), std::string(rest.substr(0, slash)),
                  std::string(rest.substr(slash))};
}

// The machine a client certificate names: x509pop://TD/account/A, /person/P, /machine/M, in this order.
struct Machine {
  std::string base;   // spiffe://TD/account/A/person/P/machine/M
  std::string agent;  // spiffe://TD/spire/agent/x509pop/account/A/person/P/machine/M
};
std::optional<Machine> machineOf(const std::vector<std::string>& uris, const std::string& trust_domain) {
  constexpr std::string_view kinds[] = {"/account/", "/person/", "/machine/"};
  if (uris.size() != 3) return std::nullopt;
  std::string names;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto u = splitURI(uris[i]);
    if (!u || u->scheme != "x509pop" || u->host != trust_domain || !u->path.starts_with(kinds[i])) {
      return std::nullopt;
    }
    const auto name = u->path.substr(kinds[i].size());
    // Each URI may add exactly one non-empty name; a further slash would put extra segments into
    // the joined SPIFFE ID.
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    names += u->path;
  }
  return Machine{"spiffe://" + trust_domain + names, "spiffe://" + trust_domain + "/spire/agent/x509pop" + names};
}

// 16 characters of [a-z0-9] from the system's secure random source (no modulo bias).
std::string newSessionID() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id;
  while (id.size() < 16) {
    unsigned char buf[32];
    // Without random bytes there is no acceptable id to return, so the process ends here.
    if (RAND_bytes(buf, sizeof buf) != 1) std::abort();
    for (unsigned char b : buf) {
      // 252 is 7 * 36, so bytes 0 to 251 hit each character equally often. Bytes 252 to 255 would
      // favour "a" to "d" and are dropped; if too few remain, the outer loop draws again.
      if (b < 252 && id.size() < 16) id += alphabet[b % 36];
    }
  }
  return id;
}

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

// The request handler and the TLS hooks keep a raw pointer to this object, so the serving thread
// must be joined before it is destroyed.
struct RegistrarServer::State {
  RegistrarOptions opts;
  std::unique_ptr<OwnSocketServer> server;
  ServingThread serving;
  int port = 0;

  // Not held while OnCreate or OnDelete runs, so those callbacks may call Sessions or Requests
  // without a deadlock.
  mutable std::mutex mu;
  std::condition_variable cv;                // wakes held answers at Stop
  bool stopping = false;                     // guarded by mu
  tlsutil::CertificatePtr cert;              // guarded by mu
  RegistrarFault fault;                      // guarded by mu
  std::vector<RegistrarRequest> requests;    // guarded by mu
  // Session entries of each machine (by agent ID), by session id. Guarded by mu.
  std::map<std::string, std::map<std::string, RegistrarEntry>> sessions;

  // Waits `d` or until Stop.
  void hold(std::chrono::milliseconds d) {
    // The wait gives up mu while it sleeps, so other requests go on. If stopping is already set,
    // it returns at once.
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return stopping; });
  }

  void serve(const httplib::Request& req, httplib::Response& res);
  void route(const httplib::Request& req, const std::vector<std::string>& uris, httplib::Response& res,
             json::Value& answer);
};

namespace {

// The client's chain must verify to the machine CA; which machine it names is the handler's business.
base::Result<void> checkClient(const tlsutil::PoolPtr& roots, const std::vector<std::string>& der_chain) {
  // Start does not check for the pool, so a server without one starts and then fails each client
  // check.
  if (!roots) return base::Error("registrar stand-in: no machine CA");
  std::vector<tlsutil::Cert> chain;
  for (const auto& der : der_chain) {
    auto cert = tlsutil::ParseCertDER(der);
    if (!cert) return cert.error();
    chain.push_back(*cert);
  }
  if (chain.empty()) return base::Error("registrar stand-in: no client certificate");
  // The first certificate is the leaf, and the rest serve only as intermediates. The check for an
  // empty chain above is what makes front() and begin() + 1 valid.
  return roots->Verify(chain.front().get(), {chain.begin() + 1, chain.end()});
}

// Runs inside the server's constructor, so st->opts and st->cert must be filled in before that.
bool setupContext(SSL_CTX& ctx, RegistrarServer::State* st) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  if (st->opts.MaxTLSVersion != 0) SSL_CTX_set_max_proto_version(&ctx, st->opts.MaxTLSVersion);
  auto hooks = std::make_shared<tlsutil::Hooks>();
  // Reads the pointer under the lock at each call, which is how a certificate swapped in by
  // SetCertificate comes into use without a restart.
  hooks->Source = [st] {
    std::lock_guard lock(st->mu);
    return st->cert;
  };
  hooks->Check = [roots = st->opts.ClientRoots](const std::vector<std::string>& der_chain) {
    return checkClient(roots, der_chain);
  };
  hooks->RequirePeerCertificate = true;
  tlsutil::InstallHooks(&ctx, std::move(hooks));
  // Resumption stays possible, so a client that resumes (and so skips its certificate choice) shows.
  static constexpr unsigned char sid_ctx[] = "mervok-registrar-standin";
  // The size leaves out the terminating zero. OpenSSL needs a session id context to resume
  // sessions when client certificates are requested; without one, the attempt fails.
  SSL_CTX_set_session_id_context(&ctx, sid_ctx, sizeof sid_ctx - 1);
  return true;
}

}  // namespace

void RegistrarServer::State::serve(const httplib::Request& req, httplib::Response& res) {
  RegistrarRequest seen{req.method, req.path, req.get_header_value("Content-Type"), req.body, {}, {}, {}};
  if (req.ssl != nullptr) {
    // The name is null when the client sent none, and ServerName then stays empty.
    if (const char* sni = SSL_get_servername(req.ssl, TLSEXT_NAMETYPE_host_name)) seen.ServerName = sni;
    if (X509* leaf = SSL_get0_peer_certificate(req.ssl)) {
      seen.ClientURIs = tlsutil::URIs(leaf);
      seen.ClientSerial = tlsutil::SerialHex(leaf);
    }
  }
  RegistrarFault f;
  {
    // Recording comes before any fault or routing, so refused requests are listed too. The fault
    // is copied, so a SetFault during a hold does not change this answer halfway.
    std::lock_guard lock(mu);
    requests.push_back(seen);
    f = fault;
  }
  if (f.Hold > 0ms && !f.HoldBody) hold(f.Hold);
  // A status fault ends the request before route, so no entry is made or deleted. It also comes
  // before the split body below, so HoldBody does not delay it.
  if (f.Status != 0) {
    res.status = f.Status;
    res.set_content(f.Body, f.Body.starts_with("{") ? "application/json" : "text/plain; charset=utf-8");
    return;
  }

  json::Value answer;
  route(req, seen.ClientURIs, res, answer);
  // Null means that route has already written the response, either an error or the 204.
  if (answer.is_null()) return;

  // These overrides change only what the client reads; the stored entry and the one given to
  // OnCreate keep the true values.
  if (!f.SPIFFEID.empty()) answer["spiffeID"] = f.SPIFFEID;
  // An empty Session means "no override", so sending an empty string needs the separate
  // EmptySession flag.
  if (!f.Session.empty() || f.EmptySession) answer["session"] = f.Session;
  std::string body = json::Marshal(answer);
  constexpr std::string_view pad_member = ",\"pad\":\"\"";
  // The empty pad member takes 9 bytes. With a body of 100 bytes and PadTo 200, fill is 91: 99
  // bytes without the brace, 8 to open the member, 91 of filler and 2 to close make 200. A PadTo
  // of 109 or less leaves this body as it is.
  if (f.PadTo > body.size() + pad_member.size()) {
    const std::size_t fill = f.PadTo - body.size() - pad_member.size();
    body.pop_back();  // the closing brace
    body += ",\"pad\":\"" + std::string(fill, 'x') + "\"}";
  }
  if (f.Hold > 0ms && f.HoldBody) {
    // The provider runs after serve has returned and body is gone, so it shares ownership of both
    // halves.
    auto half = std::make_shared<const std::string>(body.substr(0, body.size() / 2));
    auto rest = std::make_shared<const std::string>(body.substr(body.size() / 2));
    const auto d = f.Hold;
    res.set_chunked_content_provider("application/json", [this, half, rest, d](size_t offset, httplib::DataSink& sink) {
      // The offset is the number of bytes already written, so 0 marks the first call. The next
      // call holds, sends the rest and ends the response.
      if (offset == 0) return sink.write(half->data(), half->size());
      hold(d);
      if (!sink.write(rest->data(), rest->size())) return false;
      sink.done();
      return true;
    });
    return;
  }
  res.set_content(body, "application/json");
}

// Leaves answer null whenever it writes the response itself, and fills it only for a successful
// PUT or POST; serve relies on this.
void RegistrarServer::State::route(const httplib::Request& req, const std::vector<std::string>& uris,
                                   httplib::Response& res, json::Value& answer) {
  const bool cli = req.path == "/v1/cli";
  const bool post = req.path == "/v1/sessions";
  const bool one = req.path.starts_with("/v1/sessions/");
  if (!cli && !post && !one) return plain(res, 404, "404 page not found");
  // The path is judged before the method: an unknown path gives 404, and a known one with the
  // wrong method gives 405.
  if ((cli && req.method != "PUT") || (post && req.method != "POST") || (one && req.method != "DELETE")) {
    return plain(res, 405, "method not allowed");
  }
  const auto machine = machineOf(uris, opts.TrustDomain);
  if (!machine) return plain(res, 403, "machine certificate refused");

  if (one) {
    const std::string sid = req.path.substr(std::string_view("/v1/sessions/").size());
    std::optional<RegistrarEntry> gone;
    {
      std::lock_guard lock(mu);
      // Only the caller's own map is searched, so another machine's session id gives the same 404
      // as an unknown one.
      auto& mine = sessions[machine->agent];
      if (auto it = mine.find(sid); it != mine.end()) {
        // The entry is moved out so that OnDelete can run after the lock is released.
        gone = std::move(it->second);
        mine.erase(it);
      }
    }
    if (!gone) return plain(res, 404, "no such session");
    if (opts.OnDelete) opts.OnDelete(*gone);
    res.status = 204;
    return;
  }

  const std::string content_type = req.get_header_value("Content-Type");
  if (content_type != "application/json" && !content_type.starts_with("application/json;")) {
    return plain(res, 415, "content type must be application/json");
  }
  auto doc = json::Parse(req.body);
  if (!doc || !doc->is_object()) return plain(res, 400, "bad request: body is not a JSON object");
  std::string scope, path;
  // Starts at a value the range check below refuses, so a uid left unset cannot pass as 0. The
  // empty path is refused in the same way.
  int64_t uid = -1;
  if (auto r = json::GetString(*doc, "path", path); !r) return plain(res, 400, "bad request: " + r.error().message());
  if (auto r = json::GetInt(*doc, "uid", uid); !r) return plain(res, 400, "bad request: " + r.error().message());
  if (post) {
    if (auto r = json::GetString(*doc, "scope", scope); !r) return plain(res, 400, "bad request: " + r.error().message());
  }
  // The uid must fit in 32 bits: 4294967295 passes and 4294967296 does not.
  if (uid < 0 || uid > int64_t{0xFFFFFFFF} || !path.starts_with("/")) return plain(res, 400, "bad workload");

  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  RegistrarEntry entry;
  entry.ParentID = machine->agent;
  entry.Selectors = {"unix:uid:" + std::to_string(uid), "unix:path:" + path};
  if (cli) {
    // The ID is the same at each PUT, so a repeat renews the entry. It is not put into sessions,
    // so it neither counts towards the limit nor shows in Sessions.
    entry.SPIFFEID = machine->base + "/cli";
    entry.Expires = text::UTC(now + opts.CLITTL);
    if (opts.OnCreate) {
      if (auto r = opts.OnCreate(entry); !r) return plain(res, 500, "spire: " + r.error().message());
    }
    res.status = 200;
  } else {
    if (std::find(opts.Scopes.begin(), opts.Scopes.end(), scope) == opts.Scopes.end()) {
      return plain(res, 400, "unknown scope");
    }
    entry.Scope = scope;
    entry.Session = newSessionID();
    entry.SPIFFEID = machine->base + "/session/" + scope + "/" + entry.Session;
    entry.Expires = text::UTC(now + opts.SessionTTL);
    // The place is taken under the lock, so concurrent posts cannot exceed the limit together.
    {
      std::lock_guard lock(mu);
      auto& mine = sessions[machine->agent];
      // With a limit of 16, the sixteenth post finds 15 entries and passes, and the seventeenth
      // finds 16 and gets 429. Expiry frees no place; a DELETE or a failed OnCreate does.
      if (mine.size() >= opts.MaxSessions) return plain(res, 429, "too many sessions");
      mine[entry.Session] = entry;
    }
    if (opts.OnCreate) {
      if (auto r = opts.OnCreate(entry); !r) {
        std::lock_guard lock(mu);
        // Gives back the place taken above. The lock was released for the callback, so the map is
        // looked up again.
        sessions[machine->agent].erase(entry.Session);
        return plain(res, 500, "spire: " + r.error().message());
      }
    }
    res.status = 201;
  }
  answer = json::Value::object();
  answer["spiffeID"] = entry.SPIFFEID;
  if (!entry.Session.empty()) answer["session"] = entry.Session;
  answer["expires"] = text::FormatRFC3339(entry.Expires);
}

base::Result<std::unique_ptr<RegistrarServer>> RegistrarServer::Start(RegistrarOptions options) {
  if (!options.Cert || options.Cert->empty()) return base::Error("registrar stand-in: no server certificate");
  if (options.TrustDomain.empty()) {
    for (const auto& uri : tlsutil::URIs(options.Cert->Chain[0].get())) {
      // If no SPIFFE URI is found, the trust domain stays empty and machineOf refuses all clients,
      // since splitURI returns no empty host.
      if (auto u = splitURI(uri); u && u->scheme == "spiffe") options.TrustDomain = u->host;
    }
  }
  auto st = std::make_shared<State>();
  st->cert = options.Cert;
  st->opts = std::move(options);
  State* raw = st.get();
  st->server = std::make_unique<OwnSocketServer>([raw](SSL_CTX& ctx) { return setupContext(ctx, raw); });
  if (!st->server->is_valid()) return base::Error("registrar stand-in: TLS set-up failed");
  // The socket is opened as the last step that can fail, so an early return leaves no descriptor
  // open.
  auto fd = listenLoopback("registrar stand-in", st->port);
  if (!fd) return fd.error();
  auto& svr = *st->server;
  svr.set_keep_alive_timeout(1);
  svr.set_read_timeout(5);
  const auto handler = [raw](const httplib::Request& req, httplib::Response& res) { raw->serve(req, res); };
  // Matching any path on these methods lets serve record unknown paths and wrong methods, and lets
  // route choose between 404 and 405.
  svr.Get(".*", handler).Put(".*", handler).Post(".*", handler).Delete(".*", handler).Patch(".*", handler);
  svr.Adopt(*fd);
  st->serving.Start(svr);
  return std::unique_ptr<RegistrarServer>(new RegistrarServer(std::move(st)));
}

RegistrarServer::~RegistrarServer() { Stop(); }

std::string RegistrarServer::URL() const { return "https://127.0.0.1:" + std::to_string(state_->port); }
int RegistrarServer::Port() const { return state_->port; }

void RegistrarServer::SetCertificate(tlsutil::CertificatePtr cert) {
  std::lock_guard lock(state_->mu);
  state_->cert = std::move(cert);
}

void RegistrarServer::SetFault(RegistrarFault fault) {
  std::lock_guard lock(state_->mu);
  state_->fault = std::move(fault);
}

std::vector<RegistrarRequest> RegistrarServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<std::string> RegistrarServer::Sessions() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [agent, mine] : state_->sessions) {
      for (const auto& [sid, entry] : mine) out.push_back(sid);
    }
  }
  // The map is ordered by agent first, so ids of several machines come out unsorted.
  std::sort(out.begin(), out.end());
  return out;
}

void RegistrarServer::Stop() {
  auto& st = *state_;
  {
    std::lock_guard lock(st.mu);
    // Set under the lock, so a hold that is about to sleep cannot miss it. Held handlers must wake
    // before the server is stopped, which otherwise would wait out their delay.
    st.stopping = true;
  }
  st.cv.notify_all();
  st.serving.Stop(*st.server);
}

}  // namespace mervok::standin
