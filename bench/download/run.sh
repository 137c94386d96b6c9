#!/usr/bin/env bash
# Builds and runs the download benchmark against nginx (by hand, never from ctest).
# Extra arguments go to the benchmark (see bench/download_bench.cpp).
set -euo pipefail
cd "$(dirname "$0")/../.."
need=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
command -v curl >/dev/null || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi
export PATH="$PATH:/usr/sbin"
build="${BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 download_bench harbolite-headless
HARBOLITE_LOG="${HARBOLITE_LOG:-warn}" "$build/bench/download_bench" "$@"
