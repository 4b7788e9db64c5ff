#!/usr/bin/env python3
"""How much the entries a regular expression picks ran beside one another in a suite of a `.ci/run`
log, and whether the slower of them are those that ran beside more of their kind:

    tools/bench/ctest_overlap.py LOG REGEX [--suite plain|sanitize] [--against LOG2]

ctest writes each entry's start ("Start 12: Name") and end ("... Passed 3.21 sec") in the order they
happen; an entry starts when the previous end freed its slot, so the start and end time of each
entry follow from that order and the seconds. For each picked entry: how many other picked entries
ran beside it on average (weighted by time), how many of any kind, and its seconds. With --against,
the entries both logs hold are compared: summed seconds, their mean overlap, and the correlation
between the change of an entry's overlap and the ratio of its seconds (near 1: the entries slow
down as they meet more of their kind, contention; near 0: something else). A benchmark aid, not a
test: wall seconds of a loaded machine are noise, this only reads the order of one run.
"""
import argparse
import re
import statistics

START = re.compile(r'^\s+Start\s+\d+: (.+)$')
END = re.compile(r'^\s*\d+/\d+ Test +#\d+: (.+?) \.+\s*(?:\*+)?\s*\w+\s+([\d.]+) sec')


def intervals(log, suite):
    """{entry: (start, end)} of the suite's entries, in seconds from the suite's start."""
    inside = suite == 'plain'
    now, started, spans = 0.0, {}, {}
    for text in open(log, errors='replace'):
        if suite == 'plain' and text.startswith('phase tests:'):
            break
        if suite == 'sanitize':
            if text.startswith('phase sanitize-build:'):
                inside = True
                continue
            if text.startswith('phase sanitize-tests:'):
                break
        if not inside:
            continue
        m = START.match(text)
        if m:
            started[m.group(1).strip()] = now
            continue
        m = END.match(text)
        if m and m.group(1).strip() in started:
            name = m.group(1).strip()
            end = started[name] + float(m.group(2))
            now = max(now, end)
            spans[name] = (started[name], end)
    return spans


def overlap(name, others, spans):
    a, b = spans[name]
    if b <= a:
        return 0.0
    return sum(max(0.0, min(b, spans[o][1]) - max(a, spans[o][0])) for o in others if o != name) / (b - a)


def picked(log, suite, regex):
    spans = intervals(log, suite)
    if not spans:
        raise SystemExit(f'{log}: no entries of the {suite} suite')
    names = [n for n in spans if regex.search(n)]
    return spans, {n: (overlap(n, names, spans), overlap(n, spans, spans), spans[n][1] - spans[n][0]) for n in names}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('log')
    ap.add_argument('regex')
    ap.add_argument('--suite', choices=('plain', 'sanitize'), default='sanitize')
    ap.add_argument('--against')
    a = ap.parse_args()
    regex = re.compile(a.regex)
    spans, rows = picked(a.log, a.suite, regex)
    end = max(e for _, e in spans.values())
    print(f'{a.log} ({a.suite}): {len(spans)} entries, {end:.0f} s; {len(rows)} picked')
    print('  beside picked / beside any / seconds / entry')
    for n, (same, any_kind, secs) in sorted(rows.items(), key=lambda kv: kv[1][0]):
        print(f'  {same:5.2f} {any_kind:6.2f} {secs:7.1f}  {n}')
    if a.against:
        _, other = picked(a.against, a.suite, regex)
        common = [n for n in rows if n in other and other[n][2] > 0]
        if len(common) < 3:
            raise SystemExit('fewer than three picked entries in both logs')
        s1, s2 = sum(other[n][2] for n in common), sum(rows[n][2] for n in common)
        o1 = sum(other[n][0] * other[n][2] for n in common) / s1
        o2 = sum(rows[n][0] * rows[n][2] for n in common) / s2
        xs = [rows[n][0] - other[n][0] for n in common]
        ys = [rows[n][2] / other[n][2] for n in common]
        r = statistics.correlation(xs, ys) if len(set(xs)) > 1 and len(set(ys)) > 1 else float('nan')
        print(f'{len(common)} entries in both: {s1:.0f} s in {a.against} -> {s2:.0f} s ({100 * (s2 / s1 - 1):+.0f}%); '
              f'picked beside picked (time-weighted) {o1:.2f} -> {o2:.2f}; '
              f'correlation of overlap change and seconds ratio {r:.2f}')


if __name__ == '__main__':
    main()
