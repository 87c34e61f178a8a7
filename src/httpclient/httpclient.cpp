#include "httpclient/httpclient.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <mutex>
#include <stop_token>

#include "httpclient/conn.h"
#include "text/text.h"

namespace mervok::httpclient {

namespace {

constexpr int kMaxRedirects = 10;
constexpr std::size_t kMaxHead = 1 << 20;  // the status line and headers of one answer
constexpr std::size_t kReadBlock = 16 << 10;

// A header line without the blanks around it and its line end.
std::string_view trim(std::string_view s) { return text::TrimLeft(text::TrimRight(s, " \t\r\n"), " \t"); }

// Go writes the method in title case in its errors: Get "https://...": ...
std::string methodWord(std::string_view method) {
  std::string out = text::ToLower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The parts of an http(s) URL that a request needs.
struct URL {
  std::string scheme;    // "http" or "https"
  std::string userinfo;  // before the "@" of the authority (a proxy's credentials)
  std::string host;      // lower-cased, an IPv6 address without its brackets
  int port = 0;
  bool port_given = false;
  std::string target;  // path and query ("/" at least), no fragment

  bool v6() const { return host.find(':') != std::string::npos; }
  // host[:port] as the Host header and CONNECT write it: the port only when it is not the scheme's own.
  std::string authority(bool always_port = false) const {
    std::string a = v6() ? "[" + host + "]" : host;
    if (always_port || port != (scheme == "https" ? 443 : 80)) a += ":" + std::to_string(port);
    return a;
  }
};

bool isSchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// The scheme of `s` when it starts with one ("https:"), else "".
std::string_view schemeOf(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return {};
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(s[i])) return {};
  }
  return s.substr(0, colon);
}

base::Result<URL> parseURL(const std::string& url) {
  auto bad = [&](std::string_view why) { return base::Error("parse " + text::Quote(url) + ": " + std::string(why), ErrBadRequest); };
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return bad("invalid character in URL");
  }
  const std::string_view scheme = schemeOf(url);
  if (scheme.empty()) return bad("missing protocol scheme");
  URL u;
  u.scheme = text::ToLower(scheme);
  if (u.scheme != "http" && u.scheme != "https") {
    return base::Error("unsupported protocol scheme " + text::Quote(u.scheme), ErrBadRequest);
  }
  std::string_view rest = std::string_view(url).substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return bad("no host in URL");
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return bad("invalid character after host");
    if (!after.empty()) port = after.substr(1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return bad("no host in URL");
  for (char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == ':' || c == '%')) {
      return bad("invalid character in host name");
    }
  }
  u.host = text::ToLower(host);
  u.port = u.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || p > 65535) return bad("invalid port " + text::Quote(std::string(port)));
      p = p * 10 + (c - '0');
    }
    if (p == 0 || p > 65535) return bad("invalid port " + text::Quote(std::string(port)));
    u.port = p;
    u.port_given = true;
  }
  rest = rest.substr(0, rest.find('#'));
  u.target = rest.empty() || rest[0] == '?' ? "/" + std::string(rest) : std::string(rest);
  return u;
}

// A path with its "." and ".." segments applied.
std::string removeDots(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 1;  // after the leading "/"
  bool dir = false;
  while (i <= path.size()) {
    const size_t slash = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, slash - i);
    dir = seg == "." || seg == "..";
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    i = slash + 1;
  }
  std::string r;
  for (auto seg : out) r += "/" + std::string(seg);
  if (dir || r.empty()) r += "/";
  return r;
}

// Where a Location header points, resolved against the URL that answered.
std::string resolve(const std::string& base, const URL& b, const std::string& ref) {
  if (!schemeOf(ref).empty()) return ref;
  const std::string origin = b.scheme + "://" + (b.userinfo.empty() ? "" : b.userinfo + "@") +
                             (b.v6() ? "[" + b.host + "]" : b.host) + (b.port_given ? ":" + std::to_string(b.port) : "");
  if (ref.starts_with("//")) return b.scheme + ":" + ref;
  const std::string base_path = b.target.substr(0, b.target.find('?'));
  if (ref.empty() || ref[0] == '#') return base;
  if (ref[0] == '?') return origin + base_path + ref;
  const size_t q = ref.find_first_of("?#");
  const std::string path = ref.substr(0, q);
  const std::string tail = q == std::string::npos ? "" : ref.substr(q);
  if (ref[0] == '/') return origin + removeDots(path) + tail;
  return origin + removeDots(base_path.substr(0, base_path.rfind('/') + 1) + path) + tail;
}

// The environment's proxy for `u` (https_proxy/HTTPS_PROXY or http_proxy, then all_proxy/ALL_PROXY), unless
// no_proxy/NO_PROXY names its host ("*", the host itself, or a domain it is in).
std::optional<std::string> proxyFor(const URL& u) {
  auto env = [](const char* name) -> std::string {
    const char* v = ::getenv(name);
    return v != nullptr ? v : "";
  };
  std::string no_proxy = env("no_proxy");
  if (no_proxy.empty()) no_proxy = env("NO_PROXY");
  for (size_t at = 0; at <= no_proxy.size();) {
    const size_t comma = std::min(no_proxy.find(',', at), no_proxy.size());
    std::string e = text::ToLower(trim(std::string_view(no_proxy).substr(at, comma - at)));
    at = comma + 1;
    if (e.starts_with(".")) e.erase(0, 1);
    if (e.starts_with("[") && e.ends_with("]")) e = e.substr(1, e.size() - 2);
    if (e.empty()) continue;
    if (e == "*" || u.host == e || (u.host.size() > e.size() && u.host.ends_with("." + e))) return std::nullopt;
  }
  std::string p = u.scheme == "https" ? env("https_proxy") : env("http_proxy");
  if (p.empty() && u.scheme == "https") p = env("HTTPS_PROXY");
  if (p.empty()) p = env("all_proxy");
  if (p.empty()) p = env("ALL_PROXY");
  if (p.empty()) return std::nullopt;
  if (p.find("://") == std::string::npos) p = "http://" + p;
  return p;
}

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Percent-decoding of a URL's userinfo.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One hop's state: what the TLS hooks learnt during the handshake, and the answer as it arrives.
struct Transfer {
  std::size_t cap = 0;
  std::string body;
  bool truncated = false;
  int code = 0;
  std::string reason;  // the server's reason phrase of the final status line
  Headers headers;
  bool headers_done = false;  // the final (non-1xx) header block is complete
  std::shared_ptr<const tlsutil::Hooks> hooks;
  std::optional<base::Error> check_error;  // the peer check's refusal, which TLS reduces to an alert
  std::optional<base::Error> source_error;
  bool presented_none = false;  // the server asked for a client certificate and the source had none
};

struct Hop {
  Response response;
  std::string redirect_url;  // where a 3xx answer points, resolved against the request URL
};

base::Error failure(const Request& req, std::string cause, const base::ErrorKind& kind) {
  return base::Error(methodWord(req.Method) + " " + text::Quote(req.URL) + ": " + cause, kind);
}

// The request's head and body as they go out: to a proxy the target is the whole URL.
std::string requestText(const Options& opts, const Request& req, const URL& u, const std::string& proxy_auth,
                        bool via_proxy) {
  const bool sends_body = req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH" || !req.Body.empty();
  std::string out = req.Method + " " + (via_proxy ? u.scheme + "://" + u.authority() + u.target : u.target) + " HTTP/1.1\r\n";
  bool has_host = false, has_accept = false;
  for (const auto& [name, value] : req.Headers) {
    has_host = has_host || text::EqualFold(name, "host");
    has_accept = has_accept || text::EqualFold(name, "accept");
  }
  if (!has_host) out += "Host: " + u.authority() + "\r\n";
  if (!proxy_auth.empty()) out += "Proxy-Authorization: " + proxy_auth + "\r\n";
  if (!has_accept) out += "Accept: */*\r\n";
  for (const auto& [name, value] : req.Headers) {
    if (sends_body && text::EqualFold(name, "content-length")) continue;
    out += value.empty() ? name + ":\r\n" : name + ": " + value + "\r\n";
  }
  if (sends_body) out += "Content-Length: " + std::to_string(req.Body.size()) + "\r\n";
  if (!opts.KeepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (sends_body) out += req.Body;
  return out;
}

// The TLS context of one request: the lowest version, whom to trust (the peer check, else the roots, else the
// system's), no session cache or tickets, and the hooks that run the peer check and ask for the client
// certificate. Sets `verify_host` when the host name (or address) must match the certificate.
tlsutil::SSLCtxPtr tlsContext(const TLSOptions& tls, Transfer& t, bool& verify_host) {
  tlsutil::SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ctx;
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, tls.MinVersion == TLSVersion::kTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  static const unsigned char kALPN[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(c, kALPN, sizeof kALPN - 1);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  verify_host = !tls.PeerCheck;
  if (tls.PeerCheck) {
    // URI-only certificates have no host name to match: the check decides alone.
  } else if (tls.Roots) {
    X509_STORE* store = X509_STORE_new();
    for (const auto& r : tls.Roots->roots()) X509_STORE_add_cert(store, r.get());
    SSL_CTX_set_cert_store(c, store);
  } else {
    SSL_CTX_set_default_verify_paths(c);
  }
  if (tls.PeerCheck || tls.ClientCertificate) {
    auto hooks = std::make_shared<tlsutil::Hooks>();
    if (tls.PeerCheck) {
      hooks->Check = [&t, check = tls.PeerCheck](const std::vector<std::string>& der) {
        auto r = check(der);
        if (!r) t.check_error = r.error();
        return r;
      };
    }
    if (tls.ClientCertificate) {
      hooks->Source = [&t, source = tls.ClientCertificate]() -> base::Result<tlsutil::CertificatePtr> {
        auto cert = source();
        t.presented_none = cert && (!*cert || (*cert)->empty());
        return cert;
      };
      hooks->LastError = std::make_shared<tlsutil::HookError>();
    }
    t.hooks = hooks;
    tlsutil::InstallHooks(c, hooks);
  }
  return ctx;
}

// The failure of a step: the stop, the deadline, the peer check's refusal, the client certificate source's
// failure, or the transport's own error.
base::Error classify(const Request& req, Transfer& t, const Failure& f) {
  if (f.kind == Failure::kStopped) return failure(req, std::string(ErrCanceled.Text), ErrCanceled);
  if (f.kind == Failure::kExpired) return failure(req, std::string(ErrDeadlineExceeded.Text), ErrDeadlineExceeded);
  if (t.hooks && t.hooks->LastError && !t.source_error) t.source_error = t.hooks->LastError->Get();
  if (t.check_error) {
    return base::Error(methodWord(req.Method) + " " + text::Quote(req.URL) + ": " + t.check_error->message(),
                       ErrPeerRefused, *t.check_error);
  }
  if (t.source_error) {
    return base::Error(methodWord(req.Method) + " " + text::Quote(req.URL) + ": " + t.source_error->message(),
                       ErrTransport, *t.source_error);
  }
  std::string cause = f.Cause;
  // Under TLS 1.3 the server refuses a missing certificate after the client's handshake is done, so the
  // failure shows as whatever the next read or write met; say what happened.
  if (t.presented_none) cause = "tls: the server asked for a client certificate and none was presented (" + cause + ")";
  return failure(req, cause, ErrTransport);
}

Failure transport(std::string cause) { return Failure{Failure::kTransport, std::move(cause)}; }

// Buffered reading of an answer.
class Reader {
 public:
  explicit Reader(Conn& conn) : conn_(conn) {}

  // One line without its line end; `eof` is set when the stream ended before any byte of it.
  Step Line(std::string& line, bool& eof, std::size_t& budget) {
    eof = false;
    for (;;) {
      if (const size_t nl = buf_.find('\n', pos_); nl != std::string::npos) {
        line.assign(buf_, pos_, nl - pos_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos_ = nl + 1;
        return std::nullopt;
      }
      if (buf_.size() - pos_ > budget) return transport("http: the answer's headers are too large");
      bool end = false;
      if (auto s = fill(end)) return s;
      if (end) {
        eof = pos_ == buf_.size();
        if (eof) return std::nullopt;
        return transport("unexpected EOF");
      }
    }
  }

  // Up to `n` buffered or newly read bytes; an empty view at the end of the stream.
  Step Some(std::size_t n, std::string_view& out) {
    if (pos_ == buf_.size()) {
      bool end = false;
      if (auto s = fill(end)) return s;
    }
    out = std::string_view(buf_).substr(pos_, n);
    pos_ += out.size();
    return std::nullopt;
  }

 private:
  Step fill(bool& end) {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + kReadBlock);
    size_t got = 0;
    Step s = conn_.Read(buf_.data() + old, kReadBlock, got);
    buf_.resize(old + got);
    end = !s && got == 0;
    return s;
  }

  Conn& conn_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// Reads a status line and its headers into `t`, skipping 1xx answers. Sets t.headers_done at the end of the
// final block; a stream that ends before any answer leaves it unset without failing.
Step readHead(Reader& r, Transfer& t) {
  std::size_t budget = kMaxHead;
  for (;;) {
    std::string line;
    bool eof = false;
    if (auto s = r.Line(line, eof, budget)) return s;
    if (eof) return std::nullopt;
    if (!line.starts_with("HTTP/")) return transport("malformed HTTP response " + text::Quote(line));
    t.headers.clear();
    t.code = 0;
    t.reason.clear();
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string::npos ? std::string_view() : std::string_view(line).substr(sp + 1);
    const size_t sp2 = rest.find(' ');
    const std::string_view code = rest.substr(0, sp2);
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return transport("malformed HTTP status code " + text::Quote(std::string(code)));
    }
    t.code = std::stoi(std::string(code));
    if (sp2 != std::string_view::npos) t.reason = std::string(trim(rest.substr(sp2 + 1)));
    for (;;) {
      if (auto s = r.Line(line, eof, budget)) return s;
      if (eof) return transport("unexpected EOF");
      budget -= std::min(budget, line.size());
      if (line.empty()) break;
      if (const size_t colon = line.find(':'); colon != std::string::npos) {
        t.headers.emplace_back(text::ToLower(trim(std::string_view(line).substr(0, colon))),
                               std::string(trim(std::string_view(line).substr(colon + 1))));
      }
    }
    if (t.code >= 200 || t.code == 101) {
      t.headers_done = true;
      return std::nullopt;
    }
  }
}

// Keeps a piece of the body; false once the body passed the cap (it is then cut there).
bool keep(Transfer& t, std::string_view data) {
  if (t.body.size() + data.size() > t.cap) {
    t.body.append(data.substr(0, t.cap - t.body.size()));
    t.truncated = true;
    return false;
  }
  t.body.append(data);
  return true;
}

std::string headerOf(const Headers& h, std::string_view name) {
  for (const auto& [n, v] : h) {
    if (n == name) return v;
  }
  return "";
}

// Reads exactly `n` body bytes (or to the end of the stream when n is nullopt), stopping at the cap.
Step readPlain(Reader& r, Transfer& t, std::optional<std::size_t> n) {
  std::size_t left = n.value_or(SIZE_MAX);
  while (left > 0) {
    std::string_view piece;
    if (auto s = r.Some(std::min(left, kReadBlock), piece)) return s;
    if (piece.empty()) return n ? Step(transport("unexpected EOF")) : std::nullopt;
    if (!keep(t, piece)) return std::nullopt;
    left -= piece.size();
  }
  return std::nullopt;
}

Step readChunked(Reader& r, Transfer& t) {
  std::size_t budget = kMaxHead;
  for (;;) {
    std::string line;
    bool eof = false;
    if (auto s = r.Line(line, eof, budget)) return s;
    if (eof) return transport("unexpected EOF");
    const std::string size_text(trim(std::string_view(line).substr(0, line.find(';'))));
    std::size_t size = 0;
    if (size_text.empty() || size_text.size() > 15 ||
        !std::all_of(size_text.begin(), size_text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      return transport("malformed chunked encoding");
    }
    size = std::stoull(size_text, nullptr, 16);
    if (size == 0) {  // the trailer, up to an empty line
      do {
        if (auto s = r.Line(line, eof, budget)) return s;
      } while (!eof && !line.empty());
      return std::nullopt;
    }
    if (auto s = readPlain(r, t, size)) return s;
    if (t.truncated) return std::nullopt;
    if (auto s = r.Line(line, eof, budget)) return s;
    if (eof || !line.empty()) return transport(eof ? "unexpected EOF" : "malformed chunked encoding");
  }
}

Step readBody(Reader& r, const Request& req, Transfer& t) {
  if (req.Method == "HEAD" || t.code == 204 || t.code == 304 || t.code < 200) return std::nullopt;
  if (text::ToLower(headerOf(t.headers, "transfer-encoding")).find("chunked") != std::string::npos) {
    return readChunked(r, t);
  }
  const std::string length = headerOf(t.headers, "content-length");
  if (length.empty()) return readPlain(r, t, std::nullopt);
  if (length.size() > 18 || !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return transport("malformed Content-Length " + text::Quote(length));
  }
  return readPlain(r, t, std::stoull(length));
}

// Opens the tunnel through an HTTP proxy to `u` (CONNECT), for TLS to run inside it.
Step tunnel(Conn& conn, const URL& u, const std::string& proxy_auth) {
  std::string connect = "CONNECT " + u.authority(true) + " HTTP/1.1\r\nHost: " + u.authority(true) + "\r\n";
  if (!proxy_auth.empty()) connect += "Proxy-Authorization: " + proxy_auth + "\r\n";
  connect += "\r\n";
  if (auto s = conn.WriteAll(connect)) return s;
  // Read byte by byte so that nothing of the TLS stream that follows is taken.
  std::string head;
  while (!head.ends_with("\r\n\r\n") && !head.ends_with("\n\n")) {
    if (head.size() > kMaxHead) return transport("proxyconnect: the proxy's answer is too large");
    char c = 0;
    size_t got = 0;
    if (auto s = conn.Read(&c, 1, got)) return s;
    if (got == 0) return transport("proxyconnect: the proxy closed the connection");
    head += c;
  }
  const std::string status_line = head.substr(0, head.find_first_of("\r\n"));
  const size_t sp = status_line.find(' ');
  if (sp == std::string::npos || status_line.compare(sp + 1, 3, "200") != 0) {
    return transport("proxyconnect: " + std::string(trim(sp == std::string::npos ? status_line : status_line.substr(sp + 1))));
  }
  return std::nullopt;
}

// Sends one request (no redirects) and reads its answer until `deadline` or a stop request.
base::Result<Hop> exchange(const base::Ctx& ctx, base::Clock::time_point deadline, const Options& opts,
                           const Request& req, const URL& u) {
  Transfer t;
  t.cap = req.MaxBody;
  std::optional<URL> proxy;
  if (opts.ProxyFromEnvironment) {
    if (auto p = proxyFor(u)) {
      auto parsed = parseURL(*p);
      if (!parsed || parsed->scheme != "http") {
        return failure(req, "proxyconnect: unsupported proxy " + text::Quote(*p), ErrTransport);
      }
      proxy = std::move(*parsed);
    }
  }
  std::string proxy_auth;
  if (proxy && !proxy->userinfo.empty()) proxy_auth = "Basic " + base64(unescape(proxy->userinfo));

  Conn conn(ctx, deadline);
  auto fail = [&](const Failure& f) -> base::Result<Hop> { return classify(req, t, f); };
  if (auto s = proxy ? conn.Dial(proxy->host, proxy->port) : conn.Dial(u.host, u.port)) return fail(*s);
  const bool https = u.scheme == "https";
  if (https) {
    if (proxy) {
      if (auto s = tunnel(conn, u, proxy_auth)) return fail(*s);
    }
    bool verify_host = false;
    tlsutil::SSLCtxPtr tls = tlsContext(opts.TLS, t, verify_host);
    if (!tls) return failure(req, "tls: out of memory", ErrTransport);
    in6_addr ip;
    const bool is_ip = inet_pton(AF_INET, u.host.c_str(), &ip) == 1 || inet_pton(AF_INET6, u.host.c_str(), &ip) == 1;
    if (auto s = conn.StartTLS(tls.get(), verify_host ? u.host : "", is_ip ? "" : u.host)) return fail(*s);
  }
  // A server may answer and close before it read the whole request (a refusal): a failed write still reads
  // what it said, and is the failure only when no answer came.
  const Step wrote = conn.WriteAll(requestText(opts, req, u, https ? "" : proxy_auth, proxy && !https));
  if (wrote && wrote->kind != Failure::kTransport) return fail(*wrote);
  Reader reader(conn);
  const Step head = readHead(reader, t);
  if (!t.headers_done) {
    if (wrote) return fail(*wrote);
    if (head) return fail(*head);
    return failure(req, "the server closed the connection before answering", ErrTransport);
  }
  std::optional<base::Error> body_error;
  if (auto s = readBody(reader, req, t)) body_error = classify(req, t, *s);
  if (t.truncated && req.OnCap == CapPolicy::kFail) {
    return failure(req, std::string(ErrBodyTooLarge.Text) + " (more than " + std::to_string(req.MaxBody) +
                            " bytes)",
                   ErrBodyTooLarge);
  }

  Hop hop;
  Response& r = hop.response;
  r.Status = t.code;
  r.StatusText = ReasonPhrase(t.code).empty() ? (t.reason.empty() ? std::to_string(t.code)
                                                                  : std::to_string(t.code) + " " + t.reason)
                                               : StatusText(t.code);
  const std::string location = headerOf(t.headers, "location");
  if (t.code >= 300 && t.code < 400 && !location.empty()) hop.redirect_url = resolve(req.URL, u, location);
  r.Headers = std::move(t.headers);
  r.Body = std::move(t.body);
  r.Truncated = t.truncated;
  r.BodyError = std::move(body_error);
  r.URL = req.URL;
  return hop;
}

}  // namespace

void GlobalInit() {
  // OpenSSL sets itself up at its first use, so a command that makes no request pays nothing here.
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (text::EqualFold(n, name)) return v;
  }
  return "";
}

base::Result<Response> Client::Get(const base::Ctx& ctx, std::string url, std::size_t max_body) const {
  Request req;
  req.URL = std::move(url);
  req.MaxBody = max_body;
  return Do(ctx, req);
}

base::Result<Response> Client::Do(const base::Ctx& ctx, const Request& original) const {
  GlobalInit();
  if (!isToken(original.Method)) {
    return base::Error("net/http: invalid method " + text::Quote(original.Method), ErrBadRequest);
  }
  for (const auto& [name, value] : original.Headers) {
    if (!isToken(name)) return base::Error("net/http: invalid header field name " + text::Quote(name), ErrBadRequest);
    if (value.find_first_of("\r\n") != std::string::npos) {
      return base::Error("net/http: invalid header field value for " + text::Quote(name), ErrBadRequest);
    }
  }
  auto url = parseURL(original.URL);
  if (!url) return url.error();

  auto deadline = ctx.Deadline;
  const auto now = base::Clock::now();
  for (auto limit : {options_.Timeout, original.Timeout.value_or(base::Clock::duration::zero())}) {
    if (limit > base::Clock::duration::zero() && limit < deadline - now) deadline = now + limit;
  }

  Request req = original;
  for (int hops = 0;; ++hops) {
    auto hop = exchange(ctx, deadline, options_, req, *url);
    if (!hop) return hop.error();
    const int code = hop->response.Status;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (!options_.FollowRedirects || !redirect || hop->redirect_url.empty() || hop->response.BodyError) {
      return std::move(hop->response);
    }
    if (hops == kMaxRedirects) {
      return failure(req, "stopped after " + std::to_string(kMaxRedirects) + " redirects", ErrTransport);
    }
    Request next = req;
    next.URL = hop->redirect_url;
    auto next_url = parseURL(next.URL);
    if (!next_url) return failure(req, next_url.error().message(), ErrTransport);
    if (code != 307 && code != 308) {
      if (req.Method != "GET" && req.Method != "HEAD") next.Method = "GET";
      next.Body.clear();
      std::erase_if(next.Headers, [](const auto& h) {
        return text::EqualFold(h.first, "content-type") || text::EqualFold(h.first, "content-length");
      });
    }
    if (next_url->host != url->host) {
      std::erase_if(next.Headers, [](const auto& h) {
        return text::EqualFold(h.first, "authorization") || text::EqualFold(h.first, "www-authenticate") ||
               text::EqualFold(h.first, "cookie") || text::EqualFold(h.first, "cookie2");
      });
    }
    req = std::move(next);
    url = std::move(next_url);
  }
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string StatusText(int status) {
  const auto phrase = ReasonPhrase(status);
  return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(phrase);
}

namespace {

std::string percentEncode(std::string_view s, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return percentEncode(s, "-_.~", true); }

std::string PathEscape(std::string_view s) { return percentEncode(s, "-_.~$&+:=@", false); }

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::pair<std::string, std::string>> sorted = values;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace mervok::httpclient
