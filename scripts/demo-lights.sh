#!/usr/bin/env bash
# The lights half of the main job: drives a temporary LED tree through the
# lights module with lightsctl (backlight, buttons, battery charging, a
# notification, both lit, all off) and shows what each attribute holds after
# each step. Runs in a private mount namespace, so the machine's own
# /sys/class is never touched. Needs root.
# Usage: scripts/demo-lights.sh BUILDDIR
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILDDIR}" && pwd)
if [ "${DEMO_LIGHTS_NAMESPACE:-}" != "$$" ]; then
    # exec keeps the process id, so only this re-run passes the test above.
    exec unshare -m --propagation private env DEMO_LIGHTS_NAMESPACE=$$ "$0" "$build"
fi

cache=$build/CMakeCache.txt
variant=$(sed -n 's/^LIGHTS_VARIANT:STRING=//p' "$cache")
emulator=$(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "$cache" | tr ';' ' ')
module=$build/lights/lights.$variant.so
lightsctl=$build/tools/lightsctl/lightsctl
for file in "$module" "$lightsctl"; do
    [ -e "$file" ] || { echo "demo-lights: $file is missing; build $build first" >&2; exit 1; }
done

mount -t tmpfs demo-leds /sys/class
leds=/sys/class/leds
attributes=(lcd-backlight/brightness button-backlight/brightness
            amber/brightness amber/blink green/brightness green/blink)
declare -A held
for attribute in "${attributes[@]}"; do
    mkdir -p "$leds/${attribute%/*}"
    : > "$leds/$attribute"
    held[$attribute]=0
done

row() { printf '%-44s %5s %7s %6s %6s %6s %6s  %s\n' "$@"; }

# Runs one step (one lightsctl process) and prints the attributes it left.
# A tmpfs file, unlike a sysfs attribute, keeps what a shorter write leaves
# behind, so every attribute is emptied after each step and the first line
# of a written one is its new value, marked with *.
step() {
    local title=$1 results
    shift
    results=$($emulator "$lightsctl" -m "$module" "$@" | paste -s -d ' ')
    local cells=()
    for attribute in "${attributes[@]}"; do
        if [ -s "$leds/$attribute" ]; then
            held[$attribute]=$(head -n 1 "$leds/$attribute")
            : > "$leds/$attribute"
            cells+=("*${held[$attribute]}")
        else
            cells+=("${held[$attribute]}")
        fi
    done
    row "$title" "${cells[@]}" "$results"
}

echo "Lights module $module, LED tree in a private tmpfs (* = written in this step)."
echo "Each step is one lightsctl process, so the module's saved battery and"
echo "notification states start dark in every step."
echo
row step lcd buttons amber a.blink green g.blink "lightsctl results"
step "backlight white"                      -c ffffffff backlight
step "backlight dimmed grey"                -c ff404040 backlight
step "buttons on"                           -c ffffffff buttons
step "battery charging (red, steady)"       -c ffff0000 battery
step "battery low (red, flashing)"          -c ffff0000 -f timed --on 500 --off 3000 battery
step "battery full (green, steady)"         -c ff00ff00 battery
step "notification (blue, flashing)"        -c ff0000ff -f timed --on 1000 --off 1000 notifications
step "charging, then notification: both lit" -c ffff0000 battery -c ff0000ff -f timed notifications
step "full, then notification: both lit"    -c ff00ff00 battery -c ffffffff -f hardware notifications
step "all off"                              -c 0 battery -c 0 notifications -c 0 buttons -c 0 backlight
echo
echo "Steady states write only the brightness attributes; a blink attribute keeps"
echo "its last value, which the board's LED driver interprets."
