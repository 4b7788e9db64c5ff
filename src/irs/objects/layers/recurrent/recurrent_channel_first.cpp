// The kernels that read the ONNX operator's own layout (GRU, RNN, the LSTM with weights given at
// run time) in a channel-first graph. There the generated code keeps a tensor's bytes in the code
// order of its axes (channel innermost), not in the model's positions, so each operand whose bytes
// are not in the model's order gets a transpose in front that puts them so; the outputs' axes
// (channel last, no batch axis) already name the kernel's bytes. The kernels read element counts only:
// the model's sizes of the operands are kept on the layer ("operand_sizes") for its shapes.
#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "utilities/nd_array.hpp"
#include "irs/objects/layers/recurrent/recurrent_layer.hpp"

namespace corvane {

namespace {

using A = AIShapeMap;

// The positions of `s`'s axes in the code's byte order, outermost first.
std::vector<std::size_t> code_order(const AIShape& s) {
    std::vector<std::size_t> order(s.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return to_c(s.get_shape_map()[a]) > to_c(s.get_shape_map()[b]);
    });
    return order;
}

std::int64_t count_of(const ShapeValues& v) {
    std::int64_t n = 1;
    for (std::int64_t x : v) n *= x;
    return n;
}

}  // namespace

bool RecurrentLayer::bytes_in_model_order(const AIShape& s) {
    std::vector<std::size_t> model, code;
    for (std::size_t k = 0; k < s.size(); ++k)
        if (s.get_values()[k] != 1) model.push_back(k);
    for (std::size_t k : code_order(s))
        if (s.get_values()[k] != 1) code.push_back(k);
    return model == code;
}

AIShapePtr RecurrentLayer::model_ordered(const AIShapePtr& s, const std::string& who) {
    if (bytes_in_model_order(*s)) return s;
    // The model's sizes above one go, in order, onto the innermost axes the transpose kernels
    // move: height, width, channel, and ahead of them the outer axes the tensors count into n
    // (a model batch above one held on a depth axis), where those lie in the code's order;
    // every other axis keeps one element.
    const AIShape c = s->to_c_channel_last();
    ShapeMap outer;
    for (A a : c.get_shape_map())
        if (folded_into_n(c, a)) outer.push_back(a);
    const bool outer_in_order = std::is_sorted(outer.begin(), outer.end(), [](A a, A b) { return to_c(a) > to_c(b); });
    std::vector<std::size_t> movable;
    for (std::size_t k : code_order(*s)) {
        const A a = s->get_shape_map()[k];
        const bool counted_into_n = outer_in_order && std::find(outer.begin(), outer.end(), a) != outer.end();
        if (a == A::H || a == A::W || a == A::CH || counted_into_n) movable.push_back(k);
    }
    ShapeValues big;
    for (std::int64_t x : s->get_values())
        if (x != 1) big.push_back(x);
    if (big.size() > movable.size())
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {}: a channel-first graph's tensor of shape {} whose "
                                              "bytes are not in the model's order and cannot be put so (more axes of "
                                              "more than one element than height, width, channel and the outer axes counted into n)",
                                              who, s->str()));
    ShapeValues v(s->size(), 1);
    for (std::size_t i = 0; i < big.size(); ++i) v[movable[movable.size() - big.size() + i]] = big[i];
    return std::make_shared<AIShape>(std::move(v), s->get_shape_map());
}

ShapeList RecurrentLayer::model_order_operands(const ShapeList& input_shapes) const {
    const Value kept = get_attribute("operand_sizes", Value());
    if (!kept.is_list()) return input_shapes;
    const ValueList& list = kept.as_list();
    if (list.size() != input_shapes.size())
        throw AssertionError(fmt::format("Recurrent layer {}: {} input(s) where {} operand sizes are kept", get_name(),
                                         input_shapes.size(), list.size()));
    ShapeList out;
    for (std::size_t port = 0; port < list.size(); ++port) {
        const ValueList& rec = list[port].as_list();
        ShapeValues v;
        ShapeMap m;
        for (const Value& x : rec.at(0).as_list()) v.push_back(x.as_int());
        for (const Value& x : rec.at(1).as_list()) m.push_back(value_axis(x));
        if (!input_shapes[port] || input_shapes[port]->get_size() != count_of(v))
            throw AssertionError(fmt::format("Recurrent layer {}: input {} of shape {} where the operand has {} elements",
                                             get_name(), port, input_shapes[port] ? input_shapes[port]->str() : "none",
                                             count_of(v)));
        out.push_back(std::make_shared<AIShape>(std::move(v), std::move(m)));
    }
    return out;
}

AILayerPtr RecurrentLayer::new_transpose(AILayerFactory& factory, const std::string& suffix,
                                         const std::vector<std::pair<AIShapeMap, AIShapeMap>>& mapping,
                                         const std::optional<ValueList>& permutation, const AIShapePtr& in,
                                         const AIShapePtr& out, const AIFormatPtr& format) const {
    ValueMap remap;
    for (const auto& [to, from] : mapping) remap.insert_or_assign(std::string(ai_enum_name(to)), axis_value(from));
    AILayerDescription d;
    d.name = get_name() + suffix;
    d.layer_type = AILayerType::TRANSPOSE;
    d.original_layer_type = get_original_layer_type();
    d.original_id = get_original_id();
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("ir_remapping", Value(std::move(remap)));
    if (permutation) d.attributes->insert_or_assign("dl_remapping", Value(*permutation));
    d.attributes->insert_or_assign("transpose_shape_map", Value(false));
    d.formats.insert_or_assign("in_0", format);
    d.formats.insert_or_assign("out_0", format);
    d.shapes.input_dl = {in};
    d.shapes.output_dl = {out};
    AILayerPtr l = factory.create_layer(std::move(d));
    l->set_logger(get_logger());
    if (_context()) l->set_context(_context());
    return l;
}

void RecurrentLayer::put_operands_in_model_order(AIGraph& graph, AILayerFactory& factory) {
    const std::string name = get_name();
    const AILayerPtr self = graph.get_layer_ptr(this);
    auto transpose = [&](const std::string& suffix, const AIShapePtr& model, const AIShapePtr& placed,
                         const AIFormatPtr& f) {
        // Output axis <- input axis: the model's k-th axis of more than one element and the k-th
        // of the placed shape; the axes of one element paired among themselves, each with itself
        // where it can.
        const ShapeMap& m = model->get_shape_map();
        std::vector<A> model_big, placed_big, model_one, placed_one;
        for (std::size_t k = 0; k < m.size(); ++k) (model->get_values()[k] != 1 ? model_big : model_one).push_back(m[k]);
        for (std::size_t k : code_order(*placed))
            (placed->get_values()[k] != 1 ? placed_big : placed_one).push_back(m[k]);
        std::vector<std::pair<A, A>> pairs;  // (placed axis, model axis)
        for (std::size_t i = 0; i < model_big.size(); ++i) pairs.emplace_back(placed_big.at(i), model_big[i]);
        std::vector<A> left;
        for (A a : placed_one) {
            if (std::find(model_one.begin(), model_one.end(), a) != model_one.end()) pairs.emplace_back(a, a);
            else left.push_back(a);
        }
        std::vector<A> free_model;
        for (A a : model_one)
            if (std::find(placed_one.begin(), placed_one.end(), a) == placed_one.end()) free_model.push_back(a);
        for (std::size_t i = 0; i < left.size(); ++i) pairs.emplace_back(left[i], free_model.at(i));
        ValueList perm;
        for (A axis : m) {
            const auto at = std::find_if(pairs.begin(), pairs.end(), [&](const auto& e) { return e.first == axis; });
            perm.emplace_back(static_cast<std::int64_t>(std::find(m.begin(), m.end(), at->second) - m.begin()));
        }
        return new_transpose(factory, suffix, pairs, std::move(perm), model, placed, f);
    };
    auto format_of = [&](const std::string& key) {
        return has_format(key) && get_format(key) ? get_format(key) : AIFormat::get_default_float32();
    };

    // ---------------------------------------------------------------- plan
    const auto preds = graph.get_predecessor_layers_with_ports(self);
    std::vector<LayerOutput> sources(preds.size());
    for (const auto& [p, order] : preds) {
        if (order.second < 0 || static_cast<std::size_t>(order.second) >= preds.size() || sources[order.second].first)
            throw AssertionError(fmt::format("Recurrent layer {}: its inputs are not one edge per port", name));
        sources[order.second] = {p, order.first};
    }
    ValueList sizes;
    std::vector<std::pair<std::size_t, AILayerPtr>> before;  // (port, transpose)
    // A constant this layer alone reads is transposed here, once, in place of a copy a run:
    // (port, its values in the placed shape's positions, the placed shape).
    struct Folded {
        std::size_t port;
        NdArrayPtr values;
        AIShapePtr placed;
    };
    std::vector<Folded> folded;
    auto constant_of = [&](const AILayerPtr& p, const AIShapePtr& s) -> NdArrayPtr {
        if (!p->is_placeholder() || graph.get_successor_layers(p).size() != 1 || p->get_params().size() != 1) return nullptr;
        const Value v = p->get_value();
        if (!v.is_array() || !v.as_array() || v.as_array()->ndim() != static_cast<std::int64_t>(s->size()))
            return nullptr;
        return v.as_array();
    };
    for (std::size_t port = 0; port < sources.size(); ++port) {
        const auto& [p, src] = sources[port];
        const ShapeList& from = p->get_shapes(Direction::OUTPUT, Implementation::DL);
        if (src < 0 || static_cast<std::size_t>(src) >= from.size() || !from[src])
            throw AssertionError(fmt::format("Recurrent layer {}: input {} has no shape", name, port));
        const AIShapePtr& s = from[src];
        ValueList v, m;
        for (std::int64_t x : s->get_values()) v.emplace_back(x);
        for (A a : s->get_shape_map()) m.push_back(axis_value(a));
        sizes.emplace_back(ValueList{Value(std::move(v)), Value(std::move(m))});
        if (bytes_in_model_order(*s)) continue;
        const AIShapePtr placed = model_ordered(s, fmt::format("Recurrent layer {} input {}", name, port));
        AILayerPtr t = transpose(fmt::format("_in_{}_model_order", port), s, placed, format_of(fmt::format("in_{}", port)));
        if (const NdArrayPtr values = constant_of(p, s)) {
            const auto moved = t->compute_out_values({s}, ValueArrays{values}, {placed});
            if (!moved || moved->size() != 1 || !moved->front() || moved->front()->size() != values->size())
                throw AssertionError(fmt::format("Recurrent layer {}: the transpose of constant input {} gave no values",
                                                 name, port));
            folded.push_back({port, moved->front(), placed});
            continue;
        }
        before.emplace_back(port, std::move(t));
    }
    // The outputs' axes (channel last, no batch) hold the kernel's bytes in the model's order.
    for (const auto& o : get_shapes(Direction::OUTPUT, Implementation::DL))
        if (!o || !bytes_in_model_order(*o))
            throw AssertionError(fmt::format("Recurrent layer {}: an output of shape {} not in the model's order", name,
                                             o ? o->str() : "none"));

    // ---------------------------------------------------------------- the change
    for (const auto& [port, t] : before) {
        const auto& [p, src] = sources[port];
        graph.remove_edge_order(p, self, {src, static_cast<int>(port)});
        graph.add_layer(t, {{p, src}});
        graph.add_edge(t, self, 0, static_cast<int>(port));
    }
    for (const Folded& f : folded) {
        const AILayerPtr& p = sources[f.port].first;
        auto record = std::make_shared<ValueMap>(*p->get_params().front());
        record->insert_or_assign("values", Value(f.values));
        p->set_params({record});
        p->set_shapes({f.placed}, Direction::OUTPUT, Implementation::DL);
        p->get_weight_shapes(Implementation::DL).insert_or_assign("out_0", f.placed);
    }
    set_attribute("operand_sizes", Value(std::move(sizes)));
    ir_debug(get_logger(), fmt::format("Recurrent layer {}: {} transpose(s) and {} constant(s) transposed put its operands "
                                       "in the model's order",
                                       name, before.size(), folded.size()));
}

}  // namespace corvane
