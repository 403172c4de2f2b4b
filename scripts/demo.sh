#!/bin/sh
# Rehearses an integration against the virtual devices, one request per
# orvelapi-call as a business application sends them: a whole fiscal
# receipt, a SAT sale and a card payment carried through its steps. First
# natively, then the Windows build under Wine.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
export ORVELAPI_MSGBOX=stderr
cd "$root/build"

# The program's output goes through a file: under Wine, a pipe would also
# wait for the Wine server, which lingers after each program.
tool() {
  if [ "$platform" = windows ]; then
    "$root/scripts/wine-run" "$root/build/windows/${folder}orvelapi-call.exe" "$@" >"$capture" 2>&1 || true
  else
    "$root/build/linux/${folder}orvelapi-call" "$@" >"$capture" 2>&1 || true
  fi
  last=$(tr -d '\r' <"$capture")
}

# Shows the request's fields, long ones shortened, then orvelapi-call's
# answer.
send() {
  line=""
  for field in "$@"; do
    if [ ${#field} -gt 70 ]; then
      field="$(printf '%.48s' "$field")... (${#field} bytes)"
    fi
    line="${line:+$line | }$field"
  done
  printf '> %s\n' "$line"
  tool "$@"
  printf '%s\n' "$last" | sed 's/^/    /'
}

note() {
  printf '\n# %s\n' "$*"
}

# The reply's fields, split at " | ", of the last answer.
reply_field() {
  printf '%s\n' "$last" | sed -n 's/^reply //p' | sed 's/ \[end\]$//' | awk -F' [|] ' -v n="$1" '{print $n}'
}

fiscal_receipt() {
  note "A fiscal receipt on the virtual fiscal printer (library 2)"
  send 2 Bematech_FI_AbreCupomMFD 12345678909 "Ana Souza" "Rua das Flores, 10"
  note "Two items: 2 x coffee at 12,50; 1,5 kg of rice at 3,99 with 10% off"
  send 2 Bematech_FI_VendeItem 7891234 "Coffee 250g" FF I 2 2 12,50 '$' 0
  send 2 Bematech_FI_VendeItem 7890001 "Rice (kg)" II F 1,500 2 3,99 % 10,00
  note "Closing before paying is refused (-27); the status bytes tell why: ST1 2 (receipt open), ST2 1 (not executed)"
  send 2 Bematech_FI_TerminaFechamentoCupom "Thank you"
  send 2 Bematech_FI_RetornoImpressoraMFD 0 0 0 0
  note "Closing: begin, pay 40,00 in cash, end"
  send 2 Bematech_FI_IniciaFechamentoCupomMFD D '$' 0 0
  send 2 Bematech_FI_EfetuaFormaPagamentoMFD Dinheiro 40,00 1 cash
  send 2 Bematech_FI_TerminaFechamentoCupom "Thank you"
  note "Read back: the receipt number (6 digits) and the grand total (18 digits, in cents) into buffers that long"
  send 2 Bematech_FI_NumeroCupom ______
  send 2 Bematech_FI_GrandeTotal __________________
}

sat_sale() {
  note "A SAT sale on the virtual SAT device (library 12): status, a wrong activation code, the sale"
  sale='<CFe><infCFe versaoDadosEnt="0.07"><ide><CNPJ>16716114000172</CNPJ><numeroCaixa>001</numeroCaixa></ide><emit><CNPJ>61099008000141</CNPJ></emit><dest><CPF>12345678909</CPF></dest><det nItem="1"><prod><cProd>7891234</cProd><xProd>Coffee 250g</xProd><qCom>2.0000</qCom><vUnCom>12.50</vUnCom></prod></det><det nItem="2"><prod><cProd>7890001</cProd><xProd>Rice</xProd><qCom>1.5000</qCom><vUnCom>3.99</vUnCom><vDesc>0.60</vDesc></prod></det><total/><pgto><MP><cMP>01</cMP><vMP>40.00</vMP></MP></pgto></infCFe></CFe>'
  send 12 ConsultarSAT 100001
  send 12 EnviarDadosVenda 100002 00000000 "$sale"
  send 12 EnviarDadosVenda 100003 12345678 "$sale"
  answer=$(reply_field 1)
  note "The sale's answer, field by field"
  printf '%s\n' "$answer" | awk -F'|' '{
    printf "    session %s, code %s, alert %s: %s\n", $1, $2, $3, $4
    printf "    time stamp %s\n    sale key %s\n    total %s, buyer %s\n", $8, $9, $10, $11
    printf "    CF-e: %d base64 characters; QR-code text: %d\n", length($7), length($12)
  }'
  printf '    the CF-e decoded: %s\n' "$(printf '%s' "$answer" | cut -d'|' -f7 | base64 -d)"
  note "The device keeps each session's answer: asking for session 100003 gives the sale's answer again"
  send 12 ConsultarNumeroSessao 100004 12345678 100003
}

card_payment() {
  note "A card payment on the virtual card-payment client (library 4): 30,00 on credit"
  send 4 ConfiguraIntSiTefInterativo 127.0.0.1 00000000 SE000001 0
  send 4 IniciaFuncaoSiTefInterativo 3 30,00 123 20240131 101500 cashier ""
  answer=""
  while :; do
    send 4 ContinuaFuncaoSiTefInterativo 0 0 0 0 "$answer" 20000 0
    [ "$(reply_field 1)" = 10000 ] || break
    command=$(reply_field 2)
    case $command in
      21) answer=1 && note "Command 21, a menu: the cashier picks option 1" ;;
      20) answer=0 && note "Command 20, a question: the cashier answers 0 (yes)" ;;
      0)
        answer=""
        case $(reply_field 3) in
          135) note "Command 0, field type 135: the authorisation code, to keep" ;;
          121) note "Command 0, field type 121: the customer's receipt, to print" ;;
          *) note "Command 0: a value to keep, field type $(reply_field 3)" ;;
        esac
        ;;
      *) answer="" && note "Command $command: a message to show" ;;
    esac
  done
  note "Result 0: approved. One transaction waits for confirmation; confirming it leaves none"
  send 4 ObtemQuantidadeTransacoesPendentes 20240131 123
  send 4 FinalizaTransacaoSiTefInterativo 1 123 20240131 101500
  send 4 ObtemQuantidadeTransacoesPendentes 20240131 123
}

other_libraries() {
  note "One request to each library without a virtual device, against the recording stand-ins (they answer 0)"
  folder=""
  send 1 epson_obter_gt "                    "
  send 6 rAvisoErro_NFCe_Daruma
  send 11 ImprimeCodigoQRCode 1 4 0 0 0 "https://example.test/nfce"
  send 11 NoSuchFunction
  folder="virtual/"
}

folder="virtual/"
for platform in linux windows; do
  capture="$root/build/demo-$platform.out"
  log="$root/build/demo-$platform.log"
  # A fresh device for each run, in a file of its own.
  export ORVELAPI_VIRTUAL_STATE="demo-$platform.state"
  export ORVELAPI_LOG="$log"
  rm -f "$ORVELAPI_VIRTUAL_STATE" "$log"
  echo "=================== $platform ==================="
  note "orvelapi's version, and its check of the virtual devices"
  send 999
  tool --doctor 2,4,12
  printf '%s\n' "$last" | sed -n '/^Verdict:/,$p' | sed 's/^/    /'
  fiscal_receipt
  sat_sale
  card_payment
  other_libraries
  printf '\n(checkpoint log of these calls: %s, %s lines)\n\n' "$log" "$(wc -l <"$log")"
  rm -f "$capture"
done
