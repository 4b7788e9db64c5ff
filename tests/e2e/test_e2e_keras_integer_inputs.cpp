// Keras models whose Input is not float32 (make_integer_inputs.py): raw pixels of each integer
// dtype rescaled or normalised, integer features cast to float32 (tf.cast, keras.ops.cast; float
// data normalised and cast too), through validate's generated C and its Keras reference against
// numpy, as Keras 2 .h5 and Keras 3 .keras files; the generated code takes the input in its own
// type (an int64 Input as int32) and the report names it; the export-onnx model takes it in its
// own type too and gives numpy's output in ONNX Runtime. Readers that would compute on the
// integers in Keras, a bool Input and an int64 value beyond int32 stop by name.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/max_abs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"

namespace unity_test_e2e_keras_integer_inputs {

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::max_abs;
using corvane::testing_support::run_program;

namespace {

const fs::path kFixtures = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras";
const fs::path kReference = fs::path(CORVANE_SOURCE_DIR) / "tools/reference";

using corvane::testing_support::have_h5py;

void make(const fs::path& d, const std::vector<std::string>& cases) {
    std::vector<std::string> a = {(kFixtures / "make_integer_inputs.py").string(), d.string()};
    a.insert(a.end(), cases.begin(), cases.end());
    const auto made = run_program("/usr/bin/python3", a);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
}

std::string read_text(const fs::path& p) {
    std::ifstream f(p);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

double largest(const NdArray& a) {
    double m = 0;
    for (double v : a.to_doubles()) m = std::max(m, std::abs(v));
    return m;
}

}  // namespace

TEST(KerasIntegerInputs, ModelsOfIntegerInputsGiveNumpysOutputsTakingTheInputInItsOwnType) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    const struct {
        const char* name;
        DType fed;      // the generated code's input type
        const char* c;  // its name in the report's input line
        int bytes;      // AI_NETWORK_IN_1_SIZE_BYTES
        bool keras3;
    } cases[] = {
        {"pixels_uint8", DType::UInt8, "uint8(1x6x6x3)", 108, true},
        {"pixels_int8", DType::Int8, "int8(1x6x6x3)", 108, false},
        {"pixels_uint16", DType::UInt16, "uint16(1x6x6x3)", 216, false},
        {"pixels_int16", DType::Int16, "int16(1x6x6x3)", 216, false},
        {"pixels_int32", DType::Int32, "int32(1x6x6x3)", 432, false},
        // The C API's widest integer input: int64 data is taken as int32.
        {"pixels_int64", DType::Int32, "int32(1x6x6x3)", 432, true},
        {"cast_uint8", DType::UInt8, "uint8(1x5)", 5, false},
        {"cast_int64", DType::Int32, "int32(1x5)", 20, false},
        // Normalization: adapted statistics (the weights, an int64 sample count among them), the
        // config's per feature, one pair inverted; float32 data too.
        {"norm_uint8", DType::UInt8, "uint8(1x4x4x3)", 48, true},
        {"norm_float32", DType::Float32, "f32(1x4x4x3)", 192, true},
        {"normcfg_int16", DType::Int16, "int16(1x5)", 10, false},
        {"norminv_float32", DType::Float32, "f32(1x5)", 20, false},
        // Normalization keeping other axes than the last: the rows of an image, its rows and
        // columns (adapted statistics, or the config's nested lists), the columns inverted.
        {"normaxis_uint8", DType::UInt8, "uint8(1x4x4x3)", 48, true},
        {"normax12_float32", DType::Float32, "f32(1x4x4x3)", 192, true},
        {"normax12cfg_int16", DType::Int16, "int16(1x4x4x3)", 96, false},
        {"normax2inv_float32", DType::Float32, "f32(1x4x4x3)", 192, false},
        // Keras 3's keras.ops.cast (a Cast operation in the archive): of integers and of float32.
        {"k3cast_uint8", DType::UInt8, "uint8(1x5)", 5, false},
        {"k3cast_int64", DType::Int32, "int32(1x5)", 20, false},
        {"k3cast_float32", DType::Float32, "f32(1x5)", 20, false},
        // A Dense straight on the integers, or through layers that only move them, and a merge of
        // them with a float tensor: Keras computes on them as float32.
        {"dense_uint8", DType::UInt8, "uint8(1x5)", 5, true},
        {"dense_int64", DType::Int32, "int32(1x5)", 20, false},
        {"flatdense_int16", DType::Int16, "int16(1x4x3)", 24, true},
        {"add_uint8", DType::UInt8, "uint8(1x5)", 5, true},
        {"concat_int32", DType::Int32, "int32(1x5)", 20, true},
        // bool flags as bytes of 0 or 1; uint32 values in their own type (beyond int32's range);
        // uint64 ones as uint32, the widest unsigned input of the C API.
        {"cast_bool", DType::Bool, "bool8(1x5)", 5, false},
        {"k3cast_bool", DType::Bool, "bool8(1x5)", 5, false},
        {"dense_bool", DType::Bool, "bool8(1x5)", 5, true},
        {"cast_uint32", DType::UInt32, "uint32(1x5)", 20, false},
        {"dense_uint32", DType::UInt32, "uint32(1x5)", 20, true},
        {"pixels_uint32", DType::UInt32, "uint32(1x6x6x3)", 432, false},
        {"cast_uint64", DType::UInt32, "uint32(1x5)", 20, false},
        // Casts to other types (tf.cast, Keras 3's Cast): float to integers drops the fraction,
        // to bool gives "not zero", to float16 rounds to binary16 (carried as float32); integers
        // to a type that holds them keep their values; an Embedding reads the int32 ids of a cast.
        {"casts_float32-int32-float32", DType::Float32, "f32(1x5)", 20, false},
        {"casts_float32-uint8-float32", DType::Float32, "f32(1x5)", 20, false},
        {"casts_float32-bool-float32", DType::Float32, "f32(1x5)", 20, false},
        {"casts_float32-float16", DType::Float32, "f32(1x5)", 20, false},
        {"casts_uint8-int32-float32", DType::UInt8, "uint8(1x5)", 5, false},
        {"casts_int64-int32-float32", DType::Int32, "int32(1x5)", 20, false},
        {"k3casts_float32-int32-float32", DType::Float32, "f32(1x5)", 20, false},
        // uint8 -> bool -> float32 once ran as one uint8 -> float32 cast.
        {"k3casts_uint8-bool-float32", DType::UInt8, "uint8(1x5)", 5, false},
        {"k3casts_float32-float16-float32", DType::Float32, "f32(1x5)", 20, false},
        {"k3castint_uint8", DType::UInt8, "uint8(1x5)", 5, false},
        {"castemb_float32", DType::Float32, "f32(1x6)", 24, false},
        {"castemb_uint8", DType::UInt8, "uint8(1x6)", 6, false},
        // Integers added to integers in their type (uint8 wraps modulo 256), given out as they
        // are, and cast to a type that cannot hold them all (wrapped, as Keras does).
        {"addint_uint8", DType::UInt8, "uint8(1x5)", 5, true},
        {"flatout_uint8", DType::UInt8, "uint8(1x4x3)", 12, true},
        {"casts_int16-uint8-float32", DType::Int16, "int16(1x5)", 10, false},
        // bfloat16 rounding (the float32's top 16 bits, ties to even), carried in float32.
        {"casts_float32-bfloat16-float32", DType::Float32, "f32(1x5)", 20, false},
        {"k3casts_float32-bfloat16", DType::Float32, "f32(1x5)", 20, false},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) names.emplace_back(c.name);
    ASSERT_NO_FATAL_FAILURE(make(d, names));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool archive = std::string(c.name).starts_with("k3");
        std::vector<std::string> files = {std::string(c.name) + (archive ? ".keras" : ".h5")};
        if (c.keras3) {
            const auto k3 = run_program("/usr/bin/python3", {(kFixtures / "make_keras3.py").string(),
                                                             (d / (std::string(c.name) + ".h5")).string(),
                                                             (d / ("k3_" + std::string(c.name))).string()});
            ASSERT_EQ(k3.status, 0) << k3.out << k3.err;
            files.push_back("k3_" + std::string(c.name) + ".keras");
        }
        const NdArray x = load_npy(d / (std::string(c.name) + ".x.npy"));
        const NdArray expected = load_npy(d / (std::string(c.name) + ".y.npy"));
        for (const std::string& file : files) {
            SCOPED_TRACE(file);
            const fs::path out = d / ("o_" + file);
            const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                                                           (d / file).string(), "-vi",
                                                           (d / (std::string(c.name) + ".x.npy")).string(), "-o",
                                                           out.string(), "-w", (d / ("w_" + file)).string()});
            ASSERT_EQ(res.status, 0) << res.out << res.err;
            // The C and the Keras reference on the same integer values.
            const NdArray fed = load_npz_member(out / "network_val_io.npz", "m_inputs_1");
            EXPECT_EQ(fed.dtype(), c.fed);
            EXPECT_EQ(fed.to_doubles(), x.to_doubles());
            for (const char* side : {"c_outputs_1", "m_outputs_1"}) {
                SCOPED_TRACE(side);
                EXPECT_LE(max_abs(load_npz_member(out / "network_val_io.npz", side), expected),
                          1e-6 * std::max(1.0, largest(expected)));
            }
            EXPECT_NE(read_text(out / "network_validate_report.txt").find(fmt::format("'x', {}, {} B", c.c, c.bytes)),
                      std::string::npos);
            EXPECT_NE(read_text(out / "network_config.h").find(fmt::format("#define AI_NETWORK_IN_1_SIZE_BYTES ({})", c.bytes)),
                      std::string::npos);
            const bool int64 = x.dtype() == DType::Int64;
            EXPECT_EQ((res.out + res.err).find("Keras InputLayer 'x' has dtype 'int64'; the generated code takes it as "
                                               "int32 (the widest integer input of the C API)") != std::string::npos,
                      int64);
            EXPECT_EQ((res.out + res.err).find("Keras InputLayer 'x' has dtype 'uint64'; the generated code takes it as "
                                               "uint32 (the widest unsigned integer input of the C API)") !=
                          std::string::npos,
                      x.dtype() == DType::UInt64);
            // export-onnx: the ONNX model takes the input in its own type (ONNX Runtime refuses
            // data of another), Casts it as the model does, and gives numpy's output. An int64
            // (or uint64) Input is declared so where Casts read it (no narrowing cast to wrap its
            // values); read by a transpose first it is declared int32, as the generated code takes it.
            if (!fs::exists(kReference / "node_modules")) continue;
            fs::path feed = d / (std::string(c.name) + ".x.npy");
            if (std::string(c.name) == "pixels_int64") {
                std::vector<std::int64_t> v;
                for (double e : x.to_doubles()) v.push_back(static_cast<std::int64_t>(e));
                feed = d / "pixels_int64.x32.npy";
                save_npy(feed, NdArray::from_int64s(v, x.shape(), DType::Int32));
            }
            const fs::path exported = d / ("x_" + file);
            const auto ex = run_program(CORVANE_PROGRAM, {"export-onnx", "--target", "pelmof4", "-m", (d / file).string(),
                                                          "-o", exported.string()});
            ASSERT_EQ(ex.status, 0) << ex.out << ex.err;
            fs::path onnx_file;
            for (const auto& e : fs::directory_iterator(exported))
                if (e.path().extension() == ".onnx") onnx_file = e.path();
            const auto cmp = run_program("/usr/bin/python3", {(kReference / "compare_onnx_runtime.py").string(),
                                                              onnx_file.string(), feed.string(),
                                                              (d / ("r_" + file)).string(),
                                                              (d / (std::string(c.name) + ".y.npy")).string()});
            ASSERT_EQ(cmp.status, 0) << cmp.out << cmp.err;
            const auto at = cmp.out.find("maxabs ");
            ASSERT_NE(at, std::string::npos) << cmp.out;
            EXPECT_LE(std::stod(cmp.out.substr(at + 7)), 1e-6 * std::max(1.0, largest(expected))) << cmp.out;
        }
    }
}

// A reader that would compute on the integers (Conv2D straight on uint8 pixels fails in Keras), a
// A bfloat16 Input holds the values fed to it rounded to bfloat16 (ties to even), which the layers
// reading it cast to float32: fed float32 data between bfloat16 values (two ties), the generated C
// (host; a Dense on the emulated Cortex-M4 too) and the Keras reference give numpy's output of the
// rounded values, read by a Dense, by a Dense and an Add, and in a Keras 3 archive. Unrounded the
// outputs are off by some 0.1.
TEST(KerasIntegerInputs, Bfloat16InputsAreRoundedToBfloat16AndReadInFloat32) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    ASSERT_NO_FATAL_FAILURE(make(d, {"bf16dense_", "bf16add_", "k3bf16dense_"}));
    std::vector<std::pair<std::string, std::string>> runs = {
        {"bf16dense_.h5", "host"}, {"bf16add_.h5", "host"}, {"k3bf16dense_.keras", "host"}};
    if (run_program("/bin/sh", {"-c", "command -v qemu-system-arm && command -v arm-none-eabi-gcc"}).status == 0)
        runs.emplace_back("bf16dense_.h5", "target");
    for (const auto& [file, mode] : runs) {
        SCOPED_TRACE(file + " " + mode);
        const std::string n = file.substr(0, file.find('.'));
        const fs::path out = d / ("o_" + n + "_" + mode);
        const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", mode, "-m",
                                                       (d / file).string(), "-vi", (d / (n + ".x.npy")).string(), "-o",
                                                       out.string(), "-w", (d / ("w_" + n + "_" + mode)).string()});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        const NdArray expected = load_npy(d / (n + ".y.npy"));
        for (const char* side : {"c_outputs_1", "m_outputs_1"}) {
            SCOPED_TRACE(side);
            const NdArray got = load_npz_member(out / "network_val_io.npz", side);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_LE(max_abs(got, expected), 2e-5 * largest(expected));
        }
        EXPECT_EQ(load_npz_member(out / "network_val_io.npz", "m_inputs_1").dtype(), DType::Float32);
    }
}

// Normalization over the batch axis, a complex cast and an int64 value that int32 cannot hold
// stop by name, nothing written.
TEST(KerasIntegerInputs, InputsNotBuiltStopByName) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    ASSERT_NO_FATAL_FAILURE(
        make(d, {"conv_uint8", "conv_int64", "conv_bool", "cast_int64", "cast_uint64", "normax0_float32",
                 "k3casts_float32-complex64-float32", "bf16tfop_"}));
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"conv_uint8", "NOT IMPLEMENTED: Keras layer 'conv' (Conv2D) reads the uint8 input 'x'; integer inputs are read "
                       "only by an Embedding, a Rescaling, a Normalization, a cast, a Dense, a merge with a float "
                       "tensor (the layers that cast them in Keras), a layer that moves them or a merge of integers "
                       "of one type; Keras' convolution fails on them (TensorFlow convolves a float32 kernel with "
                       "float32 data only)"},
        {"normax0_float32", "NOT IMPLEMENTED: Keras Normalization 'norm' keeps axis [0], the batch axis"},
        // A complex cast.
        {"k3casts_float32-complex64-float32", "NOT IMPLEMENTED: Keras operation 'cast_0' (Cast) to 'complex64': casts to "
                                              "float32, float16, bfloat16, float64, bool and the integer types are "
                                              "imported"},
        {"conv_int64", "NOT IMPLEMENTED: Keras layer 'conv' (Conv2D) reads the int64 input 'x'"},
        {"conv_bool", "NOT IMPLEMENTED: Keras layer 'conv' (Conv2D) reads the bool input 'x'"},
        // A TensorFlow function computes on bfloat16 values in bfloat16.
        {"bf16tfop_", "NOT IMPLEMENTED: Keras InputLayer 'x' has dtype 'bfloat16' and 'tf.math.multiply' (TFOpLambda) "
                      "computes on it in bfloat16 (only layers, which cast it to float32, and casts read it here)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = d / (std::string("o_") + c.name);
        const std::string file = std::string(c.name) + (std::string(c.name).starts_with("k3") ? ".keras" : ".h5");
        const auto res =
            run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m", (d / file).string(), "-o", out.string()});
        EXPECT_NE(res.status, 0);
        EXPECT_NE((res.out + res.err).find(corvane::testing_support::with_model_file(c.text, (d / file).string())),
                  std::string::npos)
            << res.out << res.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
    // 2^40 in an int64 input the generated code takes as int32, and in a uint64 one it takes as
    // uint32: refused, not wrapped.
    for (const auto& [name, type, c_type] : {std::tuple{"cast_int64", DType::Int64, "int32"},
                                             std::tuple{"cast_uint64", DType::UInt64, "uint32"}}) {
        SCOPED_TRACE(name);
        NdArray x = load_npy(d / (std::string(name) + ".x.npy"));
        std::vector<std::int64_t> values;
        for (double v : x.to_doubles()) values.push_back(static_cast<std::int64_t>(v));
        values[0] = std::int64_t{1} << 40;
        save_npy(d / "big.npy", NdArray::from_int64s(values, x.shape(), type));
        const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                                                       (d / (std::string(name) + ".h5")).string(), "-vi",
                                                       (d / "big.npy").string(), "-o", (d / "o_big").string(), "-w",
                                                       (d / "w_big").string()});
        EXPECT_NE(res.status, 0);
        EXPECT_NE((res.out + res.err).find(fmt::format("E204(ValParamError): c/I[1] holds a value that \"{}\" cannot hold",
                                                       c_type)),
                  std::string::npos)
            << res.out << res.err;
    }
}

}  // namespace unity_test_e2e_keras_integer_inputs
