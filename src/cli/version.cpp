// mervok version: this build's version record.
#include <stop_token>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "version/version.h"

namespace mervok::cli {
namespace {

constexpr std::string_view kHelp = R"TXT(
Prints the version, commit and build date of this binary.

Flags:
  --json   print as JSON
)TXT";

base::Result<void> runVersion(std::stop_token, const Env& env, const std::vector<std::string>& args) {
  bool json = false;
  // The name has to match the one versionCommand gives, because the entry found is dereferenced at
  // once; change both together.
  auto flags = newFlags(env, *find("version"));
  flags.Bool("json", &json);
  // A parse failure returns before the version record is fetched, so no version text reaches
  // env.Stdout after a bad flag.
  if (auto r = parse(flags, args); !r) return r;
  if (json) return jsonOut(env.Stdout, version::Get().ToJSON());
  env.Stdout << version::Get().String() << "\n";
  return base::Ok();
}

}  // namespace

Command versionCommand() {
  return {"version", "print the version", "mervok version [--json]", std::string(kHelp), runVersion};
}

}  // namespace mervok::cli
