#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Boots the emulated board and runs one of its scenarios: Debian's 32-bit ARM
# kernel under qemu-system-arm (QEMU's virt machine, the phone's LEDs as the
# kernel's GPIO LEDs: board.dts), its root file system an initramfs of the
# platform's own pieces from Debian's armhf packages (busybox, the system bus
# with its stock configuration, python3 and python3-dbusmock for the daemon
# simulator), fetched by scripts/setup.sh, and ours. The whole system: the
# board install (the board preset's install components), whose bus, daemon
# simulator and agent the init starts and tests/scenario.sh drives. The
# lights rows: an ARM build's lights module, its log library and lightsctl,
# driven through the steps of lights/tests/light-steps.txt. Needs no
# privileges.
set -euo pipefail
shopt -s lastpipe # what the console loop sets stays set

usage() {
    cat <<'USAGE'
Usage: board/board.sh [--shell | --no-shell] [--preset NAME | --stage DIR | --rows BUILDDIR] [--work DIR]
  --shell          stay at the board's console after the scenario (the default
                   when standard input is a terminal); leave QEMU with Ctrl-A x
  --no-shell       power off after the scenario
  --preset NAME    the whole system, this preset built and installed (default: board)
  --stage DIR      the whole system, this staged install
  --bus NAME       the whole system's bus: dbus-daemon (daemon, the default) or
                   dbus-broker (broker), under the same stock configuration
  --rows BUILDDIR  the lights rows instead, with this ARM build's lights module,
                   log library and lightsctl
  --work DIR       where the initramfs and the console log go (default: a
                   temporary folder, removed at the end)
Exits 0 when the board's init reports PASS, else 1 with the step that broke:
tools, fetch, build, boot, init, LED driver, bus, simulator, a scenario step
or rows.
USAGE
}

here=$(cd "$(dirname "$0")" && pwd)
repo=${here%/*}
shell=no preset=board stage='' rows='' work='' bus=daemon
[ -t 0 ] && shell=yes
while [ $# -gt 0 ]; do
    case $1 in
        --shell) shell=yes ;;
        --no-shell) shell=no ;;
        --preset)
            preset=${2:?--preset needs a name}
            shift
            ;;
        --stage)
            stage=${2:?--stage needs a folder}
            shift
            ;;
        --rows)
            rows=${2:?--rows needs a build folder}
            shift
            ;;
        --bus)
            bus=${2:?--bus needs daemon or broker}
            shift
            ;;
        --work)
            work=${2:?--work needs a folder}
            shift
            ;;
        -h | --help)
            usage
            exit 0
            ;;
        *)
            usage >&2
            exit 2
            ;;
    esac
    shift
done
# shellcheck source=scripts/cache.sh
. "$repo/scripts/cache.sh"
time_limit=150 # seconds from power-on to power-off

fail() {
    echo "board: FAIL $1: $2" >&2
    exit 1
}

# seconds FROM TO: the time between two $EPOCHREALTIME readings.
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

for tool in qemu-system-arm dtc cpio mkfs.erofs make arm-linux-gnueabihf-gcc; do
    command -v "$tool" >/dev/null || fail tools "$tool is not installed; run scripts/setup.sh as root"
done
missing() { fail fetch "$cache/$1 is missing; run scripts/setup.sh as root to fetch it"; }
for file in board/vmlinuz board/MODULES board/headers/Makefile board-platform/VERSIONS board-platform/root/usr/bin/gdbus; do
    [ -s "$cache/$file" ] || missing "$file"
done
mapfile -t kernel_modules <"$cache/board/MODULES"
for module in "${kernel_modules[@]}"; do
    [ -s "$cache/board/$module.ko" ] || missing "board/$module.ko"
done

if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
# The board's own files: init, the commands, the scenario, the LED driver and
# the mount points, the light steps; for the rows, lightsctl and the module.
files=$work/board-files
disks=() platform_tree=()
rm -rf "$files"
mkdir -p "$files"/{board,lib/modules,proc,sys,dev,run,tmp,root,var/lib/dbus,system,vendor}
install -m 755 "$here/init" "$files/init"
install -m 644 "$here/commands.sh" "$here/bus-broker.py" "$here/tests/scenario.sh" "$repo/lights/tests/light-steps.txt" \
    "$files/board/"
for module in "${kernel_modules[@]}"; do
    install -m 644 "$cache/board/$module.ko" "$files/lib/modules/"
done

if [ -n "$rows" ]; then
    build=$(cd "$rows" && pwd) || fail build "no build folder $rows"
    # shellcheck source=/dev/null # the build's configure writes it
    variant=$(. "$build/build-facts.sh" 2>/dev/null && echo "$LIGHTS_VARIANT")
    for file in "lights/lights.$variant.so" platform/liblog.so lightsctl/lightsctl; do
        [ -f "$build/$file" ] || fail build "$build/$file is missing; build ledhal, log and lightsctl first"
    done
    # The module where the platform looks; the log library in the loader's
    # own folder, as the build's run path names no board folder.
    install -D -m 755 "$build/lights/lights.$variant.so" "$files/vendor/lib/hw/lights.$variant.so"
    install -m 755 "$build/platform/liblog.so" "$files/lib/"
    install -D -m 755 "$build/lightsctl/lightsctl" "$files/system/bin/lightsctl"
    stage='' what="the lights rows of $build" time_limit=45 rows_marker=' board.rows=1'
    # The mainline GPIO LED driver: the module's proof against a driver we
    # did not write.
    board_modules=(leds-gpio)
else
    if [ -z "$stage" ]; then
        stage=$repo/build/$preset/stage
        # Its output only when it fails.
        built=$("$repo/scripts/build.sh" "$preset" 2>&1) ||
            {
                echo "$built" >&2
                fail build "the $preset preset did not build"
            }
        rm -rf "$stage"
        for component in agent lights lightsctl platform simulator; do
            DESTDIR=$stage cmake --install "$repo/build/$preset" --component "$component" --strip >/dev/null ||
                fail build "cmake --install of component $component failed"
        done
    fi
    [ -x "$stage/system/bin/agent" ] || fail build "$stage holds no system/bin/agent"
    # The device's read-only partitions, every file root's: /system, the
    # install's system folder with the board's users and the platform's
    # /etc, which the board links to /system/etc as a phone does; /vendor,
    # the install's vendor folder.
    partitions=$work/partitions
    rm -rf "$partitions"
    mkdir -p "$partitions"
    cp -a "$stage/system" "$partitions/system"
    mkdir -p "$partitions/system/etc"
    cp -a "$cache/board-platform/root/etc/." "$partitions/system/etc/"
    install -m 644 "$here/passwd" "$here/group" "$partitions/system/etc/"
    # The machine id is made at each boot, where the board may write: the
    # bus daemon reads it there, the broker as /etc/machine-id.
    ln -s /var/lib/dbus/machine-id "$partitions/system/etc/machine-id"
    for partition in system vendor; do
        tree=$partitions/$partition
        [ "$partition" = system ] || tree=$stage/$partition
        mkfs.erofs --quiet --all-root "$work/$partition.img" "$tree" >/dev/null 2>&1 ||
            fail build "mkfs.erofs could not make $partition.img from $tree"
        disks+=(-drive "file=$work/$partition.img,if=none,format=raw,readonly=on,id=$partition"
            -device "virtio-blk-device,drive=$partition,serial=$partition")
    done
    ln -s /system/etc "$files/etc"
    # The board's own LED driver (board/leds), as a phone's vendor driver:
    # built against the board kernel's headers, loaded after the modules
    # the partitions need, in place of the GPIO LED driver.
    rm -rf "$work/leds"
    cp -r "$here/leds" "$work/leds"
    make -s -C "$cache/board/headers" M="$work/leds" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- >"$work/leds.log" 2>&1 ||
        {
            cat "$work/leds.log" >&2
            fail build "the board's LED driver did not build"
        }
    install -m 644 "$work/leds/board-leds.ko" "$files/lib/modules/"
    board_modules=()
    for module in "${kernel_modules[@]}"; do
        [ "$module" = leds-gpio ] || board_modules+=("$module")
    done
    board_modules+=(board-leds)
    platform_tree=(-path ./etc -prune -o)
    what="$stage, as system.img and vendor.img, the system bus on dbus-$bus"
fi
echo "board: $(sort -u "$cache/board/VERSIONS" "$cache/board-platform/VERSIONS" | wc -l) Debian armhf packages" \
    "($(paste -s -d ' ' "$cache/board/VERSIONS" | sed 's/ \([^ ]*\) / \1, /g'), ...) and $what"

printf '%s\n' "${board_modules[@]}" >"$files/lib/modules/MODULES"
# The kernel unpacks the archives one over the other; with the partitions,
# the platform's /etc is the system partition's.
{
    (cd "$cache/board-platform/root" && find . "${platform_tree[@]}" -print | LC_ALL=C sort |
        cpio -o -H newc -R 0:0 --quiet) &&
        (cd "$files" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet)
} >"$work/initramfs.cpio" || fail build "cpio could not pack the initramfs"

# QEMU's own device tree for the machine, with the board's laid over it.
machine=(-M virt -m 1024 -nic none -display none -monitor none)
qemu-system-arm "${machine[@]}" -machine dumpdtb="$work/virt.dtb" >/dev/null 2>&1 ||
    fail build "qemu-system-arm could not dump the virt machine's device tree"
dtc -q -I dtb -O dts -o "$work/virt.dts" "$work/virt.dtb" || fail build "dtc could not read $work/virt.dtb"
dtc -q -i "$work" -I dts -O dtb -o "$work/board.dtb" "$here/board.dts" ||
    fail build "dtc could not build the board's device tree from $here/board.dts"

boot=(qemu-system-arm "${machine[@]}" "${disks[@]}" -no-reboot -kernel "$cache/board/vmlinuz"
    -initrd "$work/initramfs.cpio" -dtb "$work/board.dtb")
# The marker tells the lights rows they drive this board's LEDs, no others.
append="console=ttyAMA0 quiet panic=-1 ledhal_test_board=1 board.bus=$bus${rows_marker:-}"
if [ "$shell" = yes ]; then
    echo "board: the scenario runs, then the board's shell; Ctrl-A x leaves QEMU"
    exec "${boot[@]}" -serial mon:stdio -append "$append board.shell=1"
fi

# Every console line goes to the log; all but the kernel's own (those with a
# timestamp, shown only when the board fails) to standard output, and step
# follows the board through its steps.
console=$work/console.log
verdict='' step=boot up_at='' answer_at=''
start=$EPOCHREALTIME
exec 3>"$console"
set +e
timeout -k 5 "$time_limit" "${boot[@]}" -serial stdio -append "$append" </dev/null 2>&1 |
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        printf '%s\n' "$line" >&3
        case $line in
            '['*']'*) continue ;;
            'init: kernel '*) up_at=$EPOCHREALTIME step=init ;;
            'init: rows '*) step=rows ;;
            'init: bus' | 'init: simulator') step=${line#init: } ;;
            '  first answer'*) answer_at=$EPOCHREALTIME ;;
            'init: PASS' | 'init: FAIL '*) verdict=${line#init: } ;;
            'scenario: '*) step=${line#scenario: } ;;
        esac
        printf '%s\n' "$line"
    done
status=${PIPESTATUS[0]}
set -e
exec 3>&-
end=$EPOCHREALTIME

times="powered off after $(seconds "$start" "$end") s"
[ -z "$answer_at" ] || times="agent's first answer after $(seconds "$start" "$answer_at") s, $times"
[ -z "$up_at" ] || times="user space after $(seconds "$start" "$up_at") s, $times"
echo "board: $times"
[ "$verdict" = PASS ] && [ "$status" -eq 0 ] && exit 0
echo "board: kernel messages:" >&2
{ grep '^\[' "$console" || true; } | sed 's/^/    /' >&2
case $verdict in
    "FAIL "*)
        echo "board: $verdict" >&2
        exit 1
        ;;
esac
[ "$status" -ne 124 ] || fail "$step" "no power-off within $time_limit s"
fail "$step" "the board stopped without a verdict (qemu-system-arm exit status $status)"
