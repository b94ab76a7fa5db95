#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# lightsctl from an install as a board holds it, run by with-fake-leds.sh:
# the lightsctl, lights and platform components installed into a temporary
# root, the emulator told to look up every path there first (qemu-arm -L),
# so that lightsctl finds the module with no -d or -m, in its own folder or
# in the platform's vendor and system folders, and the module its log
# library by its run path. The install runs under umask 000: what it makes
# must still be writable by its owner alone.
# Usage: staged.sh CMAKE BUILDDIR MODULE_DIR MODULE_FILE EMULATOR [EMULATOR ARGS...]
set -u
cmake=$1 build=$2 module_dir=$3 module_file=$4
shift 4
emulator=("$@")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
for component in agent lightsctl lights platform; do
    (umask 000 && DESTDIR=$stage "$cmake" --install "$build" --component "$component" >/dev/null) || exit 1
done
ctl=$(find "$stage" -path '*/bin/lightsctl')
failures=0 cases=1
loose=$(find "$stage" -mindepth 1 \( -type d ! -perm 0755 \) -o \( ! -type d -perm /022 \))
if [ -n "$loose" ]; then
    failures=1
    printf 'FAIL: installed under umask 000, writable by others or not 0755:\n%s\n' "$loose"
fi
# run EXPECTED_LINE: lightsctl sets the backlight; the line is on its output.
run() {
    cases=$((cases + 1))
    : >"$UMOCKDEV_DIR$LCD_BACKLIGHT_FILE"
    output=$("${emulator[@]}" -L "$stage" "$ctl" -c ff404040 backlight 2>&1)
    if ! grep -qxF -- "$1" <<<"$output"; then
        failures=$((failures + 1))
        printf 'FAIL: module in %s: no line "%s" in:\n%s\n' "$where" "$1" "$output"
    fi
}
where=$module_dir
run "backlight: 0"
for where in /vendor/lib/hw /system/lib/hw; do
    mkdir -p "$stage$where"
    mv "$(find "$stage" -name "$module_file")" "$stage$where/"
    run "backlight: 0"
done
rm "$stage$where/$module_file"
where=nowhere
run "lightsctl: no lights module found; tried $module_dir/$module_file, /vendor/lib/hw/$module_file, /system/lib/hw/$module_file"
echo "$((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
