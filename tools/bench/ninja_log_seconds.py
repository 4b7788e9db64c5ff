#!/usr/bin/env python3
"""Where a build's seconds went, from its .ninja_log: the summed step seconds by target (the
library, each test program, the run-time library's level check...), the longest steps, and the
seconds in which fewer steps ran than the build had jobs (cores left idle by the graph).

    tools/bench/ninja_log_seconds.py BUILD_DIR/.ninja_log [--jobs N] [--top K]

A step with several outputs (a custom command that names its output twice, relative and
absolute) has one log line per output: it is counted once. The durations are wall seconds of
each step, so on a loaded machine they exceed the step's CPU time; compare runs on the same
load, or time single compiles with /usr/bin/time. A benchmark aid, not a test.
"""
import argparse
import collections
import os
import re


def read_steps(path):
    # The log appends; a rebuilt output's last line is its current one.
    last = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5:
                continue
            start, end, _, output, command_hash = parts
            last[output] = (int(start), int(end), command_hash)
    steps = {}
    for output, (start, end, command_hash) in last.items():
        steps.setdefault((start, end, command_hash), output)
    return [(s / 1000.0, e / 1000.0, o) for (s, e, _), o in steps.items()]


def category(output):
    output = re.sub(r"^/.*?/(build[^/]*)/", "", output)
    m = re.match(r"CMakeFiles/([^/]+)\.dir/", output)
    if m:
        return m.group(1)
    if output.startswith("runtime_levels/"):
        return "run-time library level check (runtime_levels)"
    if re.match(r"runtime_[a-z0-9_]+/", output):
        return "run-time library cross builds (runtime_<core>)"
    return "links and other steps"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--top", type=int, default=15)
    args = parser.parse_args()

    steps = read_steps(args.log)
    if not steps:
        raise SystemExit(f"{args.log}: no build steps")
    total = sum(e - s for s, e, _ in steps)
    end = max(e for _, e, _ in steps)
    print(f"{len(steps)} steps, {total:.0f} step-seconds, {end:.0f} s from the first to the last")

    by_category = collections.Counter()
    for s, e, o in steps:
        by_category[category(o)] += e - s
    print(f"\nstep-seconds by target (top {args.top}):")
    for name, secs in by_category.most_common(args.top):
        print(f"  {secs:8.1f}  {100 * secs / total:5.1f}%  {name}")

    print(f"\nlongest steps (top {args.top}):")
    for s, e, o in sorted(steps, key=lambda x: x[0] - x[1])[: args.top]:
        print(f"  {e - s:7.1f}  from {s:6.1f} to {e:6.1f}  {o}")

    # Seconds (whole ones) in which fewer steps ran than there were jobs.
    running = [0] * (int(end) + 1)
    for s, e, _ in steps:
        for t in range(int(s), int(e)):
            running[t] += 1
    short = [t for t in range(int(end)) if running[t] < args.jobs]
    idle = sum(args.jobs - running[t] for t in short)
    print(f"\n{len(short)} s with fewer than {args.jobs} steps running ({idle} job-seconds unused)")


if __name__ == "__main__":
    main()
