#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The coverage leg: the coverage preset (GCC, --coverage, unoptimised) built
# and its whole suite run, the allocation-failure loop included (whose
# findings are printed), then gcovr's line and branch coverage of agent/ and
# lights/, and the lines marked "// untested: why" in the source. Fails when
# the suite fails or when an uncovered line is not marked.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh coverage
# Counts left by an earlier run would add up with this one's.
find build/coverage -name '*.gcda' -delete
status=0
ctest --preset coverage -j2 || status=$?
grep -E '^(registered|device|reject|leaving), (once|all): ' build/coverage/Testing/Temporary/LastTest.log || true

# The compiler checks cmake ran at configure time are not ours. A line no
# test reaches says so where it stands, "// untested: why", and is left out
# of the count: every other line must be covered.
for part in agent lights; do
    echo "== coverage of $part/"
    gcovr --root . --object-directory build/coverage --exclude-directories 'build/coverage/CMakeFiles/[0-9]' \
        --filter "$part/[^/]+$" --exclude-lines-by-pattern '.*// untested.*' --fail-under-line 100 \
        --print-summary || status=1
done
echo "== lines marked as reached by no test"
git grep -n '// untested' -- 'agent/*.cpp' 'agent/*.h' 'lights/*.cpp' 'lights/*.h'
exit "$status"
