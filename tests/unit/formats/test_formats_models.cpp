// Both format passes on the shared TFLite models as the importer reads them: every layer gets
// a complete record, and afterwards every edge into a port that does not pass formats through
// joins equal formats and every network output delivers the format it had before.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "passes/frontend/tflite_importer.hpp"
#include "passes/middleend/formats/formats_computer.hpp"
#include "passes/middleend/formats/formats_propagator.hpp"
#include "unit/formats/formats_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace formats_testing;

const fs::path kModels = CORVANE_SHARED_MODELS;

// Directory iteration order is unspecified, so the sort fixes the order in which models are tested
// and reported. The iterator throws when the directory is missing, so callers check that it exists
// first.
std::vector<fs::path> tflite_models() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(kModels / "tflite"))
        if (e.is_regular_file() && e.path().extension() == ".tflite") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// One loop takes each model through import, format computation and propagation. The ASSERT checks
// return from the whole test, so one such failure also ends the run for the models after it, while
// EXPECT failures let the loop go on.
TEST(FormatsPassesOnModels, EveryImportedModel) {
    if (!fs::exists(kModels / "tflite")) GTEST_SKIP() << "shared models absent";
    int imported = 0, quantised = 0, consistent_models = 0;
    for (const auto& file : tflite_models()) {
        SCOPED_TRACE(file.string());
        // Built anew for each model, so no graph or option carries over from the one before.
        testing_support::PassRun run;
        run.context().set_option("env._USE_TF_FORMATS", true);
        // The propagator is gated by this option: with it off, has_to_be_executed() below would be
        // false.
        run.context().set_option("optimize.propagate_formats", true);
        run.context().net_type = "tflite";
        run.context().input_files = {file.string()};
        if (!run.ir.get_input_output()) run.ir.set_input_output(make_owned<InputOutput>());
        TFLiteImporter importer;
        importer.initialize(run.ir);
        try {
            importer.exec();
        } catch (const NotImplementedError&) {
            // Only this exception skips a model; another one fails the test. The skip comes before
            // the count, so imported covers just the models that reach both passes.
            continue;  // operators not built yet
        }
        ++imported;
        AIGraph& graph = *run.ir.get_network()->get_graph();
        FormatsComputer computer;
        computer.initialize(run.ir);
        ASSERT_EQ(computer.exec(), AIPassOutcome::SUCCESS);
        // Taken between the two passes and matched by list position at the end, because
        // propagation may put a conversion layer in an output's place.
        std::vector<AIFormatPtr> recorded;
        for (const auto& [l, port] : graph.get_output_layers()) recorded.push_back(l->get_format(fmt::format("out_{}", port)));
        bool any_quantised = false;
        for (const auto& l : graph.get_layers())
            for (const auto& [k, f] : l->get_formats())
                if (k.rfind("out_", 0) == 0 && f && f->is_quantized_integer(AIBitSizes::any())) any_quantised = true;
        // Adds at most 1 per model, however many of its outputs are quantised.
        quantised += any_quantised;
        // Consistent: every edge joins equal formats, no conversion, and every layer with a
        // transparent output reads and writes one format. Nothing is then to be done.
        bool consistent = true;
        for (const auto& l : graph.get_layers()) {
            if (l->is_vovenex()) consistent = false;
            // order.first is the producer's output port, order.second the consumer's input port.
            for (const auto& [p, order] : graph.get_predecessor_layers_with_ports(l))
                consistent &= same_format(p->get_format(fmt::format("out_{}", order.first)),
                                          l->get_format(fmt::format("in_{}", order.second)));
            if (l->get_independent_formats_idx(Direction::OUTPUT).empty()) continue;
            // This is a strict test: a layer with in_0 and out_0 in s8 but in_1 in s32 makes the
            // model inconsistent, even if port 1 is not transparent. That only drops the UNCHANGED
            // expectation below. The prefix test passes over other keys, such as c_out_0.
            for (const auto& [k, f] : l->get_formats())
                if (k.rfind("in_", 0) == 0 || k.rfind("out_", 0) == 0)
                    consistent &= same_format(f, l->get_format("out_0"));
        }
        consistent_models += consistent;

        FormatsPropagator propagator;
        propagator.initialize(run.ir);
        ASSERT_TRUE(propagator.has_to_be_executed());
        const std::size_t before = graph.size();
        const auto outcome = propagator.exec();
        // Checked in one direction only: an inconsistent model may end with either outcome.
        if (consistent) {
            EXPECT_EQ(outcome, AIPassOutcome::UNCHANGED);
            EXPECT_EQ(graph.size(), before);
        }
        for (const auto& l : graph.get_layers()) {
            const auto transparent = l->get_independent_formats_idx(Direction::INPUT);
            for (const auto& [p, order] : graph.get_predecessor_layers_with_ports(l)) {
                // With transparent ports {0}, an edge into port 1 is still compared.
                if (std::find(transparent.begin(), transparent.end(), order.second) != transparent.end()) continue;
                EXPECT_PRED2(same_format, p->get_format(fmt::format("out_{}", order.first)),
                             l->get_format(fmt::format("in_{}", order.second)))
                    << p->get_name() << " -> " << l->get_name();
            }
        }
        const auto& outputs = graph.get_output_layers();
        // Must hold before the loop, which indexes recorded by output position.
        ASSERT_EQ(outputs.size(), recorded.size());
        for (std::size_t i = 0; i < outputs.size(); ++i)
            EXPECT_PRED2(same_format, outputs[i].first->get_format(fmt::format("out_{}", outputs[i].second)), recorded[i]);
    }
    std::cout << "imported " << imported << " models, " << quantised << " with quantised activations, "
              << consistent_models << " consistent\n";
    // Fails when every model was skipped, since the loop would then have checked nothing.
    EXPECT_GT(imported, 0);
}

}  // namespace
}  // namespace corvane
