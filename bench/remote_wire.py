#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The USB/IP wire alone, without vhci_hcd and usbhid: imports the token from a token-emulator
--listen server and times one command (SET_REPORT and GET_REPORT as bare URBs) over the same TCP
path that the kernel client uses. Prints the median of N rounds in ms.

The USB/IP numbers (header sizes, command codes, the port, the bus id) come from usbip_numbers.py,
which the emulator's build writes from its own headers into the emulator's build folder; it is
looked for beside this script, in an emulator/ folder beside it (the build folder, where
scripts/bench-remote copies the script) and in $TOKENDEV_BUILD/emulator.

Usage: remote_wire.py HOST [PORT] [ROUNDS]"""
import os
import socket
import statistics
import struct
import sys
import time
from pathlib import Path

here = Path(__file__).resolve().parent
folders = [here, here / "emulator"]
if os.environ.get("TOKENDEV_BUILD"):
    folders.append(Path(os.environ["TOKENDEV_BUILD"]) / "emulator")
sys.path[:0] = [str(folder) for folder in folders]
try:
    import usbip_numbers as usbip
except ImportError:
    raise SystemExit("remote_wire: no usbip_numbers.py (build token-emulator; set TOKENDEV_BUILD "
                     "to its build folder)")

# USB's own numbers (HID 1.11 section 7.2) and the token's report: the version query in report 2,
# the reply fetched as report 1, both 65 bytes with the report number.
SET_REPORT = (0x21, 0x09, 0x0302)
GET_REPORT = (0xA1, 0x01, 0x0301)
REPORT_LENGTH = 65
QUERY_VERSION = bytes([2, 0x01]) + bytes(REPORT_LENGTH - 2)
DEVID = 0x10002  # bus 1, device 2: only names the device in the server's view


def main():
    host = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else usbip.PORT
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    connection = socket.create_connection((host, port))
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def receive(count):
        data = b""
        while len(data) < count:
            chunk = connection.recv(count - len(data))
            if not chunk:
                raise SystemExit("remote_wire: the server closed the connection")
            data += chunk
        return data

    request = struct.pack(">HHI", usbip.PROTOCOL_VERSION, usbip.OP_REQ_IMPORT, 0)
    connection.sendall(request + usbip.BUS_ID.encode().ljust(usbip.BUS_ID_SIZE, b"\0"))
    version, code, status = struct.unpack(">HHI", receive(usbip.OP_HEADER_SIZE))
    if code != usbip.OP_REP_IMPORT or status != 0:
        raise SystemExit(f"remote_wire: import refused with status {status}")
    receive(usbip.DEVICE_RECORD_SIZE)
    seqnum = 0

    def submit(direction, request, length, data=b""):
        nonlocal seqnum
        seqnum += 1
        request_type, code, value = request
        # command, seqnum, devid, direction, ep, flags, length, start frame, packets, interval,
        # then the SETUP packet in USB's little-endian order.
        header = struct.pack(">IIIIIIIIII", usbip.CMD_SUBMIT, seqnum, DEVID, direction, 0, 0,
                             length, 0, 0, 0)
        header += struct.pack("<BBHHH", request_type, code, value, 0, length)
        assert len(header) == usbip.HEADER_SIZE
        connection.sendall(header + data)
        reply = receive(usbip.HEADER_SIZE)
        command, _, _, _, _, status, actual = struct.unpack(">IIIIIiI", reply[:28])
        if command != usbip.RET_SUBMIT or status != 0:
            raise SystemExit(f"remote_wire: transfer failed with status {status}")
        if direction == usbip.DIR_IN and actual:
            receive(actual)

    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        submit(usbip.DIR_OUT, SET_REPORT, REPORT_LENGTH, QUERY_VERSION)
        submit(usbip.DIR_IN, GET_REPORT, REPORT_LENGTH)
        times.append((time.perf_counter() - start) * 1000)
    print(f"{statistics.median(times):.3f}")


if __name__ == "__main__":
    main()
