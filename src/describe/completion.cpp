// The shell completion scripts, written from the description.
#include <string>

#include "describe/describe.h"

namespace mervok::describe {
namespace {

constexpr std::string_view kMadeBy = "Made by mervok-describe from the program's command table; do not edit.";

std::string join(const std::vector<std::string>& v, std::string_view sep = " ") {
  std::string s;
  for (const auto& w : v) s += (s.empty() ? "" : std::string(sep)) + w;
  return s;
}

// `s` between single quotes for bash and zsh: a quote inside becomes '\''.
std::string shQuote(std::string_view s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// `s` between single quotes for fish, where a backslash and a quote take a backslash.
std::string fishQuote(std::string_view s) {
  std::string q = "'";
  for (const char c : s) {
    if (c == '\\' || c == '\'') q += '\\';
    q += c;
  }
  return q + "'";
}

bool takesValue(const Flag& f) { return f.Kind != flags::Kind::kBool; }

std::vector<std::string> topWords(const CommandLine& cl) {
  std::vector<std::string> words;
  for (const auto& c : cl.Commands) {
    if (c.Words.size() == 1) words.push_back(c.Words[0]);
  }
  return words;
}

// ---- bash ----

std::string bashCase(const std::string& key, const std::string& body) { return "    " + shQuote(key) + ") " + body + " ;;\n"; }

}  // namespace

std::string Bash(const CommandLine& cl) {
  std::string flags_cases, valued_cases, value_cases, sub_cases, runs_cases;
  for (const Command& c : cl.Commands) {
    const std::string key = c.name();
    std::vector<std::string> names;
    for (const Flag& f : c.Flags) {
      names.push_back("--" + f.Name);
      if (!takesValue(f)) continue;
      valued_cases += bashCase(key + " " + f.Name, "return 0");
      if (f.File) {
        value_cases += bashCase(key + " " + f.Name,
                                "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$3\"))");
      } else if (!f.Values.empty()) {
        value_cases += bashCase(key + " " + f.Name, "COMPREPLY=($(compgen -W " + shQuote(join(f.Values)) +
                                                        " -- \"$3\"))");
      }
    }
    if (!names.empty()) flags_cases += bashCase(key, "echo " + shQuote(join(names)));
    for (const auto& s : c.Subcommands) sub_cases += bashCase(key + " " + s, "return 0");
    if (c.RunsCommand) runs_cases += bashCase(key, "return 0");
  }
  std::vector<std::string> first = topWords(cl);
  first.push_back("help");
  for (const auto& s : cl.Shorthands) first.push_back(s);
  const std::string shorthand_pattern = cl.Shorthands.empty() ? "''" : join(cl.Shorthands, "|");

  std::string s;
  s += "# bash completion for mervok. " + std::string(kMadeBy) + "\n";
  s += "# vim: ft=sh\n\n";
  s += "# _mervok_flags KEY: the flags of the command KEY (\"daemon install\" for a subcommand).\n";
  s += "_mervok_flags() {\n  case $1 in\n" + flags_cases + "  esac\n}\n\n";
  s += "# _mervok_valued KEY FLAG: whether FLAG of KEY takes a value (in the next word unless after \"=\").\n";
  s += "_mervok_valued() {\n  local f=${2#-}\n  f=${f#-}\n  case \"$1 $f\" in\n" + valued_cases +
       "  esac\n  return 1\n}\n\n";
  s += "# _mervok_value KEY FLAG CUR: the values of FLAG of KEY that begin with CUR, in COMPREPLY.\n";
  s += "_mervok_value() {\n  local f=${2#-}\n  f=${f#-}\n  COMPREPLY=()\n  case \"$1 $f\" in\n" + value_cases +
       "  esac\n  return 0\n}\n\n";
  s += "# _mervok_sub KEY WORD: whether WORD right after the command KEY selects a subcommand.\n";
  s += "_mervok_sub() {\n  case \"$1 $2\" in\n" + sub_cases + "  esac\n  return 1\n}\n\n";
  s += "# _mervok_runs KEY: whether KEY runs a COMMAND given after its flags.\n";
  s += "_mervok_runs() {\n  case $1 in\n" + runs_cases + "  esac\n  return 1\n}\n\n";
  s += R"SH(_mervok() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W '--help --version' -- "$cur"))
    else
      COMPREPLY=($(compgen -W )SH" + shQuote(join(first)) + R"SH( -- "$cur"))
    fi
    return 0
  fi
  local key=${COMP_WORDS[1]}
  case $key in
    help)
      ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W )SH" + shQuote(join(topWords(cl))) + R"SH( -- "$cur"))
      return 0
      ;;
    )SH" + shorthand_pattern + R"SH()
      # the tool's own arguments
      compopt -o default 2>/dev/null
      return 0
      ;;
  esac
  # Walk the words before the cursor: flags (with their values), a subcommand right after the command,
  # then the positional arguments, which end the flags.
  local i=2 w args=0 dashdash=
  while ((i < COMP_CWORD)); do
    w=${COMP_WORDS[i]}
    if [[ -n $dashdash ]] || ((args > 0)); then
      ((args++, i++))
      continue
    fi
    if [[ $w == -- ]]; then
      dashdash=1
      ((i++))
      continue
    fi
    if [[ $w == -?* ]]; then
      if [[ $w == *=* ]]; then
        ((i++))
      elif [[ ${COMP_WORDS[i + 1]} == = ]]; then
        ((i += 3))  # bash splits --flag=value into three words
      elif _mervok_valued "$key" "$w"; then
        ((i += 2))
      else
        ((i++))
      fi
      continue
    fi
    if ((i == 2)) && _mervok_sub "$key" "$w"; then
      key="$key $w"
      ((i++))
      continue
    fi
    ((args++, i++))
  done
  if ((i > COMP_CWORD)); then
    # the cursor is on a flag's value, maybe right after its "="
    local v=$cur
    [[ $v == = ]] && v=
    if [[ $prev == = ]]; then
      _mervok_value "$key" "${COMP_WORDS[COMP_CWORD - 2]}" "$v"
    else
      _mervok_value "$key" "$prev" "$v"
    fi
    return 0
  fi
  if [[ -n $dashdash ]] || ((args > 0)); then
    if _mervok_runs "$key"; then
      if ((args == 0)); then
        COMPREPLY=($(compgen -c -- "$cur"))
      else
        compopt -o default 2>/dev/null
      fi
    fi
    return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_mervok_flags "$key")" -- "$cur"))
    return 0
  fi
  if _mervok_runs "$key"; then
    COMPREPLY=($(compgen -c -- "$cur"))
    return 0
  fi
  ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "$(_mervok_subwords "$key")" -- "$cur"))
  return 0
}

)SH";
  std::string subwords_cases;
  for (const Command& c : cl.Commands) {
    if (!c.Subcommands.empty()) subwords_cases += bashCase(c.name(), "echo " + shQuote(join(c.Subcommands)));
  }
  s += "# _mervok_subwords KEY: the subcommands of KEY.\n";
  s += "_mervok_subwords() {\n  case $1 in\n" + subwords_cases + "  esac\n}\n\n";
  s += "complete -F _mervok mervok\n";
  return s;
}

namespace {

// A description inside _arguments' brackets: brackets and backslashes take a backslash.
std::string zshDescription(std::string_view s) {
  std::string d;
  for (const char c : s) {
    if (c == '[' || c == ']' || c == '\\') d += '\\';
    d += c;
  }
  return d;
}

std::string zshFlagArguments(const Command& c) {
  std::string args;
  for (const Flag& f : c.Flags) {
    std::string arg = "--" + f.Name + (takesValue(f) ? "=" : "");
    if (!f.Summary.empty()) arg += "[" + zshDescription(f.Summary) + "]";
    if (takesValue(f)) {
      arg += ":" + (f.Placeholder.empty() ? std::string("value") : f.Placeholder) + ":";
      if (f.File) {
        arg += "_files";
      } else if (!f.Values.empty()) {
        arg += "(" + join(f.Values) + ")";
      }
    }
    args += " \\\n        " + shQuote(arg);
  }
  return args;
}

std::string fishFlagLines(const Command& c, const std::string& condition) {
  std::string lines;
  for (const Flag& f : c.Flags) {
    std::string line = "complete -c mervok -n " + fishQuote(condition) + " -l " + f.Name;
    if (takesValue(f)) {
      if (f.File) {
        line += " -r -F";
      } else if (!f.Values.empty()) {
        line += " -x -a " + fishQuote(join(f.Values));
      } else {
        line += " -x";
      }
    }
    if (!f.Summary.empty()) line += " -d " + fishQuote(f.Summary);
    lines += line + "\n";
  }
  return lines;
}

}  // namespace

std::string Zsh(const CommandLine& cl) {
  std::string commands, branches;
  for (const Command& c : cl.Commands) {
    if (c.Words.size() != 1) continue;
    commands += "    " + shQuote(c.Words[0] + ":" + c.Summary) + "\n";
  }
  for (const auto& t : cl.Shorthands) {
    commands += "    " + shQuote(t + ":run " + t + " in a session of its own (mervok run --name " + t + " -- " + t + ")") +
                "\n";
  }
  commands += "    " + shQuote("help:show the help of a command") + "\n";
  for (const Command& c : cl.Commands) {
    if (c.Words.size() != 1) continue;
    const std::string tail = c.RunsCommand ? " \\\n        '*:: :_normal'" : "";
    branches += "        (" + c.Words[0] + ")\n";
    std::string indent = "          ";
    for (const auto& sub : c.Subcommands) {
      const Command* sc = nullptr;
      for (const Command& o : cl.Commands) {
        if (o.Words == std::vector<std::string>{c.Words[0], sub}) sc = &o;
      }
      if (sc == nullptr) continue;
      branches += indent + "if (( CURRENT > 2 )) && [[ $words[2] == " + sub + " ]]; then\n";
      branches += indent + "  shift words\n" + indent + "  (( CURRENT-- ))\n";
      branches += indent + "  _arguments -S" + zshFlagArguments(*sc) + "\n";
      branches += indent + "  return\n" + indent + "fi\n";
    }
    std::string subs_arg;
    if (!c.Subcommands.empty()) subs_arg = " \\\n        " + shQuote("1::subcommand:(" + join(c.Subcommands) + ")");
    branches += indent + "_arguments -S" + zshFlagArguments(c) + subs_arg + tail + "\n";
    branches += indent + ";;\n";
  }
  std::string s;
  s += "#compdef mervok\n";
  s += "# zsh completion for mervok. " + std::string(kMadeBy) + "\n\n";
  s += "_mervok() {\n";
  s += "  local curcontext=$curcontext state line\n";
  s += "  local -a commands\n";
  s += "  commands=(\n" + commands + "  )\n";
  s += "  _arguments -C \\\n";
  s += "    '(- *)'{-h,--help}'[show the help]' \\\n";
  s += "    '(- *)'{-v,--version}'[print the version]' \\\n";
  s += "    '1: :->command' \\\n";
  s += "    '*:: :->args'\n";
  s += "  case $state in\n";
  s += "    command)\n      _describe -t commands 'mervok command' commands\n      ;;\n";
  s += "    args)\n      case $words[1] in\n" + branches;
  s += "        (help)\n          (( CURRENT == 2 )) && _describe -t commands 'mervok command' commands\n          ;;\n";
  if (!cl.Shorthands.empty()) {
    s += "        (" + join(cl.Shorthands, "|") + ")\n          _normal\n          ;;\n";
  }
  s += "      esac\n      ;;\n  esac\n}\n\n";
  s += "_mervok \"$@\"\n";
  return s;
}

std::string Fish(const CommandLine& cl) {
  const std::string at_top = "test (count (commandline -opc)) -eq 1";
  std::string s;
  s += "# fish completions for mervok. " + std::string(kMadeBy) + "\n\n";
  s += "# Whether the words after mervok on the command line begin with the arguments.\n";
  s += "function __mervok_at\n";
  s += "    set -l words (commandline -opc)\n";
  s += "    set -e words[1]\n";
  s += "    test (count $words) -ge (count $argv); or return 1\n";
  s += "    for i in (seq (count $argv))\n";
  s += "        test \"$words[$i]\" = \"$argv[$i]\"; or return 1\n";
  s += "    end\n";
  s += "end\n\n";
  s += "complete -c mervok -f\n";
  s += "complete -c mervok -n " + fishQuote(at_top) + " -s h -l help -d 'show the help'\n";
  s += "complete -c mervok -n " + fishQuote(at_top) + " -s v -l version -d 'print the version'\n";
  for (const Command& c : cl.Commands) {
    if (c.Words.size() == 1) {
      s += "complete -c mervok -n " + fishQuote(at_top) + " -a " + c.Words[0] + " -d " + fishQuote(c.Summary) + "\n";
    }
  }
  for (const auto& t : cl.Shorthands) {
    s += "complete -c mervok -n " + fishQuote(at_top) + " -a " + t + " -d " +
         fishQuote("run " + t + " in a session of its own") + "\n";
  }
  s += "complete -c mervok -n " + fishQuote(at_top) + " -a help -d 'show the help of a command'\n";
  s += "complete -c mervok -n " + fishQuote("test (count (commandline -opc)) -eq 2; and __mervok_at help") +
       " -a " + fishQuote(join(topWords(cl))) + "\n";
  for (const Command& c : cl.Commands) {
    std::string condition = "__mervok_at " + c.name();
    for (const auto& sub : c.Subcommands) condition += "; and not __mervok_at " + c.name() + " " + sub;
    s += "\n";
    s += fishFlagLines(c, condition);
    for (const auto& sub : c.Subcommands) {
      std::string summary;
      for (const Command& o : cl.Commands) {
        if (o.Words == std::vector<std::string>{c.Words[0], sub}) summary = o.Summary;
      }
      s += "complete -c mervok -n " +
           fishQuote("test (count (commandline -opc)) -eq " + std::to_string(c.Words.size() + 1) + "; and " +
                     condition) +
           " -a " + sub + (summary.empty() ? "" : " -d " + fishQuote(summary)) + "\n";
    }
    if (c.RunsCommand) s += "complete -c mervok -n " + fishQuote(condition) + " -a '(__fish_complete_command)'\n";
  }
  if (!cl.Shorthands.empty()) {
    s += "\n# the tools' own arguments\n";
    for (const auto& t : cl.Shorthands) s += "complete -c mervok -n " + fishQuote("__mervok_at " + t) + " -F\n";
  }
  return s;
}

}  // namespace mervok::describe
