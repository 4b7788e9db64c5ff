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
