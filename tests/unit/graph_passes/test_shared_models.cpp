// The import list's shape and folding passes on every shared TFLite model the built layer
// classes import: each network output's computed shape is the model's own output tensor shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "passes/frontend/tflite_importer.hpp"
#include "passes/middleend/graph/activation_shapes_computer.hpp"
#include "passes/middleend/graph/constant_layers_removal.hpp"
#include "passes/middleend/graph/sanity_checker.hpp"
#include "passes/middleend/graph/simplifier.hpp"
#include "unit/graph_passes/graph_fixture.hpp"

using namespace corvane;
using namespace corvane::graph_test;

namespace {

namespace fs = std::filesystem;

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);

template <class P>
AIPassOutcome step(PassRun& run) {
    P pass;
    pass.initialize(run.ir);
    return pass.has_to_be_executed() ? pass.exec() : AIPassOutcome::UNCHANGED;
}

}  // namespace

TEST(GraphPassesOnSharedModels, OutputShapesAreTheModelsOwn) {
    if (!fs::exists(kModels / "tflite")) GTEST_SKIP() << "shared models absent";
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(kModels))
        if (e.path().extension() == ".tflite") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    int checked = 0, outputs = 0;
    for (const fs::path& path : files) {
        const std::string rel = fs::relative(path, kModels).string();
        SCOPED_TRACE(rel);
        PassRun run;
        run.context().set_option("env._USE_TF_FORMATS", true);
        run.context().net_type = "tflite";
        run.context().input_files = {path.string()};
        try {
            step<TFLiteImporter>(run);
        } catch (const NotImplementedError&) {
            continue;  // an operator whose class is not built yet
        }
        step<Simplifier>(run);
        EXPECT_EQ(step<ActivationShapesComputer>(run), AIPassOutcome::SUCCESS);
        step<ConstantLayersRemoval>(run);
        EXPECT_EQ(step<SanityChecker>(run), AIPassOutcome::UNCHANGED);

        const auto model = TfliteModel::load(path.string());
        // Some files declare outputs of shape [] that TFLite sizes when it runs the operator: the
        // strided slices' recorded outputs (3 and 12 elements) are of the shapes the ellipsis and the
        // new axis give; the detection post-process sizes its four outputs from its options.
        static const std::map<std::string, std::vector<std::vector<std::int64_t>>> kSizedAtRunTime = {
            {"tflite/glow-ops/strided_slice_test4.tflite", {{1, 3, 1}}},
            {"tflite/glow-ops/strided_slice_test5.tflite", {{1, 1, 3, 4}}},
            {"tflite/glow-ops/tflite_detection_post_processing_fast.tflite", {{1, 10, 4}, {1, 10}, {1, 10}, {1}}},
            {"tflite/glow-ops/tflite_detection_post_processing_regular.tflite", {{1, 10, 4}, {1, 10}, {1, 10}, {1}}}};
        const auto* model_outputs = model->subgraph().outputs();
        const AIGraph& g = *run.ir.get_network()->get_graph();
        ASSERT_EQ(g.get_output_layers().size(), model_outputs->size());
        for (std::size_t k = 0; k < model_outputs->size(); ++k) {
            const auto& t = model->tensor(model_outputs->Get(static_cast<unsigned>(k)));
            std::vector<std::int64_t> expected(t.shape()->begin(), t.shape()->end());
            if (kSizedAtRunTime.count(rel)) {
                ASSERT_TRUE(expected.empty());
                ASSERT_LT(k, kSizedAtRunTime.at(rel).size());
                expected = kSizedAtRunTime.at(rel)[k];
            }
            const auto& [layer, port] = g.get_output_layers()[k];
            const auto& s = std::as_const(*layer).get_shapes(Direction::OUTPUT, Implementation::DL).at(static_cast<std::size_t>(port));
            EXPECT_EQ(fmt::format("{}", fmt::join(s->get_values(), ",")), fmt::format("{}", fmt::join(expected, ",")))
                << "output " << k << " of " << layer->get_name();
            ++outputs;
        }
        ++checked;
    }
    EXPECT_GE(checked, 60) << "models that import with the classes built";
    std::printf("%d models, %d outputs checked\n", checked, outputs);
}
