#!/usr/bin/env python3
"""How long a suite of a `.ci/run` log would take when ctest starts its tests in the order a cost
file gives (longest first, tests without a cost after them in declared order, as ctest does), each
test taking the seconds the log records, JOBS at a time:

    tools/bench/ctest_schedule.py LOG [--jobs N] [--costs plain=FILE] [--costs sanitize=FILE]
    tools/bench/ctest_schedule.py --estimate [--jobs N] [--costs SUITE=FILE]

Prints for each suite the makespan of that schedule and the lower bound (the summed seconds over
the jobs); the difference is the tail that the start order leaves. Without --costs, the suite's
file in tests/ctest_costs/ is used. The log is one that tools/bench/ci_seconds.sh writes. The
tests' seconds are those of that run, so the figure compares start orders, not machines.
With --estimate and no log, each cost file's own figures are the seconds: the makespan of its
entries (those of two seconds or more, the rest are not listed), the summed seconds over the jobs
and the longest entry, the three bounds a change of the entries moves. A benchmark aid, not a
test.
"""
import argparse
import heapq
import os
import re

LINE = re.compile(r'^\s*\d+/\d+ Test +#(\d+): (.+?) \.+\s*(?:\*+)?\s*\w+\s+([\d.]+) sec')


def suites_of(log):
    suites = {'plain': {}, 'sanitize': {}}
    suite = 'plain'
    for text in open(log, errors='replace'):
        if text.startswith('phase tests:'):
            suite = None
        elif text.startswith('phase sanitize-build:'):
            suite = 'sanitize'
        elif suite:
            m = LINE.match(text)
            if m:
                suites[suite][m.group(2).strip()] = (int(m.group(1)), float(m.group(3)))
    return suites


def costs_of(path):
    costs = {}
    for text in open(path):
        if text.startswith('---'):
            break
        parts = text.split()
        if len(parts) == 3:
            costs[parts[0]] = float(parts[2])
    return costs


def estimate(files, jobs):
    for suite, path in files.items():
        costs = costs_of(path)
        tests = {t: (i, c) for i, (t, c) in enumerate(costs.items())}
        longest = max(costs, key=costs.get)
        print(f'{suite}: {len(costs)} entries of {path}, makespan {makespan(tests, costs, jobs):.0f} s '
              f'on {jobs} jobs (summed seconds / {jobs}: {sum(costs.values()) / jobs:.0f} s; '
              f'longest {costs[longest]:.0f} s, {longest})')


def makespan(tests, costs, jobs):
    order = sorted(tests, key=lambda t: (-costs.get(t, 0.0), tests[t][0]))
    free = [0.0] * jobs
    end = 0.0
    for test in order:
        start = heapq.heappop(free)
        end = max(end, start + tests[test][1])
        heapq.heappush(free, start + tests[test][1])
    return end


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('log', nargs='?')
    parser.add_argument('--estimate', action='store_true', help="the cost files' own figures, no log")
    parser.add_argument('--jobs', type=int, default=os.cpu_count())
    parser.add_argument('--costs', action='append', default=[], metavar='SUITE=FILE')
    args = parser.parse_args()
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
    files = {s: os.path.join(root, 'tests', 'ctest_costs', s + '.txt') for s in ('plain', 'sanitize')}
    for item in args.costs:
        suite, _, path = item.partition('=')
        files[suite] = path
    if args.estimate:
        return estimate(files, args.jobs)
    if not args.log:
        parser.error('a log, or --estimate')
    for suite, tests in suites_of(args.log).items():
        if not tests:
            raise SystemExit(f'{args.log}: no tests of the {suite} suite')
        bound = sum(t[1] for t in tests.values()) / args.jobs
        print(f'{suite}: {len(tests)} tests, makespan {makespan(tests, costs_of(files[suite]), args.jobs):.0f} s '
              f'in the order of {files[suite]} (summed seconds / {args.jobs} jobs: {bound:.0f} s)')


if __name__ == '__main__':
    main()
