#!/usr/bin/env python3
"""The virtual printers' pages as a person sees them: QR codes printed through
orvelapi-call (the receipt printer's own, and the QR code of a Daruma NFC-e's
DANFE) and bar codes (each symbology each printer draws: the receipt printer's
EAN-13, EAN-8, UPC-A, Code 39, Code 128 and ITF, the fiscal printer's Code 128
and ITF, the Daruma DUAL's EAN-13, EAN-8 and Code 128 tags) are drawn by
headless Chromium, screenshot, and read back from the screenshots with zbar;
each must give back exactly the data printed.
  paper_in_browser.py <orvelapi-call> <work folder> [emulator ...]
The screenshots stay in the work folder."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

RECEIPT_PAYLOAD = "https://example.test/nfce?p=35250511222333000181650010000000011|2|2&v=30,00 Açaí <b>\"'"
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--hide-scrollbars", "--window-size=640,2400"]


def fail(message):
    print(f"FAILED: {message}")
    sys.exit(1)


def tool(name):
    found = shutil.which(name)
    if not found:
        fail(f"{name} is missing: scripts/setup.sh installs it")
    return found


def send(call, work, *fields):
    """One request from a process of its own; its output, through a file (a
    Wine server that lingers keeps pipes open)."""
    with open(os.path.join(work, "call.out"), "wb") as out:
        subprocess.run(call + list(fields), cwd=work, stdout=out, stderr=subprocess.STDOUT, timeout=300, check=False)
    with open(os.path.join(work, "call.out"), "rb") as out:
        text = out.read().decode("utf-8", "replace").replace("\r", "")
    match = re.search(r"^reply (.*)$", text, re.MULTILINE)
    return match.group(1) if match else text


def expect_reply(call, work, expected, *fields):
    reply = send(call, work, *fields)
    if not reply.startswith(expected):
        fail(f"{fields[1]}: reply {reply!r}, expected {expected!r}")


def chromium(work, page, *options):
    profile = tempfile.mkdtemp(prefix="chromium-", dir=work)
    try:
        result = subprocess.run([tool("chromium")] + CHROMIUM_FLAGS + [f"--user-data-dir={profile}"] + list(options) +
                                ["file://" + os.path.abspath(page)], cwd=work, capture_output=True, timeout=180,
                                check=False)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    return result


def screenshot(work, page):
    png = os.path.splitext(page)[0] + ".png"
    if os.path.exists(png):
        os.remove(png)
    result = chromium(work, page, f"--screenshot={png}")
    if not os.path.exists(png):
        fail(f"no screenshot of {page}: {result.stderr.decode(errors='replace')[-2000:]}")
    with open(png, "rb") as image:
        header = image.read(24)
    width, height = int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")
    if not header.startswith(b"\x89PNG") or width < 300 or height < 300:
        fail(f"{png} is no screenshot of the page ({width}x{height})")
    return png


def decoded(png):
    result = subprocess.run([tool("zbarimg"), "--raw", "-q", "-Sbinary", png], capture_output=True, timeout=120,
                            check=False)
    if result.returncode != 0:
        fail(f"zbarimg found no code in {png} (exit {result.returncode})")
    return result.stdout[:-1] if result.stdout.endswith(b"\n") else result.stdout


def symbols(png):
    """Every code zbar finds in the screenshot, as (symbology, data)."""
    result = subprocess.run([tool("zbarimg"), "-q", png], capture_output=True, timeout=120, check=False)
    if result.returncode != 0:
        fail(f"zbarimg found no code in {png} (exit {result.returncode})")
    found = []
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        kind, _, data = line.partition(":")
        found.append((kind, data))
    return sorted(found)


def expect_bar_codes(work, page, expected):
    """The page's bar codes, read off its screenshot: exactly `expected`."""
    if not os.path.exists(page):
        fail(f"{page} was not printed")
    png = screenshot(work, page)
    found = symbols(png)
    if found != sorted(expected):
        fail(f"{png}: zbar reads {found}, printed {sorted(expected)}")
    for kind, data in found:
        print(f"{png}: {kind} reads back {data}")


def key_from_roll(roll):
    """The access key as the DANFE prints it, in groups of four digits."""
    lines = roll.splitlines()
    start = next(i for i, line in enumerate(lines) if "Consulte pela Chave de Acesso em" in line) + 2
    digits = ""
    while start < len(lines) and re.fullmatch(r"[0-9 ]+", lines[start]):
        digits += lines[start].replace(" ", "")
        start += 1
    if not re.fullmatch(r"[0-9]{44}", digits):
        fail(f"no access key on the roll:\n{roll}")
    return digits


def main(argv):
    if len(argv) < 2:
        fail(__doc__)
    call = argv[2:] + [argv[0]]
    work = argv[1]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.environ["ORVELAPI_VIRTUAL_STATE"] = "state"  # both relative to the work folder, which Wine maps too
    os.environ["ORVELAPI_VIRTUAL_PAPER"] = "paper"
    os.environ["ORVELAPI_MSGBOX"] = "stderr"

    expect_reply(call, work, "1 [end]", "11", "IniciaPorta", "USB")
    expect_reply(call, work, "1 [end]", "11", "FormataTX", "QR code test", "2", "0", "0", "1", "1")
    expect_reply(call, work, "1 [end]", "11", "ImprimeCodigoQRCode", "1", "5", "0", "0", "0", RECEIPT_PAYLOAD)
    expect_reply(call, work, "1 [end]", "11", "AcionaGuilhotina", "1")
    # The receipt printer's bar codes, on a document of their own. zbar reads
    # a UPC-A as the EAN-13 it is, with its leading 0.
    receipt_bar_codes = [("EAN13", "400638133393", "EAN-13", "4006381333931"),
                         ("EAN8", "9638507", "EAN-8", "96385074"),
                         ("UPCA", "03600029145", "EAN-13", "0036000291452"),
                         ("CODE39", "ORVELAPI-39", "CODE-39", "ORVELAPI-39"),
                         ("CODE128", "Nota 0042/b", "CODE-128", "Nota 0042/b"),
                         ("ITF", "00012345678905", "I2/5", "00012345678905")]
    for name, data, _, _ in receipt_bar_codes:
        expect_reply(call, work, "1 [end]", "11", "ImprimeCodigoBarras" + name, data)
    expect_reply(call, work, "1 [end]", "11", "AcionaGuilhotina", "1")
    # The fiscal printer's, each on a slip of its own between receipts.
    expect_reply(call, work, "1 [end]", "2", "Bematech_FI_CodigoBarrasCODE128MFD", "PEDIDO-128")
    expect_reply(call, work, "1 [end]", "2", "Bematech_FI_CodigoBarrasITFMFD", "12345678")

    item = "<prod><cProd>7891234</cProd><xProd>Café 250g</xProd><qCom>2</qCom><vUnCom>12.50</vUnCom></prod>"
    for fields in (["aCFAbrir_NFCe_Daruma", "12345678909", "Ana", "Rua A", "10", "Centro", "4106902", "Curitiba", "PR",
                    "80000000"], ["aCFVenderXml_NFCe_Daruma", item], ["aCFTotalizar_NFCe_Daruma", "D$", "0"],
                   ["aCFEfetuarPagamento_NFCe_Daruma", "Dinheiro", "30,00"],
                   ["tCFEncerrarConfigMsg_NFCe_Daruma", "Obrigado", "Volte sempre", "-"]):
        expect_reply(call, work, "1 [end]", "6", *fields)
    with open(os.path.join(work, "paper", "daruma.txt"), encoding="utf-8") as roll:
        key = key_from_roll(roll.read())
    danfe_payload = f"https://nfce.virtual.example/qrcode?p={key}|2|2"

    # The Daruma DUAL's bar-code tags, after the DANFE.
    expect_reply(call, work, "1 [end]", "6", "iImprimirTexto_DUAL_DarumaFramework",
                 "<ce>Codigos</ce><ean13>789123456789</ean13><ean8>5512345</ean8>"
                 "<code128>DUAL-128 ok</code128><gui></gui>", "0")

    paper = os.path.join(work, "paper")
    expect_bar_codes(work, os.path.join(paper, "bematech-receipt-000002.html"),
                     [(kind, data) for _, _, kind, data in receipt_bar_codes])
    expect_bar_codes(work, os.path.join(paper, "bematech-fiscal-000001.html"), [("CODE-128", "PEDIDO-128")])
    expect_bar_codes(work, os.path.join(paper, "bematech-fiscal-000002.html"), [("I2/5", "12345678")])
    expect_bar_codes(work, os.path.join(paper, "daruma-000002.html"),
                     [("EAN-13", "7891234567895"), ("EAN-8", "55123457"), ("CODE-128", "DUAL-128 ok")])

    pages = {os.path.join(work, "paper", "bematech-receipt-000001.html"): RECEIPT_PAYLOAD,
             os.path.join(work, "paper", "daruma-000001.html"): danfe_payload}
    for page, payload in pages.items():
        if not os.path.exists(page):
            fail(f"{page} was not printed")
        png = screenshot(work, page)
        read = decoded(png)
        if read != payload.encode("utf-8"):
            fail(f"{png}: the QR code reads {read!r}, printed {payload!r}")
        print(f"{png}: the QR code reads back {payload}")

    # The page as the browser built it: the code drawn, the text as printed.
    dom = chromium(work, os.path.join(work, "paper", "daruma-000001.html"), "--dump-dom").stdout.decode("utf-8")
    for part in ("DANFE NFC-e", "Café 250g", key[:4] + " " + key[4:8]):
        if part not in dom:
            fail(f"the rendered DANFE lacks {part!r}")
    if not re.search(r'<div class="qr"[^>]*><svg', dom):
        fail("the DANFE's QR code was not drawn")
    print("the pages render and their QR codes and bar codes read back")


if __name__ == "__main__":
    main(sys.argv[1:])
