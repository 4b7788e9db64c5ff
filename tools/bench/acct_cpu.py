#!/usr/bin/env python3
"""CPU seconds of one command and every process under it, by program, from kernel process accounting:

    tools/bench/acct_cpu.py run --out DIR -- COMMAND...   # runs COMMAND with accounting on
    tools/bench/acct_cpu.py table DIR [--top N]           # the table of an earlier run
    accton F; acct_cpu.py run --pacct F --out D1 -- C1 & acct_cpu.py run --pacct F --out D2 -- C2; accton off

`run` turns accounting on into DIR/pacct (accton, as root; the machine's accounting file is
replaced for the run and turned off after it), runs COMMAND, and prints the table. Every process
that ends writes a record (acct v3: pid, parent pid, command name, user and system CPU in 10 ms
ticks), so the tree under COMMAND is whole, including the children corvane starts with a cleared
environment (which a preloaded logger cannot follow) and statically linked programs. Each process
counts once, by its own seconds (threads included), in the row of its command name and of where it
ran: under corvane (the compiler's own children: its cc/ld, the reference runners, the host and
board runs) or started by a test program or the harness. The records of other users of the
machine are in the file too; only COMMAND's tree is summed. A benchmark aid, not a test.
"""
import argparse
import collections
import os
import struct
import subprocess
import sys

RECORD = struct.Struct("<BBHIIIIIIf8H16s")  # struct acct_v3, 64 bytes
AHZ = 100.0


def comp_t(v):
    """The kernel's 13-bit mantissa, 3-bit base-8 exponent value."""
    return (v & 0x1FFF) << (3 * (v >> 13))


def read_records(path, end=None):
    recs = []
    with open(path, "rb") as f:
        data = f.read() if end is None else f.read(end)
    for off in range(0, len(data) - RECORD.size + 1, RECORD.size):
        (flag, version, _tty, exitcode, _uid, _gid, pid, ppid, btime, etime, utime, stime, _mem, _io, _rw, _minflt,
         _majflt, _swaps, comm) = RECORD.unpack_from(data, off)
        if version & 0x7F != 3:
            continue
        recs.append({
            "pid": pid, "ppid": ppid, "btime": btime, "comm": comm.split(b"\0", 1)[0].decode(errors="replace"),
            "cpu": (comp_t(utime) + comp_t(stime)) / AHZ, "exit": exitcode, "fork_only": bool(flag & 0x01),
        })
    return recs


def tree_of(recs, root_pid):
    """The records of root_pid and its descendants. Records are written at exit, so a child's
    precedes its parent's; pids are reused many times over a suite (pid_max may be 32,768), so a
    record belongs to the incarnation of its parent pid that ended first after it: walking the file
    backwards, the last one met. The root is the last record of its pid."""
    members = []
    latest = {}  # pid -> (is a member, start second) of the incarnation met last, walking backwards
    root_seen = False
    for r in reversed(recs):
        if not root_seen:
            if r["pid"] == root_pid:
                root_seen = True
                members.append(r)
                r["parent"] = None
                latest = {r["pid"]: (True, r["btime"], r)}
            continue
        parent = latest.get(r["ppid"])
        # The kernel writes a start second computed at exit from the elapsed time: a child started
        # in its parent's first second may read a second earlier.
        member = parent is not None and parent[0] and r["btime"] >= parent[1] - 2
        if member:
            r["parent"] = parent[2]
            members.append(r)
        latest[r["pid"]] = (member, r["btime"], r)
    return members, root_seen


def classify(members):
    """Each member's row: its command name, and whether a corvane process is among its ancestors."""
    rows = collections.Counter()
    counts = collections.Counter()
    for r in members:
        under = "harness"
        p = r["parent"]
        while p is not None:
            if p["comm"].startswith("corvane"):
                under = "under corvane"
                break
            if p["comm"].startswith("test_"):
                under = "under a test program"
                break
            p = p["parent"]
        comm = r["comm"]
        if comm.startswith("test_"):
            comm = "(test programs)"
        elif comm.startswith("python3"):
            comm = "python3"
        elif comm.startswith("cc1"):
            comm = "cc1/cc1plus"
        rows[(comm, under)] += r["cpu"]
        counts[(comm, under)] += 1
    return rows, counts


def by_test_program(members):
    """CPU seconds of each test program's whole tree (its own and every child's), by the program's
    command name (the kernel keeps 15 characters of it), with the number of its starts (its forks
    that ran on without an exec count in its seconds, not as starts)."""
    seconds = collections.Counter()
    starts = collections.Counter()
    for r in members:
        p = r
        while p is not None and not p["comm"].startswith("test_"):
            p = p["parent"]
        name = p["comm"] if p is not None else "(no test program)"
        seconds[name] += r["cpu"]
        if r is p and not r["fork_only"]:
            starts[name] += 1
    return seconds, starts


def print_table(out_dir, top, pacct=None):
    # Only the records written up to the command's end: the machine reuses its pids within seconds.
    end_file = os.path.join(out_dir, "root.end")
    end = int(open(end_file).read()) if os.path.exists(end_file) else None
    recs = read_records(pacct or os.path.join(out_dir, "pacct"), end)
    root = int(open(os.path.join(out_dir, "root.pid")).read())
    members, found = tree_of(recs, root)
    if not found:
        print("acct_cpu.py: no record of the command's process %d in %s/pacct" % (root, out_dir), file=sys.stderr)
        return 1
    rows, counts = classify(members)
    total = sum(rows.values())
    by_comm = collections.Counter()
    by_under = collections.Counter()
    for (comm, under), s in rows.items():
        by_comm[comm] += s
        by_under[under] += s
    with open(os.path.join(out_dir, "programs.tsv"), "w") as f:
        for (comm, under), s in rows.most_common():
            f.write("%s\t%s\t%.2f\t%d\n" % (comm, under, s, counts[(comm, under)]))
    print("processes: %d, CPU seconds (user+sys): %.0f" % (len(members), total))
    print("\nby where they ran:")
    for under, s in by_under.most_common():
        print("  %8.1f %5.1f %%  %s" % (s, 100 * s / total if total else 0, under))
    print("\nby program (CPU s, share, processes), where it ran:")
    for (comm, under), s in rows.most_common(top):
        print("  %8.1f %5.1f %% %7d  %-18s %s" % (s, 100 * s / total if total else 0, counts[(comm, under)], comm, under))
    print("\nby program, wherever it ran:")
    for comm, s in by_comm.most_common(top):
        print("  %8.1f %5.1f %%  %s" % (s, 100 * s / total if total else 0, comm))
    seconds, starts = by_test_program(members)
    print("\nby test program, its children included (CPU s, share, starts):")
    for name, s in seconds.most_common(top):
        print("  %8.1f %5.1f %% %7d  %s" % (s, 100 * s / total if total else 0, starts[name], name))
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="what", required=True)
    r = sub.add_parser("run")
    r.add_argument("--out", required=True)
    r.add_argument("--top", type=int, default=30)
    r.add_argument("--pacct", help="accounting already on into this file (several commands at once): left on")
    r.add_argument("command", nargs=argparse.REMAINDER)
    t = sub.add_parser("table")
    t.add_argument("out")
    t.add_argument("--top", type=int, default=30)
    t.add_argument("--pacct")
    a = ap.parse_args()
    if a.what == "table":
        return print_table(a.out, a.top, a.pacct)
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not cmd:
        ap.error("no command")
    os.makedirs(a.out, exist_ok=True)
    pacct = a.pacct or os.path.join(a.out, "pacct")
    if not a.pacct:
        open(pacct, "wb").close()
        subprocess.check_call(["accton", pacct], stdout=subprocess.DEVNULL)
    try:
        p = subprocess.Popen(cmd)
        with open(os.path.join(a.out, "root.pid"), "w") as f:
            f.write(str(p.pid))
        status = p.wait()
        with open(os.path.join(a.out, "root.end"), "w") as f:
            f.write(str(os.path.getsize(pacct) // RECORD.size * RECORD.size))
    finally:
        if not a.pacct:
            subprocess.call(["accton", "off"], stdout=subprocess.DEVNULL)
    print("command exit status %d" % status)
    print_table(a.out, a.top, pacct)
    return status


if __name__ == "__main__":
    sys.exit(main())
