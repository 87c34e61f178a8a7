/*
 * Carries out a single registrar request, from the check of the configured URL to a decoded entry.
 * call() parses the base URL only to insist on https and a host, then sends the request through an
 * HTTP client built for that one call, which presents the caller's certificate and accepts the
 * server by its SPIFFE ID. The status and body that come back go to checkReply(), which turns them
 * into an Entry or an error. Nothing is kept between calls.
 */
#include "registrar/call.h"

#include <algorithm>

#include "httpclient/httpclient.h"
#include "spiffe/peer.h"
#include "text/text.h"

namespace mervok::registrar {
namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digitChar(char c) { return c >= '0' && c <= '9'; }

base::Error urlError(std::string_view what) { return base::Error(std::string(what)); }

// Characters a host may hold besides letters and digits (sub-delimiters, the unreserved marks, ':' of an
// IPv6 zone-less literal and '%' of an escape).
bool hostChar(char c) {
  return alpha(c) || digitChar(c) || std::string_view("-._~!$&'()*+,;=:%").find(c) != std::string_view::npos;
}

// True for an empty string too, so "host:" passes with an empty port.
bool digitsOnly(std::string_view s) { return std::all_of(s.begin(), s.end(), digitChar); }


// Anything not tested here counts as a number, so the caller must have ruled out null and objects
// first, as checkReply() does.
const char* jsonType(const json::Value& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

}  // namespace

base::Result<BaseURL> parseBaseURL(std::string_view url) {
  // Read as unsigned, bytes from 0x80 up stay out of this range; as signed char they would compare
  // below 0x20.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return urlError("invalid control character in URL");
  }
  BaseURL out;
  std::string_view rest = url.substr(0, url.find('#'));
  // A scheme is a letter followed by letters, digits, '+', '-' or '.', ended by ':'.
  std::size_t i = 0;
  while (i < rest.size() && (alpha(rest[i]) || (i > 0 && (digitChar(rest[i]) || rest[i] == '+' ||
                                                           rest[i] == '-' || rest[i] == '.')))) {
    ++i;
  }
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return urlError("missing protocol scheme");
    out.Scheme = text::ToLower(rest.substr(0, i));
    rest = rest.substr(i + 1);
  } else if (!rest.empty() && rest.front() == ':') {
    return urlError("missing protocol scheme");
  }
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return out;  // no authority, so no host
  std::string_view authority = rest.substr(2, rest.find('/', 2) == std::string_view::npos
                                                  ? std::string_view::npos
                                                  : rest.find('/', 2) - 2);
  // The last '@' ends the user info, which is dropped: "u:p@host:80" leaves "host:80".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return urlError("missing ']' in host");
    // For "[::1]:8443" close is 4, so host is "::1" and after is ":8443".
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !digitsOnly(after.substr(1)))) {
      return urlError("invalid port " + text::Quote(after) + " after host");
    }
    if (!after.empty()) port = after.substr(1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!digitsOnly(port)) return urlError("invalid port " + text::Quote(authority.substr(colon)) + " after host");
  }
  for (char c : host) {
    if (!hostChar(c)) return urlError("invalid character " + text::Quote(std::string(1, c)) + " in host name");
  }
  out.Host = std::string(host);
  out.Port = std::string(port);
  return out;
}

base::Result<Entry> checkReply(int status, std::string_view body, int want) {
  // The status comes first: with any other than `want` the body is taken as the service's plain
  // text, trimmed for the error message.
  if (status != want) return StatusError(Error{status, std::string(text::Trim(body, " \t\n\r\v\f"))});
  if (want == 204) return Entry{};
  auto doc = json::Parse(body);
  if (!doc) return base::Error("registrar: answer: " + doc.error().message(), doc.error());
  std::string spiffe_id, session, expires;
  // A JSON null is let through as an answer with no fields, and then fails below for want of a
  // spiffeID.
  if (!doc->is_null()) {
    if (!doc->is_object()) {
      return base::Error(std::string("registrar: answer: json: cannot unmarshal ") + jsonType(*doc) +
                         " into answer of type object");
    }
    for (auto [name, out] : {std::pair{"spiffeID", &spiffe_id}, {"session", &session}, {"expires", &expires}}) {
      if (auto r = json::GetString(*doc, name, *out); !r) {
        return base::Error("registrar: answer: " + r.error().message(), r.error());
      }
    }
  }
  if (spiffe_id.empty()) return base::Error("registrar: answer has no spiffeID");
  Entry entry{spiffe_id, session, {}};
  // A time the service words in some other way is no reason to refuse the entry.
  if (auto t = text::ParseRFC3339(expires); t) entry.Expires = *t;
  return entry;
}

base::Result<Entry> call(const Client& c, const base::Ctx& ctx, std::string_view method, const std::string& path,
                         const std::optional<json::Value>& body, int want) {
  auto base_url = parseBaseURL(c.URL);
  if (!base_url || base_url->Scheme != "https" || base_url->Host.empty()) {
    return base::Error("registrar: bad url " + text::Quote(c.URL));
  }
  httpclient::Request req;
  req.Method = std::string(method);
  if (body) {
    req.Body = json::Marshal(*body);
    req.Headers.emplace_back("Content-Type", "application/json");
  }
  // One deadline over the whole exchange, the reply body included.
  const base::Ctx call_ctx = ctx.WithTimeout(c.Timeout == std::chrono::nanoseconds::zero() ? kDefaultTimeout : c.Timeout);
  req.URL = c.URL;
  // Paths begin with a slash, so one at the end of the base would double it.
  if (req.URL.ends_with("/")) req.URL.pop_back();
  req.URL += path;
  req.MaxBody = kMaxReply;
  req.OnCap = httpclient::CapPolicy::kCut;

  // Settings made afresh for each call.
  httpclient::Options opts;
  opts.Timeout = base::Clock::duration::zero();  // call_ctx carries the limit
  opts.KeepAlive = false;
  opts.ProxyFromEnvironment = false;
  // A redirect comes back as its own 3xx status, which checkReply() refuses unless it is `want`.
  opts.FollowRedirects = false;
  opts.TLS.MinVersion = httpclient::TLSVersion::kTLS13;
  opts.TLS.ClientCertificate = c.Cert;
  // The pool is fetched when the peer is checked, so a bundle replaced between calls is picked up
  // by the next one.
  opts.TLS.PeerCheck = [roots = c.Roots, id = c.ServerID](const std::vector<std::string>& der_chain)
      -> base::Result<void> {
    tlsutil::PoolPtr pool = roots ? roots() : nullptr;
    if (!pool) return base::Error("no trust bundle yet");
    return spiffe::VerifySPIFFEPeer(der_chain, *pool, id);
  };

  auto res = httpclient::Client(std::move(opts)).Do(call_ctx, req);
  if (!res) {
    // An ErrBadRequest goes back as it is; every other failure of the exchange is wrapped as
    // unreachable, a missed deadline included.
    if (res.error().Is(httpclient::ErrBadRequest)) return res.error();
    return UnreachableError(res.error());
  }
  // A failure while reading the body (the deadline included) leaves what came so far, cut at kMaxReply.
  return checkReply(res->Status, res->Body, want);
}

}  // namespace mervok::registrar
