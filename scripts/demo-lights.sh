#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The lights half of the main job: drives a temporary LED tree through the
# lights module with lightsctl (backlight, buttons, battery charging, a
# notification, battery and notification together, all off) and shows what
# each attribute holds after each step, with a legend of the blink values.
# lightsctl runs with umockdev's preload library, which sends its /sys paths
# into a temporary folder, so the machine's own sysfs is never touched and no
# privileges are needed. The folder is with-fake-leds.sh's, holding the
# attributes that lightsctl's status shows for the module.
# Usage: scripts/demo-lights.sh BUILDDIR
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILDDIR}" && pwd)
[ -f "$build/build-facts.sh" ] || {
    echo "demo-lights: $build/build-facts.sh is missing; configure $build first" >&2
    exit 1
}
# shellcheck source=/dev/null # the build's configure writes it
. "$build/build-facts.sh"
module=$build/lights/lights.$LIGHTS_VARIANT.so
lightsctl=$build/lightsctl/lightsctl
for file in "$module" "$lightsctl" "$UMOCKDEV_PRELOAD"; do
    [ -e "$file" ] || {
        echo "demo-lights: $file is missing; run scripts/setup.sh and build $build first" >&2
        exit 1
    }
done
# shellcheck disable=SC2153 # both set by build-facts.sh
if [ -n "$EMULATOR" ]; then
    read -ra run <<<"$EMULATOR"
    run+=(-E "LD_PRELOAD=$UMOCKDEV_PRELOAD")
else
    run=(env "LD_PRELOAD=$UMOCKDEV_PRELOAD")
fi
# The rest runs again beside the tree.
if [ "${2:-}" != --beside-tree ]; then
    exec "$(dirname "$0")/../lights/tests/with-fake-leds.sh" "${run[@]}" "$lightsctl" -m "$module" -- \
        "$0" "$build" --beside-tree
fi

# The columns, in the order status shows the attributes, and the LEDs the
# titles speak of, by their folders' names.
attributes=("$LCD_BACKLIGHT_FILE" "$BUTTON_FILE" "$AMBER_LED_FILE" "$AMBER_BLINK_FILE" "$GREEN_LED_FILE"
    "$GREEN_BLINK_FILE")
led() {
    local folder=${1%/*}
    echo "${folder##*/}"
}
# A brightness column by its LED's name up to the first '-', a blink one by
# the LED's initial: lcd, button, ..., a.blink.
column() {
    local name
    name=$(led "$1")
    if [ "${1##*/}" = blink ]; then echo "${name:0:1}.blink"; else echo "${name%%-*}"; fi
}
amber=$(led "$AMBER_LED_FILE") green=$(led "$GREEN_LED_FILE")
declare -A held
for attribute in "${attributes[@]}"; do
    : >"$UMOCKDEV_DIR$attribute"
    held[$attribute]=0
done

row() { printf '%-48s %5s %7s %6s %6s %6s %6s  %s\n' "$@"; }

# Runs one step (one lightsctl process) and prints the attributes it left.
# A plain file, unlike a sysfs attribute, keeps what a shorter write leaves
# behind, so every attribute is emptied after each step and the first line
# of a written one is its new value, marked with *.
step() {
    local title=$1 results
    shift
    results=$("${run[@]}" "$lightsctl" -m "$module" "$@" | paste -s -d ' ')
    local cells=()
    for attribute in "${attributes[@]}"; do
        if [ -s "$UMOCKDEV_DIR$attribute" ]; then
            held[$attribute]=$(head -n 1 "$UMOCKDEV_DIR$attribute")
            : >"$UMOCKDEV_DIR$attribute"
            cells+=("*${held[$attribute]}")
        else
            cells+=("${held[$attribute]}")
        fi
    done
    row "$title" "${cells[@]}" "$results"
}

echo "Lights module $module, LED tree in a temporary folder."
echo "One lightsctl process per step: the saved battery and notification states start dark"
echo "in each. * = written in this step; other values are as earlier steps left them."
columns=()
for attribute in "${attributes[@]}"; do
    columns+=("$(column "$attribute")")
done
row step "${columns[@]}" "lightsctl results"
step "backlight white" -c ffffffff backlight
step "backlight dimmed grey" -c ff404040 backlight
step "buttons on" -c ffffffff buttons
step "battery charging (red, steady)" -c ffff0000 battery
step "battery low (red, flashing)" -c ffff0000 -f timed --on 500 --off 3000 battery
step "battery full (green, steady)" -c ff00ff00 battery
step "notification (blue, flashing)" -c ff0000ff -f timed --on 1000 --off 1000 notifications
step "charging + notification: $green on, $amber blink 4" -c ffff0000 battery -c ff0000ff -f timed notifications
step "full + notification: $green on, $amber blink 1" -c ff00ff00 battery -c ffffffff -f hardware notifications
step "all off (blink files keep their last value)" -c 0 battery -c 0 notifications -c 0 buttons -c 0 backlight
echo "Blink values: 1 flashes an LED, 4 is $amber's for the battery (a red one flashing alone,"
echo "or a red or yellow one beside a notification); how each blinks is the board's LED"
echo "driver's choice. The battery beside a notification shows one pattern, whatever the flash"
echo "modes: $green on, $amber blinking. All off writes only brightness: a blink file here keeps"
echo "its last value, and what a driver makes of brightness 0 after a blink write is its own."
