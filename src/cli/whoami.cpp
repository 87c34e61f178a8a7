// mervok whoami: who this machine belongs to, from the local files.
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "ipc/ipc.h"
#include "machine/machine.h"
#include "oidc/oidc.h"

namespace mervok::cli {
namespace {

// Gathers one record from four local sources and prints it as text or JSON. The effective
// configuration names the network, the network picks the tokens file, the machine directory gives
// the certificate's names and expiry, and the daemon's socket gives the daemon's ID. runWhoami
// fills the record in that order, since the tokens path cannot be built before the network is
// known. Bad flags or a bad configuration stop it before any output, while a missing credential is
// reported after the output, through exit status 1.
constexpr std::string_view kHelp = R"TXT(
Reads the local files, no network: the person of the last sign-in (from the ID token), the machine
certificate's account, person and machine names and its expiry, and the agent's SPIFFE ID. Adds the daemon's
own SPIFFE ID when the daemon runs.

Flags:
  --json   print as JSON

Exit status: 0 when this machine is joined, 1 when not ("mervok login" first).
)TXT";

// What whoami shows, in the order of its JSON members.
struct whoami {
  std::string Network;
  std::string Person;
  std::string Email;
  std::string Name;
  text::Time SignedInUntil;
  std::string Account;
  std::string Machine;
  text::Time MachineExpires;
  std::string AgentID;
  std::string DaemonID;
};

json::Value toJSON(const whoami& w) {
  json::Value v = json::Value::object();
  v["network"] = w.Network;
  // An empty string leaves its member out, so "network" is the one key written without a check.
  const auto put = [&v](const char* key, const std::string& s) {
    if (!s.empty()) v[key] = s;
  };
  const auto putTime = [&v](const char* key, const text::Time& t) {
    if (!t.IsZero()) v[key] = text::FormatRFC3339(t);
  };
  put("person", w.Person);
  put("email", w.Email);
  put("name", w.Name);
  putTime("signed_in_until", w.SignedInUntil);
  put("account", w.Account);
  put("machine", w.Machine);
  putTime("machine_expires", w.MachineExpires);
  put("agent_id", w.AgentID);
  put("daemon_id", w.DaemonID);
  return v;
}

// The person of the last sign-in on `network`, from the ID token in its tokens file. Silent: a missing or
// broken file, or a token that does not decode, leaves the fields empty.
void readSignIn(const Env& env, whoami& w) {
  auto tokens = oidc::ReadTokens(env.Paths.TokenFile(w.Network));
  if (!tokens) return;
  auto claims = oidc::Claims(tokens->IDToken);
  if (!claims) return;
  w.Person = oidc::StringClaim(*claims, "sub");
  w.Email = oidc::StringClaim(*claims, "email");
  w.Name = oidc::StringClaim(*claims, "name");
  // An "exp" of another JSON type, such as "soon", is passed over, and SignedInUntil stays zero.
  if (auto exp = claims->find("exp"); exp != claims->end() && exp->second.is_number()) {
    const double secs = exp->second.get<double>();
    // Seconds a time point cannot hold are no expiry worth showing.
    if (secs > -9.2e9 && secs < 9.2e9) {
      // The cast drops the fraction: 1900000000.5 becomes 1900000000. The range test has to come
      // first, as casting a double that int64_t cannot hold is undefined.
      w.SignedInUntil = text::Local(text::TimePoint(std::chrono::seconds(static_cast<int64_t>(secs))));
    }
  }
}

base::Result<void> runWhoami(std::stop_token, const Env& env, const std::vector<std::string>& args) {
  bool json = false;
  auto flags = newFlags(env, *find("whoami"));
  flags.Bool("json", &json);
  if (auto r = parse(flags, args); !r) return r;
  auto cfg = loadConfig(env);
  if (!cfg) return cfg.error();

  whoami w;
  w.Network = cfg->Effective.Network;
  readSignIn(env, w);
  // A failure is kept rather than returned here, so that the network and person still get printed.
  auto credential = machine::Load(env.Paths.MachineDir());
  if (credential) {
    w.Account = credential->Names.Account;
    w.Machine = credential->Names.Machine;
    w.MachineExpires = text::Local(credential->Expires());
    w.AgentID = credential->Names.AgentID();
    // The token's "sub" wins; the certificate's person fills in when readSignIn found none, so
    // this must run after it.
    if (w.Person.empty()) w.Person = credential->Names.Person;
  }
  // A daemon that does not answer is no error: the ID stays empty and both output forms omit it.
  if (auto r = ipc::Call(daemonSocket(env), "status"); r && r->Status) w.DaemonID = r->Status->DaemonID;

  if (json) {
    if (auto r = jsonOut(env.Stdout, toJSON(w)); !r) return r;
  } else {
    env.Stdout << "network:  " << w.Network << "\n";
    env.Stdout << "person:   " << orNone(w.Email.empty() ? w.Person : w.Email + " (" + w.Person + ")") << "\n";
    if (credential) {
      env.Stdout << "account:  " << w.Account << "\n";
      env.Stdout << "machine:  " << w.Machine << ", certificate until " << until(w.MachineExpires) << "\n";
      env.Stdout << "agent:    " << w.AgentID << "\n";
    }
    if (!w.DaemonID.empty()) env.Stdout << "daemon:   " << w.DaemonID << "\n";
    env.Stdout.flush();
  }
  // The load error goes out last, with status 1, in the JSON form too.
  if (!credential) return exitError(1, credential.error().message());
  return base::Ok();
}

}  // namespace

Command whoamiCommand() {
  return {"whoami", "show who you are signed in as and which machine this is", "mervok whoami [--json]",
          std::string(kHelp), runWhoami};
}

}  // namespace mervok::cli
