#!/bin/sh
# Runs the benchmarks natively, then the Windows build's timing loop under
# Wine, and prints each figure beside its floor. Expects both builds.
set -eu
cd "$(dirname "$0")/.."
out=build/bench-results
mkdir -p "$out"

echo "== native (Google Benchmark)"
(cd build/linux/bench && ./orvelapi_bench --benchmark_out="../../../$out/native.json" --benchmark_out_format=json)
echo "== native timing loop"
(cd build/linux/bench && ./orvelapi_timing) > "$out/native-timing.json"
echo "== Windows build under Wine, timing loop"
(cd build/windows/bench && ../../../scripts/wine-run ./orvelapi_timing.exe) > "$out/wine-timing.json"

echo
python3 bench/report.py "$out/native.json" "$out/native-timing.json" "$out/wine-timing.json"
