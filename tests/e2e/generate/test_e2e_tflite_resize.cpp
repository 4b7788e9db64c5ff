// TFLite RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR generated as C99 (strict flags, host and
// Cortex-M4), built as a user builds it and run on the host: float32 models give TensorFlow Lite
// Micro's outputs from the shared reference data; int8 nearest and bilinear models, under each
// flag, give the reference runner's codes byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/files.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_tflite_resize {

namespace fs = std::filesystem;
using corvane::testing_support::from_hex;
using corvane::testing_support::read_bytes;
using corvane::testing_support::run_program;
using corvane::testing_support::sh;
using corvane::testing_support::TempDir;
using corvane::testing_support::write_bytes;
using corvane::testing_support::write_text;

namespace {

const fs::path kResizeModels = fs::path(CORVANE_SHARED_MODELS) / "tflite";
const fs::path kResizeReference = fs::path(CORVANE_SHARED_MODELS) / "reference";
const fs::path kResizeRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
// Generates `model` into dir/out and builds dir/app on the host; the same sources compile for the
// Cortex-M4 when its compiler is there.
void generate_resize_and_build(const fs::path& dir, const fs::path& model) {
    fs::remove_all(dir / "out");
    const auto gen = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m", model.string(), "-o", "out"},
                                 dir.string());
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
    const auto built = generate_jobs::build_shipped_app(dir);
    ASSERT_EQ(built.status, 0) << built.out;
}

// The app's one output line for the input file `input`, as bytes.
std::vector<std::uint8_t> run_app(const fs::path& dir, const fs::path& input) {
    const auto ran = sh("./app '" + input.string() + "'", dir);
    EXPECT_EQ(ran.status, 0) << ran.out;
    std::istringstream in(ran.out);
    std::string line;
    std::getline(in, line);
    return from_hex(line);
}

// A one-operator int8 resize model, input [1, 3, 4, 2] to [1, oh, ow, 2], one scale and zero
// point on both sides (TFLite's kernels keep them).
// A float32 model (float_model) has no quantisation.
std::vector<std::uint8_t> int8_resize_model(bool bilinear, int oh, int ow, bool align, bool half,
                                            bool float_model = false, int ih = 3, int iw = 4) {
    const std::string q = float_model ? R"("quantization": {})" : R"("quantization": {"scale": [0.05], "zero_point": [-3]})";
    const std::string type = float_model ? "FLOAT32" : "INT8";
    const std::string op = bilinear ? R"("deprecated_builtin_code": 23, "builtin_code": "RESIZE_BILINEAR")"
                                    : R"("deprecated_builtin_code": 97, "builtin_code": "RESIZE_NEAREST_NEIGHBOR")";
    const std::string options = bilinear ? "ResizeBilinearOptions" : "ResizeNearestNeighborOptions";
    const std::string flags = std::string(R"({"align_corners": )") + (align ? "true" : "false") +
                              R"(, "half_pixel_centers": )" + (half ? "true" : "false") + "}";
    return corvane::testing_support::tflite_from_json(
        R"({"version": 3, "operator_codes": [{)" + op + R"(, "version": 1}],
            "buffers": [{}, {}, {"data": [)" + std::to_string(oh) + ", 0, 0, 0, " + std::to_string(ow) +
        R"(, 0, 0, 0]}, {}], "subgraphs": [{"tensors": [
              {"name": "x", "type": ")" + type + R"(", "shape": [1, )" + std::to_string(ih) + ", " + std::to_string(iw) +
        R"(, 2], "buffer": 1, )" + q + R"(},
              {"name": "size", "type": "INT32", "shape": [2], "buffer": 2},
              {"name": "y", "type": ")" + type + R"(", "shape": [1, )" + std::to_string(oh) + ", " + std::to_string(ow) +
        R"(, 2], "buffer": 3, )" + q + R"(}],
            "inputs": [0], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
              "builtin_options_type": ")" + options + R"(", "builtin_options": )" + flags + "}]}]}");
}

}  // namespace

// The shared float32 models (input [1, 3, 4, 2] to [1, 5, 7, 2], default flags), three seeded
// inputs each, against TensorFlow Lite Micro's outputs.
TEST(TfliteResize, FloatModelsGiveTfliteMicrosOutputs) {
    if (!fs::exists(kResizeReference / "glow-ops" / "resize_bilinear" / "s1.out0.bin")) GTEST_SKIP() << "no shared reference data";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    for (const char* m : {"resize_bilinear", "resize_nearest"}) {
        SCOPED_TRACE(m);
        const fs::path dir = work.path() / m;
        fs::create_directories(dir);
        ASSERT_NO_FATAL_FAILURE(generate_resize_and_build(dir, kResizeModels / "glow-ops" / (std::string(m) + ".tflite")));
        const std::string lite = corvane::testing_support::slurp(dir / "out" / "network_lite.c");
        EXPECT_NE(lite.find(std::string(m) == "resize_bilinear" ? "forward_resize_linear(" : "forward_resize_nearest("),
                  std::string::npos);
        for (const char* seed : {"s1", "s2", "s3"}) {
            SCOPED_TRACE(seed);
            const fs::path ref = kResizeReference / "glow-ops" / m;
            const auto want = read_bytes(ref / (std::string(seed) + ".out0.bin"));
            const auto got = run_app(dir, ref / (std::string(seed) + ".in0.bin"));
            ASSERT_EQ(got.size(), want.size());
            if (std::string(m) == "resize_nearest") {
                EXPECT_EQ(got, want) << "nearest moves values unchanged";
            } else {
                corvane::testing_support::expect_reference_output(got, want, "float32");
            }
        }
    }
}

// int8 nearest and bilinear models up and down, under no flag, align_corners and
// half_pixel_centers: the codes of the reference runner (TFLite Micro's kernels: bilinear in
// 1/1024 steps) on random codes, byte for byte.
TEST(TfliteResize, Int8ResizesGiveTheCodesOfTfliteMicro) {
    if (!fs::exists(kResizeRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kResizeRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    struct Row {
        int oh, ow;
        bool align, half;
    };
    const std::vector<Row> rows = {{5, 7, false, false}, {5, 7, true, false}, {5, 7, false, true},
                                   {2, 3, false, false}, {2, 3, true, false}, {2, 3, false, true},
                                   {7, 9, false, true},  {1, 1, true, false}, {6, 11, true, false}};
    std::mt19937 rng(7);
    std::vector<std::uint8_t> x(24);
    for (auto& v : x) v = std::uint8_t(rng() & 0xff);
    write_bytes(work.path() / "x.bin", x);
    for (const bool bilinear : {false, true})
    for (const Row& r : rows) {
        const std::string tag = std::string(bilinear ? "bilinear_" : "nearest_") + std::to_string(r.oh) + "x" +
                                std::to_string(r.ow) + (r.align ? "_align" : "") + (r.half ? "_half" : "");
        SCOPED_TRACE(tag);
        const fs::path dir = work.path() / tag;
        fs::create_directories(dir);
        write_bytes(dir / "m.tflite", int8_resize_model(bilinear, r.oh, r.ow, r.align, r.half));
        const auto ref = sh("'" + kResizeRunner.string() + "' m.tflite --inputs ../x.bin | head -1 | xxd -r -p > want.bin", dir);
        ASSERT_EQ(ref.status, 0) << ref.out;
        const auto want = read_bytes(dir / "want.bin");
        ASSERT_EQ(want.size(), std::size_t(r.oh * r.ow * 2)) << "reference runner output";
        ASSERT_NO_FATAL_FAILURE(generate_resize_and_build(dir, dir / "m.tflite"));
        EXPECT_EQ(run_app(dir, work.path() / "x.bin"), want);
        if (bilinear) {
            EXPECT_NE(corvane::testing_support::slurp(dir / "out" / "network_lite.c").find("forward_resize_linear("),
                      std::string::npos);
        }
    }
}

// float32 bilinear models up and down, under each flag, on random values: the reference runner's
// float bytes exactly (TFLite's arithmetic: the index times in/out, the four weighted samples in one
// sum; a blend one axis after another, or the index divided by out/in, moves last bits).
TEST(TfliteResize, FloatBilinearGivesTheBytesOfTfliteMicro) {
    if (!fs::exists(kResizeRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kResizeRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    struct Row {
        int oh, ow;
        bool align, half;
    };
    const std::vector<Row> rows = {{5, 7, false, false}, {5, 7, true, false}, {5, 7, false, true},
                                   {2, 3, false, true},  {7, 9, false, true}, {6, 11, true, false},
                                   {50, 24, false, true}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    std::vector<std::uint8_t> x(24 * 4);
    for (std::size_t i = 0; i < 24; ++i) {
        const float v = value(rng);
        std::memcpy(x.data() + 4 * i, &v, 4);
    }
    write_bytes(work.path() / "x.bin", x);
    for (const Row& r : rows) {
        const std::string tag = "float_" + std::to_string(r.oh) + "x" + std::to_string(r.ow) + (r.align ? "_align" : "") +
                                (r.half ? "_half" : "");
        SCOPED_TRACE(tag);
        const fs::path dir = work.path() / tag;
        fs::create_directories(dir);
        write_bytes(dir / "m.tflite", int8_resize_model(true, r.oh, r.ow, r.align, r.half, true));
        const auto ref = sh("'" + kResizeRunner.string() + "' m.tflite --inputs ../x.bin | head -1 | xxd -r -p > want.bin", dir);
        ASSERT_EQ(ref.status, 0) << ref.out;
        const auto want = read_bytes(dir / "want.bin");
        ASSERT_EQ(want.size(), std::size_t(r.oh * r.ow * 2 * 4)) << "reference runner output";
        ASSERT_NO_FATAL_FAILURE(generate_resize_and_build(dir, dir / "m.tflite"));
        EXPECT_EQ(run_app(dir, work.path() / "x.bin"), want);
    }
}

// Nearest sizes where TFLite's float32 index, (o + 0.5) * (in / out) or o * ((in - 1) / (out - 1)),
// and the quotient by out / in fall either side of a whole number (4 -> 41: TFLite's column 20 reads
// input 1, 20.5 * float32(4 / 41) being 1.9999999; 20.5 / 10.25 is 2): int8 codes and float32 bytes
// as TFLite Micro gives them.
TEST(TfliteResize, NearestTakesTfliteMicrosSampleWhereTheCoordinateIsWhole) {
    if (!fs::exists(kResizeRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kResizeRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    struct Row {
        int ih, iw, oh, ow;
        bool align, half;
    };
    const std::vector<Row> rows = {{3, 4, 2, 41, false, true}, {6, 2, 37, 3, false, true}, {2, 8, 3, 47, true, false}};
    std::mt19937 rng(5);
    for (const bool float_model : {false, true})
    for (const Row& r : rows) {
        const std::string tag = std::string(float_model ? "float_" : "int8_") + std::to_string(r.ih) + "x" +
                                std::to_string(r.iw) + "_to_" + std::to_string(r.oh) + "x" + std::to_string(r.ow);
        SCOPED_TRACE(tag);
        const fs::path dir = work.path() / tag;
        fs::create_directories(dir);
        const std::size_t es = float_model ? 4 : 1, n = std::size_t(r.ih * r.iw * 2);
        std::vector<std::uint8_t> x(n * es);
        for (std::size_t i = 0; i < n; ++i) {
            if (!float_model) {
                x[i] = std::uint8_t(rng() & 0xff);
                continue;
            }
            const float v = float(i) - 20.0f;  // every sample its own value: a wrong pick shows
            std::memcpy(x.data() + 4 * i, &v, 4);
        }
        write_bytes(dir / "x.bin", x);
        write_bytes(dir / "m.tflite", int8_resize_model(false, r.oh, r.ow, r.align, r.half, float_model, r.ih, r.iw));
        const auto ref = sh("'" + kResizeRunner.string() + "' m.tflite --inputs x.bin | head -1 | xxd -r -p > want.bin", dir);
        ASSERT_EQ(ref.status, 0) << ref.out;
        const auto want = read_bytes(dir / "want.bin");
        ASSERT_EQ(want.size(), std::size_t(r.oh * r.ow * 2) * es) << "reference runner output";
        ASSERT_NO_FATAL_FAILURE(generate_resize_and_build(dir, dir / "m.tflite"));
        EXPECT_EQ(run_app(dir, dir / "x.bin"), want);
    }
}

// The two flags together (which TFLite's kernels refuse) stop by name, nothing written.
TEST(TfliteResize, RefusesBothFlagsByName) {
    TempDir work;
    struct Row {
        const char* tag;
        bool bilinear, align, half;
        const char* text;
    };
    const std::vector<Row> rows = {
        {"both_flags_nearest", false, true, true,
         "Operator 0 (RESIZE_NEAREST_NEIGHBOR): align_corners and half_pixel_centers are both set"},
        {"both_flags_bilinear", true, true, true,
         "Operator 0 (RESIZE_BILINEAR): align_corners and half_pixel_centers are both set"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.tag);
        const fs::path dir = work.path() / r.tag;
        fs::create_directories(dir);
        write_bytes(dir / "m.tflite", int8_resize_model(r.bilinear, 5, 7, r.align, r.half));
        const auto gen = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m", "m.tflite", "-o", "out"},
                                     dir.string());
        EXPECT_NE(gen.status, 0);
        EXPECT_NE((gen.out + gen.err).find(r.text), std::string::npos) << gen.out << gen.err;
        EXPECT_FALSE(fs::exists(dir / "out" / "network.c"));
    }
}

}  // namespace unity_test_e2e_tflite_resize
