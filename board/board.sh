#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Boots the emulated board with both parts installed as a board holds them,
# and runs the scenario on it: Debian's 32-bit ARM kernel under
# qemu-system-arm (QEMU's virt machine, the phone's LEDs as the kernel's GPIO
# LEDs), a root file system in an initramfs made of the board install (the
# `board` preset's install components) and the platform's own pieces from
# Debian's armhf packages (busybox, the system bus with its stock
# configuration, python3 and python3-dbusmock for the daemon simulator),
# fetched by scripts/setup.sh. Its init (board/init) starts the system bus,
# the daemon simulator as root and the agent as an ordinary user; then
# board/tests/scenario.sh drives both, a second user's attempts and the lights rows.
# Needs no privileges.
#
# Usage: board/board.sh [--shell | --no-shell] [--preset NAME | --stage DIR] [--work DIR]
#   --shell       stay at the board's console after the scenario (the default
#                 when standard input is a terminal); leave QEMU with Ctrl-A x
#   --no-shell    power off after the scenario
#   --preset NAME build this preset and install it (default: board)
#   --stage DIR   boot this staged install instead
#   --work DIR    where the initramfs and the console log go (default: a
#                 temporary folder, removed at the end)
# Exits 0 when the board's init reports PASS, else 1 with the step that
# broke: tools, fetch, build, boot, bus, a scenario step or a lights row.
set -euo pipefail
shopt -s lastpipe

repo=$(cd "$(dirname "$0")/.." && pwd)
shell=no preset=board stage='' work=''
[ -t 0 ] && shell=yes
while [ $# -gt 0 ]; do
    case $1 in
        --shell) shell=yes ;;
        --no-shell) shell=no ;;
        --preset) preset=${2:?--preset needs a name}; shift ;;
        --stage) stage=${2:?--stage needs a folder}; shift ;;
        --work) work=${2:?--work needs a folder}; shift ;;
        *) sed -n '15,24s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
    esac
    shift
done
cache=${PHONE_SYSPARTS_CACHE:-/var/cache/phone-sysparts}
time_limit=150  # seconds from power-on to power-off

# shellcheck source=board/console.sh
. "$repo/board/console.sh"

for tool in qemu-system-arm dtc cpio; do
    command -v "$tool" >/dev/null || fail tools "$tool is not installed; run scripts/setup.sh as root"
done
for file in board/vmlinuz board/leds-gpio.ko board-platform/VERSIONS board-platform/root/usr/bin/gdbus; do
    [ -s "$cache/$file" ] || fail fetch "$cache/$file is missing; run scripts/setup.sh as root to fetch it"
done

if [ -z "$stage" ]; then
    stage=$repo/build/$preset/stage
    # Its output only when it fails.
    built=$(cd "$repo" && cmake --preset "$preset" 2>&1 && cmake --build --preset "$preset" 2>&1) \
        || { echo "$built" >&2; fail build "the $preset preset did not build"; }
    rm -rf "$stage"
    for component in agent lights lightsctl platform simulator; do
        DESTDIR=$stage cmake --install "$repo/build/$preset" --component "$component" --strip >/dev/null \
            || fail build "cmake --install of component $component failed"
    done
fi
[ -x "$stage/system/bin/agent" ] || fail build "$stage holds no system/bin/agent"

if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
echo "board: $(cat "$cache/board/VERSIONS" "$cache/board-platform/VERSIONS" | wc -l) Debian armhf packages" \
     "($(paste -s -d ' ' "$cache/board/VERSIONS" | sed 's/ \([^ ]*\) / \1, /g'), ...) and $stage"

# The board's own files: init, the scenario, the LED driver and the mount
# points. The kernel unpacks the three archives one over the other.
files=$work/board-files
rm -rf "$files"
mkdir -p "$files"/{board,lib/modules,proc,sys,dev,run,tmp,root,var/lib/dbus}
install -m 755 "$repo/board/init" "$files/init"
install -m 644 "$repo/board/commands.sh" "$repo/board/tests/scenario.sh" "$files/board/"
install -m 644 "$cache/board/leds-gpio.ko" "$files/lib/modules/"
for tree in "$cache/board-platform/root" "$stage" "$files"; do
    (cd "$tree" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) || fail build "cpio could not pack $tree"
done > "$work/initramfs.cpio"

machine=(-M virt -m 1024 -nic none -display none -monitor none)
board_dtb "$work" "$repo/board/board.dts" "${machine[@]}"

boot=(qemu-system-arm "${machine[@]}" -no-reboot -kernel "$cache/board/vmlinuz"
      -initrd "$work/initramfs.cpio" -dtb "$work/board.dtb")
append="console=ttyAMA0 quiet panic=-1"
if [ "$shell" = yes ]; then
    echo "board: the scenario runs, then the board's shell; Ctrl-A x leaves QEMU"
    exec "${boot[@]}" -serial mon:stdio -append "$append board.shell=1"
fi

# step follows the board through its steps.
on_line() {
    case $1 in
        'init: kernel '*) up_at=$EPOCHREALTIME step=init ;;
        'init: bus' | 'init: simulator') step=${1#init: } ;;
        '  first answer'*) answer_at=$EPOCHREALTIME ;;
        'init: FAIL '*) verdict=${1#init: } ;;
        'init: PASS') verdict=PASS ;;
        'scenario: '*) step=${1#scenario: } ;;
    esac
}
console=$work/console.log
verdict='' step=boot up_at='' answer_at=''
start=$EPOCHREALTIME
run_board "$console" "$time_limit" "${boot[@]}" -serial stdio -append "$append"
end=$EPOCHREALTIME

times="powered off after $(seconds "$start" "$end") s"
[ -z "$answer_at" ] || times="agent's first answer after $(seconds "$start" "$answer_at") s, $times"
[ -z "$up_at" ] || times="user space after $(seconds "$start" "$up_at") s, $times"
echo "board: $times"
finish_boot "$console" "$status" "$verdict" "$step" "$time_limit"
