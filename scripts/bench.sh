#!/bin/sh
# Runs the benchmarks natively, then the Windows build's timing loop under
# Wine, and prints each figure beside its floor and its goal. Expects both
# builds. Each run's own output is kept in build/bench-results/.
set -eu
cd "$(dirname "$0")/.."
out=build/bench-results
mkdir -p "$out"

# run <what> <folder> <file for standard output> <command>...: standard error
# goes beside it, as <file>.log, and is shown when the run fails.
run() {
  what=$1 folder=$2 file=$3
  shift 3
  echo "  $what -> $out/$file"
  if ! (cd "$folder" && "$@") > "$out/$file" 2> "$out/$file.log"; then
    echo "$what failed:" >&2
    tail -n 20 "$out/$file.log" >&2
    exit 1
  fi
}

echo "Running the benchmarks:"
run "native, Google Benchmark" build/linux/bench native.txt \
  ./orvelapi_bench --benchmark_out="../../../$out/native.json" --benchmark_out_format=json
run "native, timing loop" build/linux/bench native-timing.json ./orvelapi_timing
run "Windows build under Wine, timing loop" build/windows/bench wine-timing.json \
  ../../../scripts/wine-run ./orvelapi_timing.exe

echo
echo "== Figures against their goals"
echo "   The least of the repetitions: Google Benchmark's are processor time, the timing loops' wall-clock time."
echo
python3 bench/report.py "$out/native.json" "$out/native-timing.json" "$out/wine-timing.json"
