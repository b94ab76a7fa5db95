# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Booting an emulated board and reading its console until power-off, for
# board/board.sh and lights/tests/board/boot.sh. Both need lastpipe, so
# that what on_line sets stays set.

fail() {
    echo "board: FAIL $1: $2" >&2
    exit 1
}

# seconds FROM TO: the time between two $EPOCHREALTIME readings.
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# board_dtb WORK DTS MACHINE...: QEMU's own device tree for the machine with
# the board's fragment DTS laid over it, as WORK/board.dtb.
board_dtb() {
    local work=$1 dts=$2
    shift 2
    qemu-system-arm "$@" -machine dumpdtb="$work/virt.dtb" >/dev/null 2>&1 \
        || fail build "qemu-system-arm could not dump the virt machine's device tree"
    dtc -q -I dtb -O dts -o "$work/virt.dts" "$work/virt.dtb" || fail build "dtc could not read $work/virt.dtb"
    dtc -q -i "$work" -I dts -O dtb -o "$work/board.dtb" "$dts" \
        || fail build "dtc could not build the board's device tree from $dts"
}

# run_board CONSOLE LIMIT BOOT...: runs the BOOT command for at most LIMIT
# seconds, its whole console kept in CONSOLE. Every line but the kernel's own
# (those with a timestamp, shown only when the board fails) goes to the
# caller's on_line, then to standard output. Sets status to the boot's exit
# status.
run_board() {
    local console=$1 limit=$2 line
    shift 2
    exec 3>"$console"
    set +e
    timeout -k 5 "$limit" "$@" </dev/null 2>&1 | while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        printf '%s\n' "$line" >&3
        case $line in '['*']'*) continue ;; esac
        on_line "$line"
        printf '%s\n' "$line"
    done
    status=${PIPESTATUS[0]}
    set -e
    exec 3>&-
}

# finish_boot CONSOLE STATUS VERDICT STEP LIMIT: exits 0 when the board said
# PASS and QEMU ended well; else shows the kernel's own lines from the
# console log and names the step that broke.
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
