#!/usr/bin/env bash
# The local demonstration: mervok joins a network on this computer (`mervok login`, with a scripted browser
# going through OpenBao's sign-in), becomes its SPIRE agent and wakes a waiting agent on a NATS event.
#
#   scripts/demo.sh PATH/TO/mervok
#
# mervok-devnet is taken from $MERVOK_DEVNET, else from beside the mervok binary. Everything runs on
# 127.0.0.1 with temporary XDG directories; every process started here is stopped again and the
# directories are removed. Exit status 0 when every step worked, 1 (with the failed step named) otherwise.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: scripts/demo.sh PATH/TO/mervok" >&2
  exit 2
fi
mervok=$(realpath -- "$1")
devnet=${MERVOK_DEVNET:-$(dirname -- "$mervok")/mervok-devnet}
[[ -x $mervok ]] || { echo "demo: $mervok is not an executable" >&2; exit 1; }
[[ -x $devnet ]] || { echo "demo: $devnet is not an executable (build the mervok-devnet target)" >&2; exit 1; }

readonly subject='demo.>'
readonly event_subject='demo.pr.opened'
readonly event_payload='{"repo":"mervok","pr":42,"title":"Wake the agent"}'
readonly step_limit=20  # seconds any one step may take
peers=$(realpath -- "$(dirname -- "$0")/../tests/peers")
[[ -x $peers/bin/xdg-open && -d $peers/node_modules ]] ||
  { echo "demo: the test peers are not installed in $peers (run scripts/setup.sh)" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mervok-demo.XXXXXX")
export HOME=${HOME:-$tmp}
export XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/run
unset MERVOK_SOCKET
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

devnet_pid= daemon_pid= wait_pid=

# stop PID: SIGTERM, then up to 10 s for it to end, then SIGKILL; prints nothing. Returns its exit status.
stop() {
  local pid=$1 i
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  local rc=0
  wait "$pid" 2>/dev/null || rc=$?
  return "$rc"
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop "$wait_pid" || true
  stop "$daemon_pid" || true
  stop "$devnet_pid" || true
  rm -rf -- "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "demo: interrupted" >&2; exit 130' INT TERM

step() { printf '\n==> %s\n' "$*"; }

# fail MESSAGE [LOG...]: the failed step, the end of each log, exit 1.
fail() {
  echo "demo: FAILED: $1" >&2
  shift
  local log
  for log in "$@"; do
    if [[ -s $log ]]; then
      echo "--- last lines of $(basename "$log")" >&2
      tail -n 20 "$log" >&2
    fi
  done
  exit 1
}

step "Starting the local network: OpenBao, SPIRE server, spire-registrar and nats-server on 127.0.0.1 (mervok-devnet)"
exec 3< <(exec "$devnet" run --login </dev/null 2>"$tmp/devnet.err")
devnet_pid=$!
ready= web_roots=
deadline=$((SECONDS + step_limit))
while ((SECONDS < deadline)); do
  if ! IFS= read -r -t $((deadline - SECONDS + 1)) -u 3 line; then
    break
  fi
  if [[ $line == ready ]]; then
    ready=1
    break
  fi
  [[ $line == "  web roots     "* ]] && web_roots=${line#  web roots     }
  printf '%s\n' "$line"
done
[[ -n $ready ]] || fail "mervok-devnet did not come up within ${step_limit}s" "$tmp/devnet.err"
[[ -n $web_roots ]] || fail "mervok-devnet named no OpenBao" "$tmp/devnet.err"

step "mervok login --skip-person: OpenBao's sign-in (a scripted browser as xdg-open), OpenBao signs the machine certificate, SPIRE attests"
PATH="$peers/bin:$PATH" SSL_CERT_FILE=$web_roots MERVOK_BROWSER_CA=$web_roots MERVOK_BROWSER_LOG=$tmp/browser.log \
  timeout "$step_limit" "$mervok" login --skip-person </dev/null >"$tmp/login.out" 2>"$tmp/login.err" 3<&- ||
  fail "mervok login" "$tmp/login.err" "$tmp/login.out" "$tmp/browser.log"
cat "$tmp/login.err" "$tmp/login.out"
grep -q '^Machine joined: spiffe://' "$tmp/login.out" || fail "mervok login joined no machine" "$tmp/login.out"
grep -qx 'SPIRE attested this machine.' "$tmp/login.out" || fail "SPIRE did not attest the new machine" "$tmp/login.err"

step "mervok whoami"
"$mervok" whoami || fail "mervok whoami"

step "Starting mervok daemon: it attests by x509pop, becomes the machine's SPIRE agent and keeps its /cli entry"
"$mervok" daemon </dev/null >"$tmp/daemon.log" 2>&1 3<&- &
daemon_pid=$!

# Until the daemon holds its /cli SVID and is connected to NATS with it.
deadline=$((SECONDS + step_limit))
until "$mervok" status >"$tmp/status.txt" 2>&1 &&
  grep -q '^identity:  spiffe://.*/cli$' "$tmp/status.txt" &&
  grep -q '^nats: .* connected$' "$tmp/status.txt"; do
  kill -0 "$daemon_pid" 2>/dev/null || fail "mervok daemon exited" "$tmp/daemon.log"
  ((SECONDS < deadline)) || fail "the daemon had no /cli SVID and NATS connection within ${step_limit}s" \
    "$tmp/status.txt" "$tmp/daemon.log"
  sleep 0.1
done

step "mervok status"
"$mervok" status || fail "mervok status" "$tmp/daemon.log"

step "An agent waits for events: mervok wait --subject '$subject' --once (in the background)"
"$mervok" wait --subject "$subject" --once --timeout "${step_limit}s" </dev/null >"$tmp/wait.out" 2>"$tmp/wait.err" 3<&- &
wait_pid=$!

step "Publishing one event on $event_subject (as soon as the wait's subscription is live on nats-server)"
# Each try publishes only once the subscription is there, so exactly one event goes out; trying in short
# rounds notices at once when the wait has ended instead.
published=
deadline=$((SECONDS + step_limit))
while ((SECONDS < deadline)) && kill -0 "$wait_pid" 2>/dev/null; do
  if "$devnet" publish --timeout 1s "$event_subject" "$event_payload" </dev/null 2>"$tmp/publish.err" 3<&-; then
    published=1
    break
  fi
  grep -q 'nobody subscribed' "$tmp/publish.err" || fail "publishing the event" "$tmp/publish.err"
done
if [[ -z $published ]]; then
  cat "$tmp/publish.err" >&2
  fail "no event published: mervok wait never subscribed" "$tmp/wait.err" "$tmp/daemon.log"
fi

step "What mervok wait printed"
wait_rc=0
wait "$wait_pid" || wait_rc=$?
wait_pid=
[[ $wait_rc -eq 0 ]] || fail "mervok wait exited with $wait_rc" "$tmp/wait.err" "$tmp/daemon.log"
cat "$tmp/wait.out"
grep -qF "\"subject\":\"$event_subject\"" "$tmp/wait.out" || fail "the event line does not name $event_subject" "$tmp/wait.out"
grep -qF '"data":{"repo":"mervok","pr":42,"title":"Wake the agent"}' "$tmp/wait.out" ||
  fail "the event line does not carry the payload as JSON" "$tmp/wait.out"

step "A command in a scoped session: mervok run --scope dev -- (a Workload API client, then mervok status)"
# The registrar makes the session's own entry, SPIRE serves its SVID on the session's socket, and the session
# shows in the status while the command runs; it is gone again when the command ends.
proto=$(dirname -- "$(realpath -- "$0")")/../proto/workload/workload.proto
"$mervok" run --scope dev --name demo -- sh -c 'node "$1" "$2" && "$3" status' \
  sh "$(dirname -- "$(realpath -- "$0")")/demo-svid.js" "$proto" "$mervok" </dev/null >"$tmp/session.out" 2>&1 3<&- ||
  fail "the command in a scoped session" "$tmp/session.out" "$tmp/daemon.log"
cat "$tmp/session.out"
grep -q '^  SPIFFE ID   spiffe://.*/session/dev/' "$tmp/session.out" || fail "no session SVID served" "$tmp/session.out"
grep -q '^sessions:  1$' "$tmp/session.out" || fail "the session is not in mervok status" "$tmp/session.out"

step "mervok status --json"
"$mervok" status --json || fail "mervok status --json" "$tmp/daemon.log"

step "Stopping the daemon and the network"
daemon_rc=0
stop "$daemon_pid" || daemon_rc=$?
daemon_pid=
[[ $daemon_rc -eq 0 ]] || fail "mervok daemon exited with $daemon_rc on SIGTERM" "$tmp/daemon.log"
devnet_rc=0
stop "$devnet_pid" || devnet_rc=$?
devnet_pid=
echo "What the network saw:"
sed 's/^/  /' <&3
exec 3<&-
[[ $devnet_rc -eq 0 ]] || fail "mervok-devnet exited with $devnet_rc on SIGTERM" "$tmp/devnet.err"
echo "The daemon's log:"
sed 's/^/  /' "$tmp/daemon.log"

printf '\ndemo: ok\n'
