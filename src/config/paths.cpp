// The base directories and the names of the files under them.
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "config/config.h"

namespace mervok::config {
namespace {

// The shortest lexical form of `path`: duplicate and trailing slashes and "." dropped, "x/.." folded away,
// ".." above the root dropped; "." for an empty result of a relative path.
std::string clean(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// The elements joined by slashes and cleaned; empty elements are skipped ("" when all are empty).
std::string join(std::initializer_list<std::string_view> elems) {
  std::string out;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!out.empty()) out += '/';
    out += e;
  }
  return out.empty() ? out : clean(out);
}

bool absolute(std::string_view dir) { return !dir.empty() && dir.front() == '/'; }

}  // namespace

std::string Paths::ConfigFile() const { return join({Config, "config.json"}); }
std::string Paths::MachineDir() const { return join({Config, "machine"}); }
std::string Paths::TokenFile(std::string_view network) const {
  return join({Config, "tokens", std::string(network) + ".json"});
}
std::string Paths::BundleFile() const { return join({State, "bundle.json"}); }
std::string Paths::DaemonSocket() const { return join({Runtime, "daemon.sock"}); }
std::string Paths::SessionsDir() const { return join({Runtime, "sessions"}); }
std::string Paths::SessionDir(std::string_view id) const { return join({Runtime, "sessions", id}); }

std::string ProcessGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

base::Result<Paths> ResolvePaths(const Getenv& getenv) {
  const std::string home = getenv("HOME");
  if (home.empty()) return base::Error("$HOME is not defined");

  Paths p;
  if (const std::string run = getenv("XDG_RUNTIME_DIR"); absolute(run)) {
    p.Runtime = join({run, "mervok"});
  } else {
    std::string tmp = getenv("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    p.Runtime = join({tmp, "mervok-" + std::to_string(::getuid())});
  }
  if (const std::string cfg = getenv("XDG_CONFIG_HOME"); absolute(cfg)) {
    p.Config = join({cfg, "mervok"});
  } else {
    p.Config = join({home, ".config", "mervok"});
  }
  if (const std::string state = getenv("XDG_STATE_HOME"); absolute(state)) {
    p.State = join({state, "mervok"});
  } else {
    p.State = join({home, ".local", "state", "mervok"});
  }
  return p;
}

}  // namespace mervok::config
