#!/usr/bin/env bash
# The generated completions: bash's function called as bash calls it at a TAB, fish asked for its
# candidates, and zsh given a TAB on a pseudo-terminal.
#   completion_test.sh SHARE_DIR   (the build's share/ with bash-completion/, zsh/ and fish/)
set -uo pipefail
share=$1
bash_file=$share/bash-completion/completions/mervok
zsh_file=$share/zsh/vendor-completions/_mervok
fish_file=$share/fish/vendor_completions.d/mervok.fish
source "$(dirname "$0")/checks.sh"
mkdir -p "$tmp/files/sub" && touch "$tmp/files/alpha" "$tmp/files/beta"

bash -n "$bash_file" || fail "bash -n $bash_file"
# shellcheck source=/dev/null
source "$bash_file"

# complete_words WORD...: the candidates _mervok offers with the cursor at the end of the last word, sorted and
# joined by blanks. check EXPECTED WORD...: they must be EXPECTED.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _mervok 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}
check() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  [[ $got == "$want" ]] || fail "complete [$*]: got [$got], want [$want]"
}

# The first word: commands, "help" and the shorthands; bash splits "--flag=value" into "--flag" "=" "value".
check "status" mervok st
check "wait whoami" mervok w
check "agy claude codex daemon help login run status version wait whoami" mervok ''
check "--help --version" mervok -
check "--name --scope --tenant" mervok run --
check "--name" mervok run --scope dev --n
check "" mervok run --scope --
check "--json" mervok status --json -
check "install" mervok daemon ''
check "" mervok daemon --log-json ''
check "--log-json --log-level" mervok daemon --
check "--bin --now --print" mervok daemon install --
check "" mervok daemon --log-json install --
check "debug error info warn" mervok daemon --log-level ''
check "warn" mervok daemon --log-level w
check "warn" mervok daemon --log-level = w
check "debug error info warn" mervok daemon --log-level =
check "debug" mervok daemon -log-level d
check "--bin --now --print" mervok daemon install --bin /x --
check "$tmp/files/alpha" mervok daemon install --bin "$tmp/files/a"
check "$tmp/files/alpha" mervok daemon install --bin = "$tmp/files/a"
check "--once --raw --subject --timeout" mervok wait --
check "" mervok wait --timeout ''
check "wait whoami" mervok help w
check "" mervok help run ''
check "" mervok claude --
check "" mervok login --device extra --
# After run's flags comes COMMAND, any program on PATH.
got=$(PATH=$tmp/files:/usr/bin:/bin complete_words mervok run --name x -- ech)
[[ " $got " == *" echo "* ]] || fail "complete [mervok run --name x -- ech]: no echo in [$got]"

if command -v zsh >/dev/null; then
  zsh -n "$zsh_file" || fail "zsh -n $zsh_file"
  zsh -f -c 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -d "$2/zcompdump"; [[ $_comps[mervok] == _mervok ]]' \
    zsh "$(dirname "$zsh_file")" "$tmp" || fail "zsh's compinit does not take _mervok for mervok"
  here=$(dirname "${BASH_SOURCE[0]}")
  zsh_check() {
    rm -f "$tmp/zsh.out"
    timeout 30 zsh -f "$here/zsh_complete.zsh" "$(dirname "$zsh_file")" "$tmp/zsh.out" "$2" ||
      fail "zsh complete [$2]: the shell did not finish"
    local got
    got=$(sed '/^$/d' "$tmp/zsh.out" 2>/dev/null | sort -u | tr '\n' ' ' | sed 's/ $//')
    [[ $got == "$1" ]] || fail "zsh complete [$2]: got [$got], want [$1]"
  }
  zsh_check "status" "mervok st"
  zsh_check "agy claude codex daemon help login run status version wait whoami" "mervok "
  zsh_check "--name --scope --tenant" "mervok run --"
  zsh_check "install" "mervok daemon i"
  zsh_check "--bin --now --print" "mervok daemon install --"
  zsh_check "debug error info warn" "mervok daemon --log-level "
  zsh_check "warn" "mervok daemon --log-level=w"
else
  echo "zsh is not installed: its completion is not checked (scripts/setup.sh installs it)"
fi

if command -v fish >/dev/null; then
  fish -n "$fish_file" || fail "fish -n $fish_file"
  fish_complete() {
    fish --no-config -c "source '$fish_file'; complete -C '$1'" | cut -f1 | sort | tr '\n' ' ' | sed 's/ $//'
  }
  fish_check() {
    local got
    got=$(fish_complete "$2")
    [[ $got == "$1" ]] || fail "fish complete [$2]: got [$got], want [$1]"
  }
  fish_check "status" "mervok st"
  fish_check "--name --scope --tenant" "mervok run --"
  fish_check "install" "mervok daemon i"
  fish_check "--bin --now --print" "mervok daemon install --"
  fish_check "debug error info warn" "mervok daemon --log-level "
else
  echo "fish is not installed: its completion is not checked (scripts/setup.sh installs it)"
fi

finish completions
