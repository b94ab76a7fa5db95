#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures one preset (default: "default") and builds it whole, or only the
# TARGETs named. Configure's report is left out; its errors are not.
# Usage: scripts/build.sh [PRESET [TARGET...]]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
[ $# -eq 0 ] || shift
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" "${targets[@]}"
