// `--optimize.merge_eltwise_chains true` on float models of relu(a + b) * 2 and of
// sigmoid(a) * tanh(b) + 0.5 (activations ahead of the element-wise layer): the generated
// network holds one element-wise layer whose generated function builds with the strict C flags
// (host and Cortex-M cross compiler) and gives the unmerged network's outputs; without the option
// the layers stay. Chains of one computed input (a scalar constant or the same tensor twice as
// the first layer's operands) become one custom activation the same way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace {

using namespace generate_jobs;

// Runs the built host program on the stored inputs and returns its first output line as floats.
// The second file is passed only for models with two inputs.
std::vector<float> run_host(const fs::path& out, const fs::path& work, std::size_t inputs) {
    const Shell ran = sh(quoted(out / "host") + " " + quoted(work / "a.bin") + (inputs > 1 ? " " + quoted(work / "b.bin") : ""));
    // The ASSERT macros return without a value and so cannot be used in a function that returns a
    // vector. After a failed run the caller's size check stops the test.
    EXPECT_EQ(ran.status, 0) << ran.out;
    // If there is no newline, find gives npos and substr takes the whole output.
    const auto bytes = from_hex(ran.out.substr(0, ran.out.find('\n')));
    // Eight floats arrive as 64 hex digits, which are 32 bytes and so 8 values.
    std::vector<float> v(bytes.size() / 4);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// Gives the layer types of the first graph in the order the info file lists them. A missing file
// or key raises an exception, which gtest reports as a failure of the test.
std::vector<std::string> node_types(const fs::path& out) {
    std::ifstream in(out / "network_c_info.json");
    const nlohmann::json info = nlohmann::json::parse(in);
    std::vector<std::string> types;
    for (const auto& n : info.at("graphs").at(0).at("nodes")) types.push_back(n.at("type").get<std::string>());
    return types;
}

// One model with what is expected of it. The cases are filled by position, so the order of the
// members matters, and inputs comes last so that two-input cases can leave it out.
struct MergeCase {
    std::string name, json;
    // One layer for each operator in the JSON, for instance 3 for add, relu and mul.
    std::size_t unmerged_layers;
    std::function<float(float, float)> formula;  // in float32, as the model computes it
    double tolerance;                            // of the unmerged run against the formula
    std::size_t inputs = 2;                      // 1: the formula's b is unused
};

// Each model is generated four times, through both C interfaces and with merging off and on. Every
// variant is checked for its layers and its source text, built and run, and then the merged
// results are held against the unmerged ones and those against the formula.
TEST(GenerateMergedEltwise, AFloatChainRunsAsOneGeneratedFunctionWithTheUnmergedResults) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!fs::exists("/usr/bin/python3") || sh("/usr/bin/python3 -c 'import numpy'").status != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    // relu(a + b) * 2, the constant 2.0f 0x40000000 little-endian; and activations ahead of the
    // element-wise layer: sigmoid(a) * tanh(b) + 0.5 (0x3f000000).
    const std::vector<MergeCase> cases{
        {"add_relu_mul",
         R"({"version": 3, "operator_codes": [{"builtin_code": "ADD"}, {"builtin_code": "RELU"}, {"builtin_code": "MUL"}],
 "buffers": [{}, {"data": [0, 0, 0, 64]}],
 "subgraphs": [{"tensors": [{"name": "a", "shape": [1, 8]}, {"name": "b", "shape": [1, 8]},
   {"name": "two", "shape": [1], "buffer": 1}, {"name": "t", "shape": [1, 8]}, {"name": "r", "shape": [1, 8]},
   {"name": "y", "shape": [1, 8]}],
   "inputs": [0, 1], "outputs": [5],
   "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [3]}, {"opcode_index": 1, "inputs": [3], "outputs": [4]},
     {"opcode_index": 2, "inputs": [4, 2], "outputs": [5]}]}]})",
         3, [](float a, float b) { return std::max(a + b, 0.0f) * 2.0f; }, 0.0},
        {"sigmoid_tanh_mul_add",
         R"({"version": 3, "operator_codes": [{"builtin_code": "LOGISTIC"}, {"builtin_code": "TANH"}, {"builtin_code": "MUL"}, {"builtin_code": "ADD"}],
 "buffers": [{}, {"data": [0, 0, 0, 63]}],
 "subgraphs": [{"tensors": [{"name": "a", "shape": [1, 8]}, {"name": "b", "shape": [1, 8]},
   {"name": "half", "shape": [1], "buffer": 1}, {"name": "sa", "shape": [1, 8]}, {"name": "tb", "shape": [1, 8]},
   {"name": "m", "shape": [1, 8]}, {"name": "y", "shape": [1, 8]}],
   "inputs": [0, 1], "outputs": [6],
   "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [3]}, {"opcode_index": 1, "inputs": [1], "outputs": [4]},
     {"opcode_index": 2, "inputs": [3, 4], "outputs": [5]}, {"opcode_index": 3, "inputs": [5, 2], "outputs": [6]}]}]})",
         4, [](float a, float b) { return 1.0f / (1.0f + std::exp(-a)) * std::tanh(b) + 0.5f; }, 1e-6},
        // One computed input: the chain becomes a custom activation. relu(a + 0.5) * 2; the
        // constant on the left of a subtraction, sigmoid(1.5 - a) (1.5 is 0x3fc00000); a
        // product of the input with itself, tanh(a * a).
        {"add_constant_relu_mul",
         R"({"version": 3, "operator_codes": [{"builtin_code": "ADD"}, {"builtin_code": "RELU"}, {"builtin_code": "MUL"}],
 "buffers": [{}, {"data": [0, 0, 0, 63]}, {"data": [0, 0, 0, 64]}],
 "subgraphs": [{"tensors": [{"name": "a", "shape": [1, 8]}, {"name": "half", "shape": [1], "buffer": 1},
   {"name": "two", "shape": [1], "buffer": 2}, {"name": "t", "shape": [1, 8]}, {"name": "r", "shape": [1, 8]},
   {"name": "y", "shape": [1, 8]}],
   "inputs": [0], "outputs": [5],
   "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [3]}, {"opcode_index": 1, "inputs": [3], "outputs": [4]},
     {"opcode_index": 2, "inputs": [4, 2], "outputs": [5]}]}]})",
         3, [](float a, float) { return std::max(a + 0.5f, 0.0f) * 2.0f; }, 0.0, 1},
        {"constant_sub_sigmoid",
         R"({"version": 3, "operator_codes": [{"builtin_code": "SUB"}, {"builtin_code": "LOGISTIC"}],
 "buffers": [{}, {"data": [0, 0, 192, 63]}],
 "subgraphs": [{"tensors": [{"name": "a", "shape": [1, 8]}, {"name": "k", "shape": [1], "buffer": 1},
   {"name": "d", "shape": [1, 8]}, {"name": "y", "shape": [1, 8]}],
   "inputs": [0], "outputs": [3],
   "operators": [{"opcode_index": 0, "inputs": [1, 0], "outputs": [2]}, {"opcode_index": 1, "inputs": [2], "outputs": [3]}]}]})",
         2, [](float a, float) { return 1.0f / (1.0f + std::exp(-(1.5f - a))); }, 1e-6, 1},
        {"square_tanh",
         R"({"version": 3, "operator_codes": [{"builtin_code": "MUL"}, {"builtin_code": "TANH"}],
 "buffers": [{}],
 "subgraphs": [{"tensors": [{"name": "a", "shape": [1, 8]}, {"name": "s", "shape": [1, 8]}, {"name": "y", "shape": [1, 8]}],
   "inputs": [0], "outputs": [2],
   "operators": [{"opcode_index": 0, "inputs": [0, 0], "outputs": [1]}, {"opcode_index": 1, "inputs": [1], "outputs": [2]}]}]})",
         2, [](float a, float) { return std::tanh(a * a); }, 1e-6, 1},
    };
    const fs::path work = fresh_scratch("merged_eltwise");
    // Eight values to fill the [1, 8] tensors, with signs mixed so that both sides of relu are
    // reached: the first pair sums to -1.25 and gives 0, the last sums to 10 and gives 20 after
    // doubling.
    const std::vector<float> a = {-3.25f, -1.5f, -0.5f, 0.0f, 0.75f, 1.5f, 2.5f, 7.0f};
    const std::vector<float> b = {2.0f, -0.75f, 1.5f, -3.0f, 0.5f, 4.0f, -2.0f, 3.0f};
    // 32 bytes are eight floats of four bytes. The temporary stream closes at the end of the
    // statement, so the file is complete before a host program reads it.
    std::ofstream(work / "a.bin", std::ios::binary).write(reinterpret_cast<const char*>(a.data()), 32);
    std::ofstream(work / "b.bin", std::ios::binary).write(reinterpret_cast<const char*>(b.data()), 32);
    // The cross compiler is optional: without it only the Cortex-M build is left out and the rest
    // of the test still runs.
    const bool arm = sh("command -v arm-none-eabi-gcc").status == 0;
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(c.json));
        for (const bool legacy : {false, true}) {
            SCOPED_TRACE(legacy ? "legacy interface" : "lite interface");
            // Filled in loop order, so runs[0] is the default network and runs[1] the merged one.
            // The comparisons below rely on this.
            std::vector<std::vector<float>> runs;
            for (const bool merge : {false, true}) {
                SCOPED_TRACE(merge ? "merged" : "default");
                // Every variant has a folder of its own, such as add_relu_mul_lite_merged, so no
                // build picks up another one's sources.
                const fs::path out =
                    work / (c.name + (legacy ? "_legacy" : "_lite") + (merge ? "_merged" : "_default"));
                // For the default network the merge option is left out rather than set to false,
                // so this also checks that merging is off unless asked for.
                const Shell gen = sh("cd " + quoted(work) + " && " + quoted(CORVANE_PROGRAM) + " generate -m " +
                                     quoted(model) + " --target pelmoh7 -o " + quoted(out) +
                                     (legacy ? " --c-api legacy" : "") +
                                     (merge ? " --optimize.merge_eltwise_chains true" : "") + " 2>&1");
                ASSERT_EQ(gen.status, 0) << gen.out;
                const std::string source = slurp(out / "network.c");
                // The one-input case has to be tested first, as the plain merge branch below would
                // accept it too and expect an Eltwise layer.
                if (merge && c.inputs == 1) {
                    // Comparing whole lists checks both that a single layer is left and that it
                    // has the right type.
                    EXPECT_EQ(node_types(out), std::vector<std::string>{"Nonlinearity"});
                    // The function keeps two parameters although the chain has one computed input,
                    // and the second is named unused_operand.
                    EXPECT_NE(source.find("static ai_float ai_custom_fn_0(ai_float in0, ai_float unused_operand)"),
                              std::string::npos);
                    // The call may be in either source file, and network_lite.c need not exist, so
                    // the two texts are searched as one.
                    const std::string lite = fs::exists(out / "network_lite.c") ? slurp(out / "network_lite.c") : "";
                    EXPECT_NE((source + lite).find("forward_nl_custom"), std::string::npos);
                } else if (merge) {
                    EXPECT_EQ(node_types(out), std::vector<std::string>{"Eltwise"});
                    EXPECT_NE(source.find("static ai_float ai_custom_fn_0(ai_float in0, ai_float in1)"), std::string::npos);
                } else {
                    // Only the number of layers is compared here; that no custom function was
                    // generated is checked separately.
                    EXPECT_EQ(node_types(out).size(), c.unmerged_layers);
                    EXPECT_EQ(source.find("ai_custom_fn_"), std::string::npos);
                }
                const Shell built = build_host(out);
                // Fatal, because run_host needs the program this build makes.
                ASSERT_EQ(built.status, 0) << built.out;
                if (arm) {
                    // Compiles without linking, so no startup code or linker script is needed.
                    // With -Werror any warning in the generated C, or in the headers it includes,
                    // fails the check.
                    const Shell cross =
                        sh("arm-none-eabi-gcc -std=c99 -Wall -Wextra -Werror -mcpu=cortex-m4 -mthumb -O2 -I" +
                           quoted(out / "corvane_rt" / "include") + " -I" + quoted(out) + " -c " +
                           quoted(out / "network.c") + " -o " + quoted(out / "network_m4.o") + " 2>&1");
                    // Not fatal, so the numbers are still compared on the host when the cross
                    // build fails.
                    EXPECT_EQ(cross.status, 0) << cross.out;
                }
                runs.push_back(run_host(out, work, c.inputs));
            }
            // Both sizes are checked before indexing; a run that failed or printed too little
            // would otherwise be read past its end.
            ASSERT_EQ(runs[0].size(), a.size());
            ASSERT_EQ(runs[1].size(), a.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                // The differences are taken in double so that the subtraction adds no float
                // rounding of its own. A NaN in either run fails as well, since it compares false
                // with any bound.
                EXPECT_LE(std::fabs(double(runs[1][i]) - double(runs[0][i])), 1e-6) << i;
                // A tolerance of 0.0 asks for the exact result: for 0.75 and 0.5 the first model
                // must give 2.5. One-input formulas are handed b[i] too and ignore it.
                EXPECT_LE(std::fabs(double(runs[0][i]) - double(c.formula(a[i], b[i]))), c.tolerance) << i;
            }
        }
    }
    // A failed EXPECT still gets here and the folder is removed, while a failed ASSERT has
    // returned earlier and leaves it in place.
    fs::remove_all(work);
}

}  // namespace
