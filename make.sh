#!/bin/sh
# The README's commands on a machine that may not even have make: installs
# what building and testing need, make among it, then runs make with the
# same arguments. Where make is installed, `make TARGET` does the same.
#   ./make.sh test    ./make.sh demo    ./make.sh package    ./make.sh bench
set -eu
cd "$(dirname "$0")"
./scripts/setup.sh
exec make "$@"
