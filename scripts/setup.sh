#!/usr/bin/env bash
# What the build, the demo and the tests need on a Debian 12 machine.
# As root: installs the missing packages with apt-get and fetches into the
# cache what must not be installed; quick when everything is there, as apt
# is only asked when something is missing.
# As anyone else: only checks. When something is missing it names it, with
# the command that installs it, and exits 1.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang pkg-config
  libdbus-1-dev dbus-daemon
  python3 python3-dbus python3-dbusmock python3-pytest
  googletest valgrind libclang-rt-14-dev umockdev gcovr
  crossbuild-essential-armhf qemu-user
  libc6:armhf libstdc++6:armhf libdbus-1-dev:armhf
)

# Outside every checkout, so that the ordinary users who run the tests from
# clones of their own find what root fetched once.
cache=/var/cache/phone-sysparts

# Unpacked into the cache, never installed: umockdev's armhf preload library
# for the ARM legs (the armhf package would replace the host's).
fetched=(umockdev:armhf)
fetched_file=(umockdev-armhf/usr/lib/arm-linux-gnueabihf/libumockdev-preload.so.0)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
missing_fetched=()
for i in "${!fetched[@]}"; do
  [ -e "$cache/${fetched_file[$i]}" ] || missing_fetched+=("${fetched[$i]}")
done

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

# fetch PACKAGE FOLDER: the package's files unpacked into $cache/FOLDER.
fetch() {
  local package=$1 folder=$cache/$2 download
  download=$(mktemp -d)
  chmod 755 "$download"
  id -u _apt >/dev/null 2>&1 && chown _apt "$download"
  (cd "$download" && apt-get download -qq "$package")
  rm -rf "$folder"
  mkdir -p "$folder"
  dpkg-deb -x "$download"/*.deb "$folder"
  echo "setup: $package $(dpkg-deb -f "$download"/*.deb Version) unpacked into $folder"
  rm -rf "$download"
}
for package in "${missing_fetched[@]}"; do
  case $package in
  umockdev:armhf) fetch umockdev:armhf umockdev-armhf ;;
  esac
done
