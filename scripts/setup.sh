#!/bin/sh
# Installs what building and testing orvelapi needs on Debian, skipping what
# is already there. Needs root (or sudo) only when something is missing;
# without either it names the packages and stops.
#   setup.sh        what `make test` and `make demo` need
#   setup.sh fuzz   and clang with libFuzzer, for `make fuzz`
# While another package manager holds its lock (a fresh machine often runs
# unattended upgrades at first boot), it waits for it, at most
# ORVELAPI_SETUP_LOCK_WAIT seconds (1200), trying again every
# ORVELAPI_SETUP_LOCK_POLL seconds (5).
set -eu

# The i686 compiler builds the 32-bit DLL that the load diagnosis tests must
# recognise as one, and compiles the wire codec for the 32-bit vendor host.
packages="cmake make g++ python3 googletest libgtest-dev libbenchmark-dev binutils g++-mingw-w64-x86-64-posix
g++-mingw-w64-i686-posix wine64"
# The virtual printers' pages carry Debian's QR code library; their test
# opens them in headless Chromium and reads the codes back with zbar.
packages="$packages node-qrcode-generator chromium fonts-dejavu-core zbar-tools"
# The C# and Pascal bindings' clients are built and run with Debian's Mono
# and Free Pascal (in Delphi mode).
packages="$packages mono-mcs mono-runtime fp-compiler"
if [ "${1:-}" = fuzz ]; then
  # llvm-14 brings llvm-symbolizer, for readable sanitizer reports.
  packages="$packages clang-14 libclang-rt-14-dev llvm-14"
fi
missing=""
for package in $packages; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
[ -z "$missing" ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    # A minimal Debian has no sudo: say what root must do rather than fail
    # on a missing command.
    echo "setup.sh: these packages are missing:$missing" >&2
    echo "setup.sh: installing them needs root, and this user is not root and has no sudo." >&2
    echo "setup.sh: have root install them, for example with" >&2
    echo "  su -c 'apt-get update && apt-get install --no-install-recommends$missing'" >&2
    echo "setup.sh: then run the same command again." >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive

lock_wait=${ORVELAPI_SETUP_LOCK_WAIT:-1200}
lock_poll=${ORVELAPI_SETUP_LOCK_POLL:-5}
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

# apt-get with these arguments; while it fails because another package
# manager holds its lock, waits and tries again, up to lock_wait seconds.
apt_get() {
  waited=0
  announced=""
  while :; do
    if $sudo apt-get "$@" 2>"$errors"; then
      cat "$errors" >&2
      return 0
    fi
    if ! grep -q -e "Could not get lock" -e "Unable to acquire the dpkg frontend lock" -e "Unable to lock" "$errors"; then
      cat "$errors" >&2
      return 1
    fi
    if [ "$(awk -v waited="$waited" -v limit="$lock_wait" 'BEGIN { print (waited >= limit) }')" = 1 ]; then
      cat "$errors" >&2
      echo "setup.sh: the package manager's lock is still held after $lock_wait seconds;" \
        "run this again when the other installation has finished" >&2
      return 1
    fi
    if [ -z "$announced" ]; then
      holder=$(grep -o "held by process [0-9]* ([^)]*)" "$errors" | head -n 1 || true)
      echo "setup.sh: another package manager${holder:+ (}${holder}${holder:+)} holds the lock, as unattended" \
        "upgrades do on a machine's first boot; waiting for it, at most $lock_wait seconds" >&2
      announced=yes
    fi
    sleep "$lock_poll"
    waited=$(awk -v waited="$waited" -v poll="$lock_poll" 'BEGIN { print waited + poll }')
  done
}

apt_get update -qq
# shellcheck disable=SC2086
apt_get install -y -qq --no-install-recommends $missing >/dev/null
