// Server URLs: parsing the configured list and writing one without its secrets.
#include <charconv>
#include <string>
#include <vector>

#include "bus/conn.h"
#include "text/text.h"

namespace mervok::bus {
namespace {

// A colon in the host marks it as IPv6, since parseOne stores such a host without brackets. They
// go back on here to keep the port apart: "::1" and 4223 give "[::1]:4223".
std::string hostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::string ServerURL::HostPort() const { return hostPort(Host, Port); }

std::string ServerURL::Redacted() const {
  std::string out = Scheme + "://";
  if (HasPassword) {
    out += User + ":xxxxx@";
  } else if (!User.empty()) {
    out += "xxxxx@";  // a user alone is sent as the auth token: a secret like a password
  }
  return out + HostPort();
}

namespace {

// A bad escape clears `ok`, and nothing here sets it again, so one flag can cover several calls.
// The text returned with it is cut short and must be dropped.
std::string percentDecode(std::string_view s, bool& ok) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int v = 0;
    // The length test runs first so that both characters exist. The digit tests are needed because
    // from_chars takes a minus sign, which would let "%-1" through.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      ok = false;
      return out;
    }
    std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

base::Result<ServerURL> parseOne(std::string_view text) {
  auto bad = [&](std::string why) {
    return base::Error(std::string(ErrInvalidURL.Text) + " " + text::Quote(text) + ": " + why, ErrInvalidURL);
  };
  ServerURL u;
  std::string_view rest = text;
  if (const auto p = rest.find("://"); p != std::string_view::npos) {
    u.Scheme.assign(rest.substr(0, p));
    rest.remove_prefix(p + 3);
  } else {
    u.Scheme = "nats";
  }
  u.Scheme = text::ToLower(u.Scheme);
  if (u.Scheme != "tls" && u.Scheme != "nats") return bad("scheme must be tls or nats");
  if (const auto slash = rest.find_first_of("/?#"); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return bad("a server URL has no path");
    rest = rest.substr(0, slash);
  }
  // The last @ ends the user information and the first colon splits it, so a password may hold
  // either unescaped. Splitting before decoding keeps a %3A in the user name from acting as the
  // separator.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    bool ok = true;
    if (const auto colon = info.find(':'); colon != std::string_view::npos) {
      u.User = percentDecode(info.substr(0, colon), ok);
      u.Password = percentDecode(info.substr(colon + 1), ok);
      u.HasPassword = true;
    } else {
      u.User = percentDecode(info, ok);
    }
    if (!ok) return bad("bad escape in user information");
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("missing ] in host");
    u.Host.assign(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("junk after host");
      port = rest.substr(1);
    }
  } else {
    const auto colon = rest.rfind(':');
    u.Host.assign(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    // For "::1:4222" the cut at the last colon leaves "::1", which is ambiguous without brackets.
    if (u.Host.find(':') != std::string::npos) return bad("an IPv6 host must be in brackets");
  }
  if (u.Host.empty()) return bad("missing host");
  // With no colon the default port stays. "h:" has a colon but an empty port, so it comes in here
  // and is refused.
  if (!port.empty() || rest.find(':') != std::string_view::npos) {
    int p = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The end check catches "4x", where parsing stops at the x after reading 4.
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p < 1 || p > 65535) {
      return bad("bad port");
    }
    u.Port = p;
  }
  return u;
}

}  // namespace

// One bad item fails the whole list, while blank items are skipped. Splitting comes before
// decoding, so a comma inside a password has to be written %2C.
base::Result<std::vector<ServerURL>> ParseServerURLs(std::string_view urls) {
  std::vector<ServerURL> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = urls.find(',', start);
    const auto item = text::Trim(urls.substr(start, comma == std::string_view::npos ? comma : comma - start), " \t");
    if (!item.empty()) {
      auto u = parseOne(item);
      if (!u) return u.error();
      out.push_back(std::move(*u));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return base::Error(std::string(ErrInvalidURL.Text) + ": no server URL", ErrInvalidURL);
  return out;
}

}  // namespace mervok::bus
