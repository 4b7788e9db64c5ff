// TFLite CUMSUM generated as C99 (strict flags, host and Cortex-M4), built as a user builds it and
// run on the host: float32 models along each axis of a [1, 3, 4, 5] input, exclusive and reverse,
// give the reference runner's (TensorFlow Lite Micro's) output bytes on its seeded inputs; an int8
// model is refused by name, nothing written.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/files.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_tflite_cumsum {

namespace fs = std::filesystem;
using corvane::testing_support::from_hex;
using corvane::testing_support::read_bytes;
using corvane::testing_support::run_program;
using corvane::testing_support::sh;
using corvane::testing_support::TempDir;
using corvane::testing_support::write_bytes;
using corvane::testing_support::write_text;

const fs::path kCumsumRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

// A one-operator CUMSUM model of a [1, 3, 4, 5] input of `type` along `axis`.
std::vector<std::uint8_t> cumsum_model(int axis, bool exclusive, bool reverse, const std::string& type = "FLOAT32") {
    const std::string q = type == "INT8" ? R"(, "quantization": {"scale": [0.05], "zero_point": [-3]})" : "";
    const auto a = static_cast<std::uint32_t>(axis);
    std::string bytes;
    for (int k = 0; k < 4; ++k) bytes += (k ? ", " : "") + std::to_string((a >> (8 * k)) & 0xffu);
    return corvane::testing_support::tflite_from_json(
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 127, "builtin_code": "CUMSUM", "version": 1}],
            "buffers": [{}, {}, {"data": [)" + bytes + R"(]}, {}], "subgraphs": [{"tensors": [
              {"name": "x", "type": ")" + type + R"(", "shape": [1, 3, 4, 5], "buffer": 1)" + q + R"(},
              {"name": "axis", "type": "INT32", "shape": [], "buffer": 2},
              {"name": "y", "type": ")" + type + R"(", "shape": [1, 3, 4, 5], "buffer": 3)" + q + R"(}],
            "inputs": [0], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
              "builtin_options_type": "CumsumOptions", "builtin_options": {"exclusive": )" +
        (exclusive ? "true" : "false") + R"(, "reverse": )" + (reverse ? "true" : "false") + "}}]}]}");
}

TEST(TfliteCumSum, FloatModelsGiveTheBytesOfTfliteMicro) {
    if (!fs::exists(kCumsumRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kCumsumRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    struct Row {
        int axis;
        bool exclusive, reverse;
    };
    const std::vector<Row> rows = {{1, false, false}, {2, false, false}, {3, false, false}, {-1, true, false},
                                   {-3, false, true}, {2, true, true},   {0, false, false}};
    for (const Row& r : rows) {
        const std::string tag = "axis" + std::to_string(r.axis) + (r.exclusive ? "_exclusive" : "") + (r.reverse ? "_reverse" : "");
        SCOPED_TRACE(tag);
        const fs::path dir = work.path() / tag;
        fs::create_directories(dir);
        write_bytes(dir / "m.tflite", cumsum_model(r.axis, r.exclusive, r.reverse));
        const auto ref = sh("'" + kCumsumRunner.string() + "' m.tflite 1 . ref > /dev/null", dir);
        ASSERT_EQ(ref.status, 0) << ref.out;
        const auto want = read_bytes(dir / "s1.out0.bin");
        ASSERT_EQ(want.size(), std::size_t(60 * 4)) << "reference runner output";
        const auto gen = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m", "m.tflite", "-o", "out"},
                                     dir.string());
        ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
        EXPECT_NE(corvane::testing_support::slurp(dir / "out" / "network_lite.c").find("forward_cumsum("), std::string::npos);
        const auto built = generate_jobs::build_shipped_app(dir);
        ASSERT_EQ(built.status, 0) << built.out;
        const auto ran = sh("./app s1.in0.bin", dir);
        ASSERT_EQ(ran.status, 0) << ran.out;
        std::istringstream in(ran.out);
        std::string line;
        std::getline(in, line);
        // Both sum in float32 in the axis's order: the same bytes.
        EXPECT_EQ(from_hex(line), want);
    }
}

TEST(TfliteCumSum, Int8IsRefusedByName) {
    TempDir work;
    write_bytes(work.path() / "m.tflite", cumsum_model(3, false, false, "INT8"));
    const auto gen = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m", "m.tflite", "-o", "out"},
                                 work.path().string());
    EXPECT_NE(gen.status, 0);
    EXPECT_NE((gen.out + gen.err).find("NOT IMPLEMENTED: CumSum "), std::string::npos) << gen.out << gen.err;
    EXPECT_NE((gen.out + gen.err).find("(float32, int32 and int64 only, the output of the input's format)"), std::string::npos)
        << gen.out << gen.err;
    EXPECT_FALSE(fs::exists(work.path() / "out" / "network.c"));
}

}  // namespace unity_test_e2e_tflite_cumsum
