// `corvane generate` with the default (lite) C interface on shared models: the generated network,
// its lite forward functions and the run-time library build with the strict C99 flags into a host
// program whose outputs equal TFLite Micro's reference (int8 byte for byte, float within 1e-5);
// and the network writer reads the layers' own parameter-array records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "core/exceptions.hpp"
#include "passes/backend/c_writers/network_c_writers.hpp"
#include "unit/c_writers/c_conf_from_tflite.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/rt_manifest.hpp"

namespace corvane {
namespace unity_test_lite_generate {

namespace fs = std::filesystem;
using corvane::testing_support::CWriterRun;
using corvane::testing_support::have_tool;
using corvane::testing_support::kStrictC;
using corvane::testing_support::run_logged;
using corvane::testing_support::slurp;
using json = nlohmann::ordered_json;

namespace {

// Models lie under tflite/ here, their recorded inputs and outputs under reference/, indexed by
// MANIFEST.tsv.
const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);



}  // namespace

// For a listed model the test generates the C files, counts the lite calls in them, cross-compiles
// them if the Arm compiler is there, then builds a host program and runs it once per seed in the
// manifest. The host part needs cc and the reference data, so the test is skipped without either.
// A failed ASSERT ends the whole test, not just the current model.
TEST(LiteGenerate, SharedModelsGiveTheReferenceOutputsThroughLiteKernels) {
    const fs::path reference = kModels / "reference";
    if (!fs::exists(reference / "MANIFEST.tsv")) GTEST_SKIP() << "no shared reference data";
    if (!have_tool("cc")) GTEST_SKIP() << "no C compiler";
    const auto manifest = rtdata::read_tsv(reference / "MANIFEST.tsv");
    // These names serve twice: as paths below tflite/ and as the exact text matched against the
    // manifest's model column. A name the manifest spells differently would select no rows, and
    // the model would then add no compared run.
    const std::vector<std::string> models = {"tflite-micro/hello_world_int8.tflite",
                                             "tflite-micro/network_tester/network_model.tflite",
                                             "tflite-micro/micro_speech_quantized.tflite", "tinymaix/cifar10_q.tflite",
                                             "tinymaix/mnist_resnet_q.tflite", "tinymaix/mnist_valid_q.tflite",
                                             "tinymaix/vww96_q.tflite", "tflite-micro/hello_world_float.tflite",
                                             "tflite-micro/magic_wand.tflite", "tinymaix/cifar10_f.tflite",
                                             "tinymaix/mnist_valid_f.tflite"};
    CWriterRun work;
    int compared = 0, equal = 0, cross_compiled = 0;
    std::map<std::string, int> kernels;
    for (const auto& model : models) {
        SCOPED_TRACE(model);
        // An absent model is passed over without a failure; the minimum count after the loop keeps
        // the test from passing on too few runs.
        if (!fs::exists(kModels / "tflite" / model)) continue;
        // Models share one work folder and get a subfolder by file stem without the directory, so
        // two entries with the same stem would write over each other.
        const fs::path out = work.out / fs::path(model).stem();
        std::string log;
        // The command runs from the work folder, so files it writes to relative paths land there
        // too. Its result is judged by the captured log and by the presence of network_lite.c.
        run_logged("cd '" + work.out.string() + "' && '" CORVANE_PROGRAM "' generate -m '" +
                       (kModels / "tflite" / model).string() + "' --target pelmoh7 -o '" + out.string() + "'",
                   log);
        // The run goes through its whole list.
        EXPECT_NE(log.find("elapsed time (GENERATE): "), std::string::npos) << log;
        EXPECT_EQ(log.find("NOT IMPLEMENTED"), std::string::npos) << log;
        ASSERT_TRUE(fs::exists(out / "network_lite.c")) << log;
        // The lite functions call the library's lite kernels (and legacy ones for layers without).
        std::istringstream lite(slurp(out / "network_lite.c"));
        for (std::string line; std::getline(lite, line);)
            if (line.rfind("    forward_lite_", 0) == 0) {
                // Takes the text between the four-space indent and the first parenthesis. A line "
                // forward_lite_x(&args);" gives "forward_lite_x" and is counted; a declaration has
                // a type and a variable name before any parenthesis, so its text holds a space and
                // is dropped.
                const std::string name = line.substr(4, line.find('(') - 4);
                if (name.find(' ') == std::string::npos) ++kernels[name];  // not an argument structure
            }
        // The generated C compiles for the Cortex-M4 with the same flags.
        if (have_tool("arm-none-eabi-gcc")) {
            for (const char* f : {"network.c", "network_lite.c", "network_data.c", "network_data_params.c"}) {
                EXPECT_EQ(run_logged("arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 " + kStrictC +
                                         " -I'" + std::string(CORVANE_BINARY_DIR) + "/runtime/include' -I'" + out.string() +
                                         "' -c '" + (out / f).string() + "' -o '" + (out / (std::string(f) + ".o")).string() + "'",
                                     log),
                          0)
                    << f << "\n" << log;
                ++cross_compiled;
            }
        }
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before cc reads it.
        std::ofstream(out / "host_main.c") << testing_support::kGeneratedHostMain;
        const std::string rt = std::string(CORVANE_BINARY_DIR) + "/runtime";
        std::string sources;
        for (const char* f : {"host_main.c", "network.c", "network_lite.c", "network_data.c", "network_data_params.c"})
            sources += " '" + (out / f).string() + "'";
        // The library follows the sources, and -lm follows the library, because a linker may
        // resolve symbols from static libraries in command-line order.
        ASSERT_EQ(run_logged("cc " + kStrictC + " -O2 -I'" + rt + "/include' -I'" + out.string() + "'" + sources + " '" +
                                 CORVANE_RT_LIBRARY + "' -lm " + CORVANE_RT_HOST_LINK_FLAGS + " -o '" +
                                 (out / "host").string() + "'",
                             log),
                  0)
            << log;
        // seed -> (input arguments, output rows)
        std::map<std::string, std::pair<std::string, std::vector<std::map<std::string, std::string>>>> seeds;
        // Rows are taken in manifest order, which sets both the order of the input arguments and
        // the order in which output lines are matched. Reordering a seed's rows would pair tensors
        // wrongly.
        for (const auto& row : manifest) {
            if (row.at("model") != model) continue;
            auto& [args, outs] = seeds[row.at("seed")];
            if (row.at("direction") == "in") args += " '" + (reference / row.at("file")).string() + "'";
            else outs.push_back(row);
        }
        for (const auto& [seed, io] : seeds) {
            ASSERT_EQ(run_logged("'" + (out / "host").string() + "'" + io.first, log), 0) << log;
            std::istringstream lines(log);
            bool same = true;
            for (const auto& row : io.second) {
                // The host program prints one line of hex per output. If a line is missing, this
                // fresh string stays empty and the size check below fails, unless the reference is
                // empty too.
                std::string line;
                std::getline(lines, line);
                const auto want = rtdata::read_bytes(reference / row.at("file"));
                std::vector<std::uint8_t> got;
                // Two hex digits make one byte: "80ff" gives 0x80 at i = 0 and 0xff at i = 2.
                // Writing the bound as i + 1 < size keeps an empty line from wrapping the unsigned
                // size below zero.
                for (std::size_t i = 0; i + 1 < line.size(); i += 2) got.push_back(std::uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
                // Must stay an ASSERT: the float branch copies from got at offsets bounded by
                // want's size.
                ASSERT_EQ(got.size(), want.size()) << "seed " << seed;
                if (row.at("dtype") == "float32") {
                    // Float: within 1e-5 relative of the reference.
                    for (std::size_t k = 0; k + 3 < want.size(); k += 4) {
                        // The bytes are copied into floats because a byte buffer may not be read
                        // through a float pointer.
                        float a, b;
                        std::memcpy(&a, got.data() + k, 4);
                        std::memcpy(&b, want.data() + k, 4);
                        // The small absolute term covers references at or near zero, where a
                        // relative limit alone would vanish: b = 0 allows 1e-6, b = 100 about
                        // 1e-3. A NaN on either side makes the comparison false, so it counts as a
                        // difference.
                        const bool close = std::fabs(a - b) <= 1e-6f + 1e-5f * std::fabs(b);
                        EXPECT_TRUE(close) << "seed " << seed << " at " << k / 4 << ": " << a << " vs " << b;
                        same = same && close;
                    }
                } else {
                    EXPECT_EQ(got, std::vector<std::uint8_t>(want.begin(), want.end())) << "seed " << seed;
                    same = same && got == std::vector<std::uint8_t>(want.begin(), want.end());
                }
            }
            // Counts seeds, not tensors: a run with several outputs adds one here, and adds one to
            // equal if all of them matched.
            ++compared;
            equal += same;
        }
    }
    // Without this floor, a run in which no model was found would pass with 0 equal to 0.
    EXPECT_GE(compared, 30);
    EXPECT_EQ(equal, compared);
    std::cout << "[ counts  ] " << equal << " of " << compared << " reference runs equal (int8 bytes, float within 1e-5); lite kernel calls:";
    for (const auto& [k, n] : kernels) std::cout << " " << k << " " << n;
    std::cout << "\n[ counts  ] " << cross_compiled << " generated files compiled for the Cortex-M4\n";
}

TEST(LiteGenerate, TheNetworkWriterReadsTheLayersOwnParameterArrays) {
    if (!fs::exists(kModels / "tflite/tflite-micro/hello_world_int8.tflite")) GTEST_SKIP() << "no shared models";
    const tflmin::Model model = tflmin::Model::load((kModels / "tflite/tflite-micro/hello_world_int8.tflite").string());
    cconf_fixture::FromTflite from(model, "net");
    // An empty string means the description was built; otherwise the text is shown as the failure.
    ASSERT_EQ(from.build(), "");
    // The record the layers' parameter rendering gives: values as C texts.
    json& layer = from.conf()["layers"][0][0];
    layer["arrays"] = json::array({{{"name", "L0_nl_params"}, {"fmt_data", "LISIDUL_FORMAT_FLOAT"}, {"init", "0.0, 6.0"},
                                    {"size", 2}, {"c_type", "ai_float"}, {"p_data", "L0_nl_params_data"}}});
    CWriterRun run;
    NetworkCWriter::write(from.conf(), run.out, run.out);
    EXPECT_NE(slurp(run.out / "net.c").find("static const ai_float L0_nl_params_data[] = { 0.0, 6.0 };"), std::string::npos)
        << slurp(run.out / "net.c");
    // In turn: text that would close the initializer and add a call, a value that is not a finite
    // number, and no values at all.
    for (const char* bad : {"0.0, 6.0); exit(1", "0.0, nan", ""}) {
        SCOPED_TRACE(bad);
        layer["arrays"][0]["init"] = bad;
        layer["arrays"][0]["size"] = 2;
        // A new folder per case, since the first one already holds the files of the successful
        // write and could not show that a refused write leaves nothing.
        CWriterRun r;
        EXPECT_THROW(NetworkCWriter::write(from.conf(), r.out, r.out), ValueError);
        EXPECT_TRUE(fs::is_empty(r.out));
    }
    // The text is a well-formed number this time, so the refusal has to come from comparing the
    // count of values with the size.
    layer["arrays"][0]["init"] = "1.0";
    CWriterRun r;
    EXPECT_THROW(NetworkCWriter::write(from.conf(), r.out, r.out), ValueError);  // one value, size 2
}

}  // namespace unity_test_lite_generate
}  // namespace corvane
