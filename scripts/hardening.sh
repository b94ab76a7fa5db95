#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The hardening legs, after scripts/setup.sh and the default build:
#   sanitize  the whole suite built by Clang with AddressSanitizer and
#             UndefinedBehaviorSanitizer (preset "sanitize"), the fuzz corpus
#             replay included; the ThreadSanitizer run is lights.tsan in
#             the default build
#   fuzz      a bounded run of the agent fuzzer from the committed corpus
#   valgrind  the agent's integration tests with the default (GCC) build's
#             agent under valgrind memcheck
# Usage: scripts/hardening.sh [LEG...]   (all three when none is named)
# FUZZ_SECONDS sets the fuzz run's length (default 60); VALGRIND_BUILD the
# GCC build whose agent runs under valgrind (default build/default, the
# default preset's, which is configured and built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

FUZZ_SECONDS=${FUZZ_SECONDS:-60}
VALGRIND_BUILD=${VALGRIND_BUILD:-build/default}
# valgrind's status when it found an error: not the agent's own 0 or 1, not
# the sanitizers' 86, not timeout's 124 or a shell's 126/127 or 128+signal.
VALGRIND_STATUS=99

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

leg_sanitize() {
    scripts/build.sh sanitize
    ctest --preset sanitize -j2
}

leg_fuzz() {
    local fuzzer=build/sanitize/fuzz/agent_fuzzer out=$scratch/fuzz
    [ -x "$fuzzer" ] || scripts/build.sh sanitize agent_fuzzer
    mkdir -p "$out/found"
    # What it discovers goes to a folder of its own; the committed corpus is
    # only read. -close_fd_mask=3 silences the agent, not the reports.
    if ! ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0 \
        "$fuzzer" -max_total_time="$FUZZ_SECONDS" -dict=fuzz/agent.dict -use_value_profile=1 \
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$out/" \
        "$out/found" fuzz/corpus >"$out/log" 2>&1; then
        tail -n 80 "$out/log"
        echo "hardening: the fuzzer found a fault; keep the input as a regression case (fuzz/README.md):" >&2
        ls -l "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-* 2>/dev/null >&2 || true
        mkdir -p build/sanitize/fuzz-findings
        cp "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-* build/sanitize/fuzz-findings/ 2>/dev/null || true
        return 1
    fi
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^Done |stat::number_of_executed_units|stat::peak_rss_mb' "$out/log"
    echo "fuzz: $(find fuzz/corpus -type f | wc -l) seeds, $(find "$out/found" -type f | wc -l) new inputs found (not kept)"
}

leg_valgrind() {
    if [ "$VALGRIND_BUILD" = build/default ] && [ ! -f build/default/build.ninja ]; then
        cmake --preset default >/dev/null
    fi
    cmake --build "$VALGRIND_BUILD" --target agent
    local logs=$scratch/valgrind results=$scratch/pytest
    mkdir -p "$logs" "$results"
    export AGENT=$root/$VALGRIND_BUILD/agent/agent
    export AGENT_EMULATOR="valgrind --leak-check=full --errors-for-leak-kinds=definite \
--error-exitcode=$VALGRIND_STATUS --suppressions=$root/agent/tests/valgrind.supp \
--log-file=$logs/%p.log"
    # Every deadline inside the suite grows by this factor; nothing sleeps.
    export AGENT_TIME_SCALE=3
    # Keeps libdbus's message cache out of the count (a no-op in library
    # builds that ignore it; the cache is reachable either way).
    export DBUS_MESSAGE_CACHE=0
    export PYTHONDONTWRITEBYTECODE=1

    # Two groups at a time, one per core; each has a hard limit of its own.
    local failed=0
    # shellcheck disable=SC2016
    printf '%s\n' agent/tests/test_*.py |
        xargs -P 2 -I{} sh -c 'name=$(basename "$1" .py)
      if timeout 900 /usr/bin/python3 -m pytest -q -p no:cacheprovider "$1" >"$2/$name.log" 2>&1
      then echo "valgrind: $name passed: $(tail -n 1 "$2/$name.log")"
      else echo "valgrind: $name FAILED"; cat "$2/$name.log"; exit 1; fi' _ {} "$results" || failed=1

    # Also counts what the tests did not assert, such as an agent that was
    # still killed at the end of a test after an error was already reported.
    local runs complete faulty
    runs=$(find "$logs" -name '*.log' | wc -l)
    complete=$(grep -l 'ERROR SUMMARY:' "$logs"/*.log 2>/dev/null | wc -l)
    faulty=$(grep -L 'ERROR SUMMARY: 0 errors' "$logs"/*.log 2>/dev/null |
        xargs -r grep -l -E 'ERROR SUMMARY: [1-9]|Invalid (read|write|free)|definitely lost in' || true)
    echo "valgrind: $runs agent runs, $complete with a final report, $(echo -n "$faulty" | grep -c . || true) with errors"
    if [ -n "$faulty" ]; then
        for log in $faulty; do
            echo "== $log"
            cat "$log"
        done
        failed=1
    fi
    [ "$failed" = 0 ]
}

legs=("$@")
[ ${#legs[@]} -gt 0 ] || legs=(sanitize fuzz valgrind)
for leg in "${legs[@]}"; do
    case $leg in
        sanitize | fuzz | valgrind) ;;
        *)
            echo "hardening: no leg $leg (sanitize, fuzz, valgrind)" >&2
            exit 2
            ;;
    esac
    echo "== hardening: $leg"
    start=$SECONDS
    "leg_$leg"
    echo "hardening: $leg took $((SECONDS - start)) s"
done
