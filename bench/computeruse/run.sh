#!/usr/bin/env bash
# Runs the computer-use benchmarks on cores 0-3 (kept free for timing),
# after installing ffmpeg, the reference grabber the idle stream is
# measured beside (this script's own need, not the build's).
# Usage: bench/computeruse/run.sh [benchmark filter, default all]
set -euo pipefail
cd "$(dirname "$0")/../.."
./scripts/setup.sh ffmpeg
bench=${BENCH_COMPUTERUSE:-build/bench/bench/computeruse/bench_computeruse}
if [[ ! -x $bench ]]; then
  cmake --preset bench >/dev/null
  cmake --build build/bench --target bench_computeruse -j3 >/dev/null
fi
QN_SOURCE_DIR=$PWD taskset -c "${BENCH_CPUS:-0-3}" "$bench" --benchmark_filter="${1:-.}"
