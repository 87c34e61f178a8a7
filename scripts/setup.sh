#!/usr/bin/env bash
# Installs every system package the build, the tests and the demonstration need.
# Idempotent: a package already present is left alone. Runs as root or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libssl-dev openssl libcpp-httplib-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzz targets: clang 19 with libFuzzer, and its symbolizer for readable crash reports
  clang-19 libclang-rt-19-dev llvm-19
  nats-server python3 python3-cryptography python3-grpcio python3-protobuf
  # the package and what its tests check it with: the unit by systemd, the completions by each shell
  lintian systemd man-db bsdextrautils bash zsh fish
)

# Node.js and npm run the test peers; a machine that has them from elsewhere keeps its own.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq </dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# The outside peers and clients the tests run (the OIDC issuer, a Workload API client of its own), from npm,
# into tests/peers/node_modules, exactly as package-lock.json pins them. Nothing is fetched at test time.
peers="$(dirname "$0")/../tests/peers"
stamp=$peers/node_modules/.mervok-lock
if ! cmp -s "$peers/package-lock.json" "$stamp"; then
  (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
  cp "$peers/package-lock.json" "$stamp"
fi
