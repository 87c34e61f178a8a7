#include "httpclient/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <mutex>
#include <stop_token>

#include "text/text.h"

namespace mervok::httpclient {

namespace {

using tlsutil::Free;
using EasyPtr = std::unique_ptr<CURL, Free<curl_easy_cleanup>>;
using MultiPtr = std::unique_ptr<CURLM, Free<curl_multi_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, Free<curl_slist_free_all>>;
using URLPtr = std::unique_ptr<CURLU, Free<curl_url_cleanup>>;

constexpr int kMaxRedirects = 10;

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

// One hop's state, shared with curl's callbacks (which all run on the calling thread).
struct Transfer {
  std::size_t cap = 0;
  std::string body;
  bool truncated = false;
  int code = 0;
  std::string reason;  // the server's reason phrase of the last status line
  Headers headers;
  bool headers_done = false;  // the final (non-1xx) header block is complete
  std::shared_ptr<const tlsutil::Hooks> hooks;
  std::optional<base::Error> check_error;  // the peer check's refusal, which TLS reduces to an alert
  std::optional<base::Error> source_error;
  bool presented_none = false;  // the server asked for a client certificate and the source had none
  char errbuf[CURL_ERROR_SIZE] = {};
  SlistPtr headers_out;   // the request's header lines
  std::string roots_pem;  // the trusted roots handed to curl
};

size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  const size_t len = size * n;
  std::string_view line = trim(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    t.headers.clear();
    t.headers_done = false;
    t.code = 0;
    t.reason.clear();
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      const size_t sp2 = rest.find(' ');
      const std::string_view code = rest.substr(0, sp2);
      for (char c : code) {
        if (c < '0' || c > '9' || t.code > 1000) break;
        t.code = t.code * 10 + (c - '0');
      }
      if (sp2 != std::string_view::npos) t.reason = std::string(trim(rest.substr(sp2 + 1)));
    }
  } else if (line.empty()) {
    if (t.code >= 200) t.headers_done = true;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.headers.emplace_back(text::ToLower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  const size_t len = size * n;
  if (t.body.size() + len > t.cap) {
    t.body.append(data, t.cap - t.body.size());
    t.truncated = true;
    return 0;  // ends the transfer (CURLE_WRITE_ERROR), so the rest is never read
  }
  t.body.append(data, len);
  return len;
}

CURLcode onSSLContext(CURL*, void* ssl_ctx, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  tlsutil::InstallHooks(static_cast<SSL_CTX*>(ssl_ctx), t.hooks);
  return CURLE_OK;
}

struct Hop {
  Response response;
  std::string redirect_url;  // where a 3xx answer points, resolved against the request URL
};

base::Error failure(const Request& req, std::string cause, const base::ErrorKind& kind) {
  return base::Error(methodWord(req.Method) + " " + text::Quote(req.URL) + ": " + cause, kind);
}

base::Result<std::string> hostOf(const std::string& url) {
  URLPtr u(curl_url());
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return base::Error("parse " + text::Quote(url) + ": " + curl_url_strerror(rc), ErrBadRequest);
  }
  char* scheme = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  const std::string s = scheme != nullptr ? text::ToLower(scheme) : "";
  curl_free(scheme);
  if (s != "http" && s != "https") return base::Error("unsupported protocol scheme " + text::Quote(s), ErrBadRequest);
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == '\0') {
    curl_free(host);
    return base::Error("parse " + text::Quote(url) + ": no host in URL", ErrBadRequest);
  }
  std::string h = text::ToLower(host);
  curl_free(host);
  return h;
}

// The request line, the headers and the body of `req`, and the options every hop shares. The header list
// goes to t.headers, which outlives the transfer.
void setRequest(CURL* e, const Options& opts, const Request& req, Transfer& t) {
  // Methods other than GET, HEAD and POST go out as custom requests.
  bool has_content_type = false;
  auto addHeader = [&](const std::string& line) {
    t.headers_out.reset(curl_slist_append(t.headers_out.release(), line.c_str()));
  };
  for (const auto& [name, value] : req.Headers) {
    if (text::EqualFold(name, "content-type")) has_content_type = true;
    // curl reads "Name:" as "remove this header"; "Name;" sends it empty.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  const bool sends_body = req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH" || !req.Body.empty();
  if (req.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.Method == "GET" && req.Body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.Method != "POST" || !sends_body) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
    if (!has_content_type) addHeader("Content-Type:");  // curl would claim a form
    addHeader("Expect:");                              // no 100-continue round trip
  }
  if (!opts.KeepAlive) addHeader("Connection: close");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers_out.get());

  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (!opts.ProxyFromEnvironment) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
}

// The TLS side: the lowest version, whom to trust (the peer check, else the roots, else the system's), and the
// hooks that run the peer check and ask for the client certificate. The roots' PEM goes to t.roots_pem, which
// outlives the transfer.
void setTLS(CURL* e, const TLSOptions& tls, Transfer& t) {
  curl_easy_setopt(e, CURLOPT_SSLVERSION,
                   static_cast<long>(tls.MinVersion == TLSVersion::kTLS13 ? CURL_SSLVERSION_TLSv1_3
                                                                           : CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);  // never 0: OpenSSL then ignores a refusing check
  if (tls.PeerCheck) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);  // URI-only certificates have no host name to match
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);     // the check decides; loading the system bundle costs
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else if (tls.Roots) {
    for (const auto& r : tls.Roots->roots()) t.roots_pem += tlsutil::CertPEM(r.get());
    curl_blob blob{t.roots_pem.data(), t.roots_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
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
        auto c = source();
        t.presented_none = c && (!*c || (*c)->empty());
        return c;
      };
      hooks->LastError = std::make_shared<tlsutil::HookError>();
    }
    t.hooks = hooks;
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  }
}

// How a transfer ended: curl finished it (with `result`), a stop request, or the deadline.
struct Ending {
  bool stopped = false;
  bool expired = false;
  CURLcode result = CURLE_OK;
};

// Runs the transfer of `e` (added to `m`) until curl is done with it, `deadline` or a stop request; a stop
// request wakes the poll at once.
Ending drive(CURLM* m, const base::Ctx& ctx, base::Clock::time_point deadline) {
  Ending end;
  int running = 1;
  {
    std::stop_callback wake(ctx.stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      if (curl_multi_perform(m, &running) != CURLM_OK || running == 0) break;
      if (ctx.stop.stop_requested()) {
        end.stopped = true;
        break;
      }
      const auto now = base::Clock::now();
      if (now >= deadline) {
        end.expired = true;
        break;
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      if (deadline == base::Clock::time_point::max() || wait > std::chrono::seconds(1)) wait = std::chrono::seconds(1);
      curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }
  if (!end.stopped && !end.expired) {
    int left = 0;
    end.result = CURLE_RECV_ERROR;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) end.result = msg->data.result;
    }
  }
  return end;
}

// The failure of the transfer, if it failed: the stop, the deadline, the peer check's refusal, the client
// certificate source's failure, or curl's own error. A body cut at the cap is no failure here.
std::optional<base::Error> classify(const Request& req, const Transfer& t, const Ending& end, bool cut) {
  if (end.stopped) return failure(req, std::string(ErrCanceled.text), ErrCanceled);
  if (end.expired) return failure(req, std::string(ErrDeadlineExceeded.text), ErrDeadlineExceeded);
  if (t.check_error) {
    return base::Error(methodWord(req.Method) + " " + text::Quote(req.URL) + ": " + t.check_error->message(),
                       ErrPeerRefused, *t.check_error);
  }
  if (t.source_error) {
    return base::Error(methodWord(req.Method) + " " + text::Quote(req.URL) + ": " + t.source_error->message(),
                       ErrTransport, *t.source_error);
  }
  if (end.result != CURLE_OK && !cut) {
    std::string cause = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(end.result);
    // Under TLS 1.3 the server refuses a missing certificate after the client's handshake is done, so the
    // failure shows as whatever the next read or write met; say what happened.
    if (t.presented_none) cause = "tls: the server asked for a client certificate and none was presented (" + cause + ")";
    return failure(req, cause, ErrTransport);
  }
  return std::nullopt;
}

// The hop's answer from what the transfer gathered; `err` is a failure after the headers (the body's).
Hop answer(CURL* e, const Request& req, Transfer& t, bool cut, std::optional<base::Error> err) {
  Hop hop;
  Response& r = hop.response;
  r.Status = t.code;
  r.StatusText = ReasonPhrase(t.code).empty() ? (t.reason.empty() ? std::to_string(t.code)
                                                                  : std::to_string(t.code) + " " + t.reason)
                                               : StatusText(t.code);
  r.Headers = std::move(t.headers);
  r.Body = std::move(t.body);
  r.Truncated = cut;
  r.BodyError = std::move(err);
  r.URL = req.URL;
  char* location = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    hop.redirect_url = location;
  }
  return hop;
}

// Sends one request (no redirects) and reads its answer until `deadline` or a stop request.
base::Result<Hop> exchange(const base::Ctx& ctx, base::Clock::time_point deadline, const Options& opts,
                           const Request& req) {
  Transfer t;
  t.cap = req.MaxBody;
  EasyPtr easy(curl_easy_init());
  MultiPtr multi(curl_multi_init());
  if (!easy || !multi) return failure(req, "out of memory", ErrTransport);
  CURL* e = easy.get();
  setRequest(e, opts, req, t);
  setTLS(e, opts.TLS, t);

  curl_multi_add_handle(multi.get(), e);
  const Ending end = drive(multi.get(), ctx, deadline);
  const bool cut = t.truncated && end.result == CURLE_WRITE_ERROR;
  if (t.hooks && t.hooks->LastError) t.source_error = t.hooks->LastError->Get();
  std::optional<base::Error> err = classify(req, t, end, cut);
  curl_multi_remove_handle(multi.get(), e);

  if (!t.headers_done) {
    if (err) return *err;
    return failure(req, "the server closed the connection before answering", ErrTransport);
  }
  if (cut && req.OnCap == CapPolicy::kFail) {
    return failure(req, std::string(ErrBodyTooLarge.text) + " (more than " + std::to_string(req.MaxBody) +
                            " bytes)",
                   ErrBodyTooLarge);
  }
  return answer(e, req, t, cut, std::move(err));
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
  auto host = hostOf(original.URL);
  if (!host) return host.error();

  auto deadline = ctx.deadline;
  const auto now = base::Clock::now();
  for (auto limit : {options_.Timeout, original.Timeout.value_or(base::Clock::duration::zero())}) {
    if (limit > base::Clock::duration::zero() && limit < deadline - now) deadline = now + limit;
  }

  Request req = original;
  for (int hops = 0;; ++hops) {
    auto hop = exchange(ctx, deadline, options_, req);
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
    auto next_host = hostOf(next.URL);
    if (!next_host) return failure(req, next_host.error().message(), ErrTransport);
    if (code != 307 && code != 308) {
      if (req.Method != "GET" && req.Method != "HEAD") next.Method = "GET";
      next.Body.clear();
      std::erase_if(next.Headers, [](const auto& h) {
        return text::EqualFold(h.first, "content-type") || text::EqualFold(h.first, "content-length");
      });
    }
    if (*next_host != *host) {
      std::erase_if(next.Headers, [](const auto& h) {
        return text::EqualFold(h.first, "authorization") || text::EqualFold(h.first, "www-authenticate") ||
               text::EqualFold(h.first, "cookie") || text::EqualFold(h.first, "cookie2");
      });
    }
    req = std::move(next);
    host = std::move(next_host);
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
