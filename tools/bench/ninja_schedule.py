#!/usr/bin/env python3
"""Replays a build's step seconds (from a .ninja_log) on the graph of a build.ninja as Ninja 1.11
schedules it: with N jobs, each free job takes the ready step that comes first in build.ninja
(Ninja 1.11 orders its ready steps by their place in the file, not by cost). Prints the seconds
from the first step to the last, when the last compile ends, and the job-seconds left idle; so two
build.ninja files (say, before and after a change of target order or dependencies) can be
compared on the same step seconds.

    tools/bench/ninja_schedule.py BUILD_DIR/build.ninja LOG/.ninja_log [--jobs 15] [--default 1.0] [--tail K]

A step the log does not hold takes --default seconds (a phony step none). The log's seconds are
wall seconds of an earlier build, so the figures are estimates of the order's effect, not of a
build's length. A benchmark aid, not a test.
"""
import argparse
import heapq
import re


def logical_lines(path):
    # Joins "$\n" continuations; drops comments.
    with open(path) as f:
        text = f.read()
    text = text.replace("$\n", "")
    for line in text.split("\n"):
        if line.lstrip().startswith("#"):
            continue
        yield line


def split_paths(text):
    # Ninja paths are separated by unescaped spaces; "$ " is a space inside a path, "$:" a colon.
    out, cur, i = [], "", 0
    while i < len(text):
        c = text[i]
        if c == "$" and i + 1 < len(text):
            cur += text[i + 1]
            i += 2
            continue
        if c == " ":
            if cur:
                out.append(cur)
            cur = ""
        else:
            cur += c
        i += 1
    if cur:
        out.append(cur)
    return out


def read_graph(path):
    edges = []  # (outputs, rule, inputs)
    for line in logical_lines(path):
        if not line.startswith("build "):
            continue
        body = line[len("build "):]
        # The first unescaped ':' ends the outputs.
        m = re.search(r"(?<!\$):", body)
        outs_text, rest = body[: m.start()], body[m.end():].strip()
        outs = [p for p in split_paths(outs_text) if p != "|"]
        parts = split_paths(rest)
        rule, deps = parts[0], [p for p in parts[1:] if p not in ("|", "||", "|@")]
        edges.append((outs, rule, deps))
    return edges


def read_log(path):
    seconds = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 5:
                seconds[parts[3]] = (int(parts[1]) - int(parts[0])) / 1000.0
    return seconds


def simulate(edges, seconds, jobs, default, wanted, tail_n=0):
    producer = {}
    for i, (outs, _, _) in enumerate(edges):
        for o in outs:
            producer[o] = i
    # Steps needed for the wanted outputs (all: every edge).
    needed = set()
    stack = [producer[w] for w in wanted if w in producer]
    while stack:
        i = stack.pop()
        if i in needed:
            continue
        needed.add(i)
        for d in edges[i][2]:
            if d in producer:
                stack.append(producer[d])
    waiting = {}
    users = {i: [] for i in needed}
    for i in needed:
        ds = {producer[d] for d in edges[i][2] if d in producer and producer[d] in needed}
        waiting[i] = len(ds)
        for d in ds:
            users[d].append(i)

    def cost(i):
        outs, rule, _ = edges[i]
        if rule == "phony":
            return 0.0
        for o in outs:
            if o in seconds:
                return seconds[o]
        return default

    ready = [i for i in needed if waiting[i] == 0]
    heapq.heapify(ready)
    running = []  # heap of (end, id)
    now, busy, last_compile = 0.0, 0.0, 0.0
    done = 0
    starts = {}

    def finish(i):
        nonlocal done
        done += 1
        for u in users[i]:
            waiting[u] -= 1
            if waiting[u] == 0:
                heapq.heappush(ready, u)

    while ready or running:
        started = True
        while started:
            started = False
            # A phony step ends at once, outside the job slots.
            while ready and edges[ready[0]][1] == "phony":
                finish(heapq.heappop(ready))
                started = True
            if ready and len(running) < jobs:
                i = heapq.heappop(ready)
                c = cost(i)
                heapq.heappush(running, (now + c, i))
                starts[i] = now
                busy += c
                started = True
        if not running:
            break
        end, i = heapq.heappop(running)
        now = max(now, end)
        if "COMPILER" in edges[i][1]:
            last_compile = max(last_compile, now)
        finish(i)
    tail = sorted(((starts[i] + cost(i), starts[i], edges[i][0][0]) for i in starts), reverse=True)[:tail_n]
    return now, last_compile, jobs * now - busy, done, tail


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_ninja")
    ap.add_argument("ninja_log")
    ap.add_argument("--jobs", type=int, default=15)
    ap.add_argument("--default", type=float, default=1.0)
    ap.add_argument("--tail", type=int, default=0, help="print the last K steps to end")
    args = ap.parse_args()
    edges = read_graph(args.build_ninja)
    seconds = read_log(args.ninja_log)
    # The default target: every edge that is not the regeneration step.
    wanted = [o for outs, rule, _ in edges for o in outs if rule != "RERUN_CMAKE" and not o.endswith("build.ninja")]
    wanted = [o for o in wanted if o == "all"] or wanted
    total, last_compile, idle, steps, tail = simulate(edges, seconds, args.jobs, args.default, wanted, args.tail)
    known = sum(1 for outs, rule, _ in edges if rule != "phony" and any(o in seconds for o in outs))
    print(f"{known} steps with logged seconds; {steps} steps, {args.jobs} jobs: {total:.0f} s to the last step, last compile ends at "
          f"{last_compile:.0f} s, {idle:.0f} job-seconds idle")
    for end, start, out in tail:
        print(f"  {start:7.1f} -> {end:7.1f}  {out}")


if __name__ == "__main__":
    main()
