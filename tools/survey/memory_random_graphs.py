#!/usr/bin/python3
"""The memory figures of random graphs: the report against the generated code and the live-bytes bound.

For each graph of the random-graph surveys (TFLite int8 / 16x8 graphs of tflite_random_graphs.py, float and
QDQ ONNX graphs of onnx_random_graphs.py), generated for the host, this checks:
  figures  the report's "activations (rw)" and "weights (ro)", the deployment-info JSON's footprint and pool
           sizes, the AI_NETWORK_ACTIVATIONS_SIZE / AI_NETWORK_WEIGHTS_SIZE macros and the size of the weights
           array in the compiled object (`nm -S` of network_data_params.o, host cc) are the same number of bytes;
           every activation buffer lies inside its pool;
  plan     no two buffers share a byte while both are live (from the node that writes a buffer, or the start
           for a model input, to its last reader, or the end for a model output), except a layer's output
           over an input that layer reads last (in place) and a Reshape's output over its input;
  bound    the activation pool beside the live bytes of the schedule (tools/bench/model_table.py's bound: the
           peak over the nodes of the buffers alive there, each its own bytes, plus the node's scratch).
One row per graph (ok | FIGURES ... | OVERLAP ... | REFUSED ...) with pool / bound / ratio, then a summary with the
rows above the bound and the worst ratio.

    /usr/bin/python3 tools/survey/memory_random_graphs.py [--build build] --set tflite-int8|tflite-16x8|onnx-float|onnx-qdq
        [--seed 1] [--count 100] [-j 4] [--keep DIR]
"""
import argparse, collections, json, os, re, shutil, subprocess, sys, tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, 'tools', 'bench'))
from model_table import live_bytes  # noqa: E402


def sh(cmd, cwd=None, timeout=600):
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, cwd=cwd, timeout=timeout)
        return r.returncode, r.stdout + r.stderr
    except subprocess.TimeoutExpired:
        return -1, 'timed out'


def macro(g, name):
    for f in sorted(os.listdir(g)):
        if f.endswith('.h'):
            m = re.search(r'#define\s+' + name + r'\s+\(?(\d+)\)?', open(os.path.join(g, f)).read())
            if m:
                return int(m.group(1))
    return None


def report_figure(text, key):
    m = re.search(r'\n' + re.escape(key) + r'\s*:\s+([0-9,]+) B', text)
    return int(m.group(1).replace(',', '')) if m else None


def weights_object_bytes(g, build):
    """The bytes of the weights array(s) the compiled parameters file holds (host cc, nm -S)."""
    src = os.path.join(g, 'network_data_params.c')
    if not os.path.exists(src):
        return None, 'no network_data_params.c'
    obj = os.path.join(g, 'params_probe.o')
    rc, o = sh(['cc', '-std=c99', '-c', '-O2', '-I' + os.path.join(ROOT, 'runtime', 'include'), '-I' + g, src, '-o', obj])
    if rc:
        return None, 'cc: ' + ' '.join(o.split())[:160]
    rc, o = sh(['nm', '-S', '--defined-only', obj])
    total = 0
    for line in o.splitlines():
        p = line.split()
        if len(p) == 4 and re.match(r'network_weights_\d+$', p[3]):
            total += int(p[1], 16)
    return total, ''


def check_plan(info):
    """Pairs of buffers of one pool that share bytes while both are live, other than in place / reshape forms."""
    graph = info['graphs'][0]
    buffers = {b['id']: b for b in info['buffers']}
    pools = {p['name']: p for p in info['memory_pools'] if p['kind'] == 'activations'}
    nodes = graph['nodes']
    n = len(nodes)
    first, last = {}, {}
    for b in graph['inputs']:
        first[b] = -1
    for i, node in enumerate(nodes):
        for b in node['outputs']:
            first.setdefault(b, i)
        for b in node['inputs']:
            last[b] = max(last.get(b, -1), i)
    for b in graph['outputs']:
        last[b] = n
    problems = []
    for b in buffers.values():
        p = pools.get(b['mem_pool'])
        if p and (b['offset'] < 0 or b['offset'] + b['size_bytes'] > p['size_bytes']):
            problems.append('%s [%d, %d) outside pool %s of %d B' % (b['name'], b['offset'], b['offset'] + b['size_bytes'],
                                                                       p['name'], p['size_bytes']))
    live = {}
    for b, f in first.items():
        if buffers[b]['mem_pool'] in pools and buffers[b]['size_bytes'] > 0:
            live[b] = (f, last.get(b, f))
    # A Reshape whose output is its input's bytes is a view: the two are one buffer, live as long as either.
    group = {}

    def root(b):
        while b in group:
            b = group[b]
        return b

    for node in nodes:
        if node['type'] == 'Reshape' and len(node['inputs']) == 1 and len(node['outputs']) == 1:
            src, dst = buffers[node['inputs'][0]], buffers[node['outputs'][0]]
            if (src['mem_pool'], src['offset'], src['size_bytes']) == (dst['mem_pool'], dst['offset'], dst['size_bytes']) \
                    and src['id'] in live and dst['id'] in live and root(src['id']) != root(dst['id']):
                group[root(dst['id'])] = root(src['id'])
    span, members = {}, collections.defaultdict(list)
    for b, (f, l) in live.items():
        r = root(b)
        members[r].append(b)
        span[r] = (min(span[r][0], f), max(span[r][1], l)) if r in span else (f, l)
    for i, node in enumerate(nodes):
        for s in node.get('scratchs', []):
            if buffers[s]['mem_pool'] in pools and buffers[s]['size_bytes'] > 0:
                span[s], members[s] = (i, i), [s]
    ids = sorted(span)
    for x in range(len(ids)):
        for y in range(x + 1, len(ids)):
            ga, gb = ids[x], ids[y]
            a, b = buffers[ga], buffers[gb]
            if a['mem_pool'] != b['mem_pool']:
                continue
            if a['offset'] >= b['offset'] + b['size_bytes'] or b['offset'] >= a['offset'] + a['size_bytes']:
                continue
            (fa, la), (fb, lb) = span[ga], span[gb]
            if la < fb or lb < fa:
                continue
            # Both live over one node at least: allowed only where one begins at the node that reads the other
            # last (an output over an input its own layer has read).
            ok = False
            for early, late in ((ga, gb), (gb, ga)):
                at = span[late][0]
                if at == span[early][1] and 0 <= at < n:
                    node = nodes[at]
                    if any(m in node['inputs'] for m in members[early]) and any(m in node['outputs'] for m in members[late]):
                        ok = True
            if not ok:
                problems.append('%s [%d, +%d) live %s and %s [%d, +%d) live %s share bytes' % (
                    a['name'], a['offset'], a['size_bytes'], span[ga], b['name'], b['offset'], b['size_bytes'], span[gb]))
    return problems


def measure(g, build):
    """The row of one generated folder."""
    info = json.load(open(os.path.join(g, 'network_c_info.json')))
    report = open(os.path.join(g, 'network_generate_report.txt')).read()
    act_pools = [p for p in info['memory_pools'] if p['kind'] == 'activations']
    w_pools = [p for p in info['memory_pools'] if p['kind'] == 'weights']
    act = sum(p['size_bytes'] for p in act_pools)
    wts = sum(p['size_bytes'] for p in w_pools)
    figures = {
        'report activations': report_figure(report, 'activations (rw)'),
        'json footprint activations': info['memory_footprint']['activations'],
        'AI_NETWORK_ACTIVATIONS_SIZE': macro(g, 'AI_NETWORK_ACTIVATIONS_SIZE'),
    }
    wfigures = {
        'report weights': report_figure(report, 'weights (ro)'),
        'json footprint weights': info['memory_footprint']['weights'],
        'AI_NETWORK_WEIGHTS_SIZE': macro(g, 'AI_NETWORK_WEIGHTS_SIZE'),
    }
    wobj, why = weights_object_bytes(g, build)
    # C has no empty arrays: a network without weights declares one byte.
    if wobj is not None and not (wts == 0 and wobj == 1):
        wfigures['nm network_weights_*'] = wobj
    bad = ['%s %s != pools %d' % (k, v, act) for k, v in figures.items() if v != act]
    bad += ['%s %s != pools %d' % (k, v, wts) for k, v in wfigures.items() if v != wts]
    if why:
        bad.append(why)
    plan = check_plan(info)
    bound, at = live_bytes(info) if act_pools else (0, None)
    row = {'act': act, 'bound': bound, 'at': at, 'weights': wts}
    # A model input that is also an output is copied into a buffer of its own (the caller may refill
    # the input while reading the output): bytes the bound, which takes the copy for a view, leaves out.
    graph = info['graphs'][0]
    if any(n['type'] == 'Reshape' and n['name'].endswith('_copy') and set(n['inputs']) & set(graph['inputs'])
           for n in graph['nodes']):
        row['why'] = 'input copied as an output'
    if bad:
        row['res'] = 'FIGURES ' + '; '.join(bad)
    elif plan:
        row['res'] = 'OVERLAP ' + '; '.join(plan[:2]) + (' (+%d)' % (len(plan) - 2) if len(plan) > 2 else '')
    else:
        row['res'] = 'ok'
    return row


def tflite_rows(args, work):
    """Runs the TFLite survey with --keep (it checks the bytes against TensorFlow Lite Micro) and measures
    what it generated; a row it did not generate keeps the survey's own words."""
    cmd = [sys.executable, os.path.join(HERE, 'tflite_random_graphs.py'), '--build', args.build, '--seed', str(args.seed),
           '--count', str(args.count), '-j', str(args.j), '--keep', work]
    if args.set == 'tflite-16x8':
        cmd.append('--int16')
    rc, out = sh(cmd, timeout=7200)
    words = {}
    for line in out.splitlines():
        m = re.match(r'(\d+)\s+(.*?)\s{2,}', line)
        if m:
            words[int(m.group(1))] = m.group(2)
    rows = []
    for s in range(args.seed, args.seed + args.count):
        g = os.path.join(work, 's%d' % s, 'g')
        said = words.get(s, '?')
        if said != 'ok' or not os.path.exists(os.path.join(g, 'network_c_info.json')):
            rows.append((s, {'res': 'SURVEY ' + said[:150]}))
            continue
        rows.append((s, measure(g, args.build)))
    return rows


def onnx_rows(args, work):
    sys.path.insert(0, HERE)
    import numpy as np
    import onnx
    import random
    import onnx_random_graphs as org
    corvane = os.path.join(args.build, 'corvane')
    qdq = args.set == 'onnx-qdq'

    def one(index):
        made = org.make_graph(args.seed, index, qdq)
        if made is None:
            return index, {'res': 'SKIP'}
        g, outputs, legacy = made
        d = os.path.join(work, 'g%d' % index)
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, 'model.onnx')
        if qdq:
            cal = g.model(extra_outputs=[o for nd in g.nodes for o in nd.output])
            onnx.save(cal, os.path.join(d, 'cal.onnx'))
            runs, err = org.ort_run(os.path.join(d, 'cal.onnx'), g.inputs, d, runs=8, seed=index)
            if err:
                return index, {'res': 'SKIP calibration'}
            ranges = {t: [min(float(np.min(rr[t])) for rr in runs), max(float(np.max(rr[t])) for rr in runs)]
                      for t in runs[0]}
            for x in g.inputs:
                ranges[x] = [0.0, 1.0]
            r = random.Random(index)
            model = org.to_qdq(g, outputs, ranges, signed=r.random() < 0.5, per_channel=r.random() < 0.6)
        else:
            model = g.model(outputs=outputs, legacy=legacy)
        try:
            onnx.checker.check_model(model, full_check=True)
        except Exception:
            return index, {'res': 'SKIP checker'}
        onnx.save(model, path)
        rc, o = sh([corvane, 'generate', '-m', path, '--target', 'pelmoh7', '-o', os.path.join(d, 'g'),
                    '-w', os.path.join(d, 'w')], cwd=d)
        if rc or not os.path.exists(os.path.join(d, 'g', 'network_c_info.json')):
            lines = [l.strip() for l in o.splitlines() if re.search(r'NOT IMPLEMENTED|rror|E\d+\(', l)]
            return index, {'res': 'REFUSED ' + (lines[0] if lines else ' '.join(o.split())[-150:])[:150]}
        return index, measure(os.path.join(d, 'g'), args.build)

    with ThreadPoolExecutor(args.j) as pool:
        return list(pool.map(one, range(args.count)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', default=os.path.join(ROOT, 'build'))
    ap.add_argument('--set', required=True, choices=['tflite-int8', 'tflite-16x8', 'onnx-float', 'onnx-qdq'])
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--count', type=int, default=100)
    ap.add_argument('-j', type=int, default=4)
    ap.add_argument('--keep', help='keep the generated folders here')
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    work = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix='memory_random_graphs_')
    os.makedirs(work, exist_ok=True)
    try:
        rows = tflite_rows(args, work) if args.set.startswith('tflite') else onnx_rows(args, work)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    counts = collections.Counter()
    above, worst = [], None
    for s, r in rows:
        kind = r['res'].split()[0]
        counts[kind] += 1
        fig = ''
        if 'act' in r:
            ratio = r['act'] / r['bound'] if r['bound'] else 1.0
            fig = 'pool %d bound %d ratio %.3f' % (r['act'], r['bound'], ratio)
            if r['act'] > r['bound']:
                above.append((ratio, s, r))
            if worst is None or ratio > worst[0]:
                worst = (ratio, s)
        print('%5d %-34s %s' % (s, fig, r['res'][:300]))
    print('summary (%s, seed %d, %d graphs): %s; measured %d, above the live bound %d%s' % (
        args.set, args.seed, len(rows), ', '.join('%s %d' % kv for kv in sorted(counts.items())),
        sum(1 for _, r in rows if 'act' in r), len(above),
        ', worst %.3f (graph %d)' % worst if worst else ''))
    copied = sum(1 for _, _, r in above if 'why' in r)
    if above:
        print('  of the rows above the bound, %d copy a model input given as an output' % copied)
    for ratio, s, r in sorted(above, reverse=True)[:20]:
        print('  above: graph %d pool %d bound %d (%.3f), bound reached at %s%s' % (
            s, r['act'], r['bound'], ratio, r['at'], '; ' + r['why'] if 'why' in r else ''))
    return 1 if counts['FIGURES'] or counts['OVERLAP'] else 0


if __name__ == '__main__':
    sys.exit(main())
