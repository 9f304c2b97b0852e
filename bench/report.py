#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the benchmarks' JSON results into the tables and plots of docs/performance.md.

Usage: report.py RESULTS_DIR

Reads RESULTS_DIR/*.json (Google Benchmark output with repetitions; init.json from init_bench) and
opens.txt, writes RESULTS_DIR/summary.md with medians and same-run ratios, RESULTS_DIR/*.dat and,
through gnuplot, RESULTS_DIR/*.png. Every figure is the median over the repetitions of one run;
rows of the same name from two files are kept apart (the second file's get its name as a prefix),
never pooled. Nothing here judges a time.
"""
import json
import pathlib
import re
import shutil
import statistics
import subprocess
import sys

results = pathlib.Path(sys.argv[1])


def load():
    """name -> {'cpu': [...], 'real': [...], counters...: [...]} over the repetitions."""
    runs = {}
    context = {}
    owner = {}
    for path in sorted(results.glob("*.json")):
        data = json.loads(path.read_text())
        if "benchmarks" not in data:
            continue
        context[path.stem] = data.get("context", {})
        for b in data.get("benchmarks", []):
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            name = re.sub(r"/iterations:\d+", "", re.sub(r"/real_time$", "", b["run_name"]))
            # The USB path's second run (usbhid with HID_QUIRK_ALWAYS_POLL) keeps its own names.
            if path.stem == "kernel-usb-quirk":
                name = "Quirk/" + name
            # The same name from another file is another measurement: never pooled.
            if owner.setdefault(name, path.stem) != path.stem:
                name = f"{path.stem}:{name}"
            entry = runs.setdefault(name, {})
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            entry.setdefault("cpu", []).append(b["cpu_time"] * scale)
            entry.setdefault("real", []).append(b["real_time"] * scale)
            for key, value in b.items():
                if isinstance(value, (int, float)) and key not in (
                    "cpu_time", "real_time", "iterations", "repetitions", "repetition_index",
                    "threads", "family_index", "per_family_instance_index"):
                    entry.setdefault(key, []).append(value)
    return runs, context


runs, context = load()


def med(name, key="cpu"):
    values = runs.get(name, {}).get(key)
    return statistics.median(values) if values else None


def reps(name):
    return len(runs.get(name, {}).get("cpu", []))


def fmt(value, digits=0):
    if value is None:
        return "–"
    return f"{value:,.{digits}f}"


def slope(points):
    """Least-squares slope and intercept of (x, y) points."""
    n = len(points)
    if n < 2:
        return None, None
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    sxy = sum((x - mx) * (y - my) for x, y in points)
    b = sxy / sxx
    return b, my - b * mx


out = []
plots = []


def section(title):
    out.append(f"\n### {title}\n")


# --- Library overhead over the zero-latency bus -------------------------------------------------
ORDER = ["LocateDevice", "QueryVersion", "QueryDeviceId", "QueryAuxByte", "ReadByte", "WriteByte",
         "ReadBytes16", "WriteBytes16", "SetWritePassword", "SetReadPassword", "ResetDevice",
         "ReadBlock16", "WriteBlock16", "ReadRange16", "WriteText16"]
ops = [o for o in ORDER if f"Overhead/{o}/library" in runs]
bias = 0.0
if ops:
    # The replay's own dispatch, per seam call: QueryVersion replayed against the same calls
    # written out by hand.
    seam_qv, direct_qv = med("Overhead/QueryVersion/seam"), med("Overhead/QueryVersion/direct")
    calls_qv = med("Overhead/QueryVersion/seam", "seam_calls")
    bias = (seam_qv - direct_qv) / calls_qv if seam_qv and direct_qv and calls_qv else 0.0
    section("Library overhead per public operation (zero-latency bus, CPU time)")
    out.append("| Operation | Commands | Seam calls | Library (ns) | Seam calls alone (ns) | "
               "Added (ns) | Added per command (ns) |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    worst = (None, -1.0)
    for op in ops:
        lib = med(f"Overhead/{op}/library")
        calls = med(f"Overhead/{op}/seam", "seam_calls") or 0
        seam = med(f"Overhead/{op}/seam")
        seam = seam - bias * calls if seam is not None else None
        commands = med(f"Overhead/{op}/library", "commands") or 0
        added = lib - seam if lib is not None and seam is not None else None
        per = added / commands if added is not None and commands else None
        if added is not None and added > worst[1]:
            worst = (op, added)
        out.append(f"| {op} | {commands:.0f} | {calls:.0f} | {fmt(lib)} | {fmt(seam)} | "
                   f"{fmt(added)} | {fmt(per)} |")
    sel = med("Overhead/BackendSelection/native")
    out.append("")
    out.append(f"\"Seam calls alone\" is the replay of the operation's recorded seam calls less "
               f"the replay's own dispatch, {bias:.2f} ns per call (QueryVersion replayed: "
               f"{fmt(seam_qv)} ns; the same ten calls written out: {fmt(direct_qv)} ns).")
    out.append(f"Every C entry point also makes its backend object: {fmt(sel)} ns. Largest "
               f"added cost: {worst[0]}, {fmt(worst[1])} ns; with the backend object "
               f"{fmt(worst[1] + (sel or 0))} ns.")

# --- Lock ---------------------------------------------------------------------------------------
if "Lock/TakeRelease/uncontended" in runs:
    section('The device lock (wall time)')
    out.append("| Case | Median (µs) | Repetitions |")
    out.append("|---|---:|---:|")
    for case, label in [("uncontended", "one take-and-release, alone"),
                        ("contended_busy", "another process taking it back to back"),
                        ("contended_commands",
                         "another process holding it 1 ms, then 1 ms free, over and over")]:
        name = f"Lock/TakeRelease/{case}"
        out.append(f"| {label} | {fmt(med(name, 'real') / 1e3 if med(name, 'real') else None, 1)} "
                   f"| {reps(name)} |")
    nolock = med("Lock/QueryVersion/no_lock", "real")
    withlock = med("Lock/QueryVersion/system_lock", "real")
    if nolock and withlock:
        out.append("")
        out.append(f"QueryVersion over the zero-latency bus: {fmt(nolock / 1e3, 2)} µs with a "
                   f"no-op lock, {fmt(withlock / 1e3, 2)} µs with the system lock "
                   f"({withlock / nolock:.0f}× in the same run): the lock is most of what an "
                   f"operation costs before the bus.")

# --- Growth with interfaces (virtual) -----------------------------------------------------------
def growth_table(prefix, title, key, unit_scale, unit, plot_name, series):
    names = {}
    for label, base in series:
        pts = []
        for n in runs:
            m = re.match(re.escape(base) + r"/(\d+)$", n)
            if m:
                v = med(n, key)
                if v is not None and base.endswith("/seam"):
                    v -= bias * (med(n, "seam_calls") or 0)
                if v is not None:
                    pts.append((int(m.group(1)), v / unit_scale))
        names[label] = sorted(pts)
    series = [(label, base) for label, base in series if names[label]]
    if not series:
        return
    section(title)
    xs = sorted({x for pts in names.values() for x, _ in pts})
    out.append("| Interfaces | " + " | ".join(f"{l} ({unit})" for l, _ in series) + " |")
    out.append("|---:|" + "---:|" * len(series))
    for x in xs:
        row = [fmt(dict(names[l]).get(x), 2 if unit != "ns" else 0) for l, _ in series]
        out.append(f"| {x} | " + " | ".join(row) + " |")
    out.append("")
    for label, _ in series:
        b, a = slope(names[label])
        if b is not None:
            out.append(f"- {label}: slope {fmt(b, 3 if unit != 'ns' else 1)} {unit} per interface, "
                       f"intercept {fmt(a, 2 if unit != 'ns' else 0)} {unit}.")
    dat = results / f"{plot_name}.dat"
    with dat.open("w") as f:
        f.write("# interfaces " + " ".join(l.replace(" ", "_") for l, _ in series) + "\n")
        for x in xs:
            f.write(f"{x} " + " ".join(str(dict(names[l]).get(x, "NaN")) for l, _ in series)
                    + "\n")
    plots.append((plot_name, title, "HID interfaces present", f"median time ({unit})",
                  [l for l, _ in series], False))


growth_table("Growth", "Search cost against interfaces present (zero-latency bus, CPU time)",
             "cpu", 1, "ns", "growth-virtual",
             [("LocateDevice", "Growth/LocateDevice/library"),
              ("LocateDevice, its seam calls alone", "Growth/LocateDevice/seam"),
              ("empty-path QueryVersion", "Growth/EmptyPathQuery/library"),
              ("empty-path QueryVersion, its seam calls alone", "Growth/EmptyPathQuery/seam")])

# --- Bytes moved --------------------------------------------------------------------------------
moves = ["ReadBlock", "ReadBytes", "WriteBlock", "WriteBytes"]
if any(f"Bytes/{m}/16" in runs for m in moves):
    section("Block against single-byte transfers (zero-latency bus, CPU time)")
    sizes = sorted({int(n.rsplit("/", 1)[1]) for n in runs if n.startswith("Bytes/")})
    out.append("| Bytes | " + " | ".join(f"{m} commands" for m in moves) + " | "
               + " | ".join(f"{m} (µs)" for m in moves) + " |")
    out.append("|---:|" + "---:|" * (2 * len(moves)))
    with (results / "bytes-virtual.dat").open("w") as f:
        f.write("# bytes " + " ".join(f"{m}_us {m}_commands" for m in moves) + "\n")
        for size in sizes:
            cmds = [med(f"Bytes/{m}/{size}", "commands") for m in moves]
            times = [med(f"Bytes/{m}/{size}") for m in moves]
            out.append(f"| {size} | " + " | ".join(fmt(c) for c in cmds) + " | "
                       + " | ".join(fmt(t / 1e3 if t else None, 2) for t in times) + " |")
            f.write(f"{size} " + " ".join(f"{(t or 0) / 1e3} {c or 0}" for t, c in zip(times, cmds))
                    + "\n")
    out.append("")
    for m in moves:
        cpb = med(f"Bytes/{m}/{sizes[-1]}", "commands_per_byte")
        out.append(f"- {m}: {fmt(cpb, 4)} commands per byte at {sizes[-1]} bytes.")
    for a, b in [("ReadBytes", "ReadBlock"), ("WriteBytes", "WriteBlock")]:
        ta, tb = med(f"Bytes/{a}/{sizes[-1]}"), med(f"Bytes/{b}/{sizes[-1]}")
        if ta and tb:
            out.append(f"- {a} / {b} at {sizes[-1]} bytes: {ta / tb:.1f}× the time (same run).")
    plots.append(("bytes-virtual",
                  "Commands sent against bytes moved (ReadBytes and WriteBytes share one line)",
                  "bytes moved",
                  "commands sent", moves, True))

# --- Kernel path (guest) ------------------------------------------------------------------------
if any(n.startswith("Kernel/") for n in runs):
    section("Real kernel path in the QEMU guest (uhid token-emulator, wall time)")
    out.append("Paired runs: each pair runs both ways back to back (alternating which goes "
               "first); the ratio is the median of the per-pair ratios, taken again as the median "
               "over the repetitions.")
    out.append("")
    out.append("| Comparison | Ours (µs) | Theirs (µs) | Ratio | Pairs × repetitions |")
    out.append("|---|---:|---:|---:|---:|")
    for n in sorted(runs):
        if n.startswith("Kernel/Paired/"):
            pairs = runs[n].get("pairs", [])
            out.append(f"| {n.removeprefix('Kernel/Paired/')} | {fmt(med(n, 'ours_us'))} | "
                       f"{fmt(med(n, 'theirs_us'))} | {fmt(med(n, 'ratio'), 3)} | "
                       f"{fmt(statistics.median(pairs)) if pairs else '–'} × {reps(n)} |")
    out.append("")
    out.append("| Single | Median (µs) | Repetitions |")
    out.append("|---|---:|---:|")
    for n in sorted(runs):
        if n.startswith("Kernel/RawCommand/") or n.startswith("Kernel/Initialisation/"):
            out.append(f"| {n.removeprefix('Kernel/')} | {fmt(med(n, 'real') / 1e3, 0)} | "
                       f"{reps(n)} |")
    growth_table("Kernel", "Search cost against interfaces present (QEMU guest, wall time)",
                 "real", 1e6, "ms", "growth-kernel",
                 [("LocateDevice", "Kernel/LocateDevice"),
                  ("empty-path QueryVersion", "Kernel/EmptyPathQuery"),
                  ("hidapi hid_enumerate", "Kernel/HidapiEnumerate")])

# --- USB path (guest) ---------------------------------------------------------------------------
if any(n.startswith("Usb/") for n in runs):
    section("USB path in the QEMU guest (token-emulator --usbip through usbhid, wall time)")
    out.append("usbhid as it loads by default, and with quirks=0x3689:0x8762:0x400 "
               "(HID_QUIRK_ALWAYS_POLL); medians over the repetitions, in ms.")
    out.append("")
    out.append("| Measurement | Default (ms) | With the quirk (ms) | Default ÷ quirk |")
    out.append("|---|---:|---:|---:|")

    def usb_row(label, name, key, scale):
        plain, quirk = med(name, key), med("Quirk/" + name, key)
        plain = plain / scale if plain is not None else None
        quirk = quirk / scale if quirk is not None else None
        ratio = plain / quirk if plain and quirk else None
        out.append(f"| {label} | {fmt(plain, 1)} | {fmt(quirk, 1)} | {fmt(ratio, 1)} |")

    for n in sorted(runs):
        if n.startswith("Usb/Paired/"):
            usb_row(n.removeprefix("Usb/Paired/") + " (ours)", n, "ours_us", 1e3)
            usb_row(n.removeprefix("Usb/Paired/") + " (theirs)", n, "theirs_us", 1e3)
        elif n.startswith("Usb/") or n.startswith("Kernel/ByteWiseRead"):
            usb_row(n, n, "real", 1e6)

# --- Paired rows of the guest: lock, public calls, holder ------------------------------------------
def paired_table(prefix, title, ours="ours_us", theirs="theirs_us", labels=("Ours", "Theirs")):
    names = [n for n in sorted(runs) if n.startswith(prefix) or
             (":" in n and n.split(":", 1)[1].startswith(prefix))]
    if not names:
        return
    section(title)
    out.append(f"| Comparison | {labels[0]} (µs) | {labels[1]} (µs) | Ratio (median of pairs) | "
               f"Repetitions |")
    out.append("|---|---:|---:|---:|---:|")
    for n in names:
        out.append(f"| {n.replace(prefix, '', 1)} | {fmt(med(n, ours))} | {fmt(med(n, theirs))} | "
                   f"{fmt(med(n, 'ratio'), 3)} | {reps(n)} |")


paired_table("Lock/Paired/", "The device lock's share of a query (QEMU guest, uhid, wall time)")
paired_table("UsbCalls/Paired/", "Public calls through usbhid (QEMU guest, wall time)")
paired_table("Hold/", "The library beside a holder of the node, through usbhid (QEMU guest, wall "
             "time; the bare side opens the node for its own turn)", "library_us", "bare_us",
             ("Library", "Bare"))

for init, over in [(results / "init.json", "through usbhid"),
                   (results / "init-remote.json", "over TCP at a 10 ms round trip")]:
    if not init.exists():
        continue
    rows = json.loads(init.read_text())["rows"]
    prefix = "remote_" if init.stem == "init-remote" else ""
    section(f"tokenctl's initialisation {over} (QEMU guest, wall time)")
    out.append("| Run | Tokens | Without holders (ms) | With holders (ms) | Without ÷ with "
               "(median of pairs) | Pairs |")
    out.append("|---|---:|---:|---:|---:|---:|")
    by = {}
    for r in rows:
        by[(r["name"], r["tokens"])] = r
        out.append(f"| {r['name']} | {r['tokens']} | {fmt(statistics.median(r['without_ms']))} | "
                   f"{fmt(statistics.median(r['with_ms']))} | "
                   f"{fmt(statistics.median(r['ratios']), 2)} | {len(r['ratios'])} |")
    one, eight = by.get((prefix + "init_all", 1)), by.get((prefix + "init_all", 8))
    if one and eight:
        out.append("")
        for key, label in [("without_ms", "without holders"), ("with_ms", "with holders")]:
            out.append(f"- `init --all`, 8 tokens ÷ 1 token, {label}: "
                       f"{statistics.median(eight[key]) / statistics.median(one[key]):.2f} "
                       f"(a ratio of medians: the token counts cannot alternate).")

opens = results / "opens.txt"
if opens.exists():
    section("Opens of the token's node per public call (strace in the QEMU guest, uhid)")
    for line in opens.read_text().splitlines():
        out.append(f"- {line}")

# --- A QueryVersion's system calls, the listing, the empty path (guest) -------------------------
if any(n.startswith("Calls/") for n in runs):
    section("What each system call of a QueryVersion costs (QEMU guest, uhid, wall time)")
    out.append("| Call | Median (µs) | Repetitions |")
    out.append("|---|---:|---:|")
    for n in sorted(runs):
        if n.startswith("Calls/"):
            out.append(f"| {n.removeprefix('Calls/')} | {fmt(med(n, 'real') / 1e3, 2)} | "
                       f"{reps(n)} |")
paired_table("Sequence/Paired/", "A QueryVersion against its own system calls and hidapi's, "
             "bare (QEMU guest, uhid, wall time)")
paired_table("Listing/Paired/", "Listing 32 tokens in one walk (QEMU guest, uhid, wall time)",
             labels=("ListDevices", "LocateDevice"))

empty = sorted((int(m.group(1)), n) for n in runs
               if (m := re.match(r"EmptyPath/Paired/query_vs_locate_then_query/(\d+)$", n)))
if empty:
    section("The empty-path QueryVersion against LocateDevice(0) and one QueryVersion, paired at "
            "each interface count (QEMU guest, uhid, wall time)")
    out.append("| Interfaces | Empty path (µs) | Locate, then query (µs) | Ratio (median of pairs) "
               "| Repetitions |")
    out.append("|---:|---:|---:|---:|---:|")
    for count, n in empty:
        out.append(f"| {count} | {fmt(med(n, 'ours_us'))} | {fmt(med(n, 'theirs_us'))} | "
                   f"{fmt(med(n, 'ratio'), 3)} | {reps(n)} |")
    out.append("")
    # The slope from one interface on: with none there is no token, and no command.
    for key, label in [("ours_us", "empty path"), ("theirs_us", "locate, then query")]:
        b, a = slope([(c, med(n, key)) for c, n in empty if c > 0])
        if b is not None:
            out.append(f"- {label}: slope {fmt(b, 1)} µs per interface, intercept {fmt(a)} µs "
                       f"(1 to {empty[-1][0]} interfaces).")
    b, a = slope([(c, med(n, "ours_us") - med(n, "theirs_us")) for c, n in empty if c > 0])
    if b is not None:
        out.append(f"- empty path less locate-then-query: slope {fmt(b, 2)} µs per interface, "
                   f"intercept {fmt(a)} µs.")

LIBRARY_ROW = "Parallel/Paired/initialisation/library"
BARE_ROW = "Parallel/Paired/round_trips/kept_descriptors"
OPEN_ROW = "Parallel/Paired/round_trips/open_per_call"
# One condition per file (parallel-alone, parallel-held): the second file's rows carry its name.
conditions = sorted({n.split(":", 1)[0] if ":" in n else "" for n in runs
                     if n.split(":", 1)[-1].startswith("Parallel/Paired/")})
if conditions:
    section("Tokens side by side (QEMU guest, USB/IP over TCP, wall time)")
    out.append("| Condition | Row | Tokens | Parallel (ms) | Sequential (ms) | Parallel ÷ "
               "sequential (median of pairs) | Repetitions |")
    out.append("|---|---|---:|---:|---:|---:|---:|")
    for condition in conditions:
        prefix = f"{condition}:" if condition else ""
        for row in (LIBRARY_ROW, OPEN_ROW, BARE_ROW):
            n = prefix + row
            if n not in runs:
                continue
            out.append(f"| {condition or 'parallel-alone'} | {row.removeprefix('Parallel/Paired/')} | "
                       f"{fmt(med(n, 'tokens'))} | {fmt(med(n, 'parallel_us') / 1e3, 1)} | "
                       f"{fmt(med(n, 'sequential_us') / 1e3, 1)} | {fmt(med(n, 'ratio'), 3)} | "
                       f"{reps(n)} |")
    out.append("")
    for condition in conditions:
        prefix = f"{condition}:" if condition else ""
        library, bare = med(prefix + LIBRARY_ROW, "ratio"), med(prefix + BARE_ROW, "ratio")
        opened = med(prefix + OPEN_ROW, "ratio")
        if library and bare:
            out.append(f"- {condition or 'parallel-alone'}: library ratio ÷ kept-descriptor ratio "
                       f"{library / bare:.2f}" + (f"; bare opens per call ÷ kept descriptors "
                                                  f"{opened / bare:.2f}" if opened else "")
                       + " (same run).")

# --- Context ------------------------------------------------------------------------------------
section("Where these were measured")
for stem, ctx in context.items():
    out.append(f"- {stem}: {ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz, "
               f"load average {', '.join(f'{x:.1f}' for x in ctx.get('load_avg', []))}, "
               f"{ctx.get('date', '')}")

(results / "summary.md").write_text("\n".join(out).lstrip() + "\n")

# --- Plots --------------------------------------------------------------------------------------
if shutil.which("gnuplot"):
    for name, title, xlabel, ylabel, labels, logx in plots:
        dat = results / f"{name}.dat"
        if name == "bytes-virtual":
            columns = [(i, label) for i, label in enumerate(labels)]
            using = [f"'{dat}' using 1:{3 + 2 * i} with linespoints lw 2 title '{label}'"
                     for i, label in columns]
        else:
            using = [f"'{dat}' using 1:{2 + i} with linespoints lw 2 title '{label}'"
                     for i, label in enumerate(labels)]
        script = "\n".join([
            "set terminal pngcairo noenhanced size 900,560 font 'sans,11'",
            f"set output '{results / (name + '.png')}'",
            f"set title '{title}'",
            f"set xlabel '{xlabel}'",
            f"set ylabel '{ylabel}'",
            "set key top left",
            "set grid",
            "set logscale x 2" if logx else "",
            "set logscale y 10" if name == "bytes-virtual" else "",
            "plot " + ", ".join(using),
        ])
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
print((results / "summary.md").read_text())
