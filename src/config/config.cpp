#include "config/config.h"

#include <unistd.h>

#include <climits>

#include "fsutil/fsutil.h"
#include "json/json.h"
#include "text/text.h"

// MERVOK_DEFAULT_NETWORK and MERVOK_NATS_DOMAIN come from the build (CMake cache variables of the same name).

namespace mervok::config {
namespace {

using base::Error;

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void fill(std::string& field, std::string value) {
  if (field.empty()) field = std::move(value);
}

std::string trimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return std::string(s);
}

// How a decoding failure names the value it found, as json's typed reads do ("number 5", "array").
std::string typeName(const json::Value& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number " + v.dump();
  return "null";
}

// The member `name` of `obj` when it is an object; null when missing or null; an error for another type.
base::Result<const json::Value*> objectMember(const json::Value& obj, std::string_view name) {
  const json::Value* m = json::Member(obj, name);
  if (m == nullptr || m->is_null()) return static_cast<const json::Value*>(nullptr);
  if (!m->is_object()) {
    return Error("json: cannot unmarshal " + typeName(*m) + " into " + std::string(name) +
                 " of type object");
  }
  return m;
}

struct StringField {
  std::string_view key;
  std::string* field;
};

base::Result<void> readStrings(const json::Value& obj, std::initializer_list<StringField> fields) {
  for (const auto& f : fields) {
    if (auto r = json::GetString(obj, f.key, *f.field); !r) return r;
  }
  return base::Ok();
}

void putStrings(json::Value& obj, std::initializer_list<std::pair<std::string_view, const std::string*>> fields) {
  for (const auto& [key, value] : fields) {
    if (!value->empty()) obj[std::string(key)] = *value;
  }
}

}  // namespace

std::string_view DefaultNetwork() { return MERVOK_DEFAULT_NETWORK; }
std::string_view NATSDomain() { return MERVOK_NATS_DOMAIN; }

bool ValidLabel(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  if (!lowerOrDigit(s.front()) || !lowerOrDigit(s.back())) return false;
  for (char c : s) {
    if (!lowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

bool ValidPerson(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    const bool ok = lowerOrDigit(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string MachineName(std::string_view hostname) {
  hostname = hostname.substr(0, hostname.find('.'));
  std::string out;
  bool in_run = false;  // inside a run of characters that are replaced by one dash
  for (char c : hostname) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lowerOrDigit(c) || c == '-') {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  out = trimDashes(out);
  if (out.size() > 63) out = trimDashes(std::string_view(out).substr(0, 63));
  return out.empty() ? "machine" : out;
}

std::string DefaultMachineName() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
  return MachineName(buf);
}

Config Config::WithDefaults() const {
  Config c = *this;
  fill(c.Network, std::string(DefaultNetwork()));
  fill(c.Account, "mervok");
  fill(c.Tenant, "mervok");
  if (c.Machine.empty()) c.Machine = DefaultMachineName();
  const std::string& net = c.Network;
  auto& e = c.Endpoints;
  fill(e.Issuer, "https://auth." + net);
  fill(e.OpenBao, "https://bao.tools." + net);
  fill(e.BaoCallback, "http://localhost:8250/oidc/callback");
  fill(e.SpireServer, "spire.tools." + net + ":443");
  fill(e.SpireBundle, "https://spire-bundle.tools." + net + "/");
  fill(e.NATS, "tls://nats." + c.Tenant + "." + std::string(NATSDomain()) + ":4222");
  fill(e.Registrar, "https://spire-registrar.tools." + net);
  fill(e.RegistrarID, "spiffe://" + net + "/platform/spire/registrar");
  fill(c.Identity.CLISuffix, "/cli");
  fill(c.Identity.SessionInfix, "/session/");
  return c;
}

base::Result<void> Config::Validate() const {
  const std::pair<std::string_view, const std::string*> labels[] = {
      {"account", &Account}, {"tenant", &Tenant}, {"machine", &Machine}};
  for (const auto& [name, value] : labels) {
    if (!ValidLabel(*value)) {
      return Error("config: " + std::string(name) + " " + text::Quote(*value) +
                   ": lower-case letters, digits and dashes, at most 63");
    }
  }
  if (Network.empty() || Network.find_first_of("/:@ ") != std::string::npos) {
    return Error("config: network " + text::Quote(Network) + " is not a domain");
  }
  return base::Ok();
}

std::string Config::ClientID() const {
  const auto it = Login.find(Network);
  return it == Login.end() ? std::string() : it->second.Client;
}

std::string Marshal(const Config& cfg) {
  json::Value root = json::Value::object();
  putStrings(root, {{"network", &cfg.Network}, {"account", &cfg.Account}, {"tenant", &cfg.Tenant},
                    {"machine", &cfg.Machine}});
  const auto& e = cfg.Endpoints;
  json::Value endpoints = json::Value::object();
  putStrings(endpoints, {{"issuer", &e.Issuer},
                         {"openbao", &e.OpenBao},
                         {"bao_callback", &e.BaoCallback},
                         {"spire_server", &e.SpireServer},
                         {"spire_bundle", &e.SpireBundle},
                         {"nats", &e.NATS},
                         {"registrar", &e.Registrar},
                         {"registrar_id", &e.RegistrarID}});
  root["endpoints"] = std::move(endpoints);
  json::Value identity = json::Value::object();
  putStrings(identity, {{"cli_suffix", &cfg.Identity.CLISuffix}, {"session_infix", &cfg.Identity.SessionInfix}});
  root["identity"] = std::move(identity);
  if (!cfg.Login.empty()) {
    json::Value login = json::Value::object();
    for (const auto& [network, app] : cfg.Login) {  // std::map: byte order
      json::Value entry = json::Value::object();
      putStrings(entry, {{"client", &app.Client}});
      login[network] = std::move(entry);
    }
    root["login"] = std::move(login);
  }
  return json::MarshalIndent(root) + "\n";
}

base::Result<Config> Unmarshal(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  Config cfg;
  if (doc->is_null()) return cfg;  // "null" decodes to nothing, as for any record
  if (!doc->is_object()) {
    return Error("json: cannot unmarshal " + typeName(*doc) + " into config of type object");
  }
  if (auto r = readStrings(*doc, {{"network", &cfg.Network},
                                  {"account", &cfg.Account},
                                  {"tenant", &cfg.Tenant},
                                  {"machine", &cfg.Machine}});
      !r) {
    return r.error();
  }
  auto endpoints = objectMember(*doc, "endpoints");
  if (!endpoints) return endpoints.error();
  if (*endpoints != nullptr) {
    auto& e = cfg.Endpoints;
    if (auto r = readStrings(**endpoints, {{"issuer", &e.Issuer},
                                           {"openbao", &e.OpenBao},
                                           {"bao_callback", &e.BaoCallback},
                                           {"spire_server", &e.SpireServer},
                                           {"spire_bundle", &e.SpireBundle},
                                           {"nats", &e.NATS},
                                           {"registrar", &e.Registrar},
                                           {"registrar_id", &e.RegistrarID}});
        !r) {
      return r.error();
    }
  }
  auto identity = objectMember(*doc, "identity");
  if (!identity) return identity.error();
  if (*identity != nullptr) {
    if (auto r = readStrings(**identity, {{"cli_suffix", &cfg.Identity.CLISuffix},
                                          {"session_infix", &cfg.Identity.SessionInfix}});
        !r) {
      return r.error();
    }
  }
  auto login = objectMember(*doc, "login");
  if (!login) return login.error();
  if (*login != nullptr) {
    for (const auto& [network, entry] : (*login)->items()) {
      LoginApp app;
      if (!entry.is_null()) {
        if (!entry.is_object()) {
          return Error("json: cannot unmarshal " + typeName(entry) + " into login." + network +
                       " of type object");
        }
        if (auto r = json::GetString(entry, "client", app.Client); !r) return r.error();
      }
      cfg.Login[network] = std::move(app);
    }
  }
  return cfg;
}

base::Result<Config> Load(const Paths& paths) {
  const std::string path = paths.ConfigFile();
  auto text = fsutil::ReadFile(path);
  if (!text) {
    if (text.error().Is(std::errc::no_such_file_or_directory)) return Config{};
    return text.error();
  }
  auto cfg = Unmarshal(*text);
  if (!cfg) return cfg.error().Wrap(path);
  return cfg;
}

base::Result<void> Save(const Paths& paths, const Config& cfg) {
  return fsutil::WriteFile(paths.ConfigFile(), Marshal(cfg), 0600);
}

}  // namespace mervok::config
