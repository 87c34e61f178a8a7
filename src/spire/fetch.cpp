/*
 * Turns one GET of a bundle endpoint into a parsed trust bundle, or into an error whose kind tells
 * which step failed.
 */
#include "spire/fetch.h"

namespace mervok::spire {

base::Result<spiffe::BundlePtr> FetchBundle(const base::Ctx& ctx, const httpclient::Client& client,
                                            std::string_view url, std::string_view trust_domain) {
  httpclient::Request req;
  req.URL = std::string(url);
  req.MaxBody = kMaxBundleBody;
  // Cutting raises no error of its own: an oversized body shows only when the truncated JSON fails
  // to parse.
  req.OnCap = httpclient::CapPolicy::kCut;
  auto resp = client.Do(ctx, req);
  if (!resp) {
    // A request that could not even be built is the caller's fault, not the endpoint's.
    if (resp.error().Is(httpclient::ErrBadRequest)) return resp.error();
    return base::Error(std::string(ErrBundleEndpoint.Text) + ": " + resp.error().message(), ErrBundleEndpoint,
                       resp.error());
  }
  if (resp->Status != 200) {
    return base::Error(std::string(ErrBundleEndpoint.Text) + ": " + resp->StatusText, ErrBundleEndpoint);
  }
  // Checked after the status, so a 404 whose body breaks off still reports the 404.
  if (resp->BodyError) return *resp->BodyError;
  return spiffe::ParseBundle(trust_domain, resp->Body);
}

}  // namespace mervok::spire
