// The gathers in an ONNX export: one Gather, GatherND or GatherElements node each; an index
// input the layer absorbed as a constant becomes an int64 initialiser.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/gather/gather.hpp"
#include "irs/objects/layers/scatter/scatter_nd.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

// The node's inputs: the tensors of its producers, with the layer's absorbed constants (index
// arrays) placed at the ports no producer feeds.
std::vector<std::string> indexed_node_inputs(AILayer& layer, AIGraph* graph, const std::vector<std::string>& tensors,
                                             const std::string& base, OnnxTensorNode& out) {
    std::vector<std::string> inputs = tensors;
    const ParamList& params = layer.get_params();
    if (params.empty()) return inputs;
    if (graph == nullptr)
        throw AssertionError(fmt::format("ONNX export of {}: its constants need the graph", layer.get_name()));
    const std::vector<int> open = open_input_ports(*graph, layer, inputs.size() + params.size());
    if (open.size() != params.size())
        throw AssertionError(fmt::format("ONNX export of {}: {} constants for {} open inputs", layer.get_name(),
                                         params.size(), open.size()));
    // The index input's port: a scatter without a data input reads its indices first.
    const int index_port = dynamic_cast<const ScatterND*>(&layer) != nullptr && layer.is_attribute("out_shape") ? 0 : 1;
    std::vector<std::pair<int, std::string>> placed;
    for (std::size_t k = 0; k < params.size(); ++k) {
        // A record names the port it was folded from; one without keeps the order of the open ports.
        const int port = params[k]->contains("port") ? static_cast<int>(params[k]->at("port").as_int()) : open[k];
        if (std::find(open.begin(), open.end(), port) == open.end())
            throw AssertionError(fmt::format("ONNX export of {}: a constant for input {}, which a producer feeds",
                                             layer.get_name(), port));
        const std::string name = fmt::format("{}_param{}", base, port);
        if (port != index_port) {
            // Data or updates: float values as the model gave them, or the real values of codes
            // quantised per tensor (the export computes in real values).
            const char* key = params[k]->contains("model_values") ? "model_values" : "model_real_values";
            if (!params[k]->contains(key) || onnx_export_type(layer) != onnx::TensorProto::FLOAT)
                throw NotImplementedError(fmt::format(
                    "ONNX export of {}: a constant input {} that is neither float nor quantised per tensor (only "
                    "real values of data or updates are written)",
                    layer.get_name(), port));
            NdArray values = *params[k]->at(key).as_array();
            // At the model's rank: a batch of one put in front goes (the data's rank, or for a
            // tuple scatter's updates the indices' outer axes and the data axes a tuple leaves).
            const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
            const std::int64_t data_rank = layer.get_attribute("data_rank", Value(std::int64_t(values.ndim()))).as_int();
            std::int64_t rank = data_rank;
            // An element scatter's updates have the data's rank; a tuple scatter's lose a tuple's axes.
            if ((port != 0 || index_port == 0) && dynamic_cast<const ScatterElements*>(&layer) == nullptr) {
                const std::int64_t indices_rank = layer.get_attribute("indices_rank", Value(std::int64_t(1))).as_int();
                std::int64_t depth = -1;
                for (const auto& r : params)
                    if (r->contains("port") && r->at("port").as_int() == index_port && r->at("values").as_array()->ndim() > 0)
                        depth = r->at("values").as_array()->shape().back();
                if (depth < 0 && static_cast<std::size_t>(index_port) < ins.size() && ins[index_port] &&
                    !ins[index_port]->get_values().empty())
                    depth = ins[index_port]->get_values().back();
                rank = indices_rank - 1 + data_rank - depth;
            }
            while (values.ndim() > std::max<std::int64_t>(rank, 0) && values.shape().front() == 1) values = values.squeeze(0);
            out.initializers.push_back(onnx_float_tensor(name, values));
            placed.emplace_back(port, name);
            continue;
        }
        const NdArray& values = *params[k]->at("values").as_array();
        std::vector<std::int64_t> dims(values.shape().begin(), values.shape().end());
        // The indices as the model gave them: a batch of one the batch rewrite put in front goes.
        const auto rank = static_cast<std::size_t>(layer.get_attribute("indices_rank", Value(std::int64_t(dims.size()))).as_int());
        while (dims.size() > rank && dims.front() == 1) dims.erase(dims.begin());
        out.initializers.push_back(onnx_int64_tensor(name, values.to_int64s(), dims.empty() ? std::vector<std::int64_t>{} : dims));
        placed.emplace_back(port, name);
    }
    // In the order of the ports, each one's place is its number.
    std::sort(placed.begin(), placed.end());
    for (const auto& [port, name] : placed) inputs.insert(inputs.begin() + port, name);
    return inputs;
}

namespace {

const AIShape& first_shape(const AILayer& layer, Direction d) {
    const ShapeList& s = const_cast<AILayer&>(layer).get_shapes(d, Implementation::DL);
    if (s.empty() || !s.front()) throw IndexError(fmt::format("{} has no shapes", layer.get_name()));
    return *s.front();
}

void add_batch_dims(const AILayer& layer, onnx::NodeProto& node) {
    const std::int64_t batch = layer.get_attribute("batch_dims", Value(std::int64_t{0})).as_int();
    if (batch != 0) add_onnx_attribute(node, "batch_dims", batch);
}

OnnxTensorNode one_node(AILayer& layer, AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                        const std::string& op, const std::function<void(onnx::NodeProto&)>& attributes) {
    const std::string base = fmt::format("{}_{}", op, index);
    OnnxTensorNode out;
    tensors = indexed_node_inputs(layer, graph, tensors, base, out);
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(layer),
                                                 first_shape(layer, Direction::OUTPUT).get_values()));
    onnx::NodeProto node = onnx_node(op, tensors, {base + "_out_0"}, base);
    attributes(node);
    out.nodes.push_back(std::move(node));
    return out;
}

}  // namespace

OnnxTensorNode model_rank_indexed_node(AILayer& layer, AIGraph* graph, std::vector<std::string>& tensors,
                                       std::int64_t index, const std::string& op) {
    const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
    const AIShape& data = first_shape(layer, Direction::INPUT);
    const ShapeValues& ov = first_shape(layer, Direction::OUTPUT).get_values();
    const auto data_rank = static_cast<std::size_t>(layer.get_attribute("data_rank", Value(std::int64_t(data.size()))).as_int());
    const std::string base = fmt::format("{}_{}", op, index);
    OnnxTensorNode out;
    std::vector<std::string> inputs = indexed_node_inputs(layer, graph, tensors, base, out);
    if (inputs.size() < 2 || ins.size() < 2 || !ins[0])
        throw AssertionError(fmt::format("ONNX export of {}: {} inputs, the data and the indices expected",
                                         layer.get_name(), inputs.size()));
    // A tensor of exported `dims` read at `rank`: the leading axes of 1 beyond it go.
    auto at_rank = [&](std::size_t port, std::vector<std::int64_t> dims, std::size_t rank) {
        const std::size_t given = dims.size();
        while (dims.size() > rank && dims.front() == 1) dims.erase(dims.begin());
        if (dims.size() != rank)
            throw NotImplementedError(fmt::format("ONNX export of {} {}: its input {} of shape ({}) at the model's rank "
                                                  "{}",
                                                  op, layer.get_name(), port, fmt::join(dims, ", "), rank));
        if (dims.size() != given) {
            const std::string name = fmt::format("{}_in{}_at_rank", base, port);
            add_onnx_reshape_to(out, inputs[port], name, dims);
            inputs[port] = name;
        }
        return dims;
    };
    const std::vector<std::int64_t> data_dims = at_rank(0, data.get_values(), data_rank);
    // The indices: an initialiser made at the model's rank already, or a computed tensor.
    std::vector<std::int64_t> index_dims;
    const auto init = std::find_if(out.initializers.begin(), out.initializers.end(),
                                   [&](const onnx::TensorProto& t) { return t.name() == inputs[1]; });
    if (init != out.initializers.end()) {
        index_dims.assign(init->dims().begin(), init->dims().end());
    } else {
        if (!ins[1]) throw IndexError(fmt::format("{} has no indices shape", layer.get_name()));
        const std::vector<std::int64_t> dims = ins[1]->get_values();
        const auto rank = static_cast<std::size_t>(
            layer.get_attribute("indices_rank", Value(std::int64_t(dims.size()))).as_int());
        index_dims = at_rank(1, dims, rank);
        // The operators take int64 indices; the graph may hold them as int32.
        if (onnx_export_type(layer, "in_1") != onnx::TensorProto::INT64) {
            const std::string name = base + "_indices_int64";
            out.nodes.push_back(onnx_node("Cast", {inputs[1]}, {name}, name));
            add_onnx_attribute(out.nodes.back(), "to", static_cast<std::int64_t>(onnx::TensorProto::INT64));
            inputs[1] = name;
        }
    }
    if (index_dims.empty() || index_dims.back() < 1 || static_cast<std::size_t>(index_dims.back()) > data_dims.size())
        throw NotImplementedError(fmt::format("ONNX export of {} {}: index tuples of {} for data of rank {}", op,
                                              layer.get_name(), index_dims.empty() ? 0 : index_dims.back(), data_dims.size()));
    // The updates of a scatter: the indices' leading shape, then the data's axes the tuples leave.
    if (op == "ScatterND") {
        if (inputs.size() != 3 || ins.size() < 3 || !ins[2])
            throw AssertionError(fmt::format("ONNX export of {}: no updates input", layer.get_name()));
        const std::size_t rank = index_dims.size() - 1 + data_dims.size() - static_cast<std::size_t>(index_dims.back());
        at_rank(2, ins[2]->get_values(), rank);
    }
    const std::string result = base + "_at_rank";
    if (op == "ScatterND" && layer.get_attribute("reduction", Value("none")).as_string() != "none")
        scatter_reduction_nodes(layer, base, inputs, data_dims, index_dims, result, out);
    else
        out.nodes.push_back(onnx_node(op, inputs, {result}, base));
    if (op == "GatherND") add_batch_dims(layer, out.nodes.back());
    add_onnx_reshape(out, base, result, base + "_out_0", {ov.begin(), ov.end()});
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(layer), ov));
    tensors = inputs;
    return out;
}

void add_transpose_to_model_order(OnnxTensorNode& out, const std::string& input, const std::string& name,
                                  const std::vector<std::int64_t>& perm) {
    std::vector<std::int64_t> to_model(perm.size());
    for (std::size_t j = 0; j < perm.size(); ++j) to_model[static_cast<std::size_t>(perm[j])] = static_cast<std::int64_t>(j);
    onnx::NodeProto t = onnx_node("Transpose", {input}, {name}, name);
    add_onnx_attribute(t, "perm", to_model);
    out.nodes.push_back(std::move(t));
}

void transpose_result_to_exported_order(OnnxTensorNode& out, const std::string& base,
                                        const std::vector<std::int64_t>& perm) {
    const std::string result = out.nodes.back().output(0);
    const std::string name = base + "_in_model_order";
    out.nodes.back().set_output(0, name);
    onnx::NodeProto t = onnx_node("Transpose", {name}, {result}, base + "_to_exported_order");
    add_onnx_attribute(t, "perm", perm);
    out.nodes.push_back(std::move(t));
}

OnnxTensorNode written_at_model_shapes(AILayer& layer, const ShapeList& model_in, const AIShapePtr& model_out,
                                       const std::function<OnnxTensorNode()>& write) {
    const ShapeList exported_in = layer.get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList exported_out = layer.get_shapes(Direction::OUTPUT, Implementation::DL);
    auto restore = [&] {
        layer.set_shapes(exported_in, Direction::INPUT, Implementation::DL);
        layer.set_shapes(exported_out, Direction::OUTPUT, Implementation::DL);
    };
    layer.set_shapes(model_in, Direction::INPUT, Implementation::DL);
    layer.set_shapes({model_out}, Direction::OUTPUT, Implementation::DL);
    OnnxTensorNode body;
    try {
        body = write();
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return body;
}

OnnxTensorNode finish_in_model_order(AILayer& layer, OnnxTensorNode pre, const ShapeList& model_in,
                                     const AIShapePtr& model_out, const std::vector<std::int64_t>& out_perm,
                                     const std::string& base, const std::function<OnnxTensorNode()>& write) {
    const ShapeList exported_out = layer.get_shapes(Direction::OUTPUT, Implementation::DL);
    OnnxTensorNode body = written_at_model_shapes(layer, model_in, model_out, write);
    if (!out_perm.empty() && !body.nodes.empty() && body.nodes.back().output_size() > 0 && !exported_out.empty() &&
        exported_out[0]) {
        const std::string result = body.nodes.back().output(0);
        transpose_result_to_exported_order(body, base, out_perm);
        body.outputs.clear();
        body.outputs.push_back(make_tensor_value_info(result, onnx_export_type(layer), exported_out[0]->get_values()));
    }
    for (auto& n : body.nodes) pre.nodes.push_back(std::move(n));
    for (auto& t : body.initializers) pre.initializers.push_back(std::move(t));
    pre.outputs = std::move(body.outputs);
    return pre;
}

std::tuple<bool, bool, std::string> Gather::has_onnx_corresponding_layer() const { return {true, false, "Gather"}; }

void Gather::take_samples_as_batch(AIShapeMap axis) {
    onnx_data_perm_.clear();
    onnx_out_perm_.clear();
    onnx_indices_perm_.clear();
    onnx_model_axis_.reset();
    set_attribute("axis", axis_value(axis));
}

std::int64_t Gather::compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory* factory,
                                                 OnnxChannelPositions& is_onnx_ch_last_layers, std::int64_t layer_idx) {
    onnx_data_perm_.clear();
    onnx_out_perm_.clear();
    onnx_indices_perm_.clear();
    onnx_model_axis_.reset();
    const AIShapePtr data = get_shapes(Direction::INPUT).empty() ? nullptr : get_shapes(Direction::INPUT)[0];
    const AIShapePtr indices = get_shapes(Direction::INPUT).size() < 2 ? nullptr : get_shapes(Direction::INPUT)[1];
    const AIShapePtr out = get_shapes(Direction::OUTPUT).empty() ? nullptr : get_shapes(Direction::OUTPUT)[0];
    if (data) {
        const ShapeMap& map = data->get_shape_map();
        const auto p = std::find(map.begin(), map.end(), value_axis(get_attribute("axis")));
        if (p != map.end()) onnx_model_axis_ = p - map.begin();
    }
    const std::int64_t next = AILayer::compute_onnx_exporter_shape(graph, factory, is_onnx_ch_last_layers, layer_idx);
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    if (data && !ins.empty() && ins[0]) onnx_data_perm_ = exported_axis_order(*data, *ins[0]);
    if (out && !outs.empty() && outs[0]) onnx_out_perm_ = exported_axis_order(*out, *outs[0]);
    if (indices && ins.size() > 1 && ins[1]) onnx_indices_perm_ = exported_axis_order(*indices, *ins[1]);
    return next;
}

OnnxTensorNode Gather::get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                            const std::vector<AILayerPtr>&, bool, bool) {
    const AIShape& data = first_shape(*this, Direction::INPUT);
    const ShapeMap& map = data.get_shape_map();
    const AIShapeMap axis = value_axis(get_attribute("axis"));
    const auto p = std::find(map.begin(), map.end(), axis);
    if (p == map.end())
        throw NotImplementedError(fmt::format("ONNX export of Gather {}: its data {} has no {} axis", get_name(),
                                              data.str(), ai_enum_name(axis)));
    const bool relaid = !onnx_data_perm_.empty() || !onnx_out_perm_.empty();
    if (relaid && !onnx_model_axis_)
        throw NotImplementedError(fmt::format("ONNX export of Gather {}: its axis in the model's data", get_name()));
    const auto position = relaid ? *onnx_model_axis_ : static_cast<std::int64_t>(p - map.begin());
    // Computed indices (a graph input) carry the batch of one the graph gave them; the output
    // has the rank of the model's indices, so they are read at that rank.
    OnnxTensorNode reshaped;
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    // Computed indices a layout transpose moved are positions in the model's order: they go back
    // to it (the result's order is worked out for the model's indices).
    // (Alone where the layer holds the table: the one producer feeds the indices' port.)
    std::optional<std::vector<std::int64_t>> model_index_dims;
    std::optional<std::size_t> indices_at;
    if (tensors.size() == 2) {
        indices_at = 1;
    } else if (tensors.size() == 1 && graph != nullptr) {
        const auto producers = graph->get_predecessor_layers_with_ports(this);
        if (producers.size() == 1 && producers.front().second.second == 1) indices_at = 0;
    }
    if (indices_at && ins.size() == 2 && ins[1] && !onnx_indices_perm_.empty() &&
        onnx_indices_perm_.size() == ins[1]->size()) {
        const std::string name = fmt::format("Gather_{}_indices_in_model_order", index);
        add_transpose_to_model_order(reshaped, tensors[*indices_at], name, onnx_indices_perm_);
        tensors[*indices_at] = name;
        std::vector<std::int64_t> dims(ins[1]->size());
        for (std::size_t j = 0; j < onnx_indices_perm_.size(); ++j)
            dims[static_cast<std::size_t>(onnx_indices_perm_[j])] = ins[1]->get_values()[j];
        model_index_dims = dims;
    }
    if (tensors.size() == 2 && ins.size() == 2 && ins[1] && is_attribute("indices_rank")) {
        std::vector<std::int64_t> dims = model_index_dims ? *model_index_dims : ins[1]->get_values();
        const auto rank = static_cast<std::size_t>(get_attribute("indices_rank").as_int());
        const std::size_t given = dims.size();
        while (dims.size() > rank && dims.front() == 1) dims.erase(dims.begin());
        if (dims.size() != given) {
            const std::string name = fmt::format("Gather_{}_indices", index);
            add_onnx_reshape_to(reshaped, tensors[1], name, dims);
            tensors[1] = name;
        }
    }
    OnnxTensorNode out = one_node(*this, graph, tensors, index, "Gather",
                                  [&](onnx::NodeProto& node) { add_onnx_attribute(node, "axis", position); });
    // Merged with the Unsqueeze behind it, the gather keeps the axis: its scalar index becomes
    // a list of one, which ONNX's Gather keeps as an axis of size 1.
    if (get_attribute("merged_with_unsqueeze", Value(false)).truthy() &&
        get_attribute("indices_dimensions", Value(std::int64_t{-1})).as_int() == 0) {
        const std::string indices = out.nodes.empty() || out.nodes.back().input_size() < 2 ? std::string()
                                                                                           : out.nodes.back().input(1);
        const auto t = std::find_if(out.initializers.begin(), out.initializers.end(),
                                    [&](const onnx::TensorProto& x) { return x.name() == indices; });
        if (t == out.initializers.end())
            throw NotImplementedError(fmt::format(
                "ONNX export of Gather {}: merged with its Unsqueeze, its scalar index is not a constant", get_name()));
        if (t->dims_size() == 0) t->add_dims(1);
    }
    // A constant table is written as the model gave it: in the model's order and without the
    // batch of one put in front, so the axis counts from its own first axis and needs no transpose.
    bool constant_data = false;
    if (!out.nodes.empty() && out.nodes.back().input_size() > 0) {
        onnx::NodeProto& gather = out.nodes.back();
        const auto t = std::find_if(out.initializers.begin(), out.initializers.end(),
                                    [&](const onnx::TensorProto& x) { return x.name() == gather.input(0); });
        if (t != out.initializers.end()) {
            constant_data = true;
            const std::int64_t dropped = static_cast<std::int64_t>(data.size()) - t->dims_size();
            if (dropped < 0 || position < dropped)
                throw NotImplementedError(fmt::format("ONNX export of Gather {}: axis {} of its constant data of shape "
                                                      "({}) written at rank {}",
                                                      get_name(), position, fmt::join(data.get_values(), ", "),
                                                      t->dims_size()));
            gather.clear_attribute();
            add_onnx_attribute(gather, "axis", position - dropped);
        }
    }
    // The data back in the model's order before the gather (the result goes to the
    // exported order at the end).
    if (!constant_data && !onnx_data_perm_.empty() && !out.nodes.empty() && out.nodes.back().input_size() > 0) {
        const std::string name = fmt::format("Gather_{}_data_in_model_order", index);
        add_transpose_to_model_order(reshaped, out.nodes.back().input(0), name, onnx_data_perm_);
        out.nodes.back().set_input(0, name);
    }
    // A batch above one made a data axis adds an axis to the data but not always to the output
    // (a sample picked from batch 1 keeps its batch of one as an axis of the model's): the node
    // gives the data's rank, reshaped to the output the readers take when only axes of one differ.
    // Relaid, the node runs in the model's order: the data's and the output's sizes are taken there
    // (a sample picked from samples a transpose made keeps the batch of one in front as well).
    auto in_model_order = [](const std::vector<std::int64_t>& dims, const std::vector<std::int64_t>& perm) {
        if (perm.empty() || perm.size() != dims.size()) return dims;
        std::vector<std::int64_t> model(dims.size());
        for (std::size_t j = 0; j < perm.size(); ++j) model[static_cast<std::size_t>(perm[j])] = dims[j];
        return model;
    };
    if (!constant_data && !out.nodes.empty() && out.nodes.back().input_size() > 1 &&
        out.nodes.back().output_size() > 0) {
        onnx::NodeProto& gather = out.nodes.back();
        std::optional<std::vector<std::int64_t>> index_dims;
        const auto t = std::find_if(out.initializers.begin(), out.initializers.end(),
                                    [&](const onnx::TensorProto& x) { return x.name() == gather.input(1); });
        if (t != out.initializers.end())
            index_dims.emplace(t->dims().begin(), t->dims().end());
        else if (model_index_dims) {
            // As the node reads them: without the leading ones beyond the model's rank.
            index_dims = model_index_dims;
            const auto rank = static_cast<std::size_t>(
                get_attribute("indices_rank", Value(std::int64_t(index_dims->size()))).as_int());
            while (index_dims->size() > rank && index_dims->front() == 1) index_dims->erase(index_dims->begin());
        }
        else if (ins.size() == 2 && ins[1] && is_attribute("indices_rank"))
            index_dims = model_indices_sizes(*this, *ins[1]);
        const std::vector<std::int64_t> data_dims = in_model_order(data.get_values(), onnx_data_perm_);
        const std::vector<std::int64_t> ov =
            in_model_order(first_shape(*this, Direction::OUTPUT).get_values(), onnx_out_perm_);
        if (index_dims) {
            std::vector<std::int64_t> given;
            for (std::size_t d = 0; d < data_dims.size(); ++d) {
                if (static_cast<std::int64_t>(d) == position)
                    given.insert(given.end(), index_dims->begin(), index_dims->end());
                else
                    given.push_back(data_dims[d]);
            }
            auto above_one = [](const std::vector<std::int64_t>& v) {
                std::vector<std::int64_t> r;
                std::copy_if(v.begin(), v.end(), std::back_inserter(r), [](std::int64_t x) { return x != 1; });
                return r;
            };
            if (given != ov) {
                if (above_one(given) != above_one(ov))
                    throw NotImplementedError(fmt::format(
                        "ONNX export of Gather {}: the node gives the sizes ({}) where its output holds ({})",
                        get_name(), fmt::join(given, ", "), fmt::join(ov, ", ")));
                const std::string result = gather.output(0);
                const std::string name = fmt::format("Gather_{}_at_data_rank", index);
                gather.set_output(0, name);
                add_onnx_reshape(out, fmt::format("Gather_{}", index), name, result, ov);
            }
        }
    }
    if (!onnx_out_perm_.empty() && !out.nodes.empty() && out.nodes.back().output_size() > 0)
        transpose_result_to_exported_order(out, fmt::format("Gather_{}", index), onnx_out_perm_);
    for (auto& t : out.initializers) reshaped.initializers.push_back(std::move(t));
    for (auto& n : out.nodes) reshaped.nodes.push_back(std::move(n));
    reshaped.outputs = std::move(out.outputs);
    return reshaped;
}

std::tuple<bool, bool, std::string> GatherND::has_onnx_corresponding_layer() const { return {true, false, "GatherND"}; }

std::int64_t GatherND::compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory* factory,
                                                   OnnxChannelPositions& is_onnx_ch_last_layers, std::int64_t layer_idx) {
    onnx_data_perm_.clear();
    onnx_out_perm_.clear();
    const ShapeList& before_in = get_shapes(Direction::INPUT);
    const ShapeList& before_out = get_shapes(Direction::OUTPUT);
    onnx_model_data_ = before_in.empty() || !before_in[0] ? nullptr : std::make_shared<AIShape>(*before_in[0]);
    onnx_model_out_ = before_out.empty() || !before_out[0] ? nullptr : std::make_shared<AIShape>(*before_out[0]);
    const std::int64_t next = AILayer::compute_onnx_exporter_shape(graph, factory, is_onnx_ch_last_layers, layer_idx);
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    if (onnx_model_data_ && !ins.empty() && ins[0]) onnx_data_perm_ = exported_axis_order(*onnx_model_data_, *ins[0]);
    if (onnx_model_out_ && !outs.empty() && outs[0]) onnx_out_perm_ = exported_axis_order(*onnx_model_out_, *outs[0]);
    return next;
}

OnnxTensorNode GatherND::get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                              const std::vector<AILayerPtr>&, bool, bool) {
    if (onnx_data_perm_.empty() && onnx_out_perm_.empty()) return model_order_node(graph, tensors, index);
    if (tensors.empty() || !onnx_model_data_ || !onnx_model_out_)
        throw AssertionError(fmt::format("ONNX export of GatherND {}: no data or model shapes", get_name()));
    OnnxTensorNode pre;
    if (!onnx_data_perm_.empty()) {
        const std::string name = fmt::format("GatherND_{}_data_in_model_order", index);
        add_transpose_to_model_order(pre, tensors[0], name, onnx_data_perm_);
        tensors[0] = name;
    }
    // The node is written for the model's shapes.
    ShapeList model_in = get_shapes(Direction::INPUT, Implementation::DL);
    model_in[0] = onnx_model_data_;
    return finish_in_model_order(*this, std::move(pre), model_in, onnx_model_out_, onnx_out_perm_,
                                 fmt::format("GatherND_{}", index), [&] { return model_order_node(graph, tensors, index); });
}

OnnxTensorNode GatherND::model_order_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index) {
    // The exported data keep every dimension the layer sees: coordinates over a batch of one put
    // in front would name other dimensions.
    // Data that gained a batch of one are read at the model's rank, and so are computed indices;
    // the result takes the output's exported shape.
    const std::int64_t rank = get_attribute("data_rank", Value(std::int64_t(0))).as_int();
    if (rank != static_cast<std::int64_t>(first_shape(*this, Direction::INPUT).size()))
        return model_rank_indexed_node(*this, graph, tensors, index, "GatherND");
    return one_node(*this, graph, tensors, index, "GatherND",
                    [&](onnx::NodeProto& node) { add_batch_dims(*this, node); });
}

std::tuple<bool, bool, std::string> GatherElements::has_onnx_corresponding_layer() const {
    return {true, false, "GatherElements"};
}

OnnxTensorNode GatherElements::get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors,
                                                    std::int64_t index, const std::vector<AILayerPtr>&, bool, bool) {
    const AIShape& data = first_shape(*this, Direction::INPUT);
    const std::int64_t rank = get_attribute("data_rank", Value(std::int64_t(data.size()))).as_int();
    const std::int64_t a = get_attribute("orig_axis").as_int();
    const std::int64_t position = static_cast<std::int64_t>(data.size()) - rank + (a < 0 ? a + rank : a);
    return one_node(*this, graph, tensors, index, "GatherElements",
                    [&](onnx::NodeProto& node) { add_onnx_attribute(node, "axis", position); });
}

}  // namespace corvane
