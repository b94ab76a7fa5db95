#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Set-up, build, then the main job: the pairing agent talking to the daemon
# simulator on a private bus, the lights module driving a temporary LED tree,
# then the whole system on the emulated board (a real ARM kernel), installed
# as a board holds it, the same light steps on the board's LED driver.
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

# The emulated board's scenario, one line a row: its name and the line that
# tells what happened (the agent's echo, an exit, the bus's refusal, a
# count, what the LEDs show). Its second run of the agent repeats the
# first: not shown. A failing row still says why on standard error.
whole_board() {
    board/board.sh --no-shell | awk '
        function flush() { if (name != "" && detail != "") printf "  %-44s %s\n", name, detail; name = "" }
        /^scenario: .*(again|second run)/ { flush(); next }
        /^scenario: / { flush(); name = substr($0, 11); detail = ""; next }
        /^init: PASS/ { flush(); next }
        /^init: FAIL|^board: / { flush(); print; next }
        name != "" && detail == "" && /agent: |exit status|AccessDenied|calls: |runs |Read-only|LEDs / {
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
step "the whole system on the emulated board, both parts as installed; the LEDs on its own driver" whole_board
