// mervok-devnet: a local mervok network for trying the program out (see devnet/devnet.h).
//
//   mervok-devnet [run] [--dir DIR] [--login] start the network, write mervok's files, run until SIGINT/SIGTERM
//   mervok-devnet publish [--dir DIR] [--timeout D] SUBJECT PAYLOAD
//                                             publish one message once somebody subscribes to SUBJECT
//
// mervok's directories come from the same environment variables mervok reads (XDG_CONFIG_HOME,
// XDG_STATE_HOME, XDG_RUNTIME_DIR, HOME); the network's own files go to DIR, by default STATE/devnet.
#include <csignal>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/signals.h"
#include "config/config.h"
#include "devnet/devnet.h"
#include "flags/flags.h"
#include "text/text.h"

namespace {

using namespace mervok;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: mervok-devnet [run] [--dir DIR] [--login]\n"
    "       mervok-devnet publish [--dir DIR] [--timeout DURATION] SUBJECT PAYLOAD\n"
    "\n"
    "run      starts a SPIRE server, a spire-registrar and a nats-server on 127.0.0.1 and writes the machine\n"
    "         credential, config.json and bundle.json where mervok looks for them (XDG_CONFIG_HOME,\n"
    "         XDG_STATE_HOME); then runs until SIGINT or SIGTERM\n"
    "         --login: no credential; OpenBao joins the machine by `mervok login`\n"
    "publish  publishes PAYLOAD on SUBJECT once nats-server holds a matching subscription (default limit 10s)\n"
    "\n"
    "--dir    the network's own files (default: the mervok state directory's devnet/)\n";

// Keeps lines whole when the network's notes and run's own messages come from different threads.
std::mutex out_mu;

// Flushes each line, so that a program reading the output through a pipe sees "ready" at once and
// not when a buffer fills.
void say(std::string_view line) {
  std::lock_guard lock(out_mu);
  std::cout << line << "\n" << std::flush;
}

int fail(std::string_view command, std::string_view message) {
  std::cerr << "mervok-devnet " << command << ": " << message << "\n";
  return 1;
}

int run(const config::Paths& paths, const std::filesystem::path& dir, bool login) {
  base::SignalStop stop;  // before any thread starts, so that every thread leaves the signals to it
  devnet::Options o;
  o.Paths = paths;
  o.Dir = dir;
  o.Login = login;
  o.Note = say;
  // Copied first because the options are moved into Start on the next line.
  const std::string tenant = o.Tenant;
  auto net = devnet::Network::Start(std::move(o));
  if (!net) return fail("run", net.error().message());
  const auto& ep = (*net)->endpoints();
  const auto& names = (*net)->names();
  say("mervok-devnet: network " + names.TrustDomain + ", tenant " + tenant + ", on 127.0.0.1");
  say("  spire server  " + ep.SpireServer + "  (agent " + names.AgentID() + ")");
  say("  registrar     " + ep.Registrar);
  say("  nats          " + ep.NATS + "  (monitoring " + ep.Monitoring + "; " + (*net)->CLIID() +
      " may use " + tenant + ".>)");
  if (login) {
    say("  openbao       " + ep.OpenBao + "  (callback " + ep.BaoCallback + "; signs in " + names.Person + ")");
    say("  web roots     " + ep.WebRoots);
    say("  machine       " + paths.MachineDir() + "  (to join: mervok login --skip-person)");
  } else {
    say("  machine       " + paths.MachineDir() + "  (account " + names.Account + ", person " + names.Person +
        ", machine " + names.Machine + ")");
  }
  say("  config        " + paths.ConfigFile());
  say("  bundle        " + paths.BundleFile());
  say("  devnet files  " + dir.string());
  say("ready");

  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true and nothing notifies cv, so only the stop token ends this wait.
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  cv.wait(lock, stop.token(), [] { return false; });
  lock.unlock();
  (*net)->Stop();
  say("mervok-devnet: stopped");
  return 0;
}

// Returns 0 only once devnet::Publish has reported success; reaching the limit or being
// interrupted gives 1 and a message on stderr.
int publish(const std::filesystem::path& dir, std::chrono::nanoseconds limit, const std::string& subject,
            const std::string& payload) {
  base::SignalStop stop;
  // Carries both the signal's stop token and the limit, so whichever comes first ends the wait for
  // a subscriber.
  const base::Ctx ctx = base::Ctx{stop.token()}.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(limit));
  if (auto r = devnet::Publish(ctx, dir, subject, payload); !r) return fail("publish", r.error().message());
  say("published on " + subject + ": " + payload);
  return 0;
}

// Exit status: 0 for success and for help, 1 when the work itself fails, 2 for a bad command line.
int mainArgs(std::vector<std::string> args) {
  std::string command = "run";
  // The command word may be left out: with "--dir /x" the first argument is no command, so it
  // stays in args and the command remains "run".
  if (!args.empty() && (args[0] == "run" || args[0] == "publish")) {
    command = args[0];
    args.erase(args.begin());
  }
  // The usage hook is empty because the text goes to different places: to stdout when help was
  // asked for, to stderr after an error. The hook is not told which of the two happened.
  flags::FlagSet fs("mervok-devnet " + command, std::cerr, [] {});
  std::string dir;
  std::chrono::nanoseconds limit{};
  bool login = false;
  fs.String("dir", &dir);
  // Each command declares only its own flags, so "run --timeout 5s" fails as an undefined flag
  // with status 2.
  if (command == "run") fs.Bool("login", &login);
  if (command == "publish") fs.Duration("timeout", &limit, 10s);
  if (auto r = fs.Parse(args); !r) {
    if (r.error().Is(flags::ErrHelp)) {  // asked for: the usage is the result
      std::cout << kUsage;
      return 0;
    }
    std::cerr << kUsage;
    return 2;
  }

  auto paths = config::ResolvePaths();
  if (!paths) return fail(command, paths.error().message());
  // An empty --dir counts as none given.
  const std::filesystem::path where = dir.empty() ? std::filesystem::path(paths->State) / "devnet" : std::filesystem::path(dir);
  if (command == "run") {
    // A mistyped command also ends up here: "pubish" is not taken as a command word, parsing stops
    // at it, and it is reported as an unknown argument.
    if (!fs.Args().empty()) {
      std::cerr << "mervok-devnet: unknown argument " << text::Quote(fs.Args()[0]) << "\n" << kUsage;
      return 2;
    }
    return run(*paths, where, login);
  }
  // Parsing stops at SUBJECT, so a PAYLOAD may begin with a dash. For the same reason flags have
  // to come first: "publish demo.x hi --dir d" leaves four arguments and is refused.
  if (fs.Args().size() != 2) {
    std::cerr << "mervok-devnet: publish needs SUBJECT and PAYLOAD\n" << kUsage;
    return 2;
  }
  return publish(where, limit, fs.Args()[0], fs.Args()[1]);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a write to a vanished peer fails with EPIPE instead
  // An exception that escaped main would end the process through std::terminate; here it becomes a
  // message and status 1.
  try {
    return mainArgs(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "mervok-devnet: internal error: " << e.what() << "\n";
    return 1;
  }
}
