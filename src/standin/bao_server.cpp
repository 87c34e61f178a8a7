/*
 * Plays the login and certificate-signing side of an OpenBao server over HTTPS. Each request
 * enters through serve, which records it and routes it by path and method. A sign-in starts in
 * authURL, which stores a pending entry under a random state, and ends in callback, which consumes
 * that entry, exchanges the code and stores a token. sign then looks the token up and certifies a
 * CSR whose names must match the token's account and person. Handlers run concurrently and share
 * their maps, the request log and the fault setting under one mutex, which they release before
 * contacting the issuer.
 */
#include "standin/bao_server.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "json/json.h"
#include "standin/https.h"

namespace mervok::standin {
namespace {

using namespace std::chrono_literals;

// Turns a C free function into a stateless deleter type, so that unique_ptr needs no function
// pointer at run time.
template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ_free>>;

// `n` counts random bytes, not characters: the text is about a third longer. 32 bytes give at
// least the 43 characters that PKCE demands of a verifier. Failure of the random source aborts, so
// callers have no error to handle.
std::string randomText(std::size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) std::abort();
  return json::Base64URL(b);
}

// The PKCE S256 challenge: the base64url form of the raw digest bytes, not of their hex text.
std::string s256(std::string_view verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return json::Base64URL(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

void answer(httplib::Response& res, int status, const json::Value& doc) {
  res.status = status;
  res.set_content(json::Marshal(doc), "application/json");
}

// Takes no lock and touches just the response, so handlers may call it while they hold mu.
void refuse(httplib::Response& res, int status, std::vector<std::string> errors) {
  json::Value doc = json::Value::object();
  doc["errors"] = errors;
  answer(res, status, doc);
}

// The payload of a compact JWT as JSON, unverified (the issuer is reached over TLS by the stand-in itself).
base::Result<json::Value> jwtPayload(std::string_view jwt) {
  // For "aa.bb.cc", a is 2 and b is 5, so the payload is the two characters from index 3. Without
  // a first dot, b takes over npos, and one check covers both missing dots.
  const auto a = jwt.find('.');
  const auto b = a == std::string_view::npos ? a : jwt.find('.', a + 1);
  if (b == std::string_view::npos) return base::Error("malformed id token");
  auto raw = json::UnBase64URL(jwt.substr(a + 1, b - a - 1));
  if (!raw) return raw.error();
  return json::Parse(*raw);
}

// The URIs of a PEM certificate request whose signature verifies, and its key.
struct CSR {
  tlsutil::Key key;
  std::vector<std::string> uris;
  bool other_names = false;  // DNS, e-mail, IP ... names besides the URIs
};
base::Result<CSR> parseCSR(const std::string& pem) {
  // The BIO reads the caller's string in place without copying it, so `pem` has to outlive it.
  tlsutil::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return base::Error("could not parse CSR");
  // This call returns a reference of its own, which PKeyPtr takes over on the next lines and
  // releases on every later return.
  EVP_PKEY* pub = X509_REQ_get_pubkey(req.get());
  if (!pub) return base::Error("could not parse CSR: no public key");
  CSR out;
  out.key = tlsutil::ShareKey(tlsutil::PKeyPtr(pub));
  // The request is signed with the key it names, so this proves that the requester holds the
  // private key. OpenSSL returns 0 for a bad signature and a negative number for an error, hence
  // the comparison with 1.
  if (X509_REQ_verify(req.get(), out.key.get()) != 1) return base::Error("CSR signature is invalid");
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  if (exts != nullptr) {
    // Null when the extension is absent, undecodable or present more than once. The loop then does
    // nothing and the CSR comes out with no URIs, which sign refuses.
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type != GEN_URI) {
        // Remembered rather than skipped silently, so that sign can refuse a request that asks for
        // further names.
        out.other_names = true;
        continue;
      }
      const ASN1_IA5STRING* s = g->d.uniformResourceIdentifier;
      // The length comes from the ASN.1 string, so a NUL byte inside a URI stays in the text and
      // makes the comparison in sign fail instead of cutting the name short.
      out.uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    }
    GENERAL_NAMES_free(names);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  return out;
}

// A sign-in begun by auth_url and not yet ended by the callback.
struct Pending {
  std::string client_nonce;
  std::string redirect_uri;
  std::string account;
  // Sent to the issuer in the authorization URL; the ID token must bring the same value back.
  std::string nonce;
  // Stays on the server until the code exchange; the browser sees just its hash, the code
  // challenge.
  std::string verifier;
};

// An entry stays in the map after revocation with its flag set. `account` comes from the role
// asked for at auth_url, `person` from the sign-in or the fault setting.
struct Token {
  std::string account;
  std::string person;
  bool revoked = false;
};

}  // namespace

// opts and port are filled in before the serving thread starts and only read afterwards, so they
// need no lock. The mutex is not recursive: exchange may lock it, so its caller must not hold it.
struct BaoServer::State {
  BaoOptions opts;
  std::unique_ptr<OwnSocketServer> server;
  ServingThread serving;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;      // wakes held answers and request waiters
  bool stopping = false;                   // guarded by mu
  BaoFault fault;                          // guarded by mu
  std::vector<BaoRequest> requests;        // guarded by mu
  std::map<std::string, Pending> pending;  // by state; guarded by mu
  std::map<std::string, std::string> own_codes;  // code -> state, of the own flow; guarded by mu
  std::map<std::string, Token> tokens;     // guarded by mu

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }
  void serve(const httplib::Request& req, httplib::Response& res);
  void authURL(const std::string& mount, const httplib::Request& req, httplib::Response& res);
  void callback(const httplib::Request& req, httplib::Response& res);
  void ownAuthorize(const httplib::Request& req, httplib::Response& res);
  void sign(const std::string& role, const std::string& token, const httplib::Request& req, httplib::Response& res);
  // The subject the issuer signed in, from the code.
  base::Result<std::string> exchange(const Pending& p, const std::string& state, const std::string& code);
};

// Records the request before any check, so refused and unknown requests show up in Requests too.
// Routing uses the path without its query, while the record keeps the full target.
void BaoServer::State::serve(const httplib::Request& req, httplib::Response& res) {
  std::string path = req.target;
  const std::string token = req.get_header_value("X-Vault-Token");
  {
    std::lock_guard lock(mu);
    requests.push_back({req.method, path, token, req.body});
  }
  // Wakes WaitForRequest. Signings held on the same condition variable wake as well, but test
  // their own condition again and go back to sleep.
  cv.notify_all();
  const std::string& p = req.path;
  constexpr std::string_view auth_prefix = "/v1/auth/";
  if (req.method == "GET" && p == "/ui/authorize") return ownAuthorize(req, res);
  if (p == "/v1/auth/token/revoke-self") {
    if (req.method != "POST") return refuse(res, 405, {"unsupported operation"});
    std::lock_guard lock(mu);
    auto it = tokens.find(token);
    // A second revocation of the same token is refused like an unknown one, because the revoked
    // flag is checked here too.
    if (token.empty() || it == tokens.end() || it->second.revoked) return refuse(res, 403, {"permission denied"});
    it->second.revoked = true;
    res.status = 204;
    return;
  }
  if (p.starts_with(auth_prefix) && p.ends_with("/oidc/auth_url")) {
    if (req.method != "POST") return refuse(res, 405, {"unsupported operation"});
    // What lies between prefix and suffix: with a path of 30 characters, a prefix of 9 and a
    // suffix of 14, the mount is the 7 characters from index 9.
    const auto mount = p.substr(auth_prefix.size(), p.size() - auth_prefix.size() - std::string_view("/oidc/auth_url").size());
    return authURL(mount, req, res);
  }
  if (p.starts_with(auth_prefix) && p.ends_with("/oidc/callback")) {
    if (req.method != "GET") return refuse(res, 405, {"unsupported operation"});
    return callback(req, res);
  }
  constexpr std::string_view sign_prefix = "/v1/machines/sign/";
  if (p.starts_with(sign_prefix)) {
    if (req.method != "POST" && req.method != "PUT") return refuse(res, 405, {"unsupported operation"});
    return sign(p.substr(sign_prefix.size()), token, req, res);
  }
  // Drops the leading "/v1/", so "/v1/foo" is reported as "foo". The min keeps substr from
  // throwing on a path shorter than four characters.
  refuse(res, 404, {"no handler for route \"" + p.substr(std::min<std::size_t>(p.size(), 4)) + "\""});
}

// Checks the mount, role and redirect URI, makes the secrets of the sign-in and answers with the
// URL the browser should open. State is kept only once that URL can be built.
void BaoServer::State::authURL(const std::string& mount, const httplib::Request& req, httplib::Response& res) {
  auto doc = json::Parse(req.body);
  if (!doc || !doc->is_object()) return refuse(res, 400, {"failed to parse JSON input: " + (doc ? "not an object" : doc.error().message())});
  std::string role, redirect, client_nonce;
  (void)json::GetString(*doc, "role", role);
  (void)json::GetString(*doc, "redirect_uri", redirect);
  (void)json::GetString(*doc, "client_nonce", client_nonce);
  if (mount != "zitadel") return refuse(res, 400, {"no OIDC mount " + mount});
  // "machine-" has 8 characters, so a role of exactly that size names no account. For "machine-a1"
  // the account stored below is "a1".
  if (!role.starts_with("machine-") || role.size() == 8) return refuse(res, 400, {"role \"" + role + "\" could not be found"});
  if (std::find(opts.AllowedRedirects.begin(), opts.AllowedRedirects.end(), redirect) == opts.AllowedRedirects.end()) {
    // OpenBao answers an empty URL for a redirect the role does not allow.
    json::Value out = json::Value::object();
    out["data"] = json::Value::object();
    out["data"]["auth_url"] = "";
    return answer(res, 200, out);
  }
  Pending p{client_nonce, redirect, role.substr(8), randomText(16), randomText(32)};
  const std::string state = randomText(16);
  std::string endpoint = url() + "/ui/authorize";
  // The order matters: the scope entry is replaced by its index, 6, when an issuer is configured.
  // An entry inserted ahead of it would shift that index.
  std::vector<std::pair<std::string, std::string>> query = {{"client_id", opts.ClientID.empty() ? "openbao" : opts.ClientID},
                                  {"code_challenge", s256(p.verifier)},
                                  {"code_challenge_method", "S256"},
                                  {"nonce", p.nonce},
                                  {"redirect_uri", redirect},
                                  {"response_type", "code"},
                                  {"scope", "openid"},
                                  {"state", state}};
  // Discovery is fetched anew for each sign-in and without holding mu, so a slow issuer does not
  // block other requests.
  if (!opts.Issuer.empty()) {
    auto d = opts.IssuerHTTP.Get({}, opts.Issuer + "/.well-known/openid-configuration");
    if (!d || d->Status != 200) return refuse(res, 500, {"error checking oidc discovery URL"});
    auto disc = json::Parse(d->Body);
    if (!disc) return refuse(res, 500, {"error checking oidc discovery URL"});
    endpoint.clear();
    (void)json::GetString(*disc, "authorization_endpoint", endpoint);
    // The ID token must carry the person's names, so the issuer is asked for them.
    query[6].second = "openid profile email";
  }
  {
    // Comes after discovery, so a sign-in that failed there leaves no pending entry behind.
    std::lock_guard lock(mu);
    pending[state] = p;
  }
  json::Value out = json::Value::object();
  out["data"] = json::Value::object();
  out["data"]["auth_url"] = endpoint + "?" + httpclient::FormEncode(query);
  answer(res, 200, out);
}

// Stands for the issuer's login page but asks nobody anything: it ties a new code to the state and
// redirects at once. The pending entry stays, since callback still needs it.
void BaoServer::State::ownAuthorize(const httplib::Request& req, httplib::Response& res) {
  const std::string state = req.get_param_value("state");
  std::string redirect;
  const std::string code = randomText(16);
  {
    std::lock_guard lock(mu);
    auto it = pending.find(state);
    // Recomputes the challenge from the stored verifier, so a URL whose challenge was altered or
    // left out is refused.
    if (it == pending.end() || s256(it->second.verifier) != req.get_param_value("code_challenge")) {
      res.status = 400;
      res.set_content("unknown sign-in", "text/plain");
      return;
    }
    redirect = it->second.redirect_uri;
    own_codes[code] = state;
  }
  res.status = 302;
  res.set_header("Location", redirect + "?" + httpclient::FormEncode({{"code", code}, {"state", state}}));
}

// Turns the code into a subject, either from own_codes or through the issuer's token endpoint. It
// does not touch `pending`; callback has already removed the entry and passes its copy.
base::Result<std::string> BaoServer::State::exchange(const Pending& p, const std::string& state,
                                                     const std::string& code) {
  if (opts.Issuer.empty()) {
    std::lock_guard lock(mu);
    auto it = own_codes.find(code);
    // The code must belong to this very state. A mismatch leaves the code in place; a match erases
    // it, so a code works once.
    if (it == own_codes.end() || it->second != state) return base::Error("invalid code");
    own_codes.erase(it);
    return opts.Subject;
  }
  auto d = opts.IssuerHTTP.Get({}, opts.Issuer + "/.well-known/openid-configuration");
  if (!d) return d.error();
  auto disc = json::Parse(d->Body);
  if (!disc) return disc.error();
  std::string token_endpoint;
  (void)json::GetString(*disc, "token_endpoint", token_endpoint);
  httpclient::Request req;
  req.Method = "POST";
  req.URL = token_endpoint;
  req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"},
                 {"Authorization", "Basic " + json::Base64(opts.ClientID + ":" + opts.ClientSecret)}};
  // The redirect URI repeats the one from the authorization request, as OAuth requires, and the
  // verifier lets the issuer check the challenge it was sent earlier.
  req.Body = httpclient::FormEncode({{"code", code},
                                     {"code_verifier", p.verifier},
                                     {"grant_type", "authorization_code"},
                                     {"redirect_uri", p.redirect_uri}});
  auto r = opts.IssuerHTTP.Do({}, req);
  if (!r) return r.error();
  auto doc = json::Parse(r->Body);
  if (!doc || r->Status != 200) return base::Error("token exchange: " + r->StatusText + ": " + r->Body);
  std::string id_token;
  (void)json::GetString(*doc, "id_token", id_token);
  auto claims = jwtPayload(id_token);
  if (!claims) return claims.error();
  std::string nonce, sub;
  (void)json::GetString(*claims, "nonce", nonce);
  (void)json::GetString(*claims, "sub", sub);
  // Binds the ID token to this sign-in: one issued for another sign-in carries a different nonce.
  if (nonce != p.nonce) return base::Error("invalid ID token nonce");
  if (sub.empty()) return base::Error("no sub claim");
  return sub;
}

// Finishes a sign-in: consumes the pending entry, learns the subject, applies the faults and hands
// out a token for the account named at auth_url.
void BaoServer::State::callback(const httplib::Request& req, httplib::Response& res) {
  const std::string state = req.get_param_value("state");
  Pending p;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(state);
    if (it == pending.end()) return refuse(res, 400, {"Expired or missing OAuth state."});
    // Copied and erased in one locked step, so two callbacks with the same state cannot both
    // proceed. Since this precedes the client_nonce check, a wrong nonce also uses up the sign-in.
    // The lock must end here because exchange takes it again.
    p = it->second;
    pending.erase(it);
  }
  if (p.client_nonce != req.get_param_value("client_nonce")) return refuse(res, 400, {"invalid client_nonce"});
  auto subject = exchange(p, state, req.get_param_value("code"));
  if (!subject) return refuse(res, 400, {"error exchanging oidc code: " + subject.error().message()});
  BaoFault f;
  {
    std::lock_guard lock(mu);
    // Read after the exchange, so a fault set while the issuer was being contacted still applies
    // to this sign-in.
    f = fault;
  }
  // NoPerson wins over Person, and Person over the subject. With NoPerson the token stores an
  // empty person, and sign later refuses every CSR for it.
  const std::string person = f.NoPerson ? "" : f.Person.value_or(*subject);
  const std::string token = "s." + randomText(18);
  {
    std::lock_guard lock(mu);
    tokens[token] = Token{p.account, person, false};
  }
  json::Value auth = json::Value::object();
  auth["client_token"] = token;
  auth["accessor"] = randomText(18);
  auth["policies"] = std::vector<std::string>{"default", "machine-join"};
  auth["token_policies"] = std::vector<std::string>{"default", "machine-join"};
  json::Value md = json::Value::object();
  // Under NoPerson the key is missing altogether, not present with an empty value.
  if (!f.NoPerson) md["person"] = person;
  md["role"] = "machine-" + p.account;
  auth["metadata"] = md;
  auth["lease_duration"] = 600;
  auth["renewable"] = false;
  auth["entity_id"] = randomText(12);
  auth["token_type"] = "service";
  auth["orphan"] = true;
  json::Value out = json::Value::object();
  out["request_id"] = randomText(12);
  out["lease_id"] = "";
  out["renewable"] = false;
  out["lease_duration"] = 0;
  out["data"] = nullptr;
  out["auth"] = auth;
  answer(res, 200, out);
}

// Works in a fixed order: token, hold, stop, forced answer, role, then the CSR. A forced status
// therefore needs a live token but is answered before the role or body is looked at.
void BaoServer::State::sign(const std::string& role, const std::string& token, const httplib::Request& req,
                            httplib::Response& res) {
  Token who;
  {
    std::unique_lock lock(mu);
    auto it = tokens.find(token);
    if (token.empty() || it == tokens.end() || it->second.revoked) return refuse(res, 403, {"permission denied"});
    // A copy, so the checks after the lock is released do not reach into the shared map.
    who = it->second;
    // Waiting releases mu, so SetFault, Stop and other requests can go on meanwhile. The fault is
    // read again after waking, so a hold replaced by a SignStatus yields that status.
    cv.wait(lock, [&] { return stopping || !fault.HoldSign; });
    if (stopping) return refuse(res, 503, {"stand-in stopping"});
    if (fault.SignStatus != 0) {
      // An empty object with status 200: a success that carries no certificate.
      if (fault.SignStatus == 200) return answer(res, 200, json::Value::object());
      return refuse(res, fault.SignStatus, fault.SignErrors);
    }
  }
  if (role != who.account) return refuse(res, 403, {"permission denied"});
  auto doc = json::Parse(req.body);
  std::string csr_pem, format;
  if (!doc || !doc->is_object()) return refuse(res, 400, {"failed to parse JSON input"});
  (void)json::GetString(*doc, "csr", csr_pem);
  (void)json::GetString(*doc, "format", format);
  if (format != "pem") return refuse(res, 400, {"unsupported format \"" + format + "\""});
  auto csr = parseCSR(csr_pem);
  if (!csr) return refuse(res, 400, {csr.error().message()});
  const std::string base = "x509pop://" + opts.TrustDomain;
  const bool names_ok = csr->uris.size() == 3 && !csr->other_names && csr->uris[0] == base + "/account/" + who.account &&
                        csr->uris[1] == base + "/person/" + who.person && csr->uris[2].starts_with(base + "/machine/") &&
                        config::ValidLabel(csr->uris[2].substr(base.size() + 9));
  // The separate test for an empty person is needed because a CSR whose second URI ends in
  // "/person/" would otherwise match a token without a person.
  if (who.person.empty() || !names_ok) {
    return refuse(res, 400, {"URI SANs must be exactly " + base + "/account/" + who.account + ", " + base +
                                 "/person/" + who.person + " and " + base + "/machine/NAME"});
  }
  // Only the URIs and the key are taken over from the CSR; its subject and other requested
  // extensions are not.
  devkit::CertTemplate tmpl;
  tmpl.URIs = csr->uris;
  tmpl.Key = csr->key;
  // The CA's `now` is when it was made; the certificate runs `ttl` from the moment of signing.
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - opts.MachineCA->now());
  // Both limits are offsets from the CA's own time. With a CA made 100 s ago and a TTL of 604800
  // s, they are 70 s and 604900 s. The 30 s of backdating lets a verifier whose clock runs
  // slightly behind accept the certificate at once.
  tmpl.NotBefore = since - 30s;
  tmpl.NotAfter = since + opts.TTL;
  const auto issued = opts.MachineCA->Issue(tmpl);
  if (!issued) return refuse(res, 500, {"signing failed: " + issued.error().message()});
  const tlsutil::Certificate& cert = *issued;
  const std::string ca_pem = tlsutil::CertPEM(opts.MachineCA->cert().get());
  json::Value data = json::Value::object();
  data["certificate"] = tlsutil::CertPEM(cert.leaf());
  data["issuing_ca"] = ca_pem;
  data["ca_chain"] = std::vector<std::string>{ca_pem};  // as OpenBao's PKI does: the issuing CA again
  data["serial_number"] = tlsutil::SerialHex(cert.leaf());
  // Unix seconds, from a second reading of the clock, so it can differ slightly from the
  // certificate's own end time.
  data["expiration"] = std::chrono::duration_cast<std::chrono::seconds>(
                           (std::chrono::system_clock::now() + opts.TTL).time_since_epoch())
                           .count();
  json::Value out = json::Value::object();
  out["data"] = data;
  answer(res, 200, out);
}

// Validates the options, sets up TLS, opens the listening socket and only then starts serving. A
// failure on the way returns an error and drops the half-built state.
base::Result<std::unique_ptr<BaoServer>> BaoServer::Start(BaoOptions options) {
  if (!options.Cert || options.Cert->empty()) return base::Error("openbao stand-in: no server certificate");
  if (!options.MachineCA) return base::Error("openbao stand-in: no machine CA");
  // Removes one trailing slash, so that appending "/.well-known/..." does not produce a double
  // one.
  if (options.Issuer.ends_with("/")) options.Issuer.pop_back();
  auto st = std::make_shared<State>();
  st->opts = std::move(options);
  // The callbacks capture a plain pointer because the state owns the server that holds them; a
  // shared_ptr inside them would form a cycle that is never freed.
  State* raw = st.get();
  st->server = std::make_unique<OwnSocketServer>([raw](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    auto hooks = std::make_shared<tlsutil::Hooks>();
    hooks->Source = [cert = raw->opts.Cert]() -> base::Result<tlsutil::CertificatePtr> { return cert; };
    tlsutil::InstallHooks(&ctx, std::move(hooks));
    return true;
  });
  if (!st->server->is_valid()) return base::Error("openbao stand-in: TLS set-up failed");
  // Fills in the port, which url() needs, before any handler can run.
  auto fd = listenLoopback("openbao stand-in", st->port);
  if (!fd) return fd.error();
  auto& svr = *st->server;
  // An idle kept-alive connection occupies a worker thread, so short timeouts keep Stop from
  // waiting long for it.
  svr.set_keep_alive_timeout(1);
  svr.set_read_timeout(5);
  const auto handler = [raw](const httplib::Request& req, httplib::Response& res) { raw->serve(req, res); };
  // Catch-all routes: serve does its own routing, so requests to unknown paths are recorded as
  // well and get an "errors" answer.
  svr.Get(".*", handler).Put(".*", handler).Post(".*", handler).Delete(".*", handler);
  svr.Adopt(*fd);
  st->serving.Start(svr);
  return std::unique_ptr<BaoServer>(new BaoServer(std::move(st)));
}

BaoServer::~BaoServer() { Stop(); }

std::string BaoServer::URL() const { return state_->url(); }

// Replaces the whole fault and merges nothing: a default BaoFault lifts a hold and restores normal
// answers. The notification makes a held signing look at the new values.
void BaoServer::SetFault(BaoFault fault) {
  {
    std::lock_guard lock(state_->mu);
    state_->fault = std::move(fault);
  }
  state_->cv.notify_all();
}

std::vector<BaoRequest> BaoServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// Requests that arrived earlier count too, so a path already seen returns at once. Without a '?',
// find gives npos and substr keeps the whole path.
bool BaoServer::WaitForRequest(const std::string& path, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] {
    return std::any_of(state_->requests.begin(), state_->requests.end(),
                       [&](const BaoRequest& r) { return r.Path.substr(0, r.Path.find('?')) == path; });
  });
}

// In the map's key order, so the position of a token says nothing about when it was issued.
std::vector<std::string> BaoServer::LiveTokens() const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mu);
  for (const auto& [t, info] : state_->tokens) {
    if (!info.revoked) out.push_back(t);
  }
  return out;
}

// The flag is set under mu so that a signing about to wait cannot miss it, and waiters are woken
// before the server is stopped, since a held handler would otherwise keep its thread busy. The
// flag is not reset, so later signings with a live token get 503.
void BaoServer::Stop() {
  auto& st = *state_;
  {
    std::lock_guard lock(st.mu);
    st.stopping = true;
  }
  st.cv.notify_all();
  st.serving.Stop(*st.server);
}

}  // namespace mervok::standin
