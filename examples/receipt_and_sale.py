#!/usr/bin/env python3
"""A client of orvelapi in Python (ctypes): a whole fiscal receipt on a
Bematech fiscal printer (library 2) and a SAT sale (library 12).

    python3 receipt_and_sale.py [path of orvelapi.dll or liborvelapi.so]

Run against the virtual devices (the orvelapi beside them), it checks every
answer and exits 0 when each step went as the device should answer.
"""
import base64
import ctypes
import sys

DELIMITER = b"<@#DELIMIT#@>"
END_MARKER = b"<@#FIMSTR#@>"
STATUS_DONE = 1
REPLY_ROOM = 65536  # outLen: large enough for any reply of these flows


class Orvelapi:
    def __init__(self, path):
        self.library = ctypes.CDLL(path)
        self.exec_in_client_dll = self.library.ExecInClientDLL
        self.exec_in_client_dll.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
        self.exec_in_client_dll.restype = ctypes.c_int

    def send(self, *fields):
        """Sends one request: the library code, the function, its arguments.
        Fields are str (sent as Latin-1 bytes) or bytes, passed unchanged.
        Returns the status and the reply's items."""
        encoded = [f if isinstance(f, bytes) else str(f).encode("latin-1") for f in fields]
        request = DELIMITER.join(encoded) + END_MARKER
        out = ctypes.create_string_buffer(REPLY_ROOM)
        status = self.exec_in_client_dll(0, base64.b64encode(request), out, REPLY_ROOM)
        # The reply is zero-filled behind its text; one that fills the whole
        # buffer has no zero and may be cut.
        text = out.raw.split(b"\0", 1)[0]
        if len(text) == REPLY_ROOM:
            print("the reply filled the buffer and may be cut: a larger outLen is needed", file=sys.stderr)
        reply = base64.b64decode(text)
        whole = reply.endswith(END_MARKER)
        items = reply[: -len(END_MARKER)] if whole else reply
        items = [item.decode("latin-1") for item in items.split(DELIMITER)]
        shown = [f if len(f) <= 60 else "(a long field)" for f in (e.decode("latin-1") for e in encoded)]
        print("> " + " | ".join(shown))
        print(f"< status {status}: " + " | ".join(items))
        return status, items


failures = 0


def expect(reply, index, expected):
    global failures
    status, items = reply
    if status != STATUS_DONE or index >= len(items) or items[index] != expected:
        print(f'  expected item {index + 1} to be "{expected}"', file=sys.stderr)
        failures += 1


def fiscal_receipt(orvelapi):
    print("\n# A fiscal receipt (library 2)")
    expect(orvelapi.send(2, "Bematech_FI_AbreCupomMFD", "12345678909", "Ana Souza", "Rua das Flores, 10"), 0, "1")
    # code, description, tax rate, quantity type (I whole, F fraction),
    # quantity, decimals of the unit value, unit value, discount type, discount
    expect(orvelapi.send(2, "Bematech_FI_VendeItem", "7891234", "Coffee 250g", "FF", "I", 2, 2, "12,50", "$", 0), 0, "1")
    expect(orvelapi.send(2, "Bematech_FI_VendeItem", "1234", "Milk 1l", "II", "I", 1, 2, "3,99", "$", 0), 0, "1")
    # Closing an unpaid receipt is refused: status 1 (the request ran) and
    # the vendor's result -27; the status bytes say why.
    expect(orvelapi.send(2, "Bematech_FI_TerminaFechamentoCupom", "Thank you"), 0, "-27")
    expect(orvelapi.send(2, "Bematech_FI_RetornoImpressoraMFD", 0, 0, 0, 0), 1, "6")
    # Closing: no surcharge or discount, 30,00 in cash, the closing text.
    expect(orvelapi.send(2, "Bematech_FI_IniciaFechamentoCupomMFD", "D", "$", 0, 0), 0, "1")
    expect(orvelapi.send(2, "Bematech_FI_EfetuaFormaPagamentoMFD", "Dinheiro", "30,00", 1, "cash"), 0, "1")
    expect(orvelapi.send(2, "Bematech_FI_TerminaFechamentoCupom", "Thank you"), 0, "1")
    # A query fills the caller's field: send one as long as the answer.
    reply = orvelapi.send(2, "Bematech_FI_NumeroCupom", "_" * 6)
    expect(reply, 0, "1")
    print(f"receipt number {reply[1][1]}")


def sat_sale(orvelapi):
    global failures
    sale = (
        '<CFe><infCFe versaoDadosEnt="0.07"><ide><CNPJ>16716114000172</CNPJ><numeroCaixa>001</numeroCaixa></ide>'
        "<emit><CNPJ>61099008000141</CNPJ></emit><dest><CPF>12345678909</CPF></dest>"
        '<det nItem="1"><prod><cProd>7891234</cProd><xProd>Coffee 250g</xProd><qCom>2.0000</qCom>'
        "<vUnCom>12.50</vUnCom></prod></det><total/><pgto><MP><cMP>01</cMP><vMP>25.00</vMP></MP></pgto>"
        "</infCFe></CFe>"
    )
    print("\n# A SAT sale (library 12)")
    # The answer is one text: session|code|...; no other reply items.
    status, items = orvelapi.send(12, "ConsultarSAT", 300001)
    failures += 0 if items[0].split("|")[1:2] == ["08000"] else 1
    status, items = orvelapi.send(12, "EnviarDadosVenda", 300002, "12345678", sale)
    answer = items[0].split("|")
    failures += 0 if answer[1:2] == ["06000"] and len(answer) > 10 else 1
    if len(answer) > 10:
        print(f"sale answered {answer[1]}, key {answer[8]}, total {answer[9]}")


def main():
    orvelapi = Orvelapi(sys.argv[1] if len(sys.argv) > 1 else "orvelapi.dll")
    fiscal_receipt(orvelapi)
    sat_sale(orvelapi)
    print("\n" + ("every step answered as expected" if failures == 0 else "some steps answered otherwise"))
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
