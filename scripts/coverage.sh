#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The coverage leg: the coverage preset (GCC, --coverage, unoptimised) built
# and its whole suite run, the allocation-failure loop included (whose
# findings are printed), then gcovr's line and branch coverage of agent/ and
# lights/ and every uncovered line with its reason from
# scripts/coverage-exclusions.txt. Fails when the suite fails, when a line is
# uncovered without a reason there, or when a listed line's text changed.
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
python3 - "$json" scripts/coverage-exclusions.txt <<'PYTHON' || status=1
import json
import sys

reasons = {}
for entry in open(sys.argv[2], encoding='utf-8'):
    if entry.strip() and not entry.startswith('#'):
        where, text, reason = (field.strip() for field in entry.split(' | ', 2))
        reasons[where] = (text, reason)
faults = 0
for report in json.load(open(sys.argv[1], encoding='utf-8'))['files']:
    with open(report['file'], encoding='utf-8') as source:
        lines = source.read().split('\n')
    for line in report['lines']:
        if line['gcovr/noncode'] or line['count']:
            continue
        where = f"{report['file']}:{line['line_number']}"
        text = lines[line['line_number'] - 1].strip()
        listed = reasons.pop(where, None)
        if listed and listed[0] == text:
            print(f'{where}  {text}  ({listed[1]})')
        else:
            faults += 1
            print(f'{where}  {text}  (NO REASON in scripts/coverage-exclusions.txt)')
    for where, (text, _) in list(reasons.items()):
        number = int(where.rpartition(':')[2])
        if where.startswith(report['file'] + ':') and lines[number - 1].strip() != text:
            faults += 1
            print(f'{where}  listed in scripts/coverage-exclusions.txt as "{text}", now "{lines[number - 1].strip()}"')
            del reasons[where]
for where in reasons:
    print(f'{where}  listed in scripts/coverage-exclusions.txt, covered in this run')
sys.exit(1 if faults else 0)
PYTHON
exit "$status"
