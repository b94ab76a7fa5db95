#!/usr/bin/env bash
# Prints each deliverable's loaded size (text + data + bss) and its NEEDED
# list for the 32-bit ARM release build, and fails when one is over budget or
# needs a C++ runtime library. Run after scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/arm-release
cmake --preset arm-release >/dev/null
cmake --build --preset arm-release >/dev/null

variant=$(sed -n 's/^LIGHTS_VARIANT:STRING=//p' "$build/CMakeCache.txt")
status=0
printf '%-26s %8s %8s %8s %8s %8s  %s\n' deliverable text data bss loaded budget needed
check() {
  local name=$1 file=$2 budget=$3
  local text data bss total needed
  read -r text data bss total _ < <(arm-linux-gnueabihf-size "$file" | tail -n 1)
  needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  printf '%-26s %8d %8d %8d %8d %8d  %s\n' "$name" "$text" "$data" "$bss" "$total" "$budget" "$needed"
  if [ "$total" -gt "$budget" ]; then
    echo "size-check: $name is $total bytes, over its budget of $budget" >&2
    status=1
  fi
  if grep -qE 'libstdc\+\+|libc\+\+|libsupc\+\+|libgcc_s' <<<"$needed"; then
    echo "size-check: $name needs a C++ runtime library: $needed" >&2
    status=1
  fi
}
check agent "$build/agent/agent" $((16 * 1024))
check "lights.$variant.so" "$build/lights/lights.$variant.so" $((8 * 1024))
exit $status
