#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs a command beside a private LED tree: a temporary folder holding the
# board's six attributes at 0 under sys/class/leds, named by UMOCKDEV_DIR.
# A program run with umockdev's preload library (LD_PRELOAD on the host,
# qemu-arm -E LD_PRELOAD=... for an emulated one) then opens that folder's
# files for every path under /sys, so the module under test keeps its fixed
# paths and the machine's own sysfs is never touched. No privileges needed.
# LEDS names the folder's sys/class/leds for the command's own file work
# (the preload does not redirect unlink, mkdir or symlink).
# Usage: with-fake-leds.sh COMMAND [ARG...]
set -eu
UMOCKDEV_DIR=$(mktemp -d "${TMPDIR:-/tmp}/fake-leds.XXXXXX")
trap 'rm -rf "$UMOCKDEV_DIR"' EXIT
LEDS=$UMOCKDEV_DIR/sys/class/leds
export UMOCKDEV_DIR LEDS
for led in lcd-backlight button-backlight amber green; do
    mkdir -p "$LEDS/$led"
    echo 0 > "$LEDS/$led/brightness"
done
echo 0 > "$LEDS/amber/blink"
echo 0 > "$LEDS/green/blink"
status=0
"$@" || status=$?
exit "$status"
