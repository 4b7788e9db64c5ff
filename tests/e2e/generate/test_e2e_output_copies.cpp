// Network outputs that share a tensor: a model whose output list names one tensor twice, one whose
// input is also an output (a model of no operator among them), and a constant output (float and
// int8 TFLite models written with flatc). Each output gets a buffer of its own: generated, built
// with the run-time library and run, every output holds numpy's values, both in the network's own
// buffers and in buffers the caller gives to the run (with the inputs and outputs allocated by the
// network or by the caller).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_output_copies {

namespace fs = std::filesystem;
using namespace generate_jobs;

namespace {

// Runs the network twice: in its own buffers (when it allocates its outputs, which must not
// overlap: exit status 9), then in the caller's, which start filled with 0xa5 so that an output nobody writes shows. Prints every
// output of each run as hex, one line each.
const char* const kTwoRunsMain = R"(#include <stdio.h>
#include <string.h>
#include "network.h"
#define MAX_IO 8
#define MAX_BYTES 4096
static unsigned char pool0[AI_NETWORK_ACTIVATIONS_SIZE + 16] __attribute__((aligned(16)));
static unsigned char user_in[MAX_IO][MAX_BYTES] __attribute__((aligned(16)));
static unsigned char user_out[MAX_IO][MAX_BYTES] __attribute__((aligned(16)));
static void dump(const ai_buffer* b, ai_u16 n) {
    ai_u16 i;
    ai_size k;
    for (i = 0; i < n; ++i) {
        const unsigned char* p = (const unsigned char*)b[i].data;
        for (k = 0; k < b[i].byte_size; ++k) printf("%02x", p[k]);
        printf("\n");
    }
}
int main(int argc, char** argv) {
    ai_handle net = NULL, pools[1];
    ai_size sizes[1];
    ai_u16 n_in = 0, n_out = 0, i;
    ai_buffer *in, *out, uin[MAX_IO], uout[MAX_IO];
    pools[0] = pool0;
    sizes[0] = AI_NETWORK_ACTIVATIONS_0_SIZE;
    if (network_create(&net).type != AI_ERROR_NONE) return 2;
    if (!network_init(net, pools, sizes, AI_NETWORK_ACTIVATIONS_COUNT, NULL, 0)) return 3;
    in = network_inputs(net, &n_in);
    out = network_outputs(net, &n_out);
    if (argc != n_in + 1 || n_in > MAX_IO || n_out > MAX_IO) return 4;
    for (i = 0; i < n_in; ++i) {
        FILE* f = fopen(argv[i + 1], "rb");
        size_t got;
        if (!f || in[i].byte_size > MAX_BYTES) return 5;
        got = fread(user_in[i], 1, in[i].byte_size, f);
        fclose(f);
        if (got != in[i].byte_size) return 6;
        uin[i] = in[i];
        uin[i].data = user_in[i];
        if (in[i].data) memcpy(in[i].data, user_in[i], in[i].byte_size);
    }
    for (i = 0; i < n_out; ++i) {
        if (out[i].byte_size > MAX_BYTES) return 5;
        uout[i] = out[i];
        memset(user_out[i], 0xa5, MAX_BYTES);
        uout[i].data = user_out[i];
    }
    if (out[0].data) {
        ai_u16 j;
        /* No two outputs share a byte: the caller may keep or change one without the other. */
        for (i = 0; i < n_out; ++i)
            for (j = 0; j < i; ++j) {
                const unsigned char *a = (const unsigned char*)out[i].data, *b = (const unsigned char*)out[j].data;
                if (a < b + out[j].byte_size && b < a + out[i].byte_size) return 9;
            }
        if (network_run(net, NULL, NULL) != 1) return 7;
        dump(out, n_out);
    }
    if (network_run(net, uin, uout) != 1) return 8;
    dump(uout, n_out);
    return 0;
}
)";

struct Case {
    std::string name;
    bool int8;
    std::string op;            // RELU of x, ADD of x and c, or none: no operator at all
    std::vector<int> outputs;  // tensors: 0 the input x, 1 the operator's result y, 2 the constant c
};

// x [1, 4, 6] -> op -> y, and c, a constant of x's shape, with the graph outputs listed as given.
// int8: every tensor at scale 0.05 and zero point -3, so that RELU is max(q, -3).
std::string model_json(const Case& c) {
    const std::string quant = c.int8 ? R"(, "quantization": {"scale": [0.05], "zero_point": [-3]})" : "";
    const std::string type = c.int8 ? "INT8" : "FLOAT32";
    std::vector<std::uint8_t> constant;
    for (int i = 0; i < 24; ++i) {
        if (c.int8) {
            constant.push_back(std::uint8_t(std::int8_t(i * 7 - 50)));
        } else {
            const float v = float(i) * 0.5f - 3.0f;
            const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
            constant.insert(constant.end(), b, b + 4);
        }
    }
    std::string data, outputs;
    for (std::uint8_t b : constant) data += (data.empty() ? "" : ", ") + std::to_string(b);
    for (int o : c.outputs) outputs += (outputs.empty() ? "" : ", ") + std::to_string(o);
    const std::string code = c.op.empty() ? "RELU" : c.op;
    const std::string op_inputs = c.op == "ADD" ? "0, 2" : "0";
    const std::string operators =
        c.op.empty() ? "" : R"({"opcode_index": 0, "inputs": [)" + op_inputs + R"(], "outputs": [1]})";
    // Readers take the operator from either code field: both say the same.
    const std::string deprecated = code == "ADD" ? "0" : "19";
    return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": )" + deprecated + R"(, "builtin_code": ")" + code + R"("}],
 "buffers": [{}, {"data": [)" + data + R"(]}], "subgraphs": [{"tensors": [
  {"name": "x", "type": ")" + type + R"(", "shape": [1, 4, 6])" + quant + R"(},
  {"name": "y", "type": ")" + type + R"(", "shape": [1, 4, 6])" + quant + R"(},
  {"name": "c", "type": ")" + type + R"(", "shape": [1, 4, 6], "buffer": 1)" + quant + R"(}],
  "inputs": [0], "outputs": [)" + outputs + R"(],
  "operators": [)" + operators + R"(]}]})";
}

struct Variant {
    std::string tag;
    std::vector<std::string> options;
    bool network_buffers;  // the network allocates its outputs: the first run uses them
};

}  // namespace

TEST(OutputCopies, EveryOutputHasItsOwnBufferWithTheModelsValues) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const std::vector<Case> cases = {
        {"twice_f32", false, "RELU", {1, 1}},
        {"twice_s8", true, "RELU", {1, 1}},
        {"input_out_f32", false, "RELU", {1, 0}},
        {"input_out_s8", true, "RELU", {0, 1}},
        // The input twice and the result twice, interleaved.
        {"mixed_s8", true, "RELU", {0, 1, 1, 0}},
        // A model of no operator: its output is its input.
        {"identity_f32", false, "", {0}},
        {"identity_twice_s8", true, "", {0, 0}},
        // A constant output, read by the operator or by nothing.
        {"constant_read_f32", false, "ADD", {1, 2}},
        {"constant_alone_s8", true, "RELU", {2, 1, 2}},
    };
    const std::vector<Variant> variants = {
        {"lite", {}, true},
        {"legacy", {"--c-api", "legacy"}, true},
        {"caller_io", {"--no-inputs-allocation", "--no-outputs-allocation"}, false},
    };
    const fs::path work = fresh_scratch("output_copies");

    // numpy's outputs of each model on its input.
    std::string script = "import numpy as np\n";
    for (const Case& c : cases) {
        const fs::path input = work / (c.name + ".in.bin");
        script += c.int8 ? "x = ((np.arange(24) * 11) % 256 - 128).astype(np.int8)\n"
                         : "x = ((np.arange(24) - 12) * 0.375).astype(np.float32)\n";
        script += "x.tofile('" + input.string() + "')\n";
        script += c.int8 ? "c = (np.arange(24) * 7 - 50).astype(np.int8)\n"
                         : "c = (np.arange(24) * 0.5 - 3).astype(np.float32)\n";
        if (c.op == "ADD") script += "y = x + c\n";
        else script += c.int8 ? "y = np.maximum(x, np.int8(-3))\n" : "y = np.maximum(x, np.float32(0))\n";
        script += "print(' '.join((x, y, c)[o].tobytes().hex() for o in [";
        for (int o : c.outputs) script += std::to_string(o) + ",";
        script += "]))\n";
    }
    std::ofstream(work / "reference.py") << script;
    const Shell ref = sh("/usr/bin/python3 '" + (work / "reference.py").string() + "'");
    ASSERT_EQ(ref.status, 0) << ref.out;
    std::vector<std::vector<std::string>> want;
    std::istringstream lines(ref.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        want.emplace_back();
        for (std::string w; words >> w;) want.back().push_back(w);
    }
    ASSERT_EQ(want.size(), cases.size());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const fs::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(c)));
        for (const Variant& v : variants) {
            SCOPED_TRACE(c.name + " (" + v.tag + ")");
            const fs::path out = work / (c.name + "_" + v.tag);
            std::string options;
            for (const std::string& o : v.options) options += " " + o;
            const Shell gen = sh("cd '" + work.string() + "' && '" + CORVANE_PROGRAM + "' generate -m " + quoted(model) +
                                 " --target pelmoh7 -o " + quoted(out) + " -w " + quoted(out / "w") + options + " 2>&1");
            ASSERT_EQ(gen.status, 0) << gen.out;
            const std::string build = build_host_command(out);
            std::ofstream(out / "host_main.c") << kTwoRunsMain;  // in place of the one-run main
            const Shell built = sh(build + " 2>&1");
            ASSERT_EQ(built.status, 0) << built.out;
            const Shell ran = sh(quoted(out / "host") + " " + quoted(work / (c.name + ".in.bin")));
            ASSERT_EQ(ran.status, 0) << ran.out;
            std::vector<std::string> expected = want[i];
            if (v.network_buffers) expected.insert(expected.end(), want[i].begin(), want[i].end());
            std::vector<std::string> got;
            std::istringstream run_lines(ran.out);
            for (std::string line; std::getline(run_lines, line);) got.push_back(line);
            EXPECT_EQ(got, expected);
            // The copies are the reshape kernel, which moves the bytes.
            const std::string network = slurp(out / "network.c") + slurp(out / "network_lite.c");
            EXPECT_NE(network.find("forward_reshape"), std::string::npos);
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// The host validation compares every output with the reference runner's, an output listed twice
// included (the runner hands the reference library each tensor once). A constant output is
// refused by Arm NN (validate.reference=armnn): the run names it and goes on against the float run.
TEST(OutputCopies, HostValidationPassesAndAConstantOutputIsNamed) {
    const std::vector<Case> cases = {
        {"twice_f32", false, "RELU", {1, 1}},
        {"mixed_s8", true, "RELU", {0, 1, 1, 0}},
        {"identity_f32", false, "", {0}},
        {"constant_alone_s8", true, "RELU", {2, 1, 2}},
    };
    const fs::path work = fresh_scratch("output_copies_validate");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(c)));
        fs::create_directories(work / c.name);
        if (c.name.starts_with("constant")) {
            // TFLite's interpreter gives it; Arm NN cannot: the run says so and the float run stands in.
            fs::create_directories(work / (c.name + "_armnn"));
            const Shell armnn = validate_on_host(model, work / (c.name + "_armnn"), {"--validate.reference=armnn"});
            EXPECT_EQ(armnn.status, 0) << armnn.out;
            EXPECT_NE(armnn.out.find("TFLite reference run failed: reference runner armnn_tflite_runner failed on '" +
                                     model.string() + "': exit status 1: armnn_tflite_runner: model output 0 ('c') is "
                                                      "a constant, which Arm NN cannot give as an output"),
                      std::string::npos)
                << armnn.out;
            EXPECT_NE(armnn.out.find("Validation passed: x-cross (IR float reference)"), std::string::npos) << armnn.out;
        }
        const Shell v = validate_on_host(model, work / c.name);
        EXPECT_EQ(v.status, 0) << v.out;
        // Held against the TFLite reference itself, not a stand-in.
        EXPECT_EQ(v.out.find("TFLite reference run declined"), std::string::npos) << v.out;
        EXPECT_NE(v.out.find("Validation passed"), std::string::npos) << v.out;
        for (std::size_t o = 1; o <= c.outputs.size(); ++o)
            EXPECT_NE(v.out.find("L2 relative error of output #" + std::to_string(o) + ": 0.0\n"), std::string::npos)
                << v.out;
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_output_copies
