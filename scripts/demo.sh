#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Set-up, build, then the main job: the pairing agent talking to the daemon
# simulator on a private bus, the lights module driving a temporary LED tree,
# then the same steps on a real ARM kernel's LEDs in the emulated board, then
# the whole system on that board, installed as a board holds it.
# Only what the job shows is built, quietly: the builds' output goes to
# build/demo-build.log, and a failed build prints its part of it.
set -euo pipefail
cd "$(dirname "$0")/.."

log=build/demo-build.log

# step TITLE COMMAND...: one line naming the step, then what the command shows.
step() {
    echo "demo: $1"
    shift
    "$@"
}

# build TITLE PRESET TARGET...: configures PRESET and builds only the TARGETs,
# on one line.
build() {
    local title=$1 preset=$2 start=$SECONDS from
    shift 2
    printf 'demo: building %s (%s preset) ... ' "$title" "$preset"
    from=$(($(wc -l <"$log") + 1))
    if ! scripts/build.sh "$preset" "$@" >>"$log" 2>&1; then
        echo "failed; the build's output, from $log:"
        tail -n +"$from" "$log"
        exit 1
    fi >&2
    echo "done in $((SECONDS - start)) s"
}

# The lights rows on the emulated board's kernel, one line a step: its
# title, what the LEDs and GPIO lines show, and what the module logged. Its
# board line names the build; init's lines say what the board's line
# already says.
lights_board() {
    echo "Each LED is a GPIO line (brightness 0 or 1, clamped by max_brightness 1); none has a blink attribute."
    board/board.sh --no-shell --rows build/arm | awk '
        function flush() { if (name != "") printf "  %-40s %s%s\n", name, leds, logged; name = "" }
        /^scenario: lights: / { flush(); name = substr($0, 19); leds = logged = ""; next }
        name != "" && /^  LEDs / { leds = substr($0, 3); next }
        name != "" && /^  E\/lights: / { logged = logged "  logged " substr($0, 3); next }
        /^  / { next }
        /^init: / { flush(); if (/FAIL/) print; next }
        { flush(); print }'
}

# The emulated board's scenario, one line a row: its name and the line that
# tells what happened (the agent's echo, an exit, the bus's refusal, a
# count). Its lights rows repeat the step before, and its second run the
# first: counted, not shown. A failing row still says why on standard error.
whole_board() {
    board/board.sh --no-shell | awk '
        function flush() { if (name != "" && detail != "") printf "  %-44s %s\n", name, detail; name = "" }
        /^scenario: lights/ { flush(); lights++; next }
        /^scenario: .*(again|second run)/ { flush(); next }
        /^scenario: / { flush(); name = substr($0, 11); detail = ""; next }
        /^init: PASS/ { flush(); printf "  and %d lights rows, as above\n", lights; next }
        /^init: FAIL|^board: / { flush(); print; next }
        name != "" && detail == "" && /agent: |exit status|AccessDenied|calls: |runs |Read-only/ {
            detail = $0
            sub(/^ +/, "", detail)
            sub(/Error org.freedesktop.DBus.Error.AccessDenied:.*/, "refused by the bus: AccessDenied", detail)
        }'
}

scripts/setup.sh
mkdir -p build
: >"$log"

build "the agent, the lights module, lightsctl and the log library" default agent ledhal lightsctl log
step "the agent answering the daemon simulator on a private bus" \
    /usr/bin/python3 scripts/demo-agent.py build/default/agent/agent
step "the lights module driving a temporary LED tree" scripts/demo-lights.sh build/default
# The board boots the ARM module, its log library and lightsctl.
build "the ARM lights module, its log library and lightsctl" arm ledhal log lightsctl
step "the lights module on the emulated ARM board's kernel" lights_board
step "the whole system on the emulated board, both parts as installed" whole_board
