#include "passes/frontend/onnx_importer.hpp"

#include <algorithm>
#include <any>
#include <cctype>
#include <variant>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "formats/onnx/onnx_quantisation.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/einsum/einsum.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"
#include "passes/frontend/onnx/onnx_batch_spell_out.hpp"
#include "passes/frontend/onnx/onnx_branch_inline.hpp"
#include "passes/frontend/onnx/onnx_conv_spell_out.hpp"
#include "passes/frontend/onnx/onnx_function_spell_out.hpp"
#include "passes/frontend/onnx/onnx_operator_spell_out.hpp"
#include "passes/frontend/onnx/onnx_pool_spell_out.hpp"
#include "passes/frontend/onnx/onnx_pad_fold.hpp"
#include "passes/frontend/onnx/onnx_shape_fold.hpp"
#include "passes/frontend/onnx/onnx_signal_fold.hpp"
#include "passes/frontend/onnx/onnx_node_walk.hpp"
#include "passes/frontend/onnx/onnx_qdq_casts.hpp"
#include "passes/frontend/onnx/onnx_reverse_sequence.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

bool ends_with_onnx(const std::string& text) {
    constexpr std::string_view suffix = ".onnx";
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Gives every symbolic dimension of the graph inputs a size: the user's ("generate.input_shapes")
// or 1. The model is not run through the ONNX checker here (fix_model does so, and the checker
// refuses models that run fine: newer IR versions, unsorted nodes).
void fix_input_dims(OnnxModel& model, const Context* context, Logger* logger) {
    onnx::ModelProto& proto = model.proto();
    const onnx::GraphProto& g = proto.graph();
    std::set<std::string> initialisers;
    for (const auto& t : g.initializer()) initialisers.insert(t.name());
    google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> inputs;
    for (const auto& i : g.input())
        if (!initialisers.contains(i.name())) *inputs.Add() = i;
    std::optional<std::string> asked;
    if (context) {
        const OptionValue v = context->get_option("generate.input_shapes", OptionValue());
        if (v.is_string()) asked = v.get<std::string>();
        else if (!v.is_null()) throw TypeError("Option generate.input_shapes must be a text");
    }
    // One shape alone, "(1,224,224,3)", is the shape of the first input.
    if (asked) {
        const py::PyValue parsed = parse_py_literal(*asked);
        if (const auto* t = std::get_if<py::PyValue::Tuple>(&parsed.variant());
            t && !t->items.empty() && std::all_of(t->items.begin(), t->items.end(), [](const py::PyValue& x) { return x.is_int(); }))
            asked = "[" + *asked + "]";
    }
    OnnxLog log;
    if (logger) log = [logger](const std::string& m) { logger->debug(m); };
    const auto fixed = _compute_new_tensor_shapes(inputs, asked, log);
    if (!fixed) return;
    auto stated = [](const onnx::ValueInfoProto& v) {
        std::vector<py::PyValue> dims;
        if (!v.type().has_tensor_type()) return dims;
        for (const auto& d : v.type().tensor_type().shape().dim()) {
            if (d.has_dim_value()) dims.emplace_back(d.dim_value());
            else if (!d.dim_param().empty()) dims.emplace_back(d.dim_param());
            else dims.emplace_back(std::int64_t{-1});  // unknown: a generated name
        }
        return dims;
    };
    OnnxDims in, out;
    // A symbolic name an input's axis was given a size for: the outputs' axes of that name
    // take it too (a batch "N" in and out).
    std::map<std::string, py::PyValue> named;
    std::size_t k = 0;
    for (const auto& i : g.input()) {
        if (initialisers.contains(i.name()) || k >= fixed->size()) {
            in.insert_or_assign(i.name(), stated(i));
            continue;
        }
        const std::vector<py::PyValue>& sizes = (*fixed)[k++];
        const auto& dims = i.type().tensor_type().shape().dim();
        for (int d = 0; d < dims.size() && d < static_cast<int>(sizes.size()); ++d)
            if (!dims[d].dim_param().empty() && sizes[static_cast<std::size_t>(d)].is_int())
                named.emplace(dims[d].dim_param(), sizes[static_cast<std::size_t>(d)]);
        in.insert_or_assign(i.name(), sizes);
    }
    for (const auto& o : g.output()) {
        std::vector<py::PyValue> dims = stated(o);
        for (auto& d : dims)
            if (d.is_str())
                if (const auto it = named.find(std::get<std::string>(d.variant())); it != named.end()) d = it->second;
        out.insert_or_assign(o.name(), std::move(dims));
    }
    custom_update_inputs_outputs_dims(proto, in, out);
    model.rescan_types();
}

// A QLinearMatMul whose constant B is a stack of matrices (three axes or more) has no int8 dense
// kernel (one weight matrix): it is spelt out as the product of its real values, the form a QDQ
// model gives, DequantizeLinear of A and of B, MatMul, QuantizeLinear to the output's codes. Its
// quantisations are per tensor; other forms are refused by name.
void spell_out_batched_qlinear_matmuls(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    std::map<std::string, const onnx::TensorProto*> initialisers;
    for (const auto& t : g.initializer()) initialisers.emplace(t.name(), &t);
    auto elements = [&](const std::string& name) -> std::optional<std::int64_t> {
        const auto it = initialisers.find(name);
        if (it == initialisers.end()) return std::nullopt;
        std::int64_t n = 1;
        for (std::int64_t d : it->second->dims()) n *= d;
        return n;
    };
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    bool changed = false;
    for (const onnx::NodeProto& node : g.node()) {
        const auto b = node.input_size() == 8 ? initialisers.find(node.input(3)) : initialisers.end();
        if (node.op_type() != "QLinearMatMul" || !OnnxModel::domain_of(node).empty() || b == initialisers.end() ||
            b->second->dims_size() < 3 || node.output_size() != 1) {
            *nodes.Add() = node;
            continue;
        }
        const std::string what = fmt::format("{}: QLinearMatMul node '{}'", model.filename(), node.name());
        for (int port : {1, 2, 4, 5, 6, 7})
            if (elements(node.input(port)) != std::optional<std::int64_t>(1))
                throw NotImplementedError(fmt::format("{}: a batch of weight matrices with its input {} '{}' not one "
                                                      "constant value (only quantisations per tensor are spelt out)",
                                                      what, port, node.input(port)));
        const std::string y = node.output(0);
        const std::string base = node.name().empty() ? y : node.name();
        auto add = [&](const char* type, std::vector<std::string> ins, const std::string& out, const std::string& name) {
            onnx::NodeProto* n = nodes.Add();
            n->set_op_type(type);
            n->set_name(name);
            for (const std::string& i : ins) n->add_input(i);
            n->add_output(out);
        };
        add("DequantizeLinear", {node.input(0), node.input(1), node.input(2)}, y + "_a_real", base + "_a_real");
        add("DequantizeLinear", {node.input(3), node.input(4), node.input(5)}, y + "_b_real", base + "_b_real");
        add("MatMul", {y + "_a_real", y + "_b_real"}, y + "_real", base + "_real");
        add("QuantizeLinear", {y + "_real", node.input(6), node.input(7)}, y, base);
        changed = true;
    }
    if (!changed) return;
    *g.mutable_node() = std::move(nodes);
    model.rescan_types();
}

// The initialisers by name (their index), but for those a graph input names: those are
// replaceable at run time, no constant.
std::map<std::string, int> constant_initialisers(const onnx::GraphProto& g) {
    std::map<std::string, int> initialisers;
    for (int i = 0; i < g.initializer_size(); ++i) initialisers.emplace(g.initializer(i).name(), i);
    for (const auto& in : g.input()) initialisers.erase(in.name());
    return initialisers;
}

// How many readers each name has: a node input each, and a graph output one.
std::map<std::string, int> reader_counts(const onnx::GraphProto& g) {
    std::map<std::string, int> readers;
    for (const onnx::NodeProto& node : g.node())
        for (const std::string& in : node.input()) ++readers[in];
    for (const auto& out : g.output()) ++readers[out.name()];
    return readers;
}

// A QuantizeLinear of a float initialiser by constant parameters (the weights of a model trained
// with quantisation, exported as float values quantised in the graph): an initialiser of its
// codes in its place, the form of integer weights it equals, so that the DequantizeLinear after it
// is folded or absorbed as for them.
void fold_quantised_float_initialisers(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    std::set<std::string> graph_outputs, graph_inputs;
    for (const auto& out : g.output()) graph_outputs.insert(out.name());
    for (const auto& in : g.input()) graph_inputs.insert(in.name());
    std::map<std::string, int> initialisers;
    for (int i = 0; i < g.initializer_size(); ++i) initialisers.emplace(g.initializer(i).name(), i);
    // The tensors an Einsum reads through a DequantizeLinear.
    std::set<std::string> einsum_operands, dequantised_for_einsum;
    for (const onnx::NodeProto& node : g.node())
        if (node.op_type() == "Einsum") einsum_operands.insert(node.input().begin(), node.input().end());
    for (const onnx::NodeProto& node : g.node())
        if (node.op_type() == "DequantizeLinear" && node.input_size() > 0 && node.output_size() == 1 &&
            einsum_operands.contains(node.output(0)))
            dequantised_for_einsum.insert(node.input(0));
    std::map<std::string, onnx::TensorProto> folded;
    for (const onnx::NodeProto& node : g.node()) {
        if (node.op_type() != "QuantizeLinear" || !OnnxModel::domain_of(node).empty() || node.output_size() != 1 ||
            node.input_size() < 2 || graph_outputs.contains(node.output(0)))
            continue;
        auto tensor = [&](int port) -> const onnx::TensorProto* {
            if (node.input_size() <= port || node.input(port).empty() || graph_inputs.contains(node.input(port)))
                return nullptr;
            const auto i = initialisers.find(node.input(port));
            return i == initialisers.end() ? nullptr : &g.initializer(i->second);
        };
        const onnx::TensorProto* x = tensor(0);
        const onnx::TensorProto* scale = tensor(1);
        const bool has_zero = node.input_size() > 2 && !node.input(2).empty();
        const onnx::TensorProto* zero = has_zero ? tensor(2) : nullptr;
        if (!x || !scale || (has_zero && !zero) || x->data_type() != onnx::TensorProto::FLOAT) continue;
        std::int64_t axis = 1;
        bool other = false;
        for (const onnx::AttributeProto& a : node.attribute()) {
            if (a.name() == "axis") axis = a.i();
            else if (a.name() != "saturate") other = true;  // block_size and the rest: the layer decides
        }
        if (other) continue;
        const std::string owner = fmt::format("QuantizeLinear node '{}'", node.name());
        const NdArray values = model.tensor_values(*x, owner);
        const NdArray s = model.tensor_values(*scale, owner);
        std::optional<NdArray> z;
        if (zero) z = model.tensor_values(*zero, owner);
        // Scales and zero points the layer refuses stay for its import to name.
        if (s.ndim() > 1 || (z && z->shape() != s.shape())) continue;
        // An Einsum's constant quantised per axis keeps the layer's fold: its rewrite takes a cast
        // of those codes, not yet an initialiser of them.
        if (s.size() > 1 && dequantised_for_einsum.contains(node.output(0))) continue;
        NdArray codes;
        try {
            codes = onnx_quantise(values, s, z ? &*z : nullptr, axis, owner);
        } catch (const ValueError& e) {
            throw InvalidModelError(e.message());
        }
        onnx::TensorProto t;
        t.set_name(node.output(0));
        t.set_data_type(z ? zero->data_type() : onnx::TensorProto::UINT8);
        for (const std::int64_t d : x->dims()) t.add_dims(d);
        for (const std::int64_t c : codes.to_int64s()) t.add_int32_data(static_cast<std::int32_t>(c));
        folded.emplace(node.output(0), std::move(t));
    }
    if (folded.empty()) return;
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    for (const onnx::NodeProto& node : g.node()) {
        if (node.op_type() == "QuantizeLinear" && node.output_size() == 1 && folded.contains(node.output(0))) {
            *g.add_initializer() = folded.at(node.output(0));
            continue;
        }
        *nodes.Add() = node;
    }
    *g.mutable_node() = std::move(nodes);
    model.rescan_types();
}

// The vector of a MatMul by a constant vector in the two other forms exporters write, made the
// one-axis initialiser the vector rewrite below takes: a Constant node's tensor (whose product
// read, unrewritten, memory never written: garbage outputs), and a DequantizeLinear per axis of
// one-axis codes (no int8 kernel scales its sum term by term), replaced by its real values, the
// product then running in real numbers between its input's and output's quantisations.
void hoist_constant_vectors_of_matmuls(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    std::set<std::string> b_operands, graph_outputs, graph_inputs;
    std::map<std::string, int> readers;
    for (const onnx::NodeProto& node : g.node()) {
        for (const std::string& in : node.input()) ++readers[in];
        if (node.op_type() == "MatMul" && OnnxModel::domain_of(node).empty() && node.input_size() == 2)
            b_operands.insert(node.input(1));
    }
    for (const auto& out : g.output()) graph_outputs.insert(out.name());
    for (const auto& in : g.input()) graph_inputs.insert(in.name());
    std::map<std::string, int> initialisers;
    for (int i = 0; i < g.initializer_size(); ++i) initialisers.emplace(g.initializer(i).name(), i);
    // One-axis tensors of Constant nodes, by output.
    std::map<std::string, onnx::TensorProto> constants;
    for (const onnx::NodeProto& node : g.node()) {
        if (node.op_type() != "Constant" || !OnnxModel::domain_of(node).empty() || node.output_size() != 1 ||
            node.attribute_size() != 1)
            continue;
        const onnx::AttributeProto& at = node.attribute(0);
        onnx::TensorProto t;
        if (at.name() == "value" && at.has_t()) {
            t = at.t();
        } else if (at.name() == "value_floats") {
            t.set_data_type(onnx::TensorProto::FLOAT);
            t.add_dims(at.floats_size());
            for (float v : at.floats()) t.add_float_data(v);
        } else {
            continue;
        }
        if (t.dims_size() != 1) continue;
        t.set_name(node.output(0));
        constants.emplace(node.output(0), std::move(t));
    }
    std::set<std::string> hoisted, dropped;
    // The per-axis dequantisations to fold: the node's output -> its real values.
    std::map<std::string, onnx::TensorProto> folded;
    for (const onnx::NodeProto& node : g.node()) {
        if (node.op_type() != "DequantizeLinear" || !OnnxModel::domain_of(node).empty() || node.output_size() != 1 ||
            node.input_size() < 2 || !b_operands.contains(node.output(0)) || graph_outputs.contains(node.output(0)))
            continue;
        auto tensor = [&](int port) -> const onnx::TensorProto* {
            if (node.input_size() <= port || node.input(port).empty() || graph_inputs.contains(node.input(port)))
                return nullptr;
            if (const auto c = constants.find(node.input(port)); c != constants.end()) return &c->second;
            if (const auto i = initialisers.find(node.input(port)); i != initialisers.end()) return &g.initializer(i->second);
            return nullptr;
        };
        const onnx::TensorProto* codes = tensor(0);
        const onnx::TensorProto* scale = tensor(1);
        const onnx::TensorProto* zero = node.input_size() > 2 && !node.input(2).empty() ? tensor(2) : nullptr;
        if (!codes || !scale || (node.input_size() > 2 && !node.input(2).empty() && !zero) || codes->dims_size() != 1)
            continue;
        if (scale->dims_size() != 1 || scale->dims(0) != codes->dims(0) || scale->dims(0) < 2 ||
            scale->data_type() != onnx::TensorProto::FLOAT) {
            // Per tensor: the vector rewrite takes the codes; a Constant node's become an initialiser.
            if (constants.contains(node.input(0))) hoisted.insert(node.input(0));
            continue;
        }
        const std::string owner = fmt::format("DequantizeLinear node '{}'", node.name());
        const std::vector<double> qv = model.tensor_values(*codes, owner).to_doubles();
        const std::vector<double> sv = model.tensor_values(*scale, owner).to_doubles();
        const std::vector<double> zv =
            zero ? model.tensor_values(*zero, owner).to_doubles() : std::vector<double>(qv.size(), 0.0);
        if (zv.size() != qv.size() || sv.size() != qv.size()) continue;
        onnx::TensorProto real;
        real.set_name(node.output(0));
        real.set_data_type(onnx::TensorProto::FLOAT);
        real.add_dims(static_cast<std::int64_t>(qv.size()));
        // As DequantizeLinear computes it in float: (code - zero) times the scale.
        for (std::size_t k = 0; k < qv.size(); ++k)
            real.add_float_data(static_cast<float>(static_cast<float>(qv[k] - zv[k]) * static_cast<float>(sv[k])));
        folded.emplace(node.output(0), std::move(real));
        // Its Constant nodes read by it alone go with it.
        for (int port = 0; port < node.input_size() && port < 3; ++port)
            if (constants.contains(node.input(port)) && readers[node.input(port)] == 1 &&
                !graph_outputs.contains(node.input(port)))
                dropped.insert(node.input(port));
    }
    for (const auto& [name, t] : constants)
        if (b_operands.contains(name)) hoisted.insert(name);
    if (hoisted.empty() && folded.empty()) return;
    // A hoisted Constant node that is also a graph output stays for that output; its readers take
    // an initialiser of its values under a name of its own.
    std::set<std::string> names = onnx_graph_names(g);
    std::map<std::string, std::string> renamed;
    for (const std::string& name : hoisted)
        if (graph_outputs.contains(name)) renamed.emplace(name, onnx_fresh_name(names, name + "_values"));
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    for (const onnx::NodeProto& node : g.node()) {
        if (node.output_size() == 1 && folded.contains(node.output(0))) {
            *g.add_initializer() = folded.at(node.output(0));
            continue;
        }
        if (node.op_type() == "Constant" && node.output_size() == 1 &&
            (hoisted.contains(node.output(0)) || dropped.contains(node.output(0)))) {
            if (hoisted.contains(node.output(0))) {
                onnx::TensorProto* t = g.add_initializer();
                *t = constants.at(node.output(0));
                if (const auto r = renamed.find(node.output(0)); r != renamed.end()) {
                    t->set_name(r->second);
                    *nodes.Add() = node;
                }
            }
            continue;
        }
        onnx::NodeProto* kept = nodes.Add();
        *kept = node;
        for (int k = 0; k < kept->input_size(); ++k)
            if (const auto r = renamed.find(kept->input(k)); r != renamed.end()) kept->set_input(k, r->second);
    }
    *g.mutable_node() = std::move(nodes);
    model.rescan_types();
}

// An Einsum by a quantised constant (a DequantizeLinear per tensor of an initialiser's codes,
// each read by the next alone) that is a matrix product by one matrix: the first operand and the
// output in the product's order (stack, rows, sum) and (stack, rows, columns), the constant's
// stack letters of size one. It is the MatMul by those codes laid out (sum, columns): a quantised
// dense kernel, which the matrix product of two run-time operands the Einsum runs as has not.
void spell_out_einsums_by_quantised_constants(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    std::map<std::string, int> initialisers = constant_initialisers(g);
    std::map<std::string, int> readers = reader_counts(g);
    std::map<std::string, const onnx::NodeProto*> dequantised;
    for (const onnx::NodeProto& node : g.node())
        if (node.op_type() == "DequantizeLinear" && OnnxModel::domain_of(node).empty() && node.output_size() == 1)
            dequantised.emplace(node.output(0), &node);
    auto one_value = [&](const onnx::NodeProto& dq, int port) {
        if (dq.input_size() <= port || dq.input(port).empty()) return port == 2;
        const auto it = initialisers.find(dq.input(port));
        if (it == initialisers.end()) return false;
        std::int64_t n = 1;
        for (std::int64_t d : g.initializer(it->second).dims()) n *= d;
        return n == 1;
    };
    std::set<std::string> stale;  // tensors whose stated shapes no longer hold
    bool changed = false;
    for (onnx::NodeProto& node : *g.mutable_node()) {
        if (node.op_type() != "Einsum" || !OnnxModel::domain_of(node).empty() || node.input_size() != 2 ||
            node.output_size() != 1)
            continue;
        const auto dq = dequantised.find(node.input(1));
        if (dq == dequantised.end() || readers[node.input(1)] != 1 || dq->second->input_size() < 2) continue;
        const auto codes = initialisers.find(dq->second->input(0));
        if (codes == initialisers.end() || readers[codes->first] != 1 || !one_value(*dq->second, 1) ||
            !one_value(*dq->second, 2))
            continue;
        onnx::TensorProto& t = *g.mutable_initializer(codes->second);
        if (t.data_type() != onnx::TensorProto::INT8 && t.data_type() != onnx::TensorProto::UINT8) continue;
        std::string e;
        for (const auto& at : node.attribute())
            if (at.name() == "equation")
                for (char c : at.s())
                    if (c != ' ' && c != '\t') e += c;
        if (e.find("...") != std::string::npos || e.find("->") == std::string::npos) continue;
        EinsumEquation q;
        try {
            q = EinsumEquation::parse(e, node.name());
        } catch (const NotImplementedError&) {
            continue;
        }
        if (q.a != q.a_order() || q.out != q.product_order() || t.dims_size() != static_cast<int>(q.b.size())) continue;
        bool ones = true;
        for (std::size_t k = 0; k < q.b.size(); ++k)
            if (q.b[k] != q.sum && q.b[k] != q.columns && t.dims(static_cast<int>(k)) != 1) ones = false;
        if (!ones) continue;
        // The codes laid out (sum, columns), the stack's axes of one dropped.
        const NdArray v = model.tensor_values(t, fmt::format("DequantizeLinear node '{}'", dq->second->name()));
        const auto at_sum = static_cast<int>(q.b.find(q.sum)), at_columns = static_cast<int>(q.b.find(q.columns));
        std::vector<int> axes;
        for (int k = 0; k < v.ndim(); ++k)
            if (k != at_sum && k != at_columns) axes.push_back(k);
        axes.push_back(at_sum);
        axes.push_back(at_columns);
        const NdArray laid = v.transpose(axes).reshape({v.dim(at_sum), v.dim(at_columns)});
        std::string raw(static_cast<std::size_t>(laid.size()), '\0');
        for (std::int64_t k = 0; k < laid.size(); ++k)
            raw[static_cast<std::size_t>(k)] = t.data_type() == onnx::TensorProto::INT8
                                                   ? static_cast<char>(static_cast<std::int8_t>(laid.get(k)))
                                                   : static_cast<char>(static_cast<std::uint8_t>(laid.get(k)));
        const int type = t.data_type();
        const std::string name = t.name();
        t.Clear();
        t.set_name(name);
        t.set_data_type(type);
        t.add_dims(laid.dim(0));
        t.add_dims(laid.dim(1));
        t.set_raw_data(raw);
        stale.insert(node.input(1));
        node.set_op_type("MatMul");
        node.clear_attribute();
        changed = true;
    }
    if (!changed) return;
    auto* infos = g.mutable_value_info();
    for (int i = infos->size() - 1; i >= 0; --i)
        if (stale.contains(infos->Get(i).name())) infos->DeleteSubrange(i, 1);
    model.rescan_types();
}

// An Einsum by a constant second operand whose letters travel together in every term (Keras
// EinsumDense: "abc,cde->abde", "abcd,cde->abe") is the product by that constant with those axes
// merged, its bytes as they stand under the merged dims: the first operand and the output take
// the merge by a Reshape either side (their letters behind the first two axes, as the Einsum
// import merges a run-time operand's). The import then sees a product it has (a dense kernel).
void merge_einsum_constant_axes(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    std::map<std::string, int> initialisers = constant_initialisers(g);
    std::map<std::string, int> readers = reader_counts(g);
    std::set<std::string> names = onnx_graph_names(g);
    auto fresh = [&](const std::string& base) { return onnx_fresh_name(names, base); };
    auto known_dims = [&](const std::string& tensor) -> std::optional<std::vector<std::int64_t>> {
        const auto t = model.tensor_types().find(tensor);
        if (t == model.tensor_types().end() || !t->second.shape) return std::nullopt;
        std::vector<std::int64_t> v;
        for (const OnnxDim& d : *t->second.shape) {
            if (!d.value || *d.value <= 0) return std::nullopt;
            v.push_back(*d.value);
        }
        return v;
    };
    auto has = [](const std::string& t, char c) { return t.find(c) != std::string::npos; };
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    bool changed = false;
    for (const onnx::NodeProto& node : g.node()) {
        *nodes.Add() = node;
        if (node.op_type() != "Einsum" || !OnnxModel::domain_of(node).empty() || node.input_size() != 2 ||
            node.output_size() != 1 || !initialisers.contains(node.input(1)) || initialisers.contains(node.input(0)))
            continue;
        std::string e;
        for (const auto& at : node.attribute())
            if (at.name() == "equation")
                for (char c : at.s())
                    if (c != ' ') e += c;
        const auto comma = e.find(','), arrow = e.find("->");
        if (comma == std::string::npos || arrow == std::string::npos || arrow < comma) continue;
        const std::string ta = e.substr(0, comma), tb = e.substr(comma + 1, arrow - comma - 1), to = e.substr(arrow + 2);
        bool plain = !ta.empty() && !tb.empty() && !to.empty();
        for (const std::string* t : {&ta, &tb, &to})
            for (std::size_t i = 0; i < t->size(); ++i)
                if (!std::isalpha(static_cast<unsigned char>((*t)[i])) || t->find((*t)[i], i + 1) != std::string::npos)
                    plain = false;
        const onnx::TensorProto& w = g.initializer(initialisers.at(node.input(1)));
        // The first operand's dims, where the model states them (an exporter often does not for
        // a tensor between nodes): the letters it shares with the constant are known anyway.
        const auto a_dims = known_dims(node.input(0));
        if (!plain || (a_dims && a_dims->size() != ta.size()) || w.dims_size() != static_cast<int>(tb.size()) ||
            tb.size() < 3)
            continue;
        // y follows x in every term that holds either; in a run-time term behind its first two axes.
        auto joins = [&](char x, char y) {
            for (const std::string* t : {&ta, &tb, &to}) {
                const auto px = t->find(x), py = t->find(y);
                if (px == std::string::npos && py == std::string::npos) continue;
                if (px == std::string::npos || py != px + 1 || (t != &tb && px < 2)) return false;
            }
            return true;
        };
        std::map<char, std::int64_t> size;
        for (std::size_t i = 0; i < tb.size(); ++i) size[tb[i]] = w.dims(static_cast<int>(i));
        bool consistent = true;
        for (std::size_t i = 0; a_dims && i < ta.size(); ++i)
            if (const auto [it, added] = size.emplace(ta[i], (*a_dims)[i]); !added && it->second != (*a_dims)[i])
                consistent = false;  // the import names the fault
        if (!consistent) continue;
        auto merged = [&](const std::string& t) {
            std::string m;
            for (std::size_t i = 0; i < t.size(); ++i)
                if (i == 0 || !joins(t[i - 1], t[i])) m += t[i];
            return m;
        };
        // A Reshape's shape between the term `full` and its merged form: to the merged form
        // (`split` false) or back (true). 0 (the input's own size at that place) ahead of the first
        // merged letter, the sizes from there on; none when one is not known.
        auto reshape_to = [&](const std::string& full, const std::string& merged_term, bool split)
            -> std::optional<std::vector<std::int64_t>> {
            const std::string& target = split ? full : merged_term;
            auto alone = [&](char c) {
                const auto at = full.find(c);
                return at + 1 >= full.size() || !joins(c, full[at + 1]);
            };
            std::size_t same = 0;
            while (same < merged_term.size() && full[same] == merged_term[same] && alone(full[same])) ++same;
            std::vector<std::int64_t> v(same, 0);
            for (std::size_t i = same; i < target.size(); ++i) {
                std::int64_t n = 1;
                for (std::size_t k = full.find(target[i]); k < full.size(); ++k) {
                    if (k != full.find(target[i]) && (split || !joins(full[k - 1], full[k]))) break;
                    if (!size.contains(full[k])) return std::nullopt;
                    n *= size.at(full[k]);
                }
                v.push_back(n);
            }
            return v;
        };
        auto stated = [&](const std::string& t) -> std::optional<std::vector<std::int64_t>> {
            std::vector<std::int64_t> v;
            for (char c : t) {
                if (!size.contains(c)) return std::nullopt;
                v.push_back(size.at(c));
            }
            return v;
        };
        auto merged_dims = [&](const std::string& t, const std::vector<std::int64_t>& dims) {
            std::vector<std::int64_t> v;
            for (std::size_t i = 0; i < t.size(); ++i) {
                if (i == 0 || !joins(t[i - 1], t[i])) v.push_back(dims[i]);
                else v.back() *= dims[i];
            }
            return v;
        };
        const std::string ma = merged(ta), mb = merged(tb), mo = merged(to);
        if (mb == tb) continue;
        bool letters_known = true;
        for (char c : tb)
            if (!has(ta, c) && !has(to, c)) letters_known = false;
        if (!letters_known) continue;
        // The merged operand's and the split output's shapes (by the sizes of the letters at and
        // behind a merge: the constant's, or the stated dims).
        const auto a_shape =
            ma != ta ? reshape_to(ta, ma, false) : std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{});
        const auto y_shape =
            mo != to ? reshape_to(to, mo, true) : std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{});
        if (!a_shape || !y_shape) continue;
        std::vector<std::int64_t> b_dims(w.dims().begin(), w.dims().end());
        const std::string y = node.output(0);
        const std::string base = node.name().empty() ? y : node.name();
        onnx::NodeProto* einsum = nodes.Mutable(nodes.size() - 1);
        auto add_value_info = [&](const std::string& name, std::int32_t elem,
                                  const std::optional<std::vector<std::int64_t>>& dims) {
            onnx::ValueInfoProto* v = g.add_value_info();
            v->set_name(name);
            v->mutable_type()->mutable_tensor_type()->set_elem_type(elem);
            if (dims)
                for (std::int64_t d : *dims)
                    v->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(d);
        };
        auto shape_constant = [&](const std::vector<std::int64_t>& dims, const std::string& stem) {
            onnx::TensorProto* t = g.add_initializer();
            t->set_name(fresh(stem));
            t->set_data_type(onnx::TensorProto::INT64);
            t->add_dims(static_cast<std::int64_t>(dims.size()));
            for (std::int64_t d : dims) t->add_int64_data(d);
            return t->name();
        };
        const auto a_type = model.tensor_types().find(node.input(0));
        const std::int32_t elem = a_type != model.tensor_types().end() && a_type->second.elem_type
                                      ? a_type->second.elem_type
                                      : static_cast<std::int32_t>(onnx::TensorProto::FLOAT);
        // The constant under the merged dims (a copy when others read it).
        onnx::TensorProto* kernel = nullptr;
        std::string kernel_name = node.input(1);
        if (readers[kernel_name] == 1) {
            kernel = g.mutable_initializer(initialisers.at(kernel_name));
        } else {
            kernel = g.add_initializer();
            *kernel = w;
            kernel_name = fresh(kernel_name + "_merged");
            kernel->set_name(kernel_name);
        }
        kernel->clear_dims();
        for (std::int64_t d : merged_dims(tb, b_dims)) kernel->add_dims(d);
        einsum->set_input(1, kernel_name);
        if (ma != ta) {
            const std::string a = fresh(node.input(0) + "_merged");
            onnx::NodeProto r;
            r.set_op_type("Reshape");
            r.set_name(fresh(base + "_merge_operand"));
            r.add_input(node.input(0));
            r.add_input(shape_constant(*a_shape, base + "_merged_shape"));
            r.add_output(a);
            add_value_info(a, elem, a_dims ? std::optional(merged_dims(ta, *a_dims)) : std::nullopt);
            einsum->set_input(0, a);
            // The Reshape goes in front of the Einsum.
            onnx::NodeProto e_copy = *einsum;
            *einsum = r;
            *nodes.Add() = e_copy;
            einsum = nodes.Mutable(nodes.size() - 1);
        }
        for (auto& at : *einsum->mutable_attribute())
            if (at.name() == "equation") at.set_s(ma + "," + mb + "->" + mo);
        if (mo != to) {
            const std::string merged_y = fresh(y + "_merged");
            einsum->set_output(0, merged_y);
            const auto y_dims = stated(to);
            add_value_info(merged_y, elem, y_dims ? std::optional(merged_dims(to, *y_dims)) : std::nullopt);
            onnx::NodeProto* r = nodes.Add();
            r->set_op_type("Reshape");
            r->set_name(fresh(base + "_split_output"));
            r->add_input(merged_y);
            r->add_input(shape_constant(*y_shape, base + "_output_shape"));
            r->add_output(y);
        }
        changed = true;
    }
    if (!changed) return;
    *g.mutable_node() = std::move(nodes);
    model.rescan_types();
}

// A MatMul by a constant vector (B of one axis: the last axis of A contracted and dropped) is a
// product by the one-column matrix [K, 1] whose unit axis a Squeeze then drops: the matrix form
// has the dense kernel the vector form lacks. A B that is also a graph input (replaceable at run
// time) keeps the node as it is.
void spell_out_matmuls_by_a_constant_vector(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    std::map<std::string, int> initialisers = constant_initialisers(g);
    std::map<std::string, int> readers = reader_counts(g);
    std::set<std::string> names = onnx_graph_names(g);
    auto fresh = [&](const std::string& base) { return onnx_fresh_name(names, base); };
    const auto opset = model.opsets().find("");
    const bool axes_as_input = opset == model.opsets().end() || opset->second >= 13;
    // A quantised vector (QDQ): the output of a DequantizeLinear, per tensor, of a one-axis
    // initialiser; both read by the product alone, the codes take the dims [K, 1] in place.
    std::map<std::string, const onnx::NodeProto*> dequantised;
    for (const onnx::NodeProto& node : g.node())
        if (node.op_type() == "DequantizeLinear" && OnnxModel::domain_of(node).empty() && node.output_size() == 1)
            dequantised.emplace(node.output(0), &node);
    auto quantised_vector = [&](const std::string& tensor) -> std::optional<int> {
        const auto dq = dequantised.find(tensor);
        if (dq == dequantised.end() || readers[tensor] != 1 || dq->second->input_size() < 2) return std::nullopt;
        const auto codes = initialisers.find(dq->second->input(0));
        const auto scale = initialisers.find(dq->second->input(1));
        if (codes == initialisers.end() || readers[codes->first] != 1 || scale == initialisers.end()) return std::nullopt;
        std::int64_t scales = 1;
        for (std::int64_t d : g.initializer(scale->second).dims()) scales *= d;
        if (g.initializer(codes->second).dims_size() != 1 || scales != 1) return std::nullopt;
        return codes->second;
    };
    // Its product is quantised and dequantised again (QuantizeLinear, then DequantizeLinear, each
    // read alone): the unit axis is dropped behind that pair, the quantised product keeping the
    // matrix product's form. The dequantised output, empty when the chain is not there.
    std::map<std::string, const onnx::NodeProto*> sole_reader;
    for (const onnx::NodeProto& node : g.node())
        for (const std::string& in : node.input())
            if (readers[in] == 1) sole_reader.insert_or_assign(in, &node);
    auto requantised = [&](const std::string& product) -> std::pair<std::string, std::string> {
        auto next = [&](const std::string& t, const char* type) -> const onnx::NodeProto* {
            const auto r = sole_reader.find(t);
            if (r == sole_reader.end() || r->second->op_type() != type || !OnnxModel::domain_of(*r->second).empty() ||
                r->second->input_size() < 1 || r->second->input(0) != t || r->second->output_size() != 1)
                return nullptr;
            return r->second;
        };
        const onnx::NodeProto* q = next(product, "QuantizeLinear");
        const onnx::NodeProto* dq = q ? next(q->output(0), "DequantizeLinear") : nullptr;
        if (!dq) return {};
        return {q->output(0), dq->output(0)};
    };
    std::map<std::string, std::string> squeeze_after;  // a dequantised product -> the node name
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    auto add_squeeze = [&](const std::string& in, const std::string& out, const std::string& base) {
        onnx::NodeProto* sq = nodes.Add();
        sq->set_op_type("Squeeze");
        sq->set_name(fresh(base + "_drop_unit_axis"));
        sq->add_input(in);
        sq->add_output(out);
        if (axes_as_input) {
            onnx::TensorProto* axes = g.add_initializer();
            axes->set_name(fresh(base + "_unit_axis"));
            axes->set_data_type(onnx::TensorProto::INT64);
            axes->add_dims(1);
            axes->add_int64_data(-1);
            sq->add_input(axes->name());
        } else {
            onnx::AttributeProto* at = sq->add_attribute();
            at->set_name("axes");
            at->set_type(onnx::AttributeProto::INTS);
            at->add_ints(-1);
        }
    };
    bool changed = false;
    for (const onnx::NodeProto& node : g.node()) {
        if (node.output_size() == 1 && squeeze_after.contains(node.output(0))) {
            const std::string y = node.output(0);
            const std::string real = fresh(y + "_column");
            onnx::NodeProto* dq = nodes.Add();
            *dq = node;
            dq->set_output(0, real);
            add_squeeze(real, y, squeeze_after.at(y));
            continue;
        }
        const auto b = node.input_size() == 2 ? initialisers.find(node.input(1)) : initialisers.end();
        const auto a_type = node.input_size() == 2 ? model.tensor_types().find(node.input(0)) : model.tensor_types().end();
        const bool a_is_vector = a_type != model.tensor_types().end() && a_type->second.shape && a_type->second.shape->size() == 1;
        const bool matmul = node.op_type() == "MatMul" && OnnxModel::domain_of(node).empty() && node.output_size() == 1 &&
                            node.input_size() == 2 && !a_is_vector;
        const std::optional<int> codes = matmul && b == initialisers.end() ? quantised_vector(node.input(1)) : std::nullopt;
        const auto [product_codes, dequantised_product] = codes ? requantised(node.output(0)) : std::pair<std::string, std::string>{};
        if (!matmul || (!codes && (b == initialisers.end() || g.initializer(b->second).dims_size() != 1))) {
            *nodes.Add() = node;
            continue;
        }
        const std::string y = node.output(0);
        const std::string base = node.name().empty() ? y : node.name();
        if (codes) {
            onnx::TensorProto* q = g.mutable_initializer(*codes);
            const std::int64_t k = q->dims(0);
            q->clear_dims();
            q->add_dims(k);
            q->add_dims(1);
            // The dequantised vector, the product and its codes gain the unit axis: their stated
            // shapes no longer hold.
            const std::set<std::string> reshaped = {node.input(1), y, product_codes};
            auto* infos = g.mutable_value_info();
            for (int i = infos->size() - 1; i >= 0; --i)
                if (reshaped.contains(infos->Get(i).name())) infos->DeleteSubrange(i, 1);
            if (dequantised_product.empty()) {
                // The product stays in real numbers: the float form (its kernel takes the
                // vector's real values), the unit axis dropped right behind it.
                const std::string product = fresh(y + "_column");
                onnx::NodeProto* mm = nodes.Add();
                *mm = node;
                mm->set_output(0, product);
                add_squeeze(product, y, base);
            } else {
                *nodes.Add() = node;
                squeeze_after.emplace(dequantised_product, base);
            }
            changed = true;
            continue;
        }
        // The column: the vector's bytes under the dims [K, 1]; a copy when others read the vector.
        std::string column = node.input(1);
        onnx::TensorProto* t = nullptr;
        if (readers[column] == 1) {
            t = g.mutable_initializer(b->second);
        } else {
            t = g.add_initializer();
            *t = g.initializer(b->second);
            --readers[column];  // the last reader takes the vector itself
            column = fresh(column + "_column");
            t->set_name(column);
            initialisers.emplace(column, g.initializer_size() - 1);
        }
        const std::int64_t k = t->dims(0);
        t->clear_dims();
        t->add_dims(k);
        t->add_dims(1);
        const std::string product = fresh(y + "_column");
        onnx::NodeProto* mm = nodes.Add();
        *mm = node;
        mm->set_input(1, column);
        mm->set_output(0, product);
        add_squeeze(product, y, base);
        changed = true;
    }
    if (!changed) return;
    *g.mutable_node() = std::move(nodes);
    model.rescan_types();
}

// A BatchNormalization whose scale, B, mean or var, a LayerNormalization or
// InstanceNormalization whose scale or B, a PRelu whose slope (or whose constant slope varies
// along axes a tensor of five or more axes folds together), a Clip
// whose bounds are known only at run time (a graph input, or computed from one) is spelt out
// before the walk: the layers take those as constant parameters, but none of them decides a
// shape, so the same arithmetic runs as element-wise nodes reading tensors. The normalisations
// normalise with scale 1 and B 0, then multiply by the scale and add B (InstanceNormalization's
// per-channel values reshaped to [C, 1, ...]); BatchNormalization is (x - mean) times
// scale / sqrt(var + epsilon), plus B, on the same [C, 1, ...] columns; PRelu is Relu(x) + slope * (x - Relu(x)), exact
// for either sign; Clip is Max by its min, then Min by its max (numpy's clip where min > max).
void spell_out_run_time_parameters(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    const std::set<std::string> dynamic = onnx_run_time_tensors(g);
    std::set<std::string> names = onnx_graph_names(g);
    auto fresh = [&](const std::string& base) { return onnx_fresh_name(names, base); };
    auto is_run_time = [&](const onnx::NodeProto& node, int k) {
        return node.input_size() > k && !node.input(k).empty() && dynamic.contains(node.input(k));
    };
    auto is_float = [&](const std::string& tensor) {
        const auto it = model.tensor_types().find(tensor);
        return it != model.tensor_types().end() && it->second.elem_type == onnx::TensorProto::FLOAT;
    };
    auto dims_of = [&](const std::string& tensor) -> std::optional<std::vector<std::int64_t>> {
        const auto it = model.tensor_types().find(tensor);
        if (it == model.tensor_types().end() || !it->second.shape) return std::nullopt;
        std::vector<std::int64_t> out;
        for (const auto& d : *it->second.shape) {
            if (!d.value) return std::nullopt;
            out.push_back(*d.value);
        }
        return out;
    };
    // Known shapes only; an unknown one keeps the layer's own refusal.
    auto operand_known = [&](const onnx::NodeProto& node, int k) {
        const auto x = dims_of(node.input(0));
        const auto p = dims_of(node.input(k));
        return x && p && p->size() <= x->size();
    };
    auto of_other_type = [&](const std::string& tensor) {
        const auto it = model.tensor_types().find(tensor);
        return it != model.tensor_types().end() && it->second.elem_type &&
               it->second.elem_type != onnx::TensorProto::FLOAT;
    };
    auto slope_fits = [&](const onnx::NodeProto& node) {
        const auto x = dims_of(node.input(0));
        const auto p = dims_of(node.input(1));
        return !x || !p || p->size() <= x->size();
    };
    // A constant slope that varies along an axis the kernel's tensor of five or more axes folds
    // into its first (all axes before the last three): the layer's slope cannot follow it there,
    // the element-wise nodes can.
    auto slope_folded = [&](const onnx::NodeProto& node) {
        const auto x = dims_of(node.input(0));
        const auto p = dims_of(node.input(1));
        if (!x || !p || x->size() < 5 || p->size() > x->size()) return false;
        const std::size_t offset = x->size() - p->size();
        for (std::size_t k = 0; k < p->size(); ++k)
            if ((*p)[k] > 1 && offset + k < x->size() - 3) return true;
        return false;
    };
    auto float_one = [&](const std::string& base) {
        const std::string name = fresh(base);
        onnx::TensorProto* t = g.add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::FLOAT);
        t->add_dims(1);
        t->add_float_data(1.0f);
        return name;
    };
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    auto add = [&](const char* type, std::vector<std::string> ins, const std::string& out, const std::string& base) {
        onnx::NodeProto* n = nodes.Add();
        n->set_op_type(type);
        n->set_name(fresh(base));
        for (const std::string& i : ins) n->add_input(i);
        n->add_output(out);
    };
    // The shape [C, 1, ...] of per-channel values beside an (N, C, ...) input of `rank` axes, as a
    // new initialiser; returns the shape and the initialiser's name.
    auto channel_column = [&](std::size_t rank, std::int64_t channels, const std::string& base) {
        std::vector<std::int64_t> column(rank - 1, 1);
        column[0] = channels;
        const std::string shape = fresh(base + "_channel_column");
        onnx::TensorProto* t = g.add_initializer();
        t->set_name(shape);
        t->set_data_type(onnx::TensorProto::INT64);
        t->add_dims(static_cast<std::int64_t>(column.size()));
        for (std::int64_t v : column) t->add_int64_data(v);
        return std::pair{column, shape};
    };
    bool changed = false;
    const google::protobuf::RepeatedPtrField<onnx::NodeProto> old = g.node();
    for (const onnx::NodeProto& node : old) {
        const std::string& type = node.op_type();
        // Clip's Max and Min have integer kernels too; the normalisation and PRelu are float.
        const bool plain = OnnxModel::domain_of(node).empty() && node.output_size() >= 1 && !node.output(0).empty() &&
                           node.input_size() >= 1 && (type == "Clip" || is_float(node.input(0)));
        const std::string base = node.name().empty() ? (plain ? node.output(0) : std::string()) : node.name();
        if (plain && type == "LayerNormalization" && (is_run_time(node, 1) || is_run_time(node, 2))) {
            bool known = true;
            for (int k : {1, 2})
                if (is_run_time(node, k) && !operand_known(node, k)) known = false;
            if (!known) {
                *nodes.Add() = node;
                continue;
            }
            const std::string y = node.output(0);
            onnx::NodeProto* ln = nodes.Add();
            *ln = node;
            ln->clear_input();
            ln->add_input(node.input(0));
            ln->add_input(is_run_time(node, 1) ? float_one(base + "_unit_scale") : node.input(1));
            const bool shift = node.input_size() > 2 && !node.input(2).empty();
            if (shift && !is_run_time(node, 1) && !is_run_time(node, 2)) ln->add_input(node.input(2));
            std::string last = fresh(y + "_normalised");
            ln->set_output(0, last);
            if (is_run_time(node, 1)) {
                const std::string scaled = shift ? fresh(y + "_scaled") : y;
                add("Mul", {last, node.input(1)}, scaled, base + "_by_scale");
                last = scaled;
            }
            if (shift) add("Add", {last, node.input(2)}, y, base + "_plus_b");
            changed = true;
            continue;
        }
        if (plain && type == "InstanceNormalization" && node.input_size() == 3 &&
            (is_run_time(node, 1) || is_run_time(node, 2))) {
            const auto x = dims_of(node.input(0));
            const onnx::TensorProto* b_init = nullptr;
            for (const auto& t : g.initializer())
                if (t.name() == node.input(2)) b_init = &t;
            if (!x || x->size() < 3 || (!is_run_time(node, 2) && !b_init)) {
                *nodes.Add() = node;
                continue;
            }
            const std::int64_t c = (*x)[1];
            // The per-channel values as [C, 1, ...] beside the (N, C, ...) input.
            const auto [column, shape] = channel_column(x->size(), c, base);
            auto filled = [&](const std::string& what, float value) {
                const std::string name = fresh(base + what);
                onnx::TensorProto* t = g.add_initializer();
                t->set_name(name);
                t->set_data_type(onnx::TensorProto::FLOAT);
                t->add_dims(c);
                for (std::int64_t k = 0; k < c; ++k) t->add_float_data(value);
                return name;
            };
            const std::string y = node.output(0);
            onnx::NodeProto* in = nodes.Add();
            *in = node;
            const bool scale = is_run_time(node, 1);
            in->set_input(1, scale ? filled("_unit_scale", 1.0f) : node.input(1));
            in->set_input(2, filled("_zero_shift", 0.0f));
            std::string last = fresh(y + "_normalised");
            in->set_output(0, last);
            if (scale) {
                const std::string s_col = fresh(y + "_scale_column"), scaled = fresh(y + "_scaled");
                add("Reshape", {node.input(1), shape}, s_col, base + "_scale_reshaped");
                add("Mul", {last, s_col}, scaled, base + "_by_scale");
                last = scaled;
            }
            std::string b_col = fresh(y + "_shift_column");
            if (is_run_time(node, 2)) {
                add("Reshape", {node.input(2), shape}, b_col, base + "_b_reshaped");
            } else {
                // A constant B is laid out as a [C, 1, ...] constant of its own.
                onnx::TensorProto* t = g.add_initializer();
                *t = *b_init;
                t->set_name(b_col);
                t->clear_dims();
                for (std::int64_t v : column) t->add_dims(v);
            }
            add("Add", {last, b_col}, y, base + "_plus_b");
            changed = true;
            continue;
        }
        if (plain && type == "BatchNormalization" && node.input_size() == 5 && node.output_size() == 1 &&
            (is_run_time(node, 1) || is_run_time(node, 2) || is_run_time(node, 3) || is_run_time(node, 4))) {
            const auto x = dims_of(node.input(0));
            std::map<std::string, const onnx::TensorProto*> constants;
            for (const auto& t : g.initializer()) constants.emplace(t.name(), &t);
            bool known = x && x->size() >= 2;
            for (int k = 1; k <= 4 && known; ++k)
                known = is_run_time(node, k) || constants.contains(node.input(k));
            // One value per channel each (opsets before 9 allowed per-element parameters, spatial = 0).
            for (int k = 1; k <= 4 && known; ++k) {
                if (is_run_time(node, k)) {
                    // Sizes not recorded (a computed vector): the Reshape to the column checks them.
                    const auto d = dims_of(node.input(k));
                    known = !d || *d == std::vector<std::int64_t>{(*x)[1]};
                } else {
                    const auto& d = constants.at(node.input(k))->dims();
                    known = d.size() == 1 && d[0] == (*x)[1];
                }
            }
            bool training = false, per_element = false;
            float epsilon = 1e-5f;
            for (const auto& a : node.attribute()) {
                if (a.name() == "training_mode") training = a.i() != 0;
                if (a.name() == "spatial") per_element = a.i() == 0;
                if (a.name() == "epsilon") epsilon = a.f();
            }
            // The training form (batch statistics) and parameters from other nodes keep the layer's refusal.
            if (!known || training || per_element) {
                *nodes.Add() = node;
                continue;
            }
            // Each per-channel vector as [C, 1, ...] beside the (N, C, ...) input.
            const auto [column, shape] = channel_column(x->size(), (*x)[1], base);
            const std::string y = node.output(0);
            auto as_column = [&](int k, const char* what) {
                const std::string col = fresh(y + "_" + what + "_column");
                if (is_run_time(node, k)) {
                    add("Reshape", {node.input(k), shape}, col, base + "_" + what + "_reshaped");
                } else {
                    onnx::TensorProto* t = g.add_initializer();
                    *t = *constants.at(node.input(k));
                    t->set_name(col);
                    t->clear_dims();
                    for (std::int64_t v : column) t->add_dims(v);
                }
                return col;
            };
            const std::string scale = as_column(1, "scale"), shift = as_column(2, "b"), mean = as_column(3, "mean"),
                              var = as_column(4, "var");
            const std::string eps = fresh(base + "_epsilon");
            {
                onnx::TensorProto* t = g.add_initializer();
                t->set_name(eps);
                t->set_data_type(onnx::TensorProto::FLOAT);
                // Of the columns' shape: a lone value broadcast against them is laid out apart.
                for (std::int64_t v : column) t->add_dims(v);
                for (std::int64_t k = 0; k < column[0]; ++k) t->add_float_data(epsilon);
            }
            // y = (x - mean) * (scale / sqrt(var + epsilon)) + B
            const std::string widened = fresh(y + "_var_eps"), root = fresh(y + "_std"), factor = fresh(y + "_factor"),
                              centred = fresh(y + "_centred"), scaled = fresh(y + "_scaled");
            add("Add", {var, eps}, widened, base + "_plus_epsilon");
            add("Sqrt", {widened}, root, base + "_sqrt");
            add("Div", {scale, root}, factor, base + "_factor");
            add("Sub", {node.input(0), mean}, centred, base + "_minus_mean");
            add("Mul", {centred, factor}, scaled, base + "_by_factor");
            add("Add", {scaled, shift}, y, base + "_plus_b");
            changed = true;
            continue;
        }
        // PRelu's slope broadcasts to X one way, so that the spelled-out nodes give X's shape whatever
        // shapes the model states (an exporter states none for X behind a Conv, nor the type): only a
        // slope known to have more axes than X, or a type known not to be float, keeps the layer's refusal.
        const bool float_prelu = type == "PRelu" && OnnxModel::domain_of(node).empty() && node.input_size() == 2 &&
                                 node.output_size() >= 1 && !node.output(0).empty() &&
                                 !of_other_type(node.input(0)) && !of_other_type(node.input(1));
        if (float_prelu && ((is_run_time(node, 1) && slope_fits(node)) || slope_folded(node))) {
            const std::string y = node.output(0);
            const std::string named = base.empty() ? y : base;
            const std::string pos = fresh(y + "_positive"), neg = fresh(y + "_negative"), slope = fresh(y + "_sloped");
            add("Relu", {node.input(0)}, pos, named + "_relu");
            add("Sub", {node.input(0), pos}, neg, named + "_below_zero");
            add("Mul", {neg, node.input(1)}, slope, named + "_by_slope");
            add("Add", {pos, slope}, y, named);
            changed = true;
            continue;
        }
        if (plain && type == "Clip" && (is_run_time(node, 1) || is_run_time(node, 2))) {
            const std::string y = node.output(0);
            const bool lo = node.input_size() > 1 && !node.input(1).empty();
            const bool hi = node.input_size() > 2 && !node.input(2).empty();
            std::string last = node.input(0);
            if (lo) {
                const std::string floored = hi ? fresh(y + "_floored") : y;
                add("Max", {last, node.input(1)}, floored, base + "_at_least_min");
                last = floored;
            }
            if (hi) add("Min", {last, node.input(2)}, y, base + "_at_most_max");
            changed = true;
            continue;
        }
        *nodes.Add() = node;
    }
    if (!changed) return;
    *g.mutable_node() = std::move(nodes);
    model.rescan_types();
}

// QLinearMatMul and QLinearConv compile their weights, bias, scales and zero points into the
// kernel's parameters: one of them given as a graph input (a value the caller passes each run)
// is refused by name rather than lost.
void refuse_run_time_qlinear_parameters(const OnnxModel& model) {
    const onnx::GraphProto& g = model.proto().graph();
    std::set<std::string> fed;
    for (const auto& i : g.input()) fed.insert(i.name());
    for (const auto& t : g.initializer()) fed.erase(t.name());
    static const std::map<std::string, std::vector<const char*>> kParameters = {
        {"QLinearMatMul", {"", "a_scale", "a_zero_point", "b", "b_scale", "b_zero_point", "y_scale", "y_zero_point"}},
        {"QLinearConv", {"", "x_scale", "x_zero_point", "w", "w_scale", "w_zero_point", "y_scale", "y_zero_point", "B"}}};
    for (const onnx::NodeProto& node : g.node()) {
        const auto it = kParameters.find(node.op_type());
        if (it == kParameters.end() || !OnnxModel::domain_of(node).empty()) continue;
        for (int port = 1; port < node.input_size() && port < static_cast<int>(it->second.size()); ++port)
            if (fed.contains(node.input(port)))
                throw NotImplementedError(fmt::format(
                    "{}: {} node '{}': its {} '{}' is a graph input; the kernel takes its weights, bias, scales and "
                    "zero points as constants (initialisers)",
                    model.filename(), node.op_type(), node.name(), it->second[static_cast<std::size_t>(port)],
                    node.input(port)));
    }
}

// Slice bounds beyond int32 (2**62, -2**40: "to the end" as some writers spell it) clamp to
// int32's range, which every axis lies within: the same slice, in the constants the code holds
// (only the int64 extremes were narrowed so; any other bound refused the model). A clamped copy
// replaces a shared initialiser for the Slice alone.
void clamp_slice_bounds(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    std::map<std::string, int> index;
    for (int i = 0; i < g.initializer_size(); ++i) index.emplace(g.initializer(i).name(), i);
    std::set<std::string> names = onnx_graph_names(g);
    std::vector<onnx::TensorProto> added;
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    for (onnx::NodeProto& node : *g.mutable_node()) {
        if (node.op_type() != "Slice" || !OnnxModel::domain_of(node).empty()) continue;
        for (int k : {1, 2, 4}) {
            if (node.input_size() <= k || node.input(k).empty()) continue;
            const auto it = index.find(node.input(k));
            if (it == index.end() || g.initializer(it->second).data_type() != onnx::TensorProto::INT64) continue;
            const std::vector<std::int64_t> v = model.tensor_values(g.initializer(it->second), node.name()).to_int64s();
            if (std::all_of(v.begin(), v.end(), [&](std::int64_t x) { return x >= lo && x <= hi; })) continue;
            onnx::TensorProto t;
            t.set_name(onnx_fresh_name(names, node.input(k) + "_int32_range"));
            t.set_data_type(onnx::TensorProto::INT64);
            for (const auto d : g.initializer(it->second).dims()) t.add_dims(d);
            for (const std::int64_t x : v) t.add_int64_data(std::clamp(x, lo, hi));
            node.set_input(k, t.name());
            added.push_back(std::move(t));
        }
    }
    if (added.empty()) return;
    for (auto& t : added) *g.add_initializer() = std::move(t);
    model.rescan_types();
}

// A Transpose from channels first to channels last that gives a graph output is marked at import:
// that output is the input's channel-last buffer, the names travel and no data move. A node of the
// graph reading the same tensor would then see the input's names at the model's positions (a Conv
// taking the height for its channels): such readers take a copy of the Transpose of their own, an
// ordinary one that moves the data, and the marked one gives the graph output alone.
void split_marked_output_transposes(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    std::set<std::string> outputs;
    for (const auto& o : g.output()) outputs.insert(o.name());
    std::set<std::string> names = onnx_graph_names(g);
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    std::map<std::string, std::string> renamed;  // a marked output -> the copy its readers take
    bool changed = false;
    for (const onnx::NodeProto& node : g.node()) {
        onnx::NodeProto* kept = nodes.Add();
        *kept = node;
        for (int k = 0; k < kept->input_size(); ++k)
            if (const auto it = renamed.find(kept->input(k)); it != renamed.end()) kept->set_input(k, it->second);
        if (node.op_type() != "Transpose" || !OnnxModel::domain_of(node).empty() || node.output_size() != 1 ||
            node.input_size() < 1 || !outputs.contains(node.output(0)))
            continue;
        std::vector<std::int64_t> perm;
        for (const auto& a : node.attribute())
            if (a.name() == "perm") perm.assign(a.ints().begin(), a.ints().end());
        if (!is_channel_first_to_last(perm)) continue;
        const bool read_inside = std::any_of(g.node().begin(), g.node().end(), [&](const onnx::NodeProto& n) {
            return std::find(n.input().begin(), n.input().end(), node.output(0)) != n.input().end();
        });
        if (!read_inside) continue;
        onnx::NodeProto* copy = nodes.Add();
        *copy = node;
        copy->set_name(onnx_fresh_name(names, (node.name().empty() ? node.output(0) : node.name()) + "_read"));
        copy->set_output(0, onnx_fresh_name(names, node.output(0) + "_read"));
        renamed.emplace(node.output(0), copy->output(0));
        changed = true;
    }
    if (!changed) return;
    *g.mutable_node() = std::move(nodes);
    model.rescan_types();
}

// The node rewrites of the import, in order. One list for the import and for rewrite_as_imported:
// the per-layer validation finds a layer's node by its index in the rewritten graph, so both must
// add and drop the same nodes.
void rewrite_nodes_for_import(OnnxModel& model, bool training_layers) {
    clamp_slice_bounds(model);
    fold_onnx_shape_arithmetic(model);
    inline_known_branches(model);
    fold_empty_reductions(model);
    drop_empty_concat_inputs(model);
    fold_signal_constants(model);
    drop_casts_of_quantised_codes(model);
    crop_negative_pads(model);
    fold_pads_into_average_pools(model);
    spell_out_depth_only_pools(model);
    spell_out_function_operators(model, training_layers);
    spell_out_operators_in_other_nodes(model);
    spell_out_flag_counts(model);
    spell_out_flattened_normalisations(model);
    spell_out_gathers_of_quantised_codes(model);
    spell_out_requantised_gathers(model);
    spell_out_requantised_pads(model);
    spell_out_constant_compresses(model);
    spell_out_gathers_of_outer_axes(model);
    fold_constant_tensors(model);
    fold_constant_masks(model);
    fold_constant_nonzeros(model);
    fold_constant_value_sized(model);
    spell_out_reverse_sequences(model);
    spell_out_batched_qlinear_matmuls(model);
    fold_quantised_float_initialisers(model);
    hoist_constant_vectors_of_matmuls(model);
    spell_out_matmuls_by_a_constant_vector(model);
    merge_einsum_constant_axes(model);
    spell_out_einsums_by_quantised_constants(model);
    spell_out_input_weight_convolutions(model);
    spell_out_run_time_parameters(model);
    spell_out_batch_spanning_nodes(model);
    split_marked_output_transposes(model);
    refuse_int64_extremes_read_as_numbers(model);
}

}  // namespace

OnnxImporter::OnnxImporter() : OnnxImporter(&AILayerFactory::standard()) {}

OnnxImporter::OnnxImporter(const AILayerFactory* factory) : Importer(AIPassType::ONNX_IMPORTER), factory_(factory) {}

OnnxImporter::~OnnxImporter() = default;

std::shared_ptr<OnnxModel> OnnxImporter::_load_onnx_model(const std::string& filename) {
    try {
        return OnnxModel::load(filename);
    } catch (const InvalidModelError& e) {
        _rethrow_naming(e, filename);
    }
}

bool OnnxImporter::_has_to_be_executed() { return _runs_on(ends_with_onnx, {"ModelProto"}, "onnx"); }

void OnnxImporter::_parse(const std::vector<std::string>& input_files, AIGraph& graph) {
    if (input_files.empty() || input_files.front().empty()) throw ValueError("no model file given");
    const std::string& file = input_files.front();
    const auto model = _load_onnx_model(file);
    try {
        parse_model(*model, graph);
    } catch (const InvalidModelError& e) {
        // The walk names the node or tensor; the user also needs the file.
        _rethrow_naming(e, file);
    }
}

void OnnxImporter::_parse(const MergeModelObject& model, AIGraph& graph) {
    if (const auto* held = std::any_cast<std::shared_ptr<OnnxModel>>(&model.model); held && *held) {
        // The import fixes sizes and rewrites nodes: on its own copy, the caller's model stays as it was.
        OnnxModel copy = **held;
        parse_model(copy, graph);
        return;
    }
    if (const auto* proto = std::any_cast<onnx::ModelProto>(&model.model)) {
        const auto loaded = OnnxModel::from_proto(*proto, ".", fmt::format("merged model {}", model.name));
        parse_model(*loaded, graph);
        return;
    }
    throw ValueError(fmt::format("a merged {} model held in memory is not an ONNX model", model.class_name));
}

void OnnxImporter::rewrite_as_imported(OnnxModel& model, const Context* context) {
    fix_input_dims(model, context, nullptr);
    rewrite_nodes_for_import(model, context && context->developer_mode);
}

void OnnxImporter::fix_sizes_as_imported(OnnxModel& model, const Context* context) {
    fix_input_dims(model, context, nullptr);
    fold_onnx_shape_arithmetic(model);
    inline_known_branches(model);
}

std::map<std::string, std::vector<std::int64_t>> OnnxImporter::fixed_input_sizes(const std::string& filename,
                                                                                const Context* context) {
    const std::shared_ptr<OnnxModel> model = _load_onnx_model(filename);
    fix_input_dims(*model, context, nullptr);
    const onnx::GraphProto& g = model->graph();
    std::set<std::string> initialisers;
    for (const auto& t : g.initializer()) initialisers.insert(t.name());
    std::map<std::string, std::vector<std::int64_t>> sizes;
    for (const auto& i : g.input()) {
        if (initialisers.contains(i.name()) || !i.type().has_tensor_type()) continue;
        std::vector<std::int64_t>& dims = sizes[i.name()];
        for (const auto& d : i.type().tensor_type().shape().dim()) dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
    }
    return sizes;
}

void OnnxImporter::parse_model(OnnxModel& model, AIGraph& graph) {
    ai_assert(_context != nullptr, "ONNX import before initialisation");
    if (!_name_to_ai_layer) _name_to_ai_layer.emplace();
    fix_input_dims(model, _context, _logger);
    refuse_run_time_qlinear_parameters(model);
    rewrite_nodes_for_import(model, _context->developer_mode);
    const FrameworkOperatorMap classes = factory_->get_dl_layer_int_layer(DLFramework::ONNX, _context->developer_mode);
    const OnnxClassLookup lookup = [&](const onnx::NodeProto& node) -> const LayerClassInfo* {
        const std::string domain = OnnxModel::domain_of(node);
        // Of the other domains only the contributed quantised operators some classes list, and
        // the ONNX-ML operators (opsets 1 to 3) of the classes built for them.
        const bool ml = domain == kOnnxMlDomain && is_onnx_ml_operator(node.op_type());
        // The training domain's loss gradient, accumulator and ReLU gradient have classes of their own.
        const bool training = domain == kOnnxContribDomain &&
                              (node.op_type() == "SoftmaxCrossEntropyLossGrad" || node.op_type() == "InPlaceAccumulatorV2" ||
                               node.op_type() == "ReluGrad");
        const bool rewrite = domain == kOnnxRewriteDomain && node.op_type() == "Conv";
        if (!domain.empty() && !ml && !training && !rewrite &&
            (domain != kOnnxContribDomain || node.op_type().rfind("QLinear", 0) != 0))
            return nullptr;
        if (!classes.contains(node.op_type())) return nullptr;
        const LayerClassInfo* record = classes.at(node.op_type());
        if (record->pending || !record->hook(&LayerClassInfo::import_onnx_layer)) return nullptr;
        return record;
    };
    OnnxWalkState walk;
    walk.tensor_to_layer_index = _tensor_to_layer_index;
    walk.name_to_layer = &*_name_to_ai_layer;
    for (const auto& [name, layer] : *_name_to_ai_layer) walk.layer_names.insert(name);
    // The maps keep what was made, also when the walk stops.
    struct KeepMap {
        OnnxWalkState& walk;
        std::map<std::string, std::pair<std::string, int>>& target;
        ~KeepMap() { target = walk.tensor_to_layer_index; }
    } keep{walk, _tensor_to_layer_index};
    walk_onnx_graph(model, *_context, *factory_, lookup, graph, walk, _logger);
}

}  // namespace corvane
