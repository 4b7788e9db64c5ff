// The scatter in an ONNX export: one ScatterND node with its reduction; the zero data of a
// TFLite scatter becomes a float initialiser of zeros.
#include <set>

#include <fmt/format.h>

#include "irs/objects/ai_graph.hpp"

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/gather/gather.hpp"
#include "irs/objects/layers/scatter/scatter_nd.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

bool ScatterND::unique_constant_indices(AIGraph* graph) const {
    auto unique = [](const NdArray& values) {
        if (values.ndim() < 1) return false;
        const std::int64_t k = values.dim(values.ndim() - 1);
        const std::vector<std::int64_t> flat = values.to_int64s();
        std::set<std::vector<std::int64_t>> seen;
        for (std::size_t t = 0; k > 0 && t + static_cast<std::size_t>(k) <= flat.size(); t += static_cast<std::size_t>(k))
            if (!seen.insert(std::vector<std::int64_t>(flat.begin() + t, flat.begin() + t + k)).second) return false;
        return true;
    };
    // The indices absorbed as the layer's constant (its only one), or still a constant producer.
    const ParamList& params = const_cast<ScatterND*>(this)->get_params();
    if (params.size() == 1 && graph && open_input_ports(*graph, *this, 2 + (has_data() ? 1 : 0)) ==
                                           std::vector<int>{has_data() ? 1 : 0})
        return unique(*params[0]->at("values").as_array());
    if (graph == nullptr) return false;
    const std::size_t port = has_data() ? 1 : 0;
    for (const auto& [producer, order] : graph->get_predecessor_layers_with_ports(this)) {
        if (static_cast<std::size_t>(order.second) != port) continue;
        if (!producer->is_placeholder() || producer->get_params().empty()) return false;
        return unique(*producer->get_params()[0]->at("values").as_array());
    }
    return false;
}

bool ScatterND::zero_data(AIGraph* graph) const {
    if (!has_data()) return true;
    if (graph == nullptr) return false;
    for (const auto& [producer, order] : graph->get_predecessor_layers_with_ports(this)) {
        if (order.second != 0) continue;
        if (!producer->is_placeholder() || producer->get_params().empty()) return false;
        const NdArray& v = *producer->get_params()[0]->at("values").as_array();
        for (std::int64_t x : v.to_int64s())
            if (x != 0) return false;
        return true;
    }
    return false;
}

std::tuple<bool, bool, std::string> ScatterND::has_onnx_corresponding_layer() const { return {true, false, "ScatterND"}; }

OnnxTensorNode ScatterND::get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                               const std::vector<AILayerPtr>&, bool, bool) {
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    const ShapeValues& ov = outs.front()->get_values();
    const std::int64_t rank = get_attribute("data_rank", Value(std::int64_t(ov.size()))).as_int();
    const std::string reduction = get_attribute("reduction", Value("none")).as_string();
    if (rank != static_cast<std::int64_t>(ov.size())) {
        // Data that gained a batch of one: the scatter at the model's ranks.
        if (!has_data() || reduction != "none")
            throw NotImplementedError(fmt::format("ONNX export of ScatterND {}: data of rank {} seen as {}", get_name(),
                                                  rank, outs.front()->str()));
        return model_rank_indexed_node(*this, graph, tensors, index, "ScatterND");
    }
    const std::string base = fmt::format("ScatterND_{}", index);
    OnnxTensorNode out;
    std::vector<std::string> inputs = indexed_node_inputs(*this, graph, tensors, base, out);
    if (!has_data()) {
        NdArray zeros = NdArray::zeros(NdShape(ov.begin(), ov.end()), DType::Float32);
        if (onnx_export_type(*this) != onnx::TensorProto::FLOAT)
            throw NotImplementedError(fmt::format("ONNX export of ScatterND {}: zero data of a non-float type", get_name()));
        out.initializers.push_back(onnx_float_tensor(base + "_data", zeros));
        inputs.insert(inputs.begin(), base + "_data");
    }
    tensors = inputs;
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), ov));
    onnx::NodeProto node = onnx_node("ScatterND", inputs, {base + "_out_0"}, base);
    // The operator set the export writes has no reductions: an addition into zeros is the plain
    // scatter when no two constant index tuples name one place; anything else is refused.
    const bool into_zeros = zero_data(graph);
    if (reduction != "none" && !(reduction == "add" && into_zeros && unique_constant_indices(graph)))
        throw NotImplementedError(fmt::format(
            "ONNX export of ScatterND {}: the reduction '{}' (operator set 13 has none){}", get_name(), reduction,
            reduction == "add" && into_zeros ? " over indices that are not constant or name one place twice" : ""));
    out.nodes.push_back(std::move(node));
    return out;
}

}  // namespace corvane
