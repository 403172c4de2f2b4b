#!/usr/bin/env python3
"""Makes the release package of a build with cpack and checks it as a
customer and a technician would:

    check_package.py <cpack> <build folder> <linux|windows> <objcopy> <addr2line> <objdump> <nm>

- it holds the files an integrator and a technician need;
- SHA256SUMS lists every other file, and each sum verifies;
- every relative link of its Markdown texts resolves inside the package;
- the texts for integrators and technicians mention no source-tree file,
  build folder or maintainers' page;
- each binary is stripped and carries a GNU debuglink whose CRC is that of
  the debug file kept beside the build;
- addr2line, given the debug file and the address of ExecInClientDLL as the
  stripped library has it, names that function and its source line.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def make_package(cpack, build, work):
    run(cpack, "--config", os.path.join(build, "CPackConfig.cmake"), "-B", work)
    archives = [name for name in os.listdir(work) if name.endswith((".zip", ".tar.gz"))]
    if len(archives) != 1:
        sys.exit(f"cpack made {archives}, not one package")
    return os.path.join(work, archives[0])


def unpack(archive, into):
    if archive.endswith(".zip"):
        with zipfile.ZipFile(archive) as package:
            package.extractall(into)
    else:
        with tarfile.open(archive) as package:
            package.extractall(into, filter="data") if hasattr(tarfile, "data_filter") else package.extractall(into)
    tops = os.listdir(into)
    stem = os.path.basename(archive).removesuffix(".zip").removesuffix(".tar.gz")
    if tops != [stem]:
        fail(f"the package's top folder is {tops}, not [{stem!r}]")
    return os.path.join(into, stem)


def package_files(top):
    found = []
    for folder, _, names in os.walk(top):
        found += [os.path.relpath(os.path.join(folder, name), top).replace(os.sep, "/") for name in names]
    return sorted(found)


def check_contents(top, files, platform):
    library, call = ("orvelapi.dll", "orvelapi-call.exe") if platform == "windows" else ("liborvelapi.so", "orvelapi-call")
    hosts = ["orvelapi-host64.exe", "orvelapi-host32.exe"] if platform == "windows" else ["orvelapi-host"]
    needed = [library, call, *hosts, "virtual/dllsat.dll", "virtual/MP2064.DLL", "include/orvelapi.h", "README.md",
              "INSTALL.txt", "SHA256SUMS", "docs/integrating.md", "docs/technician.md", "docs/virtual-devices.md",
              "docs/reference/index.md", "bindings/c/orvelapi_client.h", "bindings/c/orvelapi_client.c",
              "bindings/csharp/Orvelapi.cs", "bindings/pascal/Orvelapi.pas", "bindings/python/orvelapi.py",
              "examples/sat_and_receipt.c", "examples/SatAndReceipt.cs", "examples/sat_and_receipt.dpr",
              "examples/sat_and_receipt.py"]
    for name in needed:
        if name not in files:
            fail(f"the package lacks {name}")
    for name in files:
        if name.endswith((".lib", ".a", ".debug")):
            fail(f"the package holds {name}, which is for the build only")


def check_sums(top, files):
    listed = {}
    with open(os.path.join(top, "SHA256SUMS"), encoding="ascii") as sums:
        for line in sums:
            match = re.fullmatch(r"([0-9a-f]{64})  (.+)\n", line)
            if not match:
                fail(f"SHA256SUMS has a line sha256sum -c cannot read: {line!r}")
                continue
            listed[match.group(2)] = match.group(1)
    for name in files:
        if name == "SHA256SUMS":
            continue
        if name not in listed:
            fail(f"SHA256SUMS does not list {name}")
            continue
        with open(os.path.join(top, name), "rb") as file:
            if hashlib.sha256(file.read()).hexdigest() != listed[name]:
                fail(f"the SHA-256 of {name} differs from SHA256SUMS")
    for name in listed:
        if name not in files:
            fail(f"SHA256SUMS lists {name}, which the package lacks")
    if shutil.which("sha256sum"):
        checked = subprocess.run(["sha256sum", "--check", "--strict", "--quiet", "SHA256SUMS"], cwd=top,
                                 capture_output=True, text=True)
        if checked.returncode != 0:
            fail("sha256sum --check SHA256SUMS failed: " + checked.stdout + checked.stderr)


LINK = re.compile(r"\]\(([^)\s]+)\)")
# What the shipped texts must not send a reader to: the source tree, the
# build folders, the maintainers' pages and their commands.
FOREIGN = re.compile(r"make\.sh|\bsrc/|\bbuild/|maintaining\.md|performance\.md|\bmake (demo|test|package|bench|fuzz)\b"
                     r"|scripts/|\btests/|\brows/")


def check_texts(top, files):
    for name in files:
        if not name.endswith((".md", ".txt")):
            continue
        with open(os.path.join(top, name), encoding="utf-8") as file:
            text = file.read()
        for target in LINK.findall(text):
            if re.match(r"[a-z]+:", target) or target.startswith("#"):
                continue
            path = os.path.normpath(os.path.join(os.path.dirname(name), target.split("#", 1)[0]))
            if path.startswith("..") or not os.path.exists(os.path.join(top, path)):
                fail(f"{name} links to {target}, which is not in the package")
        for number, line in enumerate(text.splitlines(), 1):
            found = FOREIGN.search(line)
            if found:
                fail(f"{name}:{number} sends the reader to {found.group(0)!r}: {line.strip()}")


def sections(objdump, path):
    return set(re.findall(r"^\s*\d+\s+(\S+)", run(objdump, "-h", path), re.MULTILINE))


def check_binaries(top, files, build, platform, objcopy, objdump):
    binaries = [name for name in files
                if name.endswith((".dll", ".DLL", ".exe", ".so")) or name in ("orvelapi-call", "orvelapi-host")]
    for name in binaries:
        path = os.path.join(top, name)
        held = sections(objdump, path)
        if any(section.startswith(".debug_") for section in held):
            fail(f"{name} is not stripped: it holds debug sections")
        if ".gnu_debuglink" not in held:
            fail(f"{name} carries no .gnu_debuglink")
            continue
        with tempfile.TemporaryDirectory() as work:
            copy = os.path.join(work, "binary")
            shutil.copy(path, copy)
            link = os.path.join(work, "link")
            run(objcopy, "--dump-section", f".gnu_debuglink={link}", copy)
            with open(link, "rb") as file:
                data = file.read()
        debug_name = data.split(b"\0", 1)[0].decode()
        crc = int.from_bytes(data[-4:], "little")
        # The build keeps the library and orvelapi-call at its top and the
        # virtual devices in virtual/, as the package does.
        debug_path = os.path.join(build, os.path.dirname(name), debug_name)
        if not os.path.isfile(debug_path):
            fail(f"{name} links to {debug_name}, which is not beside the build ({debug_path})")
            continue
        with open(debug_path, "rb") as file:
            if zlib.crc32(file.read()) != crc:
                fail(f"{debug_path} is not the debug file of the packaged {name} (CRC differs)")


def check_addr2line(top, build, platform, objdump, nm, addr2line):
    if platform == "windows":
        library = "orvelapi.dll"
        headers = run(objdump, "-p", os.path.join(top, library))
        image_base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", headers, re.MULTILINE).group(1), 16)
        # The one export: "[   0] +base[   1] 2af0 Export RVA" in the address
        # table, and its name in the name table.
        rva = re.search(r"\+base\[\s*1\]\s+([0-9a-fA-F]+)\s+Export RVA", headers)
        if not rva or not re.search(r"\]\s+ExecInClientDLL$", headers, re.MULTILINE):
            fail("the export table of orvelapi.dll does not list ExecInClientDLL")
            return
        # A crash log gives orvelapi.dll+<offset from the module>: add the ImageBase.
        address = image_base + int(rva.group(1), 16)
    else:
        library = "liborvelapi.so"
        symbols = run(nm, "-D", "--defined-only", os.path.join(top, library))
        found = re.search(r"^([0-9a-f]+) T ExecInClientDLL$", symbols, re.MULTILINE)
        if not found:
            fail("liborvelapi.so does not export ExecInClientDLL")
            return
        address = int(found.group(1), 16)
    answer = run(addr2line, "-f", "-C", "-e", os.path.join(build, library + ".debug"), hex(address)).splitlines()
    print(f"addr2line -f -C -e {library}.debug {hex(address)}: {answer}")
    if len(answer) != 2 or answer[0] != "ExecInClientDLL" or not re.search(r"export\.cpp:\d+", answer[1]):
        fail(f"addr2line does not name ExecInClientDLL and its line at {hex(address)}: {answer}")


def main():
    cpack, build, platform, objcopy, addr2line, objdump, nm = sys.argv[1:8]
    with tempfile.TemporaryDirectory() as work:
        archive = make_package(cpack, build, os.path.join(work, "made"))
        print(f"package {os.path.basename(archive)}, {os.path.getsize(archive)} bytes")
        top = unpack(archive, os.path.join(work, "unpacked"))
        files = package_files(top)
        check_contents(top, files, platform)
        check_sums(top, files)
        check_texts(top, files)
        check_binaries(top, files, build, platform, objcopy, objdump)
        check_addr2line(top, build, platform, objdump, nm, addr2line)
    print(f"{len(failures)} problems" if failures else "the package is complete, verifies and resolves")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
