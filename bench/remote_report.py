#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Summary of scripts/bench-remote: for each link (its measured round trip), each operation's
median without and with `tokenctl hold`, against 2 x RTT per command. Writes summary.md."""
import json
import re
import statistics
import sys
from pathlib import Path

LINKS = [("local", "no network: vhci_hcd over a socketpair"),
         ("loopback", "TCP loopback (same machine)"), ("link-0ms", "namespace link, no delay"),
         ("link-1ms", "namespace link, 0.5 ms each way"),
         ("link-10ms", "namespace link, 5 ms each way")]
OPERATIONS = [("Remote/Bare/OneCommand", "one command, bare (node kept open)"),
              ("Remote/QueryVersion", "QueryVersion"),
              ("Remote/Initialisation", "initialisation"),
              ("Remote/ReadBlock496", "ReadBlock 496 bytes")]


def medians(path):
    """Benchmark name -> (median real time in ms, commands per iteration)."""
    if not path.exists():
        return {}
    data = json.loads(path.read_text())
    found = {}
    for run in data["benchmarks"]:
        if run.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
        name = run["run_name"].removesuffix("/real_time")
        found[name] = (run["real_time"] * scale, int(run.get("commands", 1)))
    return found


def wire(path):
    """The median of one command over the bare wire (no vhci_hcd, no usbhid), in ms."""
    try:
        return float(path.read_text().strip())
    except (OSError, ValueError):
        return None


def ping_median(path):
    if not path.exists():
        return None
    times = [float(t) for t in re.findall(r"time=([0-9.]+) ms", path.read_text())]
    return statistics.median(times) if times else None


def main(folder):
    folder = Path(folder)
    lines = ["| link | RTT (ping, median) | operation | commands | alone | with hold | "
             "alone / with hold | 2 x RTT x commands | with hold / (2 x RTT x commands) |",
             "|---|---|---|---|---|---|---|---|---|"]
    for key, label in LINKS:
        alone = medians(folder / f"{key}-alone.json")
        held = medians(folder / f"{key}-held.json")
        rtt = ping_median(folder / f"{key}-ping.txt")
        if not alone:
            continue
        bare_wire = wire(folder / f"{key}-wire.txt")
        if bare_wire is not None:
            lines.append(f"| {label} | " + (f"{rtt:.2f} ms" if rtt is not None else "-") +
                         f" | one command on the bare wire (no vhci_hcd, no usbhid) | 1 | "
                         f"{bare_wire:.2f} ms | - | - | " +
                         (f"{2 * rtt:.1f} ms | {bare_wire / (2 * rtt):.1f}x |" if rtt else "- | - |"))
        for name, operation in OPERATIONS:
            if name not in alone:
                continue
            a, commands = alone[name]
            h = held.get(name, (None, commands))[0]
            floor = 2 * rtt * commands if rtt is not None else None
            cells = [label, f"{rtt:.2f} ms" if rtt is not None else "-", operation,
                     str(commands), f"{a:.1f} ms",
                     f"{h:.1f} ms" if h is not None else "?",
                     f"{a / h:.1f}x" if h else "?",
                     f"{floor:.1f} ms" if floor is not None else "-",
                     f"{h / floor:.1f}x" if h and floor else "-"]
            lines.append("| " + " | ".join(cells) + " |")
    text = "\n".join(lines) + "\n"
    (folder / "summary.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/bench-results/remote")
