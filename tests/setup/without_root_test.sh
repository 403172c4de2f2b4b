#!/bin/sh
# scripts/setup.sh run by a user who is not root: with sudo it installs
# through sudo; without sudo, as on a minimal Debian, it names the missing
# packages and what root must run, and calls no apt-get. id, dpkg-query,
# apt-get and sudo are stand-ins; PATH holds only them and the few tools
# the script uses, so the machine's own sudo cannot answer.
set -eu
setup=$(cd "$(dirname "$0")/../../scripts" && pwd)/setup.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/bin-sudo"
for tool in sh cat grep awk mktemp rm tr; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done

cat >"$work/bin/id" <<'STUB'
#!/bin/sh
echo 1000
STUB
# Only make is missing.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
for last; do :; done
[ "$last" = make ] && exit 1
echo "install ok installed"
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$WORK/calls"
STUB
cat >"$work/bin-sudo/sudo" <<'STUB'
#!/bin/sh
echo "sudo" >>"$WORK/calls"
exec "$@"
STUB
chmod +x "$work/bin/id" "$work/bin/dpkg-query" "$work/bin/apt-get" "$work/bin-sudo/sudo"

failures=0
# run <name> <PATH> <expected status> <expected text> <expected calls, one line>
run() {
  : >"$work/calls"
  status=0
  WORK=$work PATH="$2" sh "$setup" >"$work/out" 2>&1 || status=$?
  calls=$(tr '\n' ' ' <"$work/calls")
  if [ "$status" -ne "$3" ] || ! grep -q -e "$4" "$work/out" || [ "$calls" != "$5" ]; then
    echo "FAILED $1: status $status (expected $3), calls '$calls' (expected '$5'), output:"
    cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok $1"
  fi
}

run "without sudo names the packages and stops" "$work/bin" 1 \
  "su -c 'apt-get update && apt-get install --no-install-recommends make'$" ""
if ! grep -q "not root and has no sudo" "$work/out"; then
  echo "FAILED: does not say why it cannot install"
  failures=$((failures + 1))
fi
run "with sudo installs through it" "$work/bin-sudo:$work/bin" 0 "installing: make" \
  "sudo apt-get update -qq sudo apt-get install -y -qq --no-install-recommends make "
[ "$failures" -eq 0 ]
