#!/bin/sh
# Sends a few requests through orvelapi-call against the stand-in vendor
# libraries: natively, then the Windows build under Wine.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
export ORVELAPI_MSGBOX=stderr

run() {
  label=$1
  shift
  log="$root/build/demo-$label.log"
  rm -f "$log"
  export ORVELAPI_LOG="$log"
  echo "=== $label ==="
  for request in "999" "997" \
      "2|Bematech_FI_NumeroSerieMFD|____________________" \
      "2|bematech_fi_retornoimpressoramfd|1|2|3|4" \
      "2|Bematech_FI_VendeItem|7891234|Coffee 250g|FF|I|1|2.9|12,50|$|0" \
      "2|Bematech_FI_NoSuchFunction" \
      "1|epson_obter_gt|                    " \
      "4|ObtemVersao|          |          " \
      "6|rAvisoErro_NFCe_Daruma" \
      "11|ImprimeCodigoQRCode|1|4|0|0|0|https://example.test/nfce" \
      "12|EML_ConsultarSAT|7"; do
    echo "> $request" | tr '|' ' '
    old_ifs=$IFS
    IFS='|'
    # shellcheck disable=SC2086
    "$@" $request || true
    IFS=$old_ifs
  done
  echo "--- checkpoint log ($log), write-back steps NAME_1..NAME_7 left out ---"
  cut -d" " -f3- "$log" | grep -vE "^\[[0-9]+\] [A-Z0-9]+_[1-7]$"
  echo
}

run linux "$root/build/linux/orvelapi-call"
run windows "$root/scripts/wine-run" "$root/build/windows/orvelapi-call.exe"
