#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Set-up, then every test leg below in turn (docs/testing.md says what each
# checks); prints each leg's time at the end.
# Run by anyone once root has run scripts/setup.sh (as root it also
# installs what is missing).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

times=()
leg() {
    local name=$1 start=$SECONDS
    shift
    echo "== $name"
    "$@"
    times+=("$(printf '%-34s %5d s' "$name" $((SECONDS - start)))")
}
build_and_test() {
    scripts/build.sh "$1"
    ctest --preset "$1" -j2
}

leg "host (GCC)" build_and_test default
leg "lint" scripts/lint.sh build/default
leg "Android.bp, built by mini-soong" scripts/android-bp-check.sh
leg "32-bit ARM, GCC, under qemu-arm" build_and_test arm
leg "32-bit ARM, Clang, under qemu-arm" build_and_test arm-clang
leg "ARM release sizes" scripts/size-check.sh
leg "hardening" scripts/hardening.sh
leg "coverage (GCC, gcovr)" scripts/coverage.sh

echo "== leg times"
printf '%s\n' "${times[@]}"
