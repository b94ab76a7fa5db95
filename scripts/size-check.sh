#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints each deliverable's loaded size (text + data + bss) and its NEEDED
# list for the 32-bit ARM release builds of both compilers (GCC and Clang)
# and of GCC against the armhf sysroot that scripts/setup.sh assembles (so
# that a build against a board's own sysroot cannot break unnoticed), and
# fails when one is over budget or needs a C++ runtime library. lightsctl
# is checked beside them: it goes onto the board to bring up its LEDs. Run
# after scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
check() {
    local compiler=$1 name=$2 file=$3 budget=$4
    local text data bss total needed
    read -r text data bss total _ < <(arm-linux-gnueabihf-size "$file" | tail -n 1)
    needed=$(arm-linux-gnueabihf-readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    printf '%-26s %-22s %8d %8d %8d %8d %8d  %s\n' "$compiler" "$name" "$text" "$data" "$bss" "$total" "$budget" "$needed"
    if [ "$total" -gt "$budget" ]; then
        echo "size-check: $compiler $name is $total bytes, over its budget of $budget" >&2
        status=1
    fi
    if grep -qE 'libstdc\+\+|libc\+\+|libsupc\+\+|libgcc_s' <<<"$needed"; then
        echo "size-check: $compiler $name needs a C++ runtime library: $needed" >&2
        status=1
    fi
}

printf '%-26s %-22s %8s %8s %8s %8s %8s  %s\n' preset/compiler deliverable text data bss loaded budget needed
for preset in arm-release arm-clang-release arm-sysroot-release; do
    scripts/build.sh "$preset" >/dev/null
    build=build/$preset
    # shellcheck source=/dev/null # the build's configure writes it
    . "$build/build-facts.sh"
    compiler=$preset/$CXX_COMPILER_ID
    variant=$LIGHTS_VARIANT
    check "$compiler" agent "$build/agent/agent" $((16 * 1024))
    check "$compiler" "lights.$variant.so" "$build/lights/lights.$variant.so" $((8 * 1024))
    check "$compiler" lightsctl "$build/lightsctl/lightsctl" $((16 * 1024))
done
exit $status
