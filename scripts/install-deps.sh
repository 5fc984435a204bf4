#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Runs apt-get update only when something is missing, so a ready machine pays nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libzip-dev libpoppler-cpp-dev libicu-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libgtest-dev googletest
  sqlite3 poppler-utils python3 zip
)
# `install-deps.sh fuzz` adds what the libFuzzer build needs.
if [ "${1:-}" = fuzz ]; then
  packages+=(clang libclang-rt-14-dev)
fi
# `install-deps.sh bench` adds what the benchmarks draw their plots with.
if [ "${1:-}" = bench ]; then
  packages+=(gnuplot-nox)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
