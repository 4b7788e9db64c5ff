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
    const buf = fs.readFileSync(modelPath);
    const model = readModel(buf);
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
    if (ins.size() !== model.inputs.length || outs.size() !== model.outputs.length)
        throw new Failure('the interpreter lists other inputs or outputs than the model', 1);
    const data = inputFiles.map((f) => fs.readFileSync(f));
    let samples = -1;
    data.forEach((d, i) => {
        const one = bytesOf(ins.get(i).data()).length;
        if (one === 0 || d.length % one !== 0)
            throw new Failure(`input ${i}: ${d.length} bytes are no whole number of samples of ${one} bytes`, 1);
        const n = d.length / one;
        if (samples >= 0 && n !== samples) throw new Failure(`the inputs hold different sample counts (${samples} and ${n})`, 1);
        samples = n;
    });
    if (samples <= 0) throw new Failure('no sample to run', 1);
    const chunks = model.outputs.map(() => []);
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
        for (let k = 0; k < model.outputs.length; k++) chunks[k].push(Buffer.from(bytesOf(outs.get(k).data())));
    }
    fs.mkdirSync(outDir, { recursive: true });
    const records = model.outputs.map((o, k) => {
        const file = path.join(outDir, `output_${k}.bin`);
        const tmp = `${file}.part`;
        fs.writeFileSync(tmp, Buffer.concat(chunks[k]));
        fs.renameSync(tmp, file);
        return { ...o, file };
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
