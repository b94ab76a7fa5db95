#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Set-up, build, then the main job: the pairing agent talking to the daemon
# simulator on a private bus, the lights module driving a temporary LED tree,
# then the same steps on a real ARM kernel's LEDs in an emulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
/usr/bin/python3 scripts/demo-agent.py build/default/agent/agent
scripts/demo-lights.sh build/default
# The board runs the ARM build: only the module and what boots with it.
cmake --preset arm >/dev/null
cmake --build --preset arm --target ledhal log lights_board_rows
scripts/demo-lights-kernel.sh build/arm
scripts/board.sh --no-shell  # the whole system on the emulated board, both parts as installed
