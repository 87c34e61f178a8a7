/*
 * Turns each OpenBao operation into a single HTTP exchange and decodes its JSON answer into a URL,
 * an Auth or a Signed. The operations all go through doRequest, which builds the request, tells
 * transport failures from refusals and parses the body. A status below 300 is not taken as proof
 * of a result, so the operations that return data then check that the one field they exist for is
 * there. Nothing is remembered between calls: the caller carries the nonce from AuthURL to
 * Callback, and the token from Callback to SignCSR and RevokeSelf.
 */
#include "bao/bao.h"

#include <string>
#include <utility>
#include <vector>

namespace mervok::bao {
namespace {

// 4 << 20 is 4,194,304 bytes (4 MiB), the MaxBody set on every request.
constexpr std::size_t kMaxAnswer = 4 << 20;

// The texts of an answer's "errors" list, when the body is a JSON object that has one.
std::vector<std::string> errorsOf(std::string_view body) {
  // A refusal's body may be no JSON at all, such as a gateway's HTML page. Such a body yields an
  // empty list instead of a failure, so the caller can still report the status.
  std::vector<std::string> out;
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return out;
  const json::Value* list = json::Member(*doc, "errors");
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& e : *list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string joinErrors(const std::vector<std::string>& errors) {
  std::string s;
  // The separator goes before each text but the first: "a" and "b" give "a; b", and an empty list
  // gives "".
  for (std::size_t i = 0; i < errors.size(); ++i) s += (i ? "; " : "") + errors[i];
  return s;
}

// The member `name` of an object when it is an object itself.
const json::Value* objectMember(const json::Value& v, std::string_view name) {
  // The pointer leads into `v`, so it is valid only while `v` lives unchanged. An absent member
  // and one of another type both come back as null.
  const json::Value* m = json::Member(v, name);
  return m != nullptr && m->is_object() ? m : nullptr;
}

base::Result<Auth> authFrom(const json::Value& v) {
  Auth a;
  if (auto r = json::GetString(v, "client_token", a.ClientToken); !r) return r.error();
  // Absent or null metadata leaves the map empty, and a null entry inside it is skipped. An entry
  // of any other non-string type fails the whole answer.
  if (const json::Value* md = json::Member(v, "metadata"); md != nullptr && !md->is_null()) {
    if (!md->is_object()) return json::TypeError(*md, "auth.metadata", "map[string]string");
    for (const auto& [k, val] : md->items()) {
      if (val.is_null()) continue;
      if (!val.is_string()) return json::TypeError(val, "auth.metadata", "string");
      a.Metadata[k] = val.get<std::string>();
    }
  }
  if (auto r = json::GetInt(v, "lease_duration", a.LeaseDuration); !r) return r.error();
  if (auto r = json::GetStrings(v, "policies", a.Policies); !r) return r.error();
  return a;
}

base::Result<Signed> signedFrom(const json::Value& v) {
  Signed s;
  if (auto r = json::GetString(v, "certificate", s.Certificate); !r) return r.error();
  if (auto r = json::GetString(v, "issuing_ca", s.IssuingCA); !r) return r.error();
  if (auto r = json::GetStrings(v, "ca_chain", s.CAChain); !r) return r.error();
  if (auto r = json::GetString(v, "serial_number", s.SerialNumber); !r) return r.error();
  if (auto r = json::GetInt(v, "expiration", s.Expiration); !r) return r.error();
  return s;
}

}  // namespace

text::TimePoint Signed::Expires() const { return text::TimePoint(std::chrono::seconds(Expiration)); }

base::Result<void> Client::doRequest(const base::Ctx& ctx, std::string_view method, std::string_view path,
                                     std::string_view token, const json::Value* body, json::Value* answer) const {
  httpclient::Request req;
  req.Method = std::string(method);
  std::string base = Addr;
  if (base.ends_with("/")) base.pop_back();
  req.URL = base + "/v1/" + std::string(path);
  if (!token.empty()) req.Headers.emplace_back("X-Vault-Token", std::string(token));
  if (body != nullptr) {
    req.Body = json::Marshal(*body);
    req.Headers.emplace_back("Content-Type", "application/json");
  }
  req.MaxBody = kMaxAnswer;
  auto res = HTTP.Do(ctx, req);
  if (!res) return base::Error("openbao: " + res.error().message(), res.error());
  // Looked at before the status, so a body that broke off is reported as a read failure even when
  // the status is 300 or more.
  if (res->BodyError) return *res->BodyError;
  if (res->Status < 300) {
    // An empty body leaves `answer` as the caller made it. The caller then finds no member in it
    // and gives its own failure, as Callback does with "gave no token".
    if (answer == nullptr || res->Body.empty()) return base::Ok();
    auto doc = json::Parse(res->Body);
    if (!doc) return doc.error();
    *answer = std::move(*doc);
    return base::Ok();
  }
  // With no readable errors list the message stops after the second colon, as in "openbao: 502: ".
  return base::Error("openbao: " + std::to_string(res->Status) + ": " + joinErrors(errorsOf(res->Body)), ErrRefused)
      .WithStatus(res->Status);
}

base::Result<std::string> Client::AuthURL(const base::Ctx& ctx, std::string_view mount, std::string_view role,
                                          std::string_view redirect_uri, std::string_view client_nonce) const {
  json::Value body = json::Value::object();
  body["client_nonce"] = client_nonce;
  body["redirect_uri"] = redirect_uri;
  body["role"] = role;
  json::Value answer;
  if (auto r = doRequest(ctx, "POST", "auth/" + std::string(mount) + "/oidc/auth_url", "", &body, &answer); !r) {
    return r.error();
  }
  // Stays empty when "data" is missing or is not an object, so that case ends in the same failure
  // as an empty auth_url.
  std::string url;
  if (const json::Value* data = objectMember(answer, "data")) {
    if (auto r = json::GetString(*data, "auth_url", url); !r) return r.error();
  }
  if (url.empty()) {
    return base::Error("openbao: no auth_url for role " + text::Quote(role) + ": is " + std::string(redirect_uri) +
                       " an allowed redirect?");
  }
  return url;
}

base::Result<Auth> Client::Callback(const base::Ctx& ctx, std::string_view mount, std::string_view state,
                                    std::string_view code, std::string_view client_nonce) const {
  const std::string query = httpclient::FormEncode(
      {{"client_nonce", std::string(client_nonce)}, {"code", std::string(code)}, {"state", std::string(state)}});
  json::Value answer;
  // The token argument is empty because this exchange is the one that yields the token.
  if (auto r = doRequest(ctx, "GET", "auth/" + std::string(mount) + "/oidc/callback?" + query, "", nullptr, &answer);
      !r) {
    return r.error();
  }
  const json::Value* auth = objectMember(answer, "auth");
  if (auth == nullptr) return base::Error("openbao: callback gave no token");
  auto a = authFrom(*auth);
  if (!a) return a.error();
  // An "auth" object with an empty client_token counts as no token, so an Auth returned from here
  // has one.
  if (a->ClientToken.empty()) return base::Error("openbao: callback gave no token");
  return a;
}

base::Result<Signed> Client::SignCSR(const base::Ctx& ctx, std::string_view token, std::string_view mount,
                                     std::string_view role, std::string_view csr_pem) const {
  json::Value body = json::Value::object();
  body["csr"] = csr_pem;
  body["format"] = "pem";
  json::Value answer;
  // Mount and role go into the path as given: "machines" and "acme" make "machines/sign/acme".
  if (auto r = doRequest(ctx, "POST", std::string(mount) + "/sign/" + std::string(role), token, &body, &answer); !r) {
    return r.error();
  }
  const json::Value* data = objectMember(answer, "data");
  if (data == nullptr) return base::Error("openbao: sign gave no certificate");
  auto s = signedFrom(*data);
  if (!s) return s.error();
  // Only the presence of the certificate text is checked here; parsing it is left to the caller.
  if (s->Certificate.empty()) return base::Error("openbao: sign gave no certificate");
  return s;
}

base::Result<void> Client::RevokeSelf(const base::Ctx& ctx, std::string_view token) const {
  // With a null `answer`, the body of a successful reply is not parsed.
  return doRequest(ctx, "POST", "auth/token/revoke-self", token, nullptr, nullptr);
}

}  // namespace mervok::bao
