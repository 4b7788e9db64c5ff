// The constant producers fold at conversion: TFLite FILL and ZEROS_LIKE and ONNX ConstantOfShape
// (fed by a constant or by a Shape of the input, as exported zeros_like / ones_like are) become
// constants of the right shape, type and value; the generated network, built and run, equals
// numpy on the same input. A shape or value only known at run time is refused by name.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_folded_constants {

namespace {

namespace fs = std::filesystem;
using namespace generate_jobs;

// A float32 [1, 2, 3] input x; `ops` the operators after it, `tensors` the tensors after x.
std::string tflite_json(const std::string& codes, const std::string& buffers, const std::string& tensors,
                        const std::string& ops, int output) {
    return R"({"version": 3, "operator_codes": [)" + codes + R"(], "buffers": [{})" + buffers +
           R"(], "subgraphs": [{"tensors": [{"name": "x", "type": "FLOAT32", "shape": [1, 2, 3]})" + tensors +
           R"(], "inputs": [0], "outputs": [)" + std::to_string(output) + R"(], "operators": [)" + ops + "]}]}";
}

// The int32 sizes 1, 2, 3 and the float 2.5, little-endian.
const std::string kDims123 = R"(, {"data": [1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0]})";
const std::string kTwoAndAHalf = R"(, {"data": [0, 0, 32, 64]})";

// x + FILL([1, 2, 3], 2.5)
std::string fill_add() {
    return tflite_json(R"({"deprecated_builtin_code": 94, "builtin_code": "FILL"}, {"deprecated_builtin_code": 0, "builtin_code": "ADD"})",
                       kDims123 + kTwoAndAHalf,
                       R"(, {"name": "dims", "type": "INT32", "shape": [3], "buffer": 1}, {"name": "v", "type": "FLOAT32", "shape": [], "buffer": 2}, )"
                       R"({"name": "f", "type": "FLOAT32", "shape": [1, 2, 3]}, {"name": "y", "type": "FLOAT32", "shape": [1, 2, 3]})",
                       R"({"opcode_index": 0, "inputs": [1, 2], "outputs": [3]}, {"opcode_index": 1, "inputs": [0, 3], "outputs": [4]})",
                       4);
}

// max(x, ZEROS_LIKE(x))
std::string zeros_like_max() {
    return tflite_json(R"({"deprecated_builtin_code": 93, "builtin_code": "ZEROS_LIKE"}, {"deprecated_builtin_code": 55, "builtin_code": "MAXIMUM"})",
                       "",
                       R"(, {"name": "z", "type": "FLOAT32", "shape": [1, 2, 3]}, {"name": "y", "type": "FLOAT32", "shape": [1, 2, 3]})",
                       R"({"opcode_index": 0, "inputs": [0], "outputs": [1]}, {"opcode_index": 1, "inputs": [0, 1], "outputs": [2]})",
                       2);
}

// An ONNX model of x [1, 3, 4]: `kind` "shape" (Shape(x) -> ConstantOfShape(2.0) -> Mul(x, .)),
// "initializer" (ConstantOfShape(initializer [1, 3, 4], 0.75) -> Add(x, .)), "default" (no value
// attribute: zeros; Add) or "input" (the shape a graph input: refused).
std::string onnx_script(const fs::path& out) {
    return "import sys, onnx, numpy as np\n"
           "from onnx import helper, TensorProto, numpy_helper\n"
           "kind = sys.stdin.read().strip()\n"
           "x = helper.make_tensor_value_info('x', TensorProto.FLOAT, [1, 3, 4])\n"
           "y = helper.make_tensor_value_info('y', TensorProto.FLOAT, [1, 3, 4])\n"
           "inits, inputs, nodes = [], [x], []\n"
           "value = {'shape': 2.0, 'initializer': 0.75, 'input': 1.0}.get(kind)\n"
           "attrs = {} if value is None else {'value': helper.make_tensor('value', TensorProto.FLOAT, [1], [value])}\n"
           "if kind == 'shape': nodes.append(helper.make_node('Shape', ['x'], ['s']))\n"
           "elif kind == 'input': inputs.append(helper.make_tensor_value_info('s', TensorProto.INT64, [3]))\n"
           "else: inits.append(numpy_helper.from_array(np.array([1, 3, 4], dtype=np.int64), 's'))\n"
           "nodes.append(helper.make_node('ConstantOfShape', ['s'], ['c'], **attrs))\n"
           "nodes.append(helper.make_node('Mul' if kind == 'shape' else 'Add', ['x', 'c'], ['y']))\n"
           "g = helper.make_graph(nodes, 'g', inputs, [y], initializer=inits)\n"
           "m = helper.make_model(g, opset_imports=[helper.make_opsetid('', 13)])\n"
           "m.ir_version = 7\n"
           "onnx.checker.check_model(m)\n"
           "onnx.save(m, '" + out.string() + "')\n";
}

}  // namespace

TEST(FoldedConstantModels, FillZerosLikeAndConstantOfShapeGiveNumpysValues) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import onnx, numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx";
    const fs::path work = fresh_scratch("folded_cases");
    struct Case {
        std::string name, formula;  // formula: numpy of x
        fs::path model;
    };
    std::vector<Case> cases = {
        {"fill_add", "x + np.float32(2.5)", work / "fill_add.tflite"},
        {"zeros_like_max", "np.maximum(x, 0)", work / "zeros_like_max.tflite"},
        {"onnx_shape", "x * np.float32(2.0)", work / "onnx_shape.onnx"},
        {"onnx_initializer", "x + np.float32(0.75)", work / "onnx_initializer.onnx"},
        {"onnx_default", "x + np.float32(0)", work / "onnx_default.onnx"},
    };
    corvane::testing_support::write_bytes(cases[0].model, corvane::testing_support::tflite_from_json(fill_add()));
    corvane::testing_support::write_bytes(cases[1].model, corvane::testing_support::tflite_from_json(zeros_like_max()));
    for (const char* kind : {"shape", "initializer", "default"}) {
        const auto made = corvane::testing_support::python_script(
            std::string("folded_onnx_") + kind, onnx_script(work / (std::string("onnx_") + kind + ".onnx")), kind);
        ASSERT_TRUE(made && made->exited_with(0)) << (made ? made->out : "no /usr/bin/python3");
    }
    // Twelve (or six) floats of both signs.
    std::vector<std::string> want;
    std::vector<Job> jobs;
    for (const Case& c : cases) {
        const std::size_t n = c.name.rfind("onnx", 0) == 0 ? 12 : 6;
        const fs::path in = work / (c.name + ".in.bin");
        const std::string script = "import numpy as np, sys\n"
                                   "x = (np.arange(" + std::to_string(n) + ", dtype=np.float32) - 5.5) * np.float32(0.75)\n"
                                   "x.tofile(sys.stdin.read().strip())\n"
                                   "print(np.ascontiguousarray((" + c.formula + ").astype(np.float32)).tobytes().hex())\n";
        const auto ref = corvane::testing_support::python_script(c.name + "_ref", script, in.string());
        ASSERT_TRUE(ref && ref->exited_with(0)) << (ref ? ref->out : "no /usr/bin/python3");
        want.push_back(ref->lines().front());
        add_jobs(jobs, c.name, c.model, work);
    }
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i)
        for (const Job& job : jobs) {
            if (job.name != cases[i].name) continue;
            SCOPED_TRACE(job.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
            ASSERT_NO_FATAL_FAILURE(expect_generated(job));
            const auto got = host_lines(job, {work / (cases[i].name + ".in.bin")});
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], want[i]);
        }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// ZEROS_LIKE alone reads its input only for the shape: once folded, nothing reads the network
// input. Asked channel first (inputs, or both sides), at a batch of one and of two, the network
// still takes the user's layout (the report says the channel-first shape), gives TensorFlow Lite
// Micro's bytes for the same data, and host validation passes.
TEST(FoldedConstantModels, ZerosLikeOfAChannelFirstInputGivesTfliteMicrosBytes) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const fs::path tflm = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    if (!fs::exists(tflm)) GTEST_SKIP() << "no TFLite Micro reference runner at " << tflm;
    const fs::path work = fresh_scratch("folded_zeros_chfirst");
    struct Case {
        std::string name;
        int batch;
        std::vector<std::string> options;
        std::string input_line;  // the report's, as the user hands the data
    };
    const std::vector<Case> cases = {
        {"b1_in", 1, {"--inputs-ch-position", "chfirst"}, "'x', f32(1x3x4x5)"},
        {"b1_both", 1, {"--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"}, "'x', f32(1x3x4x5)"},
        {"b2_in", 2, {"--inputs-ch-position", "chfirst"}, "'x', f32(1x2x3x4x5)"},
        {"b2_both", 2, {"--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"}, "'x', f32(1x2x3x4x5)"},
    };
    std::vector<Job> jobs;
    for (const Case& c : cases) {
        const std::string shape = "[" + std::to_string(c.batch) + ", 4, 5, 3]";
        const std::string json =
            R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 93, "builtin_code": "ZEROS_LIKE"}],
                "buffers": [{}], "subgraphs": [{"tensors": [{"name": "x", "type": "FLOAT32", "shape": )" + shape +
            R"(}, {"name": "z", "type": "FLOAT32", "shape": )" + shape + R"(}], "inputs": [0], "outputs": [1],
                "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]}]}]})";
        corvane::testing_support::write_bytes(work / (c.name + ".tflite"), corvane::testing_support::tflite_from_json(json));
        // Values of both signs, none zero: an output that copied the input would show.
        std::vector<float> x;
        for (int i = 0; i < c.batch * 60; ++i) x.push_back(float(i % 7) * 0.5f - 1.75f);
        std::ofstream(work / (c.name + ".in.bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * sizeof(float)));
        add_jobs(jobs, c.name, work / (c.name + ".tflite"), work);
        jobs[jobs.size() - 2].options = jobs.back().options = c.options;
    }
    generate_and_build(jobs, work);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeros whatever the layout: the reference runs on the channel-last data.
        const FrameworkRun want = framework_run(tflm, work / (c.name + ".tflite"), work / (c.name + ".in.bin"));
        ASSERT_EQ(want.status, 0) << want.out;
        ASSERT_EQ(want.line.size(), std::size_t(c.batch) * 60 * 8) << want.out;
        for (const Job& job : jobs) {
            if (job.name != c.name) continue;
            SCOPED_TRACE(job.legacy ? "legacy interface" : "lite interface");
            ASSERT_TRUE(job.why.empty()) << job.said.substr(0, 800) << job.why.substr(0, 800);
            const auto got = host_lines(job, {work / (c.name + ".in.bin")});
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0], want.line);
            const std::string report = slurp(job.out / "network_generate_report.txt");
            EXPECT_NE(report.find("input 1/1          :   " + c.input_line), std::string::npos) << report;
        }
        // Host validation's float reference is TFLite's interpreter, installed with the npm runners.
        if (!fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules")) continue;
        const fs::path v = work / ("v_" + c.name);
        fs::create_directories(v);
        const Shell validated = validate_on_host(work / (c.name + ".tflite"), v, c.options);
        EXPECT_EQ(validated.status, 0) << validated.out.substr(0, 3000);
        EXPECT_NE(validated.out.find("Validation passed"), std::string::npos) << validated.out.substr(0, 3000);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

TEST(FoldedConstantModels, ShapeKnownOnlyAtRunTimeIsRefusedByName) {
    if (sh("/usr/bin/python3 -c 'import onnx'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx";
    const fs::path work = fresh_scratch("folded_refusal");
    const fs::path model = work / "onnx_input.onnx";
    const auto made = corvane::testing_support::python_script("folded_onnx_input", onnx_script(model), "input");
    ASSERT_TRUE(made && made->exited_with(0)) << (made ? made->out : "no /usr/bin/python3");
    const fs::path out = work / "out";
    expect_generate_refuses(work, model, out, "its shape is computed at run time; only a constant shape folds");
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// In a channel-first graph (a convolution's): ConstantOfShape from an initializer (a broadcast
// [1, 3, 4, 1]) and from the Shape of the convolution's output, added and multiplied in. The
// host run of validate against ONNX Runtime on the same inputs (the conv_pool fixtures' check).
TEST(FoldedConstantModels, ConstantOfShapeInAChannelFirstGraphMatchesOnnxRuntime) {
    const fs::path runner = fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "onnx_runner.js";
    if (!fs::exists(runner) || !fs::exists(runner.parent_path() / "node_modules")) GTEST_SKIP() << "no ONNX Runtime";
    if (sh("/usr/bin/python3 -c 'import onnx, numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx";
    const fs::path work = fresh_scratch("folded_conv");
    const fs::path model = work / "conv_constant_of_shape.onnx";
    const auto made = corvane::testing_support::python_script("folded_conv_onnx", R"(
import sys, onnx, numpy as np
from onnx import helper as h, TensorProto as T, numpy_helper as nh
x = h.make_tensor_value_info('x', T.FLOAT, [1, 2, 4, 5])
y = h.make_tensor_value_info('y', T.FLOAT, [1, 3, 4, 5])
w = nh.from_array(np.random.RandomState(0).randn(3, 2, 3, 3).astype(np.float32), 'w')
s = nh.from_array(np.array([1, 3, 4, 1], dtype=np.int64), 's')
value = lambda v: h.make_tensor('value', T.FLOAT, [1], [v])
nodes = [h.make_node('Conv', ['x', 'w'], ['c'], pads=[1, 1, 1, 1]),
         h.make_node('ConstantOfShape', ['s'], ['k'], value=value(0.5)),
         h.make_node('Shape', ['c'], ['cs']),
         h.make_node('ConstantOfShape', ['cs'], ['k2'], value=value(2.0)),
         h.make_node('Add', ['c', 'k'], ['a']), h.make_node('Mul', ['a', 'k2'], ['y'])]
g = h.make_graph(nodes, 'g', [x], [y], initializer=[w, s])
m = h.make_model(g, opset_imports=[h.make_opsetid('', 13)])
m.ir_version = 7
onnx.checker.check_model(m)
onnx.save(m, sys.stdin.read().strip())
)", model.string());
    ASSERT_TRUE(made && made->exited_with(0)) << (made ? made->out : "no /usr/bin/python3");
    const Shell run = validate_on_host(model, work);
    ASSERT_EQ(run.status, 0) << run.out;
    const auto compared = corvane::testing_support::run_program(
        "/usr/bin/python3", {(fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "conv_pool" / "compare_host_run.py").string(),
                             (work / "o" / "network_val_io.npz").string(), model.string(), runner.string()});
    EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
    EXPECT_NE(compared.out.find("samples="), std::string::npos) << compared.out;
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_folded_constants
