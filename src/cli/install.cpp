// mervok daemon install: the systemd user unit of the daemon. It shares the daemon command's record.
#include <stop_token>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace mervok::cli {

base::Result<void> runDaemonInstall(std::stop_token, const Env& env, const std::vector<std::string>& args) {
  bool now = false;
  bool print = false;
  std::string bin;
  auto flags = newFlags(env, *find("daemon"));
  flags.Bool("now", &now);
  flags.Bool("print", &print);
  flags.String("bin", &bin);
  if (auto r = parse(flags, args); !r) return r;
  return notImplemented();
}

}  // namespace mervok::cli
