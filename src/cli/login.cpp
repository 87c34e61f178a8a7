// mervok login: person sign-in, machine join and an attestation check.
#include <stop_token>
#include <string>
#include <vector>

#include "cli/cli.h"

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

base::Result<void> runLogin(std::stop_token, const Env& env, const std::vector<std::string>& args) {
  std::string account, tenant, machine, client_id;
  bool device = false, no_browser = false, skip_person = false, no_attest = false;
  auto flags = newFlags(env, *find("login"));
  flags.String("account", &account);
  flags.String("tenant", &tenant);
  flags.String("machine", &machine);
  flags.String("client-id", &client_id);
  flags.Bool("device", &device);
  flags.Bool("no-browser", &no_browser);
  flags.Bool("skip-person", &skip_person);
  flags.Bool("no-attest", &no_attest);
  if (auto r = parse(flags, args); !r) return r;
  if (flags.Args().size() > 1) return usageError("at most one NETWORK");
  auto cfg = loadConfig(env);
  if (!cfg) return cfg.error();
  return notImplemented();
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
