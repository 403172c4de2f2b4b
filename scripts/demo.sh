#!/bin/sh
# Rehearses an integration against the virtual devices, one request per
# orvelapi-call as a business application sends them: a whole fiscal
# receipt, a SAT sale and a card payment carried through its steps, an Epson
# fiscal receipt, a Daruma NFC-e and a receipt printer's document, and where
# the printers' paper is. First natively, then the Windows build under Wine.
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
  paper bematech-fiscal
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

# Where a printer's paper is: its text roll and its pages.
paper() {
  paper_folder="$root/build/$ORVELAPI_VIRTUAL_PAPER"
  printf '\n    paper: %s (the text roll)\n' "$paper_folder/$1.txt"
  for page in "$paper_folder/$1"-*.html; do
    printf '           %s\n' "$page"
  done
}

epson_receipt() {
  note "A fiscal receipt on the virtual Epson fiscal printer (library 1): amounts are digits with their decimals apart"
  send 1 EPSON_Fiscal_Abrir_Cupom 12345678909 "Ana Souza" "Rua das Flores, 10" "" 0
  send 1 EPSON_Fiscal_Vender_Item 7891234 "Coffee 250g" 2000 3 UN 1250 2 T01 0
  send 1 EPSON_Fiscal_Vender_Item 7890001 "Rice (kg)" 1500 3 KG 399 2 T01 0
  note "10% off the last item, then closing before paying is refused (3); the status shows it, the message explains it"
  send 1 EPSON_Fiscal_Desconto_Acrescimo_Item 1000 2 1 1
  send 1 EPSON_Fiscal_Fechar_CupomEx _____________
  send 1 EPSON_Obter_Estado_Impressora ____________
  send 1 EPSON_Obter_Mensagem_Erro 3 __________________________________________________
  note "Paying 40,00 in cash and closing; the receipt's total comes back"
  send 1 EPSON_Fiscal_Pagamento 1 4000 2 Dinheiro ""
  send 1 EPSON_Fiscal_Fechar_CupomEx _____________
  send 1 EPSON_Obter_GT __________________
  paper epson
}

daruma_nfce() {
  note "An NFC-e on the virtual Daruma (library 6): open, two items, total, pay, close (authorised, DANFE printed)"
  send 6 aCFAbrir_NFCe_Daruma 12345678909 "Ana Souza" "Rua das Flores" 10 Centro 3550308 "Sao Paulo" SP 01000000
  send 6 aCFVenderXml_NFCe_Daruma "<prod><cProd>7891234</cProd><xProd>Coffee 250g</xProd><qCom>2</qCom><uCom>UN</uCom><vUnCom>12.50</vUnCom></prod>"
  send 6 aCFVenderXml_NFCe_Daruma "<prod><cProd>7890001</cProd><xProd>Rice</xProd><qCom>1.5</qCom><uCom>KG</uCom><vUnCom>3.99</vUnCom><vDesc>0.60</vDesc></prod>"
  send 6 aCFTotalizar_NFCe_Daruma 'D$' 0,39
  note "Closing before it is paid is refused (-1); rAvisoErro_NFCe_Daruma tells why"
  send 6 tCFEncerrarConfigMsg_NFCe_Daruma "Obrigado" "" ""
  send 6 rAvisoErro_NFCe_Daruma
  send 6 aCFEfetuarPagamento_NFCe_Daruma Dinheiro 30,00
  send 6 tCFEncerrarConfigMsg_NFCe_Daruma "Obrigado pela preferencia" "Volte sempre" ""
  send 6 rAvisoErro_NFCe_Daruma
  note "The DUAL printer: text with its tags, a QR code, the cutter"
  send 6 iImprimirTexto_DUAL_DarumaFramework "<ce><b>SENHA 42</b></ce><e>Balcao 3</e><l></l><qrcode>https://example.test/fila/42</qrcode><gui></gui>" 0
  paper daruma
}

receipt_printer() {
  note "A document on the virtual receipt printer (library 11): the port, formatted text, a bar code, a QR code, the cutter"
  send 11 IniciaPorta USB
  send 11 FormataTX "COMPROVANTE" 2 0 0 1 1
  send 11 BematechTX "Coffee 250g            2 x 12,50     25,00"
  send 11 ImprimeCodigoBarrasEAN13 789123456789
  send 11 ImprimeCodigoQRCode 1 4 0 0 0 "https://example.test/nfce?p=35250511222333000181650010000000011|2|2"
  send 11 AcionaGuilhotina 1
  note "A bar code whose check digit is wrong is refused (-2)"
  send 11 ImprimeCodigoBarrasEAN13 7891234567890
  paper bematech-receipt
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
  note "One request to libraries 1, 6 and 11 against the recording stand-ins of the build folder (they answer 0)"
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
  # A fresh device for each run, in a file of its own, and fresh paper.
  export ORVELAPI_VIRTUAL_STATE="demo-$platform.state"
  export ORVELAPI_VIRTUAL_PAPER="paper-$platform"
  export ORVELAPI_LOG="$log"
  rm -rf "$ORVELAPI_VIRTUAL_STATE" "$ORVELAPI_VIRTUAL_PAPER" "$log"
  echo "=================== $platform ==================="
  note "orvelapi's version, and its check of the virtual devices"
  send 999
  tool --doctor 1,2,4,6,11,12
  printf '%s\n' "$last" | sed -n '/^Verdict:/,$p' | sed 's/^/    /'
  fiscal_receipt
  sat_sale
  card_payment
  epson_receipt
  daruma_nfce
  receipt_printer
  other_libraries
  printf '\n(checkpoint log of these calls: %s, %s lines)\n' "$log" "$(wc -l <"$log")"
  printf '(the printers'"'"' paper: %s/, open its .html pages in a browser)\n\n' "$root/build/$ORVELAPI_VIRTUAL_PAPER"
  rm -f "$capture"
done
