#!/usr/bin/env bash
# The main job: installs what is missing, builds the SDK and the camera
# emulator, and runs the demo on two emulated cameras (an EPC and a TI model):
# list, open, read parameters, capture 30 frames.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qvoro_deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target qvoro-demo qvoro-sim qvoro_sim
mkdir -p out
(cd out && ../build/sim/qvoro-sim --cameras 2 --model E2,T0 -- ../build/tools/qvoro-demo qvoro-demo.log 30)
echo "---- last lines of out/qvoro-demo.log ----"
tail -n 5 out/qvoro-demo.log
