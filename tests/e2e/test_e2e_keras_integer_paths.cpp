// Keras models that carry or compute integers in their own type (make_integer_paths.py): moved
// through Flatten / Reshape / Permute / Cropping / a slice / a Concatenate to the model output,
// to an Embedding or to a cast (wrapping where the type cannot hold them), and merged (Add,
// Subtract, Multiply, Maximum, Minimum, Average) with TensorFlow's wrapping integer arithmetic,
// with a Python number too, and in Keras 3 of several integer types as Keras 3 promotes them. The
// generated C, validate's Keras reference and the export-onnx model in ONNX Runtime each give
// numpy's values exactly, in numpy's type (an integer Average, a float, within float32 rounding);
// int32 and uint32 values cover the whole type, beyond what float32 holds. Forms not built stop by name. Also plain 16-bit integer arithmetic of ONNX
// models, which once ran in float and saturated.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/error_text.hpp"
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
    // int64 / uint64 as TensorFlow gives them, or in the 32 bits the generated code holds them.
    const bool held = (want.dtype() == DType::Int64 && got.dtype() == DType::Int32) ||
                      (want.dtype() == DType::UInt64 && got.dtype() == DType::UInt32);
    if (!held) {
        EXPECT_EQ(got.dtype(), want.dtype());
    }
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
    // Keras 2 .h5 only, also as a Keras 3 archive (make_keras3.py), or only so (integers of
    // several types, which tf.keras 2 cannot merge).
    enum Form { kH5, kAlsoKeras3, kKeras3Only };
    const struct {
        const char* name;
        Form form;
    } cases[] = {
        // Moved integers out as they are (item 0, 2^24 + 1, and the type's bounds).
        {"moved_flatten_int32", kH5},
        {"moved_permute_int32", kH5},
        {"moved_reshape_uint32", kH5},
        {"moved_crop1d_int32", kH5},
        {"moved_crop2d_int16", kH5},
        {"moved_slice_int32", kH5},
        {"moved_concat_int32", kH5},
        {"moved_dropout_uint8", kH5},
        // Ids moved to an Embedding (no float cast on the way).
        {"movemb_reshape_int32", kH5},
        {"movemb_permute_uint8", kH5},
        // Moved integers cast to a narrower type: wrapped, as TensorFlow does.
        {"movecast_int32-int16", kH5},
        {"movecast_int32-uint8", kH5},
        {"movecast_uint16-int8", kH5},
        // Narrowing casts (tf.cast, Keras 3's Cast) wrap.
        {"wrap_int16-uint8", kH5},
        {"wrap_int32-int8", kH5},
        {"wrap_uint32-int32", kH5},
        {"wrap_int8-uint16", kH5},
        {"wrap_uint16-int16", kH5},
        {"k3wrap_int32-uint16", kH5},
        {"k3wrap_int64-int16", kH5},
        // Merges of one integer type, in it (int32 products beyond 2^53 too).
        {"merge_add_int32", kAlsoKeras3},
        {"merge_subtract_int32", kH5},
        {"merge_multiply_int32", kH5},
        {"merge_multiply_uint32", kH5},
        {"merge_maximum_int32", kH5},
        {"merge_minimum_uint32", kH5},
        {"merge_concat_int32", kH5},
        {"merge_add_uint8", kAlsoKeras3},
        {"merge_subtract_uint8", kH5},
        {"merge_multiply_int8", kH5},
        {"merge_add_int8", kH5},
        {"merge_multiply_int16", kH5},
        {"merge_add_uint16", kH5},
        {"merge_subtract_int16", kH5},
        {"merge_maximum_uint8", kH5},
        {"merge_minimum_int8", kH5},
        // TFOpLambda arithmetic of two integer tensors (the + operator and tf.math.*).
        {"lambda_add_int32", kH5},
        {"lambda_mathadd_uint8", kH5},
        {"lambda_multiply_int32", kH5},
        {"lambda_subtract_int16", kH5},
        {"lambda_maximum_uint32", kH5},
        {"lambda_minimum_int8", kH5},
        // A Python number with integers: of their type, wrapping (x * 100000, 3e9 times a uint32).
        {"lambdaconst_int32", kH5},
        {"lambdaconst_multiply_int32_100000", kH5},
        {"lambdaconst_add_int8_100", kH5},
        {"lambdaconst_multiply_uint32_3000000000", kH5},
        {"lambdaconst_subtract_uint16_7", kH5},
        {"lambdaconst_maximum_int8_-5", kH5},
        // Integers of several types merged in Keras 3: each step in the promotion of the result so
        // far and the next operand (uint8 and int8 in int16), wrapping there; a sum whose type
        // widens on the way wraps its first step in the narrower type.
        {"mixed_add_uint8-int16", kKeras3Only},
        {"mixed_subtract_uint8-int8", kKeras3Only},
        {"mixed_multiply_int8-int32", kKeras3Only},
        {"mixed_maximum_uint32-uint8", kKeras3Only},
        {"mixed_concat_uint16-int8", kKeras3Only},
        {"mixed_add_int32-int8-int16", kKeras3Only},
        {"mixed_add_int8-int8-int32", kKeras3Only},
        {"mixed_multiply_int8-int8-int32", kKeras3Only},
        // An integer Average: the wrapped integer sum divided in float (int32's 2^31 - 1 + 1
        // wraps to -2^31 first).
        {"average_int32", kAlsoKeras3},
        {"average_int8", kH5},
        {"average_int32-int32-int32", kH5},
        {"average_uint8-int16-int16", kKeras3Only},
        // int64 / uint64, held in 32 bits, where no result passes them: a Maximum, Minimum or
        // Concatenate of int64 Inputs, arithmetic of narrower integers cast up.
        {"merge64_maximum", kH5},
        {"merge64_minimum", kH5},
        {"merge64_concat", kH5},
        {"cast64_add_int8", kH5},
        {"cast64_multiply_int16", kH5},
        {"cast64_multiply_uint16_uint64", kH5},
        {"cast64const_multiply_int8_1000", kH5},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) names.emplace_back(c.name);
    ASSERT_NO_FATAL_FAILURE(make(d, names));
    for (const auto& c : cases) {
        const std::string name = c.name;
        SCOPED_TRACE(name);
        const bool archive = name.starts_with("k3");
        fs::path model = d / (name + (archive ? ".keras" : ".h5"));
        std::vector<fs::path> inputs = {d / (name + ".x.npy")};
        for (const char* more : {".x2.npy", ".x3.npy"})
            if (fs::exists(d / (name + more))) inputs.push_back(d / (name + more));
        const NdArray want = load_npy(d / (name + ".y.npy"));
        if (c.form != kKeras3Only) {
            ASSERT_NO_FATAL_FAILURE(validate_matches(d, model, inputs, want, name));
        }
        if (c.form != kH5) {
            const auto k3 =
                run_program("/usr/bin/python3", {(kFixtures / "make_keras3.py").string(),
                                                 model.string(), (d / ("k3_" + name)).string()});
            ASSERT_EQ(k3.status, 0) << k3.out << k3.err;
            ASSERT_NO_FATAL_FAILURE(
                validate_matches(d, d / ("k3_" + name + ".keras"), inputs, want, "k3_" + name));
            if (c.form == kKeras3Only) model = d / ("k3_" + name + ".keras");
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
        const char* input_names[] = {"x", "x2", "x3"};
        // The declared input types: an int64 Input that arithmetic reads is declared int32, as
        // the generated code takes it.
        const auto declared = run_program(
            "/usr/bin/python3", {"-c",
                                 "import sys, onnx\nm = onnx.load(sys.argv[1])\n"
                                 "print(' '.join(str(i.type.tensor_type.elem_type) for i in m.graph.input))",
                                 onnx_file.string()});
        ASSERT_EQ(declared.status, 0) << declared.out << declared.err;
        std::vector<int> types;
        std::istringstream words(declared.out);
        for (int t = 0; words >> t;) types.push_back(t);
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            fs::path fed = inputs[k];
            const bool as_int32 = k < types.size() && types[k] == 6;  // TensorProto INT32
            if (const NdArray a = load_npy(fed); a.dtype() == DType::Int64 && as_int32) {
                fed = d / (name + fmt::format(".in{}_int32.npy", k));
                save_npy(fed, a.astype(DType::Int32));
            }
            run.insert(run.end(), {"--input", fmt::format("{}={}", input_names[k], fed.string())});
        }
        run.insert(run.end(), {"--output-dir", (d / ("r_" + name)).string()});
        const auto ort = run_program("/usr/bin/node", run);
        ASSERT_EQ(ort.status, 0) << ort.out << ort.err;
        const auto outputs = nlohmann::json::parse(ort.out).at("outputs");
        ASSERT_EQ(outputs.size(), 1u) << ort.out;
        SCOPED_TRACE("ONNX Runtime");
        expect_same(load_npy(outputs[0].at("file").get<std::string>()), want, false);
    }
}

// Integers of two types merged in a Keras 2 model (tf.keras 2 cannot build the merge), integers
// Keras 3 promotes to int64 and int64 / uint64 arithmetic whose results may pass the 32 bits that
// hold them (wrapping at 2^32 where TensorFlow does not), and a
// number TensorFlow cannot convert to the tensor's integer type stop by name, nothing written.
TEST(KerasIntegerPaths, MergesNotBuiltStopByName) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    ASSERT_NO_FATAL_FAILURE(make(d, {"mixed_add", "mixed_concat", "mixed_add_uint32-int32", "average_int64",
                                     "merge64_add", "cast64_subtract_uint8_uint64", "cast64const_add_int32_1",
                                     "lambdaconst_add_int8_300", "lambdaconst_add_int32_2.5", "boolmix_add"}));
    const std::string read =
        "integer inputs are read only by an Embedding, a Rescaling, a Normalization, a cast, a "
        "Dense, a merge with a "
        "float tensor (the layers that cast them in Keras), a layer that moves them or a merge of "
        "integers of one type";
    const std::string keras2 =
        " in a Keras 2 model: TensorFlow's arithmetic takes operands of one type, so tf.keras 2 "
        "cannot build this merge";
    const std::string wide =
        "; 64-bit integer arithmetic is not imported (held in 32 bits, a result would wrap at 2^32)";
    const struct {
        const char* name;
        bool keras3;  // as its Keras 3 archive
        std::string text;
    } cases[] = {
        {"mixed_add", false,
         "NOT IMPLEMENTED: Keras layer 'merge' (Add) of integers of uint8, int16" + keras2},
        {"mixed_concat", false,
         "NOT IMPLEMENTED: Keras layer 'merge' (Concatenate) of integers of uint8, int16" + keras2},
        {"mixed_add_uint32-int32", true,
         "NOT IMPLEMENTED: Keras layer 'merge' (Add) of integers of uint32, int32: Keras computes "
         "them in int64 (with the TensorFlow backend; in int32 with the others)" +
             wide},
        {"average_int64", false,
         "NOT IMPLEMENTED: Keras layer 'merge' (Average) of integers of int64, int64: Keras "
         "computes them in int64" +
             wide},
        {"merge64_add", false,
         "NOT IMPLEMENTED: Keras layer 'merge' (Add) reads the int64 input 'x'; " + read +
             "; int64 is held in 32 bits, and these results range over [-4294967296, 4294967294], "
             "past int32's (32 bits would wrap them where TensorFlow's 64 do not)"},
        {"cast64_subtract_uint8_uint64", false,
         "NOT IMPLEMENTED: Keras layer 'merge' (Subtract) reads the uint64 output of 'c'; " + read +
             "; uint64 is held in 32 bits, and these results range over [-255, 255], past uint32's"},
        {"cast64const_add_int32_1", false,
         "NOT IMPLEMENTED: Keras layer 'f' (TFOpLambda) reads the int64 output of 'c'; " + read +
             "; int64 is held in 32 bits, and these results range over [-2147483647, 2147483648]"},
        {"lambdaconst_add_int8_300", false,
         "NOT IMPLEMENTED: Keras TFOpLambda layer 'f' (__operators__.add) of the int8 tensor 'x' "
         "and a constant: 300 is out of int8's range (TensorFlow's conversion of it fails or keeps "
         "its low bits, by the numpy release)"},
        {"boolmix_add", false,
         "NOT IMPLEMENTED: Keras layer 'merge' (Add) of integers of bool, int8: a merge of bool "
         "tensors is not imported"},
        {"lambdaconst_add_int32_2.5", false,
         "NOT IMPLEMENTED: Keras TFOpLambda layer 'f' (__operators__.add) of the int32 tensor 'x' "
         "and a constant: TensorFlow cannot convert the number 2.5 to the int32 tensor's type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path model = d / (std::string(c.name) + ".h5");
        if (c.keras3) {
            const auto k3 = run_program("/usr/bin/python3", {(kFixtures / "make_keras3.py").string(), model.string(),
                                                             (d / (std::string("k3_") + c.name)).string()});
            ASSERT_EQ(k3.status, 0) << k3.out << k3.err;
            model = d / (std::string("k3_") + c.name + ".keras");
        }
        const fs::path out = d / (std::string("o_") + c.name);
        const auto res = run_program(CORVANE_PROGRAM,
                                     {"generate", "--target", "pelmof4", "-m", model.string(), "-o", out.string()});
        EXPECT_NE(res.status, 0);
        EXPECT_NE((res.out + res.err).find(corvane::testing_support::with_model_file(c.text, model.string())), std::string::npos)
            << res.out << res.err;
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

// ONNX int32 Add / Mul / Sub of a tensor and an initializer, exported again: the constant is
// written in the tensor's type (it was written as float, and the ONNX checker stopped the
// export). ONNX Runtime's values on the export are numpy's, wrapping.
TEST(OnnxIntegerConstants, ExportedInTheTensorsType) {
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "onnx, numpy"))
        GTEST_SKIP() << "no onnx";
    if (!fs::exists(kReference / "node_modules")) GTEST_SKIP() << "no ONNX Runtime runner";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    const std::string script = R"(
import sys, numpy as np, onnx
from onnx import helper, numpy_helper, TensorProto as T
d = sys.argv[1]
x = np.array([[2147483647, 5, -2147483648, 9, 123456789]], dtype=np.int32)
c = np.array([[3, -1, 7, 100, 1000]], dtype=np.int32)
for op, f in [("Add", np.add), ("Mul", np.multiply), ("Sub", np.subtract)]:
    g = helper.make_graph([helper.make_node(op, ["x", "c"], ["y"])], "g",
                          [helper.make_tensor_value_info("x", T.INT32, [1, 5])],
                          [helper.make_tensor_value_info("y", T.INT32, [1, 5])], [numpy_helper.from_array(c, "c")])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 14)])
    m.ir_version = 8
    onnx.save(m, f"{d}/{op}.onnx")
    np.save(f"{d}/{op}.y.npy", f(x.astype(np.int64), c.astype(np.int64)).astype(np.int32))
np.save(f"{d}/x.npy", x)
)";
    const auto made = run_program("/usr/bin/python3", {"-c", script, d.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const std::string op : {"Add", "Mul", "Sub"}) {
        SCOPED_TRACE(op);
        const fs::path exported = d / ("x_" + op);
        const auto ex = run_program(CORVANE_PROGRAM, {"export-onnx", "--target", "pelmof4", "-m",
                                                      (d / (op + ".onnx")).string(), "-o", exported.string()});
        ASSERT_EQ(ex.status, 0) << ex.out << ex.err;
        fs::path onnx_file;
        for (const auto& e : fs::directory_iterator(exported))
            if (e.path().extension() == ".onnx") onnx_file = e.path();
        const auto ort = run_program("/usr/bin/node", {(kReference / "onnx_runner.js").string(), "run",
                                                       onnx_file.string(), "--input", "x=" + (d / "x.npy").string(),
                                                       "--output-dir", (d / ("r_" + op)).string()});
        ASSERT_EQ(ort.status, 0) << ort.out << ort.err;
        const auto outputs = nlohmann::json::parse(ort.out).at("outputs");
        ASSERT_EQ(outputs.size(), 1u) << ort.out;
        expect_same(load_npy(outputs[0].at("file").get<std::string>()), load_npy(d / (op + ".y.npy")));
    }
}

}  // namespace unity_test_e2e_keras_integer_paths
