# zsh -f zsh_complete.zsh FPATH_DIR OUT LINE: types LINE and a TAB into an interactive zsh (on a pseudo-terminal,
# with compinit over FPATH_DIR) and appends every match the completion offers to the file OUT, one per line.
dir=$1 out=$2 line=$3
zmodload zsh/zpty || exit 1
zpty z zsh -f -i
# Reads the shell's output up to its next prompt (a prompt ends in no newline: read up to the pattern), so that
# nothing is typed ahead of it.
ready() {
  local chunk
  zpty -r z chunk '*%READY% *'
}
zpty -w z "PS1='%%RE''ADY%% '"  # the echo of this line does not hold the prompt itself
ready || exit 1
zpty -w z "fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
ready || exit 1
zpty -w z "compadd() { local -a m; builtin compadd -A m \"\$@\"; print -rl -- \$m >> ${(q)out}; builtin compadd \"\$@\"; }"
ready || exit 1
zpty -w -n z "$line"$'\t'$'\C-u'
zpty -w z "print done"
ready || exit 1
zpty -d z
