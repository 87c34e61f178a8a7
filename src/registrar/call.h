// The one exchange every registrar operation makes (internal to the module).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "json/json.h"
#include "registrar/registrar.h"

namespace mervok::registrar {

// The parts of a base URL the client needs: `host` without brackets or port (the TLS server name).
struct BaseURL {
  std::string Scheme;  // lower-cased
  std::string Host;
  std::string Port;
};
// Parses a base URL by the usual URL rules (scheme lower-cased, optional user info, bracketed IPv6 hosts,
// numeric port). Fails on text that is not a URL; says nothing yet about the scheme or the host.
base::Result<BaseURL> parseBaseURL(std::string_view url);

// Sends `method` `path` (with `body` as JSON when given) to the client's service and checks the reply for
// `want`. Yields the decoded answer, or an empty Entry when `want` is 204.
base::Result<Entry> call(const Client& c, const base::Ctx& ctx, std::string_view method, const std::string& path,
                         const std::optional<json::Value>& body, int want);

// Steps after the exchange: the status check, then the answer's decoding. `body` is already cut to kMaxReply.
base::Result<Entry> checkReply(int status, std::string_view body, int want);

}  // namespace mervok::registrar
