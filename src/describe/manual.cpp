// The manual page mervok(1), written from the top help and every command's help text.
#include <string>

#include "config/config.h"
#include "describe/describe.h"
#include "systemd/systemd.h"
#include "version/version.h"

namespace mervok::describe {
namespace {

// What each exit status means; report() and the commands give them.
struct ExitStatus {
  std::string_view code;
  std::string_view when;
};
constexpr ExitStatus kExitStatuses[] = {
    {"0", "success; help printed on request; wait ended by SIGINT or SIGTERM, or after --once delivered"},
    {"1", "any other failure; whoami on a machine that is not joined; wait when the daemon or NATS is not there"},
    {"2", "no arguments, an unknown command, help for an unknown command, a flag error or another wrong "
          "command line"},
    {"3", "status when the daemon is not running"},
    {"124", "wait --timeout ran out without an event"},
    {"COMMAND's own", "run and the shorthands: COMMAND's exit status, or 128+N when COMMAND died of signal N"},
};

std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Text for roff: backslashes and dashes escaped, and a control character at the start of a line defused.
std::string roff(std::string_view s) {
  std::string r;
  for (const char c : s) {
    if (c == '\\') {
      r += "\\e";
    } else if (c == '-') {
      r += "\\-";
    } else {
      r += c;
    }
  }
  if (!r.empty() && (r[0] == '.' || r[0] == '\'')) r = "\\&" + r;
  return r;
}

// Help text as roff: lines that begin with a blank are kept as they are (.nf), the others are filled, and an
// empty line starts a new paragraph.
std::string roffText(std::string_view text) {
  std::string r;
  bool in_block = false;
  bool started = false;
  for (const std::string& line : lines(text)) {
    if (line.empty()) {
      if (in_block) r += ".fi\n.RE\n";
      in_block = false;
      if (started) r += ".PP\n";
      started = false;
      continue;
    }
    const bool indented = line[0] == ' ';
    if (indented && !in_block) r += ".RS 2\n.nf\n";
    if (!indented && in_block) r += ".fi\n.RE\n";
    in_block = indented;
    r += roff(indented ? line.substr(2) : line) + "\n";
    started = true;
  }
  if (in_block) r += ".fi\n.RE\n";
  while (r.ends_with(".PP\n")) r.resize(r.size() - 4);
  return r;
}

// The lines of `text` after the line that begins with `heading`, up to the next empty line.
std::vector<std::string> blockAfter(std::string_view text, std::string_view heading) {
  std::vector<std::string> block;
  bool in = false;
  for (const std::string& line : lines(text)) {
    if (in) {
      if (line.empty()) break;
      block.push_back(line);
    } else if (line.starts_with(heading)) {
      in = true;
    }
  }
  return block;
}

// "  NAME   what it is" as a tagged paragraph.
std::string taggedLines(const std::vector<std::string>& block) {
  std::string r;
  for (const std::string& line : block) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const size_t gap = line.find("  ", start);
    if (gap == std::string::npos || start > 2) {  // a continuation line
      r += roff(line.substr(start)) + "\n";
      continue;
    }
    const size_t desc = line.find_first_not_of(' ', gap);
    r += ".TP\n.B " + roff(line.substr(start, gap - start)) + "\n" + roff(line.substr(desc)) + "\n";
  }
  return r;
}

const Command* findCommand(const CommandLine& cl, std::string_view name) {
  for (const Command& c : cl.Commands) {
    if (c.name() == name) return &c;
  }
  return nullptr;
}

}  // namespace

std::string Manual(const CommandLine& cl, const ManualFacts& facts) {
  const std::vector<std::string> top = lines(cl.Top);
  std::string r;
  r += ".\\\" mervok(1). Made by mervok-describe from the program's help texts; do not edit.\n";
  r += ".TH MERVOK 1 \"" + facts.Date + "\" \"mervok " + roff(facts.Version) + "\" \"User Commands\"\n";

  // The top help's first sentence: "mervok is the command line of NETWORK: it joins ...".
  std::string intro;
  for (const std::string& line : top) {
    if (line.empty()) break;
    intro += (intro.empty() ? "" : " ") + line;
  }
  std::string what = intro;
  if (what.starts_with("mervok is ")) what = what.substr(10);
  what = what.substr(0, what.find(':'));
  r += ".SH NAME\nmervok \\- " + roff(what) + "\n";

  r += ".SH SYNOPSIS\n.nf\n";
  for (const Command& c : cl.Commands) r += roff(c.Usage) + "\n";
  for (const std::string& line : blockAfter(cl.Top, "Shorthands:")) r += roff(line.substr(2)) + "\n";
  r += ".fi\n";

  r += ".SH DESCRIPTION\n" + roff(intro) + "\n";
  r += ".PP\n"
       "Each command prints its help with \\fBmervok help\\fP \\fIcommand\\fP or \\fBmervok\\fP \\fIcommand\\fP "
       "\\fB\\-\\-help\\fP. A flag is written with one dash or two; a value follows after \\fB=\\fP or as the next "
       "argument.\n";

  r += ".SH COMMANDS\n";
  for (const Command& c : cl.Commands) {
    if (c.Words.size() != 1) continue;
    r += ".SS \"" + roff(c.name()) + "\"\n";
    r += roff(c.Summary) + "\n.PP\n.nf\n";
    r += roff(c.Usage) + "\n";
    for (const std::string& sub : c.Subcommands) {
      if (const Command* s = findCommand(cl, c.name() + " " + sub)) r += roff(s->Usage) + "\n";
    }
    r += ".fi\n.PP\n" + roffText(c.Help);
  }
  r += ".SS Shorthands\n.nf\n";
  for (const std::string& line : blockAfter(cl.Top, "Shorthands:")) r += roff(line.substr(2)) + "\n";
  r += ".fi\n";

  const config::Paths dirs{.Config = "$XDG_CONFIG_HOME/mervok",
                           .State = "$XDG_STATE_HOME/mervok",
                           .Runtime = "$XDG_RUNTIME_DIR/mervok"};
  auto unit = systemd::UnitPath([](std::string_view name) -> std::string {
    return name == "HOME" ? "~" : "";
  });
  r += ".SH FILES\n";
  const std::pair<std::string, std::string> files[] = {
      {dirs.ConfigFile(), "The configuration (default ~/.config for $XDG_CONFIG_HOME)."},
      {dirs.MachineDir() + "/", "The machine certificate, its chain and its key (mode 0600), written by login."},
      {dirs.TokenFile("NETWORK"), "The person's sign\\-in tokens for a network (mode 0600)."},
      {dirs.BundleFile(), "The cached SPIRE trust bundle (default ~/.local/state for $XDG_STATE_HOME)."},
      {dirs.DaemonSocket(), "The daemon's control socket (mode 0600, directory 0700; without $XDG_RUNTIME_DIR, "
                            "${TMPDIR:\\-/tmp}/mervok\\-UID)."},
      {dirs.SessionsDir() + "/", "One directory per session with its Workload API socket, removed when the session "
                                 "ends."},
      {unit ? *unit : std::string(systemd::kUnitName), "The systemd user unit written by daemon install."},
  };
  for (const auto& [path, what_it_is] : files) r += ".TP\n.I " + roff(path) + "\n" + what_it_is + "\n";

  r += ".SH ENVIRONMENT\n";
  if (const Command* run = findCommand(cl, "run")) {
    const std::vector<std::string> gets = blockAfter(run->Help, "COMMAND gets");
    if (!gets.empty()) {
      r += "A session's COMMAND (\\fBmervok run\\fP and the shorthands) gets, beside the current environment:\n";
      r += taggedLines(gets);
      r += ".PP\n";
    }
  }
  r += "mervok reads:\n";
  r += taggedLines({
      "  HOME             the home directory; required",
      "  XDG_CONFIG_HOME  the configuration directory's base, when absolute",
      "  XDG_STATE_HOME   the state directory's base, when absolute",
      "  XDG_RUNTIME_DIR  the runtime directory's base, when absolute",
      "  TMPDIR           the runtime directory's base without XDG_RUNTIME_DIR",
      "  MERVOK_SOCKET    the daemon's socket, instead of the one in the runtime directory",
      "  MERVOK_SCOPE     the default of run --scope",
  });

  r += ".SH EXIT STATUS\n";
  for (const auto& e : kExitStatuses) r += ".TP\n.B " + roff(e.code) + "\n" + roff(e.when) + "\n";

  r += ".SH SERVICE\n";
  r += "\\fBmervok daemon install \\-\\-now\\fP writes the user unit " + roff(std::string(systemd::kUnitName)) +
       " and starts it. A package installs the unit for all users; each enables it with "
       "\\fBsystemctl \\-\\-user enable \\-\\-now mervok.service\\fP. The daemon logs to standard error, which the "
       "user manager keeps in the journal: \\fBjournalctl \\-\\-user \\-u mervok\\fP.\n";

  r += ".SH SEE ALSO\n\\fBsystemctl\\fP(1), \\fBjournalctl\\fP(1), \\fBloginctl\\fP(1)\n.PP\n" +
       roff(std::string(version::DocsURL())) + "\n";
  return r;
}

}  // namespace mervok::describe
