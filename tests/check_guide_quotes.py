#!/usr/bin/env python3
"""Fails unless every code block that the integrator's guide quotes from a
sample client ("From the C sample:", "as the C sample does:") stands in that
sample, line by line, so the guide cannot drift from the tested samples.

    check_guide_quotes.py <guide> <C sample> <Python sample>
"""
import re
import sys


def main():
    guide_path, c_path, python_path = sys.argv[1:4]
    samples = {"C": open(c_path, encoding="utf-8").read(), "Python": open(python_path, encoding="utf-8").read()}
    sample_lines = {name: {line.strip() for line in text.splitlines()} for name, text in samples.items()}
    lines = open(guide_path, encoding="utf-8").read().splitlines()
    quoted = 0
    faults = []
    for i, line in enumerate(lines):
        match = re.search(r"the (C|Python) sample( does)?:$", line, re.IGNORECASE)
        fence = i + 2  # after a blank line
        if not match or fence >= len(lines) or not lines[fence].startswith("```"):
            continue
        name = match.group(1) if match.group(1) == "C" else "Python"
        quoted += 1
        for number in range(fence + 1, len(lines)):
            if lines[number].startswith("```"):
                break
            text = lines[number].strip()
            if text and text not in sample_lines[name]:
                faults.append(f"{guide_path}:{number + 1}: not in the {name} sample: {text}")
    if quoted == 0:
        faults.append(f"{guide_path}: quotes no sample")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
