#!/bin/sh
# Installs what building and testing orvelapi needs on Debian, skipping what
# is already there. Needs root (or sudo) only when something is missing.
#   setup.sh        what `make test` and `make demo` need
#   setup.sh fuzz   and clang with libFuzzer, for `make fuzz`
set -eu

packages="cmake make g++ python3 googletest libgtest-dev libbenchmark-dev binutils g++-mingw-w64-x86-64-posix wine64"
# The virtual printers' pages carry Debian's QR code library; their test
# opens them in headless Chromium and reads the codes back with zbar.
packages="$packages node-qrcode-generator chromium fonts-dejavu-core zbar-tools"
if [ "${1:-}" = fuzz ]; then
  # llvm-14 brings llvm-symbolizer, for readable sanitizer reports.
  packages="$packages clang-14 libclang-rt-14-dev llvm-14"
fi
missing=""
for package in $packages; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
[ -z "$missing" ] && exit 0

echo "installing:$missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
