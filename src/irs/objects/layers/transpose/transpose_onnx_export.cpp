// The transpose in an ONNX export: one Transpose node. Its permutation comes from the layer's
// axis mapping (output axis <- input axis) read against the exported layouts of its input and
// output; a transpose without that mapping (a layout transpose the export inserted) gives its
// positional permutation as it stands.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layers/lstm/lstm.hpp"
#include "irs/objects/layers/rnn/rnn_layers.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

// Whether the sizes above one of `in` are pairwise distinct and are those of `out` in the same
// order: each such axis is then told by its size, and none moves past another.
bool keeps_order_of_distinct_sizes(const ShapeValues& in, const ShapeValues& out) {
    auto above_one = [](const ShapeValues& v) {
        ShapeValues r;
        std::copy_if(v.begin(), v.end(), std::back_inserter(r), [](std::int64_t d) { return d != 1; });
        return r;
    };
    ShapeValues a = above_one(in);
    if (a != above_one(out)) return false;
    std::sort(a.begin(), a.end());
    return std::adjacent_find(a.begin(), a.end()) == a.end();
}

}  // namespace

OnnxTensorNode Transpose::get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                               const std::vector<AILayerPtr>&, bool, bool) {
    if (tensors.size() != 1)
        throw AssertionError(fmt::format("ONNX export of {}: one input expected, not {}", get_name(), tensors.size()));
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.empty() || !ins.front() || outs.empty() || !outs.front())
        throw IndexError(fmt::format("{} has no input or output shape", get_name()));
    // A side the shape mapping gave the samples of a batch above one as its batch (the model's own
    // (N, C, ...)) has them where the axis mapping names the code's samples axis.
    auto samples_named = [this](ShapeMap map, const char* key) {
        const Value label = get_attribute(key, Value());
        if (label.is_string() && !map.empty() && map.front() == AIShapeMap::BATCH) map.front() = value_axis(label);
        return map;
    };
    const ShapeMap in_map = samples_named(ins.front()->get_shape_map(), "onnx_samples_in");
    const ShapeMap out_map = samples_named(outs.front()->get_shape_map(), "onnx_samples_out");
    std::vector<std::int64_t> perm;
    const Value ir = get_attribute("ir_remapping", Value());
    // A transpose whose input carries its batch after another axis (a recurrent layer's
    // sequence) or whose shape map is transposed positionally has its output values laid out
    // by the positional permutation: the names do not say which input axis each one reads.
    const bool displaced_batch = std::find(in_map.begin(), in_map.end(), AIShapeMap::BATCH) != in_map.end() &&
                                 in_map.front() != AIShapeMap::BATCH;
    const Value dl_perm = get_attribute("dl_remapping", Value());
    // An ONNX model's own transpose of its NHWC input to channels first carries the axis names
    // with the data: when the export lays its input out channel first already (a layout
    // transpose of the export sits before it), each output axis reads the input axis of the same
    // name, of the same size. In a graph the code keeps in the model's own order (no convolution
    // or pool) the names stay and the data move: the mapping below tells how.
    // So too a model's own transpose of a channel-first tensor to its NHWC output that another
    // output or layer reads as well (the transpose stays a layer): its names travel as the
    // code's view has them, and the mapping, still the model's positions, would move the data.
    const bool model_input_layout = get_original_layer_type() == std::optional<std::string>("Transpose") &&
                                    (get_attribute("original_transpose_input", Value(false)).truthy() ||
                                     get_attribute("original_transpose_output", Value(false)).truthy()) &&
                                    names_travel();
    bool by_name = model_input_layout && std::is_permutation(in_map.begin(), in_map.end(), out_map.begin(), out_map.end());
    for (AIShapeMap axis : out_map)
        by_name = by_name && ins.front()->get_value(axis) == outs.front()->get_value(axis);
    if (by_name) {
        for (AIShapeMap axis : out_map)
            perm.push_back(std::find(in_map.begin(), in_map.end(), axis) - in_map.begin());
    } else if ((get_attribute("transpose_shape_map", Value(false)).truthy() || displaced_batch) && dl_perm.is_list()) {
        for (const Value& v : dl_perm.as_list()) perm.push_back(v.as_int());
    } else if (!ir.is_none() && ir.truthy()) {
        const AxisMapping mapping = axis_mapping_of(ir);
        for (AIShapeMap axis : out_map) {
            const auto source = mapping_at(mapping, axis);
            const AIShapeMap from = source ? *source : axis;
            const auto p = std::find(in_map.begin(), in_map.end(), from);
            if (p == in_map.end())
                throw NotImplementedError(fmt::format("ONNX export of Transpose {}: output axis {} reads {}, which its "
                                                      "input {} lacks",
                                                      get_name(), to_string(axis), to_string(from),
                                                      ins.front()->str()));
            perm.push_back(p - in_map.begin());
        }
    } else {
        const Value dl = get_attribute("dl_remapping", Value());
        if (!dl.is_list())
            throw NotImplementedError(fmt::format("ONNX export of Transpose {}: no permutation", get_name()));
        for (const Value& v : dl.as_list()) perm.push_back(v.as_int());
    }
    const std::string base = fmt::format("{}_{}", std::get<2>(has_onnx_corresponding_layer()), index);
    // Input and output of different ranks (the code's axis of one dropped or added around the move)
    // have no ONNX permutation. Where the axes of more than one element have sizes of their own and
    // keep their order, every value keeps its place: a Reshape gives the output.
    if (in_map.size() != out_map.size() && perm.size() != in_map.size() &&
        keeps_order_of_distinct_sizes(ins.front()->get_values(), outs.front()->get_values())) {
        OnnxTensorNode out;
        out.initializers.push_back(onnx_int64_tensor(base + "_shape", outs.front()->get_values()));
        out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_moved_element_type(*this), outs.front()->get_values()));
        out.nodes.push_back(onnx_node("Reshape", {tensors.front(), base + "_shape"}, {base + "_out_0"}, base));
        return out;
    }
    // An output that lacks only input axes of one (a sample's width of one that the model's move
    // made the batch of one, beside samples held as a depth): the named axes move as the mapping
    // says with those axes of one behind them, and a Reshape drops them. Each output axis then
    // takes its input axis's size.
    if (in_map.size() > out_map.size() && perm.size() == out_map.size()) {
        const ShapeValues& in_dims = ins.front()->get_values();
        std::vector<std::int64_t> full = perm;
        bool fits = true;
        for (std::size_t k = 0; k < perm.size(); ++k)
            fits = fits && perm[k] >= 0 && static_cast<std::size_t>(perm[k]) < in_dims.size() &&
                   std::count(perm.begin(), perm.end(), perm[k]) == 1 &&
                   in_dims[static_cast<std::size_t>(perm[k])] == outs.front()->get_values()[k];
        for (std::size_t k = 0; fits && k < in_dims.size(); ++k)
            if (std::find(perm.begin(), perm.end(), static_cast<std::int64_t>(k)) == perm.end()) {
                fits = in_dims[k] == 1;
                full.push_back(static_cast<std::int64_t>(k));
            }
        if (fits) {
            OnnxTensorNode out;
            onnx::NodeProto node = onnx_node("Transpose", tensors, {base + "_moved"}, base + "_moved");
            add_onnx_attribute(node, "perm", full);
            out.nodes.push_back(std::move(node));
            out.initializers.push_back(onnx_int64_tensor(base + "_shape", outs.front()->get_values()));
            out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_moved_element_type(*this), outs.front()->get_values()));
            out.nodes.push_back(onnx_node("Reshape", {base + "_moved", base + "_shape"}, {base + "_out_0"}, base));
            return out;
        }
    }
    if (in_map.size() != out_map.size() && perm.size() != in_map.size())
        throw NotImplementedError(fmt::format("ONNX export of Transpose {}: its input {} and output {} have {} and {} "
                                              "axes (a permutation of the same axes is exported)",
                                              get_name(), ins.front()->str(), outs.front()->str(), in_map.size(),
                                              out_map.size()));
    std::vector<std::int64_t> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t k = 0; k < sorted.size(); ++k)
        if (sorted[k] != static_cast<std::int64_t>(k) || perm.size() != in_map.size())
            throw AssertionError(fmt::format("ONNX export of Transpose {}: ({}) is no permutation of its {} input axes",
                                             get_name(), fmt::join(perm, ", "), in_map.size()));
    // The sizes the permutation gives. A model transpose making an LSTM's time-first sequence out
    // of a channel-first part (steps, batch, features) gives other sizes than the layer holds
    // (batch, steps, features): the LSTM reads the operator's order, so it is declared as it comes;
    // so is a transpose no layer reads (a graph output holds what the operator gives).
    std::vector<std::int64_t> dims = outs.front()->get_values();
    const ShapeValues& in_dims = ins.front()->get_values();
    if (in_dims.size() == perm.size()) {
        std::vector<std::int64_t> moved;
        for (std::int64_t p : perm) moved.push_back(in_dims[static_cast<std::size_t>(p)]);
        if (moved != dims) {
            bool lstm_readers = graph != nullptr;
            if (graph)
                for (const AILayerPtr& reader : graph->get_successor_layers(this)) {
                    const auto* lstm = dynamic_cast<const Lstm*>(reader.get());
                    const auto* sequence = dynamic_cast<const SequenceRecurrentLayer*>(reader.get());
                    lstm_readers = lstm_readers && ((lstm && lstm->in_onnx_layout()) ||
                                                    (sequence && !sequence->held_weights()));
                }
            if (lstm_readers) dims = moved;
        }
    }
    OnnxTensorNode out;
    // A transpose moves its elements only: the narrow integers of a model input its casts read
    // (raw pixels) keep their type.
    const std::int32_t type = onnx_moved_element_type(*this);
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", type, dims));
    onnx::NodeProto node = onnx_node("Transpose", tensors, {base + "_out_0"}, base);
    add_onnx_attribute(node, "perm", perm);
    out.nodes.push_back(std::move(node));
    return out;
}

}  // namespace corvane
