#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The USB/IP wire alone, without vhci_hcd and usbhid: imports the token from a token-emulator
--listen server and times one command (SET_REPORT and GET_REPORT as bare URBs) over the same TCP
path that the kernel client uses. Prints the median of N rounds in ms.

Usage: remote_wire.py HOST [PORT] [ROUNDS]"""
import socket
import statistics
import struct
import sys
import time


def main():
    host = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 3240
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

    connection.sendall(struct.pack(">HHI", 0x0111, 0x8003, 0) + b"1-1".ljust(32, b"\0"))
    version, code, status = struct.unpack(">HHI", receive(8))
    if status != 0:
        raise SystemExit(f"remote_wire: import refused with status {status}")
    receive(312)
    seqnum = 0

    def submit(direction, setup, length, data=b""):
        nonlocal seqnum
        seqnum += 1
        header = struct.pack(">IIIIIIIIII", 1, seqnum, 0x10002, direction, 0, 0, length, 0, 0, 0)
        connection.sendall(header + setup + data)
        reply = receive(48)
        actual = struct.unpack(">I", reply[24:28])[0]
        if direction == 1 and actual:
            receive(actual)

    command = bytes([2, 0x01]) + bytes(63)  # query version
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        submit(0, struct.pack("<BBHHH", 0x21, 0x09, 0x0302, 0, 65), 65, command)
        submit(1, struct.pack("<BBHHH", 0xA1, 0x01, 0x0301, 0, 65), 65)
        times.append((time.perf_counter() - start) * 1000)
    print(f"{statistics.median(times):.3f}")


if __name__ == "__main__":
    main()
