// OpenBao's OIDC sign-in on a local callback.
#include <openssl/rand.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bao/bao.h"

namespace mervok::bao {
namespace {

// 20 bytes of the secure random source as unpadded base64url: 27 characters.
std::string randNonce() {
  unsigned char b[20];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no randomness: no nonce can be made safely
  return json::Base64URL(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// The parts of a redirect URI that the sign-in needs: "HOST:PORT" as written and the path.
struct Redirect {
  std::string host_port;
  std::string path;
};

// A URI of the form scheme://[userinfo@]host[:port][/path][?query][#fragment].
base::Result<Redirect> parseRedirect(const std::string& uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) {
    return base::Error("parse " + text::Quote(uri) + ": missing protocol scheme");
  }
  const std::string rest = uri.substr(scheme_end + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_at);
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string path;
  if (path_at != std::string::npos && rest[path_at] == '/') {
    path = rest.substr(path_at, rest.find_first_of("?#", path_at) - path_at);
  }
  return Redirect{authority, path};
}

// "HOST:PORT" (or "[HOST]:PORT") split; the port must be there, its text is not checked here.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error("address " + std::string(hp) + ": missing port in address");
  }
  std::string host(hp.substr(0, colon));
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return base::Error("address " + std::string(hp) + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return base::Error("address " + std::string(hp) + ": too many colons in address");
  }
  return std::pair{host, std::string(hp.substr(colon + 1))};
}

base::Result<int> portNumber(std::string_view hp, const std::string& port) {
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return base::Error("listen tcp " + std::string(hp) + ": address " + port + ": invalid port");
  }
  return std::stoi(port);
}

// The two loopback listeners of "localhost" as one.
oidc::Listener multiListener(oidc::Listener v4, base::Result<oidc::Listener> v6) {
  if (v6) v4.Merge(std::move(*v6));  // a host without IPv6 keeps the IPv4 listener alone
  return v4;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One form-encoded component decoded ("+" is a blank), as a URL query is read.
base::Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return base::Error("invalid URL escape " + text::Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of query parameter `name` of `url`, or "" when it has none.
base::Result<std::string> queryParam(std::string_view url, std::string_view name) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::string();
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key) return key.error();
    if (*key != name) continue;
    return queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return std::string();
}

}  // namespace

base::Result<oidc::Listener> listenCallback(std::string_view host_port) {
  auto split = splitHostPort(host_port);
  if (!split) return split.error();
  const auto& [host, port_text] = *split;
  auto port = portNumber(host_port, port_text);
  if (!port) return port.error();
  if (host != "localhost") return oidc::Listener::Listen(host, *port);
  auto v4 = oidc::Listener::Listen("127.0.0.1", *port);
  if (!v4) return v4.error();
  return multiListener(std::move(*v4), oidc::Listener::Listen("::1", *port));
}

base::Result<Auth> Client::LoginOIDC(const base::Ctx& ctx, std::string_view mount, std::string_view role,
                                     const std::string& redirect_uri, const OpenFunc& open) const {
  auto redirect = parseRedirect(redirect_uri);
  if (!redirect) return redirect.error();
  // Without a path there is nothing the callback server could answer on.
  if (redirect->path.empty() || redirect->path == "/") {
    return base::Error("the sign-in callback " + text::Quote(redirect_uri) + " has no path to serve");
  }
  // Listening comes first, so a busy port fails before OpenBao is asked anything.
  auto listener = listenCallback(redirect->host_port);
  if (!listener) {
    return base::Error("listen on " + redirect->host_port + " for the sign-in callback: " + listener.error().message(),
                       listener.error());
  }
  const std::string nonce = randNonce();
  auto url = AuthURL(ctx, mount, role, redirect_uri, nonce);
  if (!url) return url.error();
  auto state = queryParam(*url, "state");
  if (!state) return state.error();
  auto code = oidc::awaitCallback(ctx, std::move(*listener), redirect->path, *state,
                                  [&] { return open(*url); });
  if (!code) return code.error();
  return Callback(ctx, mount, *state, *code, nonce);
}

}  // namespace mervok::bao
