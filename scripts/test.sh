#!/bin/bash
# Builds and tests every preset that `make test` covers, each to its end even
# when an earlier one failed, and ends with one line counting the tests of
# all of them. Fails when any build or test failed.
#   test.sh [preset...]     (default: linux linux-asan linux-tsan windows)
set -uo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux linux-asan linux-tsan windows)

passed=0
failed=0
details=()
broken=()
for preset in "${presets[@]}"; do
  echo "=== $preset"
  if ! cmake --preset "$preset" || ! cmake --build --preset "$preset"; then
    broken+=("$preset: build failed")
    continue
  fi
  log=$(mktemp)
  ctest --preset "$preset" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  # ctest ends with "NN% tests passed, M tests failed out of T".
  summary=$(grep -E "^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$summary" ]; then
    broken+=("$preset: ctest ended without its summary (status $status)")
    continue
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  failures=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  passed=$((passed + total - failures))
  failed=$((failed + failures))
  details+=("$preset $((total - failures))/$total")
  if [ "$status" -ne 0 ] && [ "$failures" -eq 0 ]; then
    broken+=("$preset: ctest failed (status $status)")
  fi
done

line="make test: $passed passed, $failed failed"
[ ${#details[@]} -eq 0 ] || line="$line ($(IFS=,; echo "${details[*]}" | sed 's/,/, /g'))"
echo
echo "$line"
for problem in "${broken[@]}"; do
  echo "make test: $problem"
done
[ "$failed" -eq 0 ] && [ ${#broken[@]} -eq 0 ]
