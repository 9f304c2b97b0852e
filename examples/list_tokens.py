#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""list_tokens.py: list_tokens.c in Python, through ctypes and the installed libtokendev.

Prints every attached 3689:8762 token with its version, identity and aux byte, line for line as
list-tokens does. Exit code 0 when at least one token is attached, 1 when none is attached or
the library cannot be loaded (one line says what to set).

    python3 examples/list_tokens.py
    LD_LIBRARY_PATH=~/opt/tokendev/lib python3 examples/list_tokens.py   # a library elsewhere
"""
import ctypes
import sys

PATH_SIZE = 260  # TOKENDEV_PATH_SIZE: a device path, its terminating NUL included


def load_library():
    """The shared library by its soname, so a later libtokendev.so.1 is never taken by mistake."""
    name = "tokendev.dll" if sys.platform == "win32" else "libtokendev.so.0"
    try:
        library = ctypes.CDLL(name)
    except OSError:
        where = "PATH" if sys.platform == "win32" else "LD_LIBRARY_PATH"
        sys.exit(f"list_tokens.py: {name} not found; install libtokendev, or set {where} "
                 f"to the folder that holds it")
    # Every parameter type as the header declares it: without them ctypes would pass Python ints
    # as C ints and get the widths of the out-parameters wrong.
    signatures = {
        "LocateDevice": [ctypes.c_int32, ctypes.c_char_p],
        "QueryVersion": [ctypes.POINTER(ctypes.c_int32), ctypes.c_char_p],
        "QueryDeviceId": [ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(ctypes.c_uint32),
                          ctypes.c_char_p],
        "QueryAuxByte": [ctypes.POINTER(ctypes.c_int32), ctypes.c_char_p],
    }
    for function, arguments in signatures.items():
        getattr(library, function).argtypes = arguments
        getattr(library, function).restype = ctypes.c_int32  # StatusCode
    library.DescribeStatus.argtypes = [ctypes.c_int32]
    library.DescribeStatus.restype = ctypes.c_char_p
    library.LibraryVersion.argtypes = []
    library.LibraryVersion.restype = ctypes.c_char_p
    return library


def main():
    library = load_library()
    index = 0
    while True:
        path_buffer = ctypes.create_string_buffer(PATH_SIZE)
        if library.LocateDevice(index, path_buffer) != 0:
            break  # no index-th token: the list is complete
        path = path_buffer.value
        shown = path.decode("utf-8", "replace")

        version = ctypes.c_int32()
        first = ctypes.c_uint32()
        second = ctypes.c_uint32()
        aux = ctypes.c_int32()
        status = library.QueryVersion(ctypes.byref(version), path)
        if status == 0:
            status = library.QueryDeviceId(ctypes.byref(first), ctypes.byref(second), path)
        if status == 0:
            status = library.QueryAuxByte(ctypes.byref(aux), path)
        if status != 0:
            meaning = library.DescribeStatus(status).decode("utf-8", "replace")
            print(f"{index}  {shown}  does not answer: {meaning} ({status})")
        else:
            print(f"{index}  {shown}  version {version.value}  "
                  f"id {first.value:08X} {second.value:08X}  aux {aux.value}")
        index += 1
    if index == 0:
        print(f"no token attached (libtokendev {library.LibraryVersion().decode()})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
