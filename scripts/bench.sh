#!/usr/bin/env bash
# Builds and runs every benchmark, with the peers they are measured against
# (OpenCV is a benchmark-only dependency: the library never links it).
# usage: bash scripts/bench.sh [benchmark filter regex]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qvoro_deps
qvoro_install libopencv-dev
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
for b in build/bench/*/bench_*; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b" --benchmark_filter="${1:-.}" --benchmark_min_time=0.2
done
