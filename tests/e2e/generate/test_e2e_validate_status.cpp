// The exit status of `corvane validate`: a run whose outputs differ from the original model's by
// more than the expected error fails, with the line that says so; within it, the run passes. A
// model the reference engine cannot read is validated against the imported graph run in float,
// and says so.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"
#include "utilities/reference_runners.hpp"

namespace fs = std::filesystem;

TEST(ValidateStatus, AnErrorAboveTheExpectedOneFailsTheCommand) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix/mnist_valid_f.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    const fs::path work = fs::temp_directory_path() / ("corvane_valstatus_" + std::to_string(::getpid()));
    fs::remove_all(work);
    // The strongest codebook compression makes this small model's outputs differ by about 0.13
    // (L2 relative): above the default expected error of 0.01, within 0.5. A failure says that
    // the lossy compression adds to the error, and how to check; not where the compression kept
    // every weight (hello_world's dense layers are too small for a table of 256 values).
    const fs::path hello = fs::path(CORVANE_SHARED_MODELS) / "tflite/tflite-micro/hello_world_float.tflite";
    struct Case {
        fs::path model;
        const char* level;
        const char* expected;
        int status;
        const char* line;
        bool hint;
    };
    for (const Case& c : {Case{model, "high", nullptr, 1, "E: validation error above the expected one: x-cross output #1: l2r=", true},
                          Case{model, "high", "0.5", 0, "Validation passed: x-cross l2r=", false},
                          Case{hello, "low", "1e-9", 1, "E: validation error above the expected one: x-cross output #1: l2r=", false}}) {
        SCOPED_TRACE(c.model.filename().string() + " " + c.level + " " + (c.expected ? c.expected : "default"));
        const fs::path out = work / (c.model.stem().string() + c.level + (c.expected ? c.expected : "default"));
        std::vector<std::string> args = {"validate", "-m", c.model.string(), "--target", "pelmoh7", "-c", c.level,
                                         "-o", (out / "o").string(), "-w", (out / "w").string()};
        if (c.expected) args.push_back(std::string("--validate.expected_error=") + c.expected);
        const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
        const std::string hint = std::string("the weights were compressed with loss (--compression ") + c.level + ": ";
        const auto at = run.out.find(hint);
        EXPECT_EQ(at != std::string::npos, c.hint) << run.out;
        EXPECT_EQ(run.out.find("compressed with loss") != std::string::npos, c.hint) << run.out;
        if (at != std::string::npos) {
            EXPECT_GT(at, run.out.find(c.line)) << run.out;
            EXPECT_NE(run.out.find("--validate.expected_error", at), std::string::npos) << run.out;
        }
    }
    fs::remove_all(work);
}

// FLOOR (x) + x: the generated network computes it; this machine's Arm NN parser has no FLOOR.
TEST(ValidateStatus, AModelTheReferenceCannotReadIsValidatedAgainstTheFloatRun) {
    corvane::testing_support::TempDir work;
    const std::string json = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 8, "builtin_code": "FLOOR"},
          {"deprecated_builtin_code": 0, "builtin_code": "ADD"}],
        "buffers": [{}], "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 4]}, {"name": "f", "shape": [1, 4]},
          {"name": "y", "shape": [1, 4]}], "inputs": [0], "outputs": [2],
          "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]},
                        {"opcode_index": 1, "inputs": [1, 0], "outputs": [2], "builtin_options_type": "AddOptions",
                         "builtin_options": {}}]}]})";
    const fs::path model = work.path() / "floor.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
    const auto run = corvane::testing_support::run_program(
        CORVANE_PROGRAM, {"validate", "-m", model.string(), "--target", "pelmoh7", "--validate.reference=armnn"},
        work.path().string());
    if (run.out.find("TFLite reference run declined") == std::string::npos) GTEST_SKIP() << "this Arm NN reads FLOOR";
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("TFLite reference run declined: the reference engine cannot read the model (reference runner "
                           "armnn_tflite_runner cannot read '" + model.string() + "': "),
              std::string::npos)
        << run.out;
    // The imported graph run in float stands in for the engine.
    EXPECT_NE(run.out.find("Validation passed: x-cross (IR float reference) l2r="), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("TOOL ERROR"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\x08'), std::string::npos) << "a raw byte of the engine's message reached the report";
}

// A QUANTIZE that keeps scale and zero point is taken out, and the network is left with no layer:
// its output is its input. The output is still measured; the per-layer part has nothing to pair.
TEST(ValidateStatus, ANetworkLeftWithNoLayerIsValidated) {
    corvane::testing_support::TempDir work;
    const std::string json = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 114, "builtin_code": "QUANTIZE"}],
        "buffers": [{}], "subgraphs": [{"tensors": [
          {"name": "x", "type": "INT8", "shape": [1, 6], "quantization": {"scale": [0.0235], "zero_point": [-3]}},
          {"name": "y", "type": "INT8", "shape": [1, 6], "quantization": {"scale": [0.0235], "zero_point": [-3]}}],
          "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]}]}]})";
    const fs::path model = work.path() / "requantise_identity.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
    const auto run = generate_jobs::validate_on_host(model, work.path());
    const std::string& said = run.out;
    EXPECT_EQ(run.status, 0) << said;
    EXPECT_EQ(said.find("TOOL ERROR"), std::string::npos) << said;
    EXPECT_NE(said.find("Output #1 is computed by no layer: its error is not given to a layer"), std::string::npos)
        << said;
    EXPECT_NE(said.find("Validation passed: x-cross max_lsb=0 "), std::string::npos) << said;
}

// Samples and reference outputs holding NaN and infinities: ONNX's IsNaN and IsInf tests on their
// own data sets (validate refused such data), an Add doubling [nan, 1, inf, -inf] (NaN meets NaN,
// each infinity the same one: it passes, counting them) and the same against a reference holding
// 1 where the network gives NaN, and a Sqrt of -1 against a reference of 0 (the NaN read as 0
// passed it): these two fail, naming the element.
TEST(ValidateStatus, NonFiniteDataComparesNanWithNanAndEqualInfinities) {
    const fs::path node = "/usr/share/libonnx-testdata/data/node";
    if (!fs::exists(node / "test_isnan")) GTEST_SKIP() << "no ONNX node tests";
    corvane::testing_support::TempDir work;
    const auto made = corvane::testing_support::python_script("valnf", R"(
import numpy as np, onnx
from onnx import helper as h, TensorProto as T
work = ")" + work.path().string() + R"("
def model(name, op):
    x = h.make_tensor_value_info("x", T.FLOAT, [1, 4]); y = h.make_tensor_value_info("y", T.FLOAT, [1, 4])
    inputs = ["x", "x"] if op == "Add" else ["x"]
    onnx.save(h.make_model(h.make_graph([h.make_node(op, inputs, ["y"])], name, [x], [y]),
                           opset_imports=[h.make_opsetid("", 13)]), f"{work}/{name}.onnx")
model("twice", "Add"); model("root", "Sqrt")
save = lambda name, v: np.save(f"{work}/{name}.npy", np.array([v], np.float32))
save("twice_x", [np.nan, 1, np.inf, -np.inf]); save("twice_wrong", [1, 2, np.inf, -np.inf])
save("root_x", [-1, 4, 9, 0]); save("root_wrong", [0, 2, 3, 0])
)");
    ASSERT_TRUE(made && made->status == 0) << (made ? made->out : "no /usr/bin/python3");
    const fs::path w = work.path();
    struct Row {
        std::string name;
        fs::path model;
        std::vector<std::string> data;
        int status;
        std::vector<std::string> lines;
    };
    const std::string differ = "nan/inf: 1 element(s) a NaN or an infinity on one side only (first: element ";
    const std::vector<Row> rows = {
        {"isnan", node / "test_isnan/model.onnx", {(node / "test_isnan/test_data_set_0/input_0.pb").string()}, 0,
         {"the samples hold 2 NaN and 0 infinite value(s)", "Validation passed: x-cross l2r=0 "}},
        {"isinf", node / "test_isinf/model.onnx", {(node / "test_isinf/test_data_set_0/input_0.pb").string()}, 0,
         {"the samples hold 1 NaN and 3 infinite value(s)", "Validation passed: x-cross l2r=0 "}},
        {"twice", w / "twice.onnx", {(w / "twice_x.npy").string()}, 0,
         {"nan/inf: 3 element(s) alike on both sides (NaN and NaN, or the same infinity), left out of the figures, "
          "computed over the 1 finite one(s)",
          "Validation passed: x-cross l2r=0 "}},
        {"twice_wrong", w / "twice.onnx", {(w / "twice_x.npy").string(), (w / "twice_wrong.npy").string()}, 1,
         {"the reference outputs hold 0 NaN and 2 infinite value(s)",
          "E: validation error: c-model output #1: " + differ +
              "0 of the values flattened samples first, reference 1.0, predicted nan)"}},
        {"root_wrong", w / "root.onnx", {(w / "root_x.npy").string(), (w / "root_wrong.npy").string()}, 1,
         {"E: validation error: c-model output #1: " + differ +
          "0 of the values flattened samples first, reference 0.0, predicted nan)"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args = {"validate", "-m", r.model.string(), "--target", "pelmoh7", "--mode", "host",
                                         "-o", (w / r.name).string(), "-w", (w / (r.name + "_ws")).string(),
                                         "--valinput", r.data[0]};
        if (r.data.size() > 1) args.insert(args.end(), {"--valoutput", r.data[1]});
        const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args);
        EXPECT_EQ(run.status, r.status) << run.out << run.err;
        for (const std::string& line : r.lines) EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
        EXPECT_EQ(run.out.find("Validation passed") != std::string::npos, r.status == 0) << run.out;
    }
    // The IsNaN and IsInf networks gave their data sets' outputs.
    const auto same = corvane::testing_support::python_script("valnfcmp", R"(
import numpy as np, onnx
from onnx import numpy_helper
for name in ("isnan", "isinf"):
    t = onnx.TensorProto()
    t.ParseFromString(open(f")" + node.string() + R"(/test_{name}/test_data_set_0/output_0.pb", "rb").read())
    want = numpy_helper.to_array(t)
    got = np.load(f")" + w.string() + R"(/{name}/network_val_io.npz")["c_outputs_1"]
    assert np.array_equal(got.reshape(want.shape).astype(bool), want), (name, got, want)
print("same")
)");
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->out, "same\n");
}

// A failed float check of an ONNX or TFLite model says when the float32 reference itself moves
// beyond the bound for inputs one float32 step away: the logistic map x * (4 - 4x) iterated 24
// times, each iterate through Exp then Log (which the engines and the generated code round
// differently), is chaotic: a step's difference grows to the size of the values. The warned
// figure is the engine's own run on the stepped inputs, run here; a well-conditioned model that
// fails for its lossy weights (a dense layer of 256 x 64, -c high) gets none, but the line saying
// how far the reference moved.
TEST(ValidateStatus, AFailedFloatCheckSaysWhenTheEngineReferenceIsIllConditionedInFloat32) {
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "onnx, numpy"))
        GTEST_SKIP() << "no /usr/bin/python3 with onnx and numpy";
    corvane::testing_support::TempDir work;
    const fs::path w = work.path();
    const auto made = corvane::testing_support::python_script("valcond", R"(
import json, numpy as np, onnx
from onnx import helper as h, TensorProto as T, numpy_helper as nh
work = ")" + w.string() + R"("
steps = 24
def onnx_model(name, nodes, inits, n_in, n_out):
    g = h.make_graph(nodes, name, [h.make_tensor_value_info("x", T.FLOAT, [1, n_in])],
                     [h.make_tensor_value_info(nodes[-1].output[0], T.FLOAT, [1, n_out])], inits)
    m = h.make_model(g, opset_imports=[h.make_opsetid("", 13)]); m.ir_version = 8
    onnx.checker.check_model(m); onnx.save(m, f"{work}/{name}.onnx")
def tflite_json(name, codes, tensors, buffers, ops):
    model = {"version": 3, "operator_codes": [{"deprecated_builtin_code": d, "builtin_code": c} for c, d in codes],
             "buffers": buffers, "subgraphs": [{"tensors": tensors, "inputs": [0], "outputs": [len(tensors) - 1],
                                                "operators": ops}]}
    json.dump(model, open(f"{work}/{name}.json", "w"))
f32 = lambda v: list(np.array(v, np.float32).tobytes())
# map: x -> e = exp(x), l = log(e), r = l * -4 + 4, y = l * r
nodes, x = [], "x"
for k in range(steps):
    nodes += [h.make_node("Exp", [x], [f"e{k}"]), h.make_node("Log", [f"e{k}"], [f"l{k}"]),
              h.make_node("Mul", [f"l{k}", "m4"], [f"a{k}"]), h.make_node("Add", [f"a{k}", "p4"], [f"r{k}"]),
              h.make_node("Mul", [f"l{k}", f"r{k}"], [f"y{k}"])]
    x = f"y{k}"
onnx_model("map", nodes, [nh.from_array(np.array(-4, np.float32), "m4"), nh.from_array(np.array(4, np.float32), "p4")], 8, 8)
tensors = [{"name": "x", "shape": [1, 8]}, {"name": "m4", "shape": [], "buffer": 1}, {"name": "p4", "shape": [], "buffer": 2}]
ops, cur = [], 0
for k in range(steps):
    base = len(tensors)
    tensors += [{"name": f"{n}{k}", "shape": [1, 8]} for n in "elary"]
    e, l, a, r, y = range(base, base + 5)
    ops += [{"opcode_index": 2, "inputs": [cur], "outputs": [e]}, {"opcode_index": 3, "inputs": [e], "outputs": [l]},
            {"opcode_index": 0, "inputs": [l, 1], "outputs": [a]}, {"opcode_index": 1, "inputs": [a, 2], "outputs": [r]},
            {"opcode_index": 0, "inputs": [l, r], "outputs": [y]}]
    cur = y
tflite_json("map", [("MUL", 18), ("ADD", 0), ("EXP", 47), ("LOG", 73)], tensors, [{}, {"data": f32(-4)}, {"data": f32(4)}], ops)
np.save(f"{work}/map_x.npy", np.random.default_rng(3).uniform(0.05, 0.95, size=(2, 8)).astype(np.float32))
rng = np.random.default_rng(5)
wt = rng.standard_normal((64, 256)).astype(np.float32)
onnx_model("dense", [h.make_node("Gemm", ["x", "w"], ["y"], transB=1)], [nh.from_array(wt, "w")], 256, 64)
tflite_json("dense", [("FULLY_CONNECTED", 9)],
            [{"name": "x", "shape": [1, 256]}, {"name": "w", "shape": [64, 256], "buffer": 1}, {"name": "y", "shape": [1, 64]}],
            [{}, {"data": list(wt.tobytes())}], [{"opcode_index": 0, "inputs": [0, 1, -1], "outputs": [2],
              "builtin_options_type": "FullyConnectedOptions", "builtin_options": {}}])
np.save(f"{work}/dense_x.npy", rng.standard_normal((2, 256)).astype(np.float32))
)");
    ASSERT_TRUE(made && made->status == 0) << (made ? made->out : "no /usr/bin/python3");
    for (const char* name : {"map", "dense"}) {
        std::ifstream in(w / (std::string(name) + ".json"));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        corvane::testing_support::write_bytes(w / (std::string(name) + ".tflite"),
                                              corvane::testing_support::tflite_from_json(text));
    }
    const bool interpreter = fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference" / "tflite_runner.js");
    // The L2 distance of the engine's own outputs on `x` from those on x one float32 step higher,
    // relative to the latter (as validate's l2r is to the side it checks).
    const auto moved_l2r = [](const fs::path& model, const corvane::NdArray& x) {
        corvane::NdArray up = x.astype(corvane::DType::Float32);
        for (float& v : up.view<float>()) v = std::nextafter(v, std::numeric_limits<float>::infinity());
        std::vector<double> a, b;
        if (model.extension() == ".onnx") {
            // One sample a run, as the model's batch is one.
            const auto outputs = [&](const corvane::NdArray& in, std::vector<double>& into) {
                std::vector<corvane::NamedArrays> runs;
                for (std::int64_t s = 0; s < in.dim(0); ++s) runs.push_back({{"x", in.slice(0, s, s + 1)}});
                for (const corvane::NamedArrays& out : corvane::onnx_run_many(model, runs)) {
                    const std::vector<double> v = out.at(0).second.to_doubles();
                    into.insert(into.end(), v.begin(), v.end());
                }
            };
            outputs(x, a);
            outputs(up, b);
        } else {
            a = corvane::tflite_reference_run(corvane::TfliteEngine::TFLITE, model, {x}).at(0).to_doubles();
            b = corvane::tflite_reference_run(corvane::TfliteEngine::TFLITE, model, {up}).at(0).to_doubles();
        }
        double num = 0, den = 0;
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) num += (b[i] - a[i]) * (b[i] - a[i]), den += b[i] * b[i];
        return std::sqrt(num) / std::sqrt(den);
    };
    struct Row {
        std::string model;
        const char* engine;
        std::vector<std::string> extra;
        bool warned;
    };
    const std::vector<Row> rows = {
        {"map.onnx", "ONNX Runtime reference", {}, true},
        {"map.tflite", "TFLite reference", {}, true},
        {"dense.onnx", "ONNX Runtime reference", {"-c", "high"}, false},
        {"dense.tflite", "TFLite reference", {"-c", "high"}, false},
    };
    const std::string probed = "With every float input one float32 step higher the reference moves by l2r=";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.model + (r.extra.empty() ? "" : " -c high"));
        if (!interpreter && fs::path(r.model).extension() == ".tflite") continue;
        const fs::path model = w / r.model;
        const std::string data = (w / (fs::path(r.model).stem().string() + "_x.npy")).string();
        std::vector<std::string> args = {"validate", "-m", model.string(), "--target", "pelmoh7", "-vi", data,
                                         "-o", (w / ("o_" + r.model)).string(), "-w", (w / ("w_" + r.model)).string()};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args);
        EXPECT_EQ(run.status, 1) << run.out;
        const auto failed = run.out.find("E: validation error above the expected one: x-cross output #1: l2r=");
        ASSERT_NE(failed, std::string::npos) << run.out;
        const std::string warning = std::string("output #1 is ill-conditioned in float32: with every float input one "
                                                "float32 step higher the ") + r.engine + " moves by l2r=";
        const auto at = run.out.find(warning);
        ASSERT_EQ(at != std::string::npos, r.warned) << run.out;
        const double want = moved_l2r(model, corvane::load_npy(data));
        if (!r.warned) {
            const auto line = run.out.find(probed);
            ASSERT_NE(line, std::string::npos) << run.out;
            EXPECT_LT(want, 1e-5);
            EXPECT_LT(std::stod(run.out.substr(line + probed.size())), 1e-5) << run.out;
            continue;
        }
        EXPECT_GT(at, failed);
        EXPECT_GT(want, 0.01);
        EXPECT_NEAR(std::stod(run.out.substr(at + warning.size())), want, 1e-5 * want) << run.out;
        EXPECT_NE(run.out.find("above the expected 0.01: no float32 computation of this model", at), std::string::npos)
            << run.out;
        // The report keeps the warning among its comments.
        std::ifstream report(w / ("o_" + r.model) / "network_validate_report.txt");
        const std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(warning), std::string::npos);
    }
}
