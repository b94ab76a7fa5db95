#!/bin/sh
# Runs a command with an empty tmpfs over /sys/class, seen only by this
# command and its children (a private mount namespace), holding the board's
# six LED attributes at 0. The module under test keeps its fixed paths; the
# machine's own sysfs is never touched. Needs root.
# Usage: with-fake-leds.sh COMMAND [ARG...]
exec unshare -m --propagation private sh -c '
    set -e
    mount -t tmpfs fake-sys /sys/class
    for led in lcd-backlight button-backlight amber green; do
        mkdir -p /sys/class/leds/$led
        echo 0 > /sys/class/leds/$led/brightness
    done
    echo 0 > /sys/class/leds/amber/blink
    echo 0 > /sys/class/leds/green/blink
    exec "$@"' with-fake-leds "$@"
