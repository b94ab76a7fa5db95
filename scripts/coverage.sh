#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The coverage leg: the coverage preset (GCC, --coverage, unoptimised) built
# and its whole suite run, the allocation-failure loop included (whose
# findings are printed), then gcovr's line and branch coverage of agent/ and
# lights/ and every uncovered line, each marked "// untested: why" in the
# source. Fails when the suite fails or when an uncovered line is not marked.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh coverage
# Counts left by an earlier run would add up with this one's.
find build/coverage -name '*.gcda' -delete
status=0
ctest --preset coverage -j2 || status=$?
grep -E '^(registered|device|reject|leaving), (once|all): ' build/coverage/Testing/Temporary/LastTest.log || true

# The compiler checks cmake ran at configure time are not ours.
gcov_report() {
    gcovr --root . --object-directory build/coverage --exclude-directories 'build/coverage/CMakeFiles/[0-9]' "$@"
}
for part in agent lights; do
    echo "== coverage of $part/"
    gcov_report --filter "$part/[^/]+$" --print-summary
done
json=$(mktemp)
trap 'rm -f "$json"' EXIT
gcov_report --filter 'agent/[^/]+$' --filter 'lights/[^/]+$' --json "$json"
echo "== uncovered lines"
# A line no test reaches says so where it stands: "// untested", and why.
python3 - "$json" <<'PYTHON' || status=1
import json
import sys

faults = 0
for report in json.load(open(sys.argv[1], encoding='utf-8'))['files']:
    with open(report['file'], encoding='utf-8') as source:
        lines = source.read().split('\n')
    for line in report['lines']:
        if line['gcovr/noncode'] or line['count']:
            continue
        text = lines[line['line_number'] - 1].strip()
        if '// untested' not in text:
            faults += 1
            text += '  (NOT MARKED "// untested")'
        print(f"{report['file']}:{line['line_number']}  {text}")
sys.exit(1 if faults else 0)
PYTHON
exit "$status"
