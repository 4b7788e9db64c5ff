#!/usr/bin/env node
// TFLite reference runner: the model run by TFLite's own interpreter and kernels, built to
// WebAssembly (the npm package @tensorflow/tfjs-tflite, its single-threaded build, one thread).
// Same command line, JSON and files as armnn_tflite_runner (README.md here):
//   node tflite_runner.js info MODEL
//   node tflite_runner.js run MODEL --input FILE [--input FILE ...] --output-dir DIR
//   node tflite_runner.js serve   (info and run commands read from standard input: see serve)
// Exit status: 2 usage, 3 the interpreter cannot take the model, 1 anything else.
'use strict';

const fs = require('fs');
const path = require('path');

const NAME = 'tflite_runner';

class Failure extends Error {
    constructor(message, code) {
        super(message);
        this.code = code;
    }
}

// ---- the few model fields the records need, read straight from the FlatBuffer ----

const TYPES = {
    0: ['float32', 4], 1: ['float16', 2], 2: ['int32', 4], 3: ['uint8', 1], 4: ['int64', 8], 6: ['bool', 1],
    7: ['int16', 2], 9: ['int8', 1], 10: ['float64', 8], 12: ['uint64', 8], 15: ['uint32', 4], 16: ['uint16', 2],
};

function reader(buf) {
    const need = (pos, n) => {
        if (pos < 0 || pos + n > buf.length) throw new Failure(`not a TFLite model: offset ${pos} is outside the file`, 3);
    };
    const u32 = (p) => (need(p, 4), buf.readUInt32LE(p));
    const i32 = (p) => (need(p, 4), buf.readInt32LE(p));
    const u16 = (p) => (need(p, 2), buf.readUInt16LE(p));
    // The position of field `i` of the table at `t`, or 0 when absent.
    const field = (t, i) => {
        const vt = t - i32(t);
        const slot = 4 + 2 * i;
        if (slot >= u16(vt)) return 0;
        const off = u16(vt + slot);
        return off ? t + off : 0;
    };
    const ref = (p) => p + u32(p);
    const table = (t, i) => { const f = field(t, i); return f ? ref(f) : 0; };
    const vec = (t, i) => {
        const f = field(t, i);
        if (!f) return { len: 0, at: 0 };
        const v = ref(f);
        return { len: u32(v), at: v + 4 };
    };
    const str = (t, i) => {
        const s = vec(t, i);
        need(s.at, s.len);
        return s.len ? buf.toString('utf8', s.at, s.at + s.len) : '';
    };
    return { u32, i32, u16, field, table, vec, str, buf };
}

function readModel(buf) {
    if (buf.length < 8 || buf.toString('latin1', 4, 8) !== 'TFL3') throw new Failure('not a TFLite model (no TFL3 identifier)', 3);
    const r = reader(buf);
    const root = r.u32(0);
    const subgraphs = r.vec(root, 2);
    if (subgraphs.len === 0) throw new Failure('the model has no subgraph', 3);
    const sg = subgraphs.at + r.u32(subgraphs.at);
    const tensors = r.vec(sg, 0);
    const tensorRecord = (index) => {
        if (index < 0 || index >= tensors.len) throw new Failure(`tensor index ${index} is outside the subgraph`, 3);
        const p = tensors.at + 4 * index;
        const t = p + r.u32(p);
        const shapeV = r.vec(t, 0);
        const shape = [];
        for (let k = 0; k < shapeV.len; k++) shape.push(r.i32(shapeV.at + 4 * k));
        const typeField = r.field(t, 1);
        const code = typeField ? buf.readInt8(typeField) : 0;
        const [dtype, width] = TYPES[code] || [`type${code}`, 0];
        const q = r.table(t, 4);
        const scales = [], zps = [];
        let qdim = 0;
        if (q) {
            const s = r.vec(q, 2), z = r.vec(q, 3);
            for (let k = 0; k < s.len; k++) scales.push(buf.readFloatLE(s.at + 4 * k));
            for (let k = 0; k < z.len; k++) zps.push(Number(buf.readBigInt64LE(z.at + 8 * k)));
            const qd = r.field(q, 6);
            if (qd) qdim = r.i32(qd);
        }
        const count = shape.reduce((a, b) => a * b, 1);
        return {
            name: r.str(t, 3),
            index,
            shape,
            dtype,
            quantization: [scales.length ? scales[0] : 0.0, zps.length ? zps[0] : 0],
            quantization_parameters: { scales, zero_points: zps, quantized_dimension: qdim },
            nbytes: count * width,
        };
    };
    const list = (i) => {
        const v = r.vec(sg, i);
        const out = [];
        for (let k = 0; k < v.len; k++) out.push(tensorRecord(r.i32(v.at + 4 * k)));
        return out;
    };
    // A variable tensor (an LSTM's state) keeps its value from one Infer() to the next.
    let stateful = false;
    for (let k = 0; k < tensors.len && !stateful; k++) {
        const p = tensors.at + 4 * k;
        const f = r.field(p + r.u32(p), 5);
        stateful = Boolean(f && buf.readUInt8(f));
    }
    return { inputs: list(1), outputs: list(2), stateful };
}

// This interpreter build hands out no int64 data. An int64 output an ARG_MAX or ARG_MIN writes,
// and no operator reads, is asked of the interpreter as int32 instead (the operator's own option):
// positions fit, and the run widens them back. The model bytes are patched in a copy, in place
// (the two type fields are one byte each). Returns the copy and the outputs to widen.
function narrowInt64Positions(buf, model) {
    const r = reader(buf);
    const root = r.u32(0);
    const codes = r.vec(root, 1);
    const sgs = r.vec(root, 2);
    const sg = sgs.at + r.u32(sgs.at);
    const tensors = r.vec(sg, 0);
    const ops = r.vec(sg, 3);
    const ints = (v) => { const out = []; for (let k = 0; k < v.len; k++) out.push(r.i32(v.at + 4 * k)); return out; };
    const opAt = (k) => { const p = ops.at + 4 * k; return p + r.u32(p); };
    const builtin = (index) => {
        if (index < 0 || index >= codes.len) return -1;
        const p = codes.at + 4 * index;
        const c = p + r.u32(p);
        const dep = r.field(c, 0), full = r.field(c, 3);
        return Math.max(dep ? buf.readInt8(dep) : 0, full ? r.i32(full) : 0);
    };
    const INT64 = 4, INT32 = 2, ARG_MAX = 56, ARG_MIN = 79;
    let copy = null;
    const widen = new Set();
    model.outputs.forEach((o, k) => {
        if (o.dtype !== 'int64') return;
        let producer = -1, read = false;
        for (let i = 0; i < ops.len; i++) {
            const op = opAt(i);
            if (ints(r.vec(op, 1)).includes(o.index)) read = true;
            if (ints(r.vec(op, 2)).includes(o.index)) producer = i;
        }
        if (producer < 0 || read) return;
        const op = opAt(producer);
        const opcode = r.field(op, 0);
        if (![ARG_MAX, ARG_MIN].includes(builtin(opcode ? r.u32(opcode) : 0))) return;
        const options = r.table(op, 4);
        const outType = options ? r.field(options, 0) : 0;
        const p = tensors.at + 4 * o.index;
        const typeField = r.field(p + r.u32(p), 1);
        if (!outType || !typeField || buf.readInt8(outType) !== INT64 || buf.readInt8(typeField) !== INT64) return;
        if (!copy) copy = Buffer.from(buf);
        copy.writeInt8(INT32, outType);
        copy.writeInt8(INT32, typeField);
        widen.add(k);
    });
    return { buf: copy || buf, widen };
}

// Model outputs of the types this build hands out no array for, but which its CAST reads, are
// given to the interpreter through a CAST appended to the model: int64 to int32, with a second
// CAST to float32 that shows a value outside int32 (the first would wrap it), and uint16 to int32.
// float16, float64 and uint64 have no CAST in this build. The copy is rebuilt in memory, never
// written to a file: new Model and SubGraph tables, and their changed vectors, go in front of the
// unchanged bytes of the file, whose own offsets are relative and so still hold; the absolute
// file offsets of data kept outside the flatbuffer move by the same amount.
const CAST_TO = { int64: { type: 2, dtype: 'int32', check: true }, uint16: { type: 2, dtype: 'int32', check: false } };
const CAST = 53;

function castUnexposedOutputs(buf, model, skip) {
    const wanted = [];
    model.outputs.forEach((o, k) => { if (!skip.has(k) && CAST_TO[o.dtype]) wanted.push(k); });
    if (wanted.length === 0) return { buf, casts: new Map() };
    const r = reader(buf);
    const root = r.u32(0);
    const refuse = (what) => new Failure(`cannot append a CAST to the model's ${what}`, 1);
    const fieldsOf = (t) => (r.u16(t - r.i32(t)) - 4) / 2;
    const codes = r.vec(root, 1);
    const sgs = r.vec(root, 2);
    const sg = sgs.at + r.u32(sgs.at);
    const tensors = r.vec(sg, 0);
    const ops = r.vec(sg, 3);
    const outputs = r.vec(sg, 2);
    if (fieldsOf(root) > 8) throw refuse(`model table: it has fields this runner does not know (${fieldsOf(root)})`);
    if (fieldsOf(sg) > 6) throw refuse(`subgraph table: it has fields this runner does not know (${fieldsOf(sg)})`);
    const refAt = (p) => p + r.u32(p);

    // ---- the front part: bytes, named positions and offsets to fill in once all is placed ----
    const front = [];
    const labels = new Map();
    const fixups = [];
    const pad = (n) => { while (front.length % n) front.push(0); };
    const u16 = (v) => front.push(v & 0xff, (v >> 8) & 0xff);
    const u32 = (v) => front.push(v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff);
    const at = () => front.length;
    const ref = (target) => { fixups.push({ at: at(), target }); u32(0); };
    const label = (name) => labels.set(name, at());
    // A table of 4-byte slots; `fields[i]` is {u32}, {i32}, {i8}, {ref} or undefined (absent).
    const table = (name, fields) => {
        pad(4);
        const vt = at();
        u16(4 + 2 * fields.length);
        u16(4 + 4 * fields.filter(Boolean).length);
        let slot = 4;
        fields.forEach((f) => { u16(f ? slot : 0); if (f) slot += 4; });
        pad(4);
        label(name);
        u32(at() - vt);
        fields.forEach((f) => {
            if (!f) return;
            if ('ref' in f) ref(f.ref);
            else if ('i8' in f) front.push(f.i8 & 0xff, 0, 0, 0);
            else u32(f.u32 !== undefined ? f.u32 : f.i32);
        });
    };
    const refVector = (name, targets) => { pad(4); label(name); u32(targets.length); targets.forEach(ref); };
    const intVector = (name, values) => { pad(4); label(name); u32(values.length); values.forEach((v) => u32(v)); };
    const string = (name, text) => {
        const b = Buffer.from(text, 'utf8');
        pad(4); label(name); u32(b.length); front.push(...b, 0);
    };
    const old = (p) => ({ old: p });
    const oldField = (t, i) => { const f = r.field(t, i); return f ? { ref: old(refAt(f)) } : undefined; };
    const oldRefs = (v) => { const out = []; for (let k = 0; k < v.len; k++) out.push(old(refAt(v.at + 4 * k))); return out; };

    let castCode = -1;
    for (let k = 0; k < codes.len && castCode < 0; k++) {
        const c = refAt(codes.at + 4 * k);
        const dep = r.field(c, 0), full = r.field(c, 3);
        if (Math.max(dep ? buf.readInt8(dep) : 0, full ? r.i32(full) : 0) === CAST) castCode = k;
    }
    const newCode = castCode < 0;
    if (newCode) castCode = codes.len;

    const outIndices = [];
    for (let k = 0; k < outputs.len; k++) outIndices.push(r.i32(outputs.at + 4 * k));
    const added = [];  // {from, type, name, shape, label}
    const casts = new Map();
    let next = tensors.len;
    wanted.forEach((k) => {
        const o = model.outputs[k];
        const to = CAST_TO[o.dtype];
        const value = { from: o.index, type: to.type, name: `${o.name}/as_${to.dtype}`, shape: o.shape };
        added.push(value);
        outIndices[k] = next++;
        const c = { dtype: to.dtype, check: -1 };
        if (to.check) {
            added.push({ from: o.index, type: 0, name: `${o.name}/as_float32`, shape: o.shape });
            c.check = outIndices.length;
            outIndices.push(next++);
        }
        casts.set(k, c);
    });

    // ---- placed in reference order: each object before the ones it points to ----
    u32(0); front.push(...Buffer.from('TFL3', 'latin1'));
    fixups.push({ at: 0, target: 'model' });
    const modelFields = [];
    for (let i = 0; i < fieldsOf(root); i++) {
        if (i === 0) { const f = r.field(root, 0); modelFields.push(f ? { u32: r.u32(f) } : undefined); }
        else if (i === 1) modelFields.push({ ref: 'codes' });
        else if (i === 2) modelFields.push({ ref: 'subgraphs' });
        else modelFields.push(oldField(root, i));
    }
    while (modelFields.length < 3) modelFields.push(modelFields.length === 1 ? { ref: 'codes' } : { ref: 'subgraphs' });
    table('model', modelFields);
    refVector('subgraphs', ['sg', ...oldRefs(sgs).slice(1)]);
    const sgFields = [];
    for (let i = 0; i < Math.max(4, fieldsOf(sg)); i++) {
        if (i === 0) sgFields.push({ ref: 'tensors' });
        else if (i === 2) sgFields.push({ ref: 'outputs' });
        else if (i === 3) sgFields.push({ ref: 'operators' });
        else if (i === 5) { const f = r.field(sg, 5); sgFields.push(f ? { i32: r.i32(f) } : undefined); }
        else sgFields.push(oldField(sg, i));
    }
    table('sg', sgFields);
    refVector('tensors', [...oldRefs(tensors), ...added.map((_, j) => `tensor${j}`)]);
    intVector('outputs', outIndices);
    refVector('operators', [...oldRefs(ops), ...added.map((_, j) => `op${j}`)]);
    refVector('codes', [...oldRefs(codes), ...(newCode ? ['cast'] : [])]);
    added.forEach((t, j) => {
        table(`tensor${j}`, [{ ref: `shape${j}` }, { i8: t.type }, undefined, { ref: `name${j}` }]);
        intVector(`shape${j}`, t.shape);
        string(`name${j}`, t.name);
    });
    added.forEach((t, j) => {
        table(`op${j}`, [{ u32: castCode }, { ref: `in${j}` }, { ref: `out${j}` }]);
        intVector(`in${j}`, [t.from]);
        intVector(`out${j}`, [tensors.len + j]);
    });
    if (newCode) table('cast', [{ i8: CAST }, undefined, { i32: 1 }, { i32: CAST }]);
    pad(16);
    const delta = front.length;
    const head = Buffer.from(front);
    fixups.forEach(({ at: p, target }) => {
        const to = typeof target === 'string' ? labels.get(target) : target.old + delta;
        if (to === undefined || to <= p) throw refuse(`outputs: no forward offset for ${JSON.stringify(target)}`);
        head.writeUInt32LE(to - p, p);
    });
    // Byte ranges of the file outside the flatbuffer: absolute offsets, which move by `delta`.
    const rest = Buffer.from(buf);
    const buffers = r.vec(root, 4);
    for (let k = 0; k < buffers.len; k++) {
        const f = r.field(refAt(buffers.at + 4 * k), 1);
        if (f && rest.readBigUInt64LE(f) > 1n) rest.writeBigUInt64LE(rest.readBigUInt64LE(f) + BigInt(delta), f);
    }
    for (let g = 0; g < sgs.len; g++) {
        const gops = r.vec(refAt(sgs.at + 4 * g), 3);
        for (let k = 0; k < gops.len; k++) {
            const f = r.field(refAt(gops.at + 4 * k), 9);
            if (f && rest.readBigUInt64LE(f) > 0n) rest.writeBigUInt64LE(rest.readBigUInt64LE(f) + BigInt(delta), f);
        }
    }
    return { buf: Buffer.concat([head, rest]), casts };
}

// The values of output `k` read through its CAST (castUnexposedOutputs), as the model's own type.
function uncast(model, k, sample, values, check) {
    const o = model.outputs[k];
    if (!(values instanceof Int32Array)) throw new Failure(`output ${k} ('${o.name}'): its CAST gave no int32 array`, 1);
    if (o.dtype === 'int64') {
        if (!(check instanceof Float32Array) || check.length !== values.length)
            throw new Failure(`output ${k} ('${o.name}'): its range check gave no float32 array`, 1);
        for (let i = 0; i < values.length; i++) {
            if (Math.fround(values[i]) !== check[i])
                throw new Failure(`output ${k} ('${o.name}') is int64 and holds about ${check[i]} at element ${i} of sample ${sample}: ` +
                                  'outside int32, the widest integer this interpreter build hands out', 1);
        }
        return BigInt64Array.from(values, (v) => BigInt(v));
    }
    return Uint16Array.from(values, (v) => {
        if (v < 0 || v > 0xffff) throw new Failure(`output ${k} ('${o.name}'): its CAST gave ${v}, no uint16`, 1);
        return v;
    });
}

// ---- the interpreter ----

function packageDir() {
    try {
        return path.dirname(require.resolve('@tensorflow/tfjs-tflite/package.json', { paths: [__dirname] }));
    } catch (e) {
        throw new Failure('the TFLite interpreter package @tensorflow/tfjs-tflite is not installed next to ' +
                          `${__dirname} (scripts/setup installs it)`, 1);
    }
}

// One load a process: a serving runner takes many commands, and the load is most of a small
// model's cost.
let loaded = null;
function interpreter() {
    if (!loaded) loaded = loadInterpreter().catch((e) => { loaded = null; throw e; });
    return loaded;
}

async function loadInterpreter() {
    const dir = path.join(packageDir(), 'wasm');
    const js = path.join(dir, 'tflite_web_api_cc.js');
    const code = fs.readFileSync(js, 'utf8');
    // The Emscripten loader is a script that defines its factory: run it with node's module names.
    const factory = new Function('require', '__filename', '__dirname', 'module',
                                 `${code}\nreturn tflite_web_api_ModuleFactory;`)(require, js, dir, {});
    const version = JSON.parse(fs.readFileSync(path.join(packageDir(), 'package.json'), 'utf8')).version;
    const engine = await factory({
        wasmBinary: fs.readFileSync(path.join(dir, 'tflite_web_api_cc.wasm')),
        locateFile: (p) => path.join(dir, p),
        print: (t) => process.stderr.write(`${t}\n`),
        printErr: (t) => process.stderr.write(`${t}\n`),
    });
    return { engine, runtime: `TFLite interpreter (WebAssembly, @tensorflow/tfjs-tflite ${version})` };
}

// The interpreter reads the model from a copy in its heap, which must outlive the runner: both
// go in its release (a serving process would otherwise keep every model it ran).
function createRunner(engine, buf) {
    const ptr = engine._malloc(buf.length);
    engine.HEAPU8.set(buf, ptr);
    let created;
    try {
        created = engine.TFLiteWebModelRunner.CreateFromBufferAndOptions(
            ptr, buf.length, { numThreads: 1, enableProfiling: false, maxProfilingBufferEntries: 1024 });
    } catch (e) {
        engine._free(ptr);
        throw new Failure(`the TFLite interpreter cannot take the model: ${e.message || e}`, 3);
    }
    if (!created.ok()) {
        engine._free(ptr);
        throw new Failure(`the TFLite interpreter cannot take the model: ${created.errorMessage()}`, 3);
    }
    const runner = created.value();
    // Once only: a stateful run releases before it makes the next runner, and its caller's
    // `finally` releases again when that making fails.
    let released = false;
    const release = () => {
        if (released) return;
        released = true;
        if (typeof runner.delete === 'function') runner.delete();
        engine._free(ptr);
    };
    return { runner, release };
}

function bytesOf(view) { return new Uint8Array(view.buffer, view.byteOffset, view.byteLength); }

async function run(modelPath, inputFiles, outDir) {
    const model = readModel(fs.readFileSync(modelPath));
    const narrowed = narrowInt64Positions(fs.readFileSync(modelPath), model);
    const { buf, casts } = castUnexposedOutputs(narrowed.buf, model, narrowed.widen);
    model.widen = narrowed.widen;
    model.casts = casts;
    if (inputFiles.length !== model.inputs.length)
        throw new Failure(`the model has ${model.inputs.length} input(s), ${inputFiles.length} --input given`, 2);
    const { engine } = await interpreter();
    let made = createRunner(engine, buf);
    try {
        return await runSamples(engine, buf, model, inputFiles, outDir, made);
    } finally {
        made.release();
    }
}

async function runSamples(engine, buf, model, inputFiles, outDir, made) {
    let runner = made.runner;
    let ins = runner.GetInputs(), outs = runner.GetOutputs();
    const extra = [...model.casts.values()].filter((c) => c.check >= 0).length;
    if (ins.size() !== model.inputs.length || outs.size() !== model.outputs.length + extra)
        throw new Failure('the interpreter lists other inputs or outputs than the model', 1);
    const data = inputFiles.map((f) => fs.readFileSync(f));
    let samples = -1;
    data.forEach((d, i) => {
        // No array for some element types (float16, uint64): 0, which would read as a sample of no bytes.
        const view = ins.get(i).data();
        if (!ArrayBuffer.isView(view))
            throw new Failure(`input ${i} ('${model.inputs[i].name}') is ${model.inputs[i].dtype}, whose values this ` +
                              'interpreter build does not take', 1);
        const one = bytesOf(view).length;
        if (one === 0 || d.length % one !== 0)
            throw new Failure(`input ${i}: ${d.length} bytes are no whole number of samples of ${one} bytes`, 1);
        const n = d.length / one;
        if (samples >= 0 && n !== samples) throw new Failure(`the inputs hold different sample counts (${samples} and ${n})`, 1);
        samples = n;
    });
    if (samples <= 0) throw new Failure('no sample to run', 1);
    const chunks = model.outputs.map(() => []);
    const shapes = model.outputs.map((o) => o.shape);
    for (let s = 0; s < samples; s++) {
        // Each sample is one inference from the model's initial state, as the generated code
        // runs it: a model with state tensors gets a fresh interpreter per sample.
        if (model.stateful && s > 0) {
            made.release();
            Object.assign(made, createRunner(engine, buf));
            runner = made.runner;
            ins = runner.GetInputs();
            outs = runner.GetOutputs();
        }
        data.forEach((d, i) => {
            const dst = bytesOf(ins.get(i).data());
            dst.set(d.subarray(s * dst.length, (s + 1) * dst.length));
        });
        if (!runner.Infer()) throw new Failure(`the TFLite interpreter failed on sample ${s}`, 1);
        for (let k = 0; k < model.outputs.length; k++) {
            const t = outs.get(k);
            let d = t.data();
            if (model.widen.has(k) && d instanceof Int32Array) d = BigInt64Array.from(d, (v) => BigInt(v));
            const cast = model.casts.get(k);
            if (cast) d = uncast(model, k, s, d, cast.check >= 0 ? outs.get(cast.check).data() : null);
            // This build hands out no array for some element types (int64 among them): 0, not an
            // empty array, which would pass for an empty output.
            if (!ArrayBuffer.isView(d))
                throw new Failure(`output ${k} ('${model.outputs[k].name}') is ${model.outputs[k].dtype}, whose values ` +
                                  'this interpreter build does not hand out', 1);
            // The shape the interpreter computed, which a model may leave undeclared ([]).
            const shape = String(t.shape) === '' ? [] : String(t.shape).split(',').map(Number);
            if (s === 0) shapes[k] = shape;
            else if (shapes[k].join(',') !== shape.join(','))
                throw new Failure(`output ${k}: shape [${shape}] on sample ${s}, [${shapes[k]}] on the first`, 1);
            chunks[k].push(Buffer.from(bytesOf(d)));
        }
    }
    fs.mkdirSync(outDir, { recursive: true });
    const records = model.outputs.map((o, k) => {
        const file = path.join(outDir, `output_${k}.bin`);
        const tmp = `${file}.part`;
        fs.writeFileSync(tmp, Buffer.concat(chunks[k]));
        fs.renameSync(tmp, file);
        return { ...o, shape: shapes[k], nbytes: chunks[k].length ? chunks[k][0].length : 0, file };
    });
    return { batches: samples, outputs: records };
}

async function main(argv) {
    const usage = `usage: ${NAME} info MODEL\n       ${NAME} run MODEL --input FILE [--input FILE ...] --output-dir DIR`;
    if (argv.length < 2 || !['info', 'run'].includes(argv[0])) throw new Failure(usage, 2);
    const [command, modelPath] = argv;
    if (command === 'info') {
        if (argv.length !== 2) throw new Failure(usage, 2);
        const model = readModel(fs.readFileSync(modelPath));
        const { engine, runtime } = await interpreter();
        createRunner(engine, fs.readFileSync(modelPath)).release();
        return { runtime, inputs: model.inputs, outputs: model.outputs };
    }
    const inputs = [];
    let outDir = null;
    for (let i = 2; i < argv.length; i += 2) {
        if (i + 1 >= argv.length) throw new Failure(usage, 2);
        if (argv[i] === '--input') inputs.push(argv[i + 1]);
        else if (argv[i] === '--output-dir') outDir = argv[i + 1];
        else throw new Failure(`unknown option ${argv[i]}\n${usage}`, 2);
    }
    if (outDir === null || inputs.length === 0) throw new Failure(usage, 2);
    return run(modelPath, inputs, outDir);
}

// `serve`: one command a line of standard input (a JSON array of the arguments of an info or a
// run, the command first), each answered by one line: {"status": 0, "stdout": TEXT} with what the
// command alone prints, or {"status": 1, 2 or 3, "stderr": TEXT} with its message and exit status.
// The process ends at the end of its input; node and the interpreter load once for all commands.
// As it takes each command it writes "\x1eserve: command N" (N from 1) on standard error: what
// follows, up to the next such line, is that command's, though some of it may come after its answer.
async function serve() {
    const readline = require('readline');
    const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity, terminal: false });
    let taken = 0;
    for await (const line of lines) {
        if (!line.trim()) continue;
        fs.writeSync(2, `\x1eserve: command ${++taken}\n`);
        let reply;
        try {
            let argv;
            try {
                argv = JSON.parse(line);
            } catch (e) {
                argv = null;
            }
            if (!Array.isArray(argv) || !['info', 'run'].includes(argv[0]) || !argv.every((a) => typeof a === 'string'))
                throw new Failure('serve takes a JSON array of the arguments of an info or a run a line', 2);
            reply = { status: 0, stdout: `${JSON.stringify(await main(argv))}\n` };
        } catch (e) {
            reply = { status: e instanceof Failure ? e.code : 1, stderr: `${NAME}: ${e.message || e}\n` };
        }
        process.stdout.write(`${JSON.stringify(reply)}\n`);
    }
}

const argv = process.argv.slice(2);
if (argv.length === 1 && argv[0] === 'serve') {
    serve().catch((e) => {
        process.stderr.write(`${NAME}: ${e.message || e}\n`);
        process.exitCode = 1;
    });
} else {
    main(argv).then(
        (result) => { process.stdout.write(`${JSON.stringify(result)}\n`); },
        (e) => {
            process.stderr.write(`${NAME}: ${e.message || e}\n`);
            process.exitCode = e instanceof Failure ? e.code : 1;
        });
}
