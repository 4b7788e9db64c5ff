#!/usr/bin/env node
// Runs an ONNX model on ONNX Runtime (CPU) for `validate`: the reference of ONNX models, started
// as a child process so that the runtime and its native library stay out of the compiler.
//
//   onnx_runner.js info MODEL
//   onnx_runner.js run MODEL --input NAME=FILE.npy [--input ...] [--then --input ...] --output-dir DIR
//                  [--optimization disabled|basic|extended|all]
//   onnx_runner.js serve   (run commands read from standard input: see cmdServe)
//   onnx_runner.js optimize MODEL --optimization basic|extended|all --output FILE
//                  (writes the graph as the runtime optimised it: test fixtures)
//
// `--then` starts the inputs of a further run of the same session (one process and one model
// load for all the samples of a validation): with more than one run, run K writes its outputs
// under DIR/run_K and the JSON lists each run's outputs under "runs".
// Inputs and outputs are .npy files. `info` and `run` print JSON on standard output; any failure
// prints "onnx_runner: <reason>" on standard error and exits with status 1 (2 for usage errors).
// Per-layer data: run a copy of the model whose graph outputs list the node outputs (the
// runtime cannot change a graph, the caller makes the copy).
'use strict';

const fs = require('fs');
const path = require('path');

const PROGRAM = 'onnx_runner';

class UsageError extends Error {}

// numpy dtype descriptors of the tensor types, little-endian.
const NPY_DESCR = {
  float32: '<f4', float64: '<f8', float16: '<f2', int8: '|i1', uint8: '|u1', int16: '<i2', uint16: '<u2',
  int32: '<i4', uint32: '<u4', int64: '<i8', uint64: '<u8', bool: '|b1',
};
const ARRAY_OF = {
  float32: Float32Array, float64: Float64Array, float16: Uint16Array, int8: Int8Array, uint8: Uint8Array,
  int16: Int16Array, uint16: Uint16Array, int32: Int32Array, uint32: Uint32Array, int64: BigInt64Array,
  uint64: BigUint64Array, bool: Uint8Array,
};

function dtypeOfDescr(descr, file) {
  // '=' and '<' are little-endian here; big-endian data is refused rather than misread.
  const d = descr.replace(/^=/, '<');
  for (const [name, x] of Object.entries(NPY_DESCR)) {
    if (x === d || (x[0] === '|' && d === '<' + x.slice(1)) || (x[0] === '<' && d === '|' + x.slice(1))) return name;
  }
  throw new Error(`${file}: unsupported .npy element type '${descr}'`);
}

function readNpy(file) {
  let buf;
  try {
    buf = fs.readFileSync(file);
  } catch (e) {
    throw new Error(`cannot read input file '${file}': ${e.message}`);
  }
  const magic = Buffer.from([0x93, 0x4e, 0x55, 0x4d, 0x50, 0x59]);
  if (buf.length < 10 || !buf.subarray(0, 6).equals(magic)) throw new Error(`${file}: not a .npy file`);
  const major = buf[6];
  let headerLen, offset;
  if (major === 1) {
    headerLen = buf.readUInt16LE(8);
    offset = 10;
  } else if (major === 2 || major === 3) {
    headerLen = buf.readUInt32LE(8);
    offset = 12;
  } else {
    throw new Error(`${file}: unsupported .npy version ${major}`);
  }
  const header = buf.subarray(offset, offset + headerLen).toString('latin1');
  const descr = /'descr':\s*'([^']*)'/.exec(header);
  const fortran = /'fortran_order':\s*(True|False)/.exec(header);
  const shapeText = /'shape':\s*\(([^)]*)\)/.exec(header);
  if (!descr || !fortran || !shapeText) throw new Error(`${file}: malformed .npy header`);
  if (fortran[1] === 'True') throw new Error(`${file}: Fortran-order arrays are not supported`);
  const shape = shapeText[1].split(',').map((s) => s.trim()).filter((s) => s.length).map(Number);
  const type = dtypeOfDescr(descr[1], file);
  const count = shape.reduce((a, b) => a * b, 1);
  const Ctor = ARRAY_OF[type];
  const start = offset + headerLen;
  const bytes = count * Ctor.BYTES_PER_ELEMENT;
  if (buf.length - start !== bytes) {
    throw new Error(`${file}: ${buf.length - start} data bytes, ${bytes} expected for shape (${shape.join(', ')})`);
  }
  // Copy into an aligned buffer: typed arrays need their element alignment.
  const data = new Ctor(count);
  Buffer.from(data.buffer).set(buf.subarray(start, start + bytes));
  return { type, shape, data };
}

function writeNpy(file, type, shape, data) {
  const descr = NPY_DESCR[type];
  if (!descr) throw new Error(`cannot write an output of type '${type}' as .npy`);
  const shapeText = shape.length === 1 ? `(${shape[0]},)` : `(${shape.join(', ')})`;
  let header = `{'descr': '${descr}', 'fortran_order': False, 'shape': ${shapeText}, }`;
  const pad = 64 - ((10 + header.length + 1) % 64);
  header += ' '.repeat(pad % 64) + '\n';
  const pre = Buffer.alloc(10);
  Buffer.from([0x93, 0x4e, 0x55, 0x4d, 0x50, 0x59, 1, 0]).copy(pre);
  pre.writeUInt16LE(header.length, 8);
  let body;
  if (type === 'bool') body = Buffer.from(Uint8Array.from(data, (v) => (v ? 1 : 0)));
  else body = Buffer.from(data.buffer, data.byteOffset, data.byteLength);
  // Written under a temporary name first: a failed run leaves no half-written output.
  const tmp = file + '.part';
  fs.writeFileSync(tmp, Buffer.concat([pre, Buffer.from(header, 'latin1'), body]));
  fs.renameSync(tmp, file);
}

function loadRuntime() {
  // Its telemetry writes a session file (.ses) into the temporary folder on every start and
  // leaves it there; a reference run sends nothing anywhere.
  process.env.ORT_DISABLE_TELEMETRY = '1';
  try {
    return require('onnxruntime-node');
  } catch (e) {
    throw new Error(`onnxruntime-node is not installed next to ${__filename} (run scripts/setup): ${e.message}`);
  }
}

function describe(meta) {
  const d = { name: meta.name };
  if (meta.isTensor === false) {
    d.is_tensor = false;
    return d;
  }
  d.is_tensor = true;
  d.dtype = meta.type;
  d.shape = meta.shape.map((s) => (typeof s === 'number' && s >= 0 ? s : String(s)));
  return d;
}

async function openSession(ort, model, optimization) {
  if (!fs.existsSync(model)) throw new Error(`no such model file: '${model}'`);
  // The runtime's own log repeats the error we report, in colour: keep only what we print.
  ort.env.logLevel = 'fatal';
  return ort.InferenceSession.create(model, {
    graphOptimizationLevel: optimization,
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    executionMode: 'sequential',
  });
}

// The text `info` prints.
async function cmdInfo(model) {
  const ort = loadRuntime();
  const session = await openSession(ort, model, 'disabled');
  try {
    const out = {
      model,
      runtime: `ONNX Runtime ${ort.env.versions.node || ort.env.versions.common || ''} (CPU)`.replace('  ', ' '),
      inputs: session.inputMetadata.map(describe),
      outputs: session.outputMetadata.map(describe),
    };
    return JSON.stringify(out, null, 1) + '\n';
  } finally {
    if (typeof session.release === 'function') await session.release();
  }
}

// One run of an open session: its feeds from the .npy files, its outputs written into outDir.
async function runOnce(ort, session, inputs, outDir) {
  const feeds = {};
  for (const { name, file } of inputs) {
    if (!session.inputNames.includes(name)) {
      throw new Error(`the model has no input '${name}' (inputs: ${session.inputNames.join(', ')})`);
    }
    if (name in feeds) throw new Error(`input '${name}' given twice`);
    const a = readNpy(file);
    feeds[name] = new ort.Tensor(a.type, a.data, a.shape);
  }
  const missing = session.inputNames.filter((n) => !(n in feeds));
  if (missing.length) throw new Error(`no --input for model input(s): ${missing.join(', ')}`);
  const results = await session.run(feeds);
  fs.mkdirSync(outDir, { recursive: true });
  const outputs = [];
  session.outputNames.forEach((name, i) => {
    const t = results[name];
    if (!t || typeof t.dims === 'undefined') throw new Error(`output '${name}' is not a tensor`);
    const file = path.join(outDir, `output_${i}.npy`);
    writeNpy(file, t.type, Array.from(t.dims), t.data);
    outputs.push({ name, dtype: t.type, shape: Array.from(t.dims), file });
  });
  return outputs;
}

// The text `run` prints.
async function cmdRun(model, runs, outDir, optimization) {
  const ort = loadRuntime();
  const session = await openSession(ort, model, optimization);
  try {
    if (runs.length === 1) {
      const outputs = await runOnce(ort, session, runs[0], outDir);
      return JSON.stringify({ outputs }, null, 1) + '\n';
    }
    const summary = { runs: [] };
    for (let k = 0; k < runs.length; k++) {
      try {
        summary.runs.push({ outputs: await runOnce(ort, session, runs[k], path.join(outDir, `run_${k}`)) });
      } catch (e) {
        throw new Error(`run ${k + 1} of ${runs.length}: ${e && e.message ? e.message : String(e)}`);
      }
    }
    return JSON.stringify(summary) + '\n';
  } finally {
    // A serving process opens many models: each session's memory goes with its request.
    if (typeof session.release === 'function') await session.release();
  }
}

// `serve`: one `info` or `run` command a line of standard input (a JSON array of its arguments,
// the command first), each answered by one line, {"status": 0, "stdout": TEXT} with what the
// command would print, or {"status": 1 or 2, "stderr": TEXT} with its message; the process ends at
// the end of its input. One process and one runtime load for the runs of a validation or the many
// models a test program runs (the start is most of a small model's cost). As it takes each
// command it writes "\x1eserve: command N" (N from 1) on standard error: what follows, up to the
// next such line, is that command's, though some of it may come after its answer.
async function cmdServe() {
  const readline = require('readline');
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity, terminal: false });
  let taken = 0;
  for await (const line of lines) {
    if (!line.trim()) continue;
    fs.writeSync(2, `\x1eserve: command ${++taken}\n`);
    let reply;
    try {
      const argv = JSON.parse(line);
      if (!Array.isArray(argv) || !['info', 'run'].includes(argv[0]) || !argv.every((a) => typeof a === 'string')) {
        throw new UsageError('serve takes a JSON array of the arguments of an info or a run a line');
      }
      if (argv[0] === 'info') {
        if (argv.length !== 2) throw new UsageError('info takes exactly one model file');
        reply = { status: 0, stdout: await cmdInfo(argv[1]) };
      } else {
        reply = { status: 0, stdout: await parseRun(argv.slice(1)) };
      }
    } catch (e) {
      const usageError = e instanceof UsageError;
      reply = {
        status: usageError ? 2 : 1,
        stderr: `${PROGRAM}: ${e && e.message ? e.message : String(e)}\n${usageError ? usage() : ''}`,
      };
    }
    process.stdout.write(JSON.stringify(reply) + '\n');
  }
}

async function cmdOptimize(model, optimization, output) {
  const ort = loadRuntime();
  if (!fs.existsSync(model)) throw new Error(`no such model file: '${model}'`);
  ort.env.logLevel = 'fatal';
  await ort.InferenceSession.create(model, {
    graphOptimizationLevel: optimization,
    optimizedModelFilePath: output,
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
  });
  if (!fs.existsSync(output)) throw new Error(`the runtime wrote no optimised model to '${output}'`);
  process.stdout.write(JSON.stringify({ model, optimization, output }) + '\n');
}

function usage() {
  return (
    `usage: ${PROGRAM} info MODEL\n` +
    `       ${PROGRAM} run MODEL --input NAME=FILE.npy [--input ...] [--then --input ...] --output-dir DIR ` +
    `[--optimization disabled|basic|extended|all]\n` +
    `       ${PROGRAM} serve\n` +
    `       ${PROGRAM} optimize MODEL --optimization basic|extended|all --output FILE\n`
  );
}

async function main(argv) {
  if (argv.length === 0) throw new UsageError('no command given');
  const [command, ...rest] = argv;
  if (command === '-h' || command === '--help') {
    process.stdout.write(usage());
    return;
  }
  if (command === 'info') {
    if (rest.length !== 1) throw new UsageError('info takes exactly one model file');
    process.stdout.write(await cmdInfo(rest[0]));
    return;
  }
  if (command === 'run') {
    process.stdout.write(await parseRun(rest));
    return;
  }
  if (command === 'serve') {
    if (rest.length !== 0) throw new UsageError('serve takes no arguments');
    return cmdServe();
  }
  if (command === 'optimize') {
    if (rest.length !== 5 || rest[1] !== '--optimization' || rest[3] !== '--output') {
      throw new UsageError('optimize takes MODEL --optimization LEVEL --output FILE');
    }
    if (!['basic', 'extended', 'all'].includes(rest[2])) throw new UsageError(`unknown optimization level '${rest[2]}'`);
    return cmdOptimize(rest[0], rest[2], rest[4]);
  }
  throw new UsageError(`unknown command '${command}'`);
}

// The arguments of `run` after the command, run; the text it prints.
async function parseRun(rest) {
  if (rest.length < 1) throw new UsageError('run needs a model file');
  const model = rest[0];
  const runs = [[]];
  let outDir = null;
  let optimization = 'disabled';
  for (let i = 1; i < rest.length; i++) {
    const value = () => {
      if (i + 1 >= rest.length) throw new UsageError(`${rest[i]} needs a value`);
      return rest[++i];
    };
    if (rest[i] === '--input') {
      const v = value();
      const eq = v.lastIndexOf('=');
      if (eq <= 0) throw new UsageError(`--input takes NAME=FILE, got '${v}'`);
      runs[runs.length - 1].push({ name: v.slice(0, eq), file: v.slice(eq + 1) });
    } else if (rest[i] === '--then') {
      if (runs[runs.length - 1].length === 0) throw new UsageError('--then follows the inputs of a run');
      runs.push([]);
    } else if (rest[i] === '--output-dir') {
      outDir = value();
    } else if (rest[i] === '--optimization') {
      optimization = value();
      if (!['disabled', 'basic', 'extended', 'all'].includes(optimization)) {
        throw new UsageError(`unknown optimization level '${optimization}'`);
      }
    } else {
      throw new UsageError(`unknown argument '${rest[i]}'`);
    }
  }
  if (!outDir) throw new UsageError('run needs --output-dir');
  if (runs.length > 1 && runs[runs.length - 1].length === 0) throw new UsageError('--then ends with no inputs');
  return cmdRun(model, runs, outDir, optimization);
}

main(process.argv.slice(2)).then(
  () => process.exit(0),
  (e) => {
    if (e instanceof UsageError) {
      process.stderr.write(`${PROGRAM}: ${e.message}\n${usage()}`);
      process.exit(2);
    }
    process.stderr.write(`${PROGRAM}: ${e && e.message ? e.message : String(e)}\n`);
    process.exit(1);
  },
);
