// Discovery, the two sign-ins, the token exchange, the ID token's claims and the tokens file.
#include "oidc/oidc.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "fsutil/fsutil.h"

namespace mervok::oidc {
namespace {

using namespace std::chrono_literals;
using Form = std::vector<std::pair<std::string, std::string>>;

// Turns an issuer's address into endpoints and those endpoints into Tokens, then saves and reloads
// the Tokens as JSON. Discover comes first, since its Provider feeds both sign-ins. LoopbackLogin
// earns its grant through a browser redirect and DeviceLogin through a polled device code; each
// hands a form to exchange, which posts it with postForm and builds the Tokens, and the sign-in
// then fills in issuer and client id. An OAuth error is built by MakeOAuthError and taken apart
// again by AsOAuthError, which is how DeviceLogin tells "keep polling" from a final failure.
constexpr std::size_t kMaxBody = 1 << 20;
constexpr std::string_view kOAuthPrefix = "oidc: ";

// n bytes of the system's secure random source as unpadded base64url.
std::string randString(std::size_t n) {
  std::string bytes(n, '\0');
  // Without random bytes no sign-in can be safe; OpenSSL's generator fails only on a broken system.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) std::abort();
  // Unpadded base64url takes 4 characters for 3 bytes, rounded up: 16 bytes give 22 characters.
  // The alphabet needs no escaping in a URL.
  return json::Base64URL(bytes);
}

// OAuth writes scopes as one space-separated string: {"openid", "email"} becomes "openid email",
// and an empty list becomes "".
std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// What a token endpoint answers.
struct tokenResponse {
  std::string AccessToken;       // "access_token"
  std::string IDToken;           // "id_token"
  std::string RefreshToken;      // "refresh_token"
  int64_t ExpiresIn = 0;         // "expires_in"
  std::string Error;             // "error"
  std::string ErrorDescription;  // "error_description"
};

// Reads a JSON body (the response's first MiB) as an object; `what` names the record in type errors.
base::Result<json::Value> decodeObject(const httpclient::Response& resp, std::string_view what) {
  // Read errors and a truncated body are reported before parsing, so a cut-off document does not
  // show up as a misleading syntax error.
  if (resp.BodyError) return *resp.BodyError;
  if (resp.Truncated) return base::Error("unexpected EOF");
  auto v = json::Parse(resp.Body);
  if (!v) return v.error();
  if (v->is_null()) return json::Value::object();  // JSON null leaves the record empty
  if (!v->is_object()) return json::TypeError(*v, "value", what);
  return v;
}

base::Result<tokenResponse> postForm(const base::Ctx& ctx, const httpclient::Client& http, const std::string& url,
                                     const Form& form) {
  httpclient::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.Body = httpclient::FormEncode(form);
  req.MaxBody = kMaxBody;
  auto resp = http.Do(ctx, req);
  if (!resp) return resp.error();
  tokenResponse t;
  // The lambda gathers every decoding failure in one place, so that each gets the same prefix with
  // the HTTP status below.
  auto decoded = [&]() -> base::Result<void> {
    auto v = decodeObject(*resp, "tokenResponse");
    if (!v) return v.error();
    for (auto [name, out] : {std::pair{"access_token", &t.AccessToken}, {"id_token", &t.IDToken},
                             {"refresh_token", &t.RefreshToken}, {"error", &t.Error},
                             {"error_description", &t.ErrorDescription}}) {
      if (auto r = json::GetString(*v, name, *out); !r) return r;
    }
    return json::GetInt(*v, "expires_in", t.ExpiresIn);
  }();
  if (!decoded) {
    return base::Error("oidc: " + resp->StatusText + ": " + decoded.error().message(), decoded.error());
  }
  // The "error" member is looked at before the status, because OAuth errors normally come with
  // status 400. Were the status checked first, "authorization_pending" would turn into a plain
  // "oidc: 400 Bad Request" and DeviceLogin would stop polling.
  if (!t.Error.empty()) return MakeOAuthError(t.Error, t.ErrorDescription);
  if (resp->Status != 200) return base::Error("oidc: " + resp->StatusText);
  return t;
}

// The token endpoint call both flows end with.
base::Result<Tokens> exchange(const base::Ctx& ctx, const httpclient::Client& http, const Provider& provider,
                              const Form& form) {
  auto t = postForm(ctx, http, provider.TokenEndpoint, form);
  if (!t) return t.error();
  // Plain OAuth allows an answer without an ID token, but the sign-ins exist to get one, so its
  // absence is a failure even with status 200.
  if (t->IDToken.empty()) return base::Error("oidc: token response has no id_token");
  Tokens out;
  out.IDToken = std::move(t->IDToken);
  out.AccessToken = std::move(t->AccessToken);
  out.RefreshToken = std::move(t->RefreshToken);
  // The clock is read after the answer has arrived, since "expires_in" counts from the answer.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Seconds beyond what a time can hold are clamped rather than overflowing.
  const int64_t secs = std::clamp<int64_t>(t->ExpiresIn, -(int64_t{1} << 32), int64_t{1} << 32);
  out.Expiry = text::Local(now + std::chrono::seconds(secs));
  return out;
}

// Numbers as doubles, also inside arrays and objects, as the claims' readers expect.
void numbersToDouble(json::Value& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) numbersToDouble(e);
  }
}

// Fills only the empty members of a copy, so a caller may replace the clock or the sleep alone.
DeviceOptions withDefaults(const DeviceOptions& clock) {
  DeviceOptions c = clock;
  if (!c.Now) c.Now = [] { return base::Clock::now(); };
  if (!c.Sleep) {
    c.Sleep = [](const base::Ctx& ctx, base::Clock::duration d) -> base::Result<void> {
      const auto left = ctx.Remaining();
      // When the Ctx would end during the sleep, only the remaining time is waited and an error
      // returned. With a period of 5 s and 3 s left, this gives up after 3 s instead of polling
      // with no time left.
      if (d >= left) {
        (void)base::SleepFor(ctx.Stop, left);
        if (auto e = ctx.Err(); !e) return e;
        // Reached when the remaining time has been slept but the Ctx does not yet report its own
        // end.
        return base::Error(base::ErrDeadlineExceeded);
      }
      if (!base::SleepFor(ctx.Stop, d)) return base::Error(base::ErrCanceled);
      return base::Ok();
    };
  }
  return c;
}

}  // namespace

// ---- Discovery ----

base::Result<Provider> Discover(const base::Ctx& ctx, const httpclient::Client& http, std::string_view issuer) {
  std::string want(issuer);
  // Removed so that the path appended below does not begin with a double slash.
  if (want.ends_with('/')) want.pop_back();
  auto resp = http.Get(ctx, want + "/.well-known/openid-configuration", kMaxBody);
  if (!resp) return resp.error().Wrap("oidc discovery");
  if (resp->Status != 200) return base::Error("oidc discovery: " + resp->StatusText);
  Provider p;
  auto decoded = [&]() -> base::Result<void> {
    auto v = decodeObject(*resp, "Provider");
    if (!v) return v.error();
    for (auto [name, out] : {std::pair{"issuer", &p.Issuer}, {"authorization_endpoint", &p.AuthorizationEndpoint},
                             {"token_endpoint", &p.TokenEndpoint},
                             {"device_authorization_endpoint", &p.DeviceAuthorizationEndpoint}}) {
      if (auto r = json::GetString(*v, name, *out); !r) return r;
    }
    return base::Ok();
  }();
  if (!decoded) return decoded.error().Wrap("oidc discovery");
  std::string got = p.Issuer;
  if (got.ends_with('/')) got.pop_back();
  // Both sides have lost one trailing slash by now, so "X/" and "X" match; any other difference,
  // letter case included, fails. The Provider keeps the document's own spelling.
  if (got != want) {
    return base::Error("oidc discovery: issuer " + text::Quote(p.Issuer) + ", want " + text::Quote(want));
  }
  // A missing device endpoint is no failure here, because the code flow works without it;
  // DeviceLogin checks for it itself.
  if (p.AuthorizationEndpoint.empty() || p.TokenEndpoint.empty()) {
    return base::Error("oidc discovery: endpoints missing");
  }
  return p;
}

// ---- The code flow ----

std::pair<std::string, std::string> PKCE() {
  std::string verifier = randString(32);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's characters, not the 32 bytes behind them, because the token
  // endpoint recomputes it from the code_verifier string it receives.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return {verifier, json::Base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest))};
}

base::Result<Tokens> LoopbackLogin(const base::Ctx& ctx, const httpclient::Client& http, const Provider& provider,
                                   std::string_view client_id, const std::vector<std::string>& scopes,
                                   const OpenFunc& open) {
  // Listening comes before anything else because the port the system picks becomes part of the
  // redirect URI.
  auto listener = Listener::Listen("127.0.0.1", 0);
  if (!listener) return listener.error();
  const std::string redirect = "http://" + listener->Addr() + "/callback";
  const auto [verifier, challenge] = PKCE();
  // `state` ties the callback to this sign-in and `nonce` ties the ID token to it. They are drawn
  // separately, and awaitCallback checks the first while this function checks the second.
  const std::string state = randString(16);
  const std::string nonce = randString(16);
  const std::string auth_url = provider.AuthorizationEndpoint + "?" +
                               httpclient::FormEncode({{"client_id", std::string(client_id)},
                                                       {"response_type", "code"},
                                                       {"redirect_uri", redirect},
                                                       {"scope", joinScopes(scopes)},
                                                       {"state", state},
                                                       {"nonce", nonce},
                                                       {"code_challenge", challenge},
                                                       {"code_challenge_method", "S256"}});
  // The listener is moved away here, so its address had to be read earlier. The URL is opened from
  // the start callback, when the sockets are already listening for the redirect.
  auto code = awaitCallback(ctx, std::move(*listener), "/callback", state,
                            [&] { return open(auth_url); });
  if (!code) return code.error();
  // The redirect URI must be the same string as in the authorization request, and the verifier is
  // revealed only now, to match the challenge sent there.
  auto tokens = exchange(ctx, http, provider,
                         {{"grant_type", "authorization_code"},
                          {"code", *code},
                          {"redirect_uri", redirect},
                          {"client_id", std::string(client_id)},
                          {"code_verifier", verifier}});
  if (!tokens) return tokens.error();
  auto claims = Claims(tokens->IDToken);
  if (!claims) return claims.error();
  const auto it = claims->find("nonce");
  // A missing nonce, one that is not a string and a different one all fail alike; testing the type
  // first keeps get from being called on another kind of value.
  if (it == claims->end() || !it->second.is_string() || it->second.get<std::string>() != nonce) {
    return base::Error("oidc: id token nonce mismatch");
  }
  tokens->Issuer = provider.Issuer;
  tokens->ClientID = std::string(client_id);
  return tokens;
}

// ---- The device flow ----

base::Result<Tokens> DeviceLogin(const base::Ctx& ctx, const httpclient::Client& http, const Provider& provider,
                                 std::string_view client_id, const std::vector<std::string>& scopes,
                                 const PromptFunc& prompt, const DeviceOptions& options) {
  if (provider.DeviceAuthorizationEndpoint.empty()) {
    return base::Error("oidc: the issuer offers no device authorization");
  }
  // From here on the time and the waits go through `clock`, so a test's fake clock controls the
  // whole polling loop.
  const DeviceOptions clock = withDefaults(options);
  httpclient::Request req;
  req.Method = "POST";
  req.URL = provider.DeviceAuthorizationEndpoint;
  req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.Body = httpclient::FormEncode({{"client_id", std::string(client_id)}, {"scope", joinScopes(scopes)}});
  req.MaxBody = kMaxBody;
  auto resp = http.Do(ctx, req);
  if (!resp) return resp.error();

  std::string device_code, user_code, verification_uri, verification_uri_complete;
  int64_t expires_in = 0, interval = 0;
  auto decoded = [&]() -> base::Result<void> {
    auto v = decodeObject(*resp, "deviceAuth");
    if (!v) return v.error();
    for (auto [name, out] : {std::pair{"device_code", &device_code}, {"user_code", &user_code},
                             {"verification_uri", &verification_uri},
                             {"verification_uri_complete", &verification_uri_complete}}) {
      if (auto r = json::GetString(*v, name, *out); !r) return r;
    }
    if (auto r = json::GetInt(*v, "expires_in", expires_in); !r) return r;
    return json::GetInt(*v, "interval", interval);
  }();
  // The device code decides, not the HTTP status, which appears only in the message. A 401 with a
  // JSON body but no code gives "401 Unauthorized <nil>"; a body that is not JSON puts the
  // parser's message in place of "<nil>".
  if (!decoded || device_code.empty()) {
    const std::string why = decoded ? "<nil>" : decoded.error().message();
    const std::string msg = "oidc: device authorization: " + resp->StatusText + " " + why;
    if (!decoded) return base::Error(msg, decoded.error());
    return base::Error(msg);
  }
  // Called once and before the first poll; polling starts only when it returns, so a slow prompt
  // delays the sign-in.
  prompt(verification_uri, user_code, verification_uri_complete);

  // Clamped so that a peer's huge numbers cannot overflow the clock.
  constexpr int64_t kMaxSeconds = int64_t{1} << 32;
  // A missing or zero interval becomes 1 s, which keeps the loop from polling back to back.
  base::Clock::duration period = std::chrono::seconds(std::clamp<int64_t>(interval, 1, kMaxSeconds));
  // A missing or very short "expires_in" is raised to 60 s. The count starts after the prompt has
  // returned.
  const auto deadline = clock.Now() + std::chrono::seconds(std::clamp<int64_t>(expires_in, 60, kMaxSeconds));
  const Form form = {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                     {"device_code", device_code},
                     {"client_id", std::string(client_id)}};
  while (true) {
    // Checked before each sleep, so a poll may still follow a sleep that ends at or after the
    // deadline. With 60 s, a 5 s period and instant answers, the polls fall at 5, 10 and so on up
    // to 60 s, and the next check ends the loop.
    if (clock.Now() >= deadline) return base::Error("oidc: device code expired");
    if (auto slept = clock.Sleep(ctx, period); !slept) return slept.error();
    auto tokens = exchange(ctx, http, provider, form);
    if (tokens) {
      tokens->Issuer = provider.Issuer;
      tokens->ClientID = std::string(client_id);
      return tokens;
    }
    const auto oauth = AsOAuthError(tokens.error());
    if (oauth && oauth->Code == "slow_down") {
      // The longer period stays for all later polls: after two such answers a 5 s period is 15 s.
      period += 5s;
    } else if (!oauth || oauth->Code != "authorization_pending") {
      return tokens.error();
    }
  }
}

// ---- OAuth errors ----

base::Error MakeOAuthError(std::string code, std::string desc) {
  // The code travels as the cause's message, so AsOAuthError can split the message without guessing.
  std::string msg = std::string(kOAuthPrefix) + code + ": " + desc;
  return base::Error(std::move(msg), ErrOAuth, base::Error(std::move(code)));
}

std::optional<OAuthError> AsOAuthError(const base::Error& err) {
  // Walks down the chain of causes, so an OAuth error is found even when others wrap it. An error
  // of this kind without a cause carries no code and is passed over.
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() != &ErrOAuth || e->cause() == nullptr) continue;
    OAuthError out;
    out.Code = e->cause()->message();
    // Counts the prefix, the code and the ": " after it. For "access_denied" that is 6 + 13 + 2 =
    // 21, and the description starts at offset 21.
    const std::size_t skip = kOAuthPrefix.size() + out.Code.size() + 2;
    out.Desc = e->message().size() >= skip ? e->message().substr(skip) : "";
    return out;
  }
  return std::nullopt;
}

// ---- The ID token ----

base::Result<ClaimMap> Claims(std::string_view jwt) {
  const auto first = jwt.find('.');
  // A missing first dot carries npos over to `second`, so one test below covers zero dots and one
  // dot; its other half refuses a third dot.
  const auto second = first == std::string_view::npos ? first : jwt.find('.', first + 1);
  if (second == std::string_view::npos || jwt.find('.', second + 1) != std::string_view::npos) {
    return base::Error("oidc: malformed jwt");
  }
  // For "a.b.c" the dots are at 1 and 3, so this takes one character from offset 2, the "b".
  auto payload = json::UnBase64URL(jwt.substr(first + 1, second - first - 1));
  if (!payload) return payload.error().Wrap("oidc: jwt payload");
  auto v = json::Parse(*payload);
  if (!v) return v.error().Wrap("oidc: jwt payload");
  ClaimMap out;
  // A JSON null payload counts as no claims; LoopbackLogin then fails on the missing nonce.
  if (v->is_null()) return out;
  if (!v->is_object()) return json::TypeError(*v, "value", "claims map").Wrap("oidc: jwt payload");
  for (auto& [name, value] : v->items()) {
    json::Value copy = value;
    numbersToDouble(copy);
    out.insert_or_assign(name, std::move(copy));
  }
  return out;
}

std::string StringClaim(const ClaimMap& claims, std::string_view name) {
  const auto it = claims.find(std::string(name));
  // An absent claim and one of another type look the same to the caller. An "aud" written as an
  // array, which JWT allows, gives "".
  if (it == claims.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

// ---- The tokens file ----

std::string MarshalTokens(const Tokens& tokens) {
  json::Value v = json::Value::object();
  v["issuer"] = tokens.Issuer;
  v["client_id"] = tokens.ClientID;
  v["id_token"] = tokens.IDToken;
  v["access_token"] = tokens.AccessToken;
  // Left out rather than written as ""; ParseTokens leaves the field empty when the member is
  // absent, so the round trip gives equal Tokens.
  if (!tokens.RefreshToken.empty()) v["refresh_token"] = tokens.RefreshToken;
  v["expiry"] = text::FormatRFC3339(tokens.Expiry);
  return json::MarshalIndent(v);
}

base::Result<Tokens> ParseTokens(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  Tokens t;
  // A file holding just null reads as Tokens with every string empty, without an error.
  if (v->is_null()) return t;
  if (!v->is_object()) return json::TypeError(*v, "value", "Tokens");
  for (auto [name, out] : {std::pair{"issuer", &t.Issuer}, {"client_id", &t.ClientID}, {"id_token", &t.IDToken},
                           {"access_token", &t.AccessToken}, {"refresh_token", &t.RefreshToken}}) {
    if (auto r = json::GetString(*v, name, *out); !r) return r.error();
  }
  if (auto r = json::GetTime(*v, "expiry", t.Expiry); !r) return r.error();
  return t;
}

base::Result<void> WriteTokens(const std::filesystem::path& path, const Tokens& tokens) {
  return fsutil::WriteFile(path, MarshalTokens(tokens), 0600);
}

base::Result<Tokens> ReadTokens(const std::filesystem::path& path) {
  // The size limit and the refusal of links apply before parsing, so ParseTokens sees only the
  // bounded text of a regular file.
  auto text = fsutil::ReadRegularFile(path, kMaxTokensFileBytes, fsutil::Links::Refuse);
  if (!text) return text.error();
  return ParseTokens(*text);
}

}  // namespace mervok::oidc
