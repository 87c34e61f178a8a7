/*
 * Checks the description against the program's real command table, then the text the writers make
 * from it. Tests that call Describe on the real table pin flag names, values and help sentences,
 * so a change to a command's declarations or help needs a matching change here. The quoting and
 * escaping tests build a CommandLine by hand and do not depend on the table. FollowsTheTable
 * registers two commands and does not remove them, so later tests in the same process see them in
 * the table too; the checks look commands up by name and are not upset by further entries.
 */
#include "describe/describe.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace mervok::describe {
namespace {

using Strings = std::vector<std::string>;
using Kind = flags::Kind;

// Returns a pointer into cl.Commands, or null when no full name matches; it holds only while `cl`
// lives unchanged, so callers keep the description in a named variable.
const Command* find(const CommandLine& cl, std::string_view name) {
  for (const Command& c : cl.Commands) {
    if (c.name() == name) return &c;
  }
  return nullptr;
}

const Flag* findFlag(const Command& c, std::string_view name) {
  for (const Flag& f : c.Flags) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

// Keeps the declaration order, so comparing the result with a list checks the order of the flags
// as well as their names.
Strings flagNames(const Command& c) {
  Strings names;
  for (const Flag& f : c.Flags) names.push_back(f.Name);
  return names;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(DescribeTest, EveryListedCommandWithTheFlagsItDeclares) {
  const CommandLine cl = Describe();
  struct Case {
    std::string name;
    Strings flags;
    Strings subcommands;
    bool runs_command;
  };
  // "daemon" and "daemon install" have separate rows because each is run with its own words and
  // declares its own flags; the parent's row does not include those of the subcommand.
  const Case cases[] = {
      {"daemon", {"log-level", "log-json"}, {"install"}, false},
      {"daemon install", {"now", "print", "bin"}, {}, false},
      {"login",
       {"account", "tenant", "machine", "client-id", "device", "no-browser", "skip-person", "no-attest"},
       {},
       false},
      {"run", {"scope", "tenant", "name"}, {}, true},
      {"status", {"json"}, {}, false},
      {"version", {"json"}, {}, false},
      {"wait", {"subject", "once", "timeout", "raw"}, {}, false},
      {"whoami", {"json"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Command* cmd = find(cl, c.name);
    // ASSERT ends the test here, since the next lines dereference the pointer; the EXPECT checks
    // after it let the remaining rows run.
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(flagNames(*cmd), c.flags);
    EXPECT_EQ(cmd->Subcommands, c.subcommands);
    EXPECT_EQ(cmd->RunsCommand, c.runs_command);
  }
  EXPECT_EQ(cl.Shorthands, (Strings{"agy", "claude", "codex"}));
  // Each command comes before its subcommands, the commands in name order.
  Strings order;
  for (const Command& c : cl.Commands) order.push_back(c.name());
  // Sorting by full name covers the subcommands too: "daemon" is a prefix of "daemon install" and
  // so compares less.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << testing::PrintToString(order);
}

TEST(DescribeTest, FlagsCarryTheirKindValuesAndHelpLines) {
  const CommandLine cl = Describe();
  struct Case {
    std::string command, flag;
    Kind kind;
    Strings values;
    bool file;
    std::string placeholder, summary;
  };
  // Kind, values and file come from the declaration, placeholder and summary from the help text,
  // so a row fails when either side changes. The values of log-level are a declared list, not
  // words picked out of its summary.
  const Case cases[] = {
      {"daemon", "log-level", Kind::kString, {"debug", "info", "warn", "error"}, false, "LEVEL",
       "debug, info (default), warn or error; logs go to stderr"},
      {"daemon", "log-json", Kind::kBool, {}, false, "", "log JSON lines instead of text"},
      {"daemon install", "bin", Kind::kString, {}, true, "PATH", "the binary the unit runs (default: this one)"},
      {"wait", "timeout", Kind::kDuration, {}, false, "DURATION",
       "give up after DURATION (e.g. 30s, 10m) with exit status 124"},
      {"run", "scope", Kind::kString, {}, false, "SCOPE",
       "the identity's scope, e.g. read-only, dev (default $MERVOK_SCOPE, else the daemon's identity)"},
      // A help line continued on the next, indented to the same column.
      {"login", "device", Kind::kBool, {}, false, "",
       "person sign-in by device code (ssh, containers); the machine join still needs a browser that reaches "
       "localhost:8250 (forward it: ssh -L 8250:localhost:8250)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " --" + c.flag);
    const Command* cmd = find(cl, c.command);
    ASSERT_NE(cmd, nullptr);
    const Flag* f = findFlag(*cmd, c.flag);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Kind, c.kind);
    EXPECT_EQ(f->Values, c.values);
    EXPECT_EQ(f->File, c.file);
    EXPECT_EQ(f->Placeholder, c.placeholder);
    EXPECT_EQ(f->Summary, c.summary);
  }
  const Command* install = find(cl, "daemon install");
  ASSERT_NE(install, nullptr);
  EXPECT_EQ(install->Usage, "mervok daemon install [--now] [--print] [--bin PATH]");
  // The summary is the help line that begins with "daemon install", without those words and
  // without a colon at the end.
  EXPECT_EQ(install->Summary, "writes $XDG_CONFIG_HOME/systemd/user/mervok.service for this binary");
}

// A command that joins the table shows in the description and in every file made of it; one without a
// summary stays out, as it does in the top help.
TEST(DescribeTest, FollowsTheTable) {
  // The body declares its flags and hands them to cli::parse, which is where the observer sees
  // them. It looks up "frob" only when run, so it can be defined before the command is registered.
  const auto body = [](std::stop_token, const cli::Env& env, const Strings& args) -> base::Result<void> {
    bool quiet = false;
    std::string color;
    auto flags = cli::newFlags(env, *cli::find("frob"));
    flags.Bool("quiet", &quiet);
    flags.String("color", &color).ValuesFrom({"red", "blue"});
    return cli::parse(flags, args);
  };
  cli::registerCommand({"frob", "frobnicate the thing", "mervok frob [--quiet] [--color COLOR]",
                        "Frobs.\n\nFlags:\n  --quiet        say nothing\n  --color COLOR  red or blue\n", body});
  // The empty summary keeps this command out of Describe's list, so its body is not run there,
  // although it would declare the flags of "frob".
  cli::registerCommand({"secret", "", "mervok secret", "Hidden.\n", body});
  const CommandLine cl = Describe();
  ASSERT_EQ(find(cl, "secret"), nullptr);
  const Command* frob = find(cl, "frob");
  ASSERT_NE(frob, nullptr);
  EXPECT_EQ(flagNames(*frob), (Strings{"quiet", "color"}));
  EXPECT_EQ(frob->Flags[1].Summary, "red or blue");

  const std::string bash = Bash(cl);
  // --quiet takes no value, so in the bash script it stands in the flag list but gets no case of
  // its own.
  EXPECT_TRUE(contains(bash, "'frob') echo '--quiet --color' ;;")) << bash;
  EXPECT_TRUE(contains(bash, "'frob color') COMPREPLY=($(compgen -W 'red blue' -- \"$3\")) ;;")) << bash;
  EXPECT_FALSE(contains(bash, "secret"));
  const std::string zsh = Zsh(cl);
  EXPECT_TRUE(contains(zsh, "'frob:frobnicate the thing'")) << zsh;
  // The "=" marks a flag that takes a value; then come the summary in brackets, the placeholder
  // COLOR and the declared values as the choices.
  EXPECT_TRUE(contains(zsh, "'--color=[red or blue]:COLOR:(red blue)'")) << zsh;
  const std::string fish = Fish(cl);
  // "frob" has no subcommands, so the condition is the bare __mervok_at test with no "and not"
  // parts.
  EXPECT_TRUE(contains(fish, "complete -c mervok -n '__mervok_at frob' -l color -x -a 'red blue' -d 'red or blue'"))
      << fish;
  const std::string man = Manual(cl, {.Version = "1.2.3", .Date = "2026-01-02"});
  EXPECT_TRUE(contains(man, ".SS \"frob\"\nfrobnicate the thing\n")) << man;
  EXPECT_FALSE(contains(man, "secret"));
}

TEST(DescribeTest, QuotesForEachShell) {
  CommandLine cl;
  Command c;
  c.Words = {"odd"};
  c.Summary = "it's a [test] \\ here";
  Flag f;
  f.Name = "x";
  // A kind other than kBool makes the flag take a value. With Placeholder and Values left empty,
  // zsh falls back to the word "value" and offers no choices after the last colon.
  f.Kind = Kind::kString;
  f.Summary = "the [x]'s value";
  c.Flags.push_back(f);
  cl.Commands.push_back(c);
  // In the command list only the single quote changes, to '\''; brackets and the backslash stay as
  // they are.
  EXPECT_TRUE(contains(Zsh(cl), "'odd:it'\\''s a [test] \\ here'")) << Zsh(cl);
  // Inside a flag's brackets the description's own brackets get a backslash first, and the whole
  // argument is quoted for the shell afterwards.
  EXPECT_TRUE(contains(Zsh(cl), "'--x=[the \\[x\\]'\\''s value]:value:'")) << Zsh(cl);
  // Fish puts a backslash before both the quote and the backslash, and leaves brackets alone.
  EXPECT_TRUE(contains(Fish(cl), "-a odd -d 'it\\'s a [test] \\\\ here'")) << Fish(cl);
}

TEST(ManualTest, SectionsFromTheHelpTexts) {
  const std::string man = Manual(Describe(), {.Version = "1.2.3", .Date = "2026-01-02"});
  EXPECT_TRUE(man.starts_with(".\\\" mervok(1)")) << man;
  EXPECT_TRUE(contains(man, "\n.TH MERVOK 1 \"2026-01-02\" \"mervok 1.2.3\" \"User Commands\"\n"));
  for (const std::string section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "FILES", "ENVIRONMENT",
                                    "EXIT STATUS", "SERVICE", "SEE ALSO"}) {
    // The newlines on both sides make the heading match as a whole line, not as part of a longer
    // one.
    EXPECT_TRUE(contains(man, "\n.SH " + section + "\n")) << section;
  }
  for (const std::string cmd : {"daemon", "login", "run", "status", "version", "wait", "whoami"}) {
    EXPECT_TRUE(contains(man, "\n.SS \"" + cmd + "\"\n")) << cmd;
  }
  const std::string parts[] = {
      // the synopsis of a subcommand, dashes escaped
      "\nmervok daemon install [\\-\\-now] [\\-\\-print] [\\-\\-bin PATH]\n",
      // the help's flag lines kept as they are
      ".RS 2\n.nf\n\\-\\-json   print the state as JSON\n.fi\n.RE\n",
      // the files under the base directories, by the program's own names
      ".TP\n.I $XDG_CONFIG_HOME/mervok/config.json\n",
      ".TP\n.I $XDG_STATE_HOME/mervok/bundle.json\n",
      ".TP\n.I $XDG_RUNTIME_DIR/mervok/daemon.sock\n",
      ".TP\n.I ~/.config/systemd/user/mervok.service\n",
      // what a session's command gets, from the run help
      ".TP\n.B SPIFFE_ENDPOINT_SOCKET\nunix:// path of the session's Workload API socket\n",
      ".TP\n.B MERVOK_TENANT\nthe tenant\n",
      ".TP\n.B 124\nwait \\-\\-timeout ran out without an event\n",
      ".TP\n.B 3\nstatus when the daemon is not running\n",
      "journalctl \\-\\-user \\-u mervok",
  };
  // EXPECT rather than ASSERT, so one run reports each missing piece, with the piece as the
  // message.
  for (const auto& p : parts) EXPECT_TRUE(contains(man, p)) << p;
}

TEST(ManualTest, HelpTextIsEscapedForRoff) {
  CommandLine cl;
  Command c;
  c.Words = {"odd"};
  c.Summary = "odd";
  c.Usage = "mervok odd";
  // Roff reads a dot or a quote at the start of a line as a request, so the expected text has \&
  // before it, also after the indent is stripped. A backslash becomes \e, the empty line .PP, and
  // the indented line an unfilled block.
  c.Help = ".starts with a dot\n'and a quote\na \\backslash\n\n  .indented\n";
  cl.Commands.push_back(c);
  const std::string man = Manual(cl, {.Version = "1", .Date = "2026-01-02"});
  EXPECT_TRUE(contains(man, "\\&.starts with a dot\n\\&'and a quote\na \\ebackslash\n.PP\n.RS 2\n.nf\n\\&.indented\n"))
      << man;
}

}  // namespace
}  // namespace mervok::describe
