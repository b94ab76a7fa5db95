#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The lights half of the main job on a real kernel: boots the emulated board
# (Debian's 32-bit ARM kernel under qemu-system-arm, the LEDs as the kernel's
# GPIO LEDs; lights/tests/board/boot.sh) and drives the ARM build's lights
# module through the steps of scripts/demo-lights.sh, showing what the LED
# class and the GPIO lines hold after each. One process drives every step
# with the lights kept open, so the saved battery and notification states
# carry over. Needs no privileges.
# Usage: scripts/demo-lights-kernel.sh ARM_BUILDDIR
set -euo pipefail

build=$(cd "${1:?usage: $0 ARM_BUILDDIR}" && pwd)
board=$(cd "$(dirname "$0")/../lights/tests/board" && pwd)
cache=$build/CMakeCache.txt
variant=$(sed -n 's/^LIGHTS_VARIANT:STRING=//p' "$cache")
readelf=$(sed -n 's/^CMAKE_READELF:FILEPATH=//p' "$cache")
module=$build/lights/lights.$variant.so
liblog=$build/platform/liblog.so
rows=$build/board/lights_board_rows
for file in "$module" "$liblog" "$rows"; do
    [ -e "$file" ] || { echo "demo-lights-kernel: $file is missing; build $build first" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "Lights module $module on a real ARM kernel."
echo "Each LED is a GPIO line (brightness 0 or 1, clamped by max_brightness 1); none has a blink attribute."
# The lines above say what init's line per LED would, the row count what
# its verdict would.
"$board/boot.sh" "$work" "$readelf" "$module" "$liblog" "$rows" |
    grep -v -e '^init: .* max_brightness 1, attributes: ' -e '^init: rows against ' -e '^init: PASS$'

