// spire: the trust bundle from the bundle endpoint, over HTTPS.
//
// One HTTP exchange per call and no state kept; call from any thread. Nothing here logs.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "spiffe/bundle.h"

namespace mervok::spire {

inline constexpr base::ErrorKind ErrBundleEndpoint{"spire: bundle endpoint"};  // "...: <cause or status>"

// The most of a bundle endpoint's answer that is read.
inline constexpr size_t kMaxBundleBody = 1 << 20;

// Fetches the document from the bundle endpoint with `client` (its own roots verify the endpoint's TLS; no
// SPIFFE check here) and reads it with spiffe::ParseBundle. At most kMaxBundleBody bytes of the body are read;
// a longer body is cut there and then fails to parse. Fails with the request's failure unchanged when it
// cannot be built (a malformed URL), "spire: bundle endpoint: %w" when no answer came (cancellation and
// deadline included), "spire: bundle endpoint: 404 Not Found" for any status but 200, the body read's failure
// unchanged, or ParseBundle's failure.
base::Result<spiffe::BundlePtr> FetchBundle(const base::Ctx& ctx, const httpclient::Client& client,
                                            std::string_view url, std::string_view trust_domain);

}  // namespace mervok::spire
