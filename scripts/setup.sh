#!/usr/bin/env bash
# Installs what the build, tests and benchmarks need (only what is missing), then configures and
# builds. Usage: scripts/setup.sh [BUILD_DIR] [extra cmake args...]; BUILD_TARGETS narrows the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true

packages=(
    cmake g++ make pkg-config clang libclang-rt-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    nlohmann-json3-dev libfmt-dev
    portaudio19-dev libasound2-dev librtmidi-dev liboscpack-dev
    jackd2 libjack-jackd2-dev libebur128-dev
    chromium fonts-vlgothic nodejs npm
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine may carry its own Node.js; only install Debian's when none is on PATH.
if command -v node >/dev/null && command -v npm >/dev/null; then
    filtered=()
    for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
    missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"
fi

cmake -S "$root" -B "$build" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
