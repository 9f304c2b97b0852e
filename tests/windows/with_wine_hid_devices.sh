#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a test program in a wine prefix of its own in which wine's HID bus driver (winebus.sys)
# is enabled, so that wine's virtual HID devices are present; the suite's main prefix disables
# that driver. The prefix is made fresh and removed afterwards.
#   with_wine_hid_devices.sh <program.exe> <prefix-folder>
set -eu
program=$1
prefix=$2

WINEPREFIX=$prefix
WINEARCH=win32
WINEDEBUG=${WINEDEBUG:--all}
# Everything the main prefix disables except the HID bus.
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES

rm -rf "$prefix"
mkdir -p "$prefix"
# Wine's background processes must not hold the test runner's output pipes open.
wineserver -p </dev/null >"$prefix.log" 2>&1
trap 'wineserver -k || true; rm -rf "$prefix"' EXIT
wine wineboot --init </dev/null >>"$prefix.log" 2>&1
wine "$program"
