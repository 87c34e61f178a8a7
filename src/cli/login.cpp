// mervok login: person sign-in, machine join and an attestation check.
#include <stop_token>
#include <string>
#include <vector>

#include "bao/bao.h"
#include "cli/cli.h"
#include "daemon/daemon.h"
#include "fsutil/fsutil.h"
#include "ipc/ipc.h"
#include "machine/machine.h"
#include "oidc/oidc.h"
#include "spiffe/bundle.h"
#include "spire/client.h"
#include "spire/fetch.h"

namespace mervok::cli {
namespace {

constexpr std::string_view kHelpRest = R"TXT(
Steps:
  1. Person sign-in (if a client id is configured): OIDC code flow with PKCE against the network's issuer
     (https://auth.NETWORK, Zitadel, passkey), on a loopback redirect; --device uses the device code instead.
     The ID and refresh tokens are kept in $XDG_CONFIG_HOME/mervok/tokens/NETWORK.json (mode 0600).
  2. Machine join: OpenBao's OIDC sign-in (mount zitadel, role machine-ACCOUNT) with a fresh passkey check, on
     the callback http://localhost:8250/oidc/callback. OpenBao signs a CSR for a new EC P-256 key at
     machines/sign/ACCOUNT, naming x509pop://NETWORK/{account,person,machine}/... The 7-day certificate and its
     key go to $XDG_CONFIG_HOME/mervok/machine/ (mode 0600). The sign-in token is revoked right after.
  3. Check: SPIRE's server attests the machine by x509pop and prints the agent's SPIFFE ID. A running daemon
     reloads at once.

Run it again before the certificate ends (7 days); "mervok status" shows when.

Flags:
  --account NAME     the account to join (default from config, else "mervok")
  --tenant NAME      the tenant whose NATS the daemon uses (default from config, else "mervok")
  --machine NAME     this machine's name in its certificate (default: the host name)
  --client-id ID     the public OIDC client of mervok-cli (saved as login.NETWORK.client)
  --device           person sign-in by device code (ssh, containers); the machine join still needs a browser
                     that reaches localhost:8250 (forward it: ssh -L 8250:localhost:8250)
  --no-browser       print the URLs, do not open a browser
  --skip-person      skip step 1
  --no-attest        skip step 3 (no VPN yet)
)TXT";

// The open function of both sign-ins: the URL on standard error and, unless --no-browser, a browser on it.
// It never fails: a browser that cannot start leaves the person the printed URL.
oidc::OpenFunc opener(const Env& env, bool no_browser) {
  return [&env, no_browser](const std::string& url) -> base::Result<void> {
    env.Stderr << "Open this URL to continue:\n  " << url << "\n";
    env.Stderr.flush();
    if (no_browser) return base::Ok();
    if (auto r = env.OpenBrowser(url); !r) env.Stderr << "(could not open a browser: " << r.error().message() << ")\n";
    return base::Ok();
  };
}

// Step 1: the person's sign-in at the issuer; the tokens go to the tokens file. Returns the "sub" claim.
base::Result<std::string> personSignIn(const base::Ctx& ctx, const Env& env, bool device, const oidc::OpenFunc& open,
                                       const config::Config& cfg) {
  auto provider = oidc::Discover(ctx, env.HTTP, cfg.Endpoints.Issuer);
  if (!provider) return provider.error();
  base::Result<oidc::Tokens> tokens = base::Error("no sign-in");
  if (device) {
    const oidc::PromptFunc prompt = [&env](const std::string& uri, const std::string& code, const std::string&) {
      env.Stderr << "On any device, open " << uri << " and enter the code " << code << "\n";
      env.Stderr.flush();
    };
    tokens = oidc::DeviceLogin(ctx, env.HTTP, *provider, cfg.ClientID(), oidc::kLoginScopes, prompt);
  } else {
    tokens = oidc::LoopbackLogin(ctx, env.HTTP, *provider, cfg.ClientID(), oidc::kLoginScopes, open);
  }
  if (!tokens) return tokens.error();
  if (auto r = oidc::WriteTokens(env.Paths.TokenFile(cfg.Network), *tokens); !r) return r.error();
  auto claims = oidc::Claims(tokens->IDToken);
  const oidc::ClaimMap none;
  const oidc::ClaimMap& c = claims ? *claims : none;
  const std::string email = oidc::StringClaim(c, "email");
  const std::string sub = oidc::StringClaim(c, "sub");
  env.Stdout << "Signed in as " << (email.empty() ? sub : email) << "\n";
  return sub;
}

// Step 3: one x509pop attestation with the new credential, with the cached bundle or a fetched one.
base::Result<void> checkAttest(const base::Ctx& ctx, const Env& env, const machine::Credential& credential,
                               const config::Config& cfg) {
  spiffe::BundlePtr bundle = daemon::LoadCachedBundle(env.Paths, cfg.Network);
  if (!bundle) {
    auto fetched = spire::FetchBundle(ctx, env.HTTP, cfg.Endpoints.SpireBundle, cfg.Network);
    if (!fetched) return fetched.error();
    bundle = *fetched;
    // The cache only saves a later fetch: failing to keep it changes nothing now.
    if (auto doc = spiffe::MarshalBundle(*bundle)) {
      (void)fsutil::PrivateDir(env.Paths.State);
      (void)fsutil::WriteFile(env.Paths.BundleFile(), *doc, 0600);
    }
  }
  const spire::Client client{cfg.Endpoints.SpireServer, cfg.Network};
  auto svid = client.Attest(ctx, *bundle, credential);
  if (!svid) return svid.error();
  env.Stdout << "Agent SVID: " << (*svid)->ID << " (until " << localTime((*svid)->Expires(), "%H:%M") << ")\n";
  return base::Ok();
}

// Everything after the OpenBao sign-in, under the token of `auth`: the names, the key and its signing, the
// credential saved and read back, config.json, the attestation check and the reload. The caller revokes the
// token afterwards.
base::Result<void> joinMachine(const base::Ctx& ctx, const Env& env, const bao::Client& bao, const bao::Auth& auth,
                               const std::string& person_signed_in, const config::Config& stored,
                               const config::Config& cfg, bool no_attest) {
  const auto it = auth.Metadata.find("person");
  const std::string person = it == auth.Metadata.end() ? "" : it->second;
  if (person.empty() || !config::ValidPerson(person)) {
    return base::Error("openbao gave no usable person id (metadata.person=" + text::Quote(person) + ")");
  }
  if (!person_signed_in.empty() && person_signed_in != person) {
    env.Stderr << "warning: the two sign-ins name different persons (" << person_signed_in << ", " << person << ")\n";
  }
  const machine::Names names{cfg.Network, cfg.Account, person, cfg.Machine};
  auto key = machine::NewKey();
  if (!key) return key.error();
  auto csr = machine::CSR(key->get(), names);
  if (!csr) return csr.error();
  auto signed_ = bao.SignCSR(ctx, auth.ClientToken, "machines", cfg.Account, *csr);
  if (!signed_) return signed_.error().Wrap("signing the machine certificate");
  std::string ca = signed_->IssuingCA;
  for (const auto& c : signed_->CAChain) {
    if (c != signed_->IssuingCA) ca += "\n" + c;
  }
  const std::string dir = env.Paths.MachineDir();
  if (auto r = machine::Save(dir, key->get(), signed_->Certificate + "\n", ca + "\n"); !r) return r;
  auto credential = machine::Load(dir);
  if (!credential) return credential.error().Wrap("the signed certificate");
  // Only now, with the credential saved and read back, do the new settings reach config.json.
  if (auto r = config::Save(env.Paths, stored); !r) return r;
  env.Stdout << "Machine joined: " << names.AgentID() << " (certificate until "
             << localTime(credential->Expires(), "%Y-%m-%d %H:%M") << ")\n";
  env.Stdout.flush();

  if (!no_attest) {
    if (auto r = checkAttest(ctx, env, *credential, cfg); r) {
      env.Stdout << "SPIRE attested this machine.\n";
    } else {
      env.Stderr << "warning: SPIRE attestation check failed: " << r.error().message()
                 << "\n  (on the VPN? retry with `mervok status` once the daemon runs)\n";
    }
  }
  // The default socket, whatever MERVOK_SOCKET says: the daemon of this user's files is the one to tell.
  if (auto r = ipc::Call(env.Paths.DaemonSocket(), "reload"); r) {
    env.Stdout << "The running daemon reloaded.\n";
  } else if (r.error().Is(ipc::ErrNotRunning)) {
    env.Stdout << "Next: `mervok daemon install --now` (or run `mervok daemon`).\n";
  }
  return base::Ok();
}

base::Result<void> runLogin(std::stop_token stop, const Env& env, const std::vector<std::string>& args) {
  std::string account, tenant, machine_name, client_id;
  bool device = false, no_browser = false, skip_person = false, no_attest = false;
  auto flags = newFlags(env, *find("login"));
  flags.String("account", &account);
  flags.String("tenant", &tenant);
  flags.String("machine", &machine_name);
  flags.String("client-id", &client_id);
  flags.Bool("device", &device);
  flags.Bool("no-browser", &no_browser);
  flags.Bool("skip-person", &skip_person);
  flags.Bool("no-attest", &no_attest);
  if (auto r = parse(flags, args); !r) return r;
  if (flags.Args().size() > 1) return usageError("at most one NETWORK");
  auto loaded = loadConfig(env);
  if (!loaded) return loaded.error();

  // Two configurations from here on: `stored`, what config.json will hold once the join has worked, and
  // `cfg`, the effective one every step uses.
  config::Config stored = std::move(loaded->Stored);
  if (!flags.Args().empty()) stored.Network = flags.Args().front();
  if (!account.empty()) stored.Account = account;
  if (!tenant.empty()) stored.Tenant = tenant;
  if (!machine_name.empty()) stored.Machine = machine_name;
  config::Config cfg = stored.WithDefaults();
  if (!client_id.empty()) {
    stored.Login[cfg.Network].Client = client_id;
    cfg.Login = stored.Login;
  }
  stored.Network = cfg.Network;
  stored.Account = cfg.Account;
  stored.Tenant = cfg.Tenant;
  stored.Machine = cfg.Machine;
  if (auto r = cfg.Validate(); !r) return r;

  const base::Ctx ctx{stop};
  const oidc::OpenFunc open = opener(env, no_browser);
  std::string person_signed_in;
  if (!skip_person) {
    if (!cfg.ClientID().empty()) {
      auto p = personSignIn(ctx, env, device, open, cfg);
      if (!p) return p.error().Wrap("person sign-in");
      person_signed_in = *p;
    } else {
      env.Stderr << "Person sign-in skipped: no client id for " << cfg.Network << " (pass --client-id once).\n";
    }
  }

  env.Stderr << "Joining machine " << text::Quote(cfg.Machine) << " to account " << text::Quote(cfg.Account)
             << " (OpenBao sign-in, passkey)...\n";
  env.Stderr.flush();
  const bao::Client bao{cfg.Endpoints.OpenBao, env.HTTP};
  auto auth = bao.LoginOIDC(ctx, "zitadel", "machine-" + cfg.Account, cfg.Endpoints.BaoCallback, open);
  if (!auth) return auth.error().Wrap("machine sign-in");

  auto result = joinMachine(ctx, env, bao, *auth, person_signed_in, stored, cfg, no_attest);
  // The token never outlives the command. It is revoked under a Ctx that SIGINT does not stop, so an
  // interrupted login still sends the revocation; the HTTP client's own time limit bounds it.
  if (auto r = bao.RevokeSelf(base::Ctx{}, auth->ClientToken); !r) {
    env.Stderr << "warning: revoking the sign-in token: " << r.error().message() << "\n";
  }
  return result;
}

}  // namespace

Command loginCommand() {
  return {"login", "sign in with your passkey and join this machine (7-day certificate)",
          "mervok login [flags] [NETWORK]",
          "Signs you in and joins this machine to your account. NETWORK defaults to " +
              std::string(config::DefaultNetwork()) + ".\n" + std::string(kHelpRest),
          runLogin};
}

}  // namespace mervok::cli
