#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 and runs each for a bounded time (default 30 s) on its seed
# corpus, as many at once as there are cores. A crash, a leak or a time-out leaves its input in
# BUILD/artifacts/ and makes the script fail; each target's output is in BUILD/logs/.
#   fuzz/run.sh [SECONDS]        (BUILD is $MERVOK_FUZZ_BUILD, default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${MERVOK_FUZZ_BUILD:-build-fuzz}
cores=$(nproc 2>/dev/null || echo 2)
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(( cores < 8 ? cores : 8 ))"
mkdir -p "$build/artifacts" "$build/logs"
if [[ -x /usr/lib/llvm-19/bin/llvm-symbolizer ]]; then export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer; fi

run_one() {  # run_one NAME: the target's own corpus grows in BUILD/corpus/NAME, seeded from fuzz/corpus/NAME
  local name=$1 work=$build/corpus/$1
  mkdir -p "$work"
  local rc=0
  "$build/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$work" "fuzz/corpus/$name" >"$build/logs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$build/logs/$name.rc"
}

names=()
for bin in "$build"/*_fuzz; do names+=("$(basename "$bin" _fuzz)"); done
rm -f "$build"/logs/*.rc
running=0
for name in "${names[@]}"; do
  if ((running >= cores)); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== $name for ${seconds}s"
  run_one "$name" &
  running=$((running + 1))
done
wait
failed=()
for name in "${names[@]}"; do
  if [[ $(cat "$build/logs/$name.rc" 2>/dev/null) != 0 ]]; then failed+=("$name"); fi
  grep -E '^Done ' "$build/logs/$name.log" | sed "s/^/$name: /" || true
done
if ((${#failed[@]})); then
  for name in "${failed[@]}"; do
    echo "== $name failed:" >&2
    tail -n 60 "$build/logs/$name.log" >&2
  done
  exit 1
fi
