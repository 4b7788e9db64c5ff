// The dense layer in an ONNX export: a plain two-axis matrix product between the layout layers
// it needs, written as one ONNX Gemm node with float32 weights and bias.
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/bases/onnx_layout_layers.hpp"
#include "irs/objects/layers/dense/dense.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

void dense_onnx_debug(const AILayer& layer, const std::string& text) {
    if (Logger* l = layer.get_logger()) l->debug(text);
}

// Throws on an empty list as well as on a null first entry, so callers can dereference the result
// without a test of their own.
const AIShapePtr& dense_onnx_first_shape(const AILayer& layer, Direction direction) {
    const ShapeList& s = layer.get_shapes(direction);
    if (s.empty() || !s.front())
        throw IndexError(fmt::format("{} has no {} shape", layer.get_name(),
                                     direction == Direction::INPUT ? "input" : "output"));
    return s.front();
}

// Sizes {4, 5} give 20. An empty list gives 1, which is why rows_of tests for that case first and
// takes the height instead.
std::int64_t dense_onnx_product(const ShapeValues& v) {
    std::int64_t p = 1;
    for (std::int64_t x : v) p *= x;
    return p;
}

// The row count of a shape flattened to two axes: the product of its spatial sizes (a height of
// one is no row count where the width is above it: a pooled (1, 2, C)), its height without them.
std::int64_t rows_of(const AIShape& s, const ShapeValues& space) {
    return space.empty() ? s.get_value(AIShapeMap::H) : dense_onnx_product(space);
}

}  // namespace

// Works in stages: settle the axis names, decide which layout layers are needed, check what can be
// refused, cut the layer's shapes to two axes, insert the layout layers, then rewrite weights and
// bias. The decisions rest on the original shapes, so they have to be made before the shapes are
// replaced.
std::int64_t Dense::compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory* nuboveth,
                                                OnnxChannelPositions& is_onnx_ch_last_layers, std::int64_t layer_idx) {
    ai_assert(graph != nullptr, fmt::format("{}: the ONNX shape mapping needs the graph", get_name()));
    dense_onnx_debug(*this, fmt::format("-->Computing onnx shape for dense {}", get_name()));
    // These are held as shared pointers of their own because set_shapes further down replaces the
    // layer's shapes, while the original output shape is still needed as the target of the final
    // reshape.
    AIShapePtr dense_in_shape = dense_onnx_first_shape(*this, Direction::INPUT);
    AIShapePtr dense_out_shape = dense_onnx_first_shape(*this, Direction::OUTPUT);
    const ShapeValues in_space_values = dense_in_shape->get_space_values();
    const ShapeValues out_space_values = dense_out_shape->get_space_values();
    const auto predecessors = graph->get_predecessor_layers(this);
    if (predecessors.empty()) throw IndexError(fmt::format("Dense {} has no predecessor", get_name()));
    const AIShapePtr predecessor_out_shape = dense_onnx_first_shape(*predecessors.front(), Direction::OUTPUT);

    // A channel-first producer whose sizes this layer reads under channel-last names: relabel.
    // Not where the producer's shape is this input laid out channel first (a square (T, C) of a
    // Conv1D in a part exported channel first): there the export moved the data, not the names,
    // and the sizes alone would read the held (C, T) as rows of channels.
    if (*dense_in_shape != *predecessor_out_shape &&
        dense_in_shape->get_values() == predecessor_out_shape->get_values() && predecessor_out_shape->size() > 2 &&
        predecessor_out_shape->is_channel_first() && dense_in_shape->size() > 2 && dense_in_shape->is_channel_last() &&
        dense_in_shape->to_onnx_channel_first() != *predecessor_out_shape) {
        // The sizes stay in their positions and only the axis names change, so no data movement is
        // implied. Input and output are relabelled together to keep the layer consistent.
        auto relabel = [](const AIShape& s) {
            return std::make_shared<AIShape>(s.get_values(s.get_shape_map()),
                                             AIShape::build_shape_map(true, false, s.get_shape_map().size()));
        };
        dense_in_shape = relabel(*dense_in_shape);
        set_shapes(ShapeList{dense_in_shape}, Direction::INPUT);
        dense_out_shape = relabel(*dense_out_shape);
        set_shapes(ShapeList{dense_out_shape}, Direction::OUTPUT);
    }

    const bool ch_last = is_onnx_ch_last_layers.at(get_name());
    const std::string onnx_ch_pos = ch_last ? "chlast" : "chfirst";
    // The product works on two axes, so a side with any other number of axes needs a reshape.
    const bool add_reshape_before_dense = dense_in_shape->size() != 2;
    // A transpose is needed only when channel-last data sits in a channel-first part and some
    // spatial size exceeds one. For (1, 1, 32) and (32, 1, 1) the values lie in the same order, so
    // the reshape alone is enough.
    const bool add_transpose_before_dense = dense_in_shape->size() > 2 && count_greater_than_one(in_space_values) > 0 &&
                                            dense_in_shape->is_channel_last() && onnx_ch_pos == "chfirst";
    const bool add_transpose_after_dense = dense_out_shape->size() > 2 &&
                                           count_greater_than_one(out_space_values) > 0 &&
                                           dense_out_shape->is_channel_last() && onnx_ch_pos == "chfirst";
    const bool add_reshape_after_dense = dense_out_shape->size() != 2;

    // Everything that can refuse is worked out before the first change.
    std::optional<AIShape> reshape_before_target;
    if (add_reshape_before_dense) {
        // A single axis offers no separate row and channel sizes, so it is refused here while the
        // graph is still untouched.
        if (dense_in_shape->size() < 2) throw NotImplementedError("unexpected len shape for layer: " + get_name());
        const std::int64_t channel = dense_in_shape->get_value(AIShapeMap::CH);
        std::int64_t value = 0;
        // The row count comes from the spatial axes when there is a height, otherwise from the
        // CH_IN axis; a shape with neither cannot be flattened.
        if (dense_in_shape->has_axis(AIShapeMap::H)) value = rows_of(*dense_in_shape, in_space_values);
        else if (dense_in_shape->has_axis(AIShapeMap::CH_IN)) value = dense_in_shape->get_value(AIShapeMap::CH_IN);
        else throw NotImplementedError("unexpected value for layer: " + get_name());
        // With 6 rows and 32 channels the target is {32, 6} in a channel-first part and {6, 32} in
        // a channel-last one. A single row gives {1, 32} in both cases.
        if (value != 1 && onnx_ch_pos == "chfirst")
            reshape_before_target = AIShape({channel, value}, {AIShapeMap::CH, AIShapeMap::H});
        else
            reshape_before_target = AIShape({value, channel}, {AIShapeMap::H, AIShapeMap::CH});
    }
    const WeightShapes& weight_shapes = get_weight_shapes(Implementation::DL);
    if (!weight_shapes.contains("weights") || !weight_shapes.at("weights"))
        throw KeyError(fmt::format("weights not found in the weight shapes of {}", get_name()));
    const AIShapePtr weight_shape = weight_shapes.at("weights");
    const bool use_bias = get_attribute("use_bias").truthy();
    // Index 0 holds the weights and index 1 the bias. Both are checked now because the rewrite at
    // the end indexes them after the graph has changed.
    const ParamList& params = get_params();
    if (params.empty() || (use_bias && params.size() < 2))
        throw IndexError(fmt::format("Dense {} lacks its {} record", get_name(), params.empty() ? "weights" : "bias"));

    dense_onnx_debug(*this, fmt::format("-->Set the onnx shape for input and output Dense layer {}", get_name()));
    // A channel-last input with spatial sizes 4 and 5 and 32 channels becomes {20, 32}. If both
    // sides have more than two axes and are channel first, the pair is {32, 20} instead, still
    // under the names BATCH and CH.
    if (dense_in_shape->size() > 2 || dense_out_shape->size() > 2) {
        const ShapeMap bc{AIShapeMap::BATCH, AIShapeMap::CH};
        const bool both_first = dense_in_shape->size() > 2 && dense_out_shape->size() > 2 &&
                                dense_in_shape->is_channel_first() && dense_out_shape->is_channel_first();
        // A side of two axes already is rows by channels: it keeps its sizes.
        auto two_axis = [&](const AIShape& s, const ShapeValues& space) {
            if (s.size() <= 2) return s.get_values();
            const std::int64_t rows = rows_of(s, space);
            const std::int64_t ch = s.get_value(AIShapeMap::CH);
            return both_first ? ShapeValues{ch, rows} : ShapeValues{rows, ch};
        };
        const ShapeValues in_values = two_axis(*dense_in_shape, in_space_values);
        const ShapeValues out_values = two_axis(*dense_out_shape, out_space_values);
        set_shapes(ShapeList{std::make_shared<AIShape>(in_values, bc)}, Direction::INPUT);
        set_shapes(ShapeList{std::make_shared<AIShape>(out_values, bc)}, Direction::OUTPUT);
    }
    dense_onnx_debug(*this, "<--");

    OnnxLayoutInserter inserter(*this, *graph, nuboveth, is_onnx_ch_last_layers, layer_idx);
    // The inserter's calls after this layer take an owning layer pointer, which the graph supplies
    // for the raw this.
    const AILayerPtr self = graph->get_layer_ptr(this);
    if (add_reshape_before_dense)
        inserter.reshape_before("reshape_before_dense_", graph->get_predecessor_layers(this).front(),
                                *reshape_before_target, "in_0");
    // Predecessors are looked up again because a reshape inserted just above now stands between
    // this layer and its former producer. The permutation has to match the rank of that new
    // source.
    if (add_transpose_before_dense) {
        const AILayerPtr source = graph->get_predecessor_layers(this).front();
        inserter.transpose_before("transpose_before_dense_", source,
                                  onnx_perm_to_channel_first(dense_onnx_first_shape(*source, Direction::OUTPUT)->size(), get_name()),
                                  "in_0");
    }
    // Tracks the end of the chain, so that the closing reshape follows the transpose if there is
    // one and the dense layer itself if not.
    AILayerPtr last = self;
    // This case implies an output of more than two axes, which has been cut to two above, so the
    // permutation is built for rank 2.
    if (add_transpose_after_dense)
        last = inserter.transpose_after("transpose_after_dense_", self,
                                        onnx_perm_to_channel_last(dense_onnx_first_shape(*this, Direction::OUTPUT)->size(), get_name()));
    if (add_reshape_after_dense) {
        // The target comes from the saved output shape, since the layer's own now has two axes. It
        // restores the full set of axes in the channel order of this part of the graph.
        const AIShape target = onnx_ch_pos == "chfirst" ? dense_out_shape->to_onnx_channel_first()
                                                        : dense_out_shape->to_onnx_channel_last();
        inserter.reshape_after("reshape_after_dense_", last, target);
    }

    // The weights in the exported layout, (CH_IN, CH): input times weights.
    dense_onnx_debug(*this, "-->Get the onnx shape for weights and bias");
    // The new shapes and records are completed before either is stored, because they are built
    // from the ones they replace.
    WeightShapes exported;
    exported.insert_or_assign("weights", std::make_shared<AIShape>(weight_shape->to_onnx_channel_last()));
    if (use_bias && weight_shapes.contains("bias")) exported.insert_or_assign("bias", weight_shapes.at("bias"));
    NdArrayPtr weights_values = params[0]->at("values").as_array();
    ai_assert(weights_values != nullptr, fmt::format("the weights of {} hold no array", get_name()));
    // An array whose axes are not already named (CH_IN, CH) is transposed: a kernel held as (10,
    // 64) for 64 inputs and 10 units becomes (64, 10), matching the shape recorded above.
    if (weight_shape->get_shape_map() != ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH})
        weights_values = std::make_shared<NdArray>(weights_values->transpose());
    ParamList records;
    auto weights_record = std::make_shared<ValueMap>();
    weights_record->insert_or_assign("values", Value(weights_values));
    records.push_back(std::move(weights_record));
    if (use_bias) {
        // Like the weights record, this is a fresh map that carries over only "values"; other
        // entries of the old record do not survive.
        auto bias_record = std::make_shared<ValueMap>();
        bias_record->insert_or_assign("values", params[1]->at("values"));
        records.push_back(std::move(bias_record));
    }
    // Shapes and arrays are replaced one after the other so that both describe the same axis order
    // once the method returns.
    set_weight_shapes(std::move(exported), Implementation::DL);
    set_params(std::move(records));
    dense_onnx_debug(*this, "<--");
    dense_onnx_debug(*this, "<--");
    return layer_idx;
}

// Builds one Gemm node with its initializers and output. The caller passes the data input names in
// tensors, and the method appends the initializer names to that same list, so the caller sees it
// grow.
OnnxTensorNode Dense::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                           const std::vector<AILayerPtr>&, bool, bool) {
    // The type is only checked here; the node's output is declared as FLOAT for the integer types
    // too.
    const std::string type = get_format("out_0")->get_numpy_format();
    if (type != "int8" && type != "uint8" && type != "int16" && type != "float32")
        throw AssertionError(fmt::format("Unexpected layer data type: {}", type));
    // A Gemm node adds a bias only: scale/offset and threshold parameters have no place in it.
    for (const char* flag : {"use_scale_offset", "use_threshold"})
        if (get_attribute(flag, Value(false)).truthy())
            throw NotImplementedError(fmt::format("ONNX export of Dense {}: its {} parameters have no Gemm counterpart",
                                                  get_name(), std::string(flag).substr(4)));
    const std::string base = fmt::format("{}_{}", std::get<2>(has_onnx_corresponding_layer()), index);
    const bool use_bias = get_attribute("use_bias").truthy();

    const WeightShapes& weight_shapes = get_weight_shapes(Implementation::DL);
    if (!weight_shapes.contains("weights") || !weight_shapes.at("weights")) throw KeyError("weights");
    const bool ch_in_first = weight_shapes.at("weights")->get_shape_map() == ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH};
    OnnxTensorNode out;
    // Values pass through their own format on the way out, so quantised weights are written as
    // real numbers and the node needs no scale or zero point.
    out.initializers.push_back(
        onnx_float_tensor(base + "_weights", dequantized_param_values(*this, 0, *get_format("weights"), ch_in_first)));
    if (use_bias)
        out.initializers.push_back(
            onnx_float_tensor(base + "_bias", dequantized_param_values(*this, 1, *get_format("bias"), false)));
    const AIShapePtr& output = dense_onnx_first_shape(*this, Direction::OUTPUT);
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, output->get_values()));
    // Gemm reads its inputs by position as A, B and C. Appending weights and then bias after the
    // data input gives A times B plus C, so this loop has to run before the node is created and
    // the initializer order matters.
    for (const onnx::TensorProto& t : out.initializers) tensors.push_back(t.name());
    out.nodes.push_back(onnx_node("Gemm", tensors, {base + "_out_0"}, base));
    return out;
}

}  // namespace corvane
