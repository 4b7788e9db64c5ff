#include "passes/frontend/onnx/onnx_operator_spell_out.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "passes/frontend/onnx/onnx_conv_spell_out.hpp"

namespace corvane {

namespace {

using OperatorDims = std::vector<std::int64_t>;

std::int64_t operator_int_attribute(const onnx::NodeProto& node, const char* name, std::int64_t fallback) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return a.i();
    return fallback;
}

bool all_sizes_known(const std::optional<OperatorDims>& d) {
    if (!d) return false;
    for (std::int64_t v : *d)
        if (v < 0) return false;
    return true;
}

// The bytes of one element of an ONNX element type; 0 for one without a plain number form.
std::size_t onnx_element_bytes(std::int32_t elem) {
    switch (elem) {
        case onnx::TensorProto::BOOL:
        case onnx::TensorProto::INT8:
        case onnx::TensorProto::UINT8: return 1;
        case onnx::TensorProto::INT16:
        case onnx::TensorProto::UINT16:
        case onnx::TensorProto::FLOAT16:
        case onnx::TensorProto::BFLOAT16: return 2;
        case onnx::TensorProto::INT32:
        case onnx::TensorProto::UINT32:
        case onnx::TensorProto::FLOAT: return 4;
        case onnx::TensorProto::INT64:
        case onnx::TensorProto::UINT64:
        case onnx::TensorProto::DOUBLE: return 8;
        default: return 0;
    }
}

}  // namespace

void spell_out_operators_without_layer(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    bool any = false;
    for (const auto& n : g.node())
        if (OnnxModel::domain_of(n).empty() &&
            (n.op_type() == "Size" || n.op_type() == "CastLike" || n.op_type() == "Trilu"))
            any = true;
    if (!any) return;

    std::set<std::string> names = onnx_graph_names(g);
    auto fresh = [&](const std::string& base) { return onnx_fresh_name(names, base); };
    OnnxTensorTypes types(model);
    // The constant tensors a Trilu's k may be: initialisers and Constant nodes' values.
    std::map<std::string, const onnx::TensorProto*> constants;
    for (const auto& t : g.initializer()) constants.emplace(t.name(), &t);
    for (const auto& n : g.node())
        if (OnnxModel::domain_of(n).empty() && n.op_type() == "Constant" && n.output_size() == 1)
            for (const auto& a : n.attribute())
                if (a.name() == "value" && a.has_t()) constants.emplace(n.output(0), &a.t());
    // New initialisers go to a list of their own: adding to the graph's would move the ones
    // `constants` points at.
    std::vector<onnx::TensorProto> added;
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    bool changed = false;
    const google::protobuf::RepeatedPtrField<onnx::NodeProto> old = g.node();
    for (const onnx::NodeProto& node : old) {
        const std::string& type = node.op_type();
        const bool plain = OnnxModel::domain_of(node).empty() && node.input_size() >= 1 && !node.input(0).empty() &&
                           node.output_size() == 1 && !node.output(0).empty();
        const std::string base = node.name().empty() ? (plain ? node.output(0) : std::string()) : node.name();

        if (plain && type == "Size") {
            const std::optional<OperatorDims> x = types.dims(node.input(0));
            if (all_sizes_known(x)) {
                std::int64_t count = 1;
                for (std::int64_t v : *x) count *= v;
                onnx::NodeProto* c = nodes.Add();
                c->set_op_type("Constant");
                c->set_name(fresh(base + "_count"));
                c->add_output(node.output(0));
                onnx::AttributeProto* a = c->add_attribute();
                a->set_name("value");
                a->set_type(onnx::AttributeProto::TENSOR);
                onnx::TensorProto* t = a->mutable_t();
                t->set_data_type(onnx::TensorProto::INT64);  // a scalar: no dims
                t->add_int64_data(count);
                changed = true;
                continue;
            }
        }

        if (plain && type == "CastLike" && node.input_size() == 2 && !node.input(1).empty()) {
            const std::int32_t to = types.elem_type(node.input(1));
            if (to != 0) {
                onnx::NodeProto* c = nodes.Add();
                c->set_op_type("Cast");
                c->set_name(fresh(base + "_cast"));
                c->add_input(node.input(0));
                c->add_output(node.output(0));
                onnx::AttributeProto* a = c->add_attribute();
                a->set_name("to");
                a->set_type(onnx::AttributeProto::INT);
                a->set_i(to);
                changed = true;
                continue;
            }
        }

        if (plain && type == "Trilu" && node.input_size() <= 2) {
            const std::optional<OperatorDims> x = types.dims(node.input(0));
            const std::int32_t elem = types.elem_type(node.input(0));
            const bool has_k = node.input_size() == 2 && !node.input(1).empty();
            const std::size_t zero_bytes = onnx_element_bytes(elem);
            if (all_sizes_known(x) && x->size() >= 2 && zero_bytes > 0) {
                for (std::int64_t v : *x)
                    if (v == 0)
                        throw NotImplementedError(fmt::format("{}: {}: its input '{}' of shape [{}] holds no element; "
                                                              "empty tensors are not supported",
                                                              model.filename(),
                                                              node.name().empty()
                                                                  ? fmt::format("the Trilu node of '{}'", node.output(0))
                                                                  : fmt::format("Trilu node '{}'", node.name()),
                                                              node.input(0), fmt::join(*x, ", ")));
                const std::int64_t rows = (*x)[x->size() - 2], cols = (*x)[x->size() - 1];
                const bool upper = operator_int_attribute(node, "upper", 1) != 0;
                std::optional<std::int64_t> k = has_k ? std::nullopt : std::optional<std::int64_t>(0);
                if (has_k)
                    if (const auto c = constants.find(node.input(1)); c != constants.end()) {
                        const NdArray v = model.tensor_values(*c->second, node.name());
                        if (v.size() == 1) k = v.to_int64s()[0];
                    }
                // The mask over the last two axes: an element (i, j) stays where j - i >= k
                // (upper) or j - i <= k (lower).
                std::string mask;
                if (k) {
                    onnx::TensorProto m;
                    m.set_name(fresh(base + "_mask"));
                    m.set_data_type(onnx::TensorProto::BOOL);
                    m.add_dims(rows);
                    m.add_dims(cols);
                    for (std::int64_t i = 0; i < rows; ++i)
                        for (std::int64_t j = 0; j < cols; ++j) m.add_int32_data(upper ? j - i >= *k : j - i <= *k);
                    mask = m.name();
                    added.push_back(std::move(m));
                } else {
                    onnx::TensorProto d;
                    d.set_name(fresh(base + "_offsets"));
                    d.set_data_type(onnx::TensorProto::INT64);
                    d.add_dims(rows);
                    d.add_dims(cols);
                    for (std::int64_t i = 0; i < rows; ++i)
                        for (std::int64_t j = 0; j < cols; ++j) d.add_int64_data(j - i);
                    onnx::NodeProto* cmp = nodes.Add();
                    cmp->set_op_type(upper ? "GreaterOrEqual" : "LessOrEqual");
                    cmp->set_name(fresh(base + "_mask"));
                    cmp->add_input(d.name());
                    cmp->add_input(node.input(1));
                    mask = fresh(node.output(0) + "_mask");
                    cmp->add_output(mask);
                    added.push_back(std::move(d));
                }
                // A zero of the input's element type: all its bytes zero.
                onnx::TensorProto zero;
                zero.set_name(fresh(base + "_zero"));
                zero.set_data_type(elem);
                zero.add_dims(1);
                zero.set_raw_data(std::string(zero_bytes, '\0'));
                onnx::NodeProto* w = nodes.Add();
                w->set_op_type("Where");
                w->set_name(fresh(base + "_where"));
                w->add_input(mask);
                w->add_input(node.input(0));
                w->add_input(zero.name());
                w->add_output(node.output(0));
                added.push_back(std::move(zero));
                changed = true;
                continue;
            }
        }
        *nodes.Add() = node;
    }
    if (!changed) return;
    for (auto& t : added) *g.add_initializer() = std::move(t);
    *g.mutable_node() = std::move(nodes);
    model.rescan_types();
}

}  // namespace corvane
