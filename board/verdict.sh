# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# How a boot of an emulated board ends, for scripts/board.sh and
# lights/tests/board/boot.sh, which read its console until power-off.

fail() {
    echo "board: FAIL $1: $2" >&2
    exit 1
}

# seconds FROM TO: the time between two $EPOCHREALTIME readings.
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# finish_boot CONSOLE STATUS VERDICT STEP LIMIT: exits 0 when the board said
# PASS and QEMU ended well; else shows the kernel's own lines (those with a
# timestamp) from the console log and names the step that broke.
finish_boot() {
    local console=$1 status=$2 verdict=$3 step=$4 limit=$5
    [ "$verdict" = PASS ] && [ "$status" -eq 0 ] && exit 0
    echo "board: kernel messages:" >&2
    { grep '^\[' "$console" || true; } | sed 's/^/    /' >&2
    case $verdict in
        "FAIL "*) echo "board: $verdict" >&2; exit 1 ;;
    esac
    [ "$status" -ne 124 ] || fail "$step" "no power-off within $limit s"
    fail "$step" "the board stopped without a verdict (qemu-system-arm exit status $status)"
}
