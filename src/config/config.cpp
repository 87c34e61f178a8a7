/*
 * Turns config.json into a Config record and back, fills in defaults and checks names. Load reads
 * the file and hands its text to Unmarshal; Save writes what Marshal returns. Both directions go
 * through the same field tables, so a string member added to a table is read and written alike.
 * Load leaves absent values empty, WithDefaults returns a filled copy, and Validate is a separate
 * step that neither of them calls.
 */
#include "config/config.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <utility>

#include "fsutil/fsutil.h"
#include "json/json.h"
#include "text/text.h"

// MERVOK_DEFAULT_NETWORK and MERVOK_NATS_DOMAIN come from the build (CMake cache variables of the same name).

namespace mervok::config {
namespace {

using base::Error;

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Any non-empty value survives, even one like "none" that is not a URL.
void fill(std::string& field, std::string value) {
  if (field.empty()) field = std::move(value);
}

std::string trimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return std::string(s);
}

// The member `name` of `obj` when it is an object; null when missing or null; an error for another type.
base::Result<const json::Value*> objectMember(const json::Value& obj, std::string_view name) {
  // The returned pointer leads into `obj`, so the parsed document must outlive its use.
  const json::Value* m = json::Member(obj, name);
  if (m == nullptr || m->is_null()) return static_cast<const json::Value*>(nullptr);
  if (!m->is_object()) {
    return json::TypeError(*m, name, "object");
  }
  return m;
}

// The string members of each record with their JSON keys, in the order they are written. One table serves
// reading (non-const record) and writing (const record).
template <class C>
auto topFields(C& c) {
  using F = std::pair<std::string_view, decltype(&c.Network)>;
  // decltype gives std::string* for a mutable record and const std::string* for a const one. The
  // entries point into the record itself, so it must outlive the array.
  return std::to_array<F>({{"network", &c.Network}, {"account", &c.Account}, {"tenant", &c.Tenant},
                           {"machine", &c.Machine}});
}

template <class E>
auto endpointFields(E& e) {
  using F = std::pair<std::string_view, decltype(&e.Issuer)>;
  return std::to_array<F>({{"issuer", &e.Issuer},
                           {"openbao", &e.OpenBao},
                           {"bao_callback", &e.BaoCallback},
                           {"spire_server", &e.SpireServer},
                           {"spire_bundle", &e.SpireBundle},
                           {"nats", &e.NATS},
                           {"registrar", &e.Registrar},
                           {"registrar_id", &e.RegistrarID}});
}

template <class I>
auto identityFields(I& i) {
  using F = std::pair<std::string_view, decltype(&i.CLISuffix)>;
  return std::to_array<F>({{"cli_suffix", &i.CLISuffix}, {"session_infix", &i.SessionInfix}});
}

template <class A>
auto loginFields(A& a) {
  using F = std::pair<std::string_view, decltype(&a.Client)>;
  return std::to_array<F>({{"client", &a.Client}});
}

template <class Fields>
base::Result<void> readStrings(const json::Value& obj, const Fields& fields) {
  // Stops at the first member of a wrong type. Earlier fields are already set by then, which is
  // why Unmarshal returns the error and drops the record.
  for (const auto& [key, field] : fields) {
    if (auto r = json::GetString(obj, key, *field); !r) return r;
  }
  return base::Ok();
}

// Reads the string members of the object member `name`; a missing or null member leaves the fields alone.
template <class Fields>
base::Result<void> readObject(const json::Value& obj, std::string_view name, const Fields& fields) {
  auto member = objectMember(obj, name);
  if (!member) return member.error();
  if (*member == nullptr) return base::Ok();
  return readStrings(**member, fields);
}

// The non-empty strings as members; empty ones are left out.
template <class Fields>
json::Value putStrings(const Fields& fields) {
  json::Value obj = json::Value::object();
  for (const auto& [key, value] : fields) {
    if (!value->empty()) obj[std::string(key)] = *value;
  }
  return obj;
}

}  // namespace

std::string_view DefaultNetwork() { return MERVOK_DEFAULT_NETWORK; }
std::string_view NATSDomain() { return MERVOK_NATS_DOMAIN; }

bool ValidLabel(std::string_view s) {
  // The length test must precede front() and back(), which are undefined on an empty view.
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
    // Plain byte comparisons, independent of the locale; the bytes of a non-ASCII letter match no
    // range and are refused.
    const bool ok = lowerOrDigit(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string MachineName(std::string_view hostname) {
  // Without a dot, find gives npos and substr keeps the whole name; ".hidden" leaves nothing and
  // ends up as "machine".
  hostname = hostname.substr(0, hostname.find('.'));
  std::string out;
  bool in_run = false;  // inside a run of characters that are replaced by one dash
  for (char c : hostname) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lowerOrDigit(c) || c == '-') {
      out += c;
      // A dash from the input is kept as it is and ends the run, so "a--b" keeps both dashes while
      // "Host!!name" gets one for its two marks.
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  out = trimDashes(out);
  // The cut can leave a dash at the end, hence the second trim: 62 letters, "_" and more letters
  // become 62 letters and a dash at 63 bytes, then 62 letters.
  if (out.size() > 63) out = trimDashes(std::string_view(out).substr(0, 63));
  return out.empty() ? "machine" : out;
}

std::string DefaultMachineName() {
  char buf[HOST_NAME_MAX + 2] = {};
  // The size passed is one less than the zeroed buffer, so a terminator remains even if the name
  // is truncated without one. A failed call is treated as an empty name, which MachineName turns
  // into "machine".
  if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
  return MachineName(buf);
}

Config Config::WithDefaults() const {
  Config c = *this;
  fill(c.Network, std::string(DefaultNetwork()));
  fill(c.Account, "mervok");
  fill(c.Tenant, "mervok");
  // Tested here rather than through fill, whose argument would be computed even when unused, so
  // the host name is looked up only when needed.
  if (c.Machine.empty()) c.Machine = DefaultMachineName();
  // Refers to the copy's network after it was filled, so every endpoint built from it below sees
  // the default when none was given.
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

// Reports the first failure only, in the order account, tenant, machine, network. Empty names
// fail, so a freshly loaded record generally needs WithDefaults first.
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
  // The lookup is exact, so "A.org" does not find "a.org", unlike the JSON keys, which match in
  // any case.
  const auto it = Login.find(Network);
  return it == Login.end() ? std::string() : it->second.Client;
}

std::string Marshal(const Config& cfg) {
  json::Value root = putStrings(topFields(cfg));
  // Assigned without an emptiness check, so "endpoints" and "identity" appear as {} even when no
  // field is set; "login" is left out when empty.
  root["endpoints"] = putStrings(endpointFields(cfg.Endpoints));
  root["identity"] = putStrings(identityFields(cfg.Identity));
  if (!cfg.Login.empty()) {
    json::Value login = json::Value::object();
    for (const auto& [network, app] : cfg.Login) {  // std::map: byte order
      login[network] = putStrings(loginFields(app));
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
    return json::TypeError(*doc, "config", "object");
  }
  if (auto r = readStrings(*doc, topFields(cfg)); !r) return r.error();
  if (auto r = readObject(*doc, "endpoints", endpointFields(cfg.Endpoints)); !r) return r.error();
  if (auto r = readObject(*doc, "identity", identityFields(cfg.Identity)); !r) return r.error();
  auto login = objectMember(*doc, "login");
  if (!login) return login.error();
  if (*login != nullptr) {
    for (const auto& [network, entry] : (*login)->items()) {
      LoginApp app;
      // A null entry is accepted like {}: the network still gets a map entry, with an empty
      // client.
      if (!entry.is_null()) {
        if (!entry.is_object()) {
          return json::TypeError(entry, "login." + network, "object");
        }
        if (auto r = readStrings(entry, loginFields(app)); !r) return r.error();
      }
      cfg.Login[network] = std::move(app);
    }
  }
  return cfg;
}

base::Result<Config> Load(const Paths& paths) {
  const std::string path = paths.ConfigFile();
  auto text = fsutil::ReadRegularFile(path, kMaxConfigBytes);
  if (!text) {
    // Only a missing file counts as an empty configuration. Other read errors already name the
    // path, so they are passed on unwrapped, unlike the decoder's errors below.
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
