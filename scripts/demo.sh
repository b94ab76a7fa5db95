#!/usr/bin/env bash
# Set-up, build, then the main job: the pairing agent talking to the daemon
# simulator on a private bus, and the lights module driving a temporary LED tree.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
/usr/bin/python3 scripts/demo-agent.py build/default/agent/agent
scripts/demo-lights.sh build/default
