// Keras models that carry or compute integers in their own type (make_integer_paths.py): moved
// through Flatten / Reshape / Permute / Cropping / a slice / a Concatenate to the model output,
// to an Embedding or to a cast (wrapping where the type cannot hold them), and merged (Add,
// Subtract, Multiply, Maximum, Minimum) with TensorFlow's wrapping integer arithmetic. The
// generated C, validate's Keras reference and the export-onnx model in ONNX Runtime each give
// numpy's values exactly, in numpy's type; int32 and uint32 values cover the whole type, beyond
// what float32 holds. Forms not built stop by name. Also plain 16-bit integer arithmetic of ONNX
// models, which once ran in float and saturated.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"

namespace unity_test_e2e_keras_integer_paths {

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::have_h5py;
using corvane::testing_support::run_program;

namespace {

const fs::path kFixtures = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras";
const fs::path kReference = fs::path(CORVANE_SOURCE_DIR) / "tools/reference";

void make(const fs::path& d, const std::vector<std::string>& cases) {
    std::vector<std::string> a = {(kFixtures / "make_integer_paths.py").string(), d.string()};
    a.insert(a.end(), cases.begin(), cases.end());
    const auto made = run_program("/usr/bin/python3", a);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
}

// `got` holds numpy's values in numpy's type (integers exactly), shape aside (ONNX Runtime gives
// the declared one).
void expect_same(const NdArray& got, const NdArray& want, bool same_shape = true) {
    EXPECT_EQ(got.dtype(), want.dtype());
    if (same_shape) {
        EXPECT_EQ(got.shape(), want.shape());
    }
    if (want.dtype() != DType::Float32) {
        EXPECT_EQ(got.to_doubles(), want.to_doubles());
        return;
    }
    // Looked-up rows through a float Dense: float32 rounding only.
    const std::vector<double> g = got.to_doubles(), w = want.to_doubles();
    ASSERT_EQ(g.size(), w.size());
    for (std::size_t i = 0; i < g.size(); ++i)
        EXPECT_NEAR(g[i], w[i], 1e-6 * std::max(1.0, std::abs(w[i])));
}

// The validate outputs of `model` on `inputs` (host C and the Keras reference), checked against
// numpy's `want`.
void validate_matches(const fs::path& d, const fs::path& model, const std::vector<fs::path>& inputs,
                      const NdArray& want, const std::string& tag) {
    std::vector<std::string> args = {"validate", "--target", "pelmof4",      "--mode",
                                     "host",     "-m",       model.string(), "-vi"};
    for (const fs::path& p : inputs) args.push_back(p.string());
    args.insert(args.end(), {"-o", (d / ("o_" + tag)).string(), "-w", (d / ("w_" + tag)).string()});
    const auto res = run_program(CORVANE_PROGRAM, args);
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    for (const char* side : {"c_outputs_1", "m_outputs_1"}) {
        SCOPED_TRACE(side);
        expect_same(load_npz_member(d / ("o_" + tag) / "network_val_io.npz", side), want);
    }
}

}  // namespace

TEST(KerasIntegerPaths, IntegersKeptInTheirTypeGiveNumpysValues) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    const struct {
        const char* name;
        bool keras3;  // also as a Keras 3 archive (make_keras3.py)
    } cases[] = {
        // Moved integers out as they are (item 0, 2^24 + 1, and the type's bounds).
        {"moved_flatten_int32", false},
        {"moved_permute_int32", false},
        {"moved_reshape_uint32", false},
        {"moved_crop1d_int32", false},
        {"moved_crop2d_int16", false},
        {"moved_slice_int32", false},
        {"moved_concat_int32", false},
        {"moved_dropout_uint8", false},
        // Ids moved to an Embedding (no float cast on the way).
        {"movemb_reshape_int32", false},
        {"movemb_permute_uint8", false},
        // Moved integers cast to a narrower type: wrapped, as TensorFlow does.
        {"movecast_int32-int16", false},
        {"movecast_int32-uint8", false},
        {"movecast_uint16-int8", false},
        // Narrowing casts (tf.cast, Keras 3's Cast) wrap.
        {"wrap_int16-uint8", false},
        {"wrap_int32-int8", false},
        {"wrap_uint32-int32", false},
        {"wrap_int8-uint16", false},
        {"wrap_uint16-int16", false},
        {"k3wrap_int32-uint16", false},
        {"k3wrap_int64-int16", false},
        // Merges of one integer type, in it (int32 products beyond 2^53 too).
        {"merge_add_int32", true},
        {"merge_subtract_int32", false},
        {"merge_multiply_int32", false},
        {"merge_multiply_uint32", false},
        {"merge_maximum_int32", false},
        {"merge_minimum_uint32", false},
        {"merge_concat_int32", false},
        {"merge_add_uint8", true},
        {"merge_subtract_uint8", false},
        {"merge_multiply_int8", false},
        {"merge_add_int8", false},
        {"merge_multiply_int16", false},
        {"merge_add_uint16", false},
        {"merge_subtract_int16", false},
        {"merge_maximum_uint8", false},
        {"merge_minimum_int8", false},
        // TFOpLambda arithmetic of two integer tensors (the + operator and tf.math.*).
        {"lambda_add_int32", false},
        {"lambda_mathadd_uint8", false},
        {"lambda_multiply_int32", false},
        {"lambda_subtract_int16", false},
        {"lambda_maximum_uint32", false},
        {"lambda_minimum_int8", false},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) names.emplace_back(c.name);
    ASSERT_NO_FATAL_FAILURE(make(d, names));
    for (const auto& c : cases) {
        const std::string name = c.name;
        SCOPED_TRACE(name);
        const bool archive = name.starts_with("k3");
        const fs::path model = d / (name + (archive ? ".keras" : ".h5"));
        std::vector<fs::path> inputs = {d / (name + ".x.npy")};
        if (fs::exists(d / (name + ".x2.npy"))) inputs.push_back(d / (name + ".x2.npy"));
        const NdArray want = load_npy(d / (name + ".y.npy"));
        ASSERT_NO_FATAL_FAILURE(validate_matches(d, model, inputs, want, name));
        if (c.keras3) {
            const auto k3 =
                run_program("/usr/bin/python3", {(kFixtures / "make_keras3.py").string(),
                                                 model.string(), (d / ("k3_" + name)).string()});
            ASSERT_EQ(k3.status, 0) << k3.out << k3.err;
            ASSERT_NO_FATAL_FAILURE(
                validate_matches(d, d / ("k3_" + name + ".keras"), inputs, want, "k3_" + name));
        }
        // export-onnx: the Inputs declared in their own type, the same values in ONNX Runtime.
        if (!fs::exists(kReference / "node_modules")) continue;
        const fs::path exported = d / ("x_" + name);
        const auto ex = run_program(CORVANE_PROGRAM, {"export-onnx", "--target", "pelmof4", "-m",
                                                      model.string(), "-o", exported.string()});
        ASSERT_EQ(ex.status, 0) << ex.out << ex.err;
        fs::path onnx_file;
        for (const auto& e : fs::directory_iterator(exported))
            if (e.path().extension() == ".onnx") onnx_file = e.path();
        std::vector<std::string> run = {(kReference / "onnx_runner.js").string(), "run",
                                        onnx_file.string()};
        const char* input_names[] = {"x", "x2"};
        for (std::size_t k = 0; k < inputs.size(); ++k)
            run.insert(run.end(),
                       {"--input", fmt::format("{}={}", input_names[k], inputs[k].string())});
        run.insert(run.end(), {"--output-dir", (d / ("r_" + name)).string()});
        const auto ort = run_program("/usr/bin/node", run);
        ASSERT_EQ(ort.status, 0) << ort.out << ort.err;
        const auto outputs = nlohmann::json::parse(ort.out).at("outputs");
        ASSERT_EQ(outputs.size(), 1u) << ort.out;
        SCOPED_TRACE("ONNX Runtime");
        expect_same(load_npy(outputs[0].at("file").get<std::string>()), want, false);
    }
}

// Integers of two types merged (Keras 3 promotes them, tf.keras 2 cannot build the merge), their
// mean (a float in Keras 3), int64 arithmetic (held in 32 bits, it would wrap at 2^32) and
// integers plus a constant stop by name, nothing written.
TEST(KerasIntegerPaths, MergesNotBuiltStopByName) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    ASSERT_NO_FATAL_FAILURE(make(
        d, {"mixed_add", "mixed_concat", "average_int32", "merge64_add", "lambdaconst_int32"}));
    const std::string read =
        "integer inputs are read only by an Embedding, a Rescaling, a Normalization, a cast, a "
        "Dense, a merge with a "
        "float tensor (the layers that cast them in Keras), a layer that moves them or a merge of "
        "integers of one type";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"mixed_add",
         "NOT IMPLEMENTED: Keras layer 'merge' (Add) reads the uint8 input 'x'; " + read +
             "; a merge of integers of different types (int16, uint8) is not imported"},
        {"mixed_concat",
         "NOT IMPLEMENTED: Keras layer 'merge' (Concatenate) reads the uint8 input 'x'; " + read +
             "; a merge of integers of different types (int16, uint8) is not imported"},
        {"average_int32",
         "NOT IMPLEMENTED: Keras layer 'merge' (Average) reads the int32 input 'x'; " + read},
        {"merge64_add",
         "NOT IMPLEMENTED: Keras layer 'merge' (Add) reads the int64 input 'x'; " + read +
             "; integer merges are imported for int8 ... int32 and uint8 ... uint32, not int64"},
        {"lambdaconst_int32",
         "NOT IMPLEMENTED: Keras TFOpLambda layer 'f' (__operators__.add) of the int32 tensor 'x' "
         "and a constant: integer arithmetic is imported between two tensors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = d / (std::string("o_") + c.name);
        const auto res = run_program(
            CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m",
                              (d / (std::string(c.name) + ".h5")).string(), "-o", out.string()});
        EXPECT_NE(res.status, 0);
        EXPECT_NE((res.out + res.err).find(c.text), std::string::npos) << res.out << res.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
}

// ONNX Add / Sub / Mul of plain int16 and uint16 tensors: the generated C wraps as numpy
// (and ONNX Runtime) do. They once ran in float and were cast back saturated (65535 + 1 gave
// 65535, not 0).
TEST(OnnxPlainInt16Arithmetic, WrapsAsNumpy) {
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "onnx, numpy"))
        GTEST_SKIP() << "no onnx";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    const std::string script = R"(
import sys, numpy as np, onnx
from onnx import helper, TensorProto as T
d = sys.argv[1]
for op, t, f in [("Add", "uint16", np.add), ("Sub", "uint16", np.subtract), ("Mul", "int16", np.multiply),
                 ("Add", "int16", np.add), ("Mul", "uint16", np.multiply), ("Sub", "int16", np.subtract)]:
    tt = {"int16": T.INT16, "uint16": T.UINT16}[t]
    ins = [helper.make_tensor_value_info(n, tt, [1, 6]) for n in ("a", "b")]
    g = helper.make_graph([helper.make_node(op, ["a", "b"], ["y"])], "g", ins, [helper.make_tensor_value_info("y", tt, [1, 6])])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 14)])
    m.ir_version = 8
    name = f"{op}_{t}"
    onnx.save(m, f"{d}/{name}.onnx")
    i = np.iinfo(t)
    a = np.array([[i.max, i.max, 300, i.min, 12345, -2 if t == "int16" else 2]], dtype=t)
    b = np.array([[1, i.max, 300, i.min, 7, 3]], dtype=t)
    np.save(f"{d}/{name}.a.npy", a)
    np.save(f"{d}/{name}.b.npy", b)
    np.save(f"{d}/{name}.y.npy", f(a.astype(np.int64), b.astype(np.int64)).astype(t))
)";
    const auto made = run_program("/usr/bin/python3", {"-c", script, d.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const char* name :
         {"Add_uint16", "Sub_uint16", "Mul_int16", "Add_int16", "Mul_uint16", "Sub_int16"}) {
        SCOPED_TRACE(name);
        const std::string n = name;
        const auto res = run_program(
            CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                              (d / (n + ".onnx")).string(), "-vi", (d / (n + ".a.npy")).string(),
                              (d / (n + ".b.npy")).string(), "-o", (d / ("o_" + n)).string(), "-w",
                              (d / ("w_" + n)).string()});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        expect_same(load_npz_member(d / ("o_" + n) / "network_val_io.npz", "c_outputs_1"),
                    load_npy(d / (n + ".y.npy")));
    }
}

}  // namespace unity_test_e2e_keras_integer_paths
