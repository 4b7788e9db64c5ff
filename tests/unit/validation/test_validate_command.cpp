// `corvane validate` as a user runs it: on the emulated Cortex-M4 board the generated model gives
// the bytes of the host run (int8 and float), per-layer data included; every layer the validation
// program prints equals TensorFlow Lite Micro's tensor of its operator; a threshold that is no
// number is refused before anything is generated.
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "passes/backend/validation/c_ai_runner.hpp"
#include "passes/backend/validation/tflite_runner.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"
#include "unit/support/rt_manifest.hpp"
#include "unit/validation/validation_fixture.hpp"
#include "utilities/npy.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::CWriterRun;
using testing_support::have_tool;

ProcessResult validate(const fs::path& cwd, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {CORVANE_PROGRAM, "validate", "--target", "pelmof4"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_process(argv, ProcessOptions{.cwd = cwd, .merge_stderr = true});
}

TEST(ValidateCommand, TheBoardGivesTheHostsBytesWithPerLayerData) {
    // Without the shared models there is nothing to count: skip, as the other model tests do.
    if (!std::filesystem::is_directory(CORVANE_SHARED_MODELS)) GTEST_SKIP() << "no shared models at " << CORVANE_SHARED_MODELS;
    if (!fs::exists(CORVANE_PROGRAM) || !have_tool("cc")) GTEST_SKIP() << "no corvane or no C compiler";
    if (!have_tool("arm-none-eabi-gcc") || !have_tool("qemu-system-arm")) GTEST_SKIP() << "no Cortex-M tool chain or qemu";
    int models = 0;
    for (const char* name : {"tflite-micro/hello_world_int8.tflite", "tflite-micro/hello_world_float.tflite"}) {
        SCOPED_TRACE(name);
        const fs::path model = validation_fixture::kModels / "tflite" / name;
        if (!fs::exists(model)) continue;
        CWriterRun run;
        std::vector<NdArray> c_outputs;
        for (const char* mode : {"host", "target"}) {
            const fs::path out = run.out / mode;
            const ProcessResult r = validate(run.out, {"-m", model.string(), "--mode", mode, "-o", out.string(),
                                                       "--validate.details=PER_LAYER_WITH_DATA"});
            ASSERT_EQ(r.exit_code, 0) << r.stdout_data;
            EXPECT_NE(r.stdout_data.find("Validation passed"), std::string::npos) << r.stdout_data;
            // The per-layer table: every one of the three dense layers paired with its operator.
            for (const char* row : {"layer    0 -> c", "layer    1 -> c", "layer    2 -> c"})
                EXPECT_NE(r.stdout_data.find(row), std::string::npos) << mode << "\n" << r.stdout_data;
            c_outputs.push_back(load_npz_member(out / "network_val_io.npz", "c_outputs_1"));
            if (std::string(mode) != "target") continue;
            // Instructions per inference on the board (no figure with the layers printed inside the run).
            std::ifstream report_file(out / "network_validate_report.txt");
            const std::string report((std::istreambuf_iterator<char>(report_file)), std::istreambuf_iterator<char>());
            EXPECT_EQ(report.find("instructions per inference"), std::string::npos) << report;
            const ProcessResult plain = validate(run.out, {"-m", model.string(), "--mode", mode, "-o", (out / "plain").string()});
            ASSERT_EQ(plain.exit_code, 0) << plain.stdout_data;
            std::ifstream plain_file(out / "plain" / "network_validate_report.txt");
            const std::string text((std::istreambuf_iterator<char>(plain_file)), std::istreambuf_iterator<char>());
            const auto at = text.find(" instructions per inference (qemu instruction count, not cycles)");
            ASSERT_NE(at, std::string::npos) << text;
            const long long count = std::stoll(text.substr(text.rfind(", ", at) + 2));
            // 288 multiply-accumulates: at least one instruction each, and no more than 100.
            EXPECT_GE(count, 288);
            EXPECT_LE(count, 28800);
            std::printf("[ figures ] %s: %lld instructions per inference on the emulated Cortex-M4\n", name, count);
        }
        ASSERT_EQ(c_outputs[0].nbytes(), c_outputs[1].nbytes());
        EXPECT_EQ(c_outputs[0].shape(), c_outputs[1].shape());
        EXPECT_EQ(std::memcmp(c_outputs[0].bytes(), c_outputs[1].bytes(), c_outputs[0].nbytes()), 0)
            << "the board differs from the host";
        ++models;
    }
    EXPECT_EQ(models, 2);
}

TEST(ValidateCommand, EveryLayerOfAGeneratedModelEqualsTfliteMicro) {
    // The whole road (import, optimisation, the default interface, the validation program): a
    // model with a MEAN, run on the seed-1 input, every C layer against the reference's tensor of
    // the operator the table pairs it with.
    if (!fs::exists(CORVANE_PROGRAM) || !have_tool("cc")) GTEST_SKIP() << "no corvane or no C compiler";
    const std::string name = "tinymaix/mnist_valid_q.tflite";
    const fs::path ref = validation_fixture::kModels / "reference";
    const fs::path model = validation_fixture::kModels / "tflite" / name;
    if (!fs::exists(ref / "layers" / "LAYERS.tsv") || !fs::exists(model)) GTEST_SKIP() << "no shared models";
    CWriterRun run;
    for (const auto& row : rtdata::read_tsv(ref / "MANIFEST.tsv"))
        if (row.at("model") == name && row.at("seed") == "1" && row.at("direction") == "in") {
            const auto bytes = rtdata::read_bytes(ref / row.at("file"));
            NdShape shape;
            for (std::string::size_type at = 0, next; at != std::string::npos; at = next == std::string::npos ? next : next + 1) {
                next = row.at("shape").find(',', at);
                shape.push_back(std::stoll(row.at("shape").substr(at, next - at)));
            }
            save_npy(run.out / "in.npy", NdArray::from_bytes(DType::Int8, shape, bytes.data(), bytes.size()));
        }
    ASSERT_TRUE(fs::exists(run.out / "in.npy"));
    const fs::path out = run.out / "gen";
    const ProcessResult r = validate(run.out, {"-m", model.string(), "-o", out.string(), "--valinput",
                                               (run.out / "in.npy").string(), "--validate.details=PER_LAYER_WITH_DATA"});
    ASSERT_EQ(r.exit_code, 0) << r.stdout_data;
    // "layer <operator> -> c <position> <C layer> ..." rows of the per-layer table.
    std::map<std::string, long long> op_of;
    for (const std::string& line : r.stdout_lines()) {
        std::istringstream words(line);
        std::string layer, arrow, c, c_name;
        long long op = -1, pos = -1;
        if (words >> layer >> op >> arrow >> c >> pos >> c_name && layer == "layer" && arrow == "->") op_of[c_name] = op;
    }
    std::map<long long, std::vector<std::int8_t>> tflm;
    for (const auto& row : rtdata::read_tsv(ref / "layers" / "LAYERS.tsv"))
        if (row.at("model") == name && row.at("seed") == "1")
            tflm[std::stoll(row.at("operator_index"))] = rtdata::read_bytes(ref / "layers" / row.at("file"));
    const ProcessResult dump = run_process({(out / "validation_build" / "network_val_host").string()}, ProcessOptions{});
    ASSERT_TRUE(dump.ok()) << dump.status_text();
    int compared = 0;
    for (const CAiRunner::LayerDump& d : CAiRunner::parse_layer_results(dump.stdout_data)) {
        if (d.output != 0 || !op_of.contains(d.name)) continue;
        const auto& want = tflm.at(op_of.at(d.name));
        ASSERT_EQ(d.dtype, DType::Int8) << d.name;
        ASSERT_EQ(d.bytes.size(), want.size()) << d.name;
        EXPECT_EQ(std::memcmp(d.bytes.data(), want.data(), want.size()), 0) << d.name;
        ++compared;
    }
    EXPECT_EQ(compared, int(tflm.size())) << "every operator's tensor is compared";
    std::printf("[ figures ] %s: %d of %zu layer tensors equal TFLite Micro's\n", name.c_str(), compared, tflm.size());
}

TEST(ValidateCommand, AThresholdThatIsNoNumberIsRefusedBeforeAnyWork) {
    if (!fs::exists(CORVANE_PROGRAM)) GTEST_SKIP() << "no corvane";
    const fs::path model = validation_fixture::kModels / "tflite" / "tflite-micro" / "hello_world_int8.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    CWriterRun run;
    const fs::path out = run.out / "refused";
    const ProcessResult r = validate(run.out, {"-m", model.string(), "-o", out.string(), "--validate.expected_error=0.1|x"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.stdout_data.find("E204(ValParamError): validate.expected_error: \"0.1|x\" is not a non-negative number"),
              std::string::npos)
        << r.stdout_data;
    EXPECT_FALSE(fs::exists(out)) << "nothing is generated";
}

// Each model input is paired with its validation data by name, the generated code naming its
// inputs "<model input>_output"; a division shows a swapped pair. Before, every model with two
// inputs stopped with "E204 … has no validation data".
TEST(ValidateCommand, ATwoInputModelPairsEachInputWithItsData) {
    if (!fs::exists(CORVANE_PROGRAM) || !have_tool("cc")) GTEST_SKIP() << "no corvane or no C compiler";
    const fs::path model = validation_fixture::kModels / "tflite" / "glow-ops" / "div.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    CWriterRun run;
    const ProcessResult r = validate(run.out, {"-m", model.string(), "--mode", "host"});
    EXPECT_EQ(r.exit_code, 0) << r.stdout_data;
    EXPECT_NE(r.stdout_data.find("Validation passed: x-cross l2r="), std::string::npos) << r.stdout_data;

    std::vector<RunnerTensorInfo> model_inputs(2);
    model_inputs[0].name = "b";
    model_inputs[1].name = "a";
    const float a = 1.0f, b = 2.0f;
    std::vector<NdArray> data{NdArray::from_bytes(DType::Float32, {1}, &a, 4), NdArray::from_bytes(DType::Float32, {1}, &b, 4)};
    const auto ordered = order_inputs_by_name(data, model_inputs, {"a_output", "b_output"});
    ASSERT_EQ(ordered.size(), 2u);
    EXPECT_EQ(ordered[0].get(0), 2.0);
    EXPECT_EQ(ordered[1].get(0), 1.0);
    try {
        order_inputs_by_name(data, model_inputs, {"a_output", "c_output"});
        ADD_FAILURE() << "an input without data was accepted";
    } catch (const ValParamError& e) {
        EXPECT_NE(std::string(e.what()).find("model input b (b) has no validation data"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace corvane
