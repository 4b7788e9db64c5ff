#!/usr/bin/env python3
"""CPU seconds (user + system) of compiling the objects of some targets of a configured build
folder, each compile run again from the folder's compile_commands.json without the compiler
cache (CMake leaves the launcher out of that file), a few at a time, at a low priority:

    tools/bench/compile_seconds.py BUILD_DIR TARGET... [--jobs N]

Prints each target's sum and number of compiles, the total, and the longest compiles. CPU time
rather than wall time, so that a busy machine changes the figure less; compare two folders (before
and after a change) on the same load. Writes the objects where the build would. A benchmark aid,
not a test.
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("targets", nargs="+")
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()

    commands = json.load(open(os.path.join(args.build, "compile_commands.json")))
    jobs = []
    for entry in commands:
        output = re.search(r" -o (\S+)", entry["command"])
        target = output and re.match(r"CMakeFiles/([^/]+)\.dir/", output.group(1))
        if target and target.group(1) in args.targets:
            jobs.append((target.group(1), output.group(1), entry["command"], entry["directory"]))
    if not jobs:
        raise SystemExit(f"{args.build}: no compile of {' '.join(args.targets)} in compile_commands.json")

    def run(job):
        target, output, command, folder = job
        os.makedirs(os.path.join(folder, os.path.dirname(output)), exist_ok=True)
        done = subprocess.run(["/usr/bin/time", "-f", "%U %S", "nice", "sh", "-c", command],
                              cwd=folder, capture_output=True, text=True)
        if done.returncode != 0:
            raise SystemExit(f"{output}: the compile failed\n{done.stderr[-4000:]}")
        user, system = map(float, done.stderr.strip().split("\n")[-1].split())
        return target, output, user + system

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(run, jobs))
    for target in args.targets:
        seconds = [s for t, _, s in results if t == target]
        if seconds:
            print(f"{target}: {sum(seconds):.1f} CPU-s in {len(seconds)} compiles")
    print(f"total: {sum(s for _, _, s in results):.1f} CPU-s in {len(results)} compiles")
    for _, output, seconds in sorted(results, key=lambda r: -r[2])[:8]:
        print(f"  {seconds:.1f} {output}")


if __name__ == "__main__":
    sys.exit(main())
