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

steps=$(dirname "$0")/../lights/tests/light-steps.txt
# The columns, one per attribute in the order status names them, and the
# LEDs the legend speaks of, by their folders' names.
mapfile -t symbols < <("${run[@]}" "$lightsctl" -m "$module" status | sed -n 's/^\([A-Z_]*\) \/.*/\1/p')
[ ${#symbols[@]} -gt 0 ] || {
    echo "demo-lights: lightsctl status of $module names no attributes" >&2
    exit 1
}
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
for symbol in "${symbols[@]}"; do
    : >"$UMOCKDEV_DIR${!symbol}"
    held[$symbol]=0
done

row() { printf '%-40s %5s %7s %6s %6s %6s %6s  %s\n' "$@"; }

# Runs one step (one lightsctl process) and prints the attributes it left.
# A plain file, unlike a sysfs attribute, keeps what a shorter write leaves
# behind, so every attribute is emptied after each step and the first line
# of a written one is its new value, marked with *. What was written must be
# the step's WRITES, each attribute's last value.
wrong=0
step() {
    local title=$1 args=$2 writes=$3 results write symbol
    local -A want=()
    for write in $writes; do
        want[${write%%=*}]=${write#*=}
    done
    # shellcheck disable=SC2086 # the step's options and lights, split as written
    results=$("${run[@]}" "$lightsctl" -m "$module" $args | paste -s -d ' ')
    local cells=() got
    for symbol in "${symbols[@]}"; do
        got=
        if [ -s "$UMOCKDEV_DIR${!symbol}" ]; then
            got=$(head -n 1 "$UMOCKDEV_DIR${!symbol}")
            held[$symbol]=$got
            : >"$UMOCKDEV_DIR${!symbol}"
            cells+=("*$got")
        else
            cells+=("${held[$symbol]}")
        fi
        [ "$got" = "${want[$symbol]:-}" ] || {
            wrong=$((wrong + 1))
            results="$results  WRONG: $symbol ${got:-not written}, expected ${want[$symbol]:-none}"
        }
    done
    row "$title" "${cells[@]}" "$results"
}

echo "Lights module $module, LED tree in a temporary folder; the steps of $(basename "$steps")."
echo "One lightsctl process per step: the saved battery and notification states start dark"
echo "in each. * = written in this step; other values are as earlier steps left them."
columns=()
for symbol in "${symbols[@]}"; do
    columns+=("$(column "${!symbol}")")
done
row step "${columns[@]}" "lightsctl results"
while IFS='|' read -r title args writes; do
    step "$title" "$args" "$writes"
done < <(grep -v '^#' "$steps")
echo "Blink values: 1 flashes an LED, 4 is $amber's for the battery (red flashing, or red or yellow"
echo "beside a notification); how each blinks is the LED driver's. A battery beside a notification"
echo "shows $green on, $amber blinking. Blink files keep their last value here."
[ "$wrong" -eq 0 ]
