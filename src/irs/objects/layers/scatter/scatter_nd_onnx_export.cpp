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

// Writes the two scatter layers as ONNX nodes. For ScatterND, compute_onnx_exporter_shape must run
// first: it keeps copies of the model's shapes and the axis orders that get_onnx_tensor_node later
// reads to decide whether Transpose nodes must surround the node. The node itself comes from
// model_order_node, which writes a plain ScatterND where the result cannot differ and otherwise
// hands the reduction to scatter_reduction_nodes. ScatterElements keeps no such state: without a
// reduction it becomes one node, and with one its indices are expanded to full coordinates and
// pass through the same reduction nodes.
bool ScatterND::unique_constant_indices(AIGraph* graph) const {
    // Cuts the flat values into tuples of the last dimension's length and stops at the first one
    // already in the set. Indices of shape {3,2} holding 0,1,2,0,0,1 give (0,1), (2,0), (0,1), so
    // the third insert fails and the answer is false. Values without a dimension have no tuple
    // length and also give false.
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
    // One stored constant could equally be the updates, so it is taken for the indices only when
    // the index port is the single open one. That port is 1 with a data input and 0 without.
    if (params.size() == 1 && graph && open_input_ports(*graph, *this, 2 + (has_data() ? 1 : 0)) ==
                                           std::vector<int>{has_data() ? 1 : 0})
        return unique(*params[0]->at("values").as_array());
    if (graph == nullptr) return false;
    const std::size_t port = has_data() ? 1 : 0;
    for (const auto& [producer, order] : graph->get_predecessor_layers_with_ports(this)) {
        if (static_cast<std::size_t>(order.second) != port) continue;
        // A producer that is computed, or a placeholder holding no values, leaves the tuples
        // unknown at export time, so uniqueness cannot be claimed.
        if (!producer->is_placeholder() || producer->get_params().empty()) return false;
        return unique(*producer->get_params()[0]->at("values").as_array());
    }
    // Nothing was found on the index port. False is the cautious answer, since it keeps
    // model_order_node from dropping an "add".
    return false;
}

// A layer without a data input counts as zeros at once. Otherwise the producer on port 0 decides,
// and a missing graph, a computed input or an unfed port gives false, which sends an "add" to the
// reduction nodes.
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
    // The three lists are appended to below, so a second export would otherwise keep stale entries
    // and shift the port numbers.
    onnx_in_perms_.clear();
    onnx_out_perm_.clear();
    onnx_model_in_.clear();
    // The shapes are copied as objects, not as pointers, and before the base call, because the
    // orders below come from comparing the model's shapes with those the layer has after it.
    for (const AIShapePtr& s : get_shapes(Direction::INPUT)) onnx_model_in_.push_back(s ? std::make_shared<AIShape>(*s) : nullptr);
    const ShapeList& before_out = get_shapes(Direction::OUTPUT);
    onnx_model_out_ = before_out.empty() || !before_out[0] ? nullptr : std::make_shared<AIShape>(*before_out[0]);
    const std::int64_t next = AILayer::compute_onnx_exporter_shape(graph, factory, is_onnx_ch_last_layers, layer_idx);
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    // One entry is pushed per input even when a shape is missing, so the list stays indexed by
    // port. An empty entry means no Transpose for that port.
    for (std::size_t j = 0; j < onnx_model_in_.size(); ++j)
        onnx_in_perms_.push_back(j < ins.size() && ins[j] && onnx_model_in_[j] ? exported_axis_order(*onnx_model_in_[j], *ins[j])
                                                                              : std::vector<std::int64_t>{});
    if (onnx_model_out_ && !outs.empty() && outs[0]) onnx_out_perm_ = exported_axis_order(*onnx_model_out_, *outs[0]);
    return next;
}

OnnxTensorNode ScatterND::get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                               const std::vector<AILayerPtr>&, bool, bool) {
    // Without any recorded axis order, the node can be written directly on the given tensors.
    bool relaid = !onnx_out_perm_.empty();
    for (const auto& p : onnx_in_perms_) relaid = relaid || !p.empty();
    if (!relaid) return model_order_node(graph, tensors, index);
    if (!onnx_model_out_ || graph == nullptr)
        throw AssertionError(fmt::format("ONNX export of ScatterND {}: no model shapes", get_name()));
    // The producers' tensors are those of the inputs no constant took, in port order.
    const std::size_t ports = onnx_model_in_.size();
    const std::vector<int> open = open_input_ports(*graph, *this, ports);
    OnnxTensorNode pre;
    // Here j counts ports and t counts tensors, and they part ways once a port is open. With three
    // ports and port 1 held as a constant, tensors[0] belongs to port 0 and tensors[1] to port 2;
    // without the skip, the updates would be transposed by the indices' order.
    std::size_t t = 0;
    for (std::size_t j = 0; j < ports && t < tensors.size(); ++j) {
        if (std::find(open.begin(), open.end(), static_cast<int>(j)) != open.end()) continue;
        const std::vector<std::int64_t>& perm = j < onnx_in_perms_.size() ? onnx_in_perms_[j] : std::vector<std::int64_t>{};
        if (!perm.empty()) {
            const std::string name = fmt::format("ScatterND_{}_input{}_in_model_order", index, j);
            add_transpose_to_model_order(pre, tensors[t], name, perm);
            // The callback below captures the tensor list by reference, so the renamed entry is
            // what makes the node read the transposed tensor.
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
    // When "data_rank" is not set, the output's own rank stands in, and the branch for a differing
    // rank is not taken.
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
        // The zeros go in front, turning {indices, updates} into {data, indices, updates}. From
        // here on inputs[1] is the indices with or without a data input.
        inputs.insert(inputs.begin(), base + "_data");
    }
    tensors = inputs;
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), ov));
    onnx::NodeProto node = onnx_node("ScatterND", inputs, {base + "_out_0"}, base);
    // The operator set the export writes has no reductions: an addition into zeros is the plain
    // scatter when no two constant index tuples name one place; anything else is refused.
    const bool into_zeros = zero_data(graph);
    // With distinct tuples each place receives at most one update, and 0 + u is u, so the plain
    // node gives the same sum. If one tuple came twice with 2 and 5, the sum would be 7 while a
    // plain scatter would keep a single value. Other reductions, and an "add" failing these tests,
    // are written by scatter_reduction_nodes, and the node prepared above is dropped.
    if (reduction != "none" && !(reduction == "add" && into_zeros && unique_constant_indices(graph))) {
        // The indices' sizes: an initialiser's, or the computed tensor's (its leading axes of one
        // change no count).
        std::vector<std::int64_t> index_dims;
        const auto init = std::find_if(out.initializers.begin(), out.initializers.end(),
                                       [&](const onnx::TensorProto& t) { return t.name() == inputs[1]; });
        const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
        // This is the layer's own port number, which does not count the zero data inserted above,
        // so it can differ from the position 1 used for the tensor names.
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

namespace {

// Gives the shape on port 0 of one side, and raises IndexError rather than letting callers
// dereference a missing shape.
const AIShape& first_shape(const AILayer& layer, Direction d) {
    const ShapeList& s = const_cast<AILayer&>(layer).get_shapes(d, Implementation::DL);
    if (s.empty() || !s.front()) throw IndexError(fmt::format("{} has no shapes", layer.get_name()));
    return *s.front();
}

}  // namespace

std::tuple<bool, bool, std::string> ScatterElements::has_onnx_corresponding_layer() const {
    return {true, false, "ScatterElements"};
}

OnnxTensorNode ScatterElements::get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors,
                                                     std::int64_t index, const std::vector<AILayerPtr>&, bool, bool) {
    const std::string reduction = get_attribute("reduction", Value("none")).as_string();
    const AIShape& data = first_shape(*this, Direction::INPUT);
    const std::int64_t rank = get_attribute("data_rank", Value(std::int64_t(data.size()))).as_int();
    const std::int64_t a = get_attribute("orig_axis").as_int();
    // Moves the model's axis to the rank the data are held at, with the added axes in front. For a
    // model rank of 3, data held at rank 4 and axis -1, the axis becomes 2 and the position 4 - 3
    // + 2 = 3.
    const std::int64_t position = static_cast<std::int64_t>(data.size()) - rank + (a < 0 ? a + rank : a);
    const std::string base = fmt::format("ScatterElements_{}", index);
    OnnxTensorNode out;
    tensors = indexed_node_inputs(*this, graph, tensors, base, out);
    const ShapeValues& ov = first_shape(*this, Direction::OUTPUT).get_values();
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), ov));
    if (reduction == "none") {
        onnx::NodeProto node = onnx_node("ScatterElements", tensors, {base + "_out_0"}, base);
        add_onnx_attribute(node, "axis", position);
        out.nodes.push_back(std::move(node));
        return out;
    }
    // Operator set 13's ScatterElements has no reductions: each update's full coordinate (its own
    // position along the other axes, its index from the back when negative along the axis) makes
    // it a ScatterND of that reduction, written as ScatterND's are.
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeValues& dv = data.get_values();
    // The coordinates are built axis by axis from the indices' shape, so the indices must have the
    // data's held rank, and the data, indices and updates must each have a tensor name.
    if (ins.size() < 2 || !ins[1] || ins[1]->size() != dv.size() || tensors.size() != 3)
        throw NotImplementedError(fmt::format("ONNX export of ScatterElements {}: the reduction '{}' over indices {} "
                                              "held apart from the data {}",
                                              get_name(), reduction, ins.size() > 1 && ins[1] ? ins[1]->str() : "(none)",
                                              data.str()));
    const ShapeValues& iv = ins[1]->get_values();
    const auto held_rank = static_cast<std::int64_t>(dv.size());
    std::int64_t count = 1;
    for (std::int64_t v : iv) count *= v;
    std::vector<std::string> parts;
    // Builds one int64 column per data axis, in axis order, because a ScatterND tuple lists its
    // coordinates in that order.
    for (std::int64_t k = 0; k < held_rank; ++k) {
        std::vector<std::int64_t> dims(iv.begin(), iv.end());
        // The trailing 1 gives the columns an axis to be joined on.
        dims.push_back(1);
        if (k != position) {
            std::int64_t inner = 1;
            for (std::int64_t j = k + 1; j < held_rank; ++j) inner *= iv[static_cast<std::size_t>(j)];
            std::vector<std::int64_t> at;
            // Recovers the coordinate on axis k from the flat position e, where inner is the
            // number of elements per step of that axis. For indices of shape {2,3}, axis 0 has
            // inner 3 and gives 0,0,0,1,1,1, and axis 1 has inner 1 and gives 0,1,2,0,1,2. With an
            // empty dimension count is 0, so the loop body, and its modulo, does not run.
            for (std::int64_t e = 0; e < count; ++e) at.push_back((e / inner) % iv[static_cast<std::size_t>(k)]);
            out.initializers.push_back(onnx_int64_tensor(fmt::format("{}_position_{}", base, k), at, dims));
            parts.push_back(fmt::format("{}_position_{}", base, k));
            continue;
        }
        std::string i = tensors[1];
        // Add, Where and Concat need operands of one type, and the constants and position columns
        // are int64, so other index types are cast first.
        if (onnx_export_type(*this, "in_1") != onnx::TensorProto::INT64) {
            onnx::NodeProto cast = onnx_node("Cast", {i}, {base + "_index_int64"}, base + "_index_int64");
            add_onnx_attribute(cast, "to", std::int64_t{onnx::TensorProto::INT64});
            out.nodes.push_back(std::move(cast));
            i = base + "_index_int64";
        }
        out.initializers.push_back(onnx_int64_tensor(base + "_zero", {0}, {}));
        out.initializers.push_back(onnx_int64_tensor(base + "_axis_size", {dv[static_cast<std::size_t>(k)]}, {}));
        out.initializers.push_back(onnx_int64_tensor(base + "_last_axis", {held_rank}, {1}));
        // Negative indices are wrapped in the graph because the values may be known only at run
        // time. On an axis of size 5, -1 becomes 4 while 2 stays 2; the two scalar constants
        // broadcast over the indices' shape.
        out.nodes.push_back(onnx_node("Less", {i, base + "_zero"}, {base + "_from_back"}, base + "_from_back"));
        out.nodes.push_back(onnx_node("Add", {i, base + "_axis_size"}, {base + "_wrapped"}, base + "_wrapped"));
        out.nodes.push_back(
            onnx_node("Where", {base + "_from_back", base + "_wrapped", i}, {base + "_index"}, base + "_index"));
        // Operator set 13 takes the axes of Unsqueeze as an input tensor. Inserting at held_rank
        // adds the last axis, matching the position columns' shape.
        out.nodes.push_back(onnx_node("Unsqueeze", {base + "_index", base + "_last_axis"}, {base + "_index_column"},
                                      base + "_index_column"));
        parts.push_back(base + "_index_column");
    }
    onnx::NodeProto coords = onnx_node("Concat", parts, {base + "_coordinates"}, base + "_coordinates");
    // Joining on the trailing axis turns columns of shape {2,3,1} into coordinates of shape
    // {2,3,2}, the shape index_dims describes below.
    add_onnx_attribute(coords, "axis", held_rank);
    out.nodes.push_back(std::move(coords));
    std::vector<std::int64_t> index_dims(iv.begin(), iv.end());
    index_dims.push_back(held_rank);
    // The tuples name every data axis, so each one addresses a single element. ScatterND then
    // expects updates of the indices' original shape, which is why tensors[2] passes unchanged.
    scatter_reduction_nodes(*this, base, {tensors[0], base + "_coordinates", tensors[2]},
                            std::vector<std::int64_t>(dv.begin(), dv.end()), index_dims, base + "_out_0", out);
    return out;
}

}  // namespace corvane
