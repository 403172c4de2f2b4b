#!/usr/bin/env python3
"""Embeds a text file into C++ as a std::string_view constant:
  embed_text.py <input> <output.inc> <constant name>
Used for the QR code library that the printed pages carry, which is placed
inside an HTML <script> element, so it must not end that element early."""

import os
import sys


def main(source, output, name):
    with open(source, encoding="utf-8") as f:
        text = f.read()
    delimiter = "embedded"
    lowered = text.lower()
    for forbidden in (")" + delimiter + '"', "</script", "<!--", "<script"):
        if forbidden in lowered:
            raise SystemExit(f"{source}: holds {forbidden!r}, which cannot be embedded in a page's script")
    chunks = [text[i:i + 8000] for i in range(0, len(text), 8000)] or [""]
    body = "\n".join(f'    R"{delimiter}({chunk}){delimiter}"' for chunk in chunks)
    code = f"// Generated from {source} by embed_text.py.\nconstexpr std::string_view {name} =\n{body};\n"
    try:
        with open(output, encoding="utf-8") as existing:
            if existing.read() == code:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(output) or ".", exist_ok=True)
    with open(output, "w", encoding="utf-8") as out:
        out.write(code)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
