#!/usr/bin/env bash
# The user unit as `mervok daemon install --now` writes it, checked by systemd itself, for binaries at paths
# with blanks, "%" and "$"; a systemctl stand-in on PATH records the calls.
#   unit_test.sh MERVOK_BINARY
set -uo pipefail
mervok=$1
source "$(dirname "$0")/checks.sh"
mkdir -p "$tmp/bin"
cat >"$tmp/bin/systemctl" <<STUB
#!/bin/sh
echo "\$*" >>"\$CALLS"
STUB
chmod +x "$tmp/bin/systemctl"

# verify UNIT: systemd-analyze's offline check of a user unit; its output goes to $tmp/verify.out.
verify() {
  local runtime rc
  runtime=$(mktemp -d)
  XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify "$1" >"$tmp/verify.out" 2>&1
  rc=$?
  rm -rf "$runtime"
  return $rc
}

# The program is copied to each directory and run from there: the unit must name the copy it was run as.
dirs=(
  "plain"
  "my tools"
  "50%"
  "price \$5"
  "a b%c\$d\$\$e %n"
)
n=0
for d in "${dirs[@]}"; do
  n=$((n + 1))
  home=$tmp/home$n
  bin=$tmp/$d/mervok
  mkdir -p "$home" "$tmp/$d"
  cp "$mervok" "$bin"
  export CALLS=$tmp/calls$n
  out=$(env -i HOME="$home" PATH="$tmp/bin:/usr/bin:/bin" CALLS="$CALLS" "$bin" daemon install --now 2>&1)
  rc=$?
  unit=$home/.config/systemd/user/mervok.service
  want_out="Wrote $unit
Started mervok.service. Check it: mervok status"
  [[ $rc == 0 && $out == "$want_out" ]] || fail "[$d] daemon install --now: status $rc, output [$out]"
  want_calls="--user daemon-reload
--user enable --now mervok.service"
  [[ $(cat "$CALLS" 2>/dev/null) == "$want_calls" ]] || fail "[$d] systemctl calls: [$(cat "$CALLS" 2>/dev/null)]"
  printed=$(env -i HOME="$home" "$bin" daemon install --print)
  [[ $(cat "$unit") == "$printed" ]] || fail "[$d] the written unit differs from --print"
  verify "$unit" || fail "[$d] systemd-analyze verify: $(cat "$tmp/verify.out")"
  [[ ! -s $tmp/verify.out ]] || fail "[$d] systemd-analyze verify said: $(cat "$tmp/verify.out")"
  # The same unit for a program that is not there: systemd names exactly the path it read from ExecStart=.
  missing="$tmp/$d/missing"
  env -i HOME="$home" PATH="$tmp/bin:/usr/bin:/bin" CALLS="$CALLS" "$bin" daemon install --bin "$missing" >/dev/null
  if verify "$unit"; then
    fail "[$d] systemd-analyze verify accepts a unit whose program is missing"
  fi
  grep -qxF "mervok.service: Command $missing is not executable: No such file or directory" "$tmp/verify.out" ||
    fail "[$d] systemd-analyze verify, program missing: $(cat "$tmp/verify.out")"
done

finish units
