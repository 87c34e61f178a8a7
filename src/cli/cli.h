// cli: the program's front end. The entry point builds an Env (DefaultEnv) and hands the arguments after the
// program name to Main, which picks the command named by the first argument, runs it under a stop token that
// the first SIGINT or SIGTERM cancels, and turns its result into a message on standard error and the exit
// status. It also holds what several commands share: flag parsing (newFlags, parse), configuration loading
// (loadConfig), JSON output (jsonOut), the expiry text (until), the daemon socket's path (daemonSocket) and
// the browser opener (openBrowser).
//
// Exit statuses: 0 success or help on request; 1 a failure; 2 a command-line error (no or unknown command,
// a flag error, a usageError); any other code a command gives with exitError (3 status without a daemon, 124
// a wait time-out, COMMAND's own for run).
//
// Adding a command. Each command lives in its own file, cli/NAME.cpp, which defines the function declared
// for it below (`command statusCommand();` and so on). It returns the command's record: name, summary (one
// line for the top help; empty hides the command there), usage (the synopsis; a second line begins with two
// blanks) and help (the long text, ending in a newline), and `run`, the body. commands() puts every record
// returned by these functions in the table once, at first use; registerCommand() appends more (tests do).
// A body gets the stop token, the Env and the arguments after the command word, and typically:
//
//   base::Result<void> runStatus(std::stop_token, const Env& env, const std::vector<std::string>& args) {
//     bool json = false;
//     auto flags = newFlags(env, *find("status"));      // its own record, for the help
//     flags.Bool("json", &json);
//     if (auto r = parse(flags, args); !r) return r;    // help and flag errors end here, as exitErrors
//     ...                                               // flags.Args() holds the positional arguments
//     return exitError(3, "");                          // a status of its own, nothing printed
//   }
//
// A body prints its results to env.Stdout and returns its failure: report() prints "mervok NAME: MESSAGE"
// once. Wrap causes with a step prefix (err.Wrap("session")); report still finds an exitError or usageError
// inside. Commands print no error line of their own for the failure they return.
//
// Signals: while Main runs, SIGINT and SIGTERM are caught (base::SignalStop) and only cancel the token. A
// command that needs signals of its own (run forwards SIGTERM and SIGHUP to its child) makes a
// base::SignalCatch; every live catch gets each signal it asked for. The entry point ignores SIGPIPE, so a
// child process must get it back at its default (posix_spawnattr_setsigdefault), as openBrowser does.
//
// Threads: one command runs per process, on the thread that called Main. Env is shared read-only.
#pragma once

#include <spawn.h>

#include <chrono>
#include <functional>
#include <istream>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "flags/flags.h"
#include "httpclient/httpclient.h"
#include "json/json.h"
#include "text/text.h"

namespace mervok::cli {

// The command environment, built once by DefaultEnv and handed to every command.
struct Env {
  std::istream& Stdin;
  std::ostream& Stdout;
  std::ostream& Stderr;
  // The descriptors behind the three streams, which a child process (run's COMMAND) inherits. Tests that start
  // children point these at files of their own.
  int StdinFD = 0;
  int StdoutFD = 1;
  int StderrFD = 2;
  config::Paths Paths;
  // The HTTP client: every request, redirects and body included, is limited to 60 seconds; all else is the
  // client's defaults.
  httpclient::Client HTTP = {};
  // Starts a browser on the URL and returns at once; fails only when it cannot be started.
  std::function<base::Result<void>(const std::string& url)> OpenBrowser;
  // One environment variable; "" when it is unset.
  std::function<std::string(std::string_view name)> Getenv;
  // The whole environment as "NAME=VALUE" strings, which run's COMMAND inherits; the process's own when empty.
  std::function<std::vector<std::string>()> Environ = {};
  // Called by the daemon command once its flags and configuration are checked, before the daemon starts,
  // and by the daemon once it has settled (daemon::DaemonOptions::Settled): the real process tunes its
  // memory there (limitDaemonArenas, releaseStartupPages). Tests leave them empty.
  std::function<void()> BeforeDaemon = {};
  std::function<void()> DaemonSettled = {};
};

// What the daemon process does for its memory before the daemon starts: at most two malloc arenas (each
// further thread's arena keeps its own partly used heap).
void limitDaemonArenas();
// What it does each time the daemon has settled: the pages of the program's image that the start-up touched (the
// libraries' static initialisers, spread over the whole image) are given back; the code the daemon runs
// again comes back as it runs.
void releaseStartupPages();

// The process's environment: standard streams, ResolvePaths' directories, the HTTP client, openBrowser and
// the process environment. Fails only when ResolvePaths does (no HOME).
base::Result<Env> DefaultEnv();

// Runs the command named by args[0] (the arguments after the program name) with a stop token that the first
// SIGINT or SIGTERM cancels; later ones have no further effect, and neither signal ends the process while
// Main runs. Returns the exit status.
int Main(const std::vector<std::string>& args, const Env& env);

// ---- The command table ----

using RunFunc = std::function<base::Result<void>(std::stop_token, const Env&, const std::vector<std::string>&)>;

struct Command {
  std::string Name;     // the word that selects the command
  std::string Summary;  // one line of the top help; "" leaves the command out of it
  std::string Usage;    // the synopsis under "Usage:"
  std::string Help;     // the long help text
  RunFunc Run;          // the body
};

// The table, filled with the built-in commands at first use. Its order shows nowhere.
const std::vector<Command>& commands();
// Appends a command to the table.
void registerCommand(Command cmd);
// The command whose name is exactly `name`, or null.
const Command* find(std::string_view name);
// The run command's shorthands: a tool word ("agy", "claude", "codex") -> the tool it runs; null if none.
const std::string* shorthand(std::string_view word);
// Every shorthand word, in byte order.
std::vector<std::string> shorthandWords();

// The built-in commands, one per file.
Command daemonCommand();   // daemon.cpp (with "daemon install", install.cpp)
Command loginCommand();    // login.cpp
Command runCommand();      // run.cpp (with the shorthands)
Command statusCommand();   // status.cpp
Command versionCommand();  // version.cpp
Command waitCommand();     // wait.cpp
Command whoamiCommand();   // whoami.cpp

// The shorthand "mervok TOOL ARGS...": runs TOOL in a session named TOOL; the arguments are not parsed.
base::Result<void> runTool(std::stop_token token, const Env& env, const std::string& tool,
                           const std::vector<std::string>& args);
// "mervok daemon install ARGS...".
base::Result<void> runDaemonInstall(std::stop_token token, const Env& env, const std::vector<std::string>& args);

// ---- Dispatch, results and help ----

// The dispatch: no arguments (top help to stderr, 2); -h, --help or a lone "help" (top help to stdout, 0);
// "help CMD" (CMD's help to stdout, 0; "mervok: no command \"CMD\"" and 2 when there is none); -v and
// --version as "version"; a command; a shorthand (reported as run); else "mervok: unknown command \"W\"",
// an empty line and the top help on stderr, 2.
int run(std::stop_token token, const std::vector<std::string>& args, const Env& env);

// An error that carries the exit status: report prints "mervok NAME: MSG" (only when MSG is not empty) and
// returns `code`.
inline constexpr base::ErrorKind ErrExit{"exit"};
base::Error exitError(int code, std::string msg);
// A wrong command line: report prints "mervok NAME: MSG", an empty line and the command's help; status 2.
inline constexpr base::ErrorKind ErrUsage{"usage"};
base::Error usageError(std::string msg);

// Turns a command's result into its message on env.Stderr and the exit status: 0 for success; an exitError's
// code (also when wrapped; it is looked for first); 2 for a usageError; 1 for any other failure.
int report(const Env& env, const Command& cmd, const base::Result<void>& result);

// "Usage:\n  USAGE\n\nHELP" (leading newlines of HELP removed).
void printHelp(std::ostream& w, const Command& cmd);
// The top help with the commands that have a summary, in name order.
void printTop(std::ostream& w);

// ---- Shared by the commands ----

// A flag parser named after the command that writes its messages to env.Stderr and prints the command's help
// there (printHelp) after a flag error or on -h/--help.
flags::FlagSet newFlags(const Env& env, const Command& cmd);
// Parses args: nothing on success; exitError(0, "") when help was asked for; exitError(2, "") on a flag
// error (the parser has already printed its line and the help). Return it unchanged.
base::Result<void> parse(flags::FlagSet& flags, const std::vector<std::string>& args);

// config.json as stored and the effective configuration (WithDefaults of it).
struct LoadedConfig {
  config::Config Stored;
  config::Config Effective;
};
// Load of env.Paths; a failure is returned unchanged.
base::Result<LoadedConfig> loadConfig(const Env& env);

// `v` indented by two spaces per level and a newline. Fails when the stream does.
base::Result<void> jsonOut(std::ostream& w, const json::Value& v);

// Expiry text: "-" for the zero time; else t in the local zone as "2006-01-02 15:04" followed by
// " (in 1h30m0s)" with the span from now rounded to the nearest minute, or " (EXPIRED)" when that is negative.
std::string until(const text::Time& t);
std::string until(const text::Time& t, text::TimePoint now);

// `t` in the local zone by strftime's `format` ("%Y-%m-%d %H:%M" gives 2025-03-11 09:30).
std::string localTime(text::TimePoint t, const char* format);

// s, or "(none)" when it is empty.
std::string orNone(std::string_view s);

// $MERVOK_SOCKET (through env.Getenv) when set and not empty, else env.Paths.DaemonSocket().
std::string daemonSocket(const Env& env);

// Starts "xdg-open URL" from the search path with its standard streams on /dev/null and returns at once; a
// background thread reaps it. Fails only when the program cannot be started.
base::Result<void> openBrowser(const std::string& url);

// The program for `file`, as exec.LookPath finds it: `file` itself when it holds a slash, else the first
// executable "DIR/file" along `path_var` (an empty entry means the current directory). Fails with "exec:
// \"FILE\": executable file not found in $PATH", "exec: \"FILE\": stat FILE: REASON" (or "FILE: REASON") for
// a path that cannot run, and "exec: \"FILE\": cannot run executable found relative to current directory"
// for a match through a relative entry of PATH.
base::Result<std::string> lookPath(std::string_view file, std::string_view path_var);

// Spawn attributes for a child process: every signal this process ignores or blocks (SIGPIPE is ignored
// from the start) back at its default and unblocked. The caller destroys `attr`.
void childSignalDefaults(posix_spawnattr_t* attr);

// The failure of a command whose body is not part of this build yet.
base::Error notImplemented();

}  // namespace mervok::cli
