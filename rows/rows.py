#!/usr/bin/env python3
"""Reads the rows files: the transcriptions of the vendors' export lists (rows/*.rows).

One reader for every use, so that each form of the notation is taught once:
  rows.py dlls <rows>                           the DLL names the rows bind, ';'-separated
  rows.py standin <rows> <dll> <out.cpp> [export-to-omit ...]
                                                a recording stand-in exporting every function of <dll>
  rows.py device <rows> <dll> <out.inc>         the exports of <dll> for a virtual device
  rows.py cases <out.cpp> <name>=<rows>[:test-only] ...
                                                the row cases that the generic row test runs
  rows.py fuzz <seed folder> <dictionary> <settings bytes> <protocol.hpp> <rows> ...
                                                the fuzz target's seed requests, each after <settings bytes>
                                                zero bytes, and its dictionary: the delimiter and end marker
                                                that <protocol.hpp> defines, every code and request name
"""

import os
import re
import sys
from dataclasses import dataclass, field


class RowsError(Exception):
    pass


@dataclass
class Argument:
    kind: str            # buf, int, int*, short, short*
    source: str          # field_text, field_number, field_left, field_trimmed, space, field_length, constant, nil
    field: int = 0
    param: int = 0       # k of Left(fN, k); the constant's value
    room: int = 0        # n of space(n) and size(..., n)
    log_name: str = ""


@dataclass
class ReplyItem:
    item: str            # ret, trimmed_ret, literal, delimiter, end_marker, out, num, enc, piece
    argument: int = -1
    literal: str = ""
    start: int = 0
    count: int = 0


@dataclass
class Row:
    position: int
    requests: list
    export: str
    dll: str
    result: str          # number, text, none
    arguments: list
    reply: list


@dataclass
class Library:
    name: str
    code: str = ""
    dll: str = ""
    not_found_prefix: str = ""
    not_found_title: str = ""
    masked: list = field(default_factory=list)
    rows: list = field(default_factory=list)
    test_only: bool = False


def split_outside(text, separator):
    """Splits at `separator` outside parentheses and double quotes."""
    parts, depth, quoted, current = [], 0, False, ""
    for c in text:
        if c == '"':
            quoted = not quoted
        elif not quoted:
            depth += 1 if c == "(" else -1 if c == ")" else 0
        if c == separator and depth == 0 and not quoted:
            parts.append(current.strip())
            current = ""
        else:
            current += c
    parts.append(current.strip())
    return [p for p in parts if p] if separator == " " else parts


def field_number(token):
    m = re.fullmatch(r"f(\d+)", token.strip())
    if not m or int(m.group(1)) < 3:
        raise RowsError(f"field reference fN (N >= 3) expected: {token!r}")
    return int(m.group(1))


def call(text, name):
    m = re.fullmatch(re.escape(name) + r"\((.*)\)", text)
    return m.group(1) if m else None


def bytes_source(text):
    if (inside := call(text, "Left")) is not None:
        f, k = split_outside(inside, ",")
        return Argument("buf", "field_left", field_number(f), int(k))
    if (inside := call(text, "Trim")) is not None:
        return Argument("buf", "field_trimmed", field_number(inside))
    return Argument("buf", "field_text", field_number(text))


def parse_argument(item):
    source, _, kind = item.rpartition(" ")
    source = source.strip()
    if kind not in ("buf", "int", "int*", "short", "short*"):
        raise RowsError(f"unknown argument kind in {item!r}")
    if (inside := call(source, "size")) is not None:
        inner, room = split_outside(inside, ",")
        argument = bytes_source(inner)
        argument.room = int(room)
    elif (inside := call(source, "space")) is not None:
        argument = Argument(kind, "space", room=int(inside))
    elif (inside := call(source, "len")) is not None:
        argument = Argument(kind, "field_length", field_number(inside))
    elif source == "nil":
        argument = Argument(kind, "nil")
    elif re.fullmatch(r"-?\d+", source):
        argument = Argument(kind, "constant", param=int(source))
    elif source.endswith(":n"):
        argument = Argument(kind, "field_number", field_number(source[:-2]))
    else:
        argument = bytes_source(source)
    argument.kind = kind
    carries_bytes = argument.source in ("field_text", "field_left", "field_trimmed", "space")
    if carries_bytes != (kind == "buf"):
        raise RowsError(f"source and kind disagree in {item!r}")
    return argument


def referenced(arguments, reference, want_buffer):
    reference = reference.strip()
    if reference.startswith("f"):
        number = field_number(reference)
        for i, a in enumerate(arguments):
            reads = a.field == number and a.source != "field_length"
            if reads and (a.kind == "buf") == want_buffer:
                return i
        raise RowsError(f"reply names no argument of field {reference}")
    m = re.fullmatch(r"(\d+)(st|nd|rd|th)", reference)
    if not m or not 0 < int(m.group(1)) <= len(arguments):
        raise RowsError(f"reply names no argument {reference!r}")
    index = int(m.group(1)) - 1
    if (arguments[index].kind == "buf") != want_buffer:
        raise RowsError(f"reply names an argument of the wrong kind: {reference!r}")
    return index


def parse_reply_item(token, arguments):
    simple = {"ret": "ret", "trim(ret)": "trimmed_ret", "D": "delimiter", "F": "end_marker"}
    if token in simple:
        return ReplyItem(simple[token])
    if token.startswith('"') and token.endswith('"') and len(token) >= 2:
        return ReplyItem("literal", literal=token[1:-1])
    for name, want_buffer in (("out", True), ("enc", True), ("num", False)):
        if (inside := call(token, name)) is not None:
            return ReplyItem(name, referenced(arguments, inside, want_buffer))
    if (inside := call(token, "piece")) is not None:
        reference, start, count = split_outside(inside, ",")
        return ReplyItem("piece", referenced(arguments, reference, True), start=int(start), count=int(count))
    raise RowsError(f"unknown reply item {token!r}")


def parse_row(columns):
    if len(columns) != 7:
        raise RowsError("a row has 7 columns: position | requests | export | DLL | arguments | log names | reply")
    position, requests, export, dll, argument_text, log_names, reply = columns
    argument_text, _, result_clause = argument_text.partition(";")
    result = {"": "number", "result number": "number", "result text": "text", "result void": "none"}.get(
        result_clause.strip())
    if result is None:
        raise RowsError(f"unknown result clause {result_clause!r}")
    argument_text = argument_text.strip()
    arguments = [] if argument_text == "none" else [parse_argument(i) for i in split_outside(argument_text, ",")]
    names = [n for n in split_outside(log_names, ",") if n]
    buffers = [a for a in arguments if a.kind == "buf"]
    if len(names) != len(buffers):
        raise RowsError("one log name per buf argument")
    for argument, name in zip(buffers, names):
        argument.log_name = name
    return Row(int(position), [r.strip() for r in requests.split(",")], export, dll, result, arguments,
               [parse_reply_item(t, arguments) for t in split_outside(reply, " ")])


def unquote(text):
    return text[1:-1] if len(text) >= 2 and text[0] == text[-1] == '"' else text


def read(path, name="", test_only=False):
    library = Library(name, test_only=test_only)
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            columns = [c.strip() for c in line.split("|")]
            try:
                if columns[0] == "library":
                    _, library.code, library.dll, prefix, title = columns
                    library.not_found_prefix, library.not_found_title = unquote(prefix), unquote(title)
                elif columns[0].startswith("masked"):
                    rest = line.split("|", 1)[1]
                    library.masked = [n.strip() for n in rest.split(",") if n.strip()]
                else:
                    library.rows.append(parse_row(columns))
            except (RowsError, ValueError) as error:
                raise SystemExit(f"{path}:{number}: {error}\n  {line}")
    return library


C_TYPES = {
    "buf": ("char*", "buf"),
    "int": ("std::int32_t", "int32"),
    "int*": ("std::int32_t*", "int32_ref"),
    "short": ("std::int16_t", "int16"),
    "short*": ("std::int16_t*", "int16_ref"),
}


def write_standin(rows_path, dll, output, omitted):
    library = read(rows_path)
    code = [f"// Generated from {rows_path} for {dll}.", '#include "recorder.hpp"', ""]
    served = set()
    for row in library.rows:
        if row.dll != dll or row.export in served or row.export in omitted:
            continue
        served.add(row.export)
        parameters = ", ".join(f"{C_TYPES[a.kind][0]} a{i}" for i, a in enumerate(row.arguments, 1))
        records = "".join(f"  call.{C_TYPES[a.kind][1]}(a{i});\n" for i, a in enumerate(row.arguments, 1))
        return_type, finish = {
            "number": ("std::int32_t", "return call.number();"),
            "text": ("const char*", "return call.text();"),
            "none": ("void", "call.finish();"),
        }[row.result]
        code.append(f"STANDIN_EXPORT {return_type} {row.export}({parameters}) {{\n"
                    f"  standin::Call call(\"{row.export}\");\n{records}  {finish}\n}}\n")
    write_if_changed(output, "\n".join(code))


def write_device_exports(rows_path, dll, output):
    """The exports of one DLL of a virtual device, each with its row's exact C type."""
    library = read(rows_path)
    code = [f"// Generated from {rows_path} for {dll}: included at the end of the device's source.", ""]
    served = set()
    modelled = []
    for row in library.rows:
        if row.dll != dll or row.export in served:
            continue
        served.add(row.export)
        parameters = ", ".join(f"{C_TYPES[a.kind][0]} a{i}" for i, a in enumerate(row.arguments, 1))
        arguments = ", ".join(f"a{i}" for i in range(1, len(row.arguments) + 1))
        return_type = {"number": "std::int32_t", "text": "const char*", "none": "void"}[row.result]
        code.append(f"VIRTUAL_EXPORT {return_type} {row.export}({parameters}) {{\n"
                    f"  return virtual_device::serve<{return_type}, \"{row.export}\">({arguments});\n}}\n")
        types = "".join(f", {C_TYPES[a.kind][0]}" for a in row.arguments)
        modelled.append(f"      {{\"{row.export}\", virtual_device::models<\"{row.export}\"{types}>()}},")
    # Which exports the device models, for the function reference's
    # recorded examples: 1 for a modelled export, 0 otherwise.
    code.append("VIRTUAL_EXPORT std::int32_t VirtualDeviceModels(const char* name) {\n"
                "  static constexpr std::pair<std::string_view, bool> kExports[] = {\n" + "\n".join(modelled) + "\n  };\n"
                "  for (const auto& [export_name, is_modelled] : kExports) {\n"
                "    if (name != nullptr && export_name == name) {\n"
                "      return is_modelled ? 1 : 0;\n"
                "    }\n"
                "  }\n"
                "  return 0;\n"
                "}\n")
    write_if_changed(output, "\n".join(code))


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_cases(output, entries):
    out = ['// Generated from the rows files by rows.py.', '#include "row_cases.hpp"', "",
           "namespace row_cases {", "", "const std::vector<Library>& libraries() {",
           "  static const std::vector<Library> all = {"]
    for entry in entries:
        name, _, rest = entry.partition("=")
        path, _, flag = rest.partition(":")
        library = read(path, name, flag == "test-only")
        masked = ", ".join(c_string(m) for m in library.masked)
        out.append(f"      {{{c_string(name)}, {c_string(library.code)}, {c_string(library.dll)}, "
                   f"{c_string(library.not_found_prefix)}, {c_string(library.not_found_title)}, "
                   f"{{{masked}}}, {'true' if library.test_only else 'false'}, {{")
        for row in library.rows:
            requests = ", ".join(c_string(r) for r in row.requests)
            arguments = ", ".join(
                f"{{Kind::{C_TYPES[a.kind][1]}, Source::{a.source}, {a.field}, {a.param}, {a.room}, "
                f"{c_string(a.log_name)}}}" for a in row.arguments)
            reply = ", ".join(
                f"{{Item::{r.item}, {r.argument}, {c_string(r.literal)}, {r.start}, {r.count}}}" for r in row.reply)
            out.append(f"          {{{row.position}, {{{requests}}}, {c_string(row.export)}, {c_string(row.dll)}, "
                       f"Result::{row.result}, {{{arguments}}}, {{{reply}}}}},")
        out.append("      }},")
    out += ["  };", "  return all;", "}", "", "}  // namespace row_cases", ""]
    write_if_changed(output, "\n".join(out))


def read_protocol(path):
    """The field delimiter and end marker as the bridge's protocol header defines them."""
    with open(path, encoding="utf-8") as header:
        text = header.read()
    found = [re.search(name + r'\s*=\s*"([^"]*)"', text) for name in ("kFieldDelimiter", "kEndMarker")]
    if not all(found):
        raise SystemExit(f"{path}: kFieldDelimiter and kEndMarker expected")
    return [m.group(1) for m in found]


def seed_value(argument):
    """A field value of the kind the argument reads."""
    return {"field_number": "12.5", "field_left": "SEVENXY", "field_trimmed": "  trimmed  "}.get(
        argument.source, f"text of field {argument.field}")


def dictionary_entry(text):
    return '"' + "".join(c if c.isalnum() or c in " _<>@#.-" else f"\\x{ord(c):02X}" for c in text) + '"'


def write_fuzz(seed_folder, dictionary, settings_bytes, protocol, rows_paths):
    delimiter, end = read_protocol(protocol)
    os.makedirs(seed_folder, exist_ok=True)
    settings = bytes(int(settings_bytes))
    words = [delimiter, end]

    def seed(name, fields):
        path = os.path.join(seed_folder, re.sub(r"[^A-Za-z0-9_.-]", "_", name))
        request = settings + (delimiter.join(fields) + end).encode("utf-8")
        try:
            with open(path, "rb") as existing:
                if existing.read() == request:
                    return
        except FileNotFoundError:
            pass
        with open(path, "wb") as out:
            out.write(request)

    seed("version", ["999"])
    seed("997", ["997"])
    seed("unserved-code", ["55", "Anything", "x"])
    for path in rows_paths:
        library = read(path)
        words.append(library.code)
        seed(f"{library.code}-unknown-name", [library.code, "No_Such_Function", "x"])
        for row in library.rows:
            last = max([2] + [a.field for a in row.arguments])
            fields = [library.code, ""] + [f"field {n}" for n in range(3, last + 1)]
            for argument in row.arguments:
                if argument.field:
                    fields[argument.field - 1] = seed_value(argument)
            for request in row.requests:
                words.append(request)
                fields[1] = request
                seed(f"{library.code}-{row.position}-{request}", fields)
    unique = list(dict.fromkeys(words))
    write_if_changed(dictionary, "".join(f"{dictionary_entry(w)}\n" for w in unique))


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as existing:
            if existing.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def main(argv):
    if len(argv) >= 2 and argv[0] == "dlls":
        dlls = []
        for row in read(argv[1]).rows:
            if row.dll not in dlls:
                dlls.append(row.dll)
        print(";".join(dlls), end="")
    elif len(argv) >= 4 and argv[0] == "standin":
        write_standin(argv[1], argv[2], argv[3], set(argv[4:]))
    elif len(argv) == 4 and argv[0] == "device":
        write_device_exports(argv[1], argv[2], argv[3])
    elif len(argv) >= 3 and argv[0] == "cases":
        write_cases(argv[1], argv[2:])
    elif len(argv) >= 6 and argv[0] == "fuzz":
        write_fuzz(argv[1], argv[2], argv[3], argv[4], argv[5:])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
