// The tile's imports (TFLite TILE and BROADCAST_TO, ONNX Tile and Expand), its catalogue texts
// and its class record.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/tile/tile.hpp"
#include "irs/objects/operator_descriptor.hpp"

namespace corvane {

namespace {

Tile& as_tile(AILayer& l) {
    auto* t = dynamic_cast<Tile*>(&l);
    ai_assert(t != nullptr, fmt::format("{} is not a Tile", l.get_name()));
    return *t;
}

}  // namespace

// The counts or target shape stay the second input: it is absorbed once it is known constant.
std::vector<TfliteImportedLayer> Tile::import_tflite_layer(const TfliteImportCall& call) {
    AILayerDescription d;
    d.layer_type = AILayerType::TILE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("repeats", Value());
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

std::vector<AILayerDescription> Tile::import_onnx_layer(const OnnxImportCall& call) {
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::TILE;
    d.attributes = std::make_shared<ValueMap>();
    return {d};
}

int Tile::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "TILE" || layer_type == "BROADCAST_TO") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

void Tile::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("reshaping layer");
    if (op_desc.name() == "RepeatVector") {
        op_desc.set_description("Repeats the input n times");
        return;
    }
    op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
    op_desc.set_description("Constructs a tensor by tiling the input tensor");
    op_desc.add_notes("tiling on batch-dimension is not supported");
}

std::string Tile::_get_keras_short_name(const OperatorDescriptor& op_desc) {
    if (op_desc.name() != "RepeatVector")
        throw AssertionError(fmt::format("_get_keras_short_name to be set for {}", op_desc.name()));
    return "layers." + op_desc.name();
}

const LayerClassInfo Tile::class_record{
    .name = "Tile",
    .layer_type = AILayerType::TILE,
    .operators = {.keras = {}, .onnx = {"Tile", "Expand"}, .tflite = {"TILE", "BROADCAST_TO"}},
    .construct = &construct_layer<Tile>,
    .import_onnx_layer = &Tile::import_onnx_layer,
    .import_tflite_layer = &Tile::import_tflite_layer,
    .get_tflite_params_count = &Tile::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Tile::get_description,
    .get_keras_short_name = &Tile::_get_keras_short_name,
    .rewrites =
        {
            {RewriteKind::OPT_ADD_IMPLICIT_RESHAPE,
             [](AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
                 return as_tile(l).can_add_implicit_reshape();
             },
             [](AILayer& l, AIGraph* g, AILayerFactory* f, AILayer*) {
                 ai_assert(g != nullptr && f != nullptr,
                           fmt::format("Tile {}: the reshape needs the graph and the factory", l.get_name()));
                 return as_tile(l).add_implicit_reshape(*g, *f);
             }},
        },
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
