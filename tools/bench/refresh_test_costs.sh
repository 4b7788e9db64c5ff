#!/usr/bin/env bash
# Writes the test costs a fresh clone's CI run schedules by (tests/ctest_costs/): tests of two
# seconds or more, longest first.
#
#   tools/bench/refresh_test_costs.sh                  from the two build folders' last full runs
#   tools/bench/refresh_test_costs.sh --from-log LOG   from the log of one `.ci/run` (the one
#                                                      tools/bench/ci_seconds.sh prints the path of)
#   tools/bench/refresh_test_costs.sh --regroup BUILD  the files' own figures carried over to the
#                                                      entries BUILD's programs have now: a grouped
#                                                      entry (cmake/ctest_entries.py) gets the sum
#                                                      of its cases' seconds (one second for a case
#                                                      the files do not list)
#
# From the build folders: run it after both `ctest` runs of scripts/build-and-test have passed on
# an idle machine. A build folder's cost file also keeps the tests it was seeded with that no
# longer exist (split or renamed): only the tests its ctest lists now are written. From a log:
# each test's seconds in that run, the first suite's for plain.txt and the sanitized suite's for
# sanitize.txt (a cold run on an idle machine is the run CI makes).
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "${1:-}" = --regroup ]; then
    # For a change of the grouping rules: the files must still hold the cases' own figures (a
    # grouped case's are gone once the files were written by a run of grouped entries).
    build=${2:?usage: $0 --regroup BUILD}
    listing=$(mktemp) others=$(mktemp) before=$(mktemp -d)
    ctest --test-dir "$build" --show-only=json-v1 > "$listing"
    # The test programs' paths, or the names of the entries that are not theirs (compile checks, ...).
    of_listing() {
        python3 - "$listing" "$1" <<'PY'
import json, os, sys
seen = []
for t in json.load(open(sys.argv[1]))["tests"]:
    p = (t.get("command") or [""])[0]
    ours = os.path.basename(p).startswith("test_")
    item = p if sys.argv[2] == "programs" else t["name"]
    if ours == (sys.argv[2] == "programs") and item not in seen:
        seen.append(item)
print("\n".join(seen))
PY
    }
    programs=$(of_listing programs)
    of_listing others > "$others"
    # Both files as they were: which cases keep an entry of their own is decided by both.
    cp tests/ctest_costs/plain.txt tests/ctest_costs/sanitize.txt tests/ctest_costs/alone.txt "$before/"
    cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
    solo=$(cached CORVANE_CTEST_SOLO_SECONDS) group=$(cached CORVANE_CTEST_GROUP_SECONDS)
    for name in plain sanitize; do
        out=$(mktemp)
        for program in $programs; do
            python3 cmake/ctest_entries.py --program "$program" --out /dev/null --working-dir "$build" \
                --costs "$before/plain.txt" --costs "$before/sanitize.txt" \
                --solo-seconds "${solo:-8}" --group-seconds "${group:-40}" \
                --entry-costs "$before/$name.txt" >> "$out"
        done
        # The entries that are not a test program's keep their line.
        awk 'NR == FNR { other[$1] = 1; next } NF == 3 && ($1 in other)' "$others" "$before/$name.txt" >> "$out"
        { awk '$3 >= 2' "$out" | sort -k3,3 -rn; echo "---"; } > "tests/ctest_costs/$name.txt"
        rm -f "$out"
        echo "tests/ctest_costs/$name.txt: $(($(wc -l < "tests/ctest_costs/$name.txt") - 1)) entries"
    done
    rm -rf "$listing" "$others" "$before"
    exit 0
fi
if [ "${1:-}" = --from-log ]; then
    log=${2:?usage: $0 --from-log LOG}
    [ -f "$log" ] || { echo "$log: no such log" >&2; exit 1; }
    /usr/bin/env python3 - "$log" <<'PY'
import re
import sys

log = sys.argv[1]
# "  12/2558 Test #2260: Suite.Name ......   Passed   12.33 sec"; a parameterised test's name
# with its "# GetParam() = ..." suffix has spaces, which the cost file cannot hold (and runs
# shorter than two seconds).
line = re.compile(r'^\s*\d+/\d+ Test +#\d+: (\S+) \.+\s+Passed\s+([\d.]+) sec$')
suites = {'plain': {}, 'sanitize': {}}
suite = 'plain'
for text in open(log, errors='replace'):
    text = text.rstrip('\n')
    if text.startswith('phase tests:'):
        suite = None
    elif text.startswith('phase sanitize-build:'):
        suite = 'sanitize'
    elif suite:
        m = line.match(text)
        if m:
            suites[suite][m.group(1)] = float(m.group(2))
for name, costs in suites.items():
    if not costs:
        sys.exit(f'{log}: no passed tests of the {name} suite')
# cmake/ctest_entries.py cuts a suite's short cases into as many entries as the files' figures
# for its grouped entries (`Suite.*`, `Suite.*_1`, ...; the larger of the two files' for each
# name) need at the group seconds, and gives a case of the solo seconds or more in either file an
# entry of its own. New figures may change both: a suite's parts would then be named as in the
# log but hold other cases, and a case that falls under the solo seconds would join its suite
# without its seconds. For such a suite each file's grouped figure (its parts' and the joining
# cases' seconds) is dealt evenly over the parts the new figures make, which the next run's
# figures reproduce; the other suites keep their parts' own figures.
import math
import os
solo = float(os.environ.get('CORVANE_CTEST_SOLO_SECONDS', '8'))
group = float(os.environ.get('CORVANE_CTEST_GROUP_SECONDS', '40'))
alone = set()
if os.path.exists('tests/ctest_costs/alone.txt'):
    alone = {l.split('#')[0].strip() for l in open('tests/ctest_costs/alone.txt')} - {''}
part = re.compile(r'^([^:*\s]+)\.\*(?:_(\d+))?$')
most = {}
for costs in suites.values():
    for test, cost in costs.items():
        most[test] = max(most.get(test, 0.0), cost)
parts_in_log = {}
for test in most:
    m = part.match(test)
    if m:
        parts_in_log.setdefault(m.group(1), set()).add(test)
# Only a test program's case joins a suite: one of a suite with grouped entries (an entry that
# is not a program's, CompileCheck.*, is never grouped).
joining = {t for t, c in most.items() if '*' not in t and ':' not in t and c < solo and t not in alone
           and t.split('.', 1)[0] in parts_in_log}
totals = {name: {} for name in suites}
for name, costs in suites.items():
    for test, cost in costs.items():
        m = part.match(test)
        suite = m.group(1) if m else (test.split('.', 1)[0] if test in joining else None)
        if suite:
            totals[name][suite] = totals[name].get(suite, 0.0) + cost
for suite in parts_in_log:
    joins = any(t.split('.', 1)[0] == suite for t in joining)
    # The parts the figures as they stand would make (the larger figure of each name).
    made = math.ceil(sum(most[n] for n in parts_in_log[suite]) / group)
    if max(1, made) == len(parts_in_log[suite]) and not joins:
        continue
    new_parts = max(1, math.ceil(max(t.get(suite, 0.0) for t in totals.values()) / group))
    names = [f'{suite}.*'] if new_parts == 1 else [f'{suite}.*_{i}' for i in range(1, new_parts + 1)]
    for name, costs in suites.items():
        total = totals[name].get(suite, 0.0)
        for old in parts_in_log[suite]:
            costs.pop(old, None)
        for n in names:
            costs[n] = round(total / new_parts, 2)
    print(f'{suite}: {len(parts_in_log[suite])} grouped entries in the log, {new_parts} now'
          + (' (with cases that no longer have entries of their own)' if joins else ''))
for name, costs in suites.items():
    with open(f'tests/ctest_costs/{name}.txt', 'w') as f:
        for test, cost in sorted(costs.items(), key=lambda kv: -kv[1]):
            if cost >= 2:
                f.write(f'{test} 1 {cost:g}\n')
        f.write('---\n')
    kept = sum(1 for c in costs.values() if c >= 2)
    print(f'tests/ctest_costs/{name}.txt: {kept} tests (of {len(costs)} passed in {log})')
PY
    exit 0
fi
for pair in "${BUILD_DIR:-build}:plain" "${SANITIZE_BUILD_DIR:-build-asan}:sanitize"; do
    dir=${pair%%:*} name=${pair##*:}
    data="$dir/Testing/Temporary/CTestCostData.txt"
    [ -f "$data" ] || { echo "no test costs in $dir (run its ctest first)" >&2; exit 1; }
    listed=$(mktemp)
    ctest --test-dir "$dir" -N | sed -n 's/^ *Test *#[0-9]*: //p' > "$listed"
    [ -s "$listed" ] || { echo "ctest lists no tests in $dir" >&2; rm -f "$listed"; exit 1; }
    { awk 'NR == FNR { listed[$1] = 1; next } NF == 3 && $3 >= 2 && ($1 in listed)' "$listed" "$data" |
          sort -k3,3 -rn; echo "---"; } > "tests/ctest_costs/$name.txt"
    rm -f "$listed"
    echo "tests/ctest_costs/$name.txt: $(($(wc -l < "tests/ctest_costs/$name.txt") - 1)) tests"
done
