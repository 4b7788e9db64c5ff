// TFLite Micro's own int16 one-operator models (int16 activations, int8 weights) taken the way a
// user takes them: `corvane generate`, the generated C built for the host and for the emulated
// Cortex-M4, run on the framework's reference inputs; every output byte must be the framework's
// (its reference kernels' outputs, stored beside the models).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/result_cache.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/object_build.hpp"
#include "unit/support/rt_manifest.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_int16_reference {

namespace fs = std::filesystem;
using corvane::testing_support::from_hex;
using corvane::testing_support::cached_board_run;
using corvane::testing_support::run_program;
using corvane::testing_support::object_build_command;
using corvane::testing_support::sh;
using corvane::testing_support::TempDir;

namespace {

// Wraps a path in single quotes so that the shell takes it as one word, spaces and dollar signs
// included. The path itself must hold no single quote, because that would end the quoting early.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

using Rows = std::vector<std::map<std::string, std::string>>;

// A firmware main for the emulated board: each seed's inputs as constant arrays, copied into the
// network's input buffers, one run per seed, each output printed in hex on a line of its own.
std::string board_main(const fs::path& reference, const std::map<std::string, Rows>& by_seed) {
    // The printed program has fixed sizes. Its `line` buffer takes two hex digits a byte for up to
    // 65536 output bytes, then a newline and a terminating zero, which is where 2 * 65536 + 2
    // comes from. The check that returns 6 in the main below keeps larger outputs out of it, so
    // the two numbers must change together.
    std::ostringstream c;
    c << "#include <string.h>\n#include \"network.h\"\nvoid semihosting_write0(const char* text);\n"
         "static unsigned char pool0[AI_NETWORK_ACTIVATIONS_SIZE + 16] __attribute__((aligned(16)));\n"
         "static char line[2 * 65536 + 2];\n";
    int seed_index = 0;
    std::size_t n_inputs = 0;
    // The map walks its seeds in string order, so "10" comes before "2". `differing_bytes` walks
    // the same map, and that shared order is what pairs each printed line with its reference. The
    // arrays are therefore named by position, `in_<seed position>_<input position>`, and not by
    // the seed's own text.
    for (const auto& [seed, rows] : by_seed) {
        int k = 0;
        for (const auto& row : rows) {
            if (row.at("direction") != "in") continue;
            const auto bytes = rtdata::read_bytes(reference / row.at("file"));
            c << "static const unsigned char in_" << seed_index << "_" << k++ << "[" << bytes.size() << "] = {";
            // The byte goes through `std::uint8_t` and then `unsigned` so that the stream prints a
            // decimal number from 0 to 255 and not a character or a negative value. A byte of 0xFF
            // comes out as 255.
            for (std::size_t i = 0; i < bytes.size(); ++i) c << (i ? "," : "") << unsigned(std::uint8_t(bytes[i]));
            c << "};\n";
        }
        // The last seed's count stands for all of them, so every seed of a model must have the
        // same number of input rows. The table below names `in_<s>_<k>` for each k under this
        // count, and a seed with fewer inputs would name an array that was never declared, which
        // stops the firmware from compiling.
        n_inputs = static_cast<std::size_t>(k);
        ++seed_index;
    }
    c << "static const unsigned char* const inputs[" << seed_index << "][" << n_inputs << "] = {";
    for (int s = 0; s < seed_index; ++s) {
        c << (s ? "," : "") << "{";
        for (std::size_t k = 0; k < n_inputs; ++k) c << (k ? "," : "") << "in_" << s << "_" << k;
        c << "}";
    }
    // Each way to fail returns its own code: 2 for create, 3 for init, 4 for an input count other
    // than the manifest's, 5 for a run that did not process one batch and 6 for an output too long
    // for `line`. `pools` and `sizes` have one entry, so the main fits networks with a single
    // activation pool. The copy length is the network's own `byte_size`, so every reference input
    // file must hold at least that many bytes.
    c << "};\n"
         "int main(void) {\n"
         "    static const char hex[] = \"0123456789abcdef\";\n"
         "    ai_handle net = 0, pools[1];\n"
         "    ai_size sizes[1];\n"
         "    ai_u16 n_in = 0, n_out = 0, i;\n"
         "    ai_buffer *in, *out;\n"
         "    int s;\n"
         "    pools[0] = pool0;\n"
         "    sizes[0] = AI_NETWORK_ACTIVATIONS_0_SIZE;\n"
         "    if (network_create(&net).type != AI_ERROR_NONE) return 2;\n"
         "    if (!network_init(net, pools, sizes, AI_NETWORK_ACTIVATIONS_COUNT, 0, 0)) return 3;\n"
         "    in = network_inputs(net, &n_in);\n"
         "    if (n_in != "
      << n_inputs << ") return 4;\n"
                     "    for (s = 0; s < "
      << seed_index << "; ++s) {\n"
                       "        for (i = 0; i < n_in; ++i) memcpy(in[i].data, inputs[s][i], in[i].byte_size);\n"
                       "        if (network_run(net, 0, 0) != 1) return 5;\n"
                       "        out = network_outputs(net, &n_out);\n"
                       "        for (i = 0; i < n_out; ++i) {\n"
                       "            const unsigned char* p = (const unsigned char*)out[i].data;\n"
                       "            ai_size k;\n"
                       "            if (out[i].byte_size > 65536) return 6;\n"
                       "            for (k = 0; k < out[i].byte_size; ++k) {\n"
                       "                line[2 * k] = hex[p[k] >> 4];\n"
                       "                line[2 * k + 1] = hex[p[k] & 15];\n"
                       "            }\n"
                       "            line[2 * k] = '\\n';\n"
                       "            line[2 * k + 1] = 0;\n"
                       "            semihosting_write0(line);\n"
                       "        }\n"
                       "    }\n"
                       "    return 0;\n"
                       "}\n";
    return c.str();
}

// The output lines a program printed against the seeds' reference outputs, in seed order; the
// number of differing bytes (a wrong line count counts as one).
int differing_bytes(const std::string& printed, const fs::path& reference, const std::map<std::string, Rows>& by_seed,
                    const std::string& where) {
    // Expects one hex line per "out" row, with seeds in map order and rows in manifest order
    // inside a seed. The host program's joined output and the board's output both have this
    // layout, so one comparison serves both.
    std::istringstream lines(printed);
    int bad = 0;
    for (const auto& [seed, rows] : by_seed) {
        for (const auto& row : rows) {
            if (row.at("direction") != "out") continue;
            std::string line;
            // Once a line is missing there is nothing left to read for the later rows, so the walk
            // ends here with one added to the count. Going on would only report the same cause
            // again for each remaining output.
            if (!std::getline(lines, line)) {
                ADD_FAILURE() << where << ": no output line for seed " << seed << "\n" << printed;
                return bad + 1;
            }
            const auto got = from_hex(line);
            const auto ref = rtdata::read_bytes(reference / row.at("file"));
            // A length mismatch counts as a single difference and the loop goes on. The line has
            // already been consumed, so the next row still meets its own line.
            if (got.size() != ref.size()) {
                ADD_FAILURE() << where << " seed " << seed << ": " << got.size() << " bytes, reference " << ref.size();
                ++bad;
                continue;
            }
            int differ = 0;
            // The cast brings the reference byte into 0 to 255 before the comparison. Without it a
            // signed 0xFF would be compared as -1 with 255 and count as different. Each comparison
            // then adds 0 or 1.
            for (std::size_t i = 0; i < ref.size(); ++i) differ += got[i] != std::uint8_t(ref[i]);
            EXPECT_EQ(differ, 0) << where << " seed " << seed << ": " << differ << " of " << ref.size()
                                 << " bytes differ from TFLite Micro's";
            bad += differ;
        }
    }
    return bad;
}

// Takes each model of the manifest through generate, a host build, one host run per seed and a
// comparison, then through a firmware build and an emulated run where the tools exist. Failures
// inside the loop are recorded without ending the test, so one broken model does not hide the
// results of the others.
TEST(Int16Reference, OneOperatorModelsGiveTfliteMicrosBytesOnTheHostAndTheBoard) {
    const fs::path root = fs::path(CORVANE_SHARED_MODELS).parent_path() / "int16";
    const fs::path reference = root / "reference";
    if (!fs::exists(reference / "MANIFEST.tsv")) GTEST_SKIP() << "no shared int16 models at " << root;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const std::string cm4_lib = CORVANE_RT_CM4_LIBRARY;
    // The board half is optional. It needs the cross compiler, the emulator and a built Cortex-M4
    // runtime library whose configured path may be empty, and if one of them is absent the host
    // comparison still runs on its own. The shell's && gives status 0 only when both programs are
    // found.
    const bool board = sh("command -v arm-none-eabi-gcc && command -v qemu-system-arm").status == 0 &&
                       !cm4_lib.empty() && fs::exists(cm4_lib);
    const fs::path qemu = fs::path(CORVANE_SOURCE_DIR) / "tools" / "runtime_qemu";

    // model -> seed -> rows, in manifest order. The transposed convolutions' first input, their
    // int32 output shape, is a graph input the framework never reads (the output tensor's shape
    // rules): the network takes only the activations, so those rows feed nothing.
    std::map<std::string, std::map<std::string, Rows>> models;
    for (const auto& row : rtdata::read_tsv(reference / "MANIFEST.tsv")) {
        if (row.at("model").find("/transpose_conv") != std::string::npos && row.at("direction") == "in" &&
            row.at("dtype") == "int32")
            continue;
        // Appending keeps the manifest's row order within a seed. That order becomes the argument
        // order of the host program, the index order of the firmware's input arrays and the order
        // in which output lines are matched, so the rows must not be sorted or regrouped.
        models[row.at("model")][row.at("seed")].push_back(row);
    }
    // Guards against a manifest that reads empty or short. The loop below would then check little
    // or nothing and still pass.
    ASSERT_GE(models.size(), 60u);

    TempDir work;
    std::map<std::string, std::pair<int, int>> per_operator;  // operator -> (equal, models)
    for (const auto& [model, by_seed] : models) {
        const std::string stem = fs::path(model).stem().string();
        // Drops the trailing digits to group models by operator. For "transpose_conv0" the last
        // character that is not a digit is at index 13, so the first 14 characters remain,
        // "transpose_conv". A stem made only of digits would give an empty name, since npos + 1
        // wraps to 0.
        const std::string op = stem.substr(0, stem.find_last_not_of("0123456789") + 1);
        SCOPED_TRACE(model);
        auto& [equal, count] = per_operator[op];
        // Counted before anything can fail. A model that leaves the loop early through `continue`
        // is then in the total but not among the equal ones, and the per-operator check at the end
        // shows the gap.
        ++count;
        const fs::path dir = work.path() / stem;
        fs::create_directories(dir);
        const auto gen = run_program(CORVANE_PROGRAM,
                                     {"generate", "-m", (root / model).string(), "--target", "pelmoh7", "-o", "out"},
                                     dir.string());
        if (gen.status != 0) {
            ADD_FAILURE() << "generate failed:\n" << gen.out << gen.err;
            continue;
        }
        // The generated sources by relative paths: the compiler cache then serves both test builds.
        const std::vector<std::string> sources = {"out/network.c", "out/network_lite.c", "out/network_data.c",
                                                  "out/network_data_params.c"};
        std::ofstream(dir / "main.c") << corvane::testing_support::kGeneratedHostMain;
        std::vector<std::string> host_sources = {"main.c"};
        host_sources.insert(host_sources.end(), sources.begin(), sources.end());
        // -ffp-contract=off stops the compiler from fusing a multiply and an add into one
        // operation with a single rounding, which could change a float result between the host and
        // the board. The runtime library follows the sources and -lm follows the library, because
        // a linker resolves static archives from left to right.
        const auto built = sh(object_build_command({"cc", "-std=c99 -Wall -Wextra -O2 -ffp-contract=off -Iout/corvane_rt/include -Iout",
                                                    host_sources, "out/corvane_rt/lib/libcorvane_rt.a -lm", "host_objects",
                                                    "app"}),
                              dir);
        if (built.status != 0) {
            ADD_FAILURE() << "host build failed:\n" << built.out;
            continue;
        }
        int bad = 0;
        std::string printed;
        // The host program runs once per seed, while the firmware loops over the seeds inside one
        // run. Joining the printed text of the runs gives the same line sequence as the board's,
        // as `differing_bytes` requires.
        for (const auto& [seed, rows] : by_seed) {
            std::string args;
            for (const auto& row : rows)
                if (row.at("direction") == "in") args += " " + q(reference / row.at("file"));
            const auto ran = sh("./app" + args, dir);
            EXPECT_EQ(ran.status, 0) << "seed " << seed << ": " << ran.out;
            printed += ran.out;
        }
        bad += differing_bytes(printed, reference, by_seed, "host");
        if (board) {
            std::ofstream(dir / "fw_main.c") << board_main(reference, by_seed);
            std::vector<std::string> fw_sources = {"fw_main.c"};
            fw_sources.insert(fw_sources.end(), sources.begin(), sources.end());
            fw_sources.push_back((qemu / "startup_mps2_an386.c").string());
            // -nostartfiles leaves out the toolchain's own startup code, since
            // startup_mps2_an386.c is compiled in with the sources, and nosys.specs supplies stub
            // system calls. Unlike the host build this one uses -Werror, so a warning in the
            // generated C or in the text from `board_main` fails the model.
            const auto fw = sh(object_build_command({"arm-none-eabi-gcc",
                                                     "-std=c99 -Wall -Wextra -Werror -O2 -mthumb -mcpu=cortex-m4 "
                                                     "-mfloat-abi=hard -mfpu=fpv4-sp-d16 -ffp-contract=off "
                                                     "-Iout/corvane_rt/include -Iout",
                                                     fw_sources,
                                                     "-T " + q(qemu / "mps2_an386.ld") +
                                                         " -nostartfiles --specs=nosys.specs " + q(cm4_lib) +
                                                         " -lm -lc -lgcc",
                                                     "fw_objects", "fw.elf"}),
                               dir);
            if (fw.status != 0) {
                ADD_FAILURE() << "firmware link failed:\n" << fw.out;
                continue;
            }
            const auto ran = cached_board_run("fw.elf", 120, dir);
            EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
            bad += differing_bytes(ran.out, reference, by_seed, "Cortex-M4");
        }
        // A model is equal only when the host and, if it ran, the board both gave no differing
        // byte. `equal` and `count` are references into `per_operator`, so this updates the map
        // entry directly.
        equal += bad == 0;
    }
    std::string figures;
    for (const auto& [op, counts] : per_operator)
        figures += " " + op + " " + std::to_string(counts.first) + "/" + std::to_string(counts.second);
    // The counts go to the log even when everything passes. The text also says whether the board
    // took part, which a passing result alone does not show.
    std::printf("[ figures ] int16 models equal to TFLite Micro's outputs (%s):%s\n",
                board ? "host and emulated Cortex-M4" : "host", figures.c_str());
    // Every operator of the folder, each model equal to its reference.
    EXPECT_EQ(per_operator.size(), 8u);
    for (const auto& [op, counts] : per_operator) EXPECT_EQ(counts.first, counts.second) << op;
}

// Cases the shared models leave out, each a one-operator model written with flatc and run by TFLite
// Micro's reference runner on the same inputs: a padded, strided convolution with a channel whose
// multiplier rounds to more than 16 bits' worth (0x7FFF0000 and up saturate), the same with a fused
// RELU, depthwise convolutions (multipliers 1 and 2, strides, dilations), transposed convolutions
// with a constant output shape (SAME and VALID, strides 2 and 1x2), a leaky relu between two scales,
// and an add broadcasting a channel vector.
TEST(Int16Reference, MadeModelsGiveTheFrameworkRunnersBytes) {
    // Unlike the manifest test, this one uses ASSERT inside its loop over the cases, so the first
    // case whose reference, generation, build or run fails ends the whole test. A difference in
    // the output bytes is an EXPECT and lets the later cases run.
    const fs::path runner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    if (!fs::exists(runner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << runner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";

    // Builds the JSON of one quantised tensor. `extra` is pasted inside the quantization object
    // straight after the zero points, so it must start with a comma. `zeros` defaults to one
    // entry, and a tensor with four scales has to pass four zeros.
    auto tensor = [](const std::string& name, const std::string& type, const std::string& shape, int buffer,
                     const std::string& scales, const std::string& extra = "", const std::string& zeros = "[0]") {
        return R"({"name": ")" + name + R"(", "type": ")" + type + R"(", "shape": )" + shape +
               R"(, "buffer": )" + std::to_string(buffer) + R"(, "quantization": {"scale": )" + scales +
               R"(, "zero_point": )" + zeros + extra + "}}";
    };
    auto bytes_text = [](const std::vector<std::uint8_t>& b) {
        std::string t = "[";
        for (std::size_t i = 0; i < b.size(); ++i) t += (i ? "," : "") + std::to_string(b[i]);
        return t + "]";
    };
    // A linear congruential stream: weights, biases and inputs alike.
    std::uint32_t state = 12345;
    // The arithmetic wraps modulo 2^32 by the rules of unsigned integers, and the shift drops the
    // low eight bits, which repeat after short periods in such a generator. All the cases draw
    // from this one state, so an added, removed or moved draw changes the data of each case after
    // it.
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    auto random_bytes = [&](std::size_t n) {
        std::vector<std::uint8_t> b(n);
        for (auto& v : b) v = std::uint8_t(next());
        return b;
    };

    // `inputs` holds one buffer per graph input, in the order of the model's "inputs" list. The
    // files written from it are passed in that order to both the reference runner and the
    // generated program.
    struct Case {
        std::string name, json;
        std::vector<std::vector<std::uint8_t>> inputs;
    };
    std::vector<Case> cases;
    {
        // 5x7x3 -> 3x4x4, SAME padding, stride 2; channel 1's multiplier is 0x7FFFD5E4 * 2^-5.
        std::vector<std::uint8_t> w = random_bytes(4 * 3 * 3 * 3);
        for (auto& v : w)
            if (v == 0x80) v = 0x81;  // int8 filters are symmetric: -128 is not a filter value
        std::vector<std::uint8_t> bias;
        // Biases run from -40000 to 39999: a draw of 0 modulo 80000 gives -40000. The draw is
        // widened to 64 bits before the subtraction, as an unsigned 32-bit result would wrap
        // instead of going negative. Each value is stored as eight little-endian bytes, so -2
        // becomes 254 followed by seven times 255.
        for (int c = 0; c < 4; ++c) {
            const std::int64_t b = std::int64_t(next() % 80000) - 40000;
            for (int k = 0; k < 8; ++k) bias.push_back(std::uint8_t(std::uint64_t(b) >> (8 * k)));
        }
        // Each bias scale below is the input scale times the filter scale, for example 0.00091 *
        // 0.011 = 1.001e-05, so the two lists must change together. Channel 1 gives 9.687451e-05 /
        // 0.0031, just under 1/32. Rounding its 0x7FFFD5E4 to 16 bits would add 0x8000 and shift
        // down to 0x8000, one past the largest int16, which is why it has to saturate.
        const std::string filter_scales = "[0.011, 0.10645551234483719, 0.023, 0.0042]";
        const std::string bias_scales = "[1.001e-05, 9.687451e-05, 2.093e-05, 3.822e-06]";
        for (const char* act : {"NONE", "RELU"}) {
            // Operators refer to tensors by position while tensors refer to buffers by their own
            // index. Buffer 0 is the format's empty buffer, so tensor i uses buffer i + 1 here.
            // The output shape is the SAME rule at stride 2: 5 rows give 3 and 7 columns give 4,
            // both rounded up.
            const std::string json =
                R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 3, "builtin_code": "CONV_2D", "version": 4}],
                  "buffers": [{}, {}, {"data": )" + bytes_text(w) + R"(}, {"data": )" + bytes_text(bias) + R"(}, {}],
                  "subgraphs": [{"tensors": [)" +
                tensor("x", "INT16", "[1, 5, 7, 3]", 1, "[0.00091]") + ", " +
                tensor("w", "INT8", "[4, 3, 3, 3]", 2, filter_scales, R"(, "quantized_dimension": 0)", "[0, 0, 0, 0]") + ", " +
                tensor("b", "INT64", "[4]", 3, bias_scales, "", "[0, 0, 0, 0]") + ", " + tensor("y", "INT16", "[1, 3, 4, 4]", 4, "[0.0031]") +
                R"(], "inputs": [0], "outputs": [3],
                  "operators": [{"opcode_index": 0, "inputs": [0, 1, 2], "outputs": [3],
                    "builtin_options_type": "Conv2DOptions", "builtin_options": {"padding": "SAME", "stride_w": 2,
                    "stride_h": 2, "fused_activation_function": ")" + act + R"("}}]}]})";
            cases.push_back({std::string("conv_same_stride2_") + act, json, {random_bytes(5 * 7 * 3 * 2)}});
        }
        // The same filters dilated by 2 on both axes, SAME padding, stride 1: 5x7x3 -> 5x7x4.
        const std::string dilated =
            R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 3, "builtin_code": "CONV_2D", "version": 4}],
              "buffers": [{}, {}, {"data": )" + bytes_text(w) + R"(}, {"data": )" + bytes_text(bias) + R"(}, {}],
              "subgraphs": [{"tensors": [)" +
            tensor("x", "INT16", "[1, 5, 7, 3]", 1, "[0.00091]") + ", " +
            tensor("w", "INT8", "[4, 3, 3, 3]", 2, filter_scales, R"(, "quantized_dimension": 0)", "[0, 0, 0, 0]") + ", " +
            tensor("b", "INT64", "[4]", 3, bias_scales, "", "[0, 0, 0, 0]") + ", " + tensor("y", "INT16", "[1, 5, 7, 4]", 4, "[0.0031]") +
            R"(], "inputs": [0], "outputs": [3],
              "operators": [{"opcode_index": 0, "inputs": [0, 1, 2], "outputs": [3],
                "builtin_options_type": "Conv2DOptions", "builtin_options": {"padding": "SAME", "stride_w": 1,
                "stride_h": 1, "dilation_w_factor": 2, "dilation_h_factor": 2, "fused_activation_function": "NONE"}}]}]})";
        // Dilated by 2, a filter of 3 spans 2 * (3 - 1) + 1 = 5 elements. SAME padding at stride 1
        // then adds two on each side and the 5x7 size is kept. On the height the filter spans as
        // many rows as the input has, so most rows meet padding.
        cases.push_back({"conv_same_dilated2", dilated, {random_bytes(5 * 7 * 3 * 2)}});
        // 16x8 depthwise convolutions (the filters' first 36 bytes, stored (1, 3, 3, 4), one scale a
        // channel): multiplier 1 SAME; multiplier 2 from two channels at stride 2 with a RELU;
        // dilation (1, 3) SAME; dilation (2, 2) VALID. Each ran once on the float kernels (the
        // codes' real values, rounded otherwise than the framework).
        const std::vector<std::uint8_t> dw_w(w.begin(), w.begin() + 36);
        // `stride` serves both axes, while `dh` and `dw` are the dilations along height and width.
        // `out` is the output shape as JSON text and is not computed from the other fields, so it
        // has to be changed by hand with the padding, stride or dilation. The VALID case dilated
        // by 2 spans 5, leaving 5 - 5 + 1 = 1 row and 7 - 5 + 1 = 3 columns.
        struct Dw {
            const char* name;
            int in_ch, stride, dh, dw;
            const char *padding, *act, *out;
        };
        for (const Dw& d : {Dw{"dw_same_m1", 4, 1, 1, 1, "SAME", "NONE", "[1, 5, 7, 4]"},
                            Dw{"dw_same_m2_stride2_relu", 2, 2, 1, 1, "SAME", "RELU", "[1, 3, 4, 4]"},
                            Dw{"dw_same_dilated1x3", 4, 1, 1, 3, "SAME", "NONE", "[1, 5, 7, 4]"},
                            Dw{"dw_valid_dilated2", 4, 1, 2, 2, "VALID", "NONE", "[1, 1, 3, 4]"}}) {
            const std::string in_shape = "[1, 5, 7, " + std::to_string(d.in_ch) + "]";
            // The filter always yields 4 output channels, so the depth multiplier is 4 / in_ch: 1
            // for four input channels, 2 for two. Its scales go along dimension 3, where a
            // depthwise filter keeps its output channels, and not along dimension 0 as in CONV_2D.
            // With the output scale at 0.03, channel 1's multiplier is about 0.00323 and stays
            // clear of the saturating case above.
            const std::string json =
                R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 4, "builtin_code": "DEPTHWISE_CONV_2D", "version": 6}],
                  "buffers": [{}, {}, {"data": )" + bytes_text(dw_w) + R"(}, {"data": )" + bytes_text(bias) + R"(}, {}],
                  "subgraphs": [{"tensors": [)" +
                tensor("x", "INT16", in_shape, 1, "[0.00091]") + ", " +
                tensor("w", "INT8", "[1, 3, 3, 4]", 2, filter_scales, R"(, "quantized_dimension": 3)", "[0, 0, 0, 0]") + ", " +
                tensor("b", "INT64", "[4]", 3, bias_scales, "", "[0, 0, 0, 0]") + ", " + tensor("y", "INT16", d.out, 4, "[0.03]") +
                R"(], "inputs": [0], "outputs": [3],
                  "operators": [{"opcode_index": 0, "inputs": [0, 1, 2], "outputs": [3],
                    "builtin_options_type": "DepthwiseConv2DOptions", "builtin_options": {"padding": ")" + d.padding +
                R"(", "stride_w": )" + std::to_string(d.stride) + R"(, "stride_h": )" + std::to_string(d.stride) +
                R"(, "depth_multiplier": )" + std::to_string(4 / d.in_ch) + R"(, "dilation_w_factor": )" +
                std::to_string(d.dw) + R"(, "dilation_h_factor": )" + std::to_string(d.dh) +
                R"(, "fused_activation_function": ")" + d.act + R"("}}]}]})";
            cases.push_back({d.name, json, {random_bytes(5 * 7 * std::size_t(d.in_ch) * 2)}});
        }
    }
    {
        // Transposed convolutions 3x4x3 -> 4 channels with a constant output shape (the shared
        // models feed theirs at run time): SAME stride 2 crops the natural 7x9 output to 6x8,
        // VALID stride (1, 2) keeps it whole; channel 1's multiplier saturates as above.
        std::vector<std::uint8_t> w = random_bytes(4 * 3 * 3 * 3);
        for (auto& v : w)
            if (v == 0x80) v = 0x81;
        std::vector<std::uint8_t> bias;
        for (int c = 0; c < 4; ++c) {
            const std::int64_t b = std::int64_t(next() % 80000) - 40000;
            for (int k = 0; k < 8; ++k) bias.push_back(std::uint8_t(std::uint64_t(b) >> (8 * k)));
        }
        // Writes each int as four little-endian bytes, the layout of a constant INT32 buffer. A
        // dimension of 6 becomes 6, 0, 0, 0.
        auto int32s = [](const std::vector<int>& v) {
            std::vector<std::uint8_t> b;
            for (int x : v)
                for (int k = 0; k < 4; ++k) b.push_back(std::uint8_t(std::uint32_t(x) >> (8 * k)));
            return b;
        };
        struct Tc {
            const char* name;
            const char* padding;
            int sh, sw;
            std::vector<int> out;
        };
        // The uncropped size is (input - 1) * stride + filter. At stride 2 that is 2 * 2 + 3 = 7
        // rows and 3 * 2 + 3 = 9 columns, which SAME cuts to input * stride, 6 and 8. For VALID at
        // stride (1, 2) it is 2 * 1 + 3 = 5 rows and 9 columns, used as they are.
        for (const Tc& t : {Tc{"transpose_conv_same_stride2", "SAME", 2, 2, {1, 6, 8, 4}},
                            Tc{"transpose_conv_valid_stride1x2", "VALID", 1, 2, {1, 5, 9, 4}}}) {
            const std::string out_shape = "[" + std::to_string(t.out[0]) + ", " + std::to_string(t.out[1]) + ", " +
                                          std::to_string(t.out[2]) + ", " + std::to_string(t.out[3]) + "]";
            // `t.out` supplies both the constant in buffer 1 and the declared shape of "y", so the
            // two cannot disagree. The operator takes the shape, filter, activation and bias in
            // that order, but the graph's only input is tensor 2, the activation, and the program
            // is given a single file.
            const std::string json =
                R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 67, "builtin_code": "TRANSPOSE_CONV", "version": 3}],
                  "buffers": [{}, {"data": )" + bytes_text(int32s(t.out)) + R"(}, {"data": )" + bytes_text(w) +
                R"(}, {}, {"data": )" + bytes_text(bias) + R"(}, {}],
                  "subgraphs": [{"tensors": [{"name": "shape", "type": "INT32", "shape": [4], "buffer": 1}, )" +
                tensor("w", "INT8", "[4, 3, 3, 3]", 2, "[0.011, 0.10645551234483719, 0.023, 0.0042]",
                       R"(, "quantized_dimension": 0)", "[0, 0, 0, 0]") + ", " +
                tensor("x", "INT16", "[1, 3, 4, 3]", 3, "[0.00091]") + ", " +
                tensor("b", "INT64", "[4]", 4, "[1.001e-05, 9.687451e-05, 2.093e-05, 3.822e-06]", "", "[0, 0, 0, 0]") +
                ", " + tensor("y", "INT16", out_shape, 5, "[0.0031]") +
                R"(], "inputs": [2], "outputs": [4],
                  "operators": [{"opcode_index": 0, "inputs": [0, 1, 2, 3], "outputs": [4],
                    "builtin_options_type": "TransposeConvOptions", "builtin_options": {"padding": ")" + t.padding +
                R"(", "stride_w": )" + std::to_string(t.sw) + R"(, "stride_h": )" + std::to_string(t.sh) + "}}]}]}";
            cases.push_back({t.name, json, {random_bytes(3 * 4 * 3 * 2)}});
        }
    }
    // The positive side is scaled by 0.0021 / 0.0013, about 1.615, so codes above roughly 20284 go
    // past 32767 and have to saturate. The negative side is further multiplied by alpha 0.1, to
    // about 0.16. Full-range random codes reach both branches.
    cases.push_back({"leaky_relu_two_scales",
                     R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 98, "builtin_code": "LEAKY_RELU", "version": 2}],
                       "buffers": [{}, {}, {}], "subgraphs": [{"tensors": [)" +
                         tensor("x", "INT16", "[1, 3, 5, 8]", 1, "[0.0021]") + ", " +
                         tensor("y", "INT16", "[1, 3, 5, 8]", 2, "[0.0013]") +
                         R"(], "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1],
                         "builtin_options_type": "LeakyReluOptions", "builtin_options": {"alpha": 0.1}}]}]})",
                     {random_bytes(3 * 5 * 8 * 2)}});
    // The second operand has 8 values that repeat over the 3x5 positions of the first, matched to
    // the last axis. It is a graph input and not a constant, so this case has two input files and
    // their order matters.
    cases.push_back({"add_channel_vector",
                     R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 0, "builtin_code": "ADD", "version": 3}],
                       "buffers": [{}, {}, {}, {}], "subgraphs": [{"tensors": [)" +
                         tensor("a", "INT16", "[1, 3, 5, 8]", 1, "[0.0021]") + ", " +
                         tensor("b", "INT16", "[8]", 2, "[0.0007]") + ", " +
                         tensor("y", "INT16", "[1, 3, 5, 8]", 3, "[0.0029]") +
                         R"(], "inputs": [0, 1], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1],
                         "outputs": [2], "builtin_options_type": "AddOptions", "builtin_options": {}}]}]})",
                     {random_bytes(3 * 5 * 8 * 2), random_bytes(8 * 2)}});

    TempDir work;
    std::ofstream(work.path() / "main.c") << corvane::testing_support::kGeneratedHostMain;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = work.path() / c.name;
        fs::create_directories(dir);
        corvane::testing_support::write_bytes(dir / "model.tflite", corvane::testing_support::tflite_from_json(c.json));
        std::string args;
        std::vector<fs::path> files;
        for (std::size_t k = 0; k < c.inputs.size(); ++k) {
            const fs::path f = dir / ("in" + std::to_string(k) + ".bin");
            corvane::testing_support::write_bytes(f, c.inputs[k]);
            args += " " + q(f);
            files.push_back(f);
        }
        const generate_jobs::FrameworkRun want = generate_jobs::framework_run(runner, dir / "model.tflite", files);
        ASSERT_EQ(want.status, 0) << want.out;
        const auto gen = run_program(CORVANE_PROGRAM, {"generate", "-m", "model.tflite", "--target", "pelmoh7", "-o", "out"},
                                     dir.string());
        ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
        // `rfind` with position 0 tests whether the name starts with the prefix, so
        // "transpose_conv_..." does not match "conv_". The case names therefore carry meaning: a
        // convolution named otherwise would skip this check, and the first letter selects which
        // kernel is looked for.
        if (c.name.rfind("conv_", 0) == 0 || c.name.rfind("dw_", 0) == 0) {
            // The convolutions run the 16x8 kernels, the dilated ones too.
            std::ifstream net(dir / "out" / "network_lite.c");
            const std::string text((std::istreambuf_iterator<char>(net)), std::istreambuf_iterator<char>());
            EXPECT_NE(text.find(c.name[0] == 'd' ? "forward_dw_is16os16ws8" : "forward_conv2d_is16os16ws8"),
                      std::string::npos);
        }
        const auto built = generate_jobs::build_shipped_app(dir, work.path() / "main.c", false);
        ASSERT_EQ(built.status, 0) << built.out;
        const auto got = sh("./app" + args, dir);
        ASSERT_EQ(got.status, 0) << got.out;
        // The runner's output lines (its arena use, on standard error, left out).
        std::string expected;
        // The runner's lines are joined with a newline after each to match the text the generated
        // program prints. The comparison is of whole strings, so a missing or extra output line
        // fails as well as a wrong byte.
        for (const std::string& line : want.lines) expected += line + "\n";
        EXPECT_EQ(got.out, expected);
        // One depthwise model also with the library the Cortex-M4 target ships, on the emulated
        // board: validate against the runner's bytes.
        if (c.name != "dw_same_dilated1x3" || sh("command -v arm-none-eabi-gcc && command -v qemu-system-arm").status != 0 ||
            sh("/usr/bin/python3 -c 'import numpy'").status != 0)
            continue;
        std::ofstream(dir / "ref.hex") << want.lines.at(0);
        // Turns the raw input and the runner's hex line into the .npy files that `validate` is
        // given. '<i2' is little-endian int16, and the shape (1, 5, 7, 4) is that of the one case
        // let through above, for input and output alike, so choosing another case means changing
        // both. The script uses single quotes only, because the shell holds it in double quotes.
        const auto npy = sh("/usr/bin/python3 -c \"import numpy as np\n"
                            "np.save('in.npy', np.fromfile('in0.bin', '<i2').reshape(1, 5, 7, 4))\n"
                            "np.save('out.npy', np.frombuffer(bytes.fromhex(open('ref.hex').read().strip()), '<i2')"
                            ".reshape(1, 5, 7, 4))\"",
                            dir);
        ASSERT_EQ(npy.status, 0) << npy.out;
        const auto board = run_program(CORVANE_PROGRAM,
                                       {"validate", "--mode", "target", "--target", "pelmof4", "-m", "model.tflite", "-o",
                                        "board_o", "-w", "board_w", "--valinput", "in.npy", "--valoutput", "out.npy"},
                                       dir.string());
        ASSERT_EQ(board.status, 0) << board.out << board.err;
        EXPECT_NE(board.out.find("Running the generated C model on the mps2-an386 Cortex-M4"), std::string::npos) << board.out;
        const auto report = board.out.find("Accuracy report #1 for the generated target C-model");
        ASSERT_NE(report, std::string::npos) << board.out;
        // Both searches start at the report's heading. They land on the same position only if the
        // first max_lsb printed there is exactly 0, and the trailing space keeps a value such as
        // 0.5 from matching. With "max_lsb=3 " first, the search for zero lands later or nowhere
        // and the check fails.
        EXPECT_EQ(board.out.find("max_lsb=0 ", report), board.out.find("max_lsb=", report)) << board.out.substr(report, 600);
    }
}

}  // namespace

namespace {

// `validate` of a model whose output-shape input the network does not take: the reference gets
// the output tensor's shape for it, and the generated code's bytes are the reference's.
TEST(Int16Reference, ValidateFeedsTheUnreadOutputShapeToTheReference) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS).parent_path() / "int16" / "seanet" / "transpose_conv0.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared int16 models";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    const auto run = run_program(CORVANE_PROGRAM,
                                 {"validate", "-m", model.string(), "--target", "pelmoh7", "--mode", "host", "-o",
                                  (work.path() / "o").string(), "-w", (work.path() / "w").string()},
                                 work.path().string());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Confirms that the exact reference was the one used. The zero differences checked next are
    // then a statement about the integer codes, and not a result against some other kind of
    // reference.
    EXPECT_NE(run.out.find("(validate.reference=exact)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("max_lsb=0 rmse=0 "), std::string::npos) << run.out;
}

}  // namespace

namespace {

// int16 TRANSPOSE over a batch of 2 and 3 (written with flatc, int16 activations): permutations
// that keep the batch first ((0, 2, 1) of [n, 7, 4], (0, 2, 3, 1) and (0, 2, 1, 3) of
// [n, 3, 4, 5]), ones that move it among the other axes ((1, 0, 2), (1, 0, 2, 3), (3, 1, 2, 0),
// (1, 2, 0, 3)), and a transpose read by an ADD with a second input. Each generated network
// gives the bytes of TFLite Micro's reference runner on the same inputs.
TEST(Int16Reference, TransposesOverABatchAboveOneGiveTheFrameworkRunnersBytes) {
    const fs::path runner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    if (!fs::exists(runner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << runner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    auto list = [](const std::vector<int>& v) {
        std::string s = "[";
        for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
        return s + "]";
    };
    // Returns ints and not bytes so that `list` can print them as a JSON array. The step through
    // `std::uint8_t` keeps each value between 0 and 255.
    auto int32s = [](const std::vector<int>& v) {
        std::vector<int> b;
        for (int x : v)
            for (int k = 0; k < 4; ++k) b.push_back(int(std::uint8_t(std::uint32_t(x) >> (8 * k))));
        return b;
    };
    std::uint32_t state = 4242;
    auto random_bytes = [&](std::size_t n) {
        std::vector<std::uint8_t> b(n);
        for (auto& v : b) {
            state = state * 1664525u + 1013904223u;
            // Takes the top eight bits of the state, the best mixed ones in a generator of this
            // kind. The state is local to this test, so its data does not depend on the other
            // tests' draws.
            v = std::uint8_t(state >> 24);
        }
        return b;
    };
    auto tensor = [](const std::string& name, int buffer, const std::string& scale, const std::string& shape) {
        return R"({"name": ")" + name + R"(", "type": "INT16", "shape": )" + shape + R"(, "buffer": )" +
               std::to_string(buffer) + R"(, "quantization": {"scale": [)" + scale + R"(], "zero_point": [0]}})";
    };
    // `perm[i]` names the input axis that becomes output axis i. With `add` set, the transpose's
    // result feeds an ADD and is no longer a graph output.
    struct Form {
        std::vector<int> shape, perm;
        bool add = false;
    };
    std::vector<Form> forms;
    // Eight forms for each of the two batch sizes make 16 models. The last form repeats the first
    // one's shape and permutation with the ADD behind it, and only the "_add" suffix of its name
    // keeps the two in separate directories.
    for (const int n : {2, 3}) {
        forms.push_back({{n, 7, 4}, {0, 2, 1}});
        forms.push_back({{n, 3, 4, 5}, {0, 2, 3, 1}});
        forms.push_back({{n, 3, 4, 5}, {0, 2, 1, 3}});
        forms.push_back({{n, 7, 4}, {1, 0, 2}});
        forms.push_back({{n, 3, 4, 5}, {1, 0, 2, 3}});
        forms.push_back({{n, 3, 4, 5}, {3, 1, 2, 0}});
        forms.push_back({{n, 3, 4, 5}, {1, 2, 0, 3}});
        forms.push_back({{n, 7, 4}, {0, 2, 1}, true});
    }
    TempDir work;
    std::ofstream(work.path() / "main.c") << corvane::testing_support::kGeneratedHostMain;
    for (const Form& f : forms) {
        // The output shape follows from the permutation: {2, 3, 4, 5} with (3, 1, 2, 0) gives {5,
        // 3, 4, 2}. The element count is unchanged, which is why the ADD's second input below can
        // reuse `elements`.
        std::vector<int> moved;
        for (int p : f.perm) moved.push_back(f.shape[std::size_t(p)]);
        std::string name = "transpose";
        for (int d : f.shape) name += "_" + std::to_string(d);
        name += "_perm";
        for (int p : f.perm) name += std::to_string(p);
        if (f.add) name += "_add";
        SCOPED_TRACE(name);
        std::size_t elements = 1;
        for (int d : f.shape) elements *= std::size_t(d);
        // Tensors are numbered in the order they are appended: x 0, perm 1, t 2, and for the ADD z
        // 3 and y 4. Each uses the buffer one above its own number. x and t share the scale
        // 0.0011, so the transpose only moves codes and needs no rescaling.
        std::string tensors = tensor("x", 1, "0.0011", list(f.shape)) +
                              R"(, {"name": "perm", "type": "INT32", "shape": )" + list({int(f.perm.size())}) +
                              R"(, "buffer": 2}, )" + tensor("t", 3, "0.0011", list(moved));
        std::string buffers = R"({}, {}, {"data": )" + list(int32s(f.perm)) + "}, {}";
        std::string codes = R"({"deprecated_builtin_code": 39, "builtin_code": "TRANSPOSE"})";
        std::string ops = R"({"opcode_index": 0, "inputs": [0, 1], "outputs": [2]})";
        std::string inputs = "[0]", outputs = "[2]";
        std::vector<std::vector<std::uint8_t>> data = {random_bytes(elements * 2)};
        // The tensors, buffers, operator codes, operators and data all have to grow together,
        // since they refer to each other by position. t becomes an inner tensor, the graph takes x
        // and z, and y is its only output. The three scales 0.0011, 0.0007 and 0.0019 differ, so
        // the ADD has to rescale both operands.
        if (f.add) {
            tensors += ", " + tensor("z", 4, "0.0007", list(moved)) + ", " + tensor("y", 5, "0.0019", list(moved));
            buffers += ", {}, {}";
            codes += R"(, {"deprecated_builtin_code": 0, "builtin_code": "ADD", "version": 3})";
            ops += R"(, {"opcode_index": 1, "inputs": [2, 3], "outputs": [4], "builtin_options_type": "AddOptions", "builtin_options": {}})";
            inputs = "[0, 3]";
            outputs = "[4]";
            data.push_back(random_bytes(elements * 2));
        }
        const std::string json = R"({"version": 3, "operator_codes": [)" + codes + R"(], "buffers": [)" + buffers +
                                 R"(], "subgraphs": [{"tensors": [)" + tensors + R"(], "inputs": )" + inputs +
                                 R"(, "outputs": )" + outputs + R"(, "operators": [)" + ops + "]}]}";
        const fs::path dir = work.path() / name;
        fs::create_directories(dir);
        corvane::testing_support::write_bytes(dir / "model.tflite", corvane::testing_support::tflite_from_json(json));
        std::string args;
        std::vector<fs::path> files;
        // File k holds graph input k. The runner gets the list and the generated program gets the
        // same files as arguments in the same order, so for the ADD form x comes first and z
        // second on both sides.
        for (std::size_t k = 0; k < data.size(); ++k) {
            const fs::path in = dir / ("in" + std::to_string(k) + ".bin");
            corvane::testing_support::write_bytes(in, data[k]);
            args += " " + q(in);
            files.push_back(in);
        }
        const generate_jobs::FrameworkRun want = generate_jobs::framework_run(runner, dir / "model.tflite", files);
        ASSERT_EQ(want.status, 0) << want.out;
        const auto gen = run_program(CORVANE_PROGRAM, {"generate", "-m", "model.tflite", "--target", "pelmoh7", "-o", "out"},
                                     dir.string());
        ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
        const auto built = generate_jobs::build_shipped_app(dir, work.path() / "main.c", false);
        ASSERT_EQ(built.status, 0) << built.out;
        const auto got = sh("./app" + args, dir);
        ASSERT_EQ(got.status, 0) << got.out;
        std::string expected;
        for (const std::string& line : want.lines) expected += line + "\n";
        EXPECT_EQ(got.out, expected);
    }
}

}  // namespace

}  // namespace unity_test_e2e_int16_reference
