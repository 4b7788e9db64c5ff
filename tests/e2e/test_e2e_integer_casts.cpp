// One-operator ONNX Cast and TFLite CAST models between integer types, fed each type's extremes
// and values just out of the target's range: the generated C keeps the low bits (modulo 2^n), as
// ONNX Runtime and TensorFlow Lite Micro (C++ static_cast) do. They once saturated (int32
// 40000 to int16 gave 32767, not -25536).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/files.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"

namespace unity_test_e2e_integer_casts {

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::from_hex;
using corvane::testing_support::read_bytes;
using corvane::testing_support::run_program;
using corvane::testing_support::TempDir;
using corvane::testing_support::write_bytes;

namespace {

const fs::path kRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

// Writes <d>/x_<type>.npy and .bin for each numpy type: min, max, min+1, max-1, 0 and values past
// the narrower types (200, -129 or 129, 40000), kept within the type.
const char* kInputs = R"(
import sys, numpy as np
d = sys.argv[1]
for t in ["int8", "uint8", "int16", "uint16", "int32", "uint32"]:
    i = np.iinfo(t)
    x = np.array([[i.min, i.max, i.min + 1, i.max - 1, 0, min(i.max, 200),
                   129 if i.min == 0 else max(i.min + 1, -129), min(i.max, 40000)]], dtype=t)
    np.save(f"{d}/x_{t}.npy", x)
    x.tofile(f"{d}/x_{t}.bin")
)";

// The generated C's outputs and validate's reference outputs of one model fed x_<from>.npy.
std::pair<NdArray, NdArray> validate(const fs::path& d, const fs::path& model, const std::string& from,
                                     const std::string& tag) {
    const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                                                   model.string(), "-vi", (d / ("x_" + from + ".npy")).string(), "-o",
                                                   (d / ("o_" + tag)).string(), "-w", (d / ("w_" + tag)).string()});
    EXPECT_EQ(res.status, 0) << res.out << res.err;
    const fs::path npz = d / ("o_" + tag) / "network_val_io.npz";
    return {load_npz_member(npz, "c_outputs_1"), load_npz_member(npz, "m_outputs_1")};
}

// Values of little-endian integers of `bits` bits, signed or not.
std::vector<double> decode(const std::vector<std::uint8_t>& b, int bits, bool is_signed) {
    std::vector<double> v;
    const std::size_t n = static_cast<std::size_t>(bits / 8);
    for (std::size_t i = 0; i + n <= b.size(); i += n) {
        std::uint64_t u = 0;
        for (std::size_t k = 0; k < n; ++k) u |= std::uint64_t{b[i + k]} << (8 * k);
        if (is_signed && (u >> (bits - 1)) != 0) {
            v.push_back(static_cast<double>(static_cast<std::int64_t>(u) - (std::int64_t{1} << bits)));
        } else {
            v.push_back(static_cast<double>(u));
        }
    }
    return v;
}

struct Pair {
    std::string from, to;
};

}  // namespace

// Narrowing, signed <-> unsigned and widening casts of every plain integer type: the C gives
// ONNX Runtime's values (validate's reference), and they are numpy's astype ones; as Cast and
// as CastLike.
TEST(OnnxIntegerCasts, WrapAsOnnxRuntime) {
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "onnx, numpy")) GTEST_SKIP() << "no onnx";
    TempDir work;
    const fs::path d = work.path();
    const std::vector<Pair> pairs = {
        {"int32", "int8"},   {"int32", "uint8"},  {"int32", "int16"},  {"int32", "uint16"}, {"int16", "int8"},
        {"int16", "uint8"},  {"uint16", "int8"},  {"uint32", "int16"}, {"uint8", "int8"},   {"int8", "uint8"},
        {"uint16", "int16"}, {"int16", "uint16"}, {"int32", "uint32"}, {"uint32", "int32"}, {"int8", "uint16"},
        {"int8", "int32"},   {"uint8", "int16"}};
    std::string script = std::string(kInputs) + R"(
import onnx, onnx.numpy_helper
from onnx import helper, TensorProto as T
tp = {"int8": T.INT8, "uint8": T.UINT8, "int16": T.INT16, "uint16": T.UINT16, "int32": T.INT32, "uint32": T.UINT32}
for p in sys.argv[2:]:
    s, t = p.split("-")
    g = helper.make_graph([helper.make_node("Cast", ["x"], ["y"], to=tp[t])], "g",
                          [helper.make_tensor_value_info("x", tp[s], [1, 8])],
                          [helper.make_tensor_value_info("y", tp[t], [1, 8])])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    onnx.save(m, f"{d}/{s}_{t}.onnx")
    np.save(f"{d}/{s}_{t}.y.npy", np.load(f"{d}/x_{s}.npy").astype(t))
    # The same cast as a CastLike of a constant of the target type.
    like = onnx.numpy_helper.from_array(np.zeros([1], dtype=t), "like")
    g = helper.make_graph([helper.make_node("CastLike", ["x", "like"], ["y"])], "g",
                          [helper.make_tensor_value_info("x", tp[s], [1, 8])],
                          [helper.make_tensor_value_info("y", tp[t], [1, 8])], initializer=[like])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 15)])
    m.ir_version = 8
    onnx.save(m, f"{d}/{s}_{t}_like.onnx")
)";
    std::vector<std::string> args = {"-c", script, d.string()};
    for (const Pair& p : pairs) args.push_back(p.from + "-" + p.to);
    const auto made = run_program("/usr/bin/python3", args);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const Pair& p : pairs) {
        const std::string tag = p.from + "_" + p.to;
        SCOPED_TRACE(tag);
        const auto [c, reference] = validate(d, d / (tag + ".onnx"), p.from, tag);
        const NdArray want = load_npy(d / (tag + ".y.npy"));
        EXPECT_EQ(c.dtype(), want.dtype());
        EXPECT_EQ(reference.to_doubles(), want.to_doubles()) << "ONNX Runtime wraps as numpy";
        EXPECT_EQ(c.to_doubles(), want.to_doubles());
        const auto like = validate(d, d / (tag + "_like.onnx"), p.from, tag + "_like");
        EXPECT_EQ(like.first.to_doubles(), want.to_doubles()) << "CastLike";
    }
}

// The pairs TensorFlow Lite Micro's CAST runs (it takes no uint8 / uint16; TFLite's kernel casts
// those with the same static_cast): the C gives its bytes' values.
TEST(TfliteIntegerCasts, WrapAsTfliteMicro) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kRunner;
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "numpy")) GTEST_SKIP() << "no numpy";
    TempDir work;
    const fs::path d = work.path();
    const auto made = run_program("/usr/bin/python3", {"-c", kInputs, d.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    struct Row {
        std::string from, to;
        int bits;
        bool is_signed;
    };
    // (TFLite uint32 tensors are refused at import.)
    const std::vector<Row> rows = {
        {"int32", "int8", 8, true}, {"int32", "int16", 16, true}, {"int16", "int8", 8, true}, {"int8", "int16", 16, true}};
    const auto upper = [](std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    };
    for (const Row& r : rows) {
        const std::string tag = r.from + "_" + r.to;
        SCOPED_TRACE(tag);
        const fs::path model = d / (tag + ".tflite");
        write_bytes(model, corvane::testing_support::tflite_from_json(
                               R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 53,
                "builtin_code": "CAST", "version": 1}], "buffers": [{}, {}, {}], "subgraphs": [{"tensors": [
                {"name": "x", "type": ")" + upper(r.from) + R"(", "shape": [1, 8], "buffer": 1},
                {"name": "y", "type": ")" + upper(r.to) + R"(", "shape": [1, 8], "buffer": 2}],
                "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]}]}]})"));
        const auto ran = run_program(kRunner.string(), {model.string(), "--inputs", (d / ("x_" + r.from + ".bin")).string()});
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        std::istringstream lines(ran.out);
        std::string line;
        std::getline(lines, line);
        const std::vector<double> want = decode(from_hex(line), r.bits, r.is_signed);
        ASSERT_EQ(want.size(), 8u) << ran.out;
        const auto [c, reference] = validate(d, model, r.from, tag);
        EXPECT_EQ(c.to_doubles(), want);
    }
}

}  // namespace unity_test_e2e_integer_casts
