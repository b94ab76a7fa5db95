#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the build, the demo and the tests need on a Debian 12 machine.
# As root: installs the missing packages with apt-get and fetches into the
# cache what must not be installed; quick when everything is there, as apt
# is only asked when something is missing.
# As anyone else: only checks. When something is missing it names it, with
# the command that installs it, and exits 1.
set -euo pipefail

packages=(
    git cmake ninja-build g++ clang pkg-config
    clang-format clang-tidy shellcheck shfmt python3-flake8
    libdbus-1-dev dbus-daemon
    python3 python3-dbus python3-dbusmock python3-pytest python3-pytest-timeout bats time
    googletest valgrind libclang-rt-14-dev umockdev gcovr
    crossbuild-essential-armhf qemu-user
    qemu-system-arm device-tree-compiler cpio
    libc6:armhf libstdc++6:armhf libdbus-1-dev:armhf
    blueprint-tools mini-soong android-liblog-dev make dpkg-dev mmdebstrap erofs-utils
)

# shellcheck source=scripts/cache.sh
. "$(dirname "$0")/cache.sh"

# Unpacked into the cache, never installed: umockdev's armhf preload library
# for the ARM legs (the armhf package would replace the host's), and the
# emulated board's kernel: Debian's 32-bit ARM kernel, and the modules the
# board loads, in the order it loads them, by their paths under kernel/: its
# GPIO LED driver and what it mounts its read-only partitions with (virtio
# disks, erofs and the checksum erofs needs); MODULES lists their names;
# headers/ is the kernel's build folder for modules of the board's own.
fetched=(umockdev:armhf)
fetched_file=(umockdev-armhf/usr/lib/arm-linux-gnueabihf/libumockdev-preload.so.0)
board_cache=$cache/board
board_modules=(drivers/leds/leds-gpio drivers/virtio/virtio_mmio drivers/block/virtio_blk crypto/crc32c_generic
    lib/libcrc32c fs/erofs/erofs)
board_files=(vmlinuz VERSIONS MODULES headers/Makefile)
for module in "${board_modules[@]}"; do
    board_files+=("${module##*/}.ko")
done
# The emulated board's platform pieces for board/board.sh: the armhf
# closure of what a board runs beside our parts (gdbus to talk to the bus by
# hand and in the scenario, python3-dbusmock for the daemon simulator),
# unpacked into root/, with the packages' names and versions in VERSIONS.
platform_cache=$cache/board-platform
platform_packages=(busybox-static dbus-daemon dbus-system-bus-common dbus-bin libglib2.0-bin
    python3 python3-dbus python3-gi python3-dbusmock)
platform_files=(VERSIONS root/usr/bin/dbus-daemon root/usr/bin/dbus-broker-launch root/usr/bin/gdbus root/usr/bin/python3)

# A board engineer's own sysroot, as the arm-sysroot-release preset builds
# against it: the C library, libdbus and the libraries libdbus links. Just
# these, fetched by name: their closure would add tools such as dpkg and tar.
sysroot_cache=$cache/sysroot-armhf
sysroot_packages=(libc6 libc6-dev linux-libc-dev libdbus-1-3 libdbus-1-dev
    libsystemd0 libcap2 libgcrypt20 libgpg-error0 liblz4-1 liblzma5 libzstd1)

# complete FOLDER FILE...: succeeds when FOLDER holds every FILE, not empty.
complete() {
    local folder=$1 file
    shift
    for file; do
        [ -s "$folder/$file" ] || return 1
    done
}

# package_version DEB: "package version", a line of a cache's VERSIONS.
package_version() {
    dpkg-deb -f "$1" Package Version | sed 's/^[A-Za-z]*: //' | paste -s -d ' '
}

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
missing_fetched=()
for i in "${!fetched[@]}"; do
    [ -e "$cache/${fetched_file[$i]}" ] || missing_fetched+=("${fetched[$i]}")
done
complete "$board_cache" "${board_files[@]}" || missing_fetched+=(board)
complete "$platform_cache" "${platform_files[@]}" || missing_fetched+=(board-platform)
complete "$sysroot_cache" VERSIONS || missing_fetched+=(sysroot)

[ ${#missing[@]} -eq 0 ] && [ ${#missing_fetched[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    [ ${#missing[@]} -eq 0 ] ||
        echo "setup: missing packages: ${missing[*]} (apt-get install ${missing[*]})" >&2
    [ ${#missing_fetched[@]} -eq 0 ] ||
        echo "setup: missing from $cache: ${missing_fetched[*]} (fetched, not installed)" >&2
    echo "setup: run this script as root once to get them: sudo scripts/setup.sh" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# The ARM leg links against and runs with the distribution's armhf libraries.
dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# into_cache FOLDER FILL: FILL (a function) runs in a new work folder of
# root's beside FOLDER and leaves ./made there, which replaces FOLDER,
# readable by all, in one rename.
into_cache() {
    local folder=$1 work
    mkdir -p "$cache"
    work=$(mktemp -d "$folder.XXXXXX")
    chmod 755 "$work" # for _apt to reach ./debs, see fetch
    (
        trap 'rm -rf "$work"' EXIT
        cd "$work"
        "$2"
        chmod -R a+rX made
        rm -rf "$folder"
        mv made "$folder"
    )
}

# fetch PACKAGE...: apt-get download PACKAGEs. apt downloads as the _apt
# user into ./debs, the one folder here that _apt may write to. As _apt
# could have put anything there, root takes ./debs back and copies each .deb
# from it to ./ only as a regular file whose SHA256 is the one apt's index
# has for that package; anything else fails.
fetch() {
    local debs=$PWD/debs deb name version arch want left
    mkdir "$debs"
    chown _apt "$debs"
    (cd "$debs" && apt-get -qq download "$@" >/dev/null)
    # Back to root, not following links, and closed: _apt can add nothing more.
    chown -hR root:root "$debs"
    chmod 755 "$debs"
    rmdir "$debs/partial" 2>/dev/null || true # apt's own, empty once it is done
    left=$(find "$debs" -mindepth 1 ! -type f -print -quit)
    if [ -n "$left" ]; then
        echo "setup: refused ${left#"$PWD"/}: apt's download folder may hold only files" >&2
        return 1
    fi
    for deb in "$debs"/*.deb; do
        deb=${deb##*/}
        # apt's name for a .deb: NAME_VERSION_ARCH.deb, the epoch's colon as %3a.
        IFS=_ read -r name version arch <<<"${deb%.deb}"
        version=${version//%3a/:}
        # A copy of root's: what _apt could still write to is not what is checked.
        cp "$debs/$deb" "./$deb"
        want=$(apt-cache show --no-all-versions "$name:$arch=$version" 2>/dev/null |
            sed -n 's/^SHA256: //p') || true
        if [ -z "$want" ] || [ "$(sha256sum <"$deb" | cut -d ' ' -f 1)" != "$want" ]; then
            echo "setup: refused $deb: not the file apt's index has for $name $version $arch" >&2
            return 1
        fi
    done
    rm -rf "$debs"
}

fill_umockdev() {
    fetch umockdev:armhf
    dpkg-deb -x umockdev_*.deb made
    echo "setup: umockdev:armhf $(dpkg-deb -f umockdev_*.deb Version) unpacked into $cache/umockdev-armhf"
}

fill_board() {
    local kernel release module headers deb
    # The metapackage names the kernel package of the day.
    fetch linux-image-armmp:armhf
    kernel=$(dpkg-deb -f linux-image-armmp_*.deb Depends | sed 's/[ ,].*//')
    fetch "$kernel:armhf"
    dpkg-deb -x "$kernel"_*.deb kernel
    mkdir made
    release=${kernel#linux-image-}
    cp kernel/boot/vmlinuz-"$release" made/vmlinuz
    for module in "${board_modules[@]}"; do
        cp "kernel/lib/modules/$release/kernel/$module.ko" made/
        echo "${module##*/}"
    done >made/MODULES
    # The kernel's headers and build tools (the host's), for the board's own
    # LED driver: the headers package names the other two. Their Makefile
    # includes the common part by its installed path: here, the cache's.
    fetch "linux-headers-$release:armhf"
    headers=$(dpkg-deb -f linux-headers-"$release"_*.deb Depends | tr ',' '\n' | sed -n 's/^ *\(linux-[a-z0-9.-]*\) .*/\1/p')
    # shellcheck disable=SC2086 # one name a word
    fetch $headers
    for deb in linux-headers-*.deb linux-kbuild-*.deb; do
        dpkg-deb -x "$deb" made/kbuild
        package_version "$deb"
    done >kbuild.versions
    sed -i "s|^include /usr/src/|include $board_cache/kbuild/usr/src/|" "made/kbuild/usr/src/linux-headers-$release/Makefile"
    ln -s "kbuild/usr/src/linux-headers-$release" made/headers
    package_version "$kernel"_*.deb >made/VERSIONS
    mv kbuild.versions made/kbuild/VERSIONS
}

# mmdebstrap's extract variant unpacks into made/root the armhf closure that
# apt's own resolver picks as for an empty machine: nothing of this machine
# counts as installed. This machine's sources and pins decide, read where its
# own apt reads them (not the sources.list that mmdebstrap writes), its keys
# check the Release files, and apt checks each .deb against the index they
# sign. apt downloads as root, not as _apt, and made/ is root's alone (0700)
# around the tmp/ open to all that mmdebstrap makes in made/root: nothing
# root unpacks passed through a folder another user could write to.
fill_board_platform() {
    local name path deb options=()
    for name in SourceList/f SourceParts/d Preferences/f PreferencesParts/d; do
        path=
        eval "$(apt-config shell path "Dir::Etc::$name")"
        options+=(--aptopt="Dir::Etc::${name%/*} \"$path\"")
    done
    mkdir -m 700 made
    # No key looked up for mmdebstrap's own unread sources; the .deb files
    # kept for VERSIONS; nothing mounted, as nothing runs in the root.
    if ! mmdebstrap --mode=root --variant=extract --architectures=armhf --include="${platform_packages[*]}" \
        --aptopt='APT::Sandbox::User "root"' "${options[@]}" --skip=check/signed-by,chroot/mount,cleanup/apt/cache \
        --logfile="$PWD/mmdebstrap.log" bookworm made/root; then
        tail -n 20 mmdebstrap.log >&2
        return 1
    fi
    # The other system bus, dbus-broker, without the init system it depends
    # on: the libraries it links are the closure's already.
    fetch dbus-broker:armhf
    dpkg-deb -x dbus-broker_*.deb made/root
    for deb in made/root/var/cache/apt/archives/*.deb dbus-broker_*.deb; do
        package_version "$deb"
    done >made/VERSIONS
    (
        cd made/root
        # What mmdebstrap made for its own apt run; no package of the closure has it.
        rm -rf dev tmp etc/fstab etc/hostname etc/resolv.conf etc/apt/sources.list etc/apt/sources.list.d \
            etc/apt/preferences.d etc/apt/apt.conf.d/99mmdebstrap var/cache/apt var/lib/apt var/log \
            var/lib/dpkg/arch var/lib/dpkg/status var/lib/dpkg/triggers
        rm -rf usr/share/doc usr/share/locale usr/share/man usr/share/info usr/share/lintian
        # Compiled once here (bytecode is the same on every architecture) so
        # that the emulated board does not compile every module at every start.
        /usr/bin/python3 -m compileall -q -j 2 --invalidation-mode unchecked-hash \
            usr/lib/python3 usr/lib/python3.11 >/dev/null || true
    )
}

fill_sysroot() {
    local deb link target
    fetch "${sysroot_packages[@]/%/:armhf}"
    mkdir made
    for deb in *.deb; do
        dpkg-deb -x "$deb" made
        package_version "$deb"
    done >VERSIONS
    # Links into / would lead out of the sysroot, to this machine's files.
    find made -type l -lname '/*' | while read -r link; do
        target=$(readlink "$link")
        ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "made$target")" "$link"
    done
    mv VERSIONS made/
}

for package in "${missing_fetched[@]}"; do
    case $package in
        umockdev:armhf) into_cache "$cache/umockdev-armhf" fill_umockdev ;;
        board)
            into_cache "$board_cache" fill_board
            echo "setup: fetched the emulated board into $board_cache:"
            sed 's/^/  /' "$board_cache/VERSIONS"
            ;;
        board-platform)
            into_cache "$platform_cache" fill_board_platform
            echo "setup: fetched the emulated board's platform ($(wc -l <"$platform_cache/VERSIONS") armhf" \
                "packages, $(du -sh "$platform_cache/root" | cut -f 1)) into $platform_cache"
            ;;
        sysroot)
            into_cache "$sysroot_cache" fill_sysroot
            echo "setup: assembled an armhf sysroot in $sysroot_cache from ${#sysroot_packages[@]} packages"
            ;;
    esac
done
