#!/usr/bin/env bash
# Set-up, then every test: the host leg, the 32-bit ARM leg (the same suite
# against the ARM binaries under qemu-arm), and the ARM size budget.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== host"
scripts/build.sh default
ctest --preset default

echo "== 32-bit ARM, under qemu-arm"
scripts/build.sh arm
ctest --preset arm

echo "== ARM release sizes"
scripts/size-check.sh

echo "== hardening"
scripts/hardening.sh
