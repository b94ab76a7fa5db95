#!/usr/bin/env bash
# lightsctl cases, run by with-fake-leds.sh: LEDS is the private tree that
# lightsctl sees as /sys/class/leds.
# Usage: lightsctl-cases.sh MODULE BAD_TAG_MODULE BAD_ID_MODULE NO_HMI_MODULE LIGHTSCTL...
set -u
module=$1 bad_tag=$2 bad_id=$3 no_hmi=$4
shift 4
ctl=("$@")  # the program, behind an emulator when cross-built
leds=${LEDS:?run me through with-fake-leds.sh}
failures=0 cases=0
output=$(mktemp)
trap 'rm -f "$output"' EXIT

# check STATUS LINE ATTRIBUTE=VALUE|- ARG...: the exit status, one whole line
# of the output, and what one attribute holds afterwards.
check() {
    local status=$1 line=$2 attribute=$3
    shift 3
    cases=$((cases + 1))
    for file in $leds/*/brightness $leds/*/blink; do
        [ -f "$file" ] && : > "$file"  # tmpfs keeps old bytes past a shorter write
    done
    "${ctl[@]}" "$@" > "$output" 2>&1
    local got=$? problem=
    [ "$got" -eq "$status" ] || problem="exit status $got, expected $status"
    grep -qxF -- "$line" "$output" || problem="$problem; no line '$line'"
    if [ "$attribute" != - ]; then
        local held
        held=$(cat "$leds/${attribute%%=*}" 2>&1)
        [ "$held" = "${attribute#*=}" ] || problem="$problem; ${attribute%%=*} holds '$held'"
    fi
    if [ -n "$problem" ]; then
        failures=$((failures + 1))
        echo "FAIL: lightsctl $*: $problem"
        sed 's/^/    /' "$output"
    fi
}

dir=$(dirname "$module") file=$(basename "$module" .so)
variant=${file#lights.}

check 0 "backlight: 0"     lcd-backlight/brightness=255 -m "$module" backlight
check 0 "backlight: 0"     lcd-backlight/brightness=64  -d "$dir" -v "$variant" -c '#ff404040' backlight
check 0 "buttons: 0"       button-backlight/brightness=0 -m "$module" --color 0xff000000 buttons
check 0 "battery: 0"       amber/blink=4 -m "$module" -c ffff0000 -f timed --on 500 --off 2000 battery
check 0 "battery: 0"       green/brightness=1 -m "$module" -c ff00ff00 -f none -b 1 battery
check 0 "notifications: 0" amber/blink=1 -m "$module" -c ff00ff00 battery -c ffff0000 -f hardware notifications
check 0 "notifications: 0" - -m "$module" -f 3 notifications
check 0 "attention: 0"     - -m "$module" attention
check 1 'lightsctl: cannot open light "Backlight": Invalid argument (-22)' - -m "$module" Backlight
check 1 "lightsctl: $bad_tag: module tag is 0x12345678, not 0x48574D54" - -m "$bad_tag" backlight
check 1 "lightsctl: $bad_id: module id is \"vibrator\", not \"lights\"" - -m "$bad_id" backlight
check 1 "lightsctl: $no_hmi: no HMI symbol" - -m "$no_hmi" backlight
check 2 "lightsctl: bad colour 'red' (hex AARRGGBB)" - -m "$module" -c red backlight
check 2 "lightsctl: bad colour '1ffffffff' (hex AARRGGBB)" - -m "$module" -c 1ffffffff backlight
check 2 "lightsctl: bad flash mode 'fast'" - -m "$module" -f fast battery
check 2 "lightsctl: bad on time '1s'" - -m "$module" --on 1s battery
check 2 "lightsctl: no LIGHT given" - -m "$module" -c ff00ff00
check 2 "lightsctl: unknown option '--colour'" - -m "$module" --colour ff00ff00 battery
check 2 "lightsctl: -m names the module file; -d and -v do not go with it" - -m "$module" -v other battery
check 0 "LIGHT: backlight, buttons, battery, notifications or attention." - --help

# The default directory holds no such variant in this tree.
"${ctl[@]}" -v no-such-board backlight > "$output" 2>&1
got=$?
cases=$((cases + 1))
if [ $got -ne 1 ] || ! grep -q "^lightsctl: cannot load module: .*lights.no-such-board.so" "$output"; then
    failures=$((failures + 1)); echo "FAIL: missing variant"; cat "$output"
fi

# A failed set is printed, then reported; what followed it is not sent.
rm $leds/lcd-backlight/brightness
check 1 "backlight: -2" - -m "$module" backlight buttons
check 1 'lightsctl: setting light "backlight" failed: No such file or directory (-2)' button-backlight/brightness= \
    -m "$module" backlight buttons

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
