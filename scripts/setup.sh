#!/usr/bin/env bash
# Installs what the build, the demo and the tests need on a Debian 12
# machine, as root. Quick when everything is already there: apt is only
# asked when a package is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang pkg-config
  libdbus-1-dev dbus-daemon
  python3 python3-dbus python3-dbusmock python3-pytest
  googletest valgrind libclang-rt-14-dev
  crossbuild-essential-armhf qemu-user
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
