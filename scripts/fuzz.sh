#!/usr/bin/env bash
# Fuzzes one target from the seeds kept in the repository.
# usage: bash scripts/fuzz.sh [--no-seeds] TARGET [MINUTES]
#          TARGET: fuzz_stream, fuzz_param_file, fuzz_calib_pack, fuzz_frame_file
#          MINUTES: whole minutes, 5 when not given
#          --no-seeds: start from an empty corpus instead, for comparison
#        bash scripts/fuzz.sh seeds      rewrites fuzz/<room>/seeds/ from the writers
# Builds with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz/ (or $QVORO_FUZZ_BUILD), copies the seeds into a scratch
# corpus there, runs the target and prints the edges it covered. A crash,
# leak or hang fails the run; the input that did it is left in
# <build>/artifacts/TARGET/ and can be replayed with `<build>/fuzz/<room>/TARGET FILE`.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qvoro_deps

usage() {
  sed -n '3,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

seeds=1
if [ "${1:-}" = "--no-seeds" ]; then
  seeds=0
  shift
fi
[ $# -ge 1 ] || usage
target=$1
minutes=${2:-5}
[[ "$minutes" =~ ^[1-9][0-9]*$ ]] || usage

build=${QVORO_FUZZ_BUILD:-build-fuzz}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVORO_BUILD_FUZZ=ON -DQVORO_BUILD_TESTS=OFF -DQVORO_BUILD_BENCH=OFF \
  -DQVORO_BUILD_TOOLS=OFF -DQVORO_BUILD_SIM=OFF "${launcher[@]}" >/dev/null

if [ "$target" = seeds ]; then
  cmake --build "$build" -j "$(nproc)" --target fuzz_make_seeds
  "$build/fuzz/fuzz_make_seeds" fuzz
  exit 0
fi

room=
for dir in fuzz/*/seeds/"$target"; do
  [ -d "$dir" ] && room=$(basename "$(dirname "$(dirname "$dir")")")
done
[ -n "$room" ] || { echo "unknown fuzz target: $target" >&2; usage; }
seed_dir=fuzz/$room/seeds/$target
cmake --build "$build" -j "$(nproc)" --target "$target"

# The scratch corpus starts anew from the seeds each run.
corpus=$build/corpus/$target
artifacts=$build/artifacts/$target
log=$build/logs/$target.log
rm -rf "$corpus"
mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
[ "$seeds" = 1 ] && cp "$seed_dir"/* "$corpus"/

# The stream target reads a stream description, then how to feed it: longer
# inputs than the default 4 KiB keep whole frames in reach.
extra=()
[ "$target" = fuzz_stream ] && extra+=(-max_len=8192)

from=$([ "$seeds" = 1 ] && echo "its $(ls "$corpus" | wc -l) seeds" || echo "an empty corpus")
echo "== $target for $minutes min from $from (log: $log)"
rc=0
# The library's log lines (standard output) are dropped; formatting them
# is still fuzzed.
"$build/fuzz/$room/$target" -max_total_time=$((minutes * 60)) -timeout=30 -close_fd_mask=1 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" "$corpus" >"$log" 2>&1 || rc=$?

cov_at() { grep -E "$1" "$log" | grep -oE 'cov: [0-9]+' | tail -n 1 | cut -d' ' -f2 || true; }
inited=$(cov_at 'INITED')
final=$(cov_at '^#[0-9]+')
runs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | cut -d' ' -f2 || true)
if [ "$rc" -ne 0 ]; then
  tail -n 60 "$log"
  echo "$target FAILED (exit $rc); inputs kept in $artifacts/"
  exit "$rc"
fi
echo "$target: ${final:-?} edges covered after ${runs:-?} runs (the starting corpus covered ${inited:-?})"
