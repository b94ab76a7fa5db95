#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the three programs from Android.bp with mini-soong in a temporary
# folder, against Debian's packaged platform log library; then that lightsctl
# sets a light through that module in a private LED tree, and none of the
# three may need a C++ runtime library. Run after scripts/setup.sh.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
multiarch=$(gcc -print-multiarch)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ln -s "$src" src

# mini-soong 0.20201028 writes no sources or flags for a cc_binary: in its
# builders/cc.py, `names + [...] if not binary else []` leaves binaries an
# empty list. Run with that list given back.
/usr/bin/python3 - src/Android.bp >Makefile <<'EOF'
from mini_soong import main, utils
from mini_soong.builders import cc
names = ['cxxflags', 'cflags', 'ldflags', 'ldlibs', 'srcs']
cc.print_vars = lambda target, kv, wanted: utils.print_vars(target, kv, wanted or names)
main.run()
EOF

# It ignores cpp_std (its Makefile says -std=c++11): taken from the file.
# libdbus is Debian's libdbus-1: its headers through the Makefile's own
# libdbus_INCLUDES, its name through a link here on the linker's path.
# libdl is part of libc: -o keeps make from asking for it as a module.
std=$(sed -n 's/^ *cpp_std: "\(.*\)",$/\1/p' src/Android.bp)
ln -s "$(pkg-config --variable=libdir dbus-1)/libdbus-1.so" libdbus.so
LIBRARY_PATH=$work nice -n 10 make -s -o libdl.so CXXFLAGS="-std=$std" \
    libdbus_INCLUDES="$(pkg-config --cflags dbus-1)" lights.default.so lightsctl agent

# Debian keeps its liblog off the loader's path (a platform has it in /system/lib).
# The tree holds what this lightsctl's status shows for this module.
run=(env LD_LIBRARY_PATH="/usr/lib/$multiarch/android" LD_PRELOAD="/usr/lib/$multiarch/libumockdev-preload.so.0")
# shellcheck disable=SC2016 # the variables are the inner shell's, set by with-fake-leds.sh
src/lights/tests/with-fake-leds.sh "${run[@]}" ./lightsctl -m lights.default.so -- "${run[@]}" sh -c \
    './lightsctl -m lights.default.so -c ff404040 backlight && printf "64\n" | cmp - "$UMOCKDEV_DIR$LCD_BACKLIGHT_FILE"'

for file in lights.default.so lightsctl agent; do
    needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -s -d ' ')
    echo "$file needs: $needed"
    if grep -qE 'libstdc\+\+|libc\+\+|libgcc_s' <<<"$needed"; then
        echo "android-bp-check: $file needs a C++ runtime library" >&2
        exit 1
    fi
done
