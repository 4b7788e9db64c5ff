// Imports the operators of one class from a shared TFLite model through the class record, builds
// each layer with the factory and gives it the model's own input shapes and formats.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_inputs.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"

namespace corvane::tflite_import_test {

namespace fs = std::filesystem;

inline fs::path glow_ops() { return fs::path(CORVANE_SHARED_MODELS) / "tflite" / "glow-ops"; }

struct ImportedOperator {
    std::string type;
    std::vector<TfliteImportedLayer> records;
    std::vector<AILayerPtr> layers;  // one per record, in order
    ShapeList in_shapes;             // the model's input shapes of the operator (channel-last)
    AIShapePtr out_shape;            // the model's output shape
    std::vector<AIFormatPtr> in_fmts;
};

// Every operator of `model` that `cls` imports.
inline std::vector<ImportedOperator> import_operators(const TfliteModel& model, const LayerClassInfo& cls) {
    static const Context context;
    static const TfliteHelper helper;
    const auto tflite = cls.supported_layers(DLFramework::TFLITE);
    std::vector<ImportedOperator> out;
    for (int i = 0; i < model.operator_count(); ++i) {
        const auto& op = model.op(i);
        ImportedOperator r;
        r.type = helper.get_layer_type(model, op);
        if (std::find(tflite.begin(), tflite.end(), r.type) == tflite.end()) continue;
        const auto outputs = extract_tensors(model, op.outputs());
        const auto inputs = extract_tensors(model, op.inputs());
        const auto out_fmts = get_layer_formats(helper, context, outputs);
        r.records = cls.import_tflite(TfliteImportCall{nullptr, const_cast<Context&>(context), model, op, helper, i, out_fmts});
        for (std::size_t k = 0; k < r.records.size(); ++k) {
            AILayerDescription d = r.records[k].first;
            d.name = fmt::format("op{}_{}", i, k);
            d.original_layer_type = r.type;
            d.original_id = i;
            r.layers.push_back(AILayerFactory::standard().create_layer(std::move(d)));
        }
        for (const auto* t : inputs) {
            r.in_shapes.push_back(std::make_shared<AIShape>(*extract_shape(*t), true));
            const auto f = get_layer_formats(helper, context, {t});
            r.in_fmts.push_back(f.at(0).second);
        }
        r.out_shape = std::make_shared<AIShape>(*extract_shape(*outputs.at(0)), true);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace corvane::tflite_import_test
