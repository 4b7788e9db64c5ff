/*
 * Settles the k and the axis of a selection and derives its two outputs from them. A k given as a
 * constant input has to be absorbed into the layer's parameter first, because shape computation
 * reads it from there and throws without it. Shape computation also records the resolved axis
 * label as attributes, and both outputs get the same shape. The second output's format is fixed
 * separately, after the base class has computed the formats.
 */
#include "irs/objects/layers/topk/topk.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

AILayerDescription as_topk(AILayerDescription d) {
    d.layer_type = AILayerType::TOPK;
    return d;
}

// Builds a new format on each call, so the parameter k and the index output do not share one
// object.
AIFormatPtr int32_format() { return std::make_shared<AIFormat>(AIFormatType::SIGNED, 32); }

}  // namespace

TopK::TopK(AILayerDescription description)
    : AILayer(as_topk(std::move(description)), {},
              std::vector<std::string>{"axis", "orig_axis", "sorted", "largest", "ir_axis", "c_axis"}) {}

// Names the parameter once it exists, so before absorption the layer reports none.
std::vector<std::string> TopK::_get_param_names() const {
    if (has_params() && !get_params().empty()) return {"k"};
    return {};
}

// A missing parameter, a null record or an empty array gives no value instead of an error, which
// lets callers word their own. Elements after the first are ignored.
std::optional<std::int64_t> TopK::k() const {
    if (!has_params() || get_params().empty() || !get_params()[0] || !get_params()[0]->contains("values"))
        return std::nullopt;
    const NdArrayPtr& a = get_params()[0]->at("values").as_array();
    if (!a || a->size() < 1) return std::nullopt;
    return a->get_int(0);
}

void TopK::absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>& input_values) {
    // A k that is already stored wins over input 1, which also makes a second call harmless.
    if (has_params() && !get_params().empty()) return;
    if (!input_values || input_values->size() < 2 || !(*input_values)[1])
        throw NotImplementedError(fmt::format("TopK {}: k computed by the model (only a constant k is supported)",
                                              get_name()));
    const NdArray& given = *(*input_values)[1];
    NdArray k = given.astype(DType::Int32);
    // A scalar k becomes a one-element array, because its weight shape below carries a single axis
    // label and needs one dimension to match.
    if (k.ndim() == 0) k = k.reshape({1});
    set_format("k", int32_format());
    auto record = std::make_shared<ValueMap>();
    record->insert_or_assign("values", Value(std::make_shared<NdArray>(k)));
    set_params(ParamList{record});
    get_weight_shapes(Implementation::DL)
        .insert_or_assign("k", std::make_shared<AIShape>(ShapeValues(k.shape().begin(), k.shape().end()),
                                                         ShapeMap{AIShapeMap::CH}));
}

AILayer::ComputedShapes TopK::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                             const std::optional<ValueArrays>&) {
    if (input_shapes.empty() || !input_shapes.front())
        throw AssertionError(fmt::format("TopK {} has no input shape", get_name()));
    const AIShape& in = *input_shapes.front();
    // A layer without a graph is treated as not channel-first.
    const AIGraph* graph = get_graph();
    const AIShape c_in = in.add_batch_one(graph ? !graph->get_channel_first() : true).to_c_channel_last();
    std::int64_t p = -1;
    // For TOPK_V2 the position stays -1, the last axis, even if an orig_axis attribute is present;
    // other types fall back to -1 when it is absent.
    if (get_original_layer_type().value_or("") != "TOPK_V2") p = get_attribute("orig_axis", Value(std::int64_t{-1})).as_int();
    AIShapeMap axis = axis_at_position(*this, "TopK", p, in);
    // Along a batch above one: the data axis the batch-of-one rewrite makes of it, which holds the
    // samples (the output's batch, k of them, becomes that axis too).
    if (axis == AIShapeMap::BATCH && in.get_value(AIShapeMap::BATCH) > 1)
        if (const auto label = old_batch_axis(in)) axis = *label;
    set_attribute("ir_axis", axis_value(axis));
    // The label names the same data axis in every view; the C layout places it by the label.
    if (!c_in.has_axis(axis))
        throw AssertionError(fmt::format("TopK {}: axis {} is not in its C input {}", get_name(),
                                         axis_value(axis).str(), to_string(c_in)));
    set_attribute("c_axis", axis_value(axis));
    const std::optional<std::int64_t> kk = k();
    if (!kk)
        throw NotImplementedError(fmt::format("TopK {}: k computed by the model (only a constant k is supported)",
                                              get_name()));
    // The relabelled batch axis may be absent from the input's own labels, and its size is then
    // the batch's. k may equal the size: on an axis of 5, k = 5 passes, while 0 and 6 throw.
    const std::int64_t size = in.has_axis(axis) ? in.get_value(axis) : in.get_value(AIShapeMap::BATCH);
    if (*kk < 1 || *kk > size)
        throw InvalidModelError(fmt::format("TopK {}: k = {} is outside 1 .. {}, the size of its axis {}", get_name(),
                                            *kk, size, axis_value(axis).str()));
    // Goes back to a label the input does have, so that the loop below finds an axis to replace:
    // sizes (1, 10) with k = 3 on the second axis give (1, 3).
    const AIShapeMap model_axis = in.has_axis(axis) ? axis : AIShapeMap::BATCH;
    ShapeValues values;
    for (AIShapeMap a : in.get_shape_map()) values.push_back(a == model_axis ? *kk : in.get_value(a));
    ComputedShapes out;
    out.input_shapes = input_shapes;
    // Two separate shape objects, so a change to one output's shape does not reach the other.
    out.output_shapes = {std::make_shared<AIShape>(values, in.get_shape_map()),
                         std::make_shared<AIShape>(values, in.get_shape_map())};
    return out;
}

AIFormatMap TopK::compute_formats(AIGraph& graph, bool) {
    AIFormatMap formats = AILayer::compute_formats(graph);
    // Has to follow the base computation, as it replaces any out_1 format set there.
    formats.insert_or_assign("out_1", int32_format());
    return formats;
}

}  // namespace corvane
