#!/usr/bin/python3
"""Damaged and hostile model files: from a seeded sample of the shared models (TFLite, ONNX, Keras
.h5 and .keras) make mutated files in a temporary folder (truncations, bit flips, random byte
runs, size fields set huge or negative, flatbuffer offsets out of range, protobuf varints overlong
and lengths huge, HDF5 object headers damaged, the .h5 models rewritten in the newest HDF5 format
(their chunks plain and filtered) and its B-trees, heaps and chunk indexes damaged, its chunk
addresses moved onto other bytes or its chunks' places in the grid changed, zip entries
damaged), run `corvane analyze` on each under
a timeout and a memory limit, and count each outcome:

  clean    an error exit whose message names the file and gives a reason
  unnamed  an error exit giving a reason without the file's name (the model's content refused
           after it was read: a shape, an operator, a quantisation)
  internal an error exit reported as the program's own fault (INTERNAL ERROR)
  unclear  an error exit with neither
  crash    a signal or a sanitizer report
  hang     the timeout passed
  memory   the memory limit was hit (an allocation refused, bad_alloc, the resident limit)
  success  analyze accepted the file (a flip in weight bytes, say)
  leak     an error exit (clean or not) after which the leak checker found memory left allocated

    /usr/bin/python3 tools/survey/mutate_models.py --corvane build-asan/corvane [--seed 1]
        [--per-model 40] [--jobs 8] [--rows] [--keep DIR] [--only tflite,onnx,h5,keras]
        [--command generate]

With --keep DIR the files of every class but clean and success are copied there (the reproducers).
A sanitized program is run with the allocator's own limits (an address-space limit breaks its
shadow memory); any other under `ulimit -v`.
"""
import argparse, collections, io, math, mmap, os, random, re, resource, shutil, signal, struct, subprocess, sys, tempfile, time
import zipfile
from concurrent.futures import ThreadPoolExecutor

MODELS = os.environ.get("CORVANE_SHARED", "/work/shared") + "/models"
FORMATS = {"tflite": (".tflite",), "onnx": (".onnx",), "h5": (".h5",), "keras": (".keras",)}
SAMPLE = {"tflite": 6, "onnx": 6, "h5": 4, "keras": 2}
MAX_MODEL_BYTES = 400_000  # small models keep a run short
HUGE32 = [0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x7FFFFFF0]


# ---------------------------------------------------------------- generic byte mutations

def truncations(data, rng, n):
    size = len(data)
    cuts = {0, 1, 4, 7, 8, 16, size // 2, size - 1}
    while len(cuts) < n:
        cuts.add(rng.randrange(size))
    return [(f"cut{c}", data[:c]) for c in sorted(c for c in cuts if 0 <= c < size)]


def bit_flips(data, rng, n, region=None):
    lo, hi = region or (0, len(data))
    out = []
    for i in range(n):
        b = bytearray(data)
        for _ in range(rng.choice([1, 1, 2, 4, 8])):
            p = rng.randrange(lo, hi)
            b[p] ^= 1 << rng.randrange(8)
        out.append((f"flip{i}", bytes(b)))
    return out


def byte_runs(data, rng, n, region=None):
    lo, hi = region or (0, len(data))
    out = []
    for i in range(n):
        b = bytearray(data)
        p = rng.randrange(lo, hi)
        ln = min(rng.choice([4, 16, 64]), len(b) - p)
        b[p:p + ln] = bytes(rng.randrange(256) for _ in range(ln))
        out.append((f"run{i}", bytes(b)))
    return out


def put32(data, pos, value):
    b = bytearray(data)
    b[pos:pos + 4] = struct.pack("<I", value & 0xFFFFFFFF)
    return bytes(b)


# ---------------------------------------------------------------- TFLite: flatbuffer offsets

def flatbuffer_fields(data, limit=3000):
    """Positions of the 4-byte fields a walk from the root table finds (offsets and scalars alike,
    the schema unknown): (position, looks_like_offset)."""
    size = len(data)
    u32 = lambda p: struct.unpack_from("<I", data, p)[0] if 0 <= p <= size - 4 else None
    seen, fields, todo = set(), [], [u32(0)]
    while todo and len(fields) < limit:
        t = todo.pop()
        if t is None or t in seen or not 4 <= t <= size - 4:
            continue
        seen.add(t)
        so = struct.unpack_from("<i", data, t)[0]
        vt = t - so
        if not 0 <= vt <= size - 4:
            continue
        vsize, _ = struct.unpack_from("<HH", data, vt)
        if vsize < 4 or vsize % 2 or vt + vsize > size or vsize > 200:
            continue
        for k in range(4, vsize, 2):
            fo = struct.unpack_from("<H", data, vt + k)[0]
            fp = t + fo
            v = u32(fp) if fo else None
            if v is None:
                continue
            target = fp + v
            offset = fp % 4 == 0 and 0 < v and target <= size - 4
            fields.append((fp, offset))
            if not offset:
                continue
            todo.append(target)  # a sub-table
            n = u32(target)  # or a vector: its length, then elements that may be offsets
            if n is not None and 0 < n < 10000 and target + 4 + 4 * n <= size:
                for j in range(min(n, 64)):
                    ep = target + 4 + 4 * j
                    fields.append((ep, False))
                    ev = u32(ep)
                    if ev and ep + ev <= size - 4:
                        todo.append(ep + ev)
                fields.append((target, False))  # the length itself
    return fields


def tflite_mutations(data, rng, n):
    fields = flatbuffer_fields(data)
    offsets = [p for p, o in fields if o]
    out = [("root_huge", put32(data, 0, 0x7FFFFFF0)), ("root_past_end", put32(data, 0, len(data)))]
    for i in range(n):
        if offsets and i % 2 == 0:
            p = rng.choice(offsets)
            v = rng.choice([len(data), len(data) - p, 0xFFFFFFFC, 0x7FFFFFF0, 4])
            out.append((f"fboff{i}_{p}", put32(data, p, v)))
        elif fields:
            p = rng.choice(fields)[0]
            v = rng.choice(HUGE32 + [0xFFFFFFFF, 0, 1000000, 65536])
            out.append((f"fbfield{i}_{p}", put32(data, p, v)))
    # flips within the tables and vectors (not the weight bytes, where a flip is harmless)
    if fields:
        hi = max(p for p, _ in fields) + 4
        out += bit_flips(data, rng, n // 2, (0, min(hi, len(data))))
    return out


# ---------------------------------------------------------------- ONNX: protobuf wire format

def varint(data, p):
    v, s, start = 0, 0, p
    while p < len(data):
        b = data[p]
        p += 1
        v |= (b & 0x7F) << s
        s += 7
        if not b & 0x80:
            return v, p
        if s > 63:
            break
    raise ValueError("bad varint")


def enc_varint(v):
    v &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def proto_fields(data, lo, hi, depth, out):
    """Fields of the message in data[lo:hi], recursing into length-delimited fields that parse as
    messages: out gets (kind, start, end) of each varint value and each length prefix."""
    p = lo
    try:
        while p < hi:
            key, p = varint(data, p)
            wire = key & 7
            if key >> 3 == 0:
                return False
            if wire == 0:
                s = p
                _, p = varint(data, p)
                out.append(("varint", s, p))
            elif wire == 1:
                p += 8
            elif wire == 5:
                p += 4
            elif wire == 2:
                s = p
                ln, p = varint(data, p)
                if p + ln > hi:
                    return False
                out.append(("len", s, p))
                if depth < 10 and ln > 1:
                    sub = []
                    if proto_fields(data, p, p + ln, depth + 1, sub):
                        out.extend(sub)
                p += ln
            else:
                return False
        return p == hi
    except ValueError:
        return False


def onnx_mutations(data, rng, n):
    fields = []
    proto_fields(data, 0, len(data), 0, fields)
    lens = [f for f in fields if f[0] == "len"]
    ints = [f for f in fields if f[0] == "varint"]
    out = []
    for i in range(n):
        pick = i % 4
        if pick == 0 and lens:
            _, s, e = rng.choice(lens)
            new = enc_varint(rng.choice([0x7FFFFFFF, 1 << 40, (1 << 64) - 1, len(data)]))
            out.append((f"pblen{i}_{s}", data[:s] + new + data[e:]))
        elif pick == 1 and fields:
            _, s, e = rng.choice(fields)
            overlong = b"\xff" * rng.choice([10, 11, 16]) + b"\x01"
            out.append((f"pbover{i}_{s}", data[:s] + overlong + data[e:]))
        elif pick == 2 and ints:
            _, s, e = rng.choice(ints)
            new = enc_varint(rng.choice([-1, -(1 << 31), 1 << 40, 1 << 62, 0x7FFFFFFF]))
            out.append((f"pbint{i}_{s}", data[:s] + new + data[e:]))
        elif lens:  # a length one more or less than its payload
            _, s, e = rng.choice(lens)
            ln, _ = varint(data, s)
            new = enc_varint(max(0, ln + rng.choice([-1, 1, 7])))
            out.append((f"pblenoff{i}_{s}", data[:s] + new + data[e:]))
    return out + onnx_semantic(data, rng, max(4, n // 4))


def onnx_semantic(data, rng, n):
    """Well-formed protobuf, hostile content: initialisers whose dims or data disagree, huge
    attribute values."""
    try:
        import onnx
        m = onnx.load_from_string(data)
    except Exception:
        return []
    out = []
    inits = list(m.graph.initializer)
    for i in range(n):
        mm = onnx.ModelProto()
        mm.CopyFrom(m)
        g = mm.graph
        kind = i % 4
        if kind == 0 and inits:
            t = g.initializer[rng.randrange(len(inits))]
            if t.dims:
                t.dims[rng.randrange(len(t.dims))] = rng.choice([-1, 1 << 40, 0x7FFFFFFF, 0, 3])
            else:
                t.dims.append(1 << 20)
        elif kind == 1 and inits:
            t = g.initializer[rng.randrange(len(inits))]
            if t.raw_data:
                t.raw_data = t.raw_data[:rng.randrange(len(t.raw_data))]
            else:
                t.dims.append(7)
        elif kind == 2 and inits:
            t = g.initializer[rng.randrange(len(inits))]
            t.data_type = rng.choice([11, 7, 10, 16, 9, 2, 99])
        else:
            nodes = [nd for nd in g.node if nd.attribute]
            if not nodes:
                continue
            a = rng.choice(rng.choice(nodes).attribute)
            if a.ints:
                a.ints[rng.randrange(len(a.ints))] = rng.choice([-(1 << 40), 1 << 40, -1, 0, 0x7FFFFFFF])
            else:
                a.i = rng.choice([-(1 << 40), 1 << 40, -1, 0x7FFFFFFF])
        out.append((f"onnxsem{i}_{kind}", mm.SerializeToString()))
    return out


# ---------------------------------------------------------------- HDF5: object headers

def h5_object_headers(data):
    """Addresses of the version-1 object headers the symbol-table nodes name, and of version-2
    ones (signature OHDR)."""
    heads = set(m.start() for m in re.finditer(b"OHDR", data))
    for m in re.finditer(b"SNOD", data):
        p = m.start()
        if p + 8 > len(data):
            continue
        count = struct.unpack_from("<H", data, p + 6)[0]
        for k in range(min(count, 64)):
            e = p + 8 + 40 * k
            if e + 16 <= len(data):
                a = struct.unpack_from("<Q", data, e + 8)[0]
                if a + 16 <= len(data) and data[a] == 1:
                    heads.add(a)
    return sorted(heads)


def h5_messages(data, head):
    """(type, position of the message's header) of a version-1 object header's messages."""
    if data[head:head + 4] == b"OHDR" or data[head] != 1:
        return []
    count = struct.unpack_from("<H", data, head + 2)[0]
    p, out = head + 16, []
    for _ in range(min(count, 64)):
        if p + 8 > len(data):
            break
        mtype, msize = struct.unpack_from("<HH", data, p)
        out.append((mtype, p))
        p += 8 + msize
    return out


def h5_mutations(data, rng, n):
    heads = h5_object_headers(data)
    out = []
    if not heads:
        return out
    for i in range(n):
        h = rng.choice(heads)
        msgs = h5_messages(data, h)
        b = bytearray(data)
        kind = i % 5
        if kind == 0 or not msgs:  # message count, header size, or the header's bytes damaged
            if data[h:h + 4] == b"OHDR":
                for k in range(rng.choice([1, 4])):
                    q = h + 4 + rng.randrange(12)
                    b[q] = rng.randrange(256)
            else:
                q = rng.choice([h + 2, h + 8])
                b[q:q + 2] = struct.pack("<H", rng.choice([0xFFFF, 0x7FFF, 0]))
        elif kind == 1:  # a message's size
            _, m = rng.choice(msgs)
            b[m + 2:m + 4] = struct.pack("<H", rng.choice([0xFFFF, 0xFFF8, 0]))
        elif kind == 2:  # a message's type
            _, m = rng.choice(msgs)
            b[m:m + 2] = struct.pack("<H", rng.choice([0xFFFF, 1, 3, 8, 12, 17]))
        elif kind == 3:  # dataspace dimensions huge, datatype size huge, layout address out of range
            typed = [(t, m) for t, m in msgs if t in (1, 3, 8)] or msgs
            t, m = rng.choice(typed)
            off = {1: 8 + 8, 3: 8 + 4, 8: 8 + 2}.get(t, 8)
            if m + off + 8 <= len(b):
                b[m + off:m + off + 8] = struct.pack("<Q", rng.choice([1 << 62, (1 << 64) - 1, 1 << 33, len(data)]))
        else:  # a run of random bytes inside a message
            _, m = rng.choice(msgs)
            for k in range(8):
                if m + 8 + k < len(b):
                    b[m + 8 + k] = rng.randrange(256)
        out.append((f"h5obj{i}_{h}", bytes(b)))
    return out


def h5_semantic(path, rng, n, work):
    """A well-formed file whose model_config text is damaged: cut, or nested deeply."""
    try:
        import h5py
    except ImportError:
        return []
    out = []
    with h5py.File(path, "r") as f:
        config = f.attrs.get("model_config")
    if config is None:
        return out
    config = config.decode() if isinstance(config, bytes) else str(config)
    texts = [config[:len(config) // 2], "[" * 100000 + "]" * 100000,
             '{"class_name": "Sequential", "config": ' + '{"a":' * 50000 + "1" + "}" * 50000 + "}"]
    texts += [config.replace('"units": ', '"units": -', 1), config.replace('"filters": ', '"filters": 99999999', 1)]
    for i, text in enumerate(texts[:n]):
        dst = os.path.join(work, f"h5cfg_src{i}.h5")
        shutil.copy(path, dst)
        with h5py.File(dst, "r+") as f:
            f.attrs["model_config"] = text
        with open(dst, "rb") as fh:
            out.append((f"h5cfg{i}", fh.read()))
        os.remove(dst)
    return out


def lookup3(data):
    """HDF5's metadata checksum (Bob Jenkins' hashlittle, initial value 0)."""
    M = 0xFFFFFFFF
    rot = lambda x, k: ((x << k) | (x >> (32 - k))) & M
    n = len(data)
    a = b = c = (0xDEADBEEF + n) & M
    i = 0
    while n > 12:
        a, b, c = [(v + struct.unpack_from("<I", data, i + 4 * k)[0]) & M for k, v in enumerate((a, b, c))]
        a = (a - c) & M; a ^= rot(c, 4); c = (c + b) & M
        b = (b - a) & M; b ^= rot(a, 6); a = (a + c) & M
        c = (c - b) & M; c ^= rot(b, 8); b = (b + a) & M
        a = (a - c) & M; a ^= rot(c, 16); c = (c + b) & M
        b = (b - a) & M; b ^= rot(a, 19); a = (a + c) & M
        c = (c - b) & M; c ^= rot(b, 4); b = (b + a) & M
        n -= 12
        i += 12
    if n == 0:
        return c
    tail = bytes(data[i:]) + bytes(12 - n)
    a, b, c = [(v + struct.unpack_from("<I", tail, 4 * k)[0]) & M for k, v in enumerate((a, b, c))]
    c ^= b; c = (c - rot(b, 14)) & M
    a ^= c; a = (a - rot(c, 11)) & M
    b ^= a; b = (b - rot(a, 25)) & M
    c ^= b; c = (c - rot(b, 16)) & M
    a ^= c; a = (a - rot(c, 4)) & M
    b ^= a; b = (b - rot(a, 14)) & M
    c ^= b; c = (c - rot(b, 24)) & M
    return c


def h5_newest(path, work, trees=False, filters=False):
    """The model rewritten by h5py in the newest file format: version-2 object headers, groups of
    many links and attributes kept in fractal heaps indexed by version-2 B-trees, weights chunked
    by turns under a fixed array, an extensible array and a version-2 B-tree (with `trees`, all
    under version-2 B-trees; with `filters`, deflated, by turns shuffled and checksummed by the
    fletcher32 filter)."""
    try:
        import h5py
    except ImportError:
        return None

    def attrs(s, d):
        for k, v in s.attrs.items():
            d.attrs.create(k, v, dtype=s.attrs.get_id(k).dtype)

    def walk(s, d):
        attrs(s, d)
        for i, k in enumerate(s):
            o = s[k]
            if isinstance(o, h5py.Group):
                walk(o, d.create_group(k))
                continue
            kw = {}
            if o.ndim > 0 and o.size > 1:
                kinds = [None, (None,) + o.shape[1:], (None,) * o.ndim]
                kw = dict(chunks=tuple(max(1, n // 2) for n in o.shape), maxshape=kinds[2 if trees else i % 3])
                if filters:
                    kw.update(compression="gzip", shuffle=i % 2 == 1, fletcher32=i % 2 == 1)
            attrs(o, d.create_dataset(k, data=o[()], **kw))

    dst = os.path.join(work, ("trees_" if trees else "filtered_" if filters else "newest_") + os.path.basename(path))
    with h5py.File(path, "r") as s, h5py.File(dst, "w", libver="latest") as d:
        walk(s, d)
        extra = d.create_group("extra")
        for i in range(60):
            extra[f"link{i:02d}"] = d["model_weights"] if "model_weights" in d else d
    with open(dst, "rb") as fh:
        data = fh.read()
    os.remove(dst)
    return data


# Structures of the newest format, and where a fixed-size one keeps its checksum (8-byte offsets
# and lengths): a damaged field with its checksum made right again passes the library's check.
V2_SIGNATURES = {b"BTHD": 34, b"FRHP": 142, b"FAHD": 24, b"BTIN": None, b"BTLF": None, b"FHDB": None,
                 b"FHIB": None, b"FADB": None, b"EAHD": None, b"OHDR": None, b"OCHK": None}


def h5_v2_mutations(data, rng, n):
    found = [(m.start(), sig) for sig in V2_SIGNATURES for m in re.finditer(re.escape(sig), data)]
    out = []
    if not found:
        return out
    for i in range(n):
        p, sig = rng.choice(found)
        b = bytearray(data)
        q = p + 4 + rng.randrange(28)
        width = rng.choice([1, 2, 4, 8])
        value = rng.choice([0, 1, 2, 3, 0x7F, 0xFF, 0xFFFF, 0x7FFFFFFF, (1 << 64) - 1, p, len(data), rng.randrange(1 << 32)])
        if q + width <= len(b):
            b[q:q + width] = (value & ((1 << (8 * width)) - 1)).to_bytes(width, "little")
        at = V2_SIGNATURES[sig]
        if at is not None and q < p + at and p + at + 4 <= len(b) and i % 2 == 0:
            b[p + at:p + at + 4] = lookup3(bytes(b[p:p + at])).to_bytes(4, "little")
        out.append((f"h5v2{sig.decode().lower()}{i}_{p}", bytes(b)))
    return out


def h5_moved_chunks(data, rng, n):
    """A chunk address of a fixed array (unpaged, unfiltered) moved onto other bytes of the file:
    another chunk, a structure's signature or the array's own header; checksum made right, so the
    only fault is the overlap (the library would read those bytes as the weights)."""
    arrays = []
    for m in re.finditer(b"FAHD", data):
        h = m.start()
        if h + 32 > len(data):
            continue
        esz, count = data[h + 6], int.from_bytes(data[h + 8:h + 16], "little")
        db = int.from_bytes(data[h + 16:h + 24], "little")
        if esz == 8 and 1 < count <= 1024 and db + 14 + 8 * count + 4 <= len(data) and data[db:db + 4] == b"FADB":
            arrays.append((h, db, count))
    signatures = [m.start() for sig in V2_SIGNATURES for m in re.finditer(re.escape(sig), data)]
    out = []
    for i in range(n if arrays else 0):
        h, db, count = rng.choice(arrays)
        entries = [int.from_bytes(data[db + 14 + 8 * k:db + 22 + 8 * k], "little") for k in range(count)]
        k = rng.randrange(count)
        target = rng.choice([entries[(k + 1) % count], h, rng.choice(signatures)])
        b = bytearray(data)
        b[db + 14 + 8 * k:db + 22 + 8 * k] = target.to_bytes(8, "little")
        end = db + 14 + 8 * count
        b[end:end + 4] = lookup3(bytes(b[db:end])).to_bytes(4, "little")
        out.append((f"h5moved{i}_{db}_{k}", bytes(b)))
    return out


def h5_moved_filtered(data, rng, n):
    """A filtered chunk's address (of a fixed array's unpaged block, or a one-leaf version-2 B-tree
    of filtered records) moved onto other bytes of the file, its stored size kept, checksum made
    right: onto another chunk, or any byte (a structure's, or bytes no structure owns, which only
    the chunk's filters can tell from a chunk)."""
    records = []  # (block start, block end, positions of the records' addresses)
    for m in re.finditer(b"FAHD", data):
        h = m.start()
        if h + 32 > len(data) or data[h + 5] != 1:
            continue
        esz, count = data[h + 6], int.from_bytes(data[h + 8:h + 16], "little")
        db = int.from_bytes(data[h + 16:h + 24], "little")
        if 1 < count <= 1024 and db + 14 + esz * count + 4 <= len(data) and data[db:db + 4] == b"FADB":
            records.append((db, db + 14 + esz * count, [db + 14 + esz * k for k in range(count)]))
    for m in re.finditer(b"BTHD", data):
        h = m.start()
        if h + 38 <= len(data) and data[h + 5] == 11 and int.from_bytes(data[h + 12:h + 14], "little") == 0:
            rec, leaf = int.from_bytes(data[h + 10:h + 12], "little"), int.from_bytes(data[h + 16:h + 24], "little")
            count = int.from_bytes(data[h + 24:h + 26], "little")
            if 1 < count and leaf + 6 + count * rec + 4 <= len(data) and data[leaf:leaf + 4] == b"BTLF":
                records.append((leaf, leaf + 6 + count * rec, [leaf + 6 + k * rec for k in range(count)]))
    out = []
    for i in range(n if records else 0):
        start, end, at = rng.choice(records)
        k = rng.randrange(len(at))
        others = [int.from_bytes(data[a:a + 8], "little") for a in at]
        target = rng.choice([others[(k + 1) % len(at)], rng.randrange(len(data) // 2, len(data) - 16)])
        b = bytearray(data)
        b[at[k]:at[k] + 8] = target.to_bytes(8, "little")
        b[end:end + 4] = lookup3(bytes(b[start:end])).to_bytes(4, "little")
        out.append((f"h5movedf{i}_{start}_{k}", bytes(b)))
    return out


def h5_chunk_places(data, rng, n):
    """A chunk's place in its dataset's grid of chunks changed, checksums made right: a record of a
    version-2 B-tree of chunks (one leaf, unfiltered) given another record's scaled offsets or
    one past the grid, or a fixed array made one entry shorter (the library read the place left
    as zeros, the missing entry from the bytes after the block)."""
    leaves, arrays = [], []
    for m in re.finditer(b"BTHD", data):
        h = m.start()
        if h + 38 <= len(data) and data[h + 5] == 10 and int.from_bytes(data[h + 12:h + 14], "little") == 0:
            rec, leaf = int.from_bytes(data[h + 10:h + 12], "little"), int.from_bytes(data[h + 16:h + 24], "little")
            count = int.from_bytes(data[h + 24:h + 26], "little")
            if rec > 8 and 1 < count and leaf + 6 + count * rec + 4 <= len(data) and data[leaf:leaf + 4] == b"BTLF":
                leaves.append((leaf, rec, count))
    for m in re.finditer(b"FAHD", data):
        h = m.start()
        if h + 32 > len(data):
            continue
        esz, count = data[h + 6], int.from_bytes(data[h + 8:h + 16], "little")
        db = int.from_bytes(data[h + 16:h + 24], "little")
        if esz == 8 and 1 < count <= 1024 and db + 14 + 8 * count + 4 <= len(data) and data[db:db + 4] == b"FADB":
            arrays.append((h, db, count))
    out = []
    for i in range(n if leaves or arrays else 0):
        b = bytearray(data)
        if leaves and (i % 3 or not arrays):
            leaf, rec, count = rng.choice(leaves)
            k, j = rng.sample(range(count), 2)
            r, d = leaf + 6 + k * rec, rng.randrange((rec - 8) // 8)
            if i % 2:
                b[r + 8:r + rec] = data[leaf + 6 + j * rec + 8:leaf + 6 + (j + 1) * rec]
            else:
                top = max(int.from_bytes(data[leaf + 6 + q * rec + 8 + 8 * d:leaf + 6 + q * rec + 16 + 8 * d], "little")
                          for q in range(count))
                b[r + 8 + 8 * d:r + 16 + 8 * d] = (top + 1 + rng.randrange(3)).to_bytes(8, "little")
            end = leaf + 6 + count * rec
            b[end:end + 4] = lookup3(bytes(b[leaf:end])).to_bytes(4, "little")
            out.append((f"h5place{i}_{leaf}_{k}", bytes(b)))
        else:
            h, db, count = rng.choice(arrays)
            b[h + 8:h + 16] = (count - 1).to_bytes(8, "little")
            b[h + 24:h + 28] = lookup3(bytes(b[h:h + 24])).to_bytes(4, "little")
            end = db + 14 + 8 * (count - 1)
            b[end:end + 4] = lookup3(bytes(b[db:end])).to_bytes(4, "little")
            out.append((f"h5fewer{i}_{h}", bytes(b)))
    return out


# ---------------------------------------------------------------- .keras: zip entries

def zip_mutations(data, rng, n):
    eocd = data.rfind(b"PK\x05\x06")
    central = [m.start() for m in re.finditer(b"PK\x01\x02", data)]
    local = [m.start() for m in re.finditer(b"PK\x03\x04", data)]
    out = []
    if eocd >= 0:
        for off, name in [(10, "entries"), (12, "cdsize"), (16, "cdoffset")]:
            out.append((f"zeocd_{name}", put32(data, eocd + off, rng.choice([0xFFFFFFFF, 0x7FFFFFFF]))
                        if off != 10 else data[:eocd + 10] + b"\xff\xff" + data[eocd + 12:]))
    fields_c = [(16, 4), (20, 4), (24, 4), (28, 2), (30, 2), (42, 4), (10, 2)]  # crc csize usize namelen extra offset method
    fields_l = [(14, 4), (18, 4), (22, 4), (26, 2), (28, 2), (8, 2)]
    for i in range(n):
        b = bytearray(data)
        if i % 3 == 0 and central:
            p = rng.choice(central)
            off, w = rng.choice(fields_c)
        elif local:
            p = rng.choice(local)
            off, w = rng.choice(fields_l)
        else:
            continue
        v = rng.choice([0xFFFFFFFF, 0x7FFFFFFF, 0, len(data), 1 << 30])
        b[p + off:p + off + w] = (v & ((1 << (8 * w)) - 1)).to_bytes(w, "little")
        out.append((f"zip{i}_{p}_{off}", bytes(b)))
    # members damaged inside a well-formed archive
    try:
        zin = zipfile.ZipFile(io.BytesIO(data))
        members = {i.filename: zin.read(i.filename) for i in zin.infolist()}
    except Exception:
        return out
    def rezip(changed):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            for k, v in {**members, **changed}.items():
                if v is not None:
                    z.writestr(k, v)
        return buf.getvalue()
    cfg = members.get("config.json", b"")
    out.append(("zcfg_cut", rezip({"config.json": cfg[:len(cfg) // 2]})))
    out.append(("zcfg_deep", rezip({"config.json": b"[" * 100000 + b"]" * 100000})))
    out.append(("zcfg_none", rezip({"config.json": None})))
    w = members.get("model.weights.h5")
    if w:
        out.append(("zw_cut", rezip({"model.weights.h5": w[:len(w) // 2]})))
        for name, m in h5_mutations(w, rng, n // 2):
            out.append((f"zw_{name}", rezip({"model.weights.h5": m})))
    return out


# ---------------------------------------------------------------- running

def sanitized(cv):
    # GCC links the sanitizer's run-time library as a shared one, clang into the program itself:
    # an address-space limit on either breaks its shadow memory.
    try:
        if "libasan" in subprocess.run(["ldd", cv], capture_output=True, text=True).stdout:
            return True
        with open(cv, "rb") as fh, mmap.mmap(fh.fileno(), 0, access=mmap.ACCESS_READ) as m:
            return m.find(b"__asan_init") >= 0
    except (OSError, ValueError):
        return False


def classify(cv, path, timeout, mem_mb, asan, command="analyze"):
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = (f"exitcode=86:detect_leaks=1:allocator_may_return_null=0:"
                           f"max_allocation_size_mb={mem_mb}:hard_rss_limit_mb={mem_mb}:malloc_limit_mb={mem_mb}")
    env["UBSAN_OPTIONS"] = "exitcode=87:halt_on_error=1:print_stacktrace=1"
    work = path + ".w"

    def limit():
        os.setsid()
        if not asan:
            resource.setrlimit(resource.RLIMIT_AS, (mem_mb << 20, mem_mb << 20))

    t0 = time.time()
    p = subprocess.Popen([cv, command, "-m", path, "--target", "pelmoh7", "-o", work + "/o", "-w", work + "/w"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env, preexec_fn=limit, cwd=os.path.dirname(path))
    try:
        so, se = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        shutil.rmtree(work, ignore_errors=True)
        return "hang", f"no answer in {timeout} s"
    shutil.rmtree(work, ignore_errors=True)
    text = (so + se).decode("utf-8", "replace")
    rc = p.returncode
    mem_words = ("allocation-size-too-big", "out-of-memory", "rss_limit_exceeded", "bad_alloc",
                 "malloc limit", "allocator is out of memory", "Cannot allocate memory", "requested allocation size")
    if any(w in text for w in mem_words):
        return "memory", first(text, mem_words)
    if "LeakSanitizer" in text and "AddressSanitizer: SEGV" not in text and "runtime error:" not in text \
            and "ERROR: AddressSanitizer" not in text:
        return "leak", first(text, ("TOOL ERROR", "rror")) + " | " + first(text, ("SUMMARY",))
    if rc < 0 or rc in (86, 87) or "Sanitizer" in text or "runtime error:" in text:
        return "crash", first(text, ("ERROR: ", "runtime error:", "SUMMARY")) or f"signal {-rc}"
    if rc == 0:
        return "success", ""
    err = first(text, ("rror", "NOT IMPLEMENTED", "cannot", "invalid"), text.strip().splitlines()[-1:] or [""])
    named = os.path.basename(path) in text
    if named and len(err) > len(os.path.basename(path)) + 12:
        return "clean", err
    if "INTERNAL ERROR" in text:
        return "internal", err
    if len(err) > 20:
        return "unnamed", err
    return "unclear", err or f"exit {rc}, nothing printed"


def first(text, words, default=""):
    for line in text.splitlines():
        if any(w in line for w in words):
            return line.strip()[:240]
    return default[0] if isinstance(default, list) and default else default


def pick_models(seed, only):
    chosen = []
    for fmt, exts in FORMATS.items():
        if only and fmt not in only:
            continue
        found = sorted((os.path.getsize(os.path.join(d, f)), os.path.join(d, f)) for d, _, fs in os.walk(MODELS)
                       for f in fs if f.endswith(exts) and os.path.getsize(os.path.join(d, f)) <= MAX_MODEL_BYTES)
        # one from each size band, so the sample holds big models (weights, many tensors) and small
        if not found:
            continue
        lo, hi = math.log(found[0][0]), math.log(found[-1][0]) + 1e-9
        k = SAMPLE[fmt]
        bands = [[p for s, p in found if lo + (hi - lo) * i / k <= math.log(s) < lo + (hi - lo) * (i + 1) / k]
                 for i in range(k)]
        pick = random.Random(f"{seed}:{fmt}")
        chosen += [(fmt, pick.choice(b)) for b in bands if b]
    return chosen


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--corvane", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--command", choices=["analyze", "generate"], default="analyze",
                    help="generate also maps, plans and writes the C code of what analyze accepts")
    ap.add_argument("--per-model", type=int, default=40)
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("--mem-mb", type=int, default=2048)
    ap.add_argument("--rows", action="store_true", help="one row per file that is not clean or success")
    ap.add_argument("--all-rows", action="store_true", help="one row per file")
    ap.add_argument("--keep", help="copy the files of the fault classes here")
    ap.add_argument("--only", help="formats, comma-separated")
    ap.add_argument("--match", help="run only the mutated files whose name holds this text")
    a = ap.parse_args()
    cv = os.path.abspath(a.corvane)
    only = set(a.only.split(",")) if a.only else None
    work = tempfile.mkdtemp(prefix="mutate_models_")
    asan = sanitized(cv)
    cases = []
    try:
        for fmt, model in pick_models(a.seed, only):
            with open(model, "rb") as fh:
                data = fh.read()
            # Each model's mutations depend on the seed and its path alone: --only and --match
            # give the same files as a whole run.
            rng = random.Random(f"{a.seed}:{os.path.relpath(model, MODELS)}")
            n = a.per_model
            muts = truncations(data, rng, n // 4) + bit_flips(data, rng, n // 4) + byte_runs(data, rng, n // 8)
            muts += {"tflite": tflite_mutations, "onnx": onnx_mutations, "h5": h5_mutations,
                     "keras": zip_mutations}[fmt](data, rng, n // 2)
            if fmt == "h5":
                muts += h5_semantic(model, rng, 5, work)
                newest = h5_newest(model, work)
                if newest:
                    muts += [("newest", newest)] + h5_v2_mutations(newest, rng, n // 2) + h5_moved_chunks(newest, rng, 4)
                    places = random.Random(f"{a.seed}:places:{os.path.relpath(model, MODELS)}")
                    muts += h5_chunk_places(newest, places, 4) + h5_chunk_places(h5_newest(model, work, True), places, 4)
                    # Filtered chunks: their own rng, so the files above stay those of earlier runs.
                    filtered = h5_newest(model, work, filters=True)
                    frng = random.Random(f"{a.seed}:filtered:{os.path.relpath(model, MODELS)}")
                    muts += [("filtered", filtered)] + h5_v2_mutations(filtered, frng, n // 4) + \
                        h5_moved_filtered(filtered, frng, 8)
            stem = os.path.splitext(os.path.basename(model))[0]
            ext = os.path.splitext(model)[1]
            for name, m in muts:
                p = os.path.join(work, f"{fmt}_{stem}_{name}{ext}")
                if a.match and a.match not in os.path.basename(p):
                    continue
                with open(p, "wb") as fh:
                    fh.write(m)
                cases.append((fmt, model, p))
        t0 = time.time()
        with ThreadPoolExecutor(a.jobs) as pool:
            results = list(pool.map(lambda c: classify(cv, c[2], a.timeout, a.mem_mb, asan, a.command), cases))
        counts = collections.Counter(r[0] for r in results)
        per_fmt = collections.defaultdict(collections.Counter)
        for (fmt, _, _), (cls, _) in zip(cases, results):
            per_fmt[fmt][cls] += 1
        classes = ["clean", "unnamed", "internal", "unclear", "crash", "hang", "memory", "leak", "success"]
        if a.rows or a.all_rows:
            for (fmt, model, p), (cls, why) in zip(cases, results):
                if a.all_rows or cls not in ("clean", "success"):
                    print(f"{cls}\t{os.path.basename(p)}\t{why}")
        if a.keep:
            os.makedirs(a.keep, exist_ok=True)
            for (fmt, model, p), (cls, why) in zip(cases, results):
                if cls not in ("clean", "success"):
                    shutil.copy(p, a.keep)
        print(f"seed {a.seed}, {a.command}, {'sanitized' if asan else 'plain'} program, {len(cases)} files from "
              f"{len(set(c[1] for c in cases))} models in {time.time() - t0:.0f} s")
        for fmt in per_fmt:
            print(f"  {fmt:7s}" + "".join(f" {c}={per_fmt[fmt][c]}" for c in classes))
        print("  all    " + "".join(f" {c}={counts[c]}" for c in classes))
        return 0 if counts["crash"] + counts["hang"] + counts["memory"] == 0 else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
