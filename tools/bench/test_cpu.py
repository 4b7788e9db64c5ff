#!/usr/bin/env python3
"""CPU seconds (user+sys) of a build folder's test suite, per test and per program the tests start:

    tools/bench/test_cpu.py BUILD [--jobs N] [--regex R] [--out DIR] [--top N] [--no-programs]

Runs every test ctest lists for BUILD (or those whose name R matches), JOBS at a time, each with
its command, folder and environment as ctest gives them, and sums each test's CPU seconds with
those of every process it waited for (wait4). Unless --no-programs, every process a test starts
has tools/bench/cpu_log.c preloaded and writes its own seconds at exit: the seconds are then
also summed by program (a Python or node script by its script, corvane by its command), so that
the table shows what the suite's seconds go into (statically linked programs, and processes
killed by a signal, are missing from it; the suite's total is whole either way). corvane clears
its children's environment: they count as one row per corvane command. The environment
is the caller's: set ASAN_OPTIONS, UBSAN_OPTIONS and CORVANE_TEST_CACHE as scripts/build-and-test
does to measure as CI runs. The ASan link-order check is turned off for the preload. Writes
DIR/tests.tsv (name, exit status, wall, user, sys) and DIR/programs.tsv. A benchmark aid, not a
test; its total is the `phase-cpu` figure of the suite within the noise.
"""
import argparse
import collections
import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def build_preload(out_dir):
    lib = os.path.join(out_dir, "cpu_log.so")
    subprocess.check_call(["cc", "-O2", "-shared", "-fPIC", "-o", lib, os.path.join(HERE, "cpu_log.c")])
    return lib


def program_of(exe, cmd):
    """The row a process's seconds go to: a script by its name, corvane by its command."""
    name = os.path.basename(exe)
    args = cmd.split()
    if re.match(r"python3?(\.\d+)?$", name) and len(args) > 1:
        script = next((a for a in args[1:] if not a.startswith("-")), "")
        return name + " " + (os.path.basename(script) if "/" in script else script[:40])
    if name == "node" and len(args) > 1:
        return "node " + os.path.basename(args[1])
    if name == "corvane" and len(args) > 1:
        return "corvane " + args[1]
    if name.startswith("test_"):
        return "(the test programs)"
    return name


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--regex")
    ap.add_argument("--out")
    ap.add_argument("--top", type=int, default=30)
    ap.add_argument("--timeout", type=float, default=1200)
    ap.add_argument("--no-programs", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    out = a.out or tempfile.mkdtemp(prefix="test-cpu.")
    os.makedirs(out, exist_ok=True)
    listing = json.loads(subprocess.check_output(["ctest", "--test-dir", build, "--show-only=json-v1"]))
    regex = re.compile(a.regex) if a.regex else None
    tests = []
    for t in listing["tests"]:
        if regex and not regex.search(t["name"]):
            continue
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        tests.append((t["name"], t["command"], props.get("WORKING_DIRECTORY", build), props.get("ENVIRONMENT", [])))
    # Longest first, as ctest starts them, from the folder's own costs when it has them.
    costs = {}
    cost_file = os.path.join(build, "Testing", "Temporary", "CTestCostData.txt")
    if os.path.exists(cost_file):
        for line in open(cost_file):
            f = line.split()
            if len(f) == 3:
                costs[f[0]] = float(f[2])
    tests.sort(key=lambda t: -costs.get(t[0], 0.0))
    preload = None if a.no_programs else build_preload(out)
    logs = os.path.join(out, "logs")
    os.makedirs(logs, exist_ok=True)

    todo = queue.Queue()
    for t in tests:
        todo.put(t)
    results = []
    lock = threading.Lock()

    def worker():
        while True:
            try:
                name, cmd, cwd, env_list = todo.get_nowait()
            except queue.Empty:
                return
            env = dict(os.environ)
            for e in env_list:
                k, v = e.split("=", 1)
                env[k] = v
            log = os.path.join(logs, re.sub(r"[^A-Za-z0-9_.-]", "_", name) + ".tsv")
            if preload:
                env["LD_PRELOAD"] = preload
                env["CORVANE_CPU_LOG"] = log
                env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
                if os.path.exists(log):
                    os.remove(log)
            start = time.time()
            p = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
            timer = threading.Timer(a.timeout, lambda: os.killpg(p.pid, 9))
            timer.start()
            _, status, usage = os.wait4(p.pid, 0)
            timer.cancel()
            p.returncode = os.waitstatus_to_exitcode(status)
            with lock:
                results.append((name, p.returncode, time.time() - start, usage.ru_utime, usage.ru_stime))
                if p.returncode != 0:
                    print("failed: %s (%d)" % (name, p.returncode), flush=True)

    threads = [threading.Thread(target=worker) for _ in range(max(1, a.jobs))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()

    results.sort(key=lambda r: -(r[3] + r[4]))
    with open(os.path.join(out, "tests.tsv"), "w") as f:
        for r in results:
            f.write("%s\t%d\t%.2f\t%.2f\t%.2f\n" % r)
    total = sum(r[3] + r[4] for r in results)
    failed = sum(1 for r in results if r[1] != 0)
    print("tests: %d, failed: %d, CPU seconds (user+sys): %.0f (user %.0f, sys %.0f), results in %s"
          % (len(results), failed, total, sum(r[3] for r in results), sum(r[4] for r in results), out))
    print("\ntop tests (CPU s):")
    for r in results[:a.top]:
        print("  %8.1f  %s" % (r[3] + r[4], r[0]))
    if preload:
        seconds = collections.Counter()
        count = collections.Counter()
        for r in results:
            log = os.path.join(logs, re.sub(r"[^A-Za-z0-9_.-]", "_", r[0]) + ".tsv")
            if not os.path.exists(log):
                continue
            for line in open(log, errors="replace"):
                f = line.rstrip("\n").split("\t")
                if len(f) < 4:
                    continue
                row = program_of(f[2], f[3])
                seconds[row] += float(f[0]) + float(f[1])
                count[row] += 1
                # corvane clears its children's environment: their seconds come from its own line.
                if row.startswith("corvane") and len(f) > 4:
                    seconds["(children of " + row + ")"] += float(f[4])
        with open(os.path.join(out, "programs.tsv"), "w") as f:
            for row, s in seconds.most_common():
                f.write("%s\t%.2f\t%d\n" % (row, s, count[row]))
        print("\nby program (CPU s, processes), of %.0f logged:" % sum(seconds.values()))
        for row, s in seconds.most_common(a.top):
            print("  %8.1f %7d  %s" % (s, count[row], row))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
