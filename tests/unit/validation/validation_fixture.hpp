// Shared set-up of the validation tests: a shared int8 TFLite model written as C by the C
// writers (its I/O records completed as the formats passes leave them), and the TensorFlow Lite
// Micro reference inputs and outputs of all its seeds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "irs/base/input_output.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_format.hpp"
#include "passes/backend/validation/l2r_computer.hpp"
#include "passes/pass_registry.hpp"
#include "unit/c_writers/c_conf_from_tflite.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/rt_manifest.hpp"

namespace corvane::validation_fixture {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::CWriterRun;

inline const fs::path kModels = CORVANE_SHARED_MODELS;

inline void run_pass(CWriterRun& run, const char* name) {
    auto p = pass_class(name).create();
    p->initialize(run.ir);
    ASSERT_TRUE(p->has_to_be_executed()) << name;
    ASSERT_EQ(p->exec(), AIPassOutcome::SUCCESS) << name;
}

struct ModelCase {
    std::vector<NdArray> inputs;        // per model input, every seed a sample
    std::vector<std::int8_t> expected;  // every sample's outputs, back to back
    std::vector<NdArray> outputs;       // per model output, every seed a sample
};

// The C description of a shared int8 model, written as C with the run-time library, and the
// reference inputs and outputs of all its seeds stacked as samples.
inline std::optional<ModelCase> write_model(CWriterRun& run, const std::string& name) {
    const fs::path reference = kModels / "reference";
    const fs::path file = kModels / "tflite" / name;
    if (!fs::exists(reference / "MANIFEST.tsv") || !fs::exists(file)) return std::nullopt;
    const tflmin::Model model = tflmin::Model::load(file.string());
    cconf_fixture::FromTflite from(model, "net");
    EXPECT_EQ(from.build(), "");
    json conf = from.conf();
    // The I/O records as the formats passes leave them: the sample shape and the format.
    const auto io = [&](json& records, const std::vector<int>& tensors) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& t = model.tensors.at(std::size_t(tensors[i]));
            json sizes = json::array({1});
            for (std::size_t a = 1; a < t.shape.size(); ++a) sizes.push_back(t.shape[a]);
            json axes = json::array({"BATCH"});
            for (std::size_t a = 2; a < t.shape.size(); ++a) axes.push_back(a + 1 == t.shape.size() ? "CH" : "H");
            if (t.shape.size() == 2) axes.push_back("CH");
            records[i]["dl_shape"] = {{"shape", sizes}, {"axes", axes}};
            records[i]["fmt"] = AIFormat(AIFormatType::SIGNED, 8, {double(t.scale.at(0))}, {AIZeroPoint(t.zero_point.at(0))},
                                         AIQuantizerType::UNIFORM)
                                    .to_ir();
        }
    };
    io(conf["c_net_in"], model.inputs);
    io(conf["c_net_out"], model.outputs);
    run.context().set_option("general.command", "VALIDATE");
    run.context().set_option("general.name", "net");
    run.solution().get_c_config() = conf;
    run.ir.set_input_output(make_owned<InputOutput>());
    for (const char* p : {"NetworkCWriter", "WeightsCWriter", "RuntimeGenerator"}) run_pass(run, p);

    ModelCase mc;
    std::vector<std::vector<std::int8_t>> per_input(model.inputs.size()), per_output(model.outputs.size());
    std::int64_t samples = 0;
    for (const auto& row : rtdata::read_tsv(reference / "MANIFEST.tsv")) {
        if (row.at("model") != name) continue;
        const auto bytes = rtdata::read_bytes(reference / row.at("file"));
        if (row.at("direction") == "in") {
            auto& v = per_input.at(std::stoul(row.at("index")));
            v.insert(v.end(), bytes.begin(), bytes.end());
            samples += row.at("index") == "0";
        } else {
            mc.expected.insert(mc.expected.end(), bytes.begin(), bytes.end());
            auto& v = per_output.at(std::stoul(row.at("index")));
            v.insert(v.end(), bytes.begin(), bytes.end());
        }
    }
    for (const auto& v : per_input)
        mc.inputs.push_back(NdArray::from_bytes(DType::Int8, {samples, std::int64_t(v.size()) / samples}, v.data(), v.size()));
    for (const auto& v : per_output)
        mc.outputs.push_back(NdArray::from_bytes(DType::Int8, {samples, std::int64_t(v.size()) / samples}, v.data(), v.size()));
    run.ir.get_input_output()->set_data(IOType::INPUT, RunPlatform::TARGET_C, mc.inputs);
    return mc;
}

inline NdArray f32(std::vector<float> v, NdShape s) { return NdArray::from_values<float>(v, s); }
inline NdArray f32(std::vector<float> v) {
    const std::int64_t n = std::int64_t(v.size());
    return f32(std::move(v), {n});
}

// An L2RComputer pass initialised for validate on an empty input-output record and a report.
struct L2RRun : testing_support::PassRun {
    explicit L2RRun(bool debug = false) {
        if (debug) debug_all();
        context().set_option("general.command", "VALIDATE");
        ir.set_input_output(make_owned<InputOutput>());
        ir.set_report(make_owned<Report>(context(), *ir.get_solution()));
        pass = pass_class("L2RComputer").create();
        pass->initialize(ir);
    }
    L2RComputer& l2r() { return dynamic_cast<L2RComputer&>(*pass); }
    std::unique_ptr<AIPass> pass;
};

}  // namespace corvane::validation_fixture
