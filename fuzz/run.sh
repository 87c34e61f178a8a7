#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (default 30 s) on its seed corpus.
# A crash leaves its input in BUILD/artifacts/ and makes the script fail.
#   fuzz/run.sh [SECONDS]        (BUILD is $MERVOK_FUZZ_BUILD, default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${MERVOK_FUZZ_BUILD:-build-fuzz}
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))"
mkdir -p "$build/artifacts"
for bin in "$build"/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  work=$build/corpus/$name
  mkdir -p "$work"
  echo "== $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$work" "fuzz/corpus/$name"
done
