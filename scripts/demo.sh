#!/usr/bin/env bash
# The main job: installs what is missing, builds the SDK, its command-line
# tool and the camera emulator, then captures 30 frames from an emulated EPC
# camera (with factory calibration, downloaded when the tool opens it):
# depth, colour-mapped depth and infrared pictures and point clouds land in
# out/capture/, and the tool prints its summary.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qvoro_deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target qvoro-tool qvoro-sim qvoro_sim
mkdir -p out
cd out
sim=(../build/sim/qvoro-sim --model E2 --calib 12000000 --)
"${sim[@]}" ../build/tools/qvoro list
"${sim[@]}" ../build/tools/qvoro capture --frames 30 --out capture
echo "files: out/capture/ (depth_*.png, depth_color_*.png, ir_*.png, cloud_*.ply); log: out/qvoro.log"
