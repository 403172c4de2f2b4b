#!/bin/sh
# scripts/setup.sh while another package manager holds its lock: it waits
# and goes on once the lock is free, gives up with a message when it stays
# held, and fails at once on any other error. apt-get, dpkg-query and sudo
# are stand-ins on PATH; apt-get fails with apt's own lock message as many
# times as the file `busy` says.
set -eu
setup=$(cd "$(dirname "$0")/../../scripts" && pwd)/setup.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat >"$work/bin/sudo" <<'STUB'
#!/bin/sh
exec "$@"
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >>"$WORK/calls"
case "$(cat "$WORK/busy")" in
  broken)
    echo "E: The repository 'http://deb.example/debian bookworm Release' does not have a Release file." >&2
    exit 100 ;;
  0) exit 0 ;;
esac
echo $(($(cat "$WORK/busy") - 1)) >"$WORK/busy"
echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 812 (unattended-upgr)" >&2
echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
exit 100
STUB
chmod +x "$work/bin/"*

failures=0
# run <name> <busy> <wait> <expected status> <expected text> <apt-get calls, at least> <at most>
run() {
  echo "$2" >"$work/busy"
  : >"$work/calls"
  status=0
  WORK=$work PATH="$work/bin:$PATH" ORVELAPI_SETUP_LOCK_WAIT=$3 ORVELAPI_SETUP_LOCK_POLL=0.05 \
    sh "$setup" >"$work/out" 2>&1 || status=$?
  calls=$(wc -l <"$work/calls")
  if [ "$status" -ne "$4" ] || ! grep -q -e "$5" "$work/out" || [ "$calls" -lt "$6" ] || [ "$calls" -gt "$7" ]; then
    echo "FAILED $1: status $status (expected $4), $calls apt-get calls (expected $6 to $7), output:"
    cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok $1"
  fi
}

run "waits while the lock is held, then installs" 3 10 0 \
  "another package manager (held by process 812 (unattended-upgr)) holds the lock" 5 5
run "gives up when the lock stays held" 1000 0.2 1 "lock is still held after 0.2 seconds" 2 10
run "fails at once on another error" broken 10 1 "does not have a Release file" 1 1
if grep -q "waiting" "$work/out"; then
  echo "FAILED: waited on an error that is no lock"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
