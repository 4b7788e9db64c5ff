#!/usr/bin/env python3
"""Packs the units a unity build keeps out of its batches (cmake/unity.cmake's CORVANE_UNITY_ALONE)
into batches of their own: two units share one only when tools/unity_alone_scan.py finds no
file-local name they both declare, so no redefinition and no overload of one unit's helper by
another's. A unit that defines a macro is left alone (the macro would reach the units after it).
Usage: tools/unity_groups.py REPO SIZE FILE... (FILE relative to REPO, one test program's units);
prints one batch a line, its files separated by ','. Run by cmake/unity.cmake at configure time."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from unity_alone_scan import clash, local_names  # noqa: E402

DEFINES = re.compile(r'^\s*#\s*(?:define|undef)\b', re.M)


def main():
    os.chdir(sys.argv[1])
    size = int(sys.argv[2])
    batches = []
    for p in sys.argv[3:]:
        if DEFINES.search(open(p, errors='replace').read()):
            continue
        names = local_names(p)
        for b in batches:
            if len(b) < size and not any(clash(names, n) for _, n in b):
                b.append((p, names))
                break
        else:
            batches.append([(p, names)])
    for b in batches:
        if len(b) > 1:
            print(','.join(p for p, _ in b))


if __name__ == '__main__':
    main()
