/*
 * Builds the CommandLine that the writers consume, from the command table and from what each
 * command declares when run with --help. Describe sorts the listed commands and reads each
 * synopsis: its first line stands for the command, later ones may add subcommands. describeOne
 * then merges two sources for a flag: the observed parse gives name, kind, values and file, the
 * help text gives placeholder and summary. The observer is set and removed around each run, so
 * runs must not overlap.
 */
#include "describe/describe.h"

#include <algorithm>
#include <regex>
#include <sstream>
#include <stop_token>

#include "cli/cli.h"

namespace mervok::describe {
namespace {

// A newline ends a line rather than starting another: "a\n\nb\n" gives "a", "", "b", and empty
// input gives no lines.
std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    lines.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> words;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The words of a synopsis line that select the command: those after "mervok" up to the first flag, optional
// part or argument name ("mervok daemon install [--now]" gives daemon, install).
std::vector<std::string> selectingWords(std::string_view usage_line) {
  std::vector<std::string> words = splitWords(usage_line);
  std::vector<std::string> picked;
  for (size_t i = 1; i < words.size(); ++i) {
    const char c = words[i][0];
    if (c == '[' || c == '-' || c == '<' || (c >= 'A' && c <= 'Z')) break;
    picked.push_back(words[i]);
  }
  return picked;
}

// The flags that running `cmd` with `words` and --help declares, in declaration order.
std::vector<flags::Flag> declaredFlags(const cli::Command& cmd, const std::vector<std::string>& words) {
  std::istringstream in;
  std::ostringstream out, err;
  const cli::Env env{
      .Stdin = in,
      .Stdout = out,
      .Stderr = err,
      .Paths = config::Paths{.Config = "/nonexistent", .State = "/nonexistent", .Runtime = "/nonexistent"},
      .OpenBrowser = [](const std::string&) -> base::Result<void> { return base::Error("no browser"); },
      .Getenv = [](std::string_view) { return std::string(); },
  };
  std::vector<flags::Flag> seen;
  // Each parse replaces what was seen before, so if a body parses more than once the last flag set
  // wins.
  flags::SetParseObserver([&seen](const flags::FlagSet& fs) {
    seen.clear();
    for (const auto& f : fs.Flags()) {
      if (!f.Hidden) seen.push_back(f);
    }
  });
  std::stop_source stopped;
  stopped.request_stop();  // a body that went on past its help flag would stop at once
  // words[0] is the command's own name and is not passed on, so words must not be empty; for
  // "daemon install" the arguments are install, --help.
  std::vector<std::string> args(words.begin() + 1, words.end());
  args.push_back("--help");
  (void)cmd.Run(stopped.get_token(), env, args);
  // The observer holds a reference to the local `seen`, so it has to go before this function
  // returns.
  flags::SetParseObserver({});
  return seen;
}

// The help text's line for --NAME: "  --name VALUE  what it does", continued on lines indented to the same
// column. Fills the placeholder and the summary.
void readHelpLine(const std::string& help, const std::string& usage, Flag& f) {
  // Groups: 2 is the placeholder, 4 the summary, set off by at least two blanks. "  --color COLOR
  // red or blue" gives COLOR and "red or blue", with the summary at column 17.
  const std::regex line_re("^( +)--" + f.Name + "(?:[ =]([A-Z][A-Z_-]*))?( {2,})(\\S.*)$");
  const std::vector<std::string> lines = splitLines(help);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, line_re)) continue;
    f.Placeholder = m[2];
    f.Summary = m[4];
    const size_t column = static_cast<size_t>(m.position(4));
    for (size_t j = i + 1; j < lines.size(); ++j) {
      const std::string& next = lines[j];
      // A blank line, a shorter line or one indented differently ends the summary; the size test
      // also keeps substr in range.
      if (next.size() <= column || next.find_first_not_of(' ') != column) break;
      f.Summary += " " + next.substr(column);
    }
    return;
  }
  // Without a help line the summary stays empty and the synopsis may still name the value. The
  // blank or "=" after the name keeps "--log" from matching "--log-level LEVEL".
  std::smatch m;
  if (std::regex_search(usage, m, std::regex("--" + f.Name + "[ =]([A-Z][A-Z_-]*)"))) f.Placeholder = m[1];
}

// What the help says a subcommand does: its line that begins with the subcommand's words, up to a colon.
std::string subcommandSummary(const std::string& help, const std::string& name, const std::string& usage) {
  for (const std::string& line : splitLines(help)) {
    if (!line.starts_with(name + " ")) continue;
    std::string s = line.substr(name.size() + 1);
    if (!s.empty() && s.back() == ':') s.pop_back();
    return s;
  }
  // No help line starts with the words, so the synopsis line serves as the summary.
  return usage;
}

Command describeOne(const cli::Command& cmd, const std::vector<std::string>& words, const std::string& usage) {
  Command c;
  c.Words = words;
  c.Usage = usage;
  c.Help = cmd.Help;
  c.RunsCommand = usage.find(" -- COMMAND") != std::string::npos;
  for (const flags::Flag& d : declaredFlags(cmd, words)) {
    Flag f;
    f.Name = d.Name;
    f.Kind = d.Kind;
    f.Values = d.Values;
    f.File = d.File;
    readHelpLine(cmd.Help, usage, f);
    c.Flags.push_back(std::move(f));
  }
  return c;
}

}  // namespace

std::string Command::name() const {
  std::string n;
  for (const auto& w : Words) n += (n.empty() ? "" : " ") + w;
  return n;
}

CommandLine Describe() {
  CommandLine cl;
  std::ostringstream top;
  cli::printTop(top);
  cl.Top = top.str();
  cl.Shorthands = cli::shorthandWords();

  std::vector<const cli::Command*> sorted;
  for (const auto& c : cli::commands()) {
    if (!c.Summary.empty()) sorted.push_back(&c);
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->Name < b->Name; });
  for (const cli::Command* cmd : sorted) {
    const std::vector<std::string> usage_lines = splitLines(cmd->Usage);
    std::string usage = usage_lines.empty() ? "mervok " + cmd->Name : usage_lines[0];
    Command main = describeOne(*cmd, {cmd->Name}, usage);
    main.Summary = cmd->Summary;
    std::vector<Command> subs;
    for (size_t i = 1; i < usage_lines.size(); ++i) {
      // On a blank line find_first_not_of returns npos; the minimum turns that into the size, so
      // substr gives "" instead of throwing.
      const std::string line = usage_lines[i].substr(std::min(usage_lines[i].find_first_not_of(' '),
                                                              usage_lines[i].size()));
      std::vector<std::string> words = selectingWords(line);
      // A further synopsis line that differs only in flags or arguments selects just the command
      // itself, one word, and adds no subcommand.
      if (words.size() < 2 || words[0] != cmd->Name) continue;
      Command sub = describeOne(*cmd, words, line);
      sub.Summary = subcommandSummary(cmd->Help, sub.name(), line);
      main.Subcommands.push_back(words[1]);
      subs.push_back(std::move(sub));
    }
    // Subcommands wait in `subs` until `main` has its full list, so that the parent goes in ahead
    // of them.
    cl.Commands.push_back(std::move(main));
    for (auto& s : subs) cl.Commands.push_back(std::move(s));
  }
  return cl;
}

}  // namespace mervok::describe
