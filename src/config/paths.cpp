// The base directories and the names of the files under them.
#include <unistd.h>

#include <cstdlib>

#include "config/config.h"
#include "fsutil/fsutil.h"

namespace mervok::config {
namespace {

// An empty string counts as not absolute, so in ResolvePaths an unset XDG variable and a relative
// one such as "cfg" end in the same fallback.
bool absolute(std::string_view dir) { return !dir.empty() && dir.front() == '/'; }

}  // namespace

std::string Paths::ConfigFile() const { return fsutil::JoinPath({Config, "config.json"}); }
std::string Paths::MachineDir() const { return fsutil::JoinPath({Config, "machine"}); }
std::string Paths::TokenFile(std::string_view network) const {
  return fsutil::JoinPath({Config, "tokens", std::string(network) + ".json"});
}
std::string Paths::BundleFile() const { return fsutil::JoinPath({State, "bundle.json"}); }
std::string Paths::DaemonSocket() const { return fsutil::JoinPath({Runtime, "daemon.sock"}); }
std::string Paths::SessionsDir() const { return fsutil::JoinPath({Runtime, "sessions"}); }
std::string Paths::SessionDir(std::string_view id) const { return fsutil::JoinPath({Runtime, "sessions", id}); }

// Unset and set-to-empty both come back as "", so callers cannot tell them apart. The name is
// copied into a string first because a string_view need not end in the null that getenv needs.
std::string ProcessGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

base::Result<Paths> ResolvePaths(const Getenv& getenv) {
  const std::string home = getenv("HOME");
  // Checked before the XDG variables, so a missing home fails even when they would supply all
  // three directories.
  if (home.empty()) return base::Error("$HOME is not defined");

  Paths p;
  if (const std::string run = getenv("XDG_RUNTIME_DIR"); absolute(run)) {
    p.Runtime = fsutil::JoinPath({run, "mervok"});
  } else {
    // Unlike the XDG variables, TMPDIR may be relative; just an empty value gives way to /tmp. The
    // uid keeps users of a shared temporary directory apart: uid 1000 gets /tmp/mervok-1000.
    std::string tmp = getenv("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    p.Runtime = fsutil::JoinPath({tmp, "mervok-" + std::to_string(::getuid())});
  }
  if (const std::string cfg = getenv("XDG_CONFIG_HOME"); absolute(cfg)) {
    p.Config = fsutil::JoinPath({cfg, "mervok"});
  } else {
    p.Config = fsutil::JoinPath({home, ".config", "mervok"});
  }
  if (const std::string state = getenv("XDG_STATE_HOME"); absolute(state)) {
    p.State = fsutil::JoinPath({state, "mervok"});
  } else {
    p.State = fsutil::JoinPath({home, ".local", "state", "mervok"});
  }
  return p;
}

}  // namespace mervok::config
