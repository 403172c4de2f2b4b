#!/bin/sh
# scripts/test.sh, which `make test` runs: every preset runs to its end even
# after one failed, and the output ends with one line counting the tests of
# all of them. cmake and ctest are stand-ins on PATH; a preset's name says
# how it goes: good (3 of 3 pass), bad (4 of 5 pass), unbuildable (its build
# fails), silent (ctest ends without its summary).
set -eu
script=$(cd "$(dirname "$0")/../../scripts" && pwd)/test.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

cat >"$work/bin/cmake" <<'STUB'
#!/bin/sh
echo "cmake $*" >>"$WORK/calls"
[ "$1" = --build ] && [ "$3" = unbuildable ] && exit 2
exit 0
STUB
cat >"$work/bin/ctest" <<'STUB'
#!/bin/sh
echo "ctest $*" >>"$WORK/calls"
case "$2" in
  good) echo "100% tests passed, 0 tests failed out of 3"; exit 0 ;;
  bad) echo "80% tests passed, 1 tests failed out of 5"; exit 8 ;;
  silent) echo "Segmentation fault"; exit 1 ;;
esac
STUB
chmod +x "$work/bin/"*

failures=0
# run <name> <expected status> <expected last lines, joined by |> <presets...>
run() {
  name=$1 expected_status=$2 expected=$3
  shift 3
  : >"$work/calls"
  status=0
  WORK=$work PATH="$work/bin:$PATH" bash "$script" "$@" >"$work/out" 2>&1 || status=$?
  lines=$(printf '%s\n' "$expected" | tr '|' '\n' | wc -l)
  last=$(tail -n "$lines" "$work/out" | tr '\n' '|' | sed 's/|$//')
  if [ "$status" -ne "$expected_status" ] || [ "$last" != "$expected" ]; then
    echo "FAILED $name: status $status (expected $expected_status), output:"
    cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}

run "counts every preset" 0 "make test: 6 passed, 0 failed (good 3/3, good 3/3)" good good
run "goes on after a failing preset" 1 "make test: 7 passed, 1 failed (bad 4/5, good 3/3)" bad good
if ! grep -q "ctest --preset good" "$work/calls"; then
  echo "FAILED: the preset after the failing one did not run"
  failures=$((failures + 1))
fi
run "names a preset that did not build" 1 \
  "make test: 3 passed, 0 failed (good 3/3)|make test: unbuildable: build failed" unbuildable good
run "names a preset whose tests ended without a summary" 1 \
  "make test: 3 passed, 0 failed (good 3/3)|make test: silent: ctest ended without its summary (status 1)" silent good
[ "$failures" -eq 0 ]
