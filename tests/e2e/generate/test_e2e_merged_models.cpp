// Several models generated as one C network (-m a -m b --conf merge.json): the generated C, built
// on the host as a user builds it, gives each model's TensorFlow Lite Micro outputs; a chain
// requantises between models as TFLite's QUANTIZE does; refused descriptions leave the output
// folder as it was; analyze of a merge counts what the models count apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/merge_description.hpp"
#include "e2e/result_cache.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_merged_models {

namespace fs = std::filesystem;
using corvane::testing_support::from_hex;
using corvane::testing_support::read_bytes;
using corvane::testing_support::run_program;
using corvane::testing_support::sh;
using corvane::testing_support::TempDir;
using corvane::testing_support::write_text;
using corvane::testing_support::chain_description;
using corvane::testing_support::in_record;
using corvane::testing_support::merge_description;
using corvane::testing_support::out_record;
using corvane::testing_support::side_by_side_description;

namespace {

// Test data lives in two trees: the model files here, and below it a folder of recorded inputs and
// outputs for a model, named as the model without its .tflite ending.
const fs::path kMergeModels = fs::path(CORVANE_SHARED_MODELS) / "tflite";
const fs::path kMergeReference = fs::path(CORVANE_SHARED_MODELS) / "reference";
// The runner sits beside the models folder, not in it, so parent_path() must strip one real folder
// name. A CORVANE_SHARED_MODELS that ended in a slash would lose only the slash, and the runner
// would then be looked for inside the models folder.
const fs::path kMergeRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

// Quotes a path for the command lines given to sh, so that spaces and most special characters pass
// through unchanged. The path must hold no single quote itself.
std::string mq(const fs::path& p) { return "'" + p.string() + "'"; }


// A one-operator TFLite QUANTIZE model: int8 [1, 1] from one scale and zero point into another.
std::vector<std::uint8_t> quantize_model(const std::string& in_scale, int in_zero, const std::string& out_scale, int out_zero) {
    // The scales come in as text so that their digits reach the JSON unchanged; std::to_string on
    // a double keeps six decimals and would turn 0.00829095673 into 0.008291. Both tensors point
    // at empty buffers, which marks them as holding no constant data, and buffer 0 stays empty by
    // TFLite convention.
    return corvane::testing_support::tflite_from_json(
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 114, "builtin_code": "QUANTIZE", "version": 1}],
            "buffers": [{}, {}, {}], "subgraphs": [{"tensors": [
              {"name": "x", "type": "INT8", "shape": [1, 1], "buffer": 1, "quantization": {"scale": [)" + in_scale +
        R"(], "zero_point": [)" + std::to_string(in_zero) + R"(]}},
              {"name": "y", "type": "INT8", "shape": [1, 1], "buffer": 2, "quantization": {"scale": [)" + out_scale +
        R"(], "zero_point": [)" + std::to_string(out_zero) + R"(]}}],
            "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]}]}]})");
}

// The first output line of the reference runner on `model` for the input files `inputs`, as bytes
// written to `out` (relative to `dir`).
void runner_step(const fs::path& dir, const fs::path& model, const std::string& inputs, const std::string& out) {
    // The runner prints one line of hex per output; head keeps the first and xxd turns the digits
    // back into raw bytes, so the file written here can be the input file of a next step. The
    // inputs argument goes in unquoted, so callers pass plain names relative to dir.
    const auto r = sh("'" + kMergeRunner.string() + "' '" + model.string() + "' --inputs " + inputs + " | head -1 | xxd -r -p > " + out,
                      dir.string());
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a stale or absent file.
    ASSERT_EQ(r.status, 0) << r.out;
}

// Ready to be appended to a compiler command run in the folder that holds out; the leading space
// separates the list from the source name before it.
const std::string kMergeGenerated = " out/network.c out/network_lite.c out/network_data.c out/network_data_params.c";

// Generates the merge into dir/out and builds the host program dir/app from it.
void generate_merged_and_build(const fs::path& dir, const std::vector<fs::path>& models, const std::string& conf) {
    // The program runs with dir as its working folder, which is why the description, the output
    // folder and later the app are all named relative to it.
    write_text(dir / "merge.json", conf);
    std::vector<std::string> args = {"generate", "--target", "pelmof4", "--conf", "merge.json", "-o", "out"};
    // The order of the -m options numbers the models from 0, and the records in the description
    // refer to those numbers. With {hello, speech}, in_record(1, 0) is the first input of speech.
    for (const fs::path& m : models) {
        args.push_back("-m");
        args.push_back(m.string());
    }
    const auto gen = run_program(CORVANE_PROGRAM, args, dir.string());
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
    // The build reads what the run above wrote to dir/out, so it must come after the check that
    // generation succeeded.
    const auto built = generate_jobs::build_shipped_app(dir);
    ASSERT_EQ(built.status, 0) << built.out;
}

// Keeps just the lines that carry output bytes. Hex digits never include '=', so any line with one
// is taken as other text and dropped, as are empty lines: "n=2", "", "0a0b" gives {"0a0b"}. The
// host app, the reference runner and the board output all go through this filter, so their results
// can be compared line by line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l.find('=') == std::string::npos) out.push_back(l);
    return out;
}

// One merge to generate and check. The lists input_of and output_of follow the C network's inputs
// and outputs, not the models: three models that share an input have one entry in input_of and
// three in output_of.
struct SideCase {
    std::string name;
    std::vector<std::string> models;  // under ../shared/models/tflite
    std::string inputs, outputs;      // the description's lists
    // Per C input, the reference model whose seeded input it takes; per C output, the model
    // whose seeded output it must equal.
    std::vector<std::string> input_of, output_of;
    // The element type used to compare all the outputs of the case, so models with different
    // output types can't share one case.
    std::string dtype;
};

// Each case is generated and built once in a folder of its own, then run on three recorded inputs.
// Missing data or a missing compiler skips the test instead of failing it.
TEST(MergedModels, GeneratedCGivesEachModelsReferenceOutputs) {
    if (!fs::exists(kMergeReference / "MANIFEST.tsv")) GTEST_SKIP() << "no shared reference data at " << kMergeReference;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    // The outer list has one entry per C input, and an inner list groups the model inputs that
    // read the same buffer. The double brackets thus give three models a single C input, while the
    // single brackets of out3 keep three separate outputs.
    const std::string shared3 = "[[" + in_record(0, 0) + ", " + in_record(1, 0) + ", " + in_record(2, 0) + "]]";
    const std::string out3 = "[" + out_record(0, 0) + ", " + out_record(1, 0) + ", " + out_record(2, 0) + "]";
    const std::vector<SideCase> cases = {
        {"shared_int8",
         {"tinymaix/mnist_valid_q.tflite", "tinymaix/mnist_dw_q.tflite", "tinymaix/mnist_resnet_q.tflite"},
         shared3, out3, {"tinymaix/mnist_valid_q"},
         {"tinymaix/mnist_valid_q", "tinymaix/mnist_dw_q", "tinymaix/mnist_resnet_q"}, "int8"},
        {"shared_float",
         {"tinymaix/mnist_valid_f.tflite", "tinymaix/mnist_dw_f.tflite", "tinymaix/mnist_resnet_f.tflite"},
         shared3, out3, {"tinymaix/mnist_valid_f"},
         {"tinymaix/mnist_valid_f", "tinymaix/mnist_dw_f", "tinymaix/mnist_resnet_f"}, "float32"},
        {"side_by_side",
         {"tflite-micro/hello_world_int8.tflite", "tflite-micro/micro_speech_quantized.tflite"},
         "[" + in_record(0, 0) + ", " + in_record(1, 0) + "]", "[" + out_record(0, 0) + ", " + out_record(1, 0) + "]",
         {"tflite-micro/hello_world_int8", "tflite-micro/micro_speech_quantized"},
         {"tflite-micro/hello_world_int8", "tflite-micro/micro_speech_quantized"}, "int8"},
        // The C inputs and outputs follow the description, not the order of the -m files.
        {"side_by_side_reversed",
         {"tflite-micro/hello_world_int8.tflite", "tflite-micro/micro_speech_quantized.tflite"},
         "[" + in_record(1, 0) + ", " + in_record(0, 0) + "]", "[" + out_record(1, 0) + ", " + out_record(0, 0) + "]",
         {"tflite-micro/micro_speech_quantized", "tflite-micro/hello_world_int8"},
         {"tflite-micro/micro_speech_quantized", "tflite-micro/hello_world_int8"}, "int8"},
    };
    TempDir work;
    for (const SideCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = work.path() / c.name;
        fs::create_directories(dir);
        std::vector<fs::path> models;
        for (const auto& m : c.models) models.push_back(kMergeModels / m);
        // Stops the test if generation or the build failed; the loop below would otherwise try to
        // run an app that isn't there.
        ASSERT_NO_FATAL_FAILURE(generate_merged_and_build(
            dir, models,
            merge_description(c.inputs, c.outputs)));
        // The seeds name the recorded files: seed 2 reads s2.in0.bin and is checked against
        // s2.out0.bin.
        for (int seed = 1; seed <= 3; ++seed) {
            const std::string s = "s" + std::to_string(seed);
            std::string args;
            // The app takes one file per C input, in the order of the description. The reversed
            // case therefore passes the micro_speech file first.
            for (const auto& m : c.input_of) args += " " + mq(kMergeReference / m / (s + ".in0.bin"));
            const auto ran = sh("./app" + args, dir);
            ASSERT_EQ(ran.status, 0) << ran.out;
            const auto got = lines_of(ran.out);
            // The count has to match before the loop indexes output_of by the same k; it also
            // catches an output that is missing or extra.
            ASSERT_EQ(got.size(), c.output_of.size()) << ran.out;
            for (std::size_t k = 0; k < got.size(); ++k) {
                SCOPED_TRACE(s + " output " + std::to_string(k));
                const auto want = read_bytes(kMergeReference / c.output_of[k] / (s + ".out0.bin"));
                // Sizes are checked first, so that an output of the wrong length is reported as
                // such and the value comparison gets two buffers of equal length.
                ASSERT_EQ(from_hex(got[k]).size(), want.size());
                corvane::testing_support::expect_reference_output(from_hex(got[k]), want, c.dtype);
            }
        }
    }
}

// A firmware main for the emulated board: per run the inputs as constant arrays copied into the
// network's input buffers, each output printed in hex on a line of its own.
std::string merge_board_main(const std::vector<std::vector<std::vector<std::uint8_t>>>& runs) {
    // Here runs[r][k] holds the bytes of input k in run r. There must be at least one run, and
    // each run needs as many inputs as the first, because n_inputs is read from the first and used
    // for all of them.
    std::ostringstream c;
    // The line buffer fits the largest output the program accepts: 4096 bytes give 8192 hex
    // digits, plus a newline and the closing zero. The pool is aligned to 16 bytes.
    c << "#include <string.h>\n#include \"network.h\"\nvoid semihosting_write0(const char* text);\n"
         "static unsigned char pool0[AI_NETWORK_ACTIVATIONS_SIZE + 16] __attribute__((aligned(16)));\n"
         "static char line[2 * 4096 + 2];\n";
    const std::size_t n_inputs = runs.front().size();
    for (std::size_t r = 0; r < runs.size(); ++r)
        for (std::size_t k = 0; k < n_inputs; ++k) {
            // Arrays are named by run and input, so in_2_1 is the second input of the third run.
            // The pointer table written below uses the same names and must stay in step with them.
            c << "static const unsigned char in_" << r << "_" << k << "[" << runs[r][k].size() << "] = {";
            // The cast makes the stream write a number; a uint8_t would go out as a raw character
            // and spoil the C source.
            for (std::size_t i = 0; i < runs[r][k].size(); ++i) c << (i ? "," : "") << unsigned(runs[r][k][i]);
            c << "};\n";
        }
    // The table lets the firmware loop over runs and inputs by index. Two runs of two inputs give
    // {{in_0_0,in_0_1},{in_1_0,in_1_1}}.
    c << "static const unsigned char* const inputs[" << runs.size() << "][" << n_inputs << "] = {";
    for (std::size_t r = 0; r < runs.size(); ++r) {
        c << (r ? "," : "") << "{";
        for (std::size_t k = 0; k < n_inputs; ++k) c << (k ? "," : "") << "in_" << r << "_" << k;
        c << "}";
    }
    // Each failing step returns a code of its own: 2 create, 3 init, 4 input count, 5 run, 6
    // output too long for the line buffer. The memcpy takes its length from the network, so each
    // array must be at least as long as the input it feeds. After the digit loop k equals the byte
    // count, so a 3-byte output has its newline at index 6 and the closing zero at 7.
    c << "};\nint main(void) {\n"
         "    static const char hex[] = \"0123456789abcdef\";\n"
         "    ai_handle net = 0, pools[1];\n    ai_size sizes[1];\n    ai_u16 n_in = 0, n_out = 0, i;\n"
         "    ai_buffer *in, *out;\n    int r;\n    pools[0] = pool0;\n    sizes[0] = AI_NETWORK_ACTIVATIONS_0_SIZE;\n"
         "    if (network_create(&net).type != AI_ERROR_NONE) return 2;\n"
         "    if (!network_init(net, pools, sizes, AI_NETWORK_ACTIVATIONS_COUNT, 0, 0)) return 3;\n"
         "    in = network_inputs(net, &n_in);\n"
         "    if (n_in != " << n_inputs << ") return 4;\n"
         "    for (r = 0; r < " << runs.size() << "; ++r) {\n"
         "        for (i = 0; i < n_in; ++i) memcpy(in[i].data, inputs[r][i], in[i].byte_size);\n"
         "        if (network_run(net, 0, 0) != 1) return 5;\n"
         "        out = network_outputs(net, &n_out);\n"
         "        for (i = 0; i < n_out; ++i) {\n"
         "            const unsigned char* p = (const unsigned char*)out[i].data;\n"
         "            ai_size k;\n"
         "            if (out[i].byte_size > 4096) return 6;\n"
         "            for (k = 0; k < out[i].byte_size; ++k) {\n"
         "                line[2 * k] = hex[p[k] >> 4];\n                line[2 * k + 1] = hex[p[k] & 15];\n            }\n"
         "            line[2 * k] = '\\n';\n            line[2 * k + 1] = 0;\n            semihosting_write0(line);\n"
         "        }\n    }\n    return 0;\n}\n";
    return c.str();
}

// Side by side on the emulated Cortex-M4 board: the firmware built from the same generated files
// prints what the host program prints, seed by seed.
TEST(MergedModels, OnTheEmulatedBoardTheMergeGivesTheHostsOutputs) {
    if (!fs::exists(kMergeReference / "MANIFEST.tsv")) GTEST_SKIP() << "no shared reference data at " << kMergeReference;
    // The && chain needs all three tools: the host compiler builds the app that gives the expected
    // text, the cross compiler builds the firmware and qemu runs it.
    if (sh("command -v cc && command -v arm-none-eabi-gcc && command -v qemu-system-arm").status != 0)
        GTEST_SKIP() << "no host compiler, Cortex-M tool chain or qemu";
    const fs::path qemu = fs::path(CORVANE_SOURCE_DIR) / "tools" / "runtime_qemu";
    const std::vector<std::string> refs = {"tflite-micro/hello_world_int8", "tflite-micro/micro_speech_quantized"};
    TempDir work;
    const fs::path dir = work.path();
    // The models go in the order of refs, so that refs[0] is model 0 of the description and its
    // input is the first one in both programs.
    ASSERT_NO_FATAL_FAILURE(generate_merged_and_build(
        dir, {kMergeModels / (refs[0] + ".tflite"), kMergeModels / (refs[1] + ".tflite")},
        side_by_side_description()));
    std::vector<std::vector<std::vector<std::uint8_t>>> runs;
    std::string host;
    for (int seed = 1; seed <= 3; ++seed) {
        const std::string s = "s" + std::to_string(seed) + ".in0.bin";
        // The host app reads the same files whose bytes are compiled into the firmware, so both
        // programs start from identical inputs.
        runs.push_back({read_bytes(kMergeReference / refs[0] / s), read_bytes(kMergeReference / refs[1] / s)});
        const auto ran = sh("./app " + mq(kMergeReference / refs[0] / s) + " " + mq(kMergeReference / refs[1] / s), dir);
        ASSERT_EQ(ran.status, 0) << ran.out;
        // The host text grows in seed order, and within a seed in output order. The firmware loops
        // in the same order, which is what allows a plain comparison of the two lists.
        host += ran.out;
    }
    write_text(dir / "fw_main.c", merge_board_main(runs));
    // The floating-point options have to agree with those of the runtime library, since the linker
    // refuses to mix hard and soft float calling conventions. With -nostartfiles the startup file
    // named here supplies the entry code. The archive and the system libraries stand after the
    // sources because the linker takes from an archive only what is already wanted when it gets
    // there.
    const auto fw = sh("arm-none-eabi-gcc -std=c99 -Wall -Wextra -Werror -O2 -mthumb -mcpu=cortex-m4 -mfloat-abi=hard "
                       "-mfpu=fpv4-sp-d16 -Iout/corvane_rt/include -Iout fw_main.c" + kMergeGenerated + " " +
                           mq(qemu / "startup_mps2_an386.c") + " -T " + mq(qemu / "mps2_an386.ld") +
                           " -nostartfiles --specs=nosys.specs out/corvane_rt/lib/cortex_m4/libcorvane_rt.a -lm -lc -lgcc -o fw.elf",
                       dir);
    ASSERT_EQ(fw.status, 0) << fw.out;
    const auto board = corvane::testing_support::cached_board_run("fw.elf", 120, dir.string());
    ASSERT_EQ(board.status, 0) << board.out << board.err;
    EXPECT_EQ(lines_of(board.out), lines_of(host)) << board.out;
    // Three seeds times two outputs. Without this count, two empty lists would pass the comparison
    // above.
    EXPECT_EQ(lines_of(host).size(), 6u);
}

// hello_world_int8 twice: its output (scale 0.00829096, zero point 5) feeds its own input (scale
// 0.0244801, zero point -128). The reference: the runner on the first model, a one-operator
// QUANTIZE model between, the runner on the second.
TEST(MergedModels, ChainRequantisesBetweenModelsAsTfliteDoes) {
    // The expected bytes are computed by the runner during the test, not read from recorded files,
    // so the runner has to be present.
    if (!fs::exists(kMergeRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kMergeRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const fs::path model = kMergeModels / "tflite-micro" / "hello_world_int8.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no " << model;
    TempDir work;
    const fs::path dir = work.path();
    // The same file given twice makes two models, numbered 0 and 1, so the chain joins two copies
    // of one network.
    ASSERT_NO_FATAL_FAILURE(generate_merged_and_build(
        dir, {model, model},
        chain_description()));
    // The input side is the first model's output format and the output side the second model's
    // input format. The scale ratio is about 0.3387: code 127 becomes round(122 * 0.3387) - 128 =
    // -87, code 5 becomes -128, and lower codes stand for negative values that the second model's
    // input can't express, so they saturate at -128.
    corvane::testing_support::write_bytes(dir / "quantize.tflite", quantize_model("0.00829095673", 5, "0.0244801156", -128));
    int differ = 0;
    // Every int8 input code.
    for (int code = -128; code < 128; code += 5) {
        // The loop takes 52 codes: -128, -123 and so on in steps of 5, ending at 127. The two
        // casts keep the two's complement bit pattern, so -128 is written as 0x80 and -123 as
        // 0x85.
        corvane::testing_support::write_bytes(dir / "x.bin", {std::uint8_t(std::int8_t(code))});
        // The three steps hand files on, x to a to b to c, so their order matters: each reads what
        // the one before wrote in this round.
        ASSERT_NO_FATAL_FAILURE(runner_step(dir, model, "x.bin", "a.bin"));
        ASSERT_NO_FATAL_FAILURE(runner_step(dir, dir / "quantize.tflite", "a.bin", "b.bin"));
        ASSERT_NO_FATAL_FAILURE(runner_step(dir, model, "b.bin", "c.bin"));
        const auto want = read_bytes(dir / "c.bin");
        const auto ran = sh("./app x.bin", dir);
        ASSERT_EQ(ran.status, 0) << ran.out;
        const auto got = lines_of(ran.out);
        ASSERT_EQ(got.size(), 1u) << ran.out;
        // Mismatches are counted as well as reported. EXPECT_EQ doesn't end the loop, so one run
        // shows all the failing codes.
        differ += from_hex(got[0]) != want;
        EXPECT_EQ(from_hex(got[0]), want) << "input code " << code;
    }
    EXPECT_EQ(differ, 0);
}

// One input shared by two models that quantise it differently (hello_world_int8: scale 0.0244801,
// zero point -128; a requantising model: scale 0.00829096, zero point 5): the second model reads
// the shared buffer's codes converted into its own format, as a QUANTIZE between them gives.
TEST(MergedModels, ASharedInputQuantisedDifferentlyIsConvertedForTheOtherModel) {
    if (!fs::exists(kMergeRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kMergeRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const fs::path hello = kMergeModels / "tflite-micro" / "hello_world_int8.tflite";
    if (!fs::exists(hello)) GTEST_SKIP() << "no " << hello;
    TempDir work;
    const fs::path dir = work.path();
    // Only the input format of this model has to differ from hello's. Its output format is a third
    // one, so its output codes differ from its input codes.
    corvane::testing_support::write_bytes(dir / "other.tflite", quantize_model("0.00829095673", 5, "0.05", 3));
    // This model is used for the reference alone and isn't part of the merge. It turns hello's
    // input codes into the other model's: -128 stands for 0 and becomes 5, -125 becomes round(3 *
    // 2.9526) + 5 = 14, and codes from -86 up saturate at 127.
    corvane::testing_support::write_bytes(dir / "between.tflite", quantize_model("0.0244801156", -128, "0.00829095673", 5));
    // The inner list puts both model inputs on one C input. The file given to the app is in
    // hello's format, the first record of the group.
    ASSERT_NO_FATAL_FAILURE(generate_merged_and_build(
        dir, {hello, dir / "other.tflite"},
        merge_description("[[" + in_record(0, 0) + ", " + in_record(1, 0) + "]]",
                          "[" + out_record(0, 0) + ", " + out_record(1, 0) + "]")));
    int differ = 0;
    // Steps of 3 give 86 codes and still reach both ends, -128 and 127.
    for (int code = -128; code < 128; code += 3) {
        corvane::testing_support::write_bytes(dir / "x.bin", {std::uint8_t(std::int8_t(code))});
        // The unconverted file goes straight to hello, while the other model gets it through the
        // conversion. The two results are the expected outputs 0 and 1 of the merged network.
        ASSERT_NO_FATAL_FAILURE(runner_step(dir, hello, "x.bin", "h.bin"));
        ASSERT_NO_FATAL_FAILURE(runner_step(dir, dir / "between.tflite", "x.bin", "b.bin"));
        ASSERT_NO_FATAL_FAILURE(runner_step(dir, dir / "other.tflite", "b.bin", "o.bin"));
        const auto ran = sh("./app x.bin", dir);
        ASSERT_EQ(ran.status, 0) << ran.out;
        const auto got = lines_of(ran.out);
        ASSERT_EQ(got.size(), 2u) << ran.out;
        EXPECT_EQ(from_hex(got[0]), read_bytes(dir / "h.bin")) << "input code " << code;
        EXPECT_EQ(from_hex(got[1]), read_bytes(dir / "o.bin")) << "input code " << code;
        // Counts the second output only, as that is the one that depends on the conversion.
        differ += from_hex(got[1]) != read_bytes(dir / "o.bin");
    }
    EXPECT_EQ(differ, 0);
}

// Two ONNX models chained (Relu, then Sigmoid, on a [3, 4, 5] tensor): the C gives sigmoid(relu(x)).
TEST(MergedModels, OnnxModelsChain) {
    // These models come from a system package, not from the shared folder, so their absence skips
    // the test.
    const fs::path node = "/usr/share/libonnx-testdata/data/node";
    if (!fs::exists(node / "test_relu" / "model.onnx") || !fs::exists(node / "test_sigmoid" / "model.onnx"))
        GTEST_SKIP() << "no libonnx-testdata";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    const fs::path dir = work.path();
    ASSERT_NO_FATAL_FAILURE(generate_merged_and_build(
        dir, {node / "test_relu" / "model.onnx", node / "test_sigmoid" / "model.onnx"},
        chain_description()));
    // 60 is the element count of a [3, 4, 5] tensor.
    std::vector<float> x(60);
    // The values run from -3.0 to about 2.9, so half of them are negative. Relu turns those into 0
    // and the sigmoid gives 0.5; had the first model been left out, -3.0 would give about 0.047.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = -3.0f + 0.1f * float(i);
    std::vector<std::uint8_t> bytes(x.size() * 4), want(x.size() * 4);
    std::memcpy(bytes.data(), x.data(), bytes.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The max is the Relu and the rest the sigmoid, so the expected values need no runner. An
        // input of 2.9 gives about 0.948.
        const float y = 1.0f / (1.0f + std::exp(-std::max(x[i], 0.0f)));
        std::memcpy(want.data() + 4 * i, &y, 4);
    }
    corvane::testing_support::write_bytes(dir / "x.bin", bytes);
    const auto ran = sh("./app x.bin", dir);
    ASSERT_EQ(ran.status, 0) << ran.out;
    const auto got = lines_of(ran.out);
    ASSERT_EQ(got.size(), 1u) << ran.out;
    ASSERT_EQ(from_hex(got[0]).size(), want.size());
    corvane::testing_support::expect_reference_output(from_hex(got[0]), want, "float32");
}

// A model input read by two layers, one of them on both its ports (x + x and x * x), fed by another
// model: every consumer, on every port, reads the producer.
TEST(MergedModels, EveryConsumerOfAReplacedInputReadsTheProducer) {
    if (!fs::exists(kMergeRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kMergeRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    const fs::path dir = work.path();
    // Writes the JSON of one float tensor of six values. The buffers it is pointed at are empty,
    // so the tensor is computed or fed at run time, not constant.
    auto tensor = [](const std::string& name, int buffer) {
        return "{\"name\": \"" + name + "\", \"type\": \"FLOAT32\", \"shape\": [1, 6], \"buffer\": " +
               std::to_string(buffer) + "}";
    };
    corvane::testing_support::write_bytes(dir / "relu.tflite", corvane::testing_support::tflite_from_json(
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 19, "builtin_code": "RELU", "version": 1}],
            "buffers": [{}, {}, {}], "subgraphs": [{"tensors": [)" + tensor("x", 1) + ", " + tensor("r", 2) +
        R"(], "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]}]}]})"));
    // Both operators list tensor 0 twice, which makes four reads of the model's single input. If a
    // merge redirected just the first port of an operator, the other would still read the replaced
    // input.
    corvane::testing_support::write_bytes(dir / "two_readers.tflite", corvane::testing_support::tflite_from_json(
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 0, "builtin_code": "ADD", "version": 1},
                                             {"deprecated_builtin_code": 18, "builtin_code": "MUL", "version": 1}],
            "buffers": [{}, {}, {}, {}], "subgraphs": [{"tensors": [)" + tensor("x", 1) + ", " + tensor("sum", 2) + ", " +
        tensor("product", 3) + R"(], "inputs": [0], "outputs": [1, 2], "operators": [
              {"opcode_index": 0, "inputs": [0, 0], "outputs": [1], "builtin_options_type": "AddOptions", "builtin_options": {}},
              {"opcode_index": 1, "inputs": [0, 0], "outputs": [2], "builtin_options_type": "MulOptions", "builtin_options": {}}]}]})"));
    // The connection pairs model 0's output with model 1's input. That input is fed from inside
    // and so isn't listed among the C inputs, which leaves the Relu input as the only one.
    ASSERT_NO_FATAL_FAILURE(generate_merged_and_build(
        dir, {dir / "relu.tflite", dir / "two_readers.tflite"},
        merge_description("[" + in_record(0, 0) + "]", "[" + out_record(1, 0) + ", " + out_record(1, 1) + "]",
                          "[[" + out_record(0, 0) + ", " + in_record(1, 0) + "]]")));
    // The negative values show which tensor was read. For -1.5 the Relu gives 0, so sum and
    // product are both 0; a port reading the raw input would change them, to -3 and 2.25 if both
    // did. For 3.0 the results are 6 and 9.
    const std::vector<float> x = {-1.5f, -0.25f, 0.0f, 0.5f, 1.25f, 3.0f};
    std::vector<std::uint8_t> bytes(x.size() * 4);
    std::memcpy(bytes.data(), x.data(), bytes.size());
    corvane::testing_support::write_bytes(dir / "x.bin", bytes);
    const auto a = sh(mq(kMergeRunner) + " relu.tflite --inputs x.bin | head -1 | xxd -r -p > r.bin", dir);
    ASSERT_EQ(a.status, 0) << a.out;
    // No head here, unlike the step before: the lines of both outputs are needed.
    const auto want = sh(mq(kMergeRunner) + " two_readers.tflite --inputs r.bin", dir);
    ASSERT_EQ(want.status, 0) << want.out;
    const auto ran = sh("./app x.bin", dir);
    ASSERT_EQ(ran.status, 0) << ran.out;
    const auto got = lines_of(ran.out), expected = lines_of(want.out);
    ASSERT_EQ(got.size(), 2u) << ran.out;
    ASSERT_EQ(expected.size(), 2u) << want.out;
    for (std::size_t k = 0; k < 2; ++k)
        corvane::testing_support::expect_reference_output(from_hex(got[k]), from_hex(expected[k]), "float32");
}

// Describes a folder as sorted relative names, one per line. The set does the sorting, because
// directory iteration has no fixed order and two equal folders could otherwise give different
// text. A missing folder gives "(none)" and an empty one the empty string. File contents aren't
// looked at.
std::string listing(const fs::path& dir) {
    std::string out;
    if (!fs::exists(dir)) return "(none)";
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().lexically_relative(dir).string());
    for (const auto& n : names) out += n + "\n";
    return out;
}

// One merge the program must refuse. The strings kind and text are searched for separately in what
// it prints, so text may be just a part of the message.
struct Refusal {
    std::string name;
    std::vector<std::string> models;  // under ../shared/models (or "" for none)
    std::string conf;                 // the description ("" : no --conf, generate.merge asked alone)
    std::string kind, text;           // what the run prints
};

// Each case runs in a folder that already has an output folder with a file in it. The run must
// fail, print the expected words and leave the same set of names behind.
TEST(MergedModels, RefusalsNameTheReasonAndLeaveTheOutputFolderAsItWas) {
    const fs::path shared = fs::path(CORVANE_SHARED_MODELS);
    const std::string hello = "tflite/tflite-micro/hello_world_int8.tflite";
    const std::string speech = "tflite/tflite-micro/micro_speech_quantized.tflite";
    if (!fs::exists(shared / hello) || !fs::exists(shared / speech)) GTEST_SKIP() << "no shared models";
    const auto conf = [](const std::string& inputs, const std::string& outputs, const std::string& connections = "[]") {
        return merge_description(inputs, outputs, connections);
    };
    const std::string two_in = "[" + in_record(0, 0) + ", " + in_record(1, 0) + "]";
    const std::string two_out = "[" + out_record(0, 0) + ", " + out_record(1, 0) + "]";
    // Model, input and output numbers count from 0, so with two models number 2 is the first that
    // names none. In the shape cases hello takes [1, 1] and speech [1, 1960], so they can neither
    // be connected nor share an input. The unfed case leaves model 1's input out of both the
    // inputs and the connections.
    const std::vector<Refusal> cases = {
        {"missing_model", {hello, speech}, conf("[" + in_record(0, 0) + ", " + in_record(2, 0) + "]", two_out),
         "ValParamError", "Input_model 2 names no model (the run has 2 models, -m)"},
        {"missing_input", {hello, speech}, conf("[" + in_record(0, 0) + ", " + in_record(1, 1) + "]", two_out),
         "ValParamError", "Input_layer 1 names no input of model 1 (it has 1)"},
        {"missing_output", {hello, speech}, conf(two_in, "[" + out_record(0, 0) + ", " + out_record(1, 3) + "]"),
         "ValParamError", "Output_layer 3 names no output of model 1 (it has 1)"},
        {"shapes_across_a_connection", {hello, speech},
         conf("[" + in_record(0, 0) + "]", "[" + out_record(1, 0) + "]",
              "[[" + out_record(0, 0) + ", " + in_record(1, 0) + "]]"),
         "InvalidModelError", "Input 0 of model 1 and Output 0 of model 0 shapes are not compatible"},
        {"shared_input_shapes", {hello, speech}, conf("[[" + in_record(0, 0) + ", " + in_record(1, 0) + "]]", two_out),
         "InvalidModelError", "Input model shape [1, 1] and Input model [1, 1960] shape are not compatible"},
        {"input_left_unfed", {hello, speech}, conf("[" + in_record(0, 0) + "]", two_out), "ValParamError",
         "is neither kept nor fed by another model"},
        {"not_the_schema", {hello, speech}, R"({"generate": {"merge": true}, "merge": {"inputs": [{"Input_model": 0}], "outputs": []}})",
         "ValParamError", "merge description merge.json: Invalid JSON contents"},
        {"merge_without_description", {hello, speech}, "", "ValParamError",
         "generate.merge needs a merge description (--conf)"},
        {"channel_positions_differ",
         {"tflite/tinymaix/mnist_valid_f.tflite", "onnx/onnx2c/mnist/model.onnx"},
         conf(two_in, two_out), "NOT IMPLEMENTED", "Merging of models with different channel position is not implemented"},
    };
    TempDir work;
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = work.path() / c.name;
        fs::create_directories(dir / "out");
        // With a file already there, a run that empties or recreates the output folder is noticed,
        // not just one that adds to it.
        write_text(dir / "out" / "kept.txt", "from an earlier run");
        std::vector<std::string> args = {"generate", "--target", "pelmof4", "-o", "out"};
        if (c.conf.empty()) {
            // An empty conf means that no description is written and merging is asked for by its
            // option alone.
            args.insert(args.end(), {"--generate.merge", "true"});
        } else {
            write_text(dir / "merge.json", c.conf);
            args.insert(args.end(), {"--conf", "merge.json"});
        }
        bool present = true;
        for (const auto& m : c.models) {
            const fs::path file = fs::path(m).is_absolute() ? fs::path(m) : shared / m;
            present = present && fs::exists(file);
            args.insert(args.end(), {"-m", file.string()});
        }
        if (!present) continue;  // a model of another package (libonnx-testdata) is absent
        // Taken after merge.json is written and before the program runs, so both belong to the
        // expected state: merge.json, out and out/kept.txt.
        const std::string listed = listing(dir);
        const auto run = run_program(CORVANE_PROGRAM, args, dir.string());
        EXPECT_NE(run.status, 0);
        // Both streams are joined, so the test doesn't depend on which of them carries the
        // message.
        const std::string printed = run.out + run.err;
        EXPECT_NE(printed.find(c.kind), std::string::npos) << printed;
        EXPECT_NE(printed.find(c.text), std::string::npos) << printed;
        // The listing covers the whole case folder, so this folder is removed first; otherwise it
        // would count as a change. Anything else a refused run left behind, beside out or in it,
        // fails the comparison.
        fs::remove_all(dir / "corvane_ws");
        EXPECT_EQ(listing(dir), listed) << printed;
    }
}

// The figures of one analyze report: MACC, weights bytes, RAM bytes.
struct AnalyzeFigures {
    // -1 means that the figure wasn't found in the report, which keeps it apart from a true 0.
    long long macc = -1, weights = -1, ram = -1;
};

// Finds the number after a key and its colon. The key must begin a line, as the pattern starts
// with a newline, and it is itself a regular expression, so parentheses in it must be escaped. A
// line "macc : 1,234,567" gives 1234567 once the commas are gone; a missing key gives -1.
long long report_number(const std::string& report, const std::string& key) {
    const std::regex line("\\n" + key + "\\s*:\\s*([0-9,]+)");
    std::smatch m;
    if (!std::regex_search(report, m, line)) return -1;
    std::string digits = m[1];
    std::erase(digits, ',');
    return std::stoll(digits);
}

AnalyzeFigures analyze(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"analyze", "--target", "pelmof4", "-o", "out"};
    all.insert(all.end(), args.begin(), args.end());
    // An old report is removed first, so that a run that writes none can't pass with the figures
    // of the run before.
    fs::remove_all(dir / "out");
    const auto run = run_program(CORVANE_PROGRAM, all, dir.string());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The added newline lets report_number match a key on the very first line of the report.
    const std::string report = "\n" + corvane::testing_support::slurp(dir / "out" / "network_analyze_report.txt");
    return {report_number(report, "macc"), report_number(report, "weights \\(ro\\)"), report_number(report, "ram \\(total\\)")};
}

TEST(MergedModels, AnalyzeCountsTheModelsSum) {
    const fs::path tiny = kMergeModels / "tinymaix";
    const std::vector<std::string> names = {"mnist_valid_q.tflite", "mnist_dw_q.tflite", "mnist_resnet_q.tflite"};
    for (const auto& n : names)
        if (!fs::exists(tiny / n)) GTEST_SKIP() << "no " << tiny / n;
    TempDir work;
    // The sum starts from explicit zeros, because the default of -1 would shift each total by one.
    AnalyzeFigures sum{0, 0, 0};
    for (const auto& n : names) {
        const AnalyzeFigures one = analyze(work.path(), {"-m", (tiny / n).string()});
        // Stops at a report without a usable macc figure, whose -1 would otherwise be added to the
        // sum.
        ASSERT_GT(one.macc, 0);
        sum.macc += one.macc;
        sum.weights += one.weights;
        sum.ram += one.ram;
    }
    // The description lies beside the out folder, not in it, since analyze deletes out before each
    // run.
    write_text(work.path() / "merge.json",
               merge_description("[[" + in_record(0, 0) + ", " + in_record(1, 0) + ", " + in_record(2, 0) + "]]",
                                 "[" + out_record(0, 0) + ", " + out_record(1, 0) + ", " + out_record(2, 0) + "]"));
    std::vector<std::string> args = {"--conf", "merge.json"};
    for (const auto& n : names) args.insert(args.end(), {"-m", (tiny / n).string()});
    const AnalyzeFigures merged = analyze(work.path(), args);
    // Merging moves no work and no constants, so macc and weights must equal the sums exactly. RAM
    // is only bounded from above: the three models share one input here, and the merged network
    // may need less than the models do apart, but not more.
    EXPECT_EQ(merged.macc, sum.macc);
    EXPECT_EQ(merged.weights, sum.weights);
    EXPECT_LE(merged.ram, sum.ram);
    std::printf("[ figures ] merge of three mnist int8 models: macc %lld (apart %lld), weights %lld B (apart %lld), "
                "ram %lld B (apart %lld)\n",
                merged.macc, sum.macc, merged.weights, sum.weights, merged.ram, sum.ram);
}

}  // namespace

}  // namespace unity_test_e2e_merged_models
