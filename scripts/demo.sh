#!/usr/bin/env bash
# The main job: installs what is missing, builds the SDK and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qvoro_deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target qvoro-demo
mkdir -p out
(cd out && ../build/tools/qvoro-demo qvoro-demo.log)
echo "---- last lines of out/qvoro-demo.log ----"
tail -n 5 out/qvoro-demo.log
