#!/usr/bin/env python3
"""Writes the ctest entries of one GoogleTest program (run after it is linked, cmake/tests.cmake).

    ctest_entries.py --program P --out FILE --working-dir DIR [--costs FILE ...] [--per-case]
                     [--solo-seconds S] [--group-seconds G] [--timeout T] [--discovery-timeout T]

A test process of the sanitizer build costs about a third of a CPU second to start and end (the
loader relocating the instrumented library, the run-time's set-up and leak check), against a
hundredth in the plain build; one process per test case made that some 900 CPU seconds of the
sanitized suite. So the short cases of one test suite run in one entry, named `Suite.*` (a suite
whose short cases add up to more than G seconds is cut into entries `Suite.*_1`, `Suite.*_2`, ...
in listed order), and a case that any cost file gives S seconds or more keeps an entry of its
own under its usual name `Suite.Case`, so that ctest can still start the long ones first and end
the run on short entries; so does a case named by --alone (one that needs a fresh process). --per-case writes one entry per case, as CMake's gtest_discover_tests
does (same names, filters and properties).

A grouped entry passes when its program exits 0; its output names each case that failed
("[  FAILED  ] Suite.Case"). It counts as skipped only when every case in it skipped.
"""
import argparse
import json
import os
import re
import subprocess
import sys

# A case none of the cost files lists ran under two seconds in both suites (the files keep only
# the cases of two seconds or more).
UNLISTED_SECONDS = 1.0


def read_costs(files):
    costs = {}
    for name in files:
        if not os.path.exists(name):
            continue
        for line in open(name):
            f = line.split()
            if len(f) == 3:
                try:
                    costs[f[0]] = max(costs.get(f[0], 0.0), float(f[2]))
                except ValueError:
                    pass
    return costs


def list_cases(program, cwd, timeout, extra=()):
    """(suite, case, ctest name) of every case the program lists, in its order."""
    try:
        out = subprocess.run([program, "--gtest_list_tests"] + list(extra), cwd=cwd, capture_output=True, text=True,
                             timeout=timeout, errors="replace")
    except subprocess.TimeoutExpired:
        sys.exit("%s: listing its tests took more than %g s" % (program, timeout))
    if out.returncode != 0:
        sys.exit("%s: listing its tests failed (exit %d):\n%s%s" % (program, out.returncode, out.stdout, out.stderr))
    cases = []
    suite = pretty_suite = type_param = None
    for line in out.stdout.splitlines():
        if not line.strip() or "gtest_main.cc" in line:
            continue
        if not line.startswith("  "):
            suite = re.sub(r"\.( *#.*)?$", "", line)
            pretty_suite = re.sub(r"/.*", "", line) if "#" in line else suite
            m = re.match(r".*/[0-9]+[ .#]+TypeParam = (.*)", line)
            type_param = m.group(1) if "#" in line and m else None
            pretty_suite = re.sub(r"^DISABLED_", "", pretty_suite)
            continue
        test = line.strip()
        pretty_test = re.sub(r"/[0-9]+[ #]+GetParam\(\) = ", "/", test) if "#" in test else test
        pretty_test = re.sub(r"^DISABLED_", "", pretty_test)
        test = re.sub(r" +#.*", "", test)
        name = "%s.%s" % (pretty_suite, pretty_test)
        if type_param is not None:
            name += "<%s>" % type_param
        cases.append((suite, test, name))
    return cases


def bracket(text):
    """A CMake bracket argument holding `text` whatever it contains."""
    eq = ""
    while "]%s]" % eq in text + "]":
        eq += "="
    return "[%s[%s]%s]" % (eq, text, eq)


SELF_TEST_PROGRAM = r"""
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
TEST(AllSkip, A) { GTEST_SKIP() << "no tool"; }
TEST(AllSkip, B) { GTEST_SKIP() << "no tool"; }
TEST(AllSkipToo, A) { GTEST_SKIP() << "no tool"; }
TEST(SkipPass, A) { GTEST_SKIP() << "no tool"; }
TEST(SkipPass, B) { SUCCEED(); }
TEST(Long, Slow) { SUCCEED(); }
TEST(Long, Quick) { SUCCEED(); }
TEST(Many, A) { SUCCEED(); }
TEST(Many, B) { SUCCEED(); }
TEST(Many, C) { FAIL() << "broken"; }
TEST(Many, D) { SUCCEED(); }
TEST(SkipFail, A) { GTEST_SKIP() << "no tool"; }
TEST(SkipFail, B) { FAIL() << "broken"; }
TEST(DISABLED_Off, A) { FAIL(); }
TEST(LateReport, A) { GTEST_SKIP(); }
// A report after the summary (as a sanitizer's leak check gives) when the case ran.
static bool late = false;
TEST(LateReport, B) { late = true; GTEST_SKIP(); }
static struct AtExit { ~AtExit() { if (late) { std::fprintf(stderr, "late report\n"); _exit(1); } } } at_exit;
"""


def self_test():
    """Builds a small GoogleTest program, writes its entries and runs them with ctest: each case runs
    in exactly one entry, and each entry passes, fails or is skipped as its cases say; so again with
    the short suites packed two to an entry."""
    import shutil
    import tempfile
    work = tempfile.mkdtemp(prefix="ctest-entries.")
    try:
        with open(os.path.join(work, "t.cpp"), "w") as f:
            f.write(SELF_TEST_PROGRAM)
        program = os.path.join(work, "t")
        subprocess.check_call(["c++", "-std=c++17", "-O0", os.path.join(work, "t.cpp"), "-o", program,
                               "-lgtest", "-lgtest_main", "-pthread"])
        with open(os.path.join(work, "costs.txt"), "w") as f:
            f.write("Long.Slow 1 30\nMany.A 1 3\nMany.B 1 3\nMany.C 1 3\nMany.D 1 3\n---\n")
        every = [c for _, _, c in list_cases_of([program], work)]
        common = {"Long.Slow": "Passed", "Many.*_1": "Passed", "Many.*_2": "Failed", "Off.A": "Disabled"}
        runs = [([], dict(common, **{"AllSkip.*": "Skipped", "AllSkipToo.*": "Skipped", "SkipPass.*": "Passed",
                                     "SkipFail.*": "Failed", "Long.*": "Passed", "LateReport.*": "Failed"})),
                # Packed: Long's short part beside a suite (its long case left out of the pack's
                # filter), a pack of skips only, a failure and a late report each failing their pack.
                (["--pack-suites", "2"], dict(common, **{"AllSkip.*:AllSkipToo.*": "Skipped",
                                                         "SkipPass.*:Long.*": "Passed",
                                                         "SkipFail.*:LateReport.*": "Failed"}))]
        problems = []
        for extra, want in runs:
            subprocess.check_call([sys.executable, os.path.abspath(__file__), "--program", program, "--out",
                                   os.path.join(work, "entries.cmake"), "--working-dir", work, "--costs",
                                   os.path.join(work, "costs.txt"), "--solo-seconds", "8", "--group-seconds", "7"]
                                  + extra)
            with open(os.path.join(work, "CTestTestfile.cmake"), "w") as f:
                f.write("include(entries.cmake)\n")
            ran = subprocess.run(["ctest", "--test-dir", work], capture_output=True, text=True)
            status = dict(re.findall(r"Test +#\d+: (\S+) \.+\**\s*(Passed|Failed|Skipped)", ran.stdout))
            status.update({n: "Disabled" for n in re.findall(r"\d+ - (\S+) \(Disabled\)", ran.stdout)})
            found = ["%s: %s, expected %s" % (n, status.get(n, "missing"), w) for n, w in want.items()
                     if status.get(n) != w]
            found += ["unexpected entry %s" % n for n in status if n not in want]
            # Each case in exactly one entry: the entries' filters listed against the whole program's.
            listing = json.loads(subprocess.check_output(["ctest", "--test-dir", work, "--show-only=json-v1"]))
            ran_cases = []
            for t in listing["tests"]:
                cmd = [c for c in t["command"] if c != "--gtest_also_run_disabled_tests"]
                ran_cases += [c for _, _, c in list_cases_of(cmd, work)]
            if sorted(ran_cases) != sorted(every):
                found.append("cases by entry %s, the program's %s" % (sorted(ran_cases), sorted(every)))
            if found:
                problems += ["%s:" % (" ".join(extra) or "unpacked")] + found + [ran.stdout]
        if problems:
            print("\n".join(problems))
            return 1
        print("ctest entries: %s entries as expected" % " and ".join(str(len(w)) for _, w in runs))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def list_cases_of(cmd, cwd):
    return list_cases(cmd[0], cwd, 60, cmd[1:])


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--working-dir", required=True)
    ap.add_argument("--costs", action="append", default=[])
    ap.add_argument("--per-case", action="store_true")
    ap.add_argument("--alone", action="append", default=[],
                    help="a case that needs a process of its own (also each line of alone.txt beside the "
                         "first cost file)")
    ap.add_argument("--solo-seconds", type=float, default=8.0)
    ap.add_argument("--group-seconds", type=float, default=40.0)
    ap.add_argument("--pack-suites", type=int, default=1,
                    help="up to this many suites of short cases the cost files do not list share one entry")
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--discovery-timeout", type=float, default=120)
    ap.add_argument("--entry-costs", metavar="FILE",
                    help="print each entry's seconds by FILE's cases (a group's: the sum of its cases') "
                         "as ctest's cost lines instead of writing the entries")
    a = ap.parse_args()

    program = os.path.abspath(a.program)
    cases = list_cases(program, a.working_dir, a.discovery_timeout)
    costs = read_costs(a.costs)
    if a.costs:
        alone_file = os.path.join(os.path.dirname(os.path.abspath(a.costs[0])), "alone.txt")
        if os.path.exists(alone_file):
            a.alone += [line.split("#")[0].strip() for line in open(alone_file) if line.split("#")[0].strip()]
    common = "WORKING_DIRECTORY %s" % bracket(a.working_dir)
    # gtest_discover_tests's: a case that calls GTEST_SKIP counts as skipped.
    case_skip = r"\[  SKIPPED \]"
    # A grouped entry only when nothing in it passed or failed: the summary's last lines are then
    # "[  PASSED  ] 0 tests." and the skipped list (a failure's list, or any later output such as a
    # sanitizer's report, comes after it).
    group_skip = "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$"
    lines = []
    entry_costs = read_costs([a.entry_costs]) if a.entry_costs else None
    cost_lines = []

    def add(name, gtest_filter, skip, disabled=False, extra="", members=(), estimate=0.0):
        if entry_costs is not None and not disabled:
            seconds = sum(entry_costs.get(m, UNLISTED_SECONDS) for m in members) if members else entry_costs.get(name)
            if seconds is not None and " " not in name:
                cost_lines.append((name, seconds))
        lines.append("add_test(%s %s %s%s)" % (bracket(name), bracket(program), bracket("--gtest_filter=" + gtest_filter),
                                               extra))
        # A grouped entry gets up to three cases' time: a parameterised case's name holds spaces, so
        # the cost files never give its seconds, and forty board runs of one suite share an entry
        # (over 600 s on a machine loaded a hundred deep); a hang is still stopped.
        props = "%s TIMEOUT %g SKIP_REGULAR_EXPRESSION %s" % (common, a.timeout * min(3, max(1, len(members))),
                                                              bracket(skip))
        # An entry the cost files do not name (a part of a suite newly split) would start last, as
        # ctest gives it no cost: it gets its share of the suite's seconds. An entry the files name
        # keeps the files' figure.
        if estimate > 0 and name not in costs:
            props += " COST %g" % estimate
        if disabled:
            props += " DISABLED TRUE"
        lines.append("set_tests_properties(%s PROPERTIES %s)" % (bracket(name), props))

    groups = {}  # suite -> its short cases, in listed order
    order = []
    for suite, test, name in cases:
        disabled = suite.startswith("DISABLED_") or test.startswith("DISABLED_")
        if a.per_case or disabled or name in a.alone or costs.get(name, 0.0) >= a.solo_seconds:
            add(name, "%s.%s" % (suite, test), case_skip, disabled, " --gtest_also_run_disabled_tests")
            continue
        if suite not in groups:
            groups[suite] = []
            order.append(suite)
        groups[suite].append((test, name))
    # The suites whose short cases make one entry that the cost files never saw take two seconds or
    # less together (the files keep the entries of two seconds or more): with --pack-suites N, up to
    # N of them, in listed order, share one process. A sanitized start costs a quarter of a CPU
    # second, most of such an entry's time. A pack is named by its filter (`A.*:B.*`), so that
    # `ctest -R B` still runs suite B; a pack of one keeps the suite's own name.
    pack = []

    def flush_pack():
        if not pack:
            return
        # A suite's filter is its pattern and, after a '-', its cases that have entries of their own.
        positive = ":".join(p[1] for p in pack)
        negative = ":".join(n for p in pack for n in p[2])
        name = pack[0][0] if len(pack) == 1 else ":".join(p[0] for p in pack)
        # Unlisted, a pack gets a second a case (as a suite's unlisted entry does), so that a pack
        # of many cases starts among the long entries, not last.
        members = [m for p in pack for m in p[3]]
        add(name, positive + ("-" + negative if negative else ""), group_skip, members=members,
            estimate=UNLISTED_SECONDS * len(members))
        pack.clear()

    for suite in order:
        members = groups[suite]
        # How many entries: by the seconds the cost files give the suite's grouped entries (as
        # `Suite.*` or `Suite.*_1`, `Suite.*_2`, ...), else by its cases' (unlisted ones at a second).
        # The cases are then dealt out by count, in listed order: the cost files keep no figure for a
        # grouped case, so a cut by seconds would move once they were rewritten.
        pretty = re.sub(r"^DISABLED_", "", suite)
        recorded = [s for n, s in costs.items() if re.fullmatch(re.escape(pretty + ".*") + r"(_\d+)?", n)]
        seconds = sum(recorded) if recorded else sum(costs.get(name, UNLISTED_SECONDS) for _, name in members)
        parts = min(len(members), max(1, int(-(-seconds // a.group_seconds))))
        chunks = [[test for test, _ in members[len(members) * i // parts:len(members) * (i + 1) // parts]]
                  for i in range(parts)]
        for i, chunk in enumerate(chunks):
            name = "%s.*" % pretty + ("_%d" % (i + 1) if len(chunks) > 1 else "")
            solo = []
            if len(chunks) == 1 and len(chunk) == len(members):
                # The suite's short cases are all it has or all but its long ones: a pattern, not
                # a list, so a long command line is never made.
                solo = ["%s.%s" % (suite, t) for s, t, n in cases if s == suite and t not in chunk]
                gtest_filter = "%s.*" % suite + ("-" + ":".join(solo) if solo else "")
            else:
                gtest_filter = ":".join("%s.%s" % (suite, t) for t in chunk)
            chunk_members = [n for t, n in members if t in chunk]
            if (a.pack_suites > 1 and len(chunks) == 1 and not recorded
                    and not any(n in costs for n in chunk_members)):
                pack.append((name, "%s.*" % suite, solo, chunk_members))
                if len(pack) == a.pack_suites:
                    flush_pack()
                continue
            add(name, gtest_filter, group_skip, members=chunk_members, estimate=seconds / len(chunks))
    flush_pack()

    if entry_costs is not None:
        for name, seconds in cost_lines:
            print("%s 1 %g" % (name, seconds))
        return 0
    text = "\n".join(lines) + "\n"
    tmp = a.out + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
