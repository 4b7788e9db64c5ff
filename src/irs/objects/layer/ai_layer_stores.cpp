// Merging a neighbour layer's formats into a layer, and replacing a layer by a custom one.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace {

// Formats a shape like a Python tuple: {2, 3} gives "(2, 3)", a single {3} gives "(3,)" with its
// trailing comma, and an empty shape gives "()".
std::string ai_layer_stores_shape_text(const NdShape& shape) {
    std::string out = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    if (shape.size() == 1) out += ",";
    return out + ")";
}

// Used for the error text of an unsupported alpha format; a null format prints as None.
std::string formats_text(const AIFormatMap& formats) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : formats) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("'{}': {}", k, v ? v->str() : std::string("None"));
    }
    return out + "}";
}

}  // namespace

// Refuses `node_y` if its type is among this layer's merged types, or if either layer has more or
// fewer than one output. Otherwise the "out_0" formats decide: the same format type, or both
// quantized integers. Both formats must be set, as they are dereferenced.
bool AILayer::mergeable_layers(const AILayer& node_y) const {
    const auto merged = get_merged_types();
    if (std::find(merged.begin(), merged.end(), node_y.get_type()) != merged.end()) return false;
    if (get_output_tensors_number() != 1) return false;
    if (node_y.get_output_tensors_number() != 1) return false;
    const AIFormatPtr& mine = get_format("out_0");
    const AIFormatPtr& theirs = node_y.get_format("out_0");
    if (mine->get_format_type() == theirs->get_format_type()) return true;
    return mine->is_quantized_integer() && theirs->is_quantized_integer();
}

// Carries formats across a merge. With `is_after`, `node_y` follows this layer, so its parameter
// and output formats are taken over and the vanishing tensor is this layer's old output. Otherwise
// the vanishing tensor is `node_y`'s output and this layer keeps its own formats.
void AILayer::update_formats(AILayer& node_y, bool is_after) {
    AIFormatPtr fmt_v, c_fmt;
    if (is_after) {
        // Must be read before "out_0" is overwritten below, or the vanishing tensor's format would
        // be lost.
        fmt_v = get_format("out_0");
        if (has_format("c_out_0")) c_fmt = get_format("c_out_0");
        for (const auto& param_name : node_y.get_param_names()) {
            set_format(param_name, node_y.get_format(param_name));
            const std::string c_param_name = "c_" + param_name;
            if (!node_y.has_format(c_param_name)) continue;
            // Has to run before the copy on the next statement, because it may replace `node_y`'s
            // "c_alpha" format, and that new format is the one to take over.
            if (c_param_name == "c_alpha" && get_quant_scheme("c_") == "conv2d_is8os8ws8")
                node_y._merge_alpha_to_c(fmt_v, c_fmt);
            set_format(c_param_name, node_y.get_format(c_param_name));
        }
        set_format("out_0", node_y.get_format("out_0"));
        if (node_y.has_format("c_out_0")) set_format("c_out_0", node_y.get_format("c_out_0"));
    } else {
        fmt_v = node_y.get_format("out_0");
        if (node_y.has_format("c_out_0")) c_fmt = node_y.get_format("c_out_0");
    }
    // Both layers record the vanishing tensor's format, since after the merge no output format
    // stands for it.
    node_y.add_opt_format(fmt_v);
    add_opt_format(fmt_v);
    if (c_fmt) {
        node_y.add_opt_format(c_fmt);
        add_opt_format(c_fmt);
    }
}

// The generated-code format and codes of this (merged) layer's "alpha" parameter for an
// 8-bit convolution that absorbs it; `fmt_v`/`c_fmt` are the vanishing tensor's formats.
void AILayer::_merge_alpha_to_c(const AIFormatPtr& fmt_v, const AIFormatPtr& c_fmt) {
    const auto names = get_param_names();
    const auto it = std::find(names.begin(), names.end(), "alpha");
    ai_assert(it != names.end(), fmt::format("{} has no alpha parameter", get_name()));
    // Parameter names and parameter records run in parallel, so the position of "alpha" in the
    // names selects its record.
    const std::size_t param_index = static_cast<std::size_t>(it - names.begin());
    const ParamList& params = get_params();
    ai_assert(param_index < params.size(), fmt::format("{} has no record for alpha", get_name()));
    // A reference into the stored parameters: writing "values" below changes the layer's own
    // alpha.
    ValueMap& record = *params[param_index];
    const Value& v = record.at("values");
    ai_assert(v.is_array() && v.as_array(), fmt::format("alpha of {} is not an array", get_name()));
    const NdArray values = *v.as_array();

    const AIFormatPtr& alpha_fmt = get_format("alpha");
    // A float alpha gets an integer format derived from its values. An 8-bit quantized alpha keeps
    // the "c_alpha" it has, and any other format is refused.
    if (alpha_fmt->is_float()) {
        set_format("c_alpha", std::make_shared<AIFormat>(quantization::int_format_find_params(values)));
    } else if (!alpha_fmt->is_quantized_integer(8)) {
        throw NotImplementedError(fmt::format("{} with formats {} not supported",
                                              get_original_layer_type().value_or("None"),
                                              formats_text(get_formats())));
    }

    // Codes are computed only if the vanishing tensor was float, or was quantized while the alpha
    // values are still Float32, and only if its generated-code format is a quantized integer.
    // Otherwise the values stay as they are, though "c_alpha" may already have been set above.
    const bool source_ok = fmt_v->is_float() || (fmt_v->is_quantized_integer(AIBitSizes::any()) &&
                                                 values.dtype() == DType::Float32);
    if (!source_ok || !c_fmt || !c_fmt->is_quantized_integer(AIBitSizes::any())) return;

    const WeightShapes& ws = get_weight_shapes(Implementation::DL);
    ai_assert(ws.contains("alpha") && ws.at("alpha"), fmt::format("{} has no alpha shape", get_name()));
    const auto channel_position = ws.at("alpha")->index_of(AIShapeMap::CH);

    Logger* logger = get_logger();
    // Channels already lead, so the values can be quantized without any reordering.
    if (channel_position && *channel_position == 0) {
        record.insert_or_assign("values", Value(std::make_shared<NdArray>(
                                              quantization::q_quantize_weight(logger, values, *c_fmt))));
        return;
    }
    // `before` brings the last axis to the front, or the third one if the last has size 1, and
    // `after` is its exact inverse. A (1, 1, 8, 1) alpha becomes (8, 1, 1, 1) for quantizing and
    // then returns to (1, 1, 8, 1). The two must be changed together.
    std::vector<int> before, after;
    const NdShape& shape = values.shape();
    if (shape.size() == 4 && shape[3] == 1) {
        before = {2, 3, 0, 1};
        after = {2, 3, 0, 1};
    } else if (shape.size() == 4) {
        before = {3, 2, 0, 1};
        after = {2, 3, 1, 0};
    } else if (shape.size() == 3) {
        before = {2, 0, 1};
        // Inverse of {2, 0, 1}: (a, b, c) goes to (c, a, b) and back.
        after = {1, 2, 0};
    } else if (shape.size() != 1) {
        // A one-dimensional alpha needs no reordering and leaves both lists empty; the remaining
        // ranks are refused.
        throw AssertionError(fmt::format("Unexpected shape {}", ai_layer_stores_shape_text(shape)));
    }
    NdArray q = quantization::q_quantize_weight(logger, before.empty() ? values : values.transpose(before), *c_fmt);
    if (!after.empty()) q = q.transpose(after);
    record.insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(q))));
}

// Builds a custom layer that takes over this layer's name, ids, parameters, formats and shapes,
// attaches `custom_graph` to it and puts it in this layer's place in the graph.
AILayerPtr AILayer::replace_this_layer(AIGraph& graph, AILayerType new_layer_type,
                                       const ValueMapPtr& custom_graph, AILayerFactory* ailayerfactory) {
    ai_assert(ailayerfactory != nullptr, "replace_this_layer needs a layer factory");
    auto attributes = std::make_shared<ValueMap>();
    // The attribute that marks the layer as custom depends on its type: "operation" for an
    // element-wise layer, "nonlinearity" for the others.
    if (new_layer_type == AILayerType::ELTWISE)
        attributes->insert_or_assign("operation", Value("custom"));
    else
        attributes->insert_or_assign("nonlinearity", Value("custom"));

    AILayerDescription d;
    d.name = get_name();
    d.layer_type = new_layer_type;
    d.original_layer_type = get_original_layer_type();
    for (const auto& rec : get_params()) d.params.emplace_back(rec);
    d.original_id = get_original_id();
    d.attributes = std::move(attributes);
    d.formats = get_formats();
    // The fused layer still stands for the same model layers: reports keep naming them.
    d.corresponding_name = get_corresponding_name();
    d.shapes = get_all_shapes();

    AILayerPtr new_layer = ailayerfactory->create_layer(std::move(d));
    new_layer->set_subgraph(custom_graph);
    // Kept after all reads of this layer, since the graph may drop its reference to it here; only
    // `new_layer` is used afterwards.
    graph.replace_layer(this, new_layer);
    return new_layer;
}

}  // namespace corvane
