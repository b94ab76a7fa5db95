#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Boots the emulated board once and prints its row table: Debian's 32-bit ARM
# kernel under qemu-system-arm (no privileges), QEMU's virt machine with the
# phone's LEDs as the kernel's GPIO LEDs (board/board.dts), and an initramfs
# holding busybox, the LED driver, the ARM build of the lights module with
# its log library, the row program and the libraries they need. Exits 0 when
# the board's init reports PASS, else 1 with the step that broke: tools,
# download, build, boot, module load or rows.
# Usage: boot.sh WORKDIR READELF MODULE LIBLOG ROWS_PROGRAM
set -euo pipefail
shopt -s lastpipe

here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: boot.sh WORKDIR READELF MODULE LIBLOG ROWS_PROGRAM}
readelf=${2:-readelf} module=$3 liblog=$4 rows_program=$5
cache=${PHONE_SYSPARTS_CACHE:-/var/cache/phone-sysparts}/board
time_limit=45  # seconds from start to power-off; a boot takes about 5

# shellcheck source=board/console.sh
. "$here/../../../board/console.sh"

for tool in qemu-system-arm dtc cpio "$readelf"; do
    command -v "$tool" >/dev/null || fail tools "$tool is not installed; run scripts/setup.sh as root"
done
for file in vmlinuz leds-gpio.ko busybox VERSIONS; do
    [ -s "$cache/$file" ] || fail download "$cache/$file is missing; run scripts/setup.sh as root to fetch it"
done
for file in "$module" "$liblog" "$rows_program"; do
    [ -f "$file" ] || fail build "$file is missing; build the module, liblog and lights_board_rows first"
done
echo "board: $(paste -s -d ' ' "$cache/VERSIONS" | sed 's/ \([^ ]*\) / \1, /g') (from $cache)"

# The machine, the same for the device-tree dump and the boot.
machine=(-M virt -m 256 -nic none -display none -monitor none)

root=$work/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,lib/hw,lib/modules,proc,sys,dev}
install -m 755 "$here/init" "$root/init"
install -m 755 "$cache/busybox" "$root/bin/busybox"
install -m 644 "$cache/leds-gpio.ko" "$root/lib/modules/"
install -m 755 "$rows_program" "$root/bin/lights_board_rows"
install -m 755 "$module" "$root/lib/hw/"
install -m 755 "$liblog" "$root/lib/"

# Every library the ARM files need, from the multiarch armhf directories,
# followed through their own needs; the loader comes in as libc's.
queue=("$rows_program" "$module" "$liblog")
while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    needed=$("$readelf" -d "$file" | sed -n 's/.*NEEDED.*\[\(.*\)\].*/\1/p') || fail build "$readelf cannot read $file"
    for library in $needed; do
        [ -e "$root/lib/$library" ] && continue
        found=
        for dir in /usr/lib/arm-linux-gnueabihf /lib/arm-linux-gnueabihf; do
            [ -e "$dir/$library" ] && { found=$dir/$library; break; }
        done
        [ -n "$found" ] || fail build "$file needs $library, which no armhf library directory holds"
        cp -L "$found" "$root/lib/$library"
        queue+=("$found")
    done
done
interpreter=$("$readelf" -l "$rows_program" | sed -n 's/.*interpreter: \(.*\)\]/\1/p')
[ -e "$root$interpreter" ] || fail build "the row program's loader $interpreter is not in the initramfs"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) > "$work/initramfs.cpio" \
    || fail build "cpio could not pack $root"
board_dtb "$work" "$here/../../../board/board.dts" "${machine[@]}"

# step follows init through its steps for the failure message.
on_line() {
    case $1 in
        'init: kernel '*) up_at=$EPOCHREALTIME step="module load" ;;
        'init: rows '*) step=rows ;;
        'init: PASS' | 'init: FAIL '*) verdict=${1#init: } ;;
    esac
}
console=$work/console.log
verdict='' step=boot up_at=''
start=$EPOCHREALTIME
run_board "$console" "$time_limit" qemu-system-arm "${machine[@]}" -serial stdio -no-reboot \
    -kernel "$cache/vmlinuz" -initrd "$work/initramfs.cpio" -dtb "$work/board.dtb" \
    -append "console=ttyAMA0 quiet panic=-1 ledhal_test_board=1"
end=$EPOCHREALTIME

if [ -n "$up_at" ]; then
    echo "board: user space after $(seconds "$start" "$up_at") s, powered off after $(seconds "$start" "$end") s"
fi
finish_boot "$console" "$status" "$verdict" "$step" "$time_limit"
