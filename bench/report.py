#!/usr/bin/env python3
"""Prints each benchmark figure beside its floor and its goal.

  report.py <native.json> <native-timing.json> [<wine-timing.json>]

The JSON files are Google Benchmark's output and the timing loop's. Google
Benchmark's figures are the calling thread's processor time, the timing
loop's are wall-clock time (under Wine, part of the work may be done by
another process); both are the least over the repetitions or batches, the
figure least disturbed on a busy machine. A figure and its floor are always
measured alike.
"""

import json
import re
import sys


def load(path, clock):
    """name -> {"time": least `clock` time in ns, "counters": {...}}"""
    units = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    figures = {}
    with open(path) as file:
        for run in json.load(file)["benchmarks"]:
            if run.get("run_type", "iteration") != "iteration":
                continue
            name = re.sub(r"(/min_time:[0-9.]+)?(/repeats:\d+)?$", "", run.get("run_name", run["name"]))
            time = run[clock] * units[run["time_unit"]]
            entry = figures.setdefault(name, {"time": time, "counters": {}})
            entry["time"] = min(entry["time"], time)
            for key, value in run.items():
                if key in ("peak_heap", "peak_heap_per_document_byte", "stack_bytes"):
                    entry["counters"][key] = value
    return figures


def verdict(ok):
    return "met" if ok else "NOT MET"


def main(argv):
    native = load(argv[0], "cpu_time")
    timing = load(argv[1], "real_time")
    wine = load(argv[2], "real_time") if len(argv) > 2 else None
    lines = []

    def line(goal, figure, floor, judged):
        lines.append(f"{goal:<40} {figure:<30} {floor:<34} {judged}")

    t = lambda name: native[name]["time"]
    c = lambda name, key: native[name]["counters"][key]
    line("goal", "figure", "floor", "target")

    def small_request():
        ratio = t("small/bridge") / t("small/floor")
        line("1 small request, native", f"{t('small/bridge'):.0f} ns",
             f"{t('small/floor'):.0f} ns  ({ratio:.2f}x)", f"<= 1.10x floor: {verdict(ratio <= 1.10)}")

    def under_wine():
        w = wine["timing/small/bridge"]["time"]
        wf = wine["timing/small/floor_reading_setting"]["time"]
        line("2 small request, Wine", f"{w:.0f} ns", f"reading a setting {wf:.0f} ns  ({w / wf:.2f}x)",
             f"<= 1.15x floor: {verdict(w / wf <= 1.15)}")
        n = timing["timing/small/bridge"]["time"]
        line("  against native", "", f"native {n:.0f} ns  ({w / n:.2f}x)", "")
        ws = wine["timing/setting"]["time"]
        ns = timing["timing/setting"]["time"]
        line("  of which reading a setting", f"{ws:.0f} ns", f"native {ns:.0f} ns", "")
        line("  without it", f"{w - ws:.0f} ns", f"native {n - ns:.0f} ns  ({(w - ws) / (n - ns):.2f}x)", "")
        wf = wine["timing/small/floor"]["time"]
        nf = timing["timing/small/floor"]["time"]
        line("  its floor, Wine / native", f"{wf:.0f} ns / {nf:.0f} ns", f"({wf / nf:.2f}x)", "")

    def sale():
        megabyte = 1 << 20
        ratio = t("sale/bridge/16") / t("sale/copy/16")
        line("3 sale 16 MB, native", f"{t('sale/bridge/16') / 1e6:.2f} ms",
             f"copying the request {t('sale/copy/16') / 1e6:.2f} ms  ({ratio:.2f}x)",
             f"<= 4x copy: {verdict(ratio <= 4)}")
        for size in (1, 16):
            bridge = size * megabyte / t(f"sale/bridge/{size}")
            floor = size * megabyte / t(f"sale/floor/{size}")
            line(f"  sale {size} MB, throughput", f"{bridge:.2f} GB/s", f"base64 round trip {floor:.2f} GB/s",
                 f">= 1 GB/s: {verdict(bridge >= 1.0)}")
            fresh = t(f"sale/fresh_block/{size}")
            line("    in a fresh block each time", f"{fresh / 1e6:.2f} ms",
                 f"kept block {t(f'sale/bridge/{size}') / 1e6:.2f} ms", "")
        growth = t("sale/bridge/16") / t("sale/bridge/1")
        line("  16 MB against 1 MB", f"{growth:.1f}x", f"base64 round trip {t('sale/floor/16') / t('sale/floor/1'):.1f}x",
             "")
        line("", "", f"copying the request {t('sale/copy/16') / t('sale/copy/1'):.1f}x", "")
        for size in (1, 16):
            peak = c(f"sale/bridge/{size}", "peak_heap_per_document_byte")
            least = c(f"sale/floor/{size}", "peak_heap_per_document_byte")
            line(f"  peak heap, sale {size} MB", f"{peak:.2f}x document",
                 f"export's buffers {least:.2f}x", f"<= 2x document: {verdict(peak <= 2.0)}")

    def sale_under_wine():
        w = wine["timing/sale/bridge/1"]["time"]
        wc = wine["timing/sale/copy/1"]["time"]
        line("4 sale 1 MB, Wine", f"{w / 1e6:.3f} ms", f"copying the request {wc / 1e6:.3f} ms  ({w / wc:.2f}x)",
             f"<= 8x copy: {verdict(w / wc <= 8)}")
        n = timing["timing/sale/bridge/1"]["time"]
        nc = timing["timing/sale/copy/1"]["time"]
        line("  the same natively", f"{n / 1e6:.3f} ms", f"copying the request {nc / 1e6:.3f} ms  ({n / nc:.2f}x)", "")
        wfresh = wine["timing/sale/fresh_block/1"]["time"]
        nfresh = timing["timing/sale/fresh_block/1"]["time"]
        line("  in a fresh block, Wine / native", f"{wfresh / 1e6:.3f} ms / {nfresh / 1e6:.3f} ms",
             f"kept block {w / 1e6:.3f} ms / {n / 1e6:.3f} ms", "")

    def finding_rows():
        first, last = t("row/find/last:0"), t("row/find/last:1")
        line("5 finding the first / last Epson row", f"{first:.0f} ns / {last:.0f} ns", f"({last / first:.2f}x)",
             "the same")
        first, last = t("row/call/last:0"), t("row/call/last:1")
        line("  calling the first / last Epson row", f"{first:.0f} ns / {last:.0f} ns", f"({last / first:.2f}x)",
             "the same")

    def reply_room():
        for request in ("small", "unserved"):
            small = c(f"outlen/{request}/256", "peak_heap")
            large = c(f"outlen/{request}/1048576", "peak_heap")
            line(f"6 peak heap, {request}, outLen 256 / 1 MB", f"{small:.0f} B / {large:.0f} B", "",
                 f"independent of outLen: {verdict(small == large)}")

    def stack_budget():
        budget = 16 * 1024
        paths = sorted(name for name in native if name.startswith("stack/"))
        if not paths:
            raise KeyError("stack")
        for name in paths:
            used = c(name, "stack_bytes")
            line(f"7 stack, {name[len('stack/'):]}", f"{used:.0f} B", "",
                 f"<= {budget} B: {verdict(used <= budget)}")

    def isolated(name, figures):
        small = figures["timing/isolated/small"]["time"]
        bare = figures["timing/channel/small"]["time"]
        line(f"8 small request in a host, {name}", f"{small / 1e3:.1f} us",
             f"bare round trip {bare / 1e3:.1f} us  ({small / bare:.2f}x)", f"<= 1.5x: {verdict(small / bare <= 1.5)}")
        sale = figures["timing/isolated/sale/1"]["time"]
        bare = figures["timing/channel/1_mib_each_way"]["time"]
        line(f"  sale 1 MB in a host, {name}", f"{sale / 1e6:.3f} ms",
             f"bare 1 MiB each way {bare / 1e6:.3f} ms  ({sale / bare:.2f}x)", f"<= 2x: {verdict(sale / bare <= 2)}")
        least = figures["timing/isolated/host_start"]["time"]
        most = figures["timing/isolated/host_start_most"]["time"]
        line(f"  host start (first call), {name}", f"{least / 1e6:.1f} ms", f"at most {most / 1e6:.1f} ms of 5",
             "reported")

    def isolated_native():
        isolated("native", timing)

    def isolated_under_wine():
        isolated("Wine", wine)

    # A figure left out of the run (--benchmark_filter) leaves its lines out.
    sections = [small_request, under_wine, sale, sale_under_wine, finding_rows, reply_room, stack_budget,
                isolated_native, isolated_under_wine]
    if not wine:
        sections = [section for section in sections
                    if section not in (under_wine, sale_under_wine, isolated_under_wine)]
    for section in sections:
        try:
            section()
        except KeyError:
            pass

    print("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1:])
