#!/usr/bin/env python3
"""Where a sanitized program's writable data comes from, and how much of it no code reaches:

    tools/bench/sanitizer_data.py PROGRAM OBJECT...

GCC 12 pads every UndefinedBehaviorSanitizer check record (24 bytes: the source location and the
type) to 64 bytes and registers it with AddressSanitizer as a global, with a 64-byte descriptor
of its own. Each sanitized start then poisons the records' redzones, each exit unregisters them
and LeakSanitizer scans them word by word, and a position-independent library relocates them at
every load: a start's fixed cost grows with this data, not with the work the run does.

A unit emits the records of every inline or template function it compiles, in its own copy of
that function; the linker keeps one copy of the function (a COMDAT group) and drops the others,
but not their records, which stay referenced by the unit's descriptor array. The table counts
the references from code to check records (`.data.rel.local` targets of `.rela.text*`), per
object: in the unit's own functions, and in COMDAT functions; and, over all the objects, how many
of the COMDAT references are in copies the link drops (the group is in more than one object).
That share of the records is data no run reads. A benchmark aid, not a test.
"""
import collections
import os
import re
import subprocess
import sys


def section_sizes(path):
    out = subprocess.check_output(["size", "-A", path], text=True)
    sizes = collections.Counter()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].startswith(".") and parts[1].isdigit():
            sizes[parts[0]] += int(parts[1])
    return sizes


def writable_data(sizes):
    return sum(v for k, v in sizes.items() if k.startswith(".data"))


def check_references(obj):
    """Per relocation section of code, the references to check records."""
    out = subprocess.run(["readelf", "-rW", obj], capture_output=True, text=True, check=True).stdout
    counts = collections.Counter()
    section = None
    for line in out.splitlines():
        m = re.match(r"Relocation section '([^']+)'", line)
        if m:
            section = m.group(1)
            continue
        if section and section.startswith(".rela.text") and " .data.rel.local + " in line:
            counts[section] += 1
    return counts


def main():
    if len(sys.argv) < 3:
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    program, objects = sys.argv[1], sys.argv[2:]
    missing = [f for f in [program] + objects if not os.path.isfile(f)]
    if missing:
        print(f"sanitizer_data.py: no such file: {missing[0]}", file=sys.stderr)
        return 2
    print(f"{program}: writable data {writable_data(section_sizes(program)) / 1e6:.1f} MB")
    groups = collections.defaultdict(list)  # COMDAT section -> references in each object holding it
    own_total = 0
    print(f"{'object':48} {'data MB':>8} {'own refs':>9} {'comdat refs':>12}")
    for obj in objects:
        refs = check_references(obj)
        own = refs.pop(".rela.text", 0)
        own_total += own
        for section, n in refs.items():
            groups[section].append(n)
        name = obj if len(obj) <= 48 else "..." + obj[-45:]
        print(f"{name:48} {writable_data(section_sizes(obj)) / 1e6:8.1f} {own:9} {sum(refs.values()):12}")
    comdat_total = sum(sum(v) for v in groups.values())
    # The link keeps one copy of each group; the records of the others stay.
    dropped = sum(sum(v) - max(v) for v in groups.values() if len(v) > 1)
    total = own_total + comdat_total
    print(f"references: {total} ({own_total} own, {comdat_total} in COMDAT functions)")
    if total:
        print(f"in copies the link drops: {dropped} ({100.0 * dropped / total:.0f} % of all)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
