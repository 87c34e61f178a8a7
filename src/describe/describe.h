// describe: the command line as data, and what the build makes of it: the bash, zsh and fish completions
// and the manual page mervok(1).
//
// Describe reads the program's own command table and learns each command's flags by running the command
// with "--help" under a flags parse observer, so that the completions and the manual follow every change of
// a command's declarations. The writers (Bash, Zsh, Fish, Manual) turn the description into file text; the
// build runs them through the mervok-describe tool and installs the results.
//
// Describe runs command bodies (each stops at its help flag); call it from one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "flags/flags.h"

namespace mervok::describe {

// One flag of a command.
struct Flag {
  std::string Name;                 // without dashes
  flags::Kind Kind = flags::Kind::kBool;
  std::vector<std::string> Values;  // the values it takes, when they are a fixed few
  bool File = false;                // its value names a file
  std::string Placeholder;          // the value's name in the help text ("PATH"), "" when none is shown
  std::string Summary;              // its line in the help text, "" when the help has none
};

// One command, or a subcommand ("daemon install", whose words are {"daemon", "install"}).
struct Command {
  std::vector<std::string> Words;   // the words that select it
  std::string Summary;              // the top help's line; a subcommand has the first line of its synopsis
  std::string Usage;                // the synopsis line of this command alone, without leading blanks
  std::string Help;                 // the long help text (a subcommand shares its parent's)
  std::vector<Flag> Flags;          // in declaration order
  std::vector<std::string> Subcommands;  // words that may follow directly (for "daemon": "install")
  bool RunsCommand = false;        // a COMMAND after "--" follows the flags (run)

  std::string name() const;         // the words joined by blanks
};

struct CommandLine {
  std::string Top;                  // the top help text
  std::vector<Command> Commands;    // in name order, each command followed by its subcommands
  std::vector<std::string> Shorthands;  // the tool words that run a session, in byte order
};

// The program's commands that the top help lists (a command without summary stays hidden), with their
// flags and subcommands.
CommandLine Describe();

// The bash completion script: defines _mervok and registers it for "mervok".
std::string Bash(const CommandLine& cl);
// The zsh completion function file _mervok (#compdef mervok).
std::string Zsh(const CommandLine& cl);
// The fish completions file mervok.fish.
std::string Fish(const CommandLine& cl);

// What the manual page tells beyond the help texts.
struct ManualFacts {
  std::string Version;              // the release version, for the footer
  std::string Date;                 // the build date, YYYY-MM-DD
};
// The manual page mervok(1) in roff (man macros).
std::string Manual(const CommandLine& cl, const ManualFacts& facts);

}  // namespace mervok::describe
