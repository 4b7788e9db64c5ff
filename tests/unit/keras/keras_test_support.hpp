// What the Keras importer tests share: a factory whose test class claims the Keras classes a
// model holds (with the real Input, Placeholder, Dropout, Eltwise and NonLinearity classes), one
// import of a file by a fresh run, and the INDEX.md rows of the shared Keras models.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/import_calls.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/dropout_layer.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "irs/objects/layers/input_layer.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "irs/objects/layers/placeholder/placeholder.hpp"
#include "passes/frontend/keras_importer.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "unit/tflite/shared_models_index.hpp"

namespace corvane::testing_support {

// The test class: one layer per Keras layer; it keeps the weights it was handed as parameters
// and the call's inputs as an attribute, so a test sees what the importer gave the hook.
class AnyKeras : public StandInLayer {
public:
    explicit AnyKeras(AILayerDescription d) : StandInLayer(std::move(d)) {}
    static std::vector<AILayerDescription> import_keras_layer(const KerasImportCall& call) {
        AILayerDescription d;
        d.layer_type = AILayerType::CUSTOM;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("keras_inputs", call.inputs);
        d.attributes->insert_or_assign("keras_raw", call.raw_layer);
        d.attributes->insert_or_assign("keras_3", Value(call.is_keras_3));
        return {std::move(d)};
    }
    CORVANE_LAYER_CLASS_RECORD()
};

inline const LayerClassInfo AnyKeras::class_record{
    .name = "AnyKeras",
    .layer_type = AILayerType::CUSTOM,
    .construct = &construct_layer<AnyKeras>,
    .import_keras_layer = &AnyKeras::import_keras_layer,
    .bases = {&AILayer::class_record},
};

inline std::unique_ptr<AILayerFactory> any_keras_factory(const std::set<std::string>& classes) {
    LayerClassInfo any = AnyKeras::class_record;
    for (const auto& c : classes)
        if (c != "InputLayer" && c != "Dropout" && c != "TFOpLambda") any.operators.keras.push_back(c);
    // The TFOpLambda table makes these two; they claim no Keras class here.
    LayerClassInfo eltwise = Eltwise::class_record;
    eltwise.operators.keras.clear();
    LayerClassInfo nonlinearity = NonLinearity::class_record;
    nonlinearity.operators.keras.clear();
    return std::make_unique<AILayerFactory>(std::vector<LayerClassRow>{{Input::class_record, 1, 0},
                                                                       {Placeholder::class_record, 2, 0},
                                                                       {Dropout::class_record, 3, 0},
                                                                       {std::move(eltwise), 4, 0},
                                                                       {std::move(nonlinearity), 5, 0},
                                                                       {std::move(any), 6, 0}});
}

// One import of a file by a fresh run; the pass and the run stay for inspection.
struct KerasImport {
    explicit KerasImport(const AILayerFactory* factory = nullptr)
        : pass(factory ? std::make_unique<KerasImporter>(factory) : std::make_unique<KerasImporter>()) {
        run.context().net_type = "keras";
    }
    void operator()(const std::string& file) {
        run.context().input_files = {file};
        pass->initialize(run.ir);
        ASSERT_TRUE(pass->has_to_be_executed());
        EXPECT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
    }
    AIGraph& graph() { return *run.ir.get_network()->get_graph(); }
    PassRun run;
    std::unique_ptr<KerasImporter> pass;
};

// The INDEX.md rows of the Keras models: relative path -> (class counts, input shape text).
struct KerasIndexRow {
    std::map<std::string, int> classes;
    std::string input;  // "[None, 28, 28, 1]"
};

inline std::map<std::string, KerasIndexRow> read_keras_index(const std::filesystem::path& models) {
    std::map<std::string, KerasIndexRow> rows;
    std::ifstream in(models / "INDEX.md");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("| keras/", 0) != 0) continue;
        const auto cells = split(line, '|');
        if (cells.size() < 6) continue;
        KerasIndexRow row;
        row.input = trim(cells[3]);
        for (const auto& item : split(trim(cells[5]), ' ')) {
            const auto colon = item.rfind(':');
            row.classes[item.substr(0, colon)] = std::stoi(item.substr(colon + 1));
        }
        rows[trim(cells[0])] = row;
    }
    return rows;
}

}  // namespace corvane::testing_support
