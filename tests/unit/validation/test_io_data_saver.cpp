// The saved validation data: numpy reads the archive back, and the validation-data pass takes it
// as input and reference files.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "irs/base/input_output.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "passes/backend/validation/io_data.hpp"
#include "passes/backend/validation/io_data_saver.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/pass_test_support.hpp"
#include "utilities/logger_writer.hpp"
#include "utilities/npy.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::PassRun;

// A validate run named "net" whose IODataSaver writes to a fresh folder of the temporary
// directory, TAG_<process id>, with an empty store and a report: the folder.
fs::path prepare_saver_run(PassRun& run, const std::string& tag) {
    const fs::path dir = fs::temp_directory_path() / (tag + "_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    run.context().set_option("general.command", "VALIDATE");
    run.context().set_option("general.output_dir", dir.string());
    run.context().set_option("general.name", "net");
    run.ir.set_input_output(make_owned<InputOutput>());
    run.ir.set_report(make_owned<Report>(run.context(), *run.ir.get_solution()));
    return dir;
}

TEST(IODataSaverRun, ArchiveReadsBackWithNumpyAndAsValidationFiles) {
    PassRun run;
    const fs::path dir = prepare_saver_run(run, "saver");
    InputOutput& store = *run.ir.get_input_output();
    store.set_data(IOType::INPUT, RunPlatform::RANDOM, {NdArray::from_values<float>({0.5f, -1.5f, 2.0f, 3.0f}, {2, 2})});
    store.set_data(IOType::OUTPUT, RunPlatform::X86_TFLITE, {NdArray::from_values<std::int8_t>({-128, 127}, {2, 1})});
    store.set_data(IOType::OUTPUT, RunPlatform::TARGET_C, {NdArray::from_values<std::int8_t>({-127, 127}, {2, 1})});
    auto pass = pass_class("IODataSaver").create();
    pass->initialize(run.ir);
    ASSERT_TRUE(pass->has_to_be_executed());
    EXPECT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
    const fs::path npz = dir / "net_val_io.npz";
    ASSERT_TRUE(fs::exists(npz));
    EXPECT_FALSE(fs::exists(npz.string() + ".tmp"));

    LoggerWriter writer;
    const auto [inputs, outputs] = IOData::_load_npz(npz, writer);
    ASSERT_EQ(inputs.size(), 1u);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(inputs[0].to_doubles(), (std::vector<double>{0.5, -1.5, 2.0, 3.0}));
    EXPECT_EQ(outputs[0].dtype(), DType::Int8);
    EXPECT_EQ(outputs[0].to_int64s(), (std::vector<std::int64_t>{-128, 127}));

    if (fs::exists("/usr/bin/python3")) {
        const std::string cmd = "/usr/bin/python3 -c \"import numpy as np; d = np.load('" + npz.string() +
                                "'); print(sorted(d.keys()), d['m_inputs_1'].tolist(), d['c_outputs_1'].dtype, "
                                "d['c_outputs_1'].ravel().tolist())\" 2>/dev/null";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        if (::pclose(p) == 0) {
            EXPECT_EQ(out, "['c_outputs_1', 'm_inputs_1', 'm_outputs_1'] [[0.5, -1.5], [2.0, 3.0]] int8 [-127, 127]\n");
        }
    }
    fs::remove_all(dir);
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --save-csv: each array of the archive beside it as CSV, a sample a row, values that read back
// exactly (the validation's own CSV reader takes the inputs file); none without the option.
// Before, the option was taken and no file was written.
TEST(IODataSaverRun, SaveCsvWritesEveryArrayBesideTheArchive) {
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked);
        PassRun run;
        const fs::path dir = prepare_saver_run(run, asked ? "saver_csv" : "saver_no_csv");
        if (asked) run.context().set_option("validate.save_csv", true);
        InputOutput& store = *run.ir.get_input_output();
        store.set_data(IOType::INPUT, RunPlatform::RANDOM,
                       {NdArray::from_values<float>({0.1f, -1.5f, 2.0f, 3.25e-8f}, {2, 2})});
        store.set_data(IOType::OUTPUT, RunPlatform::X86_TFLITE, {NdArray::from_values<std::int8_t>({-128, 127}, {2, 1})});
        store.set_data(IOType::OUTPUT, RunPlatform::TARGET_C, {NdArray::from_values<std::int8_t>({-127, 127}, {2, 1})});
        auto pass = pass_class("IODataSaver").create();
        pass->initialize(run.ir);
        EXPECT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
        const fs::path in_csv = dir / "net_val_io_m_inputs_1.csv";
        if (asked) {
            EXPECT_EQ(file_text(dir / "net_val_io_m_outputs_1.csv"), "-128\n127\n");
            EXPECT_EQ(file_text(dir / "net_val_io_c_outputs_1.csv"), "-127\n127\n");
            ASSERT_TRUE(fs::exists(in_csv));
            const NdArray back = IOData::_load_csv(in_csv);
            EXPECT_EQ(back.shape(), (NdShape{2, 2}));
            const std::vector<double> want{0.1f, -1.5f, 2.0f, 3.25e-8f};
            EXPECT_EQ(back.to_doubles(), want);
        } else {
            std::vector<std::string> csv;
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().extension() == ".csv") csv.push_back(e.path().filename().string());
            EXPECT_TRUE(csv.empty()) << csv.front();
        }
        fs::remove_all(dir);
    }
}

// A per-layer run: a layer's two sides are saved only where both are held, under the layer's id,
// and the archive still reads back as validation files.
TEST(IODataSaverRun, PairedLayersAreSavedByIdBesideTheData) {
    PassRun run;
    const fs::path dir = prepare_saver_run(run, "saver_layers");
    InputOutput& store = *run.ir.get_input_output();
    store.set_data(IOType::INPUT, RunPlatform::RANDOM, {NdArray::from_values<float>({1.0f, 2.0f}, {2, 1})});
    store.set_data(IOType::OUTPUT, RunPlatform::X86_KERAS, {NdArray::from_values<float>({3.0f, 4.0f}, {2, 1})});
    store.set_data(IOType::OUTPUT, RunPlatform::TARGET_C, {NdArray::from_values<float>({3.0f, 4.5f}, {2, 1})});
    // Layer 0 has no reference (an input layer), layer 2 no C layer, layer 3 neither.
    store.set_data(IOType::INTERNAL, RunPlatform::X86_KERAS,
                   {NdArray(), NdArray::from_values<float>({5.0f, 6.0f}, {2, 1}),
                    NdArray::from_values<float>({7.0f, 8.0f}, {2, 1}), NdArray()});
    store.set_data(IOType::INTERNAL, RunPlatform::TARGET_C,
                   {NdArray::from_values<float>({0.0f, 0.0f}, {2, 1}), NdArray::from_values<float>({5.5f, 6.5f}, {2, 1})});
    auto pass = pass_class("IODataSaver").create();
    pass->initialize(run.ir);
    ASSERT_TRUE(pass->has_to_be_executed());
    EXPECT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
    const fs::path npz = dir / "net_val_io.npz";
    ASSERT_TRUE(fs::exists(npz));
    LoggerWriter writer;
    const auto [inputs, outputs] = IOData::_load_npz(npz, writer);
    ASSERT_EQ(inputs.size(), 1u);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].to_doubles(), (std::vector<double>{3.0, 4.0}));
    std::map<std::string, std::vector<double>> layers;
    for (const auto& [name, array] : load_npz(npz))
        if (name.find("layer") != std::string::npos) layers[name] = array.to_doubles();
    EXPECT_EQ(layers, (std::map<std::string, std::vector<double>>{{"c_layer_1", {5.5, 6.5}}, {"m_layer_1", {5.0, 6.0}}}));
    fs::remove_all(dir);
}


// The reference outputs are held as one row per engine sample: saved, each takes the shape of the
// C output beside it, its values in the same order (a model batch of 2 ran as 4 rows for 2 runs);
// one whose size differs from the C output's is saved as held, not forced into it.
TEST(IODataSaverRun, ReferenceOutputsTakeTheCOutputsShape) {
    PassRun run;
    const fs::path dir = prepare_saver_run(run, "saver_shape");
    InputOutput& store = *run.ir.get_input_output();
    std::vector<float> values;
    for (int i = 0; i < 24; ++i) values.push_back(0.25f * float(i) - 2.0f);
    store.set_data(IOType::INPUT, RunPlatform::RANDOM, {NdArray::from_values<float>({1.0f, 2.0f}, {2, 1})});
    store.set_data(IOType::OUTPUT, RunPlatform::X86_TFLITE,
                   {NdArray::from_values<float>(values, {4, 6}), NdArray::from_values<float>({1.0f, 2.0f, 3.0f}, {3, 1})});
    store.set_data(IOType::OUTPUT, RunPlatform::TARGET_C,
                   {NdArray::from_values<float>(values, {2, 2, 2, 3}), NdArray::from_values<float>({1.0f, 2.0f}, {2, 1})});
    auto pass = pass_class("IODataSaver").create();
    pass->initialize(run.ir);
    EXPECT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
    const fs::path npz = dir / "net_val_io.npz";
    std::map<std::string, NdArray> saved;
    for (auto& [name, array] : load_npz(npz)) saved.emplace(name, array);
    ASSERT_TRUE(saved.count("m_outputs_1") && saved.count("m_outputs_2"));
    EXPECT_EQ(saved.at("m_outputs_1").shape(), (NdShape{2, 2, 2, 3}));
    EXPECT_EQ(saved.at("m_outputs_1").to_doubles(), NdArray::from_values<float>(values, {24}).to_doubles());
    EXPECT_EQ(saved.at("m_outputs_2").shape(), (NdShape{3, 1}));
    // Read back as validation files, the shaped reference is still the reference.
    LoggerWriter writer;
    const auto [inputs, outputs] = IOData::_load_npz(npz, writer);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].shape(), (NdShape{2, 2, 2, 3}));
    fs::remove_all(dir);
}

// A per-layer pair: the C side, one flat row per run, and the reference, one row per engine
// sample (a model batch of 2 ran as 4 rows for 2 runs), are both saved with the runs in front of
// the C layer's output shape from the description (its batch of one left out), values in order.
// A layer the description does not shape keeps the C side's rows; a reference of another size is
// saved as held.
TEST(IODataSaverRun, LayerPairsTakeTheRunsAndTheCLayersOutputShape) {
    PassRun run;
    const fs::path dir = prepare_saver_run(run, "saver_layer_shape");
    run.ir.get_solution()->get_c_config() = nlohmann::ordered_json::parse(R"({
      "layers": [[{"name": "a", "layer_name": "a_layer", "tensor_chain": {"output": ["&a_output"]}},
                  {"name": "b", "layer_name": "b_layer", "tensor_chain": {"output": ["&b_output"]}}]],
      "tensors": [{"name": "b_output", "shape": {"shape": [6], "axes": ["CH"]}},
                  {"name": "a_output", "shape": {"shape": [1, 2, 2, 3], "axes": ["BATCH", "H", "W", "CH"]}}]})");
    InputOutput& store = *run.ir.get_input_output();
    std::vector<float> v24, v12;
    for (int i = 0; i < 24; ++i) v24.push_back(0.5f * float(i) - 3.0f);
    for (int i = 0; i < 12; ++i) v12.push_back(float(i));
    store.set_data(IOType::INPUT, RunPlatform::RANDOM, {NdArray::from_values<float>({1.0f, 2.0f}, {2, 1})});
    store.set_data(IOType::OUTPUT, RunPlatform::X86_TFLITE, {NdArray::from_values<float>({3.0f, 4.0f}, {2, 1})});
    store.set_data(IOType::OUTPUT, RunPlatform::TARGET_C, {NdArray::from_values<float>({3.0f, 4.0f}, {2, 1})});
    store.set_data(IOType::INTERNAL, RunPlatform::X86_TFLITE,
                   {NdArray::from_values<float>(v24, {4, 6}), NdArray::from_values<float>(v24, {4, 6}),
                    NdArray::from_values<float>(v12, {2, 6})});
    store.set_data(IOType::INTERNAL, RunPlatform::TARGET_C,
                   {NdArray::from_values<float>(v24, {2, 12}), NdArray::from_values<float>(v24, {2, 12}),
                    NdArray::from_values<float>(v24, {2, 12})});
    // Layer 0 is a_layer's, layer 1 has no C layer the description knows, layer 2 is b_layer's.
    store.c_layer_names = {"a_layer", "", "b_layer"};
    auto pass = pass_class("IODataSaver").create();
    pass->initialize(run.ir);
    EXPECT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
    std::map<std::string, NdArray> saved;
    for (auto& [name, array] : load_npz(dir / "net_val_io.npz")) saved.emplace(name, array);
    const std::vector<double> in_order = NdArray::from_values<float>(v24, {24}).to_doubles();
    struct Want {
        const char* member;
        NdShape shape;
        std::vector<double> values;
    } wants[] = {
        {"m_layer_0", {2, 2, 2, 3}, in_order},
        {"c_layer_0", {2, 2, 2, 3}, in_order},
        {"m_layer_1", {2, 12}, in_order},
        {"c_layer_1", {2, 12}, in_order},
        // b_layer's 6 values a run do not hold the C side's 12: neither side is forced.
        {"m_layer_2", {2, 6}, NdArray::from_values<float>(v12, {12}).to_doubles()},
        {"c_layer_2", {2, 12}, in_order},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.member);
        ASSERT_TRUE(saved.count(w.member));
        EXPECT_EQ(saved.at(w.member).shape(), w.shape);
        EXPECT_EQ(saved.at(w.member).to_doubles(), w.values);
    }
    fs::remove_all(dir);
}

// Without a C output to pair with, a reference output takes the runs in front of the code's output
// shape from the description (channel last: H, W, then CH), when it holds that many values; one
// that does not is saved as held.
TEST(IODataSaverRun, AReferenceWithoutACOutputTakesTheCodesOutputShape) {
    PassRun run;
    const fs::path dir = prepare_saver_run(run, "saver_no_c");
    run.ir.get_solution()->get_c_config() = nlohmann::ordered_json::parse(R"({"c_net_out": [
      {"name": "y", "shape": {"shape": [3, 2, 2], "axes": ["CH", "H", "W"]}, "flags": "QVAI_FLAG_CHANNEL_LAST",
       "fmt": {"format_type": "FLOAT", "bit_size": 32}},
      {"name": "z", "shape": {"shape": [4], "axes": ["CH"]}, "fmt": {"format_type": "FLOAT", "bit_size": 32}}]})");
    InputOutput& store = *run.ir.get_input_output();
    std::vector<float> v24;
    for (int i = 0; i < 24; ++i) v24.push_back(float(i) - 5.0f);
    store.set_data(IOType::INPUT, RunPlatform::RANDOM, {NdArray::from_values<float>({1.0f, 2.0f}, {2, 1})});
    // A model batch of 2: 4 engine rows for 2 runs.
    store.set_data(IOType::OUTPUT, RunPlatform::X86_TFLITE,
                   {NdArray::from_values<float>(v24, {4, 6}), NdArray::from_values<float>({1.0f, 2.0f, 3.0f}, {3, 1})});
    auto pass = pass_class("IODataSaver").create();
    pass->initialize(run.ir);
    EXPECT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
    std::map<std::string, NdArray> saved;
    for (auto& [name, array] : load_npz(dir / "net_val_io.npz")) saved.emplace(name, array);
    ASSERT_TRUE(saved.count("m_outputs_1") && saved.count("m_outputs_2"));
    EXPECT_EQ(saved.at("m_outputs_1").shape(), (NdShape{2, 2, 2, 3}));
    EXPECT_EQ(saved.at("m_outputs_1").to_doubles(), NdArray::from_values<float>(v24, {24}).to_doubles());
    EXPECT_EQ(saved.at("m_outputs_2").shape(), (NdShape{3, 1}));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
