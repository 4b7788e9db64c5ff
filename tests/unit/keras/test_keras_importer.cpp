// The Keras importer pass: whole models into a graph, through a test class that claims every
// Keras class a model holds.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "unit/keras/keras_test_support.hpp"
#include "unit/support/error_text.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::testing_support;

namespace {

const fs::path kModels = CORVANE_SHARED_MODELS;

std::string dims_text(const std::vector<std::int64_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

// "[None, 28, 28, 1]" with the batch of one sample the run computes.
std::string with_batch_one(std::string text) {
    const auto at = text.find("None");
    if (at != std::string::npos) text.replace(at, 4, "1");
    return text;
}

}  // namespace

TEST(KerasImporter, TinymaixModelsImportAsTheirIndexRowsSay) {
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    const auto rows = read_keras_index(kModels);
    int files = 0;
    for (const auto& [rel, row] : rows) {
        if (rel.rfind("keras/tinymaix/", 0) != 0) continue;
        SCOPED_TRACE(rel);
        ++files;
        std::set<std::string> classes;
        for (const auto& [c, n] : row.classes) classes.insert(c);
        const auto factory = any_keras_factory(classes);
        KerasImport import(factory.get());
        import((kModels / rel).string());
        if (HasFatalFailure()) return;
        AIGraph& g = import.graph();
        std::map<std::string, int> counted;
        std::vector<std::string> inputs;
        for (const auto& layer : g.get_layers()) {
            if (layer->is_input()) {
                inputs.push_back(dims_text(layer->get_shapes(Direction::OUTPUT, Implementation::DL).at(0)->get_values()));
                ++counted["InputLayer"];
                continue;
            }
            ++counted[layer->get_original_layer_type().value_or("?")];
        }
        // Dropout gives no layer.
        std::map<std::string, int> expected = row.classes;
        expected.erase("Dropout");
        EXPECT_EQ(counted, expected);
        EXPECT_EQ(inputs, std::vector<std::string>{with_batch_one(row.input)});
        EXPECT_EQ(g.get_output_layers().size(), 1u);
    }
    EXPECT_EQ(files, 8);
}
