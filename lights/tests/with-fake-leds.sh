#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a command beside a private LED tree: a temporary folder, named by
# UMOCKDEV_DIR, holding at 0 the attributes of the module under test.
# A program run with umockdev's preload library (LD_PRELOAD on the host,
# qemu-arm -E LD_PRELOAD=... for an emulated one) then opens that folder's
# files for every path under /sys, so the module under test keeps its fixed
# paths and the machine's own sysfs is never touched. No privileges needed.
# The module alone knows its attributes: LIGHTSCTL... is a lightsctl command
# line that loads it, behind the preload, without the word status, e.g.
#   env LD_PRELOAD=PRELOAD build/default/lightsctl/lightsctl -m build/default/lights/lights.default.so
# Its status, run in the folder while it is still empty, names every
# attribute: the module's pointer to it and the path it holds. COMMAND gets
# each path in a variable named after its pointer (LCD_BACKLIGHT_FILE, ...,
# GREEN_BLINK_FILE); its file in the tree is "$UMOCKDEV_DIR$LCD_BACKLIGHT_FILE" (the preload does
# not redirect unlink, mkdir or symlink).
# Usage: with-fake-leds.sh LIGHTSCTL... -- COMMAND [ARG...]
set -eu
lightsctl=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    lightsctl+=("$1")
    shift
done
if [ ${#lightsctl[@]} -eq 0 ] || [ $# -lt 2 ]; then
    echo "usage: with-fake-leds.sh LIGHTSCTL... -- COMMAND [ARG...]" >&2
    exit 2
fi
shift
UMOCKDEV_DIR=$(mktemp -d "${TMPDIR:-/tmp}/fake-leds.XXXXXX")
trap 'rm -rf "$UMOCKDEV_DIR"' EXIT
export UMOCKDEV_DIR
# In the empty folder every attribute is missing, so status exits 1. Each
# line names the module's pointer, then the path it holds.
shown=$("${lightsctl[@]}" status 2>&1) || true
count=0
while read -r symbol path; do
    path=${path%: missing}
    case $symbol in
        '' | *[!A-Z_]*) continue ;; # not an attribute's line
    esac
    # The preload sends only paths under /sys to the folder.
    case $path in
        /sys/*) ;;
        *)
            echo "with-fake-leds: $symbol is $path, outside /sys" >&2
            exit 1
            ;;
    esac
    export "$symbol=$path"
    mkdir -p "$UMOCKDEV_DIR${path%/*}"
    echo 0 >"$UMOCKDEV_DIR$path"
    count=$((count + 1))
done < <(grep ': missing$' <<<"$shown")
if [ "$count" -eq 0 ]; then
    printf 'with-fake-leds: no attributes from %s status:\n%s\n' "${lightsctl[*]}" "$shown" >&2
    exit 1
fi
status=0
"$@" || status=$?
exit "$status"
