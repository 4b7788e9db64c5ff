// Models the reference engine declines or cannot read are validated against the imported graph
// run in float32 (the IR float reference). Its outputs must be the ones TFLite recorded for the
// glow operator models, or numpy's function of the inputs; the logged L2 relative error numpy's
// figure between them and the generated model's outputs. A quantised model is compared in float
// (l2r against the threshold, no step count); a generated model whose weights differ fails the
// command with exit status 1; a graph with a layer class that has no float run is declined by name;
// a cast truncates toward zero as numpy's does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/generate/int8_models.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_ir_float_reference {

namespace fs = std::filesystem;
using corvane::testing_support::python_script;
using corvane::testing_support::run_program;
using corvane::testing_support::slurp;
using corvane::testing_support::TempDir;
using int8_models::f32;
using int8_models::Int8Case;
using int8_models::Operand;
using int8_models::q8;

namespace {

// numpy's view of one run (stdin: archive, expected outputs, C output pair or "float", input pair
// or "float"): whether
// the archive's reference outputs are the expected ones (a raw float32 file, or "rsqrt" of the
// archive's inputs, codes dequantised; "elu", "sum_last" the same; "none": not checked) within 1e-6, and the L2 relative error of the C outputs (dequantised with
// the pair) against them as the metric defines it: ||c - r|| / (||c|| + eps), float32.
const char* kCheck = R"(
import sys, numpy as np
path, expected, pair, in_pair = sys.stdin.read().split()
z = np.load(path)
x = z['m_inputs_1']
if in_pair != 'float':
    s, zp = in_pair.split(':')
    x = (x.astype(np.float32) - np.float32(int(zp))) * np.float32(float(s))
r = z['m_outputs_1'].astype(np.float32).reshape(len(x), -1)
c = z['c_outputs_1']
if pair == 'float':
    cr = c.astype(np.float32)
else:
    s, zp = pair.split(':')
    cr = (c.astype(np.float32) - np.float32(int(zp))) * np.float32(float(s))
cr = cr.reshape(len(x), -1)
if expected == 'rsqrt':
    want = (np.float32(1) / np.sqrt(x.astype(np.float32))).reshape(len(x), -1)
elif expected == 'elu':
    xf = x.astype(np.float32).reshape(len(x), -1)
    want = np.where(xf >= 0, xf, np.exp(xf) - np.float32(1)).astype(np.float32)
elif expected == 'sum_last':
    want = x.astype(np.float32).reshape(len(x), 2, 3).sum(axis=2, dtype=np.float32)
elif expected in ('sum_all', 'mean_all'):
    xf = x.astype(np.float64).reshape(len(x), -1)
    want = (xf.sum(axis=1, keepdims=True) if expected == 'sum_all' else xf.mean(axis=1, keepdims=True)).astype(np.float32)
elif expected == 'cast_int32':
    want = x.astype(np.float32).astype(np.int32).astype(np.float32).reshape(len(x), -1)
elif expected == 'none':
    want = r
else:
    want = np.fromfile(expected, dtype='<f4').reshape(len(x), -1)
ok = np.allclose(r, want, rtol=1e-6, atol=1e-7)
d = (cr - r).astype(np.float32).ravel()
l2r = np.float32(np.sqrt(np.sum(d * d, dtype=np.float32))) / (
    np.float32(np.sqrt(np.sum(cr.ravel() * cr.ravel(), dtype=np.float32))) + np.finfo(np.float32).eps)
print('reference_ok' if ok else 'reference_wrong %s vs %s' % (r.ravel()[:6], want.ravel()[:6]))
print('l2r %.9g' % l2r)
)";

// The path is only built here, not checked, so a test that reads from it first tests for the files
// and skips without them. The tests that write their models from JSON do not need it.
const fs::path kGlow = fs::path(CORVANE_SHARED_MODELS) / "tflite/glow-ops";

// The float32 values of a glow data file (one leading byte, then the raw values).
std::vector<float> glow_floats(const fs::path& p) {
    // The file must hold at least its leading byte: substr(1) throws std::out_of_range on an empty
    // string.
    const std::string bytes = slurp(p).substr(1);
    // Integer division drops an incomplete last value: 24 payload bytes give 6 floats, and 26
    // would give 6 as well.
    std::vector<float> v(bytes.size() / 4);
    // Copying the bytes avoids reading floats through a pointer into character data, which need
    // not be aligned for them.
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// One call makes one line of the CSV, that is one input sample, and the calls' results can be
// joined to make a batch. An empty vector gives a bare newline.
std::string csv_row(const std::vector<float>& v) {
    std::string s;
    char buf[64];
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Nine significant digits are enough to bring a float32 back unchanged, so the text form
        // adds no error of its own to the comparison.
        std::snprintf(buf, sizeof buf, "%.9g", double(v[i]));
        s += (i ? "," : "") + std::string(buf);
    }
    return s + "\n";
}

// The archive is a path worked out from the output directory, not a sign that the file exists.
// Callers check the run's status or its logged error before they give the path to numpy.
struct Validated {
    corvane::testing_support::RunResult run;
    fs::path archive;
};

// Runs the validate command with everything it needs under dir: the inputs in in.csv, the output
// in o and the workspace in w. Two runs whose archives are both read later need different
// directories, as the good and bad runs of the dense model have.
Validated validate(const fs::path& dir, const fs::path& model, const std::string& csv,
                   std::vector<std::string> extra = {}, const std::map<std::string, std::string>& env = {}) {
    // A directory that already exists is no error, which lets a caller put its expected.bin there
    // first.
    fs::create_directories(dir);
    const fs::path inputs = dir / "in.csv";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program below is started.
    std::ofstream(inputs) << csv;
    std::vector<std::string> args = {"validate", "-m", model.string(), "--target", "pelmoh7", "--valinput",
                                      inputs.string(), "-o", (dir / "o").string(), "-w", (dir / "w").string(),
                                      // Arm NN declines these operators; TFLite's interpreter runs them.
                                      "--validate.reference=armnn"};
    // The caller's options come after the fixed ones, so the same model and inputs can be run
    // again with just one setting changed, such as the threshold or the compression.
    args.insert(args.end(), extra.begin(), extra.end());
    return {run_program(CORVANE_PROGRAM, args, dir.string(), env), dir / "o" / "network_val_io.npz"};
}

// The file name is the same for each model, so every model needs a directory of its own. The cases
// below use their name for it and put the run in a subdirectory v.
fs::path write_model(const fs::path& dir, const std::string& json) {
    fs::create_directories(dir);
    const fs::path model = dir / "m.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
    return model;
}

// Reads the number that directly follows the first occurrence of head. A relative error is never
// negative, so -1 can stand for a missing line, and the callers' ASSERT_GE(l2r, 0) catches it.
double logged_l2r(const std::string& out, const std::string& head) {
    const auto at = out.find(head);
    // stod stops at the first character that cannot belong to the number, so text may follow it:
    // "l2r=0.0025 (expected" gives 0.0025. It throws if no number follows head.
    return at == std::string::npos ? -1 : std::stod(out.substr(at + head.size()));
}

// The reference is the expected one and the logged l2r numpy's.
void expect_numpy_agrees(const Validated& v, const std::string& expected, const std::string& pair,
                         const std::string& in_pair, double l2r) {
    // The script splits its stdin at whitespace into exactly four words, so neither the archive's
    // path nor the expected file's may contain a space. The order here must be the one in which
    // the script unpacks them.
    const auto py = python_script("ir_float_ref", kCheck, v.archive.string() + " " + expected + " " + pair + " " + in_pair);
    // This returns from the helper only, and so does a failed ASSERT below: the calling test goes
    // on with its next statement or case.
    if (!py) GTEST_SKIP() << "no python3";
    // When the values disagree the script prints reference_wrong with the first six of each side,
    // and that text becomes the failure message. A script that stops early prints neither word and
    // fails here too.
    ASSERT_NE(py->out.find("reference_ok"), std::string::npos) << py->out;
    const auto at = py->out.find("l2r ");
    ASSERT_NE(at, std::string::npos) << py->out;
    const double want = std::stod(py->out.substr(at + 4));
    // The relative part allows for rounding in the two computations and their printed digits,
    // while the absolute part keeps the bound above zero when the error itself is 0. For an error
    // of 0.004 the bound is 1e-7 + 4e-8 = 1.4e-7.
    EXPECT_NEAR(l2r, want, 1e-7 + 1e-5 * want) << py->out;
}

// Finding this line in the output shows that the float run was the reference. Agreement alone
// would not, since an engine that took the model could agree as well.
const char* const kStandsIn =
    "IR float reference: the imported graph run in float32 (before any rewrite) stands in for the TFLite reference";
// The text ends right at the number because it also serves as the head for logged_l2r. A run that
// failed validation does not print it, so the lookup then gives -1.
const char* const kPassed = "Validation passed: x-cross (IR float reference) l2r=";

// The recorded input is replayed as a single CSV row, and the recorded output becomes the file
// that numpy compares with the archive's reference. The generated model's outputs enter only
// through the l2r, so a wrong reference and a wrong generated model show up in different checks.
TEST(IrFloatReference, TheFloatRunGivesTheOutputsTFLiteRecordedForDeclinedOperators) {
    if (!fs::exists(kGlow)) GTEST_SKIP() << "no shared models";
    TempDir work;
    // Operators this machine's engine cannot read (ABS, FLOOR, LOG, RSQRT) or declines (PRELU).
    for (const char* name : {"abs", "floor", "log", "rsqrt", "prelu"}) {
        SCOPED_TRACE(name);
        const fs::path in = kGlow / (std::string(name) + ".inp0"), out = kGlow / (std::string(name) + ".out0");
        // A skip returns from the test body, so it also ends the loop for the operators that come
        // later in the list.
        if (!fs::exists(in) || !fs::exists(out)) GTEST_SKIP() << "glow data files absent";
        const fs::path dir = work.path() / name;
        // Needed before validate makes the same directory, because an output stream does not
        // create missing directories and expected.bin is written first.
        fs::create_directories(dir);
        // numpy reads expected.bin as plain little-endian float32 from its first byte. With the
        // leading byte left in, each value would be put together from the bytes of two neighbours.
        const std::string bytes = slurp(out).substr(1);
        std::ofstream(dir / "expected.bin", std::ios::binary) << bytes;
        const Validated v = validate(dir, kGlow / (std::string(name) + ".tflite"), csv_row(glow_floats(in)));
        if (v.run.out.find("TFLite reference run declined") == std::string::npos) {
            // If the engine accepts the operator, the reference is its own and the checks below
            // would say nothing about the float run. The failure is recorded without leaving the
            // test, so the other operators are still tried.
            ADD_FAILURE() << "the engine took the model: nothing shows the float run" << v.run.out;
            continue;
        }
        EXPECT_EQ(v.run.status, 0) << v.run.out << v.run.err;
        EXPECT_NE(v.run.out.find(kStandsIn), std::string::npos) << v.run.out;
        EXPECT_NE(v.run.out.find("notes: - the reference is the IR float reference (the imported graph run in float32): "
                                 "compared in float32"),
                  std::string::npos)
            << v.run.out;
        const double l2r = logged_l2r(v.run.out, kPassed);
        // Stops at the -1 of a missing line before it could be compared with numpy's figure as if
        // it were an error.
        ASSERT_GE(l2r, 0) << v.run.out;
        // Both pairs are "float" because the model's input and output are float32: the script then
        // takes the archive's values as they are instead of dequantising them.
        expect_numpy_agrees(v, (dir / "expected.bin").string(), "float", "float", l2r);
    }
}

TEST(IrFloatReference, OtherDeclinedOperatorsAgreeWithNumpy) {
    TempDir work;
    const std::string keep = R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": true})";
    const std::string drop = R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": false})";
    // expected is one of the keywords the numpy script knows, not a file: the script works out the
    // wanted outputs from the inputs in the archive.
    struct Case {
        Int8Case model;
        const char* expected;
    };
    // The engine computes ELU and SUM differently from TFLite: both declined.
    const std::vector<Case> cases = {
        {{"elu", "ELU", {f32({1, 6})}, f32({1, 6})}, "elu"},
        {{"sum_keep", "SUM", {f32({1, 2, 3}), int8_models::i32_constant({1}, {2})}, f32({1, 2, 1}), keep}, "sum_last"},
        {{"sum_drop", "SUM", {f32({1, 2, 3}), int8_models::i32_constant({1}, {-1})}, f32({1, 2}), drop}, "sum_last"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model.name);
        const fs::path dir = work.path() / c.model.name;
        const fs::path model = write_model(dir, int8_models::model_json(c.model));
        // Two samples of six values. For the sums the first row splits into (-2, -0.5, 0) and
        // (0.25, 1.5, 3), which give -2.5 and 4.75, and the second gives -7 and 7. Axis 2 and axis
        // -1 name the same axis of a three-axis tensor, so both SUM cases have these results. For
        // ELU the row mixes negative values, zero and positive ones, so both branches are used.
        const Validated v = validate(dir / "v", model, "-2,-0.5,0,0.25,1.5,3\n0.1,-0.1,-7,7,2.5,-2.5\n");
        if (v.run.out.find("TFLite reference run declined") == std::string::npos) {
            ADD_FAILURE() << "the engine took the model: nothing shows the float run" << v.run.out;
            continue;
        }
        EXPECT_EQ(v.run.status, 0) << v.run.out << v.run.err;
        EXPECT_NE(v.run.out.find(kStandsIn), std::string::npos) << v.run.out;
        const double l2r = logged_l2r(v.run.out, kPassed);
        ASSERT_GE(l2r, 0) << v.run.out;
        expect_numpy_agrees(v, c.expected, "float", "float", l2r);
    }
}

// SUM and MEAN over every axis of a (1, 3, 4) input, the batch among them, with and without the
// kept axes: the reference (the engine's run or the float run) and the C outputs are numpy's.
TEST(IrFloatReference, ReductionsOverEveryAxisOfABatchOfOneEqualNumpy) {
    TempDir work;
    const std::string keep = R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": true})";
    const std::string drop = R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": false})";
    // The axis list includes 0, the batch, which is harmless only because the model's batch is
    // one: each sample must still be reduced on its own.
    const auto all = int8_models::i32_constant({3}, {0, 1, 2});
    struct Case {
        Int8Case model;
        const char* expected;
    };
    // Kept axes give the shape (1, 1, 1) and dropped ones a tensor of no axes, but both hold one
    // value per sample. The script flattens each sample before comparing, so the two forms share a
    // keyword.
    const std::vector<Case> cases = {
        {{"sum_all_keep", "SUM", {f32({1, 3, 4}), all}, f32({1, 1, 1}), keep}, "sum_all"},
        {{"sum_all_drop", "SUM", {f32({1, 3, 4}), all}, f32({}), drop}, "sum_all"},
        {{"mean_all_keep", "MEAN", {f32({1, 3, 4}), all}, f32({1, 1, 1}), keep}, "mean_all"},
        {{"mean_all_drop", "MEAN", {f32({1, 3, 4}), all}, f32({}), drop}, "mean_all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model.name);
        const fs::path dir = work.path() / c.model.name;
        const fs::path model = write_model(dir, int8_models::model_json(c.model));
        // Two samples are run through a model whose batch is one. They sum to 2.25 and 78.5, with
        // means 0.1875 and about 6.5417; a reduction that ran across the samples as well would
        // give a sum of 80.75.
        const Validated v = validate(dir / "v", model,
                                     "-2,-0.5,0,0.25,1.5,3,0.1,-0.1,-7,7,2.5,-2.5\n"
                                     "1,2,3,4,5,6,7,8,9,10,11,12.5\n");
        ASSERT_EQ(v.run.status, 0) << v.run.out << v.run.err;
        // Searches for the bare "l2r=" instead of kPassed because here the engine may take the
        // model, and then the line does not name the float reference.
        const auto at = v.run.out.find("l2r=");
        ASSERT_NE(at, std::string::npos) << v.run.out;
        // The 4 is the length of "l2r=".
        const double l2r = std::stod(v.run.out.substr(at + 4));
        EXPECT_LT(l2r, 1e-6) << v.run.out;
        expect_numpy_agrees(v, c.expected, "float", "float", l2r);
    }
}

TEST(IrFloatReference, AQuantisedModelIsComparedInFloatAgainstTheL2rThreshold) {
    TempDir work;
    // Input code -128 stands for 0, where the reciprocal root is infinite, so the inputs below
    // stay above it. The smallest, 0.05, is nearest to code -126, which is 0.047; its result
    // 4.6127 is nearest to output code -36, which is 4.6184. The output codes reach 255 * 0.0502 =
    // 12.8, so nothing saturates.
    const Int8Case c{"rsqrt_q", "RSQRT", {q8({1, 6}, 0.0235, -128)}, q8({1, 6}, 0.0502, -128)};
    const fs::path model = write_model(work.path(), int8_models::model_json(c));
    const std::string csv = "0.3,1,2,4,5.5,0.05\n0.8,1.6,3.2,2.4,0.1,5\n0.2,0.4,0.6,1.2,2.5,3.5\n";
    const Validated v = validate(work.path() / "default", model, csv);
    if (v.run.out.find("TFLite reference run declined") == std::string::npos) GTEST_SKIP() << "this engine reads RSQRT";
    EXPECT_EQ(v.run.status, 0) << v.run.out << v.run.err;
    EXPECT_NE(v.run.out.find(kStandsIn), std::string::npos) << v.run.out;
    // Codes against real values: no step count, the float threshold.
    EXPECT_EQ(v.run.out.find("max_lsb"), std::string::npos) << v.run.out;
    // No threshold is given on this command line, so the 0.01 printed here is the command's
    // default for a comparison in float.
    EXPECT_NE(v.run.out.find("(expected at most 0.01)"), std::string::npos) << v.run.out;
    const double l2r = logged_l2r(v.run.out, kPassed);
    ASSERT_GE(l2r, 0) << v.run.out;
    // The int8 outputs differ from the real values by their quantisation only.
    EXPECT_GT(l2r, 0.0);
    EXPECT_LT(l2r, 0.01);
    // The two pairs repeat the scale and zero point of the model above, output first. They must be
    // changed together with it, or the script would dequantise the codes to other values.
    expect_numpy_agrees(v, "rsqrt", "0.0502:-128", "0.0235:-128", l2r);

    // A threshold below that error fails the command: the l2r is what is checked.
    const Validated tight = validate(work.path() / "tight", model, csv, {"--validate.expected_error=0.00001"});
    EXPECT_EQ(tight.run.status, 1) << tight.run.out;
    // The exit status alone could come from another failure, so the message is checked too: it
    // names the reference and the output whose error was above the threshold.
    EXPECT_NE(tight.run.out.find("E: validation error above the expected one: x-cross (IR float reference) output #1: l2r="),
              std::string::npos)
        << tight.run.out;
}

// FLOOR (which the engine cannot read) of 64 inputs, then a fully connected layer of 32 units
// whose weights (a pseudo-random walk over [-1, 1)) the strongest codebook compression spoils.
std::string floor_dense_json() {
    // One weight for each pair of 32 units and 64 inputs, in the row order of the tensor's shape
    // [32, 64].
    std::vector<float> w(32 * 64);
    // The numpy script in the test below rebuilds the same weights from this seed and these
    // constants, so a change on either side must be made on the other.
    std::uint32_t state = 12345;
    for (float& v : w) {
        // Unsigned arithmetic wraps at 2^32, which the script copies with its % 2**32. The state
        // is advanced before it is used, there as here.
        state = state * 1103515245u + 12345u;
        // The remainder runs from 0 to 2047, so the weights are multiples of 1/1024 from -1 to
        // 1023/1024, which float32 holds exactly. The first state, 3554416254, gives remainder
        // 1046 and the weight 0.021484375.
        v = float((state >> 8) % 2048) / 1024.0f - 1.0f;
    }
    std::string bytes;
    for (float v : w) {
        std::uint8_t b[4];
        // The bytes are taken in the host's order, and TFLite buffers are little-endian, so the
        // host has to be little-endian as well.
        std::memcpy(b, &v, 4);
        for (std::uint8_t x : b) bytes += (bytes.empty() ? "" : ", ") + std::to_string(x);
    }
    // Tensors that name no buffer use buffer 0, which is empty, and so are computed and not
    // constant; only w points to buffer 1. The -1 in the second operator's inputs marks the absent
    // bias.
    return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 8, "builtin_code": "FLOOR"},
          {"deprecated_builtin_code": 9, "builtin_code": "FULLY_CONNECTED"}],
        "buffers": [{}, {"data": [)" + bytes + R"(]}],
        "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 64]}, {"name": "f", "shape": [1, 64]},
          {"name": "w", "shape": [32, 64], "buffer": 1}, {"name": "y", "shape": [1, 32]}], "inputs": [0], "outputs": [3],
          "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]},
                        {"opcode_index": 1, "inputs": [1, 2, -1], "outputs": [3],
                         "builtin_options_type": "FullyConnectedOptions", "builtin_options": {}}]}]})";
}

// The generated code cannot be changed between its writing and its build from outside (the tool
// runs its compiler from a fixed search path): its weights are spoilt by the lossy compression
// instead, which the float run of the imported graph does not follow.
TEST(IrFloatReference, AGeneratedModelWhoseWeightsDifferFailsTheCommand) {
    TempDir work;
    const fs::path model = write_model(work.path(), floor_dense_json());
    std::string csv;
    for (int s = 0; s < 3; ++s) {
        std::vector<float> row;
        // The values are halves from -5 to 6, so FLOOR changes many of them, and negative ones
        // tell it from truncation: s = 0, i = 1 gives -1.5, which floors to -2 and would truncate
        // to -1.
        for (int i = 0; i < 64; ++i) row.push_back(float((i * 7 + s * 13) % 23) * 0.5f - 5.0f);
        csv += csv_row(row);
    }
    // The run without compression comes first as the baseline: its error must be near zero, so
    // that the error of the second run can be put down to the compressed weights.
    const Validated good = validate(work.path() / "good", model, csv);
    if (good.run.out.find("TFLite reference run declined") == std::string::npos) GTEST_SKIP() << "this engine reads FLOOR";
    EXPECT_EQ(good.run.status, 0) << good.run.out;
    EXPECT_NE(good.run.out.find(kStandsIn), std::string::npos) << good.run.out;
    const double good_l2r = logged_l2r(good.run.out, kPassed);
    ASSERT_GE(good_l2r, 0) << good.run.out;
    EXPECT_LT(good_l2r, 1e-6) << good.run.out;
    // numpy: FLOOR then the product, on the archive's inputs.
    const char* product = R"(
import sys, numpy as np
path, model_json = sys.stdin.read().split()
z = np.load(path)
x = z['m_inputs_1'].astype(np.float32)
r = z['m_outputs_1'].astype(np.float32).reshape(len(x), -1)
c = z['c_outputs_1'].astype(np.float32).reshape(len(x), -1)
st, w = 12345, []
for i in range(32 * 64):
    st = (st * 1103515245 + 12345) % 2**32
    w.append(np.float32(((st >> 8) % 2048) / 1024.0 - 1.0))
w = np.array(w, np.float32).reshape(32, 64)
want = (np.floor(x.reshape(len(x), -1)) @ w.T).astype(np.float32)
print('reference_ok' if np.allclose(r, want, rtol=1e-5, atol=1e-5) else 'reference_wrong %s vs %s' % (r.ravel()[:4], want.ravel()[:4]))
d = (c - r).ravel()
l2r = np.float32(np.sqrt(np.sum(d * d, dtype=np.float32))) / (np.float32(np.sqrt(np.sum(c.ravel() * c.ravel(), dtype=np.float32))) + np.finfo(np.float32).eps)
print('l2r %.9g' % l2r)
)";
    // Same model and inputs, in another directory so that the first archive is still there for the
    // numpy check.
    const Validated bad = validate(work.path() / "bad", model, csv, {"-c", "high"});
    EXPECT_EQ(bad.run.status, 1) << bad.run.out << bad.run.err;
    const std::string head = "E: validation error above the expected one: x-cross (IR float reference) output #1: l2r=";
    const double l2r = logged_l2r(bad.run.out, head);
    // The bound is the 0.01 threshold. It also fails on the -1 that logged_l2r gives when the
    // error line is missing.
    ASSERT_GT(l2r, 0.01) << bad.run.out;
    // numpy's product uses the weights as imported for both archives. The reference must match it
    // in the failed run too, which shows that the difference lies in the generated model's outputs
    // and that the reference did not follow the compression.
    for (const Validated* v : {&good, &bad}) {
        const auto py = python_script("ir_float_ref_dense", product, v->archive.string() + " x");
        if (!py) GTEST_SKIP() << "no python3";
        ASSERT_NE(py->out.find("reference_ok"), std::string::npos) << py->out;
        const auto at = py->out.find("l2r ");
        ASSERT_NE(at, std::string::npos) << py->out;
        EXPECT_NEAR(v == &good ? good_l2r : l2r, std::stod(py->out.substr(at + 4)), 1e-7 + 1e-5 * l2r) << py->out;
    }
}

// Bytes of float32 values in flatc's JSON form, and the values: a small pseudo-random walk.
std::vector<float> walk(std::size_t n, std::uint32_t seed) {
    // The seed is a by-value copy that serves as the running state, so equal arguments give equal
    // values. Unlike the dense weights, these are thousandths from -1 to 1 with both ends
    // included: seed 7 gives remainder 382 first, so -0.618.
    std::vector<float> v(n);
    for (float& x : v) {
        seed = seed * 1103515245u + 12345u;
        x = float((seed >> 8) % 2001) / 1000.0f - 1.0f;
    }
    return v;
}
// Each float becomes four decimal numbers in memory order, so on a little-endian host 1.0f is
// written as "0, 0, 128, 63".
std::string json_bytes(const std::vector<float>& v) {
    std::string s;
    for (float x : v) {
        std::uint8_t b[4];
        std::memcpy(b, &x, 4);
        for (std::uint8_t c : b) s += (s.empty() ? "" : ", ") + std::to_string(c);
    }
    return s;
}
// The text has neither spaces nor a newline, so a whole array can be one word of a script's stdin.
// An empty vector would give no word at all and shift the ones after it.
std::string floats_text(const std::vector<float>& v) {
    std::string s;
    char buf[32];
    for (float x : v) {
        std::snprintf(buf, sizeof buf, "%.9g", double(x));
        s += (s.empty() ? "" : ",") + std::string(buf);
    }
    return s;
}

// A convolution (plain, SAME, dilated; or depthwise, VALID, stride 2, multiplier 2) followed by
// ABS, which the engine cannot read: the float run's outputs against numpy's convolution.
TEST(IrFloatReference, ConvolutionsFollowedByADeclinedOperatorAgreeWithNumpy) {
    // Each case describes the layer twice: options goes into the model, while stride, dilation,
    // multiplier and padding go to numpy. The two must agree, or numpy computes another layer than
    // the model's.
    struct Case {
        const char* name;
        bool depthwise;
        // A convolution's weights are ordered output channels, height, width, input channels; a
        // depthwise one's are 1, height, width, output channels. The script picks its number of
        // outputs from the first or the last entry accordingly.
        std::vector<int> w_shape;
        int out_channels, oh, ow;
        std::string options;
        int stride, dilation, multiplier;
        const char* padding;
    };
    // With dilation 2 a kernel of 3 spans (3 - 1) * 2 + 1 = 5, and SAME at stride 1 keeps the 5 x
    // 5 size. VALID with a kernel of 3 and stride 2 leaves (5 - 3) / 2 + 1 = 2 positions each way,
    // and 2 input channels times the multiplier 2 make 4 outputs.
    const std::vector<Case> cases = {
        {"conv_same_dilated", false, {3, 3, 3, 2}, 3, 5, 5,
         R"("builtin_options_type": "Conv2DOptions", "builtin_options": {"padding": "SAME", "stride_w": 1, "stride_h": 1,
            "dilation_w_factor": 2, "dilation_h_factor": 2})", 1, 2, 1, "SAME"},
        {"depthwise_valid_s2", true, {1, 3, 3, 4}, 4, 2, 2,
         R"("builtin_options_type": "DepthwiseConv2DOptions", "builtin_options": {"padding": "VALID", "stride_w": 2,
            "stride_h": 2, "depth_multiplier": 2})", 2, 1, 2, "VALID"},
    };
    TempDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t wn = 1;
        for (int d : c.w_shape) wn *= std::size_t(d);
        // Different seeds keep weights, bias and input from being the same sequence. The 50 inputs
        // fill the tensor of shape (1, 5, 5, 2).
        const std::vector<float> w = walk(wn, 7), b = walk(std::size_t(c.out_channels), 11), x = walk(50, 3);
        // Tensors are referred to by position: x 0, w 1, b 2, c 3, y 4. c and y have the same
        // shape because ABS works element by element.
        const std::string json = std::string(R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": )") +
                                 (c.depthwise ? "4, \"builtin_code\": \"DEPTHWISE_CONV_2D\"" : "3, \"builtin_code\": \"CONV_2D\"") +
                                 R"(}, {"deprecated_builtin_code": 101, "builtin_code": "ABS"}],
            "buffers": [{}, {"data": [)" + json_bytes(w) + R"(]}, {"data": [)" + json_bytes(b) + R"(]}],
            "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 5, 5, 2]}, {"name": "w", "shape": )" +
                                 "[" +
                                 std::to_string(c.w_shape[0]) + ", " + std::to_string(c.w_shape[1]) + ", " +
                                 std::to_string(c.w_shape[2]) + ", " + std::to_string(c.w_shape[3]) +
                                 R"(], "buffer": 1}, {"name": "b", "shape": [)" + std::to_string(c.out_channels) +
                                 R"(], "buffer": 2}, {"name": "c", "shape": [1, )" + std::to_string(c.oh) + ", " +
                                 std::to_string(c.ow) + ", " + std::to_string(c.out_channels) +
                                 R"(]}, {"name": "y", "shape": [1, )" + std::to_string(c.oh) + ", " + std::to_string(c.ow) +
                                 ", " + std::to_string(c.out_channels) + R"(]}],
              "inputs": [0], "outputs": [4],
              "operators": [{"opcode_index": 0, "inputs": [0, 1, 2], "outputs": [3], )" + c.options + R"(},
                            {"opcode_index": 1, "inputs": [3], "outputs": [4]}]}]})";
        const fs::path dir = work.path() / c.name;
        const fs::path model = write_model(dir, json);
        // Just one sample, because the script below reshapes the archive's input to a single (5,
        // 5, 2) array.
        const Validated v = validate(dir / "v", model, floats_text(x) + "\n");
        if (v.run.out.find("TFLite reference run declined") == std::string::npos) {
            ADD_FAILURE() << "the engine took the model: nothing shows the float run" << v.run.out;
            continue;
        }
        EXPECT_EQ(v.run.status, 0) << v.run.out << v.run.err;
        EXPECT_NE(v.run.out.find(kStandsIn), std::string::npos) << v.run.out;
        const double l2r = logged_l2r(v.run.out, kPassed);
        ASSERT_GE(l2r, 0) << v.run.out;
        EXPECT_LT(l2r, 1e-5) << v.run.out;
        // The input is laid into a larger grid of zeros at offset pt, so a window over the edge
        // reads padding. In the dilated case pt is 2, and the first window takes grid rows 0, 2
        // and 4: one of padding, then input rows 0 and 2. In the depthwise case output o reads
        // channel o // m, so outputs 0 and 1 use channel 0 and outputs 2 and 3 use channel 1.
        // np.abs stands for the ABS operator.
        const char* conv = R"(
import sys, numpy as np
path, w, b, shape, dw, stride, dil, mult, padding = sys.stdin.read().split()
z = np.load(path)
x = z['m_inputs_1'].astype(np.float64).reshape(5, 5, 2)
r = z['m_outputs_1'].astype(np.float32).ravel()
w = np.array([float(t) for t in w.split(',')]).reshape([int(t) for t in shape.split(',')])
b = np.array([float(t) for t in b.split(',')])
s, d, m = int(stride), int(dil), int(mult)
kh, kw = w.shape[1], w.shape[2]
ek = (kh - 1) * d + 1
if padding == 'SAME':
    oh = (5 + s - 1) // s
    pt = max((oh - 1) * s + ek - 5, 0) // 2
else:
    oh = (5 - ek) // s + 1
    pt = 0
xp = np.zeros((5 + 2 * ek, 5 + 2 * ek, 2)); xp[pt:pt + 5, pt:pt + 5, :] = x
o_n = w.shape[3] if dw == '1' else w.shape[0]
y = np.zeros((oh, oh, o_n))
for i in range(oh):
    for j in range(oh):
        patch = xp[i * s:i * s + ek:d, j * s:j * s + ek:d, :]
        for o in range(o_n):
            if dw == '1':
                y[i, j, o] = np.sum(patch[:, :, o // m] * w[0, :, :, o]) + b[o]
            else:
                y[i, j, o] = np.sum(patch * w[o]) + b[o]
want = np.abs(y).astype(np.float32).ravel()
print('reference_ok' if np.allclose(r, want, rtol=1e-5, atol=1e-6) else 'reference_wrong %s vs %s' % (r[:6], want[:6]))
)";
        // Joined by commas without spaces, since the script splits its stdin into words before it
        // splits the shape.
        std::string shape = std::to_string(c.w_shape[0]) + "," + std::to_string(c.w_shape[1]) + "," +
                            std::to_string(c.w_shape[2]) + "," + std::to_string(c.w_shape[3]);
        // Nine words in the order in which the script unpacks them; a missing one or a space
        // inside one makes the unpacking fail.
        const auto py = python_script("ir_float_ref_conv", conv,
                                      v.archive.string() + " " + floats_text(w) + " " + floats_text(b) + " " + shape + " " +
                                          (c.depthwise ? "1" : "0") + " " + std::to_string(c.stride) + " " +
                                          std::to_string(c.dilation) + " " + std::to_string(c.multiplier) + " " + c.padding);
        if (!py) GTEST_SKIP() << "no python3";
        EXPECT_NE(py->out.find("reference_ok"), std::string::npos) << py->out;
    }
}

TEST(IrFloatReference, ALayerClassWithoutAFloatRunLeavesNoReferenceAndSaysWhich) {
    TempDir work;
    // FLOOR, which the engine cannot read, then a gather, which has no float run.
    const std::string json = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 8, "builtin_code": "FLOOR"},
          {"deprecated_builtin_code": 36, "builtin_code": "GATHER"}],
        "buffers": [{}, {"data": [1, 0, 0, 0, 2, 0, 0, 0]}],
        "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 4]}, {"name": "f", "shape": [1, 4]},
          {"name": "i", "shape": [2], "type": "INT32", "buffer": 1},
          {"name": "y", "shape": [1, 2]}], "inputs": [0], "outputs": [3],
          "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]},
                        {"opcode_index": 1, "inputs": [1, 2], "outputs": [3],
                         "builtin_options_type": "GatherOptions", "builtin_options": {"axis": 1}}]}]})";
    const fs::path model = write_model(work.path(), json);
    // Floored, the row is 1, 2, -1, 0, and the gather takes positions 1 and 2 along axis 1, which
    // is why y has two values.
    const Validated v = validate(work.path() / "v", model, "1.5,2.5,-1,0\n");
    if (v.run.out.find("TFLite reference run declined") == std::string::npos) GTEST_SKIP() << "this engine reads FLOOR";
    // Having no reference is not a failed validation: the command still succeeds, and the checks
    // below make sure that it does not claim to have passed one.
    EXPECT_EQ(v.run.status, 0) << v.run.out << v.run.err;
    // The text is cut off before the layer's name, so the check holds the tool to the class and
    // not to a name.
    EXPECT_NE(v.run.out.find("IR reference: layer class Gather has no float run (layer "), std::string::npos) << v.run.out;
    EXPECT_NE(v.run.out.find("; no reference outputs"), std::string::npos) << v.run.out;
    EXPECT_EQ(v.run.out.find(kStandsIn), std::string::npos) << v.run.out;
    EXPECT_EQ(v.run.out.find("Validation passed"), std::string::npos) << v.run.out;
}

// CAST, which the engine cannot read: float32 to int32 truncates toward zero, as numpy casts;
// on the glow inputs the outputs TFLite recorded, on inputs of both signs numpy's.
TEST(IrFloatReference, ACastRunsInFloatAsNumpyCasts) {
    const fs::path model = kGlow / "cast_f32_to_int32.tflite";
    const fs::path in = kGlow / "cast_f32_to_int32.inp0", out = kGlow / "cast_f32_to_int32.out0";
    if (!fs::exists(model) || !fs::exists(in) || !fs::exists(out)) GTEST_SKIP() << "no shared models";
    TempDir work;
    const std::vector<float> glow = glow_floats(in);
    std::vector<float> signs(glow.size());
    // The signs alternate and no value is whole: 0.3, -1.05, 1.8, -2.55. Truncation gives 0, -1,
    // 1, -2, whereas flooring would turn -2.55 into -3 and rounding 1.8 into 2.
    for (std::size_t i = 0; i < signs.size(); ++i) signs[i] = float((i % 2 ? -1.0 : 1.0) * (0.75 * double(i) + 0.3));
    // TFLite's int32 outputs as float32 values.
    const std::string recorded = slurp(out).substr(1);
    std::vector<float> expected(recorded.size() / 4);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::int32_t v;
        std::memcpy(&v, recorded.data() + 4 * i, 4);
        // The numpy script reads the expected file as float32, so the integers are converted by
        // value. Their raw bytes would be read as unrelated numbers, a 1 as about 1.4e-45.
        expected[i] = float(v);
    }
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "inputs of both signs" : "glow inputs");
        const fs::path dir = work.path() / (own ? "signs" : "glow");
        fs::create_directories(dir);
        // Recorded outputs exist for the glow inputs alone. For the inputs of both signs the
        // keyword cast_int32 makes numpy work out the expected values.
        if (!own)
            std::ofstream(dir / "expected.bin", std::ios::binary)
                .write(reinterpret_cast<const char*>(expected.data()), std::streamsize(expected.size() * 4));
        const Validated v = validate(dir, model, csv_row(own ? signs : glow));
        if (v.run.out.find("TFLite reference run declined") == std::string::npos) GTEST_SKIP() << "this engine reads CAST";
        EXPECT_EQ(v.run.status, 0) << v.run.out << v.run.err;
        EXPECT_NE(v.run.out.find(kStandsIn), std::string::npos) << v.run.out;
        const double l2r = logged_l2r(v.run.out, kPassed);
        ASSERT_GE(l2r, 0) << v.run.out;
        expect_numpy_agrees(v, own ? "cast_int32" : (dir / "expected.bin").string(), "float", "float", l2r);
    }
}

}  // namespace

namespace {

// Two inputs whose model lists them out of tensor order (y, then x), z = ELU(x) - y: the float
// run must give each input layer the data of its own input, as numpy's function of the archive's
// inputs taken by the names the report gives them; swapped inputs give another result.
TEST(IrFloatReference, EachInputOfATwoInputModelGetsItsOwnData) {
    TempDir work;
    // Tensor 0 is x and tensor 1 is y, but the graph's inputs are listed as [1, 0]. ELU reads
    // tensor 0 and SUB takes e - y, so the two inputs play different parts and an exchange shows
    // in the result.
    const std::string json = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 111, "builtin_code": "ELU"},
          {"deprecated_builtin_code": 41, "builtin_code": "SUB"}],
        "buffers": [{}], "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 4]}, {"name": "y", "shape": [1, 4]},
          {"name": "e", "shape": [1, 4]}, {"name": "z", "shape": [1, 4]}], "inputs": [1, 0], "outputs": [3],
          "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [2]},
                        {"opcode_index": 1, "inputs": [2, 1], "outputs": [3], "builtin_options_type": "SubOptions",
                         "builtin_options": {}}]}]})";
    const fs::path model = write_model(work.path(), json);
    const fs::path out = work.path() / "o";
    // No input file is given, so the helper above is not used. The batch of 3 must match the
    // reshape(3, -1) in the script.
    const auto run = run_program(CORVANE_PROGRAM,
                                 {"validate", "-m", model.string(), "--target", "pelmoh7", "-b", "3", "-o", out.string(),
                                  "-w", (work.path() / "w").string(), "--validate.reference=armnn"},
                                 work.path().string());
    if (run.out.find("TFLite reference run declined") == std::string::npos) GTEST_SKIP() << "the engine took ELU";
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(kStandsIn), std::string::npos) << run.out;
    // Which archive input is which: the report's input lines, in the generated model's order.
    const std::string report = slurp(out / "network_validate_report.txt");
    const auto first_x = report.find("input 1/2          :   'x'");
    const auto first_y = report.find("input 1/2          :   'y'");
    // One of the two must be found, or the keys below would be chosen by default: a report in
    // another layout would then be taken to mean that y comes first.
    ASSERT_TRUE(first_x != std::string::npos || first_y != std::string::npos) << report;
    // The archive numbers its inputs in the report's order, so whichever name stands at 1/2
    // belongs to m_inputs_1.
    const std::string x_key = first_x != std::string::npos ? "m_inputs_1" : "m_inputs_2";
    const std::string y_key = first_x != std::string::npos ? "m_inputs_2" : "m_inputs_1";
    const auto py = python_script("ir_float_two", R"(
import sys, numpy as np
path, xk, yk = sys.stdin.read().split()
z = np.load(path)
x = z[xk].astype(np.float32).reshape(3, -1)
y = z[yk].astype(np.float32).reshape(3, -1)
r = z['m_outputs_1'].astype(np.float32).reshape(3, -1)
want = (np.where(x >= 0, x, np.exp(x) - np.float32(1)) - y).astype(np.float32)
swapped = (np.where(y >= 0, y, np.exp(y) - np.float32(1)) - x).astype(np.float32)
print('reference_ok' if np.allclose(r, want, rtol=1e-6, atol=1e-7) else 'reference_wrong %s vs %s' % (r.ravel()[:4], want.ravel()[:4]))
print('swap_differs' if not np.allclose(want, swapped, rtol=1e-3) else 'swap_same')
)", (out / "network_val_io.npz").string() + " " + x_key + " " + y_key);
    if (!py) GTEST_SKIP() << "no python3";
    EXPECT_NE(py->out.find("reference_ok"), std::string::npos) << py->out;
    // Guards the check itself: if exchanged inputs gave the same outputs, reference_ok would prove
    // nothing. With x = 1 and y = -1 the result is 2, and exchanged it is about -1.632.
    EXPECT_NE(py->out.find("swap_differs"), std::string::npos) << py->out;
    EXPECT_NE(run.out.find(kPassed), std::string::npos) << run.out;
}

}  // namespace

}  // namespace unity_test_e2e_ir_float_reference
