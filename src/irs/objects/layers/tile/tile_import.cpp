// The tile's imports (TFLite TILE and BROADCAST_TO, ONNX Tile and Expand), its catalogue texts
// and its class record.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/keras/keras_layer_view.hpp"
#include "irs/objects/ai_shape.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/tile/tile.hpp"
#include "irs/objects/operator_descriptor.hpp"

namespace corvane {

namespace {

// The rewrite callbacks in the class record receive a plain AILayer, so each goes through this
// checked downcast; a layer of another type trips the assertion, with its name in the message,
// before the null pointer is dereferenced.
Tile& tile_import_as_tile(AILayer& l) {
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
    // The key is present from the start but holds an empty Value, so its presence alone does not
    // mean the counts are known.
    d.attributes->insert_or_assign("repeats", Value());
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    std::vector<TfliteImportedLayer> out;
    // The parameter records stay empty, in step with the count of 0 that get_tflite_params_count
    // gives for both operators.
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

// Tile and Expand share this path, and nothing here records which of the two it was. The attribute
// map is allocated but left empty, so later code can insert into it without creating it first.
std::vector<AILayerDescription> Tile::import_onnx_layer(const OnnxImportCall& call) {
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::TILE;
    d.attributes = std::make_shared<ValueMap>();
    return {d};
}

// RepeatVector: (batch, features) reshaped to (batch, 1, features), then tiled n times along the
// new axis: (batch, n, features).
std::vector<AILayerDescription> Tile::import_keras_layer(const KerasImportCall& call) {
    const KerasLayerView layer(call.raw_layer);
    if (layer.class_name() != "RepeatVector") throw AssertionError("Unexpected raw layer type: " + layer.class_name());
    const auto in = layer.input_shape(0);
    // The shape is optional and is dereferenced from the next check on, so this test has to come
    // first and fail must not return.
    if (!in) layer.fail("the shape of its input is not known");
    if (in->size() != 2) layer.fail(fmt::format("Keras RepeatVector has not 2d input shape but ({})", fmt::join(*in, ", ")));
    // The default of 0 sends a missing n into the range check below, so it is rejected like an
    // explicit 0 or a negative count.
    const std::int64_t n = layer.get_int("n", 0);
    if (n < 1) layer.fail(fmt::format("repeat count n = {} is not a positive whole number", n));
    // A batch size below 1 cannot stand in a concrete shape and becomes 1. With input (-1, 16) and
    // n = 3 the target is (1, 1, 16), the counts are (1, 3, 1) and the tiled result is (1, 3, 16).
    const std::int64_t batch = (*in)[0] < 1 ? 1 : (*in)[0];
    const std::vector<std::int64_t> target{batch, 1, (*in)[1]};
    AILayerDescription reshape;
    reshape.layer_type = AILayerType::RESHAPE;
    reshape.attributes = std::make_shared<ValueMap>();
    reshape.attributes->insert_or_assign("shape", Value(target));
    // The inserted axis is named H and the features stay on CH. This order has to match the tile's
    // counts below, where n stands in the second place.
    reshape.shapes.output_dl = {std::make_shared<AIShape>(
        target, ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH})};
    AILayerDescription tile;
    tile.name = layer.name() + "_tile";
    tile.layer_type = AILayerType::TILE;
    tile.attributes = std::make_shared<ValueMap>();
    tile.attributes->insert_or_assign("repeats", Value(std::vector<std::int64_t>{1, n, 1}));
    // The reshape comes first because the tile's three counts need an input of three axes, which
    // the two-axis Keras input lacks.
    return {reshape, tile};
}

int Tile::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    // Both operators keep their counts or target shape as an input tensor, so there are no
    // parameters to count; any other type name throws.
    if (layer_type == "TILE" || layer_type == "BROADCAST_TO") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

void Tile::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("reshaping layer");
    // RepeatVector returns early, so it gets neither the data type list nor the batch note set
    // below for the other operators.
    if (op_desc.name() == "RepeatVector") {
        op_desc.set_description("Repeats the input n times");
        return;
    }
    op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
    op_desc.set_description("Constructs a tensor by tiling the input tensor");
    op_desc.add_notes("tiling on batch-dimension is not supported");
}

std::string Tile::_get_keras_short_name(const OperatorDescriptor& op_desc) {
    // RepeatVector is the one Keras operator in the class record, so a descriptor with any other
    // name is a caller's error.
    if (op_desc.name() != "RepeatVector")
        throw AssertionError(fmt::format("_get_keras_short_name to be set for {}", op_desc.name()));
    return "layers." + op_desc.name();
}

// Ties the operator names of the three formats to the functions above. Each rewrite pairs a
// condition, which sees the graph as const, with an action that changes it.
const LayerClassInfo Tile::class_record{
    .name = "Tile",
    .layer_type = AILayerType::TILE,
    .operators = {.keras = {"RepeatVector"}, .onnx = {"Tile", "Expand"}, .tflite = {"TILE", "BROADCAST_TO"}},
    .construct = &construct_layer<Tile>,
    .import_keras_layer = &Tile::import_keras_layer,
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
                 return tile_import_as_tile(l).can_add_implicit_reshape();
             },
             [](AILayer& l, AIGraph* g, AILayerFactory* f, AILayer*) {
                 // The action inserts a new layer, so unlike its condition it needs both the graph
                 // and the factory.
                 ai_assert(g != nullptr && f != nullptr,
                           fmt::format("Tile {}: the reshape needs the graph and the factory", l.get_name()));
                 return tile_import_as_tile(l).add_implicit_reshape(*g, *f);
             }},
            {RewriteKind::OPT_RM_TILE,
             [](AILayer& l, const AIGraph* g, AILayer*, Context*, const OptimizationObjective*) {
                 // Without a graph the consumers cannot be inspected, so the rewrite counts as not
                 // applicable; the null test must stay on the left, ahead of the dereference.
                 return g != nullptr && tile_import_as_tile(l).can_remove_before_eltwise(*g);
             },
             [](AILayer& l, AIGraph* g, AILayerFactory*, AILayer*) {
                 // A null graph is an error here, not a refusal, since the condition holds only
                 // when a graph was given.
                 ai_assert(g != nullptr, fmt::format("Tile {}: the removal needs the graph", l.get_name()));
                 return tile_import_as_tile(l).remove_before_eltwise(*g);
             }},
        },
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
