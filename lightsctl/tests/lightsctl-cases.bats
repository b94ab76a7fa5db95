#!/usr/bin/env bats
# SPDX-License-Identifier: Apache-2.0
# lightsctl cases, run by with-fake-leds.sh: UMOCKDEV_DIR holds the private
# tree that lightsctl sees as /sys, and LCD_BACKLIGHT_FILE ... GREEN_BLINK_FILE
# name the module's attributes in it.
# Usage: LIGHTS_MODULE=... BAD_TAG_MODULE=... BAD_ID_MODULE=... NO_HMI_MODULE=...
#   REFUSES_ATTENTION_MODULE=... LIGHTSCTL='LIGHTSCTL...' bats lightsctl-cases.bats
# (LIGHTSCTL: the program, behind an emulator when cross-built, split on spaces)
module=${LIGHTS_MODULE:?} bad_tag=${BAD_TAG_MODULE:?} bad_id=${BAD_ID_MODULE:?} no_hmi=${NO_HMI_MODULE:?}
refusing=${REFUSES_ATTENTION_MODULE:?}
read -ra ctl <<<"${LIGHTSCTL:?}"
tree=${UMOCKDEV_DIR:?run me through with-fake-leds.sh}
attributes=("$LCD_BACKLIGHT_FILE" "$BUTTON_FILE" "$AMBER_LED_FILE" "$AMBER_BLINK_FILE" "$GREEN_LED_FILE"
    "$GREEN_BLINK_FILE")
work=$BATS_FILE_TMPDIR
output=$work/output

# check STATUS LINE ATTRIBUTE=VALUE|none|- ARG...: the exit status, one whole
# line of the output, and what one attribute holds afterwards, or none: no
# attribute was written. closed_stdout=1 check ...: standard output is the
# pipe nobody reads, and LINE is looked for on standard error.
check() {
    local status=$1 line=$2 attribute=$3 file
    shift 3
    for file in "${attributes[@]}"; do
        # tmpfs keeps old bytes past a shorter write; links lead out of the tree
        [ -f "$tree$file" ] && [ ! -L "$tree$file" ] && : >"$tree$file"
    done
    local got=0 problem=
    # A run held up (by a FIFO, say) ends as a failed case, not a hung test.
    if [ -n "${closed_stdout:-}" ]; then
        timeout 30 "${ctl[@]}" "$@" 2>"$output" 1>&"$closed_pipe" || got=$?
    else
        timeout 30 "${ctl[@]}" "$@" >"$output" 2>&1 || got=$?
    fi
    [ "$got" -eq "$status" ] || problem="exit status $got, expected $status"
    grep -qxF -- "$line" "$output" || problem="$problem; no line '$line'"
    if [ "$attribute" = none ]; then
        for file in "${attributes[@]}"; do
            [ -s "$tree$file" ] && [ ! -L "$tree$file" ] && problem="$problem; $file written"
        done
    elif [ "$attribute" != - ]; then
        local held
        held=$(cat "$tree${attribute%%=*}" 2>&1) || true
        [ "$held" = "${attribute#*=}" ] || problem="$problem; ${attribute%%=*} holds '$held'"
    fi
    if [ -n "$problem" ]; then
        echo "lightsctl $*: ${problem#; }"
        sed 's/^/    /' "$output"
        return 1
    fi
}

dir=$(dirname "$module") file=$(basename "$module" .so)
variant=${file#lights.}
lights="(backlight, buttons, battery, notifications or attention)"

@test "sets lights" {
    check 0 "backlight: 0" "$LCD_BACKLIGHT_FILE=255" -m "$module" backlight
    check 0 "backlight: 0" "$LCD_BACKLIGHT_FILE=64" -d "$dir" -v "$variant" -c '#ff404040' backlight
    check 0 "buttons: 0" "$BUTTON_FILE=0" -m "$module" --color 0xff000000 buttons
    check 0 "battery: 0" "$AMBER_BLINK_FILE=4" -m "$module" -c ffff0000 -f timed --on 500 --off 2000 battery
    check 0 "battery: 0" "$GREEN_LED_FILE=1" -m "$module" -c ff00ff00 -f none -b 1 battery
    check 0 "notifications: 0" "$AMBER_BLINK_FILE=1" -m "$module" -c ff00ff00 battery -c ffff0000 -f hardware notifications
    check 0 "notifications: 0" none -m "$module" -f 3 notifications
    check 0 "attention: 0" none -m "$module" attention
}

@test "refuses modules" {
    check 1 "lightsctl: $bad_tag: module tag is 0x12345678, not 0x48574D54" none -m "$bad_tag" backlight
    check 1 "lightsctl: $bad_id: module id is \"vibrator\", not \"lights\"" none -m "$bad_id" backlight
    check 1 "lightsctl: $no_hmi: no HMI symbol" none -m "$no_hmi" backlight
    check 1 'lightsctl: cannot open light "attention": Invalid argument (-22)' none -m "$refusing" backlight attention
}

# The loader's search: lights.VARIANT.so in every folder before
# lights.default.so in any, the folders in the order given; the first file
# found is the module, even one that does not load.
@test "the loader's search" {
    mkdir "$work/empty" "$work/boards" "$work/defaults" "$work/broken"
    ln -s "$bad_tag" "$work/boards/lights.board.so"
    ln -s "$module" "$work/defaults/lights.default.so"
    : >"$work/broken/lights.default.so"
    check 0 "backlight: 0" "$LCD_BACKLIGHT_FILE=255" -d "$work/empty" -d "$dir" backlight
    check 0 "backlight: 0" "$LCD_BACKLIGHT_FILE=255" -d "$work/defaults" -d "$work/broken" backlight
    check 1 "lightsctl: cannot load module: $work/broken/lights.default.so: file too short" none \
        -d "$work/broken" -d "$work/defaults" backlight
    check 0 "backlight: 0" "$LCD_BACKLIGHT_FILE=255" -d "$work/defaults" -v board backlight
    check 1 "lightsctl: $work/boards/lights.board.so: module tag is 0x12345678, not 0x48574D54" none \
        -d "$work/defaults" -d "$work/boards" -v board backlight
    check 1 "lightsctl: no lights module found for variant \"board\" (-v NAME looks for another); tried $work/empty/lights.board.so, $work/empty/lights.default.so" none \
        -d "$work/empty" -v board backlight
    # status names the file it loaded, and the fallback when it was one.
    check 0 "module $work/defaults/lights.default.so: id \"lights\", name \"7x27 lights module\", version 2.0" none \
        -d "$work/defaults" status
    check 0 "module $work/defaults/lights.default.so: id \"lights\", name \"7x27 lights module\", version 2.0; the default, as no folder holds lights.nosuch.so" none \
        -d "$work/defaults" -v nosuch status
}

@test "command-line errors and help" {
    check 2 "lightsctl: unknown light 'Backlight' $lights" none -m "$module" Backlight
    check 2 "lightsctl: bad colour 'red' (hex AARRGGBB)" none -m "$module" -c red backlight
    check 2 "lightsctl: bad colour '1ffffffff' (hex AARRGGBB)" none -m "$module" -c 1ffffffff backlight
    check 2 "lightsctl: bad flash mode 'fast'" none -m "$module" -f fast battery
    check 2 "lightsctl: bad on time '1s'" none -m "$module" --on 1s battery
    check 2 "lightsctl: no LIGHT given" none -m "$module" -c ff00ff00
    check 2 "lightsctl: unknown option '--colour'" none -m "$module" --colour ff00ff00 battery
    check 2 "lightsctl: -m names the module file; -d and -v do not go with it" none -m "$module" -v other battery
    check 2 "lightsctl: -m names the module file; -d and -v do not go with it" none -m "$module" -d "$dir" battery
    check 0 "LIGHT: backlight, buttons, battery, notifications or attention." none --help
    check 0 "       lightsctl -m FILE [STATE OPTIONS] LIGHT [[STATE OPTIONS] LIGHT]..." none --help
}

# Each LIGHT is set once, with the state before it; the first "--" alone
# ends the options; every LIGHT is checked before any is set.
@test "LIGHTs and --" {
    check 0 "backlight: 0" "$LCD_BACKLIGHT_FILE=0" -m "$module" -c ff000000 backlight --
    check 2 "lightsctl: unknown light '--' $lights" none -m "$module" -c ff000000 -- backlight --
    check 2 "lightsctl: unknown light '-c' $lights" none -m "$module" -c ff000000 -- backlight -c ff000000 -- buttons
    check 2 "lightsctl: no LIGHT given" none -m "$module" --
    check 2 "lightsctl: option '-c' comes after the last LIGHT" none -m "$module" backlight -c ff000000
    check 2 "lightsctl: unknown light 'Buttons' $lights" none -m "$module" backlight Buttons
}

@test "messages name what was given" {
    check 2 "lightsctl: option '-m' needs a non-empty value" none -m '' backlight
    check 2 "lightsctl: option '-d' needs a non-empty value" none -d '' backlight
    check 2 "lightsctl: a variant is a name, not a path: '../x'" none -d "$dir" -v ../x backlight
    check 2 "lightsctl: unknown option '-x'" none -m "$module" -xc ff backlight
    check 2 "lightsctl: ambiguous option '--o' (--on, --off)" none -m "$module" --o 5 battery
}

# -m takes a path: a bare name is the file in the current folder.
@test "-m with a bare name" {
    cd "$dir"
    check 0 "backlight: 0" "$LCD_BACKLIGHT_FILE=255" -m "$(basename "$module")" backlight
}

# A reader gone away: every light is still set, and the status says so.
@test "a closed standard output" {
    # A pipe nobody reads: a FIFO's write end, opened beside a read end that is
    # then closed, so a write to it fails at once (no reader to wait for).
    mkfifo "$work/fifo"
    # shellcheck disable=SC2094 # both ends of one FIFO, on purpose
    exec {reader}<>"$work/fifo" {closed_pipe}>"$work/fifo"
    exec {reader}<&-
    closed_stdout=1 check 1 "lightsctl: cannot write to standard output: Broken pipe" "$BUTTON_FILE=0" \
        -m "$module" -c ff000000 backlight -c 0 buttons
    closed_stdout=1 check 1 "lightsctl: cannot write to standard output: Broken pipe" none --help
}

# The status view, on the attributes themselves. A link to a read-only kernel
# attribute is refused to root as to anyone; a folder is one that access()
# would call writable.
@test "the status view" {
    check 0 "AMBER_BLINK_FILE $AMBER_BLINK_FILE: exists, writable, holds \"\"" none -m "$module" status
    check 2 "lightsctl: status takes no LIGHT and no state options" none status extra
    read_only=$( (: >/proc/sys/kernel/ostype) 2>&1) || true
    rm "$tree$GREEN_LED_FILE" "$tree$GREEN_BLINK_FILE"
    ln -s /proc/sys/kernel/ostype "$tree$GREEN_LED_FILE"
    mkdir "$tree$GREEN_BLINK_FILE"
    check 1 "GREEN_LED_FILE $GREEN_LED_FILE: exists, not writable (${read_only##*: }), holds \"Linux\"" - -m "$module" status
    check 1 "GREEN_BLINK_FILE $GREEN_BLINK_FILE: exists, not writable (Is a directory), cannot be read (Is a directory)" - \
        -m "$module" status
    # A FIFO with nobody at its other end holds neither open.
    rm -r "$tree$GREEN_BLINK_FILE"
    mkfifo "$tree$GREEN_BLINK_FILE"
    check 1 "GREEN_BLINK_FILE $GREEN_BLINK_FILE: exists, not writable (No such device or address), holds \"\"" - -m "$module" status
    rm -r "$tree$GREEN_LED_FILE" "$tree$GREEN_BLINK_FILE"
    : >"$tree$GREEN_LED_FILE"
    : >"$tree$GREEN_BLINK_FILE"
}

# A failed set is printed, then reported; what followed it is not sent.
@test "a failed set" {
    rm "$tree$LCD_BACKLIGHT_FILE"
    check 1 "backlight: -2" none -m "$module" backlight buttons
    check 1 'lightsctl: setting light "backlight" failed: No such file or directory (-2)' "$BUTTON_FILE=" \
        -m "$module" backlight buttons
    rm -r "$tree${AMBER_LED_FILE%/*}"
    check 1 "AMBER_LED_FILE $AMBER_LED_FILE: missing" - -m "$module" status
}
