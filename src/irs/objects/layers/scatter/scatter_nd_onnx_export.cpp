// The scatter in an ONNX export: one ScatterND node with its reduction; the zero data of a
// TFLite scatter becomes a float initialiser of zeros.
#include <algorithm>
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

std::int64_t ScatterND::compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory* factory,
                                                    OnnxChannelPositions& is_onnx_ch_last_layers, std::int64_t layer_idx) {
    onnx_in_perms_.clear();
    onnx_out_perm_.clear();
    onnx_model_in_.clear();
    for (const AIShapePtr& s : get_shapes(Direction::INPUT)) onnx_model_in_.push_back(s ? std::make_shared<AIShape>(*s) : nullptr);
    const ShapeList& before_out = get_shapes(Direction::OUTPUT);
    onnx_model_out_ = before_out.empty() || !before_out[0] ? nullptr : std::make_shared<AIShape>(*before_out[0]);
    const std::int64_t next = AILayer::compute_onnx_exporter_shape(graph, factory, is_onnx_ch_last_layers, layer_idx);
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    for (std::size_t j = 0; j < onnx_model_in_.size(); ++j)
        onnx_in_perms_.push_back(j < ins.size() && ins[j] && onnx_model_in_[j] ? exported_axis_order(*onnx_model_in_[j], *ins[j])
                                                                              : std::vector<std::int64_t>{});
    if (onnx_model_out_ && !outs.empty() && outs[0]) onnx_out_perm_ = exported_axis_order(*onnx_model_out_, *outs[0]);
    return next;
}

OnnxTensorNode ScatterND::get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                               const std::vector<AILayerPtr>&, bool, bool) {
    bool relaid = !onnx_out_perm_.empty();
    for (const auto& p : onnx_in_perms_) relaid = relaid || !p.empty();
    if (!relaid) return model_order_node(graph, tensors, index);
    if (!onnx_model_out_ || graph == nullptr)
        throw AssertionError(fmt::format("ONNX export of ScatterND {}: no model shapes", get_name()));
    // The producers' tensors are those of the inputs no constant took, in port order.
    const std::size_t ports = onnx_model_in_.size();
    const std::vector<int> open = open_input_ports(*graph, *this, ports);
    OnnxTensorNode pre;
    std::size_t t = 0;
    for (std::size_t j = 0; j < ports && t < tensors.size(); ++j) {
        if (std::find(open.begin(), open.end(), static_cast<int>(j)) != open.end()) continue;
        const std::vector<std::int64_t>& perm = j < onnx_in_perms_.size() ? onnx_in_perms_[j] : std::vector<std::int64_t>{};
        if (!perm.empty()) {
            const std::string name = fmt::format("ScatterND_{}_input{}_in_model_order", index, j);
            add_transpose_to_model_order(pre, tensors[t], name, perm);
            tensors[t] = name;
        }
        ++t;
    }
    // The node is written for the model's shapes.
    return finish_in_model_order(*this, std::move(pre), onnx_model_in_, onnx_model_out_, onnx_out_perm_,
                                 fmt::format("ScatterND_{}", index), [&] { return model_order_node(graph, tensors, index); });
}

OnnxTensorNode ScatterND::model_order_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index) {
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    const ShapeValues& ov = outs.front()->get_values();
    const std::int64_t rank = get_attribute("data_rank", Value(std::int64_t(ov.size()))).as_int();
    const std::string reduction = get_attribute("reduction", Value("none")).as_string();
    if (rank != static_cast<std::int64_t>(ov.size())) {
        // Data that gained a batch of one: the scatter at the model's ranks.
        if (!has_data())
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
    if (reduction != "none" && !(reduction == "add" && into_zeros && unique_constant_indices(graph))) {
        // The indices' sizes: an initialiser's, or the computed tensor's (its leading axes of one
        // change no count).
        std::vector<std::int64_t> index_dims;
        const auto init = std::find_if(out.initializers.begin(), out.initializers.end(),
                                       [&](const onnx::TensorProto& t) { return t.name() == inputs[1]; });
        const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
        const std::size_t port = has_data() ? 1 : 0;
        if (init != out.initializers.end()) index_dims.assign(init->dims().begin(), init->dims().end());
        else if (port < ins.size() && ins[port]) index_dims = ins[port]->get_values();
        scatter_reduction_nodes(*this, base, inputs, std::vector<std::int64_t>(ov.begin(), ov.end()), index_dims,
                                base + "_out_0", out);
        return out;
    }
    out.nodes.push_back(std::move(node));
    return out;
}

}  // namespace corvane
