#include "cli/cli.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>
#include <unordered_map>

#include "base/signals.h"
#include "version/version.h"

namespace mervok::cli {
namespace {

using base::Error;

std::vector<Command>& table() {
  static std::vector<Command> cmds = [] {
    return std::vector<Command>{daemonCommand(), loginCommand(),   runCommand(),   statusCommand(),
                                versionCommand(), waitCommand(), whoamiCommand()};
  }();
  return cmds;
}

// The first error of `kind` along the cause chain, outermost first (the error itself, then its causes).
const Error* findKind(const Error& err, const base::ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return e;
  }
  return nullptr;
}

std::string topText(const std::string& command_lines) {
  return "mervok is the command line of " + std::string(config::DefaultNetwork()) +
         ": it joins this machine to your account, keeps its SPIFFE\n"
         "identity fresh, and gives each agent session its own scoped identity and an instant event wake-up.\n"
         "\n"
         "Usage:\n"
         "  mervok <command> [flags] [args]\n"
         "\n"
         "Commands:\n" +
         command_lines +
         "\n"
         "Shorthands:\n"
         "  mervok agy|claude|codex [args...]   = mervok run --name <tool> -- <tool> [args...]\n"
         "\n"
         "Run \"mervok help <command>\" or \"mervok <command> --help\" for details.\n"
         "Files: config and machine certificate in $XDG_CONFIG_HOME/mervok, the daemon's socket in\n"
         "$XDG_RUNTIME_DIR/mervok. Docs: " +
         std::string(version::DocsURL()) + "\n";
}

// t - u in nanoseconds, held at the ends of the 64-bit range when the true span lies beyond them (a time
// centuries away, as an expiry date read from a file may be).
int64_t spanBetween(text::TimePoint t, text::TimePoint u) {
  int64_t d = 0;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), u.time_since_epoch().count(), &d)) {
    return t > u ? INT64_MAX : INT64_MIN;
  }
  return d;
}

// Go's Duration.Round: to the nearest multiple of m, halves away from zero. For m a whole minute the result
// always fits: the 64-bit range ends less than half a minute past a multiple of it.
int64_t roundTo(int64_t d, int64_t m) {
  int64_t r = d % m;
  if (d < 0) {
    r = -r;
    return r + r < m ? d + r : d - m + r;
  }
  return r + r < m ? d - r : d + m - r;
}

}  // namespace

const std::vector<Command>& commands() { return table(); }

void registerCommand(Command cmd) { table().push_back(std::move(cmd)); }

const Command* find(std::string_view name) {
  for (const auto& c : table()) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

const std::unordered_map<std::string, std::string>& shorthands() {
  static const std::unordered_map<std::string, std::string> tools = {
      {"agy", "agy"}, {"claude", "claude"}, {"codex", "codex"}};
  return tools;
}

const std::string* shorthand(std::string_view word) {
  const auto it = shorthands().find(std::string(word));
  return it == shorthands().end() ? nullptr : &it->second;
}

std::vector<std::string> shorthandWords() {
  std::vector<std::string> words;
  for (const auto& [word, tool] : shorthands()) words.push_back(word);
  std::sort(words.begin(), words.end());
  return words;
}

Error exitError(int code, std::string msg) { return Error(std::move(msg), ErrExit).WithStatus(code); }

Error usageError(std::string msg) { return Error(std::move(msg), ErrUsage); }

Error notImplemented() { return Error("not implemented yet"); }

void printHelp(std::ostream& w, const Command& cmd) {
  std::string_view help = cmd.Help;
  while (!help.empty() && help.front() == '\n') help.remove_prefix(1);
  w << "Usage:\n  " << cmd.Usage << "\n\n" << help;
}

void printTop(std::ostream& w) {
  std::vector<const Command*> sorted;
  for (const auto& c : table()) sorted.push_back(&c);
  std::sort(sorted.begin(), sorted.end(), [](const Command* a, const Command* b) { return a->Name < b->Name; });
  std::string lines;
  for (const Command* c : sorted) {
    if (c->Summary.empty()) continue;
    std::string name = c->Name;
    if (name.size() < 9) name.resize(9, ' ');
    lines += "  " + name + " " + c->Summary + "\n";
  }
  w << topText(lines);
}

int report(const Env& env, const Command& cmd, const base::Result<void>& result) {
  if (result) return 0;
  const Error& err = result.error();
  // Each message goes out in one piece (one write), so that commands running at once do not mix their lines,
  // and with the user information of any URL in it masked.
  auto say = [&](const std::string& message, const std::string& after) {
    env.Stderr << "mervok " + cmd.Name + ": " + text::RedactURL(message) + after << std::flush;
  };
  if (const Error* e = findKind(err, ErrExit)) {
    if (!e->message().empty()) say(e->message(), "\n");
    return e->Status();
  }
  if (const Error* e = findKind(err, ErrUsage)) {
    std::ostringstream help;
    printHelp(help, cmd);
    say(e->message(), "\n\n" + help.str());
    return 2;
  }
  say(err.message(), "\n");
  return 1;
}

int run(std::stop_token token, const std::vector<std::string>& args, const Env& env) {
  if (args.empty()) {
    printTop(env.Stderr);
    return 2;
  }
  std::string word = args[0];
  if (word == "-h" || word == "--help" || (word == "help" && args.size() == 1)) {
    printTop(env.Stdout);
    return 0;
  }
  if (word == "help") {
    const Command* cmd = find(args[1]);
    if (cmd == nullptr) {
      env.Stderr << "mervok: no command " << text::Quote(args[1]) << "\n";
      return 2;
    }
    printHelp(env.Stdout, *cmd);
    return 0;
  }
  if (word == "-v" || word == "--version") word = "version";
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (const Command* cmd = find(word)) return report(env, *cmd, cmd->Run(token, env, rest));
  if (const std::string* tool = shorthand(word)) {
    const Command* run_cmd = find("run");
    return report(env, *run_cmd, runTool(token, env, *tool, rest));
  }
  env.Stderr << "mervok: unknown command " << text::Quote(word) << "\n\n";
  printTop(env.Stderr);
  return 2;
}

// True for what never looks at the stop token: help, version, a word that names no command, and status (one
// bounded call to the daemon). No signal-catching thread is started for them; SIGINT and SIGTERM keep their
// default action.
bool ignoresStop(const std::vector<std::string>& args) {
  if (args.empty()) return true;
  const std::string& w = args[0];
  return w == "-h" || w == "--help" || w == "help" || w == "version" || w == "-v" || w == "--version" ||
         w == "status" || (find(w) == nullptr && shorthand(w) == nullptr);
}

int Main(const std::vector<std::string>& args, const Env& env) {
  if (ignoresStop(args)) return run(std::stop_token(), args, env);
  const base::SignalStop stop;  // SIGINT and SIGTERM only cancel the token while it lives
  return run(stop.token(), args, env);
}

flags::FlagSet newFlags(const Env& env, const Command& cmd) {
  std::ostream& err = env.Stderr;
  return flags::FlagSet(cmd.Name, err, [&err, &cmd] { printHelp(err, cmd); });
}

base::Result<void> parse(flags::FlagSet& flags, const std::vector<std::string>& args) {
  auto r = flags.Parse(args);
  if (r) return r;
  return exitError(r.error().Is(flags::ErrHelp) ? 0 : 2, "");
}

base::Result<LoadedConfig> loadConfig(const Env& env) {
  auto stored = config::Load(env.Paths);
  if (!stored) return stored.error();
  return LoadedConfig{*stored, stored->WithDefaults()};
}

base::Result<void> jsonOut(std::ostream& w, const json::Value& v) {
  w << json::MarshalIndent(v) << "\n";
  w.flush();
  if (!w) return Error("write: the output stream failed");
  return base::Ok();
}

std::string localTime(text::TimePoint t, const char* format) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm = {};
  localtime_r(&secs, &tm);
  char shown[64];
  std::strftime(shown, sizeof shown, format, &tm);
  return shown;
}

std::string until(const text::Time& t, text::TimePoint now) {
  using namespace std::chrono;
  if (t.IsZero()) return "-";
  const int64_t span = roundTo(spanBetween(t.At, now), duration_cast<nanoseconds>(1min).count());
  const std::string shown = localTime(t.At, "%Y-%m-%d %H:%M");
  if (span < 0) return shown + " (EXPIRED)";
  return shown + " (in " + text::FormatDuration(nanoseconds(span)) + ")";
}

std::string until(const text::Time& t) {
  return until(t, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string orNone(std::string_view s) { return s.empty() ? "(none)" : std::string(s); }

std::string daemonSocket(const Env& env) {
  std::string s = env.Getenv ? env.Getenv("MERVOK_SOCKET") : std::string();
  return s.empty() ? env.Paths.DaemonSocket() : s;
}

}  // namespace mervok::cli
