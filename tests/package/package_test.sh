#!/usr/bin/env bash
# The Debian package, made by CPack from the build tree and taken apart again: its files, its control
# fields (dependencies from the libraries the binary links), the unit it ships, the manual page, lintian.
#   package_test.sh BUILD_DIR
set -uo pipefail
build=$1
source "$(dirname "$0")/checks.sh"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log" >&2
  exit 1
}
debs=("$tmp"/out/mervok_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || {
  echo "FAIL: no single mervok_*.deb in $(ls "$tmp/out")" >&2
  exit 1
}
deb=${debs[0]}
arch=$(dpkg --print-architecture)
version=$(grep -m1 'CPACK_PACKAGE_VERSION ' "$build/CPackConfig.cmake" | sed 's/.*"\(.*\)".*/\1/')
[[ $(basename "$deb") == "mervok_${version}_${arch}.deb" ]] || fail "file name $(basename "$deb")"

# The files, nothing more.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}')
want_files="-rwxr-xr-x root/root ./usr/bin/mervok
-rw-r--r-- root/root ./usr/lib/systemd/user/mervok.service
-rw-r--r-- root/root ./usr/share/bash-completion/completions/mervok
-rw-r--r-- root/root ./usr/share/doc/mervok/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/mervok/copyright
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/mervok.fish
-rw-r--r-- root/root ./usr/share/man/man1/mervok.1.gz
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_mervok"
[[ $files == "$want_files" ]] || fail "package files:
$files"
dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print}')
[[ -z $dirs ]] || fail "directories not 0755: $dirs"

# Control fields; every library the binary links comes from a package it depends on.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == mervok && $(field Version) == "$version" && $(field Architecture) == "$arch" ]] ||
  fail "control: $(dpkg-deb -I "$deb")"
depends=$(field Depends)
mkdir -p "$tmp/root"
dpkg-deb -x "$deb" "$tmp/root"
bin=$tmp/root/usr/bin/mervok
needed=$(objdump -p "$bin" | awk '$1 == "NEEDED" {print $2}')
[[ -n $needed ]] || fail "objdump finds no NEEDED library in $bin"
for lib in $needed; do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l {print $NF; exit}')
  pkg=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1)
  [[ -n $pkg ]] || pkg=$(dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1)
  [[ -n $pkg ]] || {
    fail "no package holds $lib ($path)"
    continue
  }
  [[ ", $depends," == *", $pkg "* || ", $depends," == *", $pkg,"* ]] || fail "$lib is in $pkg, not in Depends: $depends"
done
if objdump -h "$bin" | grep -q '\.debug_info'; then fail "the packaged binary is not stripped"; fi

# The unit is the one `daemon install` writes for /usr/bin/mervok, and systemd finds nothing wrong with it
# but the missing program (the package is not installed here).
unit=$tmp/root/usr/lib/systemd/user/mervok.service
[[ $(cat "$unit") == "$("$bin" daemon install --print --bin /usr/bin/mervok)" ]] || fail "the packaged unit:
$(cat "$unit")"
runtime=$(mktemp -d)
XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify "$unit" >"$tmp/verify.out" 2>&1
rc=$?
rm -rf "$runtime"
if [[ -x /usr/bin/mervok ]]; then
  [[ $rc == 0 && ! -s $tmp/verify.out ]] || fail "systemd-analyze verify: $(cat "$tmp/verify.out")"
else
  [[ $(cat "$tmp/verify.out") == "mervok.service: Command /usr/bin/mervok is not executable: No such file or directory" ]] ||
    fail "systemd-analyze verify: $(cat "$tmp/verify.out")"
fi

# The manual page renders without a warning and has a section per command.
man_out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$tmp/root/usr/share/man/man1/mervok.1.gz" 2>"$tmp/man.err" | col -bx)
[[ ! -s $tmp/man.err ]] || fail "man warnings: $(cat "$tmp/man.err")"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS FILES ENVIRONMENT "EXIT STATUS"; do
  grep -qx "$section" <<<"$man_out" || fail "man page without $section"
done
for cmd in daemon login run status version wait whoami; do
  grep -qx "   $cmd" <<<"$man_out" || fail "man page without a section for $cmd"
done

# apt can install it here: every dependency is known to it (nothing is installed).
apt-get install --simulate -q "$deb" >"$tmp/apt.out" 2>&1 || fail "apt-get install --simulate: $(cat "$tmp/apt.out")"
grep -q '^Inst mervok ' "$tmp/apt.out" || fail "apt-get would not install mervok: $(cat "$tmp/apt.out")"

if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" >"$tmp/lintian.out" 2>&1 || fail "lintian: $(cat "$tmp/lintian.out")"
  grep '^E:' "$tmp/lintian.out" && fail "lintian errors"
else
  fail "lintian is not installed (scripts/setup.sh installs it)"
fi

finish package
