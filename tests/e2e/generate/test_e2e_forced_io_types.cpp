// `corvane generate` with the data types a user forces on an int8 model's inputs and outputs
// (--input-data-type, --output-data-type): the generated C, built with the run-time library,
// takes and gives those types. The references are TFLite Micro's outputs for the shared inputs,
// carried into the forced types by numpy with TFLite's QUANTIZE / DEQUANTIZE arithmetic: a float
// input is made that numpy quantises back to the reference int8 input (exact ties and saturating
// values among them); a uint8 tensor is the int8 one plus 128 (same scale, zero point + 128); a
// float output is (float)(scale * (q - zero point)).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/npy.hpp"

namespace unity_test_e2e_forced_io_types {

namespace fs = std::filesystem;

namespace {

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);

struct Shell {
    int status;
    std::string out;
};
Shell sh(const std::string& cmd) {
    const auto r = corvane::testing_support::run_program("/bin/sh", {"-c", cmd + " 2>&1"});
    return {r.status, r.out};
}
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::string slurp(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> from_hex(const std::string& line) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2)
        out.push_back(std::uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes, for each seed, the forced-type inputs and expected outputs beside the reference data:
// s<seed>.in_float32.bin / in_uint8.bin and s<seed>.out_float32.bin / out_uint8.bin. Arguments:
// reference folder, work folder, input scale, input zero point, output scale, output zero point.
const char* const kReferences = R"(import sys, math
import numpy as np
ref, work = sys.argv[1], sys.argv[2]
s_in, z_in, s_out, z_out = np.float32(sys.argv[3]), int(sys.argv[4]), np.float32(sys.argv[5]), int(sys.argv[6])
def quantize(x):  # TFLite QUANTIZE: float32 division, std::round (half away from zero), saturate
    with np.errstate(all='ignore'):
        r = (x.astype(np.float32) / s_in).astype(np.float64)
    r = np.clip(np.sign(r) * np.floor(np.abs(r) + 0.5), -1e9, 1e9)
    return np.clip(r + z_in, -128, 127).astype(np.int8)
rng = np.random.default_rng(7)
for seed in (1, 2, 3):
    qi = np.fromfile(f'{ref}/s{seed}.in0.bin', dtype=np.int8)
    m = qi.astype(np.int64) - z_in
    x = (m * np.float64(s_in)).astype(np.float32)
    kind = np.arange(m.size) % 4
    off = ((m + rng.uniform(-0.45, 0.45, m.size)) * np.float64(s_in)).astype(np.float32)
    x = np.where(kind == 1, off, x)
    # Exact ties of the float32 division, on the side that rounds away from zero onto the code.
    half = np.where(m > 0, m - 0.5, m + 0.5)
    tie = (half * np.float64(s_in)).astype(np.float32)
    exact = (tie / s_in).astype(np.float64) == half
    x = np.where((kind == 2) & (m != 0) & exact, tie, x)
    x = np.where((kind == 3) & (qi == -128), np.float32(-1000.0), x)
    x = np.where((kind == 3) & (qi == 127), np.float32(1000.0), x)
    assert (quantize(x) == qi).all(), 'the float input does not quantise back to the reference'
    assert ((kind == 2) & (m != 0) & exact).sum() > 0 or qi.size < 8, 'no ties'
    x.astype(np.float32).tofile(f'{work}/s{seed}.in_float32.bin')
    (qi.astype(np.int16) + 128).astype(np.uint8).tofile(f'{work}/s{seed}.in_uint8.bin')
    qo = np.fromfile(f'{ref}/s{seed}.out0.bin', dtype=np.int8)
    np.float32(np.float64(s_out) * (qo.astype(np.float64) - z_out)).astype(np.float32).tofile(f'{work}/s{seed}.out_float32.bin')
    (qo.astype(np.int16) + 128).astype(np.uint8).tofile(f'{work}/s{seed}.out_uint8.bin')
print('ok')
)";

struct Model {
    const char* file;  // under the shared models' tflite folder
    float in_scale;
    int in_zp;
    float out_scale;
    int out_zp;
};

// The generated network of `model` with `options`, built with the run-time library: its folder.
// -Wpedantic: a zero point written out of its byte's range is an overflow the build reports.
struct Generated {
    fs::path out;
    std::string failure;  // empty when generated and built
    std::string log;
};

Generated generate_and_build(const fs::path& work, const std::string& tag, const fs::path& model,
                             const std::string& options) {
    Generated g;
    g.out = work / tag;
    const fs::path cwd = work / (tag + "_cwd");
    fs::create_directories(cwd);
    const Shell gen = sh("cd " + q(cwd) + " && " + q(CORVANE_PROGRAM) + " generate -m " + q(model) +
                         " --target pelmoh7 -o " + q(g.out) + " -w " + q(cwd / "ws") + " " + options);
    g.log = gen.out;
    if (gen.status != 0) {
        g.failure = "generate " + options + ": " + gen.out;
        return g;
    }
    const Shell build = sh(generate_jobs::build_host_command(g.out, "-Wpedantic"));
    if (build.status != 0) g.failure = "build " + options + ": " + build.out;
    return g;
}

class ForcedIoTypes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kModels / "reference" / "MANIFEST.tsv")) GTEST_SKIP() << "no shared reference data";
        if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
        if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
        work_ = fs::temp_directory_path() /
                ("corvane_forced_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work_);
        fs::create_directories(work_);
    }
    void TearDown() override {
        if (!work_.empty() && !HasFailure()) fs::remove_all(work_);
    }
    // The forced-type references of `m` in a folder of their own.
    fs::path references(const Model& m) {
        const std::string stem = fs::path(m.file).stem().string();
        const fs::path ref = kModels / "reference" / fs::path(m.file).parent_path() / stem;
        const fs::path dir = work_ / ("ref_" + stem);
        fs::create_directories(dir);
        std::ofstream(work_ / "references.py") << kReferences;
        char args[256];
        std::snprintf(args, sizeof args, " %.9g %d %.9g %d", double(m.in_scale), m.in_zp, double(m.out_scale), m.out_zp);
        const Shell r = sh("/usr/bin/python3 " + q(work_ / "references.py") + " " + q(ref) + " " + q(dir) + args);
        EXPECT_EQ(r.status, 0) << r.out;
        return dir;
    }
    fs::path work_;
};

// Runs the host program on the seed's input in `in_type` and compares with the expected output in
// `out_type`: uint8/int8 byte for byte, float32 within 1e-6.
void expect_reference_outputs(const Generated& g, const fs::path& refs, const std::string& in_type,
                              const std::string& out_type) {
    for (int seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string s = "s" + std::to_string(seed);
        const Shell run = sh(q(g.out / "host") + " " + q(refs / (s + ".in_" + in_type + ".bin")));
        ASSERT_EQ(run.status, 0) << run.out;
        const std::vector<std::uint8_t> got = from_hex(run.out.substr(0, run.out.find('\n')));
        const std::string want = slurp(refs / (s + ".out_" + out_type + ".bin"));
        ASSERT_EQ(got.size(), want.size()) << "the network's output is not " << out_type;
        if (out_type == "float32") {
            for (std::size_t i = 0; i < got.size() / 4; ++i) {
                float a, b;
                std::memcpy(&a, got.data() + 4 * i, 4);
                std::memcpy(&b, want.data() + 4 * i, 4);
                EXPECT_NEAR(a, b, 1e-6) << "element " << i;
            }
        } else {
            EXPECT_EQ(got, std::vector<std::uint8_t>(want.begin(), want.end()));
        }
    }
}

const Model kResnet{"tinymaix/mnist_resnet_q.tflite", 0.00392156886f, -128, 0.00390625f, -128};
// Output zero point 5: the uint8 output's zero point, 133, does not fit a signed byte.
const Model kHello{"tflite-micro/hello_world_int8.tflite", 0.0244801156f, -128, 0.00829095673f, 5};

TEST_F(ForcedIoTypes, TheNetworkTakesAndGivesTheForcedTypesWithTflitesArithmetic) {
    struct Case {
        const Model* model;
        std::string in_type, out_type;
    };
    const std::vector<Case> cases = {{&kResnet, "float32", "uint8"},
                                     {&kResnet, "uint8", "float32"},
                                     {&kHello, "float32", "uint8"},
                                     {&kHello, "uint8", "float32"}};
    int tag = 0;
    for (const Case& c : cases) {
        const fs::path refs = references(*c.model);
        for (bool legacy : {false, true}) {
            SCOPED_TRACE(std::string(c.model->file) + " in " + c.in_type + " out " + c.out_type +
                         (legacy ? " legacy" : " lite"));
            const Generated g = generate_and_build(
                work_, "g" + std::to_string(tag++), kModels / "tflite" / c.model->file,
                "--input-data-type " + c.in_type + " --output-data-type " + c.out_type +
                    (legacy ? " --c-api legacy" : ""));
            ASSERT_TRUE(g.failure.empty()) << g.failure;
            expect_reference_outputs(g, refs, c.in_type, c.out_type);
            // The report shows the forced types on the network's I/O lines.
            const std::string report = slurp(g.out / "network_generate_report.txt");
            for (const auto& [dir, type] : {std::pair{"input 1/1", c.in_type}, std::pair{"output 1/1", c.out_type}}) {
                const auto at = report.find(dir);
                ASSERT_NE(at, std::string::npos) << report;
                const std::string line = report.substr(at, report.find('\n', at) - at);
                const std::string shown = type == "float32" ? "f32" : type;  // the report's short name
                EXPECT_NE(line.find("', " + shown + "("), std::string::npos) << line;
            }
        }
    }
}

TEST_F(ForcedIoTypes, ValidationOnTheHostPassesWithTheForcedTypes) {
    // The reference model runs on its own int8 input and output; the C model on the forced types.
    for (const char* options : {"--input-data-type uint8 --output-data-type float32",
                                "--input-data-type float32 --output-data-type uint8"}) {
        SCOPED_TRACE(options);
        const Shell r = sh("cd " + q(work_) + " && " + q(CORVANE_PROGRAM) + " validate -m " +
                           q(kModels / "tflite" / kResnet.file) + " --target pelmoh7 --mode host -b 2 -o " +
                           q(work_ / "v") + " -w " + q(work_ / "ws") + " " + options);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Validation passed"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("E: validation error"), std::string::npos) << r.out;
        fs::remove_all(work_ / "v");
        fs::remove_all(work_ / "ws");
    }
}

// numpy's L2 relative error of a validation archive's C outputs against the reference model's
// int8 output codes, both as real values: ||c - r|| / (||c|| + eps32), float32. Arguments:
// archive, the model's output scale and zero point, the C output's type (float32: taken as it
// is; uint8: the same scale, zero point + 128).
const char* const kForcedL2r = R"(import sys, numpy as np
z = np.load(sys.argv[1])
s, zp, kind = np.float32(sys.argv[2]), np.float32(int(sys.argv[3])), sys.argv[4]
m, c = z['m_outputs_1'], z['c_outputs_1']
assert m.dtype == np.int8 and c.dtype == np.dtype(kind), (m.dtype, c.dtype)
r = ((m.astype(np.float32) - zp) * s).ravel()
c = c.astype(np.float32).ravel()
if kind == 'uint8':
    c = (c - (zp + np.float32(128))) * s
d = c - r
l2r = np.float32(np.sqrt(np.sum(d * d, dtype=np.float32))) / (
    np.float32(np.sqrt(np.sum(c * c, dtype=np.float32))) + np.finfo(np.float32).eps)
print('l2r %.9g' % l2r)
)";

TEST_F(ForcedIoTypes, ValidationWithForcedOutputTypesLogsTheErrorOfRealValues) {
    // The C model gives the forced type, the reference model its int8 codes: the logged error of
    // the output is numpy's between the two as real values, not codes of one format read against
    // values of another (hello_world float32 logged 117.6, the resnet 405.7 and, in uint8, 1.59,
    // beside a cross-comparison l2r of 0).
    std::ofstream(work_ / "l2r.py") << kForcedL2r;
    const std::vector<std::pair<const Model*, std::string>> cases = {
        {&kHello, "float32"}, {&kResnet, "float32"}, {&kResnet, "uint8"}};
    for (const auto& [m, out_type] : cases) {
        SCOPED_TRACE(std::string(m->file) + " out " + out_type);
        const Shell r = sh("cd " + q(work_) + " && " + q(CORVANE_PROGRAM) + " validate -m " +
                           q(kModels / "tflite" / m->file) + " --target pelmoh7 --mode host -b 3 -o " + q(work_ / "v") +
                           " -w " + q(work_ / "ws") + " --input-data-type float32 --output-data-type " + out_type);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Validation passed"), std::string::npos) << r.out;
        const std::string head = "L2 relative error of output #1: ";
        const auto at = r.out.find(head);
        ASSERT_NE(at, std::string::npos) << r.out;
        const double logged = std::stod(r.out.substr(at + head.size()));
        char args[96];
        std::snprintf(args, sizeof args, " %.9g %d %s", double(m->out_scale), m->out_zp, out_type.c_str());
        const Shell py = sh("/usr/bin/python3 " + q(work_ / "l2r.py") + " " + q(work_ / "v" / "network_val_io.npz") + args);
        ASSERT_EQ(py.status, 0) << py.out;
        const auto w = py.out.find("l2r ");
        ASSERT_NE(w, std::string::npos) << py.out;
        const double want = std::stod(py.out.substr(w + 4));
        EXPECT_NEAR(logged, want, 1e-7 + 1e-5 * want) << r.out;
        EXPECT_LT(logged, 0.01) << r.out;
        fs::remove_all(work_ / "v");
        fs::remove_all(work_ / "ws");
    }
}

// A model of two requantising QUANTIZE operators (int8 -> int8 with another scale, then int8 ->
// uint8 with another scale and a zero point above 127): the generated network, fed every int8
// code, gives what TFLite's requantisation arithmetic, written again in Python, gives.
const char* const kRequantizeReference = R"(import sys, math
def rnd(v): return math.floor(abs(v) + 0.5) * (1 if v >= 0 else -1)
def qm(real):
    q, e = math.frexp(real)
    f = rnd(q * (1 << 31))
    if f == (1 << 31): f //= 2; e += 1
    return f, e
def wrap(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= (1 << 31) else v
def srdhm(a, b):
    if a == b == -(1 << 31): return (1 << 31) - 1
    t = a * b + ((1 << 30) if a * b >= 0 else 1 - (1 << 30))
    return abs(t) // (1 << 31) * (1 if t >= 0 else -1)
def rdbp(x, e):
    mask = (1 << e) - 1
    return (x >> e) + (1 if (x & mask) > (mask >> 1) + (1 if x < 0 else 0) else 0)
def requantize(c, si, zi, so, zo, lo, hi):
    m, s = qm(si / so)
    return min(max(rdbp(srdhm(wrap((c - zi) << max(s, 0)), m), max(-s, 0)) + zo, lo), hi)
import struct
f32 = lambda v: struct.unpack('f', struct.pack('f', v))[0]
a, b, c = f32(0.02), f32(0.0537), f32(0.011)
out = [requantize(requantize(v, a, 3, b, -7, -128, 127), b, -7, c, 140, 0, 255) for v in range(-128, 128)]
print(''.join('%02x' % v for v in out))
)";

TEST_F(ForcedIoTypes, RequantisingQuantizeOperatorsGiveTflitesArithmetic) {
    const std::string json = R"({
      "version": 3,
      "operator_codes": [{"deprecated_builtin_code": 114}],
      "buffers": [{}],
      "subgraphs": [{
        "tensors": [
          {"shape": [1, 256], "type": "INT8", "name": "x", "quantization": {"scale": [0.02], "zero_point": [3]}},
          {"shape": [1, 256], "type": "INT8", "name": "y", "quantization": {"scale": [0.0537], "zero_point": [-7]}},
          {"shape": [1, 256], "type": "UINT8", "name": "z", "quantization": {"scale": [0.011], "zero_point": [140]}}
        ],
        "inputs": [0], "outputs": [2],
        "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]},
                      {"opcode_index": 0, "inputs": [1], "outputs": [2]}]
      }]
    })";
    corvane::testing_support::write_bytes(work_ / "requantize.tflite",
                                          corvane::testing_support::tflite_from_json(json));
    std::ofstream(work_ / "requantize.py") << kRequantizeReference;
    const Shell reference = sh("/usr/bin/python3 " + q(work_ / "requantize.py"));
    ASSERT_EQ(reference.status, 0) << reference.out;
    std::vector<std::uint8_t> codes;
    for (int v = -128; v < 128; ++v) codes.push_back(std::uint8_t(v));
    corvane::testing_support::write_bytes(work_ / "codes.bin", codes);
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "lite");
        const Generated g = generate_and_build(work_, legacy ? "legacy" : "lite", work_ / "requantize.tflite",
                                               legacy ? "--c-api legacy" : "");
        ASSERT_TRUE(g.failure.empty()) << g.failure;
        const Shell run = sh(q(g.out / "host") + " " + q(work_ / "codes.bin"));
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), reference.out.substr(0, reference.out.find('\n')));
    }
}

// Requests that cannot be met are the user's errors, named with the option, before anything is
// written.
// The model's own int8 test data for a build with uint8 inputs, and uint8 data for the int8 build:
// each code moves by 128 with the zero point (the same real value), and the C outputs equal TFLite
// Micro's on the int8 codes (its recorded outputs of seeds 1 to 3). Before, the int8 data for the
// uint8 build stopped validate: 'c/I[1] missing information to convert the data: "int8" to "uint8"'.
TEST_F(ForcedIoTypes, ValidationShiftsInt8DataForAUint8BuildAndBack) {
    const fs::path ref = kModels / "reference" / "tinymaix" / "mnist_resnet_q";
    const Shell made = sh("/usr/bin/python3 -c \"import numpy as np, sys; d = sys.argv[1]; "
                          "x = np.stack([np.fromfile(f'{d}/s{k}.in0.bin', np.int8).reshape(28, 28, 1) for k in (1, 2, 3)]); "
                          "np.save(sys.argv[2], x); np.save(sys.argv[3], (x.astype(np.int16) + 128).astype(np.uint8))\" " +
                          q(ref) + " " + q(work_ / "x_int8.npy") + " " + q(work_ / "x_uint8.npy"));
    ASSERT_EQ(made.status, 0) << made.out;
    std::vector<std::uint8_t> want;
    for (int k = 1; k <= 3; ++k) {
        const auto bytes = corvane::testing_support::read_bytes(ref / ("s" + std::to_string(k) + ".out0.bin"));
        want.insert(want.end(), bytes.begin(), bytes.end());
    }
    for (const auto& [data, build] : {std::pair{"int8", "uint8"}, std::pair{"uint8", "int8"}}) {
        SCOPED_TRACE(std::string(data) + " data, --input-data-type " + build);
        const fs::path out = work_ / (std::string("v_") + data);
        const Shell r = sh("cd " + q(work_) + " && " + q(CORVANE_PROGRAM) + " validate -m " +
                           q(kModels / "tflite" / kResnet.file) + " --target pelmoh7 --mode host -o " + q(out) +
                           " -w " + q(work_ / ("ws_" + std::string(data))) + " --input-data-type " + build + " -vi " +
                           q(work_ / ("x_" + std::string(data) + ".npy")));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Validation passed"), std::string::npos) << r.out;
        const corvane::NdArray got = corvane::load_npz_member(out / "network_val_io.npz", "c_outputs_1");
        ASSERT_EQ(got.size(), static_cast<std::int64_t>(want.size()));
        for (std::int64_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got.get(i), double(std::int8_t(want[static_cast<std::size_t>(i)]))) << i;
    }
}

TEST_F(ForcedIoTypes, RefusedRequestsNameTheOptionAndWriteNothing) {
    struct Case {
        const char* model;
        std::string options, message;
    };
    const std::vector<Case> cases = {
        {"tinymaix/mnist_resnet_f.tflite", "--input-data-type uint8",
         "E102(CliArgumentError): --input-data-type uint8 is refused for input 'input_4': The input of this model is "
         "not quantized, changing input data type from (FLOAT, 32 bit, C Size: 32 bits) to uint8 is not supported"},
        {"tinymaix/mnist_resnet_f.tflite", "--output-data-type int8",
         "E102(CliArgumentError): --output-data-type int8 is refused for output 'nl_7': The output of this model is "
         "not quantized, changing output data type from (FLOAT, 32 bit, C Size: 32 bits) to int8 is not supported"},
        // More types than the model has inputs or outputs: no type is guessed for the others.
        {kResnet.file, "--input-data-type float32,int8,uint8",
         "E102(CliArgumentError): --input-data-type float32,int8,uint8: 3 data types for a model of 1 input (give "
         "one type for all, or one per input separated by commas)"},
        {kResnet.file, "--output-data-type int8,uint8",
         "E102(CliArgumentError): --output-data-type int8,uint8: 2 data types for a model of 1 output (give one type "
         "for all, or one per output separated by commas)"},
        {kResnet.file, "--name 9bad",
         "E102(CliArgumentError): invalid C model name '9bad' (-n/--name [a-zA-Z0-9_]: it begins C identifiers, so "
         "not with a digit)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const fs::path out = work_ / "out", ws = work_ / "ws";
        const Shell r = sh("cd " + q(work_) + " && " + q(CORVANE_PROGRAM) + " generate -m " +
                           q(kModels / "tflite" / c.model) + " --target pelmoh7 -o " + q(out) + " -w " + q(ws) + " " +
                           c.options);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("INTERNAL ERROR"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(out) && !fs::is_empty(out)) << "files written in " << out;
        fs::remove_all(out);
        fs::remove_all(ws);
    }
    // The name is refused at option checking: no import started.
    const Shell r = sh(q(CORVANE_PROGRAM) + " generate -m " + q(kModels / "tflite" / kResnet.file) +
                       " --target pelmoh7 -o " + q(work_ / "o2") + " -w " + q(work_ / "w2") + " --name 9bad -v 2");
    EXPECT_EQ(r.out.find("Executing pass"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(work_ / "w2"));
}

// An int8 model asked to give float32 outputs, validated layer by layer: the conversion put behind
// its last layer carries that layer's model id and, the last C layer of the id, was paired with
// the layer's int8 reference (float values against codes: l2r 118, a failed run). The last layer's
// row is its own C layer, and the archive's two sides, TFLite's codes and the code's, are equal.
TEST(ForcedIoTypesPerLayer, AForcedOutputTypesConversionIsNoLayersPair) {
    const fs::path model = kModels / "tflite" / "tflite-micro" / "hello_world_int8.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared model " << model;
    if (!fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference/tflite_runner.js")) GTEST_SKIP() << "no TFLite reference runner";
    if (corvane::testing_support::sh("/usr/bin/python3 -c 'import numpy'").status != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    corvane::testing_support::TempDir work;
    const auto run = generate_jobs::validate_on_host(
        model, work.path(), {"--validate.details", "PER_LAYER_WITH_DATA", "--output-data-type", "float32"});
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string row = "\nlayer    2 -> c    2 gemm_2_layer             l2r=0.0 max_lsb=0\n";
    EXPECT_NE(run.out.find(row), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("conversion_layer l2r"), std::string::npos) << run.out;
    const auto check = corvane::testing_support::sh(
        "/usr/bin/python3 -c \"\n"
        "import sys, numpy as np\n"
        "z = np.load(sys.argv[1]); m, c = z['m_layer_2'], z['c_layer_2']\n"
        "print(m.dtype, c.dtype, m.shape, m.shape == c.shape and bool((m == c).all()), z['c_outputs_1'].dtype)\n"
        "\" '" + (work.path() / "o" / "network_val_io.npz").string() + "'");
    ASSERT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, "int8 int8 (10, 1) True float32\n");
}


// Real-valued inputs of a quantised TFLite input (--input-data-type float32): validate gives the
// reference model the codes the generated conversion computes, TFLite's QUANTIZE (float32 division,
// halves away from zero). It multiplied by the inverse scale and rounded halves to even: 9 of these
// 7968 int16 codes came out one off, and the cross-comparison charged the C with one code (max_lsb=1)
// where it held TensorFlow Lite Micro's output. The int8 case (ties among its reals) guards the
// other width. Arguments: the int16 model, the runner, the work folder, the int16 reference manifest.
const char* const kRealInputs = R"(import sys, csv, subprocess
import numpy as np
model, runner, work, manifest = sys.argv[1:5]
row = next(r for r in csv.DictReader(open(manifest), delimiter='\t')
           if r['model'] == 'seanet/conv0.tflite' and r['direction'] == 'in')
s = np.float32(row['scale'])
shape = [int(v) for v in row['shape'].split(',')]
x = np.random.default_rng(11).uniform(-32767 * s, 32767 * s, [3] + shape[1:]).astype(np.float32)
r = (x / s).astype(np.float64)
codes = np.clip(np.sign(r) * np.floor(np.abs(r) + 0.5), -32768, 32767).astype(np.int16)
outs = []
for k in range(3):
    codes[k:k + 1].tofile(f'{work}/codes.bin')
    o = subprocess.run([runner, model, '--inputs', f'{work}/codes.bin'], capture_output=True, text=True, check=True)
    line = [l for l in o.stdout.split('\n') if l and not l.startswith('arena')][0]
    outs.append(np.frombuffer(bytes.fromhex(line), np.int16))
np.save(f'{work}/x.npy', x)
np.save(f'{work}/codes.npy', codes)
np.save(f'{work}/y.npy', np.stack(outs).reshape([3, -1]))
print('ok')
)";

TEST_F(ForcedIoTypes, RealInputsReachTheReferenceModelAsTheCodeQuantisesThem) {
    const fs::path shared = kModels.parent_path();
    const fs::path model = shared / "int16/seanet/conv0.tflite";
    const fs::path runner = shared / "tools/tflm-reference/tflm_ref_runner";
    if (!fs::exists(model) || !fs::exists(runner)) GTEST_SKIP() << "no shared int16 models or reference runner";
    std::ofstream(work_ / "real_inputs.py") << kRealInputs;
    const Shell made = sh("/usr/bin/python3 " + q(work_ / "real_inputs.py") + " " + q(model) + " " + q(runner) + " " +
                          q(work_) + " " + q(shared / "int16/reference/MANIFEST.tsv"));
    ASSERT_EQ(made.status, 0) << made.out;
    // int16: random reals; int8: the forced-type references' reals (exact ties among them), which
    // quantise back to the shared reference inputs.
    const fs::path refs = references(kResnet);
    std::string vi8, vo8;
    for (int seed = 1; seed <= 3; ++seed) {
        vi8 += (seed > 1 ? "," : "") + q(refs / ("s" + std::to_string(seed) + ".in_float32.bin"));
        vo8 += (seed > 1 ? "," : "") +
               q(kModels / "reference/tinymaix/mnist_resnet_q" / ("s" + std::to_string(seed) + ".out0.bin"));
    }
    const Shell stacked = sh("/usr/bin/python3 -c \"import numpy as np; "
                             "np.save('" + (work_ / "x8.npy").string() + "', np.stack([np.fromfile(f, np.float32).reshape(28, 28, 1) for f in [" + vi8 + "]])); "
                             "np.save('" + (work_ / "y8.npy").string() + "', np.stack([np.fromfile(f, np.int8) for f in [" + vo8 + "]]))\"");
    ASSERT_EQ(stacked.status, 0) << stacked.out;
    struct Case {
        fs::path model, inputs, outputs;
        const char* tag;
    } cases[] = {{model, work_ / "x.npy", work_ / "y.npy", "int16"},
                 {kModels / "tflite" / kResnet.file, work_ / "x8.npy", work_ / "y8.npy", "int8"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const fs::path out = work_ / (std::string("v_") + c.tag);
        const Shell r = sh("cd " + q(work_) + " && " + q(CORVANE_PROGRAM) + " validate -m " + q(c.model) +
                           " --target pelmoh7 --mode host --input-data-type float32 -o " + q(out) + " -w " +
                           q(work_ / (std::string("w_") + c.tag)) + " -vi " + q(c.inputs) + " -vo " + q(c.outputs));
        EXPECT_EQ(r.status, 0) << r.out;
        // The C model against TensorFlow Lite Micro's outputs, and against the reference model.
        EXPECT_NE(r.out.find("Validation passed"), std::string::npos) << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(host c-model #1 +0 )"))) << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(X-cross #1 +0 )"))) << r.out;
        if (std::string(c.tag) == "int16") {
            const Shell same = sh("/usr/bin/python3 -c \"import numpy as np; z = np.load('" +
                                  (out / "network_val_io.npz").string() + "'); c = np.load('" +
                                  (work_ / "codes.npy").string() +
                                  "'); print('differ', int((z['m_inputs_1'].reshape(c.shape) != c).sum()))\"");
            EXPECT_EQ(same.out, "differ 0\n");
        }
    }
}

// A QDQ model as a static quantiser writes it (the int8 network's ONNX twin: each bias an int32
// initialiser behind a DequantizeLinear) takes a float32 input and gives a float32 output when
// asked to, as it does by default. The bias constants were taken for inputs: the request was
// applied to them and generate stopped on a float32-to-int32 conversion.
TEST(ForcedIoTypesQdq, FloatInputsAndOutputsOfAQdqModelAreItsOwn) {
    const fs::path tflite = kModels / "tflite/tinymaix/mnist_dw_q.tflite";
    if (!fs::exists(tflite)) GTEST_SKIP() << "no shared models";
    if (corvane::testing_support::sh("/usr/bin/python3 -c 'import onnx, numpy' && command -v flatc").status != 0)
        GTEST_SKIP() << "no python onnx/numpy or flatc";
    corvane::testing_support::TempDir work;
    const fs::path onnx = work.path() / "mnist_dw_qdq.onnx";
    const auto made = corvane::testing_support::sh("/usr/bin/python3 " + std::string(CORVANE_SOURCE_DIR) +
                                                   "/tools/bench/tflite_int8_to_qdq_onnx.py " + tflite.string() + " " +
                                                   onnx.string());
    ASSERT_EQ(made.status, 0) << made.out;
    for (const std::vector<std::string>& types :
         {std::vector<std::string>{"--input-data-type", "float32"},
          std::vector<std::string>{"--input-data-type", "float32", "--output-data-type", "float32"}}) {
        SCOPED_TRACE(types.size());
        std::vector<std::string> args = {"validate", "-m", onnx.string(), "--target", "pelmof4",
                                         "-o", (work.path() / "o").string(), "-w", (work.path() / "w").string()};
        args.insert(args.end(), types.begin(), types.end());
        const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args);
        EXPECT_EQ(run.status, 0) << run.out;
        // Against ONNX Runtime's run of the same file.
        EXPECT_NE(run.out.find("Validation passed"), std::string::npos) << run.out;
    }
}

}  // namespace

}  // namespace unity_test_e2e_forced_io_types
