#!/usr/bin/env bash
# Writes the test costs a fresh clone's CI run schedules by (tests/ctest_costs/) from the last
# full runs of the two build folders: tests of two seconds or more, longest first. Run it after
# both `ctest` runs of scripts/build-and-test have passed on an idle machine. A build folder's
# cost file also keeps the tests it was seeded with that no longer exist (split or renamed):
# only the tests its ctest lists now are written.
set -euo pipefail
cd "$(dirname "$0")/../.."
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
