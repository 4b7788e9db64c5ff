// Layer shapes for the ONNX exporter, the shape-protocol defaults, the W axis, the output-side
// transpose rule and the base format computation.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "irs/base/option_reads.hpp"
#include "irs/objects/samples_axis.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// Returns the shape rewritten for the ONNX layout named by `onnx_ch_pos`. A null shape stays null,
// and any word other than "chfirst" or "chlast" hands back the same pointer, so the result can be
// shared with the caller's own shape.
AIShapePtr to_onnx_position(const AIShapePtr& shape, const std::string& onnx_ch_pos) {
    if (!shape) return shape;
    if (onnx_ch_pos == "chfirst") return std::make_shared<AIShape>(shape->to_onnx_channel_first());
    if (onnx_ch_pos == "chlast") return std::make_shared<AIShape>(shape->to_onnx_channel_last());
    return shape;
}

// Converts entry by entry and keeps order and length, so position i still stands for tensor i;
// null entries survive as null.
ShapeList to_onnx_positions(const ShapeList& shapes, const std::string& onnx_ch_pos) {
    ShapeList out;
    out.reserve(shapes.size());
    for (const auto& s : shapes) out.push_back(to_onnx_position(s, onnx_ch_pos));
    return out;
}

void ai_layer_shapes_log_debug(Logger* logger, const std::string& msg) {
    if (logger) logger->debug(msg);
}

}  // namespace

// ---------------------------------------------------------------- ONNX exporter shapes

void AILayer::compute_in_onnx_exporter_shape(AIGraph*, const std::string& onnx_ch_pos, bool apply_broadcast) {
    // Broadcasting gives each input the rank and axis names of output 0, so that the layout
    // conversion at the end sees inputs and output with the same axes.
    if (apply_broadcast) {
        const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
        // Output 0 must already be known: its axis map is the template for each input.
        if (outs.empty() || !outs[0])
            throw IndexError(fmt::format("{} has no output shape to broadcast its inputs to", get_name()));
        const ShapeMap out_map = outs[0]->get_shape_map();
        ShapeList broadcast;
        for (const auto& s : get_shapes(Direction::INPUT)) {
            ai_assert(s != nullptr, fmt::format("input shape of {} is not known yet", get_name()));
            ShapeValues values = s->get_values(s->get_shape_map());
            // Missing axes are added in front with size 1, as in NumPy broadcasting: against a
            // four-axis output, an input of {8} becomes {1, 1, 1, 8}.
            if (values.size() < out_map.size()) values.insert(values.begin(), out_map.size() - values.size(), 1);
            broadcast.push_back(std::make_shared<AIShape>(std::move(values), out_map));
        }
        set_shapes(std::move(broadcast), Direction::INPUT, Implementation::DL);
    }
    // Runs with or without the broadcast: the input shapes are converted to the requested layout
    // and stored as the DL shapes. An empty list is an error here, while a null entry passes
    // through unchanged.
    const ShapeList inputs = get_shapes(Direction::INPUT);
    if (inputs.empty()) throw AssertionError("Layer has no input shape");
    set_shapes(to_onnx_positions(inputs, onnx_ch_pos), Direction::INPUT, Implementation::DL);
}

void AILayer::compute_out_onnx_exporter_shape(AIGraph*, const std::string& onnx_ch_pos) {
    const ShapeList outputs = get_shapes(Direction::OUTPUT);
    set_shapes(to_onnx_positions(outputs, onnx_ch_pos), Direction::OUTPUT, Implementation::DL);
}

// A placeholder's weight shape comes from the dimensions of its constant, while other layers
// convert their stored "out_0" weight shape. Either way the result is stored under DL as a map
// holding just "out_0".
void AILayer::compute_weight_onnx_exporter_shape(AIGraph*, const std::string& onnx_ch_pos) {
    AIShapePtr shape;
    if (is_placeholder()) {
        const ParamList& params = get_params();
        if (params.empty()) throw IndexError(fmt::format("placeholder {} carries no constant", get_name()));
        const NdArrayPtr& values = params[0]->at("values").as_array();
        ai_assert(values != nullptr, fmt::format("constant of {} holds no array", get_name()));
        // Axis names are built from the rank alone. Any position word other than "chfirst" sets
        // the second argument to true, so the constant's dimensions are labelled, not reordered.
        const ShapeMap map = AIShape::build_shape_map(true, onnx_ch_pos != "chfirst",
                                                      static_cast<std::size_t>(values->ndim()));
        shape = std::make_shared<AIShape>(ShapeValues(values->shape().begin(), values->shape().end()), map);
    } else {
        const WeightShapes& weights = get_weight_shapes();
        if (!weights.contains("out_0")) throw KeyError("out_0");
        // A null "out_0" weight shape is not rejected; it is stored as null.
        shape = to_onnx_position(weights.at("out_0"), onnx_ch_pos);
    }
    WeightShapes stored;
    stored.insert_or_assign("out_0", std::move(shape));
    set_weight_shapes(std::move(stored), Implementation::DL);
}

// Runs the input step and then the output step with one layout word for both. Weight shapes are
// not computed here, inputs are not broadcast, and `layer_idx` is returned unchanged.
std::int64_t AILayer::compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory*,
                                                  OnnxChannelPositions& is_onnx_ch_last_layers,
                                                  std::int64_t layer_idx) {
    // The map must hold an entry for this layer's name, since its flag alone picks the layout.
    const std::string pos = is_onnx_ch_last_layers.at(get_name()) ? "chlast" : "chfirst";
    // A network input reads no tensor: only its output takes the export's layout.
    if (!is_input()) {
        ai_layer_shapes_log_debug(get_logger(), fmt::format("-->Computing onnx input shape for {}", get_name()));
        compute_in_onnx_exporter_shape(graph, pos, false);
        ai_layer_shapes_log_debug(get_logger(), "<--");
    }
    ai_layer_shapes_log_debug(get_logger(), fmt::format("-->Computing onnx output shape for {}", get_name()));
    compute_out_onnx_exporter_shape(graph, pos);
    ai_layer_shapes_log_debug(get_logger(), "<--");
    return layer_idx;
}

// ---------------------------------------------------------------- batch shift test

bool AILayer::_shapes_need_shift_batch(const ShapeList& shapes, bool all_same) {
    // Builds the list for the error message. It must cope with null entries, because it is called
    // exactly when one was found.
    auto text = [&] {
        std::vector<std::string> parts;
        for (const auto& s : shapes) parts.push_back(s ? s->str() : "None");
        return fmt::format("[{}]", fmt::join(parts, ", "));
    };
    // Nulls are rejected up front, so the loop below can dereference each shape.
    for (const auto& s : shapes)
        if (!s) throw AssertionError("Invalid shapes: " + text());
    std::vector<bool> flags;
    for (const auto& s : shapes) {
        // A shape without a batch axis has no batch to shift.
        if (!s->has_axis(AIShapeMap::BATCH)) {
            flags.push_back(false);
            continue;
        }
        const std::int64_t batch = s->get_value(AIShapeMap::BATCH);
        // A batch above one needs the shift, and so does a shape whose single value is the batch
        // itself: [4, 10] gives true, [1, 10] gives false, and a lone batch of [1] gives true.
        flags.push_back(batch > 1 || s->get_values().size() == 1);
    }
    // With `all_same`, each flag must equal the first one. An empty list is fine: `any_of` then
    // never calls the lambda, so `front()` is not evaluated, and the final result is false.
    if (all_same && std::any_of(flags.begin(), flags.end(), [&](bool f) { return f != flags.front(); })) {
        std::vector<std::string> parts;
        for (bool f : flags) parts.push_back(f ? "True" : "False");
        throw AssertionError(fmt::format("Un-expected shift batch configuration: [{}]", fmt::join(parts, ", ")));
    }
    return std::any_of(flags.begin(), flags.end(), [](bool f) { return f; });
}

// ---------------------------------------------------------------- W axis

void AILayer::_add_w_dimension_activations() {
    for (Direction d : {Direction::INPUT, Direction::OUTPUT}) {
        // Taken by reference, because the entries are replaced in the layer's own list.
        ShapeList& list = get_shapes(d, Implementation::DL);
        for (auto& s : list) {
            if (!s || s->has_axis(AIShapeMap::W)) continue;
            ShapeValues values;
            ShapeMap axes;
            for (std::size_t i = 0; i < s->get_shape_map().size(); ++i) {
                const AIShapeMap axis = s->get_shape_map()[i];
                axes.push_back(axis);
                values.push_back(s->get_values()[i]);
                // W is inserted right after H with size 1, which leaves the element count
                // unchanged: H=10, CH=4 becomes H=10, W=1, CH=4. A shape without H comes out with
                // the same axes as before.
                if (axis == AIShapeMap::H) {
                    axes.push_back(AIShapeMap::W);
                    values.push_back(1);
                }
            }
            // A new shape is built instead of editing the old one, so other holders of the old
            // pointer keep seeing the shape without W.
            s = std::make_shared<AIShape>(std::move(values), std::move(axes));
        }
    }
}

// ---------------------------------------------------------------- output transposes

bool AILayer::to_add_transpose_layer(int index) const {
    // The cast serves only to call `get_shapes`; the lists are read through const references.
    auto* self = const_cast<AILayer*>(this);
    // The port of this layer that feeds graph output `index`; port 0 when the graph does not
    // name this layer there (a layer asked outside the output walk).
    std::size_t port = 0;
    if (graph_) {
        const auto& outputs = graph_->get_output_layers();
        if (index >= 0 && static_cast<std::size_t>(index) < outputs.size() &&
            outputs[static_cast<std::size_t>(index)].first.get() == this)
            port = static_cast<std::size_t>(std::max(0, outputs[static_cast<std::size_t>(index)].second));
    }
    // Without a context the option is empty, which leaves the decision to the graph's record of
    // the model's own transposes further down.
    const std::string option = context_ ? option_word(*context_, "generate.outputs_ch_position") : std::string();
    const ShapeList& dl = self->get_shapes(Direction::OUTPUT, Implementation::DL);
    const ShapeList& c = self->get_shapes(Direction::OUTPUT, Implementation::C);
    if (port >= dl.size() || !dl[port] || port >= c.size() || !c[port])
        throw IndexError(fmt::format("{} has no output shape for its output {}", get_name(), port));
    const AIShape& model = *dl[port];
    const AIShape& cshape = *c[port];
    // No channel axis means there is nothing to move.
    if (!cshape.has_axis(AIShapeMap::CH)) return false;
    // The channel count is read as the last value, so this relies on the generated-code shape
    // keeping its channels last.
    const std::int64_t channels = cshape.get_values().back();
    // Counts the non-batch dimensions above 1. With at most one of them, channel-first and
    // channel-last order list the elements identically, so a transpose would change nothing.
    std::size_t significant = 0;
    for (const auto v : cshape.get_non_batch_values())
        if (v > 1) ++significant;
    ShapeMap axes = model.get_shape_map();
    if (!axes.empty() && axes.front() == AIShapeMap::BATCH) axes.erase(axes.begin());
    // An element-wise layer may hold all its axes as one flat row: the model's own axes (but a
    // batch above one kept in front, which stays there in both orders) tell whether the channels
    // move.
    const std::optional<AIShapeMap> samples = graph_ ? edge_samples_axis(*graph_, *this, static_cast<int>(port))
                                                     : samples_axis(*this, static_cast<int>(port));
    std::size_t model_significant = 0;
    for (std::size_t k = 0; k < axes.size(); ++k)
        if (model.get_value(axes[k]) > 1 && !(k == 0 && samples == axes[k])) ++model_significant;
    // The larger count wins. A C shape flattened to 1, 1, 24 counts one dimension, but model axes
    // of 2, 3, 4 count three, so the layer is still considered.
    significant = std::max(significant, model_significant);
    // Moving an axis of size 1 leaves the order of the elements as it was.
    if (channels == 1) return false;
    if (significant <= 1) return false;
    // A height, or a width the layer holds beside the channels (width_beside_channels). A TFLite
    // graph's tensors are all channel last, so each width is: its [N, W, C] (a reduction over H, say)
    // moves its channels in front as any of its outputs does.
    const bool channel_last_model = context_ && context_->net_type == "tflite" && !(graph_ && graph_->get_channel_first());
    if (std::find(axes.begin(), axes.end(), AIShapeMap::H) == axes.end() &&
        !((width_beside_channels() || channel_last_model) && std::find(axes.begin(), axes.end(), AIShapeMap::W) != axes.end()))
        return false;
    // An explicit option settles the question without looking at the graph's original transposes.
    // The model's layout only decides whether a log line is written: "chfirst" answers true and
    // "chlast" false regardless, and any other non-empty word answers true.
    if (!option.empty()) {
        if (option == "chfirst") {
            if (model.is_channel_first() && get_logger())
                get_logger()->info(fmt::format("{} shape is already on channel first, no change needed", str()));
            return true;
        }
        if (option == "chlast") {
            if (model.is_channel_last() && get_logger())
                get_logger()->info(fmt::format("{} shape is already on channel last, no change needed", str()));
            return false;
        }
        return true;
    }
    // From here on the answer depends on the graph, so a layer outside any graph cannot be
    // handled.
    ai_assert(graph_ != nullptr, fmt::format("{} is in no graph", get_name()));
    const auto& transposed = graph_->get_original_transpose_outputs();
    // The record is indexed by graph output, not by the layer's port, so an `index` that was
    // tolerated for the port lookup above is an error here.
    if (index < 0 || static_cast<std::size_t>(index) >= transposed.size())
        throw IndexError(fmt::format("graph output {} has no original-transpose entry", index));
    bool t = transposed[static_cast<std::size_t>(index)];
    // The model's own transpose of another model output stays in the graph (the two outputs are
    // never merged): its code keeps the channels last, as any channel-first output's does.
    if (t && get_attribute("original_transpose_output", Value(false)).truthy() && graph_->contains(this) &&
        graph_->removal_merges_outputs(this))
        t = false;
    // `axes` cannot be empty here, as H or W was found in it above. A channel-first model output
    // gets the transpose unless its own was recorded (t true); any other gets it only if one was
    // recorded and the graph is not channel first.
    if (axes.front() == AIShapeMap::CH) return !t;
    return t && !graph_->get_channel_first();
}

// ---------------------------------------------------------------- formats

AIFormatMap AILayer::compute_formats(AIGraph& graph, bool skip_out_formats) {
    // Works on a copy and returns it; the formats stored in the layer are not changed here.
    AIFormatMap copy = get_formats();
    std::vector<AIFormatPtr> inputs;
    for (const auto& producer : graph.get_predecessor_layers(this)) {
        for (const auto& [out_idx, in_idx] : graph.get_edge_order(producer.get(), this)) {
            const std::string key = fmt::format("in_{}", in_idx);
            // A format already set on the input wins over the producer's output format.
            AIFormatPtr f = copy.contains(key) ? copy.at(key) : producer->get_format(fmt::format("out_{}", out_idx));
            // `inputs` follows the order of predecessors and edges, not the input index. The push
            // must come before the move on the next line, which empties `f`.
            inputs.push_back(f);
            copy.insert_or_assign(key, std::move(f));
        }
    }
    bool missing = false;
    for (int i = 0; i < get_output_tensors_number(); ++i)
        if (!copy.contains(fmt::format("out_{}", i))) {
            missing = true;
            break;
        }
    if (inputs.empty()) {
        // A source layer whose outputs are all set has nothing to derive.
        if (!missing || skip_out_formats) return copy;
        throw AssertionError(fmt::format("{} has no input to take its output formats from", get_name()));
    }
    // Outputs take the inputs' common format when all are equal, by pointer or by value. One
    // difference, such as an integer format beside a float one, makes the target the default
    // float32.
    if (missing && !skip_out_formats) {
        AIFormatPtr target = inputs.front();
        for (std::size_t i = 1; i < inputs.size(); ++i) {
            const bool equal = inputs[i] == target || (inputs[i] && target && *inputs[i] == *target);
            if (!equal) {
                target = AIFormat::get_default_float32();
                break;
            }
        }
        // One missing output is enough to rewrite all of them, including those that already had a
        // format.
        for (int i = 0; i < get_output_tensors_number(); ++i) copy.insert_or_assign(fmt::format("out_{}", i), target);
    }
    return copy;
}

}  // namespace corvane
