// ONNX weights and biases that exporters compute from stored tensors (a transpose, a reshape, a
// cast from float16, a per-channel dequantisation behind an Identity, a weight-norm scale) fold
// into constants at import: the generated network, validated on the host, equals ONNX Runtime on
// the same inputs. So do convolutions whose weights or bias come from a graph input (known only
// at run time: spelt out, not folded); a fold the operator's definition rejects names the node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/cached_onnx_runs.hpp"
#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/python_script.hpp"

namespace unity_test_e2e_folded_weights {

namespace {

namespace fs = std::filesystem;
using namespace generate_jobs;

// Writes <folder>/<case>.onnx for every case the script knows; the folder comes on stdin.
const char* const kModels = R"(
import sys, onnx, numpy as np
from onnx import helper as h, TensorProto as T, numpy_helper as nh
out = sys.stdin.read().strip()
r = np.random.RandomState(7)
w = r.randn(4, 3, 3, 3).astype(np.float32)
b = r.randn(4).astype(np.float32)
B = r.randn(5, 3).astype(np.float32)
x4 = h.make_tensor_value_info('x', T.FLOAT, [1, 3, 6, 6])
x2 = h.make_tensor_value_info('x', T.FLOAT, [1, 5])
def save(name, nodes, inits, inputs, shape):
    g = h.make_graph(nodes, name, inputs, [h.make_tensor_value_info('y', T.FLOAT, shape)], inits)
    m = h.make_model(g, opset_imports=[h.make_opsetid('', 13)])
    m.ir_version = 7
    onnx.checker.check_model(m)
    onnx.save(m, f'{out}/{name}.onnx')
conv = lambda wt, bt='b': h.make_node('Conv', ['x', wt] + ([bt] if bt else []), ['y'], kernel_shape=[3, 3], pads=[1, 1, 1, 1])
a = nh.from_array
save('transpose', [h.make_node('Transpose', ['wt'], ['w'], perm=[1, 0, 2, 3]), conv('w')],
     [a(w.transpose(1, 0, 2, 3).copy(), 'wt'), a(b, 'b')], [x4], [1, 4, 6, 6])
save('reshape', [h.make_node('Reshape', ['wf', 's'], ['w']), h.make_node('Reshape', ['bf', 's1'], ['bb']), conv('w', 'bb')],
     [a(w.reshape(4, -1), 'wf'), a(np.array([0, 3, -1, 3], np.int64), 's'), a(b.reshape(2, 2), 'bf'),
      a(np.array([-1], np.int64), 's1')], [x4], [1, 4, 6, 6])
save('cast_float16', [h.make_node('Cast', ['wh'], ['w'], to=T.FLOAT), conv('w')],
     [a(w.astype(np.float16), 'wh'), a(b, 'b')], [x4], [1, 4, 6, 6])
q = np.clip(np.round(w / 0.02), -127, 127).astype(np.int8)
scales = (0.02 * (1 + np.arange(4) / 10)).astype(np.float32)
save('dequantize_identity', [h.make_node('DequantizeLinear', ['wq', 'ws', 'wz'], ['wd'], axis=0),
                             h.make_node('Identity', ['wd'], ['w']), conv('w')],
     [a(q, 'wq'), a(scales, 'ws'), a(np.array([3, -2, 0, 1], np.int8), 'wz'), a(b, 'b')], [x4], [1, 4, 6, 6])
# weight norm: g * v / |v| per output channel, the bias offset by a constant
norm = np.sqrt((w * w).sum(axis=(1, 2, 3), keepdims=True)).astype(np.float32)
save('weight_norm', [h.make_node('Mul', ['v', 'g'], ['gv']), h.make_node('Div', ['gv', 'n'], ['w']),
                     h.make_node('Add', ['b0', 'db'], ['bb']), conv('w', 'bb')],
     [a(w, 'v'), a(r.rand(4, 1, 1, 1).astype(np.float32) + 0.5, 'g'), a(norm, 'n'), a(b, 'b0'),
      a(np.array([0.25], np.float32), 'db')], [x4], [1, 4, 6, 6])
save('gemm_transpose_b', [h.make_node('Transpose', ['bt'], ['B']), h.make_node('Gemm', ['x', 'B', 'c'], ['y'])],
     [a(B.T.copy(), 'bt'), a(b[:3].copy(), 'c')], [x2], [1, 3])
save('matmul_unsqueeze_squeeze', [h.make_node('Unsqueeze', ['bf', 'ax'], ['B1']), h.make_node('Squeeze', ['B1', 'ax'], ['B']),
                                  h.make_node('MatMul', ['x', 'B'], ['y'])],
     [a(B, 'bf'), a(np.array([0], np.int64), 'ax')], [x2], [1, 3])
# refused: a reshape its data cannot take (ONNX Runtime refuses it too)
save('reshape_invalid', [h.make_node('Reshape', ['wf', 's'], ['w']), conv('w')],
     [a(w.reshape(-1), 'wf'), a(np.array([4, 0, -1, 3], np.int64), 's'), a(b, 'b')], [x4], [1, 4, 6, 6])
# weights or bias known only at run time (spelt out in slices and matrix products)
save('weights_input', [conv('w')], [a(b, 'b')], [x4, h.make_tensor_value_info('w', T.FLOAT, [4, 3, 3, 3])], [1, 4, 6, 6])
save('bias_input', [conv('wc', 'b')], [a(w, 'wc')], [x4, h.make_tensor_value_info('b', T.FLOAT, [4])], [1, 4, 6, 6])
save('weights_from_input', [h.make_node('Reshape', ['wf', 's'], ['w']), conv('w')],
     [a(np.array([4, 3, 3, 3], np.int64), 's'), a(b, 'b')], [x4, h.make_tensor_value_info('wf', T.FLOAT, [108])], [1, 4, 6, 6])
)";

// Runs the script once and writes the whole set of models, so each test gets every case, even
// those it does not use. It returns void because ASSERT_TRUE leaves a function with a plain
// return. A fatal failure here ends this helper only, not the test that called it.
void make_models(const fs::path& work) {
    const auto made = corvane::testing_support::python_script("folded_weights_models", kModels, work.string());
    // `made` is tested before it is dereferenced: an empty result means the interpreter gave no
    // run to ask about, and the message then names python3 instead of the script's output.
    ASSERT_TRUE(made && made->exited_with(0)) << (made ? made->out : "no /usr/bin/python3");
}

}  // namespace

// Two groups run here. Models whose weights fold to constants go through a separate comparison
// script, which is given the model and the ONNX Runtime runner. Models with weights or bias as a
// graph input are judged from the validation's own archive.
TEST(FoldedWeightModels, ComputedConstantWeightsMatchOnnxRuntime) {
    const fs::path runner = fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "onnx_runner.js";
    // The runner script alone is not enough: its packages sit in node_modules beside it. Both
    // skips come before the scratch folder is made, so a skipped test leaves nothing behind.
    if (!fs::exists(runner) || !fs::exists(runner.parent_path() / "node_modules")) GTEST_SKIP() << "no ONNX Runtime";
    if (sh("/usr/bin/python3 -c 'import onnx, numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx";
    const fs::path work = fresh_scratch("wfold_match");
    make_models(work);
    // Each name must match a save() in the script, which names the .onnx file. In "reshape" the
    // weights are stored as 4x27 with target [0, 3, -1, 3]: 0 copies the 4, and -1 becomes 108 /
    // (4 * 3 * 3) = 3, giving 4x3x3x3. In "dequantize_identity" each output channel has its own
    // scale and zero point: code 10 is (10 - 3) * 0.02 = 0.14 in channel 0 but (10 + 2) * 0.022 =
    // 0.264 in channel 1.
    for (const char* name : {"transpose", "reshape", "cast_float16", "dequantize_identity", "weight_norm",
                             "gemm_transpose_b", "matmul_unsqueeze_squeeze"}) {
        SCOPED_TRACE(name);
        const fs::path model = work / (std::string(name) + ".onnx");
        const fs::path run_dir = work / name;
        fs::create_directories(run_dir);
        const Shell run = validate_on_host(model, run_dir);
        // Fatal, because the comparison below reads the archive this run leaves under run_dir/o.
        // It also ends the test: later models are not tried and the scratch folder stays.
        ASSERT_EQ(run.status, 0) << run.out;
        const auto compared = corvane::testing_support::run_program(
            "/usr/bin/python3", {(fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "conv_pool" / "compare_host_run.py").string(),
                                 (run_dir / "o" / "network_val_io.npz").string(), model.string(), runner.string()});
        EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
        // The exit status does not say how much was compared, so the script's sample count is
        // checked as well.
        EXPECT_NE(compared.out.find("samples=10"), std::string::npos) << compared.out;
    }
    // Run-time weights or bias (two inputs): the validation's own ONNX Runtime run is the reference.
    for (const char* name : {"weights_input", "bias_input", "weights_from_input"}) {
        // In "weights_from_input" the Reshape's target shape is a constant but its 108 values are
        // a graph input, so a constant shape is not enough to make the node foldable.
        SCOPED_TRACE(name);
        const fs::path model = work / (std::string(name) + ".onnx");
        const fs::path run_dir = work / name;
        fs::create_directories(run_dir);
        const Shell run = validate_on_host(model, run_dir);
        ASSERT_EQ(run.status, 0) << run.out;
        // The comparison below takes only the archive, so its result counts as a match with ONNX
        // Runtime only if that is what produced the reference side.
        EXPECT_NE(run.out.find("ONNX reference: ONNX Runtime"), std::string::npos) << run.out;
        const auto compared =
            corvane::testing_support::compare_outputs_run({(run_dir / "o" / "network_val_io.npz").string()});
        EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
    }
    // HasFailure also sees the non-fatal EXPECT failures of the loops, so the models and archives
    // of a failed run are kept.
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// Nothing is executed or compared here, so ONNX Runtime is not required, only the Python modules
// that write the models.
TEST(FoldedWeightModels, InvalidFoldsAreRefusedByName) {
    if (sh("/usr/bin/python3 -c 'import onnx, numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx";
    const fs::path work = fresh_scratch("wfold_refusal");
    make_models(work);
    struct Case {
        // `said` is the rest of the error, after the model's path.
        std::string name, kind, said;  // kind: how the error line starts
    };
    // The weights are stored flat, as one axis of 108 values, with target [4, 0, -1, 3]. The 0
    // stands at index 1, so it asks for the data's axis 1, and flat data has only axis 0. The 0 in
    // the valid "reshape" model stands at index 0, which its 4x27 data does have.
    const std::vector<Case> cases = {
        {"reshape_invalid", "E010(InvalidModelError): ", "Node 0 (Reshape): size 0 copies axis 1, which the data 108 lacks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = work / (c.name + ".onnx");
        const fs::path out = work / (c.name + "_out");
        // The expected text is put together as kind, model path, ": ", then said, so the path in
        // the message must be spelt exactly as the one passed in.
        expect_generate_refuses(work, model, out, c.kind + model.string() + ": " + c.said);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_folded_weights
