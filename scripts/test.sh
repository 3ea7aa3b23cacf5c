#!/usr/bin/env bash
# The test job: installs what is missing, then
#   1. an optimised build (library, tools, benchmarks, Python module), the
#      reference documentation (fails on an undocumented public name), the
#      packaging test, the Python suite and the examples on the emulator, and
#      the viewer in headless Chromium,
#   2. the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer,
#   3. the threaded suites under ThreadSanitizer,
#   4. a minute of each fuzz target from its seeds (clang, libFuzzer).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qvoro_deps
qvoro_browser_deps
export QVORO_REQUIRE_BROWSER=1 # the viewer's browser test may not skip here

jobs=$(nproc)
ctest_run() { ctest --test-dir "$1" --output-on-failure -j "$jobs" "${@:2}"; }

echo "== optimised build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVORO_REQUIRE_PYTHON=ON >/dev/null
cmake --build build -j "$jobs"
cmake --build build --target docs
ctest_run build -L 'package|python|examples'
# The browser draws in software: alone, so that it has a core of its own.
ctest --test-dir build --output-on-failure -L browser

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVORO_SANITIZE=address,undefined -DQVORO_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ctest_run build-asan -LE package -E InTheBrowser

echo "== ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVORO_SANITIZE=thread -DQVORO_BUILD_BENCH=OFF -DQVORO_BUILD_TOOLS=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target threaded_tests
ctest_run build-tsan -L threads

echo "== fuzzing: one minute of each target from its seeds"
for target in fuzz_stream fuzz_param_file fuzz_calib_pack fuzz_frame_file fuzz_oni_reader \
    fuzz_16zt_decode; do
  bash scripts/fuzz.sh "$target" 1
done
