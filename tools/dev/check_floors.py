#!/usr/bin/env python3
"""The floor check: no file of src/ includes a header of a higher floor.

    tools/dev/check_floors.py [REPO_ROOT]      check the tree (default: this checkout)
    tools/dev/check_floors.py --self-test      show that a planted upward include fails

The floors, lowest first (docs/CONTRIBUTING.md, "Floors"); a file may include headers of its own
floor and of the floors below it:

    core < utilities < formats < irs < passes < cli < launcher, programs

A floor is the first folder under src/. Only quoted includes that name a file under src/ count
(the generated TFLite reader and system headers are not floors). The few upward includes that
stay are listed in ALLOWED with the reason; the check fails on any other one, and on an entry of
ALLOWED that the tree no longer has (so the list only shrinks). Exit status 0 when the tree keeps
its floors, 1 when it does not (each offending line is printed as file:line), 2 on a usage error.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

FLOORS = ["core", "utilities", "formats", "irs", "passes", "cli", ("launcher", "programs")]

RANK = {}
for _rank, _floor in enumerate(FLOORS):
    for _name in (_floor if isinstance(_floor, tuple) else (_floor,)):
        RANK[_name] = _rank

# The IR's value types that the model readers and the numeric helpers produce or read: the data
# format (type, scale, zero point), the shape, the exported value record and the run's options.
# They are plain values of the IR, read by the floors below it; nothing else of irs is.
IR_VOCABULARY = [
    "irs/objects/ai_format.hpp",
    "irs/objects/ai_shape.hpp",
    "irs/objects/ir_export.hpp",
    "irs/base/context.hpp",
]

# (including file, included header): upward includes that stay, each for its reason.
ALLOWED = {}
for _header in IR_VOCABULARY:
    ALLOWED[("formats/*", _header)] = "the IR's value types"
    ALLOWED[("utilities/*", _header)] = "the IR's value types"
ALLOWED.update({
    # The descriptor's help text reads the integer-scheme and reference tables of the
    # supported-operators report; the tables are to move down with the report's data.
    ("irs/objects/operator_descriptor.cpp", "passes/backend/supported_ops/supported_operators_report.hpp"):
        "the supported-operators tables",
    # The run's optimisation record is kept per pass kind (the user's and the passes' choices);
    # only the layer classes' rewrite tables are keyed by irs's own `RewriteKind`.
    ("irs/base/optimizations_configuration.cpp", "passes/ai_pass_type.hpp"):
        "the optimisation record keyed by pass kind",
})

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def floor_of(rel):
    return rel.split("/", 1)[0]


def allowed_key(rel, header):
    if (rel, header) in ALLOWED:
        return (rel, header)
    wildcard = (floor_of(rel) + "/*", header)
    if wildcard in ALLOWED:
        return wildcard
    return None


def upward_includes(src):
    """Every include of a higher floor's header: (file, line number, header, allowed key)."""
    found = []
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith((".hpp", ".cpp", ".h", ".c")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            own = RANK.get(floor_of(rel))
            if own is None:
                continue
            with open(path, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    header = match.group(1)
                    if not os.path.isfile(os.path.join(src, header)):
                        continue
                    theirs = RANK.get(floor_of(header))
                    if theirs is not None and theirs > own:
                        found.append((rel, number, header, allowed_key(rel, header)))
    return found


def check(root):
    src = os.path.join(root, "src")
    if not os.path.isdir(src):
        print(f"check_floors: no src folder in {root}", file=sys.stderr)
        return 2
    found = upward_includes(src)
    bad = [f for f in found if f[3] is None]
    used = {f[3] for f in found if f[3] is not None}
    # A floor-wide entry (floor/*) may go unused; a file's own entry may not.
    stale = [key for key in ALLOWED if key not in used and not key[0].endswith("/*")]
    for rel, number, header, _ in bad:
        print(f"src/{rel}:{number}: includes \"{header}\" of the higher floor "
              f"'{floor_of(header)}' ('{floor_of(rel)}' reads only its own floor and those below)")
    for rel, header in stale:
        print(f"allowed upward include no longer in the tree (remove it from ALLOWED): {rel} -> {header}")
    order = " < ".join(f if isinstance(f, str) else ", ".join(f) for f in FLOORS)
    print(f"floors {order}: upward includes allowed={len(found) - len(bad)} new={len(bad)} stale={len(stale)}")
    return 1 if bad or stale else 0


def self_test():
    """Copies src/ of this checkout, plants one upward include and expects the check to fail on
    exactly that line, then expects the unplanted copy to pass."""
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copytree(os.path.join(here, "src"), os.path.join(tmp, "src"))
        clean = subprocess.run([sys.executable, __file__, tmp], capture_output=True, text=True)
        if clean.returncode != 0:
            print("self-test: the unplanted tree does not pass:\n" + clean.stdout)
            return 1
        victim = os.path.join(tmp, "src", "core", "exceptions.cpp")
        with open(victim, "a", encoding="utf-8") as f:
            f.write('#include "passes/ai_pass.hpp"\n')
        planted = subprocess.run([sys.executable, __file__, tmp], capture_output=True, text=True)
        expected = "src/core/exceptions.cpp:"
        if planted.returncode != 1 or expected not in planted.stdout or "passes/ai_pass.hpp" not in planted.stdout:
            print(f"self-test: the planted upward include was not reported (status {planted.returncode}):\n"
                  + planted.stdout)
            return 1
        print("self-test: the planted include fails the check:\n" + planted.stdout.strip())
        return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return check(root)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
