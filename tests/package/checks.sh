# What the package checks share; sourced by each of them. Gives `fail MESSAGE` (counts a failure and goes
# on), `$tmp` (a directory removed on exit) and `finish NAME` (exits 1 after any failure, else says NAME's
# checks passed).
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

finish() {
  if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
  fi
  echo "$1: all checks passed"
}
