#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (default 30 s) on its seed corpus.
# A crash leaves its input in build-fuzz/artifacts/ and makes the script fail.
#   fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))"
mkdir -p build-fuzz/artifacts
for bin in build-fuzz/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  work=build-fuzz/corpus/$name
  mkdir -p "$work"
  echo "== $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/artifacts/"$name"- "$work" "fuzz/corpus/$name"
done
