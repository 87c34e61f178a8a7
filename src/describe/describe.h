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
  std::string name;                 // without dashes
  flags::Flag::Kind kind = flags::Flag::Kind::kBool;
  std::vector<std::string> values;  // the values it takes, when they are a fixed few
  bool file = false;                // its value names a file
  std::string placeholder;          // the value's name in the help text ("PATH"), "" when none is shown
  std::string summary;              // its line in the help text, "" when the help has none
};

// One command, or a subcommand ("daemon install", whose words are {"daemon", "install"}).
struct Command {
  std::vector<std::string> words;   // the words that select it
  std::string summary;              // the top help's line; a subcommand has the first line of its synopsis
  std::string usage;                // the synopsis line of this command alone, without leading blanks
  std::string help;                 // the long help text (a subcommand shares its parent's)
  std::vector<Flag> flags;          // in declaration order
  std::vector<std::string> subcommands;  // words that may follow directly (for "daemon": "install")
  bool runs_command = false;        // a COMMAND after "--" follows the flags (run)

  std::string name() const;         // the words joined by blanks
};

struct CommandLine {
  std::string top;                  // the top help text
  std::vector<Command> commands;    // in name order, each command followed by its subcommands
  std::vector<std::string> shorthands;  // the tool words that run a session, in byte order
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
  std::string version;              // the release version, for the footer
  std::string date;                 // the build date, YYYY-MM-DD
};
// The manual page mervok(1) in roff (man macros).
std::string Manual(const CommandLine& cl, const ManualFacts& facts);

}  // namespace mervok::describe
