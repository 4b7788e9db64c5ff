#!/usr/bin/env python3
"""Lists the units a unity build should compile alone (cmake/unity.cmake's CORVANE_UNITY_ALONE):
a unit whose anonymous-namespace functions, types or constants share a name with those of a unit
at most WINDOW places before it in the same target's sorted source list, where the two may fall
in one batch. The library is one target; each test folder (tests/unit/<folder>,
tests/e2e/<folder>) is a test program of its own. Usage: tools/unity_alone_scan.py [REPO
[WINDOW]]. A heuristic over the text: when a unity build still fails on a redefinition, add the
unit it names to the list by hand."""
import collections
import os
import re
import sys


# Names that may be declared again in one translation unit without harm: using-directives and
# aliases of the same type.
HARMLESS = {'if', 'for', 'while', 'switch', 'return', 'T:namespace', 'T:testing_support', 'T:json',
            'T:corvane', 'TEST', 'TEST_F', 'TEST_P', 'INSTANTIATE_TEST_SUITE_P'}


def target_of(p):
    parts = p.split('/')
    if parts[0] == 'src':
        return 'library'
    # tests/<kind>/<folder>/...: one program per folder; a loose file is a program alone.
    return '/'.join(parts[:3])


FUNC = re.compile(r'^(?:static |inline |constexpr |template <[^>]*> )*[A-Za-z_][\w:<>,\*& ]*?[\s\*&]([A-Za-z_]\w*)\s*\(', re.M)
TYPE = re.compile(r'^(?:const |constexpr |static )*(?:struct|class|enum class|enum)\s+([A-Za-z_]\w*)', re.M)
ALIAS = re.compile(r'^using\s+([A-Za-z_]\w*)\s*=\s*([^;]+);', re.M)
USING = re.compile(r'^using\s+((?:[\w]+::)+([A-Za-z_]\w*))\s*;', re.M)
CONST = re.compile(r'^(?:static )?(?:const|constexpr) [\w:<>, \*&]+?[\s\*&](k\w+)\b', re.M)


def declared(body, library):
    s = set(d.group(1) for d in FUNC.finditer(body))
    s |= set('T:' + d.group(1) for d in TYPE.finditer(body))
    s |= set('V:' + d.group(1) for d in CONST.finditer(body))
    for d in ALIAS.finditer(body):
        # An alias declared again for the same type is harmless; for another type it clashes.
        s.add('T:' + d.group(1) if library else 'A:' + d.group(1) + '=' + ' '.join(d.group(2).split()))
    for d in USING.finditer(body):
        s.add('A:' + d.group(2) + '=' + d.group(1))
    return s


def unwrapped(p, txt):
    """A test unit's text outside the namespace named after its file (`namespace unity_<stem> {`
    ... `}  // namespace unity_<stem>`, one or more blocks): what it declares inside is its own in
    any batch, as no other unit opens that namespace."""
    return own_namespace(p).sub('', txt)


def own_namespace(p):
    w = 'unity_' + os.path.splitext(os.path.basename(p))[0]
    return re.compile(r'^namespace %s \{\n.*?^\}  // namespace %s$' % (w, w), re.S | re.M)


def local_names(p):
    txt = open(p, errors='replace').read()
    library = p.startswith('src')
    if not library:
        txt = unwrapped(p, txt)
    if library:
        s = set()
        for m in re.finditer(r'\nnamespace \{\n(.*?)\n\}  // namespace', txt, re.S):
            s |= declared(m.group(1), True)
    else:
        # Test units also declare fixtures and aliases at file scope: every unindented line counts.
        s = declared(txt, False)
    return s - HARMLESS


def same_entity(alias):
    """An alias or using-declaration with its target's leading `corvane::` dropped: every unit reads
    the project's names under `using namespace corvane` or inside it, so `testing_support::f` and
    `corvane::testing_support::f` name one function."""
    name, _, target = alias.partition('=')
    target = target.removeprefix('::')
    return name + '=' + target.removeprefix('corvane::')


def clash(a, b):
    if any(not n.startswith('A:') for n in a & b):
        return True
    # Aliases: the same name for different types.
    def aliases(s):
        return {n.split('=', 1)[0][2:]: n for n in s if n.startswith('A:')}

    def plain(s):
        return {n.split(':', 1)[-1] for n in s if not n.startswith('A:')}

    alias_a, alias_b = aliases(a), aliases(b)
    if any(n in alias_a and same_entity(alias_a[n]) != same_entity(v) for n, v in alias_b.items()):
        return True
    # An alias or using-declaration meets a function, type or constant of that name.
    return bool(set(alias_a) & plain(b)) or bool(set(alias_b) & plain(a))


def collect_targets():
    targets = collections.defaultdict(list)
    for top in ('src', 'tests/unit', 'tests/e2e'):
        for root, _, fs in os.walk(top):
            for f in fs:
                p = os.path.join(root, f)
                if not p.endswith('.cpp') or '/launcher/' in p or '/programs/' in p or '/support/' in p:
                    continue
                targets[target_of(p)].append(p)
    return targets

def main():
    root_dir = sys.argv[1] if len(sys.argv) > 1 else '.'
    W = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    os.chdir(root_dir)
    alone = set()
    for files in collect_targets().values():
        files.sort()
        if len(files) < 2:
            continue
        names = {p: local_names(p) for p in files}
        kept = []
        for p in files:
            if any(clash(names[p], names[q]) for q in kept[-W:]):
                alone.add(p)
            else:
                kept.append(p)
    for p in sorted(alone):
        print(p)


if __name__ == '__main__':
    main()
