#!/usr/bin/env bash
# Installs what the build, the demo and the tests need on a Debian 12
# machine, as root, and fetches the emulated board's kernel and busybox into
# /var/cache/phone-sysparts/board. Quick when everything is already there:
# apt is only asked when a package or a board file is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang pkg-config
  libdbus-1-dev dbus-daemon
  python3 python3-dbus python3-dbusmock python3-pytest
  googletest valgrind libclang-rt-14-dev
  crossbuild-essential-armhf qemu-user
  qemu-system-arm device-tree-compiler cpio
  libc6:armhf libstdc++6:armhf libdbus-1-dev:armhf
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The ARM leg links against and runs with the distribution's armhf libraries.
  dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The emulated board of lights.kernel and the kernel demo: Debian's 32-bit ARM
# kernel, its GPIO LED driver and a static busybox, unpacked (never installed)
# outside any checkout, so that ordinary users' clones share them.
board_cache=/var/cache/phone-sysparts/board
board_files=(vmlinuz leds-gpio.ko busybox VERSIONS)

# Succeeds when the board's cache holds every file the boot needs.
board_cache_complete() {
  local file
  for file in "${board_files[@]}"; do
    [ -s "$board_cache/$file" ] || return 1
  done
}

fetch_board() {
  board_cache_complete && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: $board_cache is incomplete; run scripts/setup.sh as root to fetch it" >&2
    return 1
  fi
  local work kernel release
  # Next to the cache, so that the finished folder moves in with one rename.
  mkdir -p "${board_cache%/*}"
  work=$(mktemp -d "$board_cache.XXXXXX")
  # apt-get download writes as the _apt user.
  chown _apt "$work"
  (
    trap 'rm -rf "$work"' EXIT
    cd "$work"
    # The metapackage names the kernel package of the day; stale package
    # lists are refreshed once.
    apt-get download -qq linux-image-armmp:armhf 2>/dev/null \
      || { apt-get update -qq && apt-get download -qq linux-image-armmp:armhf; }
    kernel=$(dpkg-deb -f linux-image-armmp_*.deb Depends | sed 's/[ ,].*//')
    apt-get download -qq "$kernel:armhf" busybox-static:armhf
    dpkg-deb -x "$kernel"_*.deb kernel
    dpkg-deb -x busybox-static_*.deb busybox
    mkdir board
    release=${kernel#linux-image-}
    cp kernel/boot/vmlinuz-"$release" board/vmlinuz
    cp kernel/lib/modules/"$release"/kernel/drivers/leds/leds-gpio.ko board/
    cp busybox/bin/busybox board/
    for deb in "$kernel"_*.deb busybox-static_*.deb; do
      dpkg-deb -f "$deb" Package Version | sed 's/^[A-Za-z]*: //' | paste -s -d ' '
    done > board/VERSIONS
    chmod -R a+rX board
    rm -rf "$board_cache"
    mv board "$board_cache"
  )
  echo "setup: fetched the emulated board into $board_cache:"
  sed 's/^/  /' "$board_cache/VERSIONS"
}

fetch_board
