// flags: the command-line flag parser every command uses for the arguments after its command word.
//
// Syntax: -name and --name alike; a value after "=" in the same argument, or (for a flag that is not boolean)
// the next argument, even when it begins with a dash. A boolean flag is set by -name alone or by
// -name=VALUE with VALUE one of 1 t T TRUE true True 0 f F FALSE false False. The last occurrence wins.
// Parsing stops at the first argument that does not begin with a dash or is a lone "-"; a lone "--" also
// stops it and is dropped. -h, -help, --h and --help (with or without "=...") ask for help.
//
// On a parse error the parser writes one line to its output and then runs its usage hook; the lines are
//   flag provided but not defined: -NAME
//   bad flag syntax: ARG                       (three or more dashes, or a name beginning with "=")
//   flag needs an argument: -NAME
//   invalid value "VALUE" for flag -NAME: parse error
//   invalid boolean value "VALUE" for -NAME: parse error
// On a help request it runs only the usage hook.
//
// Declarations are also data: each declaring call returns the flag's Flag record, on which a command notes
// what its value is (ValuesFrom, File) for the tools that describe the command line, the shell completions
// and the manual page. Parsing ignores those notes. SetParseObserver lets such a tool see every set that is
// about to parse.
//
// A FlagSet is used by one thread; it writes through pointers into the caller's variables.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace mervok::flags {

// Parse failed because the user asked for help; the usage hook has run.
inline constexpr base::ErrorKind ErrHelp{"flag: help requested"};
// Parse failed on a bad argument; the error's message is the line the parser wrote.
inline constexpr base::ErrorKind ErrSyntax{"flag: bad command line"};

// What a flag takes: nothing, a text or a duration.
enum class Kind { kBool, kString, kDuration };

// One declared flag, as the describing tools see it.
struct Flag {
  std::string Name;
  flags::Kind Kind = flags::Kind::kBool;
  std::vector<std::string> Values;  // the values the flag takes, when they are a fixed few
  bool File = false;                // the value names a file
  bool Hidden = false;              // left out of the help, the completions and the manual (for tests)

  // Notes for the describing tools; each returns the record itself.
  Flag& ValuesFrom(std::vector<std::string> v) {
    Values = std::move(v);
    return *this;
  }
  Flag& TakesFile() {
    File = true;
    return *this;
  }
  Flag& Hide() {
    Hidden = true;
    return *this;
  }
};

class FlagSet {
 public:
  // `out` receives the error lines; `usage` runs after an error line and on a help request.
  FlagSet(std::string name, std::ostream& out, std::function<void()> usage);

  const std::string& name() const { return name_; }

  // Declare a flag; `*target` is set to `def` now and to the parsed value when the flag is given. The record
  // returned lives as long as the set.
  Flag& Bool(std::string name, bool* target, bool def = false);
  Flag& String(std::string name, std::string* target, std::string def = {});
  // A span of time in ParseDuration's syntax.
  Flag& Duration(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def = {});

  // Every declared flag in the order of declaration; a name declared twice shows once, where it came first.
  const std::deque<Flag>& Flags() const { return declared_; }

  // Runs over `args` (the arguments after the command word). Fails with ErrHelp or ErrSyntax.
  base::Result<void> Parse(const std::vector<std::string>& args);
  // The positional arguments left after parsing.
  const std::vector<std::string>& Args() const { return args_; }

 private:
  using Target = std::variant<bool*, std::string*, std::chrono::nanoseconds*>;
  // Consumes the flag at args[i]; returns false at the end of the flags.
  base::Result<bool> parseOne(const std::vector<std::string>& args, size_t& i);
  base::Error fail(std::string line);
  Flag& declare(std::string name, Target target, Kind kind);

  std::string name_;
  std::ostream& out_;
  std::function<void()> usage_;
  std::map<std::string, Target, std::less<>> flags_;
  std::deque<Flag> declared_;
  std::vector<std::string> args_;
};

// Runs `observer` with the set at the start of every Parse on the calling thread, until it is replaced; an
// empty function removes it. The describing tools run each command with --help under an observer to learn
// the flags it declares.
void SetParseObserver(std::function<void(const FlagSet&)> observer);

// Parses a possibly signed sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, μs, ms, s, m, h), such as "300ms", "-1.5h" or "2h45m"; a bare "0" is accepted too. Fails with
// `time: invalid duration "TEXT"` (or a note of the missing or unknown unit) and on overflow of the int64
// nanosecond range.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Parses 1 t T TRUE true True (true) and 0 f F FALSE false False (false).
base::Result<bool> ParseBool(std::string_view s);

}  // namespace mervok::flags
