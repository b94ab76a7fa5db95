#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs every case of a lights test program whose name holds "Fresh" in a
# process of its own: they depend on state the module has only when a
# process first loads it. Fails when there is none, or when one fails or
# runs nothing.
# Usage: run-fresh.sh COMMAND...   (the program, behind its preload prefix)
set -eu
cases=$("$@" --gtest_list_tests --gtest_filter='*Fresh*' | awk '
    /^[^ ]/ { suite = $1 }
    /^  / { print suite $1 }')
[ -n "$cases" ] || {
    echo "run-fresh: no *Fresh* case in $*" >&2
    exit 1
}
failed=0
for case in $cases; do
    if output=$("$@" --gtest_filter="$case" 2>&1) &&
        printf '%s\n' "$output" | grep -q '^\[  PASSED  \] 1 test\.$'; then
        echo "passed: $case"
    else
        printf 'FAILED: %s\n%s\n' "$case" "$output"
        failed=1
    fi
done
exit "$failed"
