#!/usr/bin/env python3
"""A client of orvelapi in Python through bindings/python/orvelapi.py: a SAT
sale (library 12), a receipt on a receipt printer (library 11), and what the
binding does with a cut reply, bad input, a failed call and threads.

    python3 sat_and_receipt.py [path of orvelapi.dll or liborvelapi.so]

Run against the virtual devices (the orvelapi beside them), it exits 0 when
every step answered as expected. orvelapi.py is looked for beside this file
and in ../bindings/python.
"""
import os
import sys
import threading

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "bindings", "python")]
import orvelapi  # noqa: E402

SALE = (
    '<CFe><infCFe versaoDadosEnt="0.07"><ide><CNPJ>16716114000172</CNPJ><numeroCaixa>001</numeroCaixa></ide>'
    "<emit><CNPJ>61099008000141</CNPJ></emit><dest><CPF>12345678909</CPF></dest>"
    '<det nItem="1"><prod><cProd>7891234</cProd><xProd>Café 250g</xProd><qCom>2.0000</qCom>'
    "<vUnCom>12.50</vUnCom></prod></det><total/><pgto><MP><cMP>01</cMP><vMP>25.00</vMP></MP></pgto>"
    "</infCFe></CFe>"
)

failures = 0


def expect(condition, what):
    global failures
    if not condition:
        print(f"  expected: {what}", file=sys.stderr)
        failures += 1


def show(reply, *request):
    print("> " + " | ".join(str(field) for field in request))
    print(f"< status {reply.status}: " + " | ".join(reply.items))
    return reply


def sat_sale(bridge):
    print("# A SAT sale (library 12)")
    state = show(bridge.call(12, "ConsultarSAT", 300001, repeatable=True), 12, "ConsultarSAT", 300001)
    expect(state[0].split("|")[1:2] == ["08000"], "the device in operation (08000)")
    sale = bridge.call(12, "EnviarDadosVenda", 300002, "12345678", SALE)
    answer = sale[0].split("|")
    print(f"> 12 | EnviarDadosVenda | 300002 | 12345678 | (the sale, {len(SALE)} characters)")
    print(f"< status {sale.status}: " + "|".join(answer[:4]) + "|...")
    expect(len(answer) > 10 and answer[1] == "06000", "the sale issued (06000)")
    if len(answer) > 10:
        print(f"sale answered {answer[1]}, key {answer[8]}, total {answer[9]}")


def receipt(bridge):
    print("# A receipt (library 11)")
    expect(show(bridge.call(11, "IniciaPorta", "USB"), 11, "IniciaPorta", "USB")[0] == "1", "the port open")
    # text, font (2 normal), italic, underlined, expanded, bold
    heading = bridge.call(11, "FormataTX", "Café da Esquina\n", 2, 0, 0, 1, 1)
    expect(show(heading, 11, "FormataTX", "Café da Esquina\\n", 2, 0, 0, 1, 1)[0] == "1", "the heading printed")
    lines = bridge.call(11, "BematechTX", "2 x Café 250g      12,50   25,00\nTotal               R$ 25,00\n")
    expect(show(lines, 11, "BematechTX", "(two lines)")[0] == "1", "the lines printed")
    expect(show(bridge.call(11, "AcionaGuilhotina", 1), 11, "AcionaGuilhotina", 1)[0] == "1", "the paper cut")
    expect(show(bridge.call(11, "FechaPorta"), 11, "FechaPorta")[0] == "1", "the port closed")


def cut_reply(bridge):
    print("# A cut reply")
    try:
        bridge.call(12, "ConsultarSAT", 300003, room=16)
        expect(False, "a cut reply refused")
    except orvelapi.CutReplyError as error:
        print(f"refused: {error}; what arrived: {error.reply[0]}")
        expect(error.reply.cut and error.reply[0].startswith("300003|"), "the part that arrived kept")
    whole = bridge.call(12, "ConsultarSAT", 300003, room=16, repeatable=True)
    print(f"asked again with more room: {whole[0]}")
    expect(whole.marked and whole[0] == "300003|08000|SAT em operacao||", "the whole reply")


def bad_input(bridge):
    print("# Bad input")
    for field in ("a<@#DELIMIT#@>b", "12 €"):
        try:
            bridge.call(11, "BematechTX", field)
            expect(False, "a bad field refused")
        except orvelapi.RequestFieldError as error:
            print(f"refused: {error}")
    try:
        orvelapi.split_reply(b"this is not base64!")
        expect(False, "a reply that is not base64 refused")
    except orvelapi.ReplyNotBase64Error as error:
        print(f"refused: {error}; kept: {error.raw.decode()}")
        expect(error.raw == b"this is not base64!", "the reply kept")


def failure(bridge):
    print("# A failed call and its reason")
    try:
        bridge.call(12, "EnviarDadosVenda")
        expect(False, "a call without its fields failed")
    except orvelapi.CallFailedError as error:
        print(f"failed: {error}")
        print(f"reason {error.reason_code}: {error.reason_text}" if error.reason_code is not None
              else "the bridge gave no reason")
        expect(error.reason_code != 0, "a reason other than 0")


def threads(bridge):
    print("# Eight threads at once")
    wrong = []

    def version_queries():
        for _ in range(50):
            version = bridge.call(999, "", repeatable=True)
            if len(version) != 2 or version[0] != "1":
                wrong.append(version)

    workers = [threading.Thread(target=version_queries) for _ in range(8)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print(f"400 version queries, {len(wrong)} answered otherwise")
    expect(not wrong, "every version query answered")


def main():
    bridge = orvelapi.Orvelapi(sys.argv[1] if len(sys.argv) > 1 else None)
    for step in (sat_sale, receipt, cut_reply, bad_input, failure, threads):
        step(bridge)
    print("every step answered as expected" if failures == 0 else "some steps answered otherwise")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
