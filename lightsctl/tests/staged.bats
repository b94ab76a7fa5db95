#!/usr/bin/env bats
# SPDX-License-Identifier: Apache-2.0
# lightsctl from an install as a board holds it, run by with-fake-leds.sh:
# the lightsctl, lights and platform components installed into a temporary
# root, the emulator told to look up every path there first (qemu-arm -L),
# so that lightsctl finds the module with no -d or -m, in its own folder or
# in the platform's vendor and system folders, and the module its log
# library by its run path. The install runs under umask 000: what it makes
# must still be writable by its owner alone.
# Usage: CMAKE=... BUILDDIR=... MODULE_DIR=... MODULE_FILE=... EMULATOR='EMULATOR [EMULATOR ARGS...]'
#   bats staged.bats   (EMULATOR split on spaces)
module_dir=${MODULE_DIR:?} module_file=${MODULE_FILE:?}
read -ra emulator <<<"${EMULATOR:?}"
stage=$BATS_FILE_TMPDIR/root

setup_file() {
    mkdir "$stage"
    for component in agent lightsctl lights platform; do
        (umask 000 && DESTDIR=$stage "$CMAKE" --install "$BUILDDIR" --component "$component" >/dev/null)
    done
}

# finds WHERE EXPECTED_LINE: lightsctl sets the backlight; the line is on its
# output.
finds() {
    local where=$1 ctl output
    : >"$UMOCKDEV_DIR$LCD_BACKLIGHT_FILE"
    ctl=$(find "$stage" -path '*/bin/lightsctl')
    output=$("${emulator[@]}" -L "$stage" "$ctl" -c ff404040 backlight 2>&1) || true
    grep -qxF -- "$2" <<<"$output" || {
        printf 'module in %s: no line "%s" in:\n%s\n' "$where" "$2" "$output"
        return 1
    }
}

@test "installed under umask 000: 0755 folders, nothing others may write" {
    loose=$(find "$stage" -mindepth 1 \( -type d ! -perm 0755 \) -o \( ! -type d -perm /022 \))
    [ -z "$loose" ] || {
        printf 'writable by others or not 0755:\n%s\n' "$loose"
        return 1
    }
}

@test "finds the module in its install folder, /vendor/lib/hw, /system/lib/hw" {
    finds "$module_dir" "backlight: 0"
    for where in /vendor/lib/hw /system/lib/hw; do
        mkdir -p "$stage$where"
        mv "$(find "$stage" -name "$module_file")" "$stage$where/"
        finds "$where" "backlight: 0"
    done
}

@test "names every folder tried when there is no module" {
    rm "$(find "$stage" -name "$module_file")"
    local variant=${module_file%.so}
    finds nowhere "lightsctl: no lights module found for variant \"${variant#lights.}\" (-v NAME looks for another); tried $module_dir/$module_file, /vendor/lib/hw/$module_file, /system/lib/hw/$module_file"
}
