#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Summary of scripts/bench-remote: for each link, each operation's median without and with
`tokenctl hold`, against 2 x RTT per command. Two measures of the round trip: ping (idle, sparse
packets) and one command on the bare wire (a USB/IP client without vhci_hcd and usbhid: one
control transfer out and one in, back to back, as the library's traffic runs). The bare wire is
a Python client, slower than the library's kernel path, so no ratio against it is printed: it is
no floor for the library, only the link's round trip under the same traffic. Writes summary.md."""
import json
import re
import statistics
import sys
from pathlib import Path

LINKS = [("local", "no network: vhci_hcd over a socketpair"),
         ("loopback", "TCP loopback"),
         ("link-0ms", "namespace link, no delay"),
         ("link-1ms", "namespace link, 0.5 ms each way"),
         ("link-10ms", "namespace link, 5 ms each way")]
OPERATIONS = [("Remote/Bare/OneCommand", "one command, bare ioctls (node kept open)"),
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
    """The median of one command over the bare wire, in ms."""
    try:
        return float(path.read_text().strip())
    except (OSError, ValueError):
        return None


def ping_median(path):
    if not path.exists():
        return None
    times = [float(t) for t in re.findall(r"time=([0-9.]+) ms", path.read_text())]
    return statistics.median(times) if times else None


def ms(value, digits=1):
    return "-" if value is None else f"{value:.{digits}f} ms"


def ratio(top, bottom):
    return "-" if not top or not bottom else f"{top / bottom:.2f}"


def main(folder):
    folder = Path(folder)
    lines = ["| link | RTT, ping | one command on the bare wire (Python client) | operation | "
             "commands | alone | with hold | alone / with hold |",
             "|---|---|---|---|---|---|---|---|"]
    for key, label in LINKS:
        alone = medians(folder / f"{key}-alone.json")
        held = medians(folder / f"{key}-held.json")
        if not alone:
            continue
        rtt = ping_median(folder / f"{key}-ping.txt")
        bare_wire = wire(folder / f"{key}-wire.txt")
        for name, operation in OPERATIONS:
            if name not in alone:
                continue
            a, commands = alone[name]
            h = held.get(name, (None, commands))[0]
            cells = [label, ms(rtt, 2), ms(bare_wire, 2), operation, str(commands), ms(a), ms(h),
                     ratio(a, h)]
            lines.append("| " + " | ".join(cells) + " |")
    text = "\n".join(lines) + "\n"
    (folder / "summary.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/bench-results/remote")
