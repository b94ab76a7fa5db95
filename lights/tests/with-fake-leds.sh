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
# attribute. COMMAND gets each one's path in a variable named after the
# module's pointer to it (LCD_BACKLIGHT_FILE, ..., GREEN_BLINK_FILE); its
# file in the tree is "$UMOCKDEV_DIR$LCD_BACKLIGHT_FILE" (the preload does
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
# The order in which status shows the module's attributes.
symbols=(LCD_BACKLIGHT_FILE BUTTON_FILE AMBER_LED_FILE AMBER_BLINK_FILE GREEN_LED_FILE GREEN_BLINK_FILE)
# In the empty folder every attribute is missing, so status exits 1.
shown=$("${lightsctl[@]}" status 2>&1) || true
mapfile -t paths < <(sed -n 's/: missing$//p' <<<"$shown")
if [ ${#paths[@]} -ne ${#symbols[@]} ]; then
    printf 'with-fake-leds: no attributes from %s status:\n%s\n' "${lightsctl[*]}" "$shown" >&2
    exit 1
fi
for i in "${!symbols[@]}"; do
    # The preload sends only paths under /sys to the folder.
    case ${paths[i]} in
        /sys/*) ;;
        *)
            echo "with-fake-leds: ${symbols[i]} is ${paths[i]}, outside /sys" >&2
            exit 1
            ;;
    esac
    export "${symbols[i]}=${paths[i]}"
    mkdir -p "$UMOCKDEV_DIR${paths[i]%/*}"
    echo 0 >"$UMOCKDEV_DIR${paths[i]}"
done
status=0
"$@" || status=$?
exit "$status"
