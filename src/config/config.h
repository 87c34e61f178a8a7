// config: where the program keeps its files, and the configuration file config.json.
//
// Three base directories found by the XDG base-directory rules (ResolvePaths), the names of every file under
// them (the Paths methods), config.json with its defaults (Load, Save, WithDefaults) and the rules for the
// names that end up in certificates and SPIFFE IDs (Validate, ValidLabel, ValidPerson).
//
// Plain functions over plain records; nothing here keeps state or takes a lock, so call from any thread.
// Nothing is created on disk except by Save.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mervok::config {

// The three base directories, absolute in the normal case (TMPDIR may make Runtime relative).
struct Paths {
  std::string Config;   // config.json, the sign-in tokens, the machine credential
  std::string State;    // the cached trust bundle
  std::string Runtime;  // the daemon's socket and the session sockets

  // Each a pure join of names, cleaned (duplicate and trailing slashes, "." and ".." elements resolved).
  std::string ConfigFile() const;                         // Config/config.json
  std::string MachineDir() const;                         // Config/machine
  std::string TokenFile(std::string_view network) const;  // Config/tokens/NETWORK.json
  std::string BundleFile() const;                         // State/bundle.json
  std::string DaemonSocket() const;                       // Runtime/daemon.sock
  std::string SessionsDir() const;                        // Runtime/sessions
  std::string SessionDir(std::string_view id) const;      // Runtime/sessions/ID

  friend bool operator==(const Paths&, const Paths&) = default;
};

// Reads one environment variable; the empty string when it is unset.
using Getenv = std::function<std::string(std::string_view)>;
// The process environment.
std::string ProcessGetenv(std::string_view name);

// Finds the base directories from HOME, XDG_RUNTIME_DIR, TMPDIR, XDG_CONFIG_HOME and XDG_STATE_HOME:
//   Runtime  $XDG_RUNTIME_DIR/mervok, else ${TMPDIR:-/tmp}/mervok-UID (UID the real user id)
//   Config   $XDG_CONFIG_HOME/mervok, else $HOME/.config/mervok
//   State    $XDG_STATE_HOME/mervok, else $HOME/.local/state/mervok
// An XDG variable that is relative counts as unset; TMPDIR is taken as it is whenever it is not empty.
// Fails with "$HOME is not defined" when HOME is unset or empty, whatever else is set.
base::Result<Paths> ResolvePaths(const Getenv& getenv = ProcessGetenv);

// The service endpoints; empty fields are filled by WithDefaults from the network and tenant.
struct Endpoints {
  std::string Issuer;       // "issuer": OIDC issuer of person sign-in
  std::string OpenBao;      // "openbao": OpenBao's base URL
  std::string BaoCallback;  // "bao_callback": redirect URI of OpenBao's OIDC sign-in, served during login
  std::string SpireServer;  // "spire_server": host:port of the SPIRE server
  std::string SpireBundle;  // "spire_bundle": URL of the SPIRE bundle endpoint
  std::string NATS;         // "nats": the tenant's NATS server URL
  std::string Registrar;    // "registrar": spire-registrar's base URL; "none" turns the registrar off
  std::string RegistrarID;  // "registrar_id": SPIFFE ID the registrar's server certificate must carry
  friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

// Endings the daemon matches SPIFFE IDs with.
struct Identity {
  std::string CLISuffix;     // "cli_suffix": the ending of the daemon's own identity
  std::string SessionInfix;  // "session_infix": put before a scope for a session identity made elsewhere
  friend bool operator==(const Identity&, const Identity&) = default;
};

// One network's public OIDC client of person sign-in.
struct LoginApp {
  std::string Client;  // "client"
  friend bool operator==(const LoginApp&, const LoginApp&) = default;
};

// The configuration record, stored as config.json.
struct Config {
  std::string Network;  // "network": the network's domain, also the SPIFFE trust domain
  std::string Account;  // "account"
  std::string Tenant;   // "tenant": whose NATS the daemon uses
  std::string Machine;  // "machine": this machine's name in its certificate
  config::Endpoints Endpoints;                // "endpoints"
  config::Identity Identity;                  // "identity"
  std::map<std::string, LoginApp> Login;      // "login": network name -> its client

  // A copy with every empty field filled: network (the build's default network), account and tenant
  // ("mervok"), machine (DefaultMachineName), then the endpoints derived from the filled network and tenant,
  // and the identity endings "/cli" and "/session/". Values given are kept unchanged; Login stays as it is.
  Config WithDefaults() const;
  // Account, tenant and machine must pass ValidLabel
  //   ("config: machine \"Dev\": lower-case letters, digits and dashes, at most 63"),
  // and the network must be non-empty without "/", ":", "@" or a blank
  //   ("config: network \"https://x\" is not a domain").
  // Nothing else is checked.
  base::Result<void> Validate() const;
  // Login[Network].Client, or "" when there is no entry.
  std::string ClientID() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The largest config.json Load reads: a file of a few hundred bytes, with room for many networks' logins.
inline constexpr size_t kMaxConfigBytes = 64 << 10;

// Reads Config/config.json. A missing file gives an empty Config and no error; another read failure is
// returned unchanged (a FIFO, a device or a directory: "PATH is not a regular file"; above kMaxConfigBytes:
// "PATH is larger than N bytes"; a symbolic link is followed, as the file may live in a dotfiles checkout); a decoding failure reads "PATH: DECODER MESSAGE". Keys match without regard to case,
// unknown keys are ignored.
base::Result<Config> Load(const Paths& paths);
// Writes Config/config.json (mode 0600, atomically) as Marshal gives it.
base::Result<void> Save(const Paths& paths, const Config& cfg);
// The text Save writes: indented by two spaces, keys in the order above, empty values left out except
// "endpoints" and "identity", one final newline.
std::string Marshal(const Config& cfg);
// Decodes config.json's text (the message of a failure is the decoder's, without the path).
base::Result<Config> Unmarshal(std::string_view text);

// A machine name made from the host name the system reports (MachineName of it).
std::string DefaultMachineName();
// A machine name made from `hostname`: its first label, lower-cased, each run of characters other than a-z,
// 0-9 and "-" turned into one dash, dashes trimmed, at most 63 bytes; "machine" when nothing is left.
// The result always passes ValidLabel.
std::string MachineName(std::string_view hostname);

// 1 to 63 of a-z, 0-9 and "-", beginning and ending with a letter or digit (the whole string).
bool ValidLabel(std::string_view s);
// 1 to 128 of A-Z, a-z, 0-9, ".", "_", "@" and "-" (the whole string).
bool ValidPerson(std::string_view s);

// Build settings: the network used when config.json names none, and the NATS service domain under which
// each tenant's NATS server lives.
std::string_view DefaultNetwork();
std::string_view NATSDomain();

}  // namespace mervok::config
