// The validation passes one after the other, as validate runs them, on shared int8 models written
// as C: the user's inputs and reference outputs (TensorFlow Lite Micro's) read from files, the
// TFLite reference on Arm NN, the generated model on this machine, the metrics, the saved data
// and the verdict. The C model equals the TFLite Micro outputs (0 steps) and is at most one step
// from Arm NN.
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "irs/base/option_defaults.hpp"
#include "irs/report/report.hpp"
#include "utilities/npy.hpp"
#include "unit/validation/validation_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::CWriterRun;
using testing_support::have_tool;
using validation_fixture::write_model;

const fs::path kArmnn = fs::path(CORVANE_BINARY_DIR) / "reference" / "armnn_tflite_runner";

// The largest integer-step difference of one output of one comparison.
std::int64_t max_lsb(const Report& report, const std::string& cat, std::size_t output) {
    for (const auto& [name, entries] : *report.metrics().cats)
        if (name == cat)
            for (const auto& item : entries.at(output).n_metrics)
                if (item->name() == "max_lsb") return item->value().get<std::int64_t>();
    ADD_FAILURE() << "no max_lsb for " << cat;
    return -1;
}

TEST(ValidateChain, Int8ModelsAgainstTfliteMicroAndArmnn) {
    // Without the shared models there is nothing to count: skip, as the other model tests do.
    if (!std::filesystem::is_directory(CORVANE_SHARED_MODELS)) GTEST_SKIP() << "no shared models at " << CORVANE_SHARED_MODELS;
    if (!have_tool("cc") || !fs::exists(kArmnn)) GTEST_SKIP() << "no C compiler or no Arm NN runner";
    int models = 0;
    for (const char* name : {"tflite-micro/network_tester/network_model.tflite", "tflite-micro/hello_world_int8.tflite",
                             "tflite-micro/micro_speech_quantized.tflite"}) {
        SCOPED_TRACE(name);
        CWriterRun run;
        for (const auto& [key, value] : default_options_flat().items())
            if (!key.starts_with("general.")) run.context().set_option(key, value);
        const auto mc = write_model(run, name);
        if (!mc) continue;
        Context& c = run.context();
        c.net_type = "tflite";
        c.input_files = {(validation_fixture::kModels / "tflite" / name).string()};
        c.set_option("validate.mode", "HOST");
        json in_files = json::array(), out_files = json::array();
        for (std::size_t k = 0; k < mc->inputs.size(); ++k) {
            const fs::path p = run.out / fmt::format("in_{}.npy", k);
            save_npy(p, mc->inputs[k]);
            in_files.push_back(p.string());
        }
        for (std::size_t k = 0; k < mc->outputs.size(); ++k) {
            const fs::path p = run.out / fmt::format("out_{}.npy", k);
            save_npy(p, mc->outputs[k]);
            out_files.push_back(p.string());
        }
        // The report of this run is not built from a graph: the metrics name the outputs from the
        // description's JSON view.
        json& conf = run.solution().get_c_config();
        json names = json::array(), fmts = json::array();
        for (const auto& r : conf["c_net_out"]) {
            names.push_back(r["name"]);
            fmts.push_back(r["fmt"]);
        }
        conf["json_c_net_out"] = json::array({names, json::array(), fmts});
        conf["m_out_puhenirs"] = fmts;
        c.set_option("validate.valinput", in_files);
        c.set_option("validate.valoutput", out_files);
        for (const char* p : {"IODataSetter", "TFLiteRunner", "CAiRunner", "L2RComputer", "IODataSaver",
                              "MetricsComputer", "ResultsPrinter", "ValidationSuccessChecker"}) {
            AIPass::clear();
            if (std::string(p) == "MetricsComputer") c.set_option("validate.val_from_json", true);
            auto pass = pass_class(p).create();
            pass->initialize(run.ir);
            ASSERT_TRUE(pass->has_to_be_executed()) << p;
            // The L2 errors of the outputs alone leave the outcome UNCHANGED (no per-layer data).
            const AIPassOutcome outcome = pass->exec();
            EXPECT_EQ(outcome, std::string(p) == "L2RComputer" ? AIPassOutcome::UNCHANGED : AIPassOutcome::SUCCESS) << p;
        }
        const Report& report = run.report();
        ASSERT_TRUE(report.metrics().cats.has_value());
        for (std::size_t k = 0; k < mc->outputs.size(); ++k) {
            const auto ref_vs_c = max_lsb(report, "c-model", k);
            const auto armnn_vs_c = max_lsb(report, "x-cross", k);
            const auto ref_vs_armnn = max_lsb(report, "model", k);
            EXPECT_EQ(ref_vs_c, 0);
            EXPECT_LE(armnn_vs_c, 1);
            std::printf("[ figures ] %s output %zu: max_lsb C vs TFLite Micro %lld, C vs Arm NN %lld, TFLite Micro vs "
                        "Arm NN %lld\n",
                        name, k, (long long)ref_vs_c, (long long)armnn_vs_c, (long long)ref_vs_armnn);
        }
        EXPECT_EQ(c.return_status, 0);
        EXPECT_EQ(report.global_val().metric, "max_lsb");
        EXPECT_EQ(report.global_val().cat, "c-model");
        EXPECT_TRUE(fs::exists(run.out / "net_val_io.npz"));
        EXPECT_NE(report.validation_report().find("Accuracy report #1 for the generated host C-model"), std::string::npos);
        ++models;
    }
    EXPECT_GE(models, 1);
}

}  // namespace
}  // namespace corvane
