// The merge of a float element-wise chain into one custom element-wise layer and the C text of
// its function. Every C form here is the one the run-time library's own kernel uses for that
// operation, so the merged run gives the unmerged run's bits.
#include "irs/objects/layers/eltwise/eltwise_merge.hpp"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "utilities/nd_array.hpp"

namespace corvane::eltwise_merge {

namespace {

// C expressions of the operations, `a` and `b` standing for the operands.
const std::map<std::string, std::string>& binary_forms() {
    // The keys double as the list of mergeable operations: plan_chain accepts a binary layer only
    // if its operation is found here. A form may repeat an operand, so what is substituted must be
    // a plain name and not an expression. Example for floor_mod with a = -7 and b = 3: fmodf gives
    // -1, its sign differs from the divisor's, and the result is -1 + 3 = 2.
    static const std::map<std::string, std::string> forms{
        {"add", "({a} + {b})"},
        {"sum", "({a} + {b})"},
        {"sub", "({a} - {b})"},
        {"mul", "({a} * {b})"},
        {"div", "({a} / {b})"},
        {"max", "({a} > {b} ? {a} : {b})"},
        {"min", "({a} < {b} ? {a} : {b})"},
        // The floor modulo, as its kernel computes it: fmod corrected by one divisor.
        {"floor_mod", "((fmodf({a}, {b}) != 0.0f && ((fmodf({a}, {b}) < 0.0f) != ({b} < 0.0f))) ? fmodf({a}, {b}) + {b} : fmodf({a}, {b}))"},
        // A float "mod" has the floor modulo's meaning: a - floor(a / b) * b.
        {"mod", "({a} - floorf({a} / {b}) * {b})"},
        // The remainder with the dividend's sign.
        {"fmod", "fmodf({a}, {b})"},
    };
    return forms;
}
const std::map<std::string, std::string>& unary_forms() {
    // The keys also decide which activations unary_step lets into a chain, so an entry added here
    // becomes mergeable at once. The same rule as for the binary forms holds: the operand may
    // appear more than once in the text.
    static const std::map<std::string, std::string> forms{
        {"relu", "({a} > 0.0f ? {a} : 0.0f)"}, {"sigmoid", "ai_sigmoidf({a})"}, {"tanh", "ai_tanhf({a})"},
        {"exp", "ai_expf({a})"},               {"abs", "({a} < 0.0f ? -{a} : {a})"}, {"neg", "(-{a})"},
        {"sqrt", "sqrtf({a})"},                {"floor", "floorf({a})"},            {"ceil", "ceilf({a})"},
    };
    return forms;
}

// A missing format counts as not float32, so a layer without complete formats is left unmerged.
bool is_f32(const AIFormatPtr& f) { return f && f->is_float() && f->get_bit_size() == 32; }

// Checks in_0 up to in_<inputs - 1> and then out_0; a single port of another type makes the layer
// unfit, because the generated C text computes in ai_float throughout.
bool float_ports(const AILayer& l, std::size_t inputs) {
    for (std::size_t i = 0; i < inputs; ++i)
        if (!is_f32(l.get_format("in_" + std::to_string(i), nullptr))) return false;
    return is_f32(l.get_format("out_0", nullptr));
}

// An absent or non-text operation gives the empty string, which is no key of binary_forms, so
// callers need no separate test.
std::string op_of(const AILayer& l) {
    const Value v = l.get_attribute("operation", Value());
    return v.is_string() ? v.as_string() : std::string();
}

// out_port belongs to the producer, in_port to the layer that reads it.
struct Operand {
    AILayerPtr producer;
    int out_port = 0, in_port = 0;
};
// Sorted by input port, so that for a layer with two inputs index 0 is the left operand and index
// 1 the right one. plan_chain relies on this when it picks operands by index.
std::vector<Operand> operands(const AIGraph& g, const AILayer& l) {
    std::vector<Operand> out;
    for (const auto& [p, order] : g.get_predecessor_layers_with_ports(&l)) out.push_back({p, order.first, order.second});
    std::sort(out.begin(), out.end(), [](const Operand& a, const Operand& b) { return a.in_port < b.in_port; });
    return out;
}

bool is_output(const AIGraph& g, const AILayer* l) {
    for (const auto& o : g.get_output_layers())
        if (o.first.get() == l) return true;
    return false;
}

// One step of the chain after the start: the layer, its operation, and for a binary step the
// scalar constant and whether the chain's value is its left operand.
struct Step {
    // The planned layers are kept as pointers because merge_chain needs them twice: for their
    // names in the record and for their removal from the graph.
    AILayerPtr layer;
    std::string op;
    // Null for an activation step; merge_chain tells the two sorts of step apart by this pointer,
    // not by the operation name.
    AILayerPtr constant;
    double value = 0.0;
    // Matters for operations that do not commute: with the constant 2, true stands for x - 2 and
    // false for 2 - x.
    bool chain_left = true;
};

// The activations folded in ahead of one operand of the first layer, nearest the source first,
// and the operand the merged layer reads in their place.
struct Preceding {
    // Empty when nothing could be folded in; source is then the first layer's own operand.
    std::vector<AILayerPtr> layers;
    Operand source;
};

struct Plan {
    // Empty means the plan can be carried out. It has to stay the first member, since the early
    // returns of plan_chain write only a text in braces, which initializes the first member and
    // leaves the rest at their defaults.
    std::string refusal;
    // Two entries for a first layer with two computed operands, one when single_input is set.
    std::vector<Operand> inputs;
    std::vector<Preceding> preceding;  // one per operand of the first layer (one in all for a single input)
    std::vector<Step> steps;
    // A first layer of one computed input: its other operand a scalar constant (`start_constant`,
    // `start_value`, the computed one on the left when `start_chain_left`), or the same tensor
    // twice (`same_operand`). The chain then becomes a custom activation of that input.
    bool single_input = false;
    // Set only together with single_input, and start_constant is then null.
    bool same_operand = false;
    AILayerPtr start_constant;
    double start_value = 0.0;
    bool start_chain_left = true;
};

// The single finite float value of a constant read by `reader` alone; none otherwise.
std::optional<double> scalar_constant(const AIGraph& g, const AILayerPtr& c) {
    // The single reader is required because merge_chain removes the constant's layer along with
    // the chain; another reader would lose its input.
    if (!c->is_placeholder() || g.get_successor_layers(c.get()).size() != 1 || !is_f32(c->get_format("out_0", nullptr)))
        return std::nullopt;
    const ParamList& params = c->get_params();
    if (params.size() != 1 || !params[0]->contains("values")) return std::nullopt;
    const Value& v = params[0]->at("values");
    if (!v.is_array() || !v.as_array() || v.as_array()->size() != 1 || v.as_array()->dtype() != DType::Float32)
        return std::nullopt;
    // Widening a float32 to double is exact, so the value reaches the record unchanged.
    const double x = v.as_array()->get(0);
    // Infinity and NaN have no plain C literal, and custom_function_c_text throws on them, so such
    // a constant must be turned down while planning.
    if (!std::isfinite(x)) return std::nullopt;
    return x;
}

// A plain float activation with a C form; its kind, or "" when it is none.
std::string unary_step(const AILayer& l) {
    if (l.get_type_enum() != AILayerType::NON_LINEARITY) return {};
    const Value kind = l.get_attribute("nonlinearity", Value());
    if (!kind.is_string() || !unary_forms().contains(kind.as_string())) return {};
    // A relu with a bound, a slope or a threshold is another function.
    for (const char* a : {"max_value", "alpha", "threshold", "min", "max"})
        if (!l.get_attribute(a, Value()).is_none()) return {};
    // The forms have no place for parameters, so an activation that carries any is not taken.
    if (!float_ports(l, 1) || l.get_params().size() != 0) return {};
    return kind.as_string();
}

// The activations that feed `operand` and nothing else, walked up towards the source.
Preceding preceding_of(const AIGraph& g, const Operand& operand, const AILayer* other_producer) {
    // Begins with no activation and the operand itself as source; each round of the loop moves the
    // source one layer up.
    Preceding pre{{}, operand};
    for (;;) {
        const AILayerPtr& p = pre.source.producer;
        // A layer feeding both operands, another layer or the network's output keeps its result.
        if (p.get() == other_producer || is_output(g, p.get()) || g.get_successor_layers_with_ports(p.get()).size() != 1 ||
            unary_step(*p).empty())
            break;
        const std::vector<Operand> ins = operands(g, *p);
        // The generated form has one operand, so the activation must have exactly one input.
        if (ins.size() != 1) break;
        const ShapeList& in = p->get_shapes(Direction::INPUT);
        const ShapeList& out = p->get_shapes(Direction::OUTPUT);
        // An activation that changes the shape ends the walk. Keeping the shape is what allows
        // merge_chain to reuse the first layer's input shapes for the merged layer.
        if (in.empty() || !in[0] || out.empty() || !out[0] || !(*in[0] == *out[0])) break;
        // The walk goes against the data flow, so each find goes to the front. For source, exp,
        // neg, add it meets neg first and exp second, and the list ends as exp, neg, which is the
        // order of evaluation.
        pre.layers.insert(pre.layers.begin(), p);
        // The producer and its output port move up, but in_port stays that of the first layer,
        // because the merged layer will read the source on that port.
        pre.source = {ins[0].producer, ins[0].out_port, operand.in_port};
    }
    return pre;
}

// Plans the merge without touching the graph: it checks the first layer, folds in activations
// ahead of its operands, then follows the single readers downstream. An unsuitable first layer
// refuses the whole plan, while an unsuitable later layer merely ends the chain before it.
Plan plan_chain(const AIGraph& g, const AILayer& start) {
    Plan plan;
    if (!start.is_eltwise() || !binary_forms().contains(op_of(start))) return {"the first layer is not an operation with a C form"};
    plan.inputs = operands(g, start);
    if (plan.inputs.size() != 2 || start.get_params().size() != 0) return {"the first layer has not two inputs"};
    // A placeholder operand has to pass scalar_constant below or the plan is refused; it is not
    // treated as a computed input.
    const bool constant0 = plan.inputs[0].producer->is_placeholder(), constant1 = plan.inputs[1].producer->is_placeholder();
    if (constant0 && constant1) return {"the first layer reads two constants"};
    if (!float_ports(start, 2)) return {"not float32"};
    const ShapeList& out = start.get_shapes(Direction::OUTPUT);
    if (out.empty() || !out[0]) return {"no output shape"};
    if (constant0 || constant1) {
        const std::size_t k = constant0 ? 0 : 1;
        const auto value = scalar_constant(g, plan.inputs[k].producer);
        if (!value) return {"the first layer reads a constant that is not one float read by it alone"};
        plan.single_input = true;
        plan.start_constant = plan.inputs[k].producer;
        plan.start_value = *value;
        // k is the constant's port. For 1 - x the constant sits on port 0, so k is 0 and the
        // computed operand is on the right; for x - 1 k is 1 and it is on the left.
        plan.start_chain_left = k == 1;
        plan.inputs = {plan.inputs[1 - k]};
    } else if (plan.inputs[0].producer == plan.inputs[1].producer && plan.inputs[0].out_port == plan.inputs[1].out_port) {
        // Both ports read the same output of the same layer, as in x * x. The output port is
        // compared too, since two outputs of one layer are different tensors.
        plan.single_input = plan.same_operand = true;
        plan.inputs = {plan.inputs[0]};
    }
    if (plan.single_input) {
        // The custom activation takes the operand's shape: no broadcast of it.
        const ShapeList& in = start.get_shapes(Direction::INPUT);
        const auto port = static_cast<std::size_t>(plan.inputs[0].in_port);
        if (port >= in.size() || !in[port] || !(*in[port] == *out[0])) return {"its operand is broadcast"};
        // The custom activation has only port 0, even if the computed operand was on port 1. This
        // must come after the shape check, which needs the old port, and before preceding_of,
        // which copies the port into its source.
        plan.inputs[0].in_port = 0;
        plan.preceding.push_back(preceding_of(g, plan.inputs[0], nullptr));
    } else {
        // Each side gets the other side's producer, so that an activation feeding both operands
        // stays in the graph.
        for (std::size_t k = 0; k < plan.inputs.size(); ++k)
            plan.preceding.push_back(preceding_of(g, plan.inputs[k], plan.inputs[1 - k].producer.get()));
    }
    const AILayer* current = &start;
    for (;;) {
        // A network output must remain available, so nothing after it is merged. The last layer of
        // the chain may itself be an output; merge_chain then redirects it.
        if (is_output(g, current)) break;
        const auto succ = g.get_successor_layers_with_ports(current);
        if (succ.size() != 1) break;
        const AILayerPtr& next = succ[0].first;
        const ShapeList& next_out = next->get_shapes(Direction::OUTPUT);
        // Every step must keep the first layer's output shape, since the generated function
        // computes one output element from one element per input.
        if (next_out.empty() || !next_out[0] || !(*next_out[0] == *out[0])) break;
        Step step{next, "", nullptr, 0.0, true};
        if (next->get_type_enum() == AILayerType::NON_LINEARITY) {
            step.op = unary_step(*next);
            if (step.op.empty()) break;
        } else if (next->is_eltwise()) {
            step.op = op_of(*next);
            if (!binary_forms().contains(step.op) || !float_ports(*next, 2) || next->get_params().size() != 0) break;
            const std::vector<Operand> ins = operands(g, *next);
            if (ins.size() != 2) break;
            const int chain_port = succ[0].second.second;
            // Index and port agree after the sort in operands, so the operand that is not the
            // chain's value is found at the opposite index.
            const Operand& other = ins[chain_port == 0 ? 1 : 0];
            // When the layer reads the chain's value on both ports there is no constant to record,
            // so the chain ends here.
            if (other.producer.get() == current) break;
            const auto value = scalar_constant(g, other.producer);
            if (!value) break;
            step.constant = other.producer;
            step.value = *value;
            step.chain_left = chain_port == 0;
        } else {
            break;
        }
        // Reached only after every check has passed, so a break leaves the steps found so far as a
        // complete chain.
        plan.steps.push_back(step);
        current = next.get();
    }
    bool preceded = false;
    for (const Preceding& p : plan.preceding) preceded = preceded || !p.layers.empty();
    // The first layer alone is no gain; at least one later step or one activation ahead of it is
    // needed.
    if (plan.steps.empty() && !preceded) return {"nothing to merge"};
    return plan;
}

Value text_list(std::initializer_list<std::string> items) {
    ValueList l;
    for (const auto& s : items) l.emplace_back(s);
    return Value(std::move(l));
}

}  // namespace

// Gives the reason why merge_chain would decline this layer, or an empty text when it would merge.
// It runs the same planner, so the two agree as long as the graph is not changed in between.
std::string refusal(const AIGraph& graph, const AILayer& start) { return plan_chain(graph, start).refusal; }

// Plans, writes the function record, creates the custom layer and only then edits the graph. It
// returns false before any edit when the plan is refused. On true, start and the other merged
// layers with their constants are no longer in the graph. The name in function must pass c_name
// when the C text is produced later.
bool merge_chain(AIGraph& graph, AILayer& start, AILayerFactory& factory, const std::string& function) {
    const Plan plan = plan_chain(graph, start);
    if (!plan.refusal.empty()) return false;
    const AILayerPtr first = graph.get_layer_ptr(&start);
    // Without later steps only preceding activations are merged, and the first layer is also the
    // last.
    const AILayerPtr last = plan.steps.empty() ? first : plan.steps.back().layer;

    // The record: every operation and constant of the chain, in evaluation order, on names of
    // its own (the function's operands in0 and in1, constants k<i>, results t<i>).
    ValueList nodes, initializers;
    // Nodes are appended in call order and custom_function_c_text emits them in that order, so a
    // node may read only names that earlier calls defined.
    auto node = [&](const std::string& op, const std::string& name, Value inputs, const std::string& out) {
        ValueMap n;
        n.insert_or_assign("op_type", Value(op));
        n.insert_or_assign("name", Value(name));
        n.insert_or_assign("input", std::move(inputs));
        n.insert_or_assign("output", text_list({out}));
        nodes.emplace_back(std::move(n));
    };
    // The activations ahead of operand k compute p<k>_<j> from in<k>, the first layer reads the
    // last of them.
    std::string operand_names[2] = {"in0", "in1"};
    for (std::size_t k = 0; k < plan.preceding.size(); ++k)
        for (std::size_t j = 0; j < plan.preceding[k].layers.size(); ++j) {
            const AILayerPtr& a = plan.preceding[k].layers[j];
            // With exp and then neg ahead of operand 1, p1_0 is computed from in1, p1_1 from p1_0,
            // and the first layer reads p1_1.
            const std::string out = fmt::format("p{}_{}", k, j);
            node(unary_step(*a), a->get_name(), text_list({operand_names[k]}), out);
            operand_names[k] = out;
        }
    // The number comes from the count of initializers so far, so names stay unique across the
    // first layer and the steps. Call it once per constant and use the returned name in the node.
    auto constant_name = [&](const AILayerPtr& constant, double value) {
        const std::string k = fmt::format("k{}", initializers.size());
        ValueMap init;
        init.insert_or_assign("name", Value(k));
        init.insert_or_assign("float_data", Value(value));
        init.insert_or_assign("layer", Value(constant->get_name()));
        initializers.emplace_back(std::move(init));
        return k;
    };
    // Three shapes of first layer lead to the same result name t0: two inputs, one input used
    // twice, or one input and a constant in its original position.
    if (!plan.single_input) {
        node(op_of(start), start.get_name(), text_list({operand_names[0], operand_names[1]}), "t0");
    } else if (plan.same_operand) {
        node(op_of(start), start.get_name(), text_list({operand_names[0], operand_names[0]}), "t0");
    } else {
        const std::string k = constant_name(plan.start_constant, plan.start_value);
        node(op_of(start), start.get_name(),
             plan.start_chain_left ? text_list({operand_names[0], k}) : text_list({k, operand_names[0]}), "t0");
    }
    // Step i reads t<i> and writes t<i + 1>. With two steps the first layer gives t0, the steps
    // give t1 and t2, and the record's output is t2; with no steps it is t0.
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
        const Step& s = plan.steps[i];
        const std::string prev = fmt::format("t{}", i), out = fmt::format("t{}", i + 1);
        if (!s.constant) {
            node(s.op, s.layer->get_name(), text_list({prev}), out);
            continue;
        }
        const std::string k = constant_name(s.constant, s.value);
        // The operand order of the original layer is kept, as sub, div and the modulo forms depend
        // on it. The max and min forms do too when an operand is NaN: the comparison is false and
        // the right operand is returned.
        node(s.op, s.layer->get_name(), s.chain_left ? text_list({prev, k}) : text_list({k, prev}), out);
    }
    auto record = std::make_shared<ValueMap>();
    record->insert_or_assign("name", Value(function));
    record->insert_or_assign("input", plan.single_input ? text_list({"in0"}) : text_list({"in0", "in1"}));
    record->insert_or_assign("output", text_list({fmt::format("t{}", plan.steps.size())}));
    record->insert_or_assign("node", Value(std::move(nodes)));
    record->insert_or_assign("initializer", Value(std::move(initializers)));

    AILayerDescription d;
    d.name = last->get_name();
    d.original_layer_type = start.get_original_layer_type();
    d.original_id = start.get_original_id();
    d.attributes = std::make_shared<ValueMap>();
    if (plan.single_input) {
        // One input: a custom activation of it.
        d.layer_type = AILayerType::NON_LINEARITY;
        d.attributes->insert_or_assign("nonlinearity", Value(std::string("custom")));
        const auto& pre = plan.preceding[0].layers;
        // The merged layer reads the source, so its input format is that of the earliest
        // activation, or of the first layer's port that held the computed operand. For the same
        // tensor on both ports start_chain_left keeps its default and in_0 is used.
        d.formats.insert_or_assign("in_0", pre.empty() ? start.get_format(plan.start_chain_left ? "in_0" : "in_1")
                                                       : pre.front()->get_format("in_0"));
        // The first layer's output shape can stand in for its input shape, because plan_chain
        // refused a single operand that is broadcast.
        d.shapes.input_dl = {pre.empty() ? start.get_shapes(Direction::OUTPUT).at(0)
                                         : pre.front()->get_shapes(Direction::INPUT).at(0)};
    } else {
        d.layer_type = AILayerType::ELTWISE;
        d.attributes->insert_or_assign("operation", Value(std::string("custom")));
        for (std::size_t k = 0; k < 2; ++k) {
            const std::string key = "in_" + std::to_string(k);
            const auto& pre = plan.preceding[k].layers;
            d.formats.insert_or_assign(key, pre.empty() ? start.get_format(key) : pre.front()->get_format("in_0"));
        }
        // Here the operands may be broadcast, so both input shapes are taken from the first layer.
        // They also hold for the sources, since folded activations keep their shape.
        d.shapes.input_dl = start.get_shapes(Direction::INPUT);
    }
    d.attributes->insert_or_assign("fn", Value(function));
    d.formats.insert_or_assign("out_0", last->get_format("out_0"));
    d.shapes.output_dl = last->get_shapes(Direction::OUTPUT);
    AILayerPtr merged = factory.create_layer(std::move(d));
    // The record travels with the layer; custom_function_c_text reads it from there to write the
    // function named by the fn attribute.
    merged->set_subgraph(record);
    merged->set_logger(start.get_logger());
    merged->set_context(start._context());

    // The edit: the merged layer reads the chain's inputs and feeds the last layer's readers.
    const std::vector<LayerWithPorts> consumers = graph.get_successor_layers_with_ports(last.get());
    // The readers and the output list are copied before the first edit, while last is still
    // connected and in the graph.
    std::vector<LayerOutput> outputs = graph.get_output_layers();
    graph.add_layer(merged, {});
    // in_port is 0 for a custom activation, and 0 or 1 for the two operands otherwise, as fixed
    // while planning.
    for (const Preceding& pre : plan.preceding)
        graph.add_edge(pre.source.producer.get(), merged.get(), pre.source.out_port, pre.source.in_port);
    for (const auto& [consumer, order] : consumers) {
        // Each edge is moved on its own by its port pair, so a reader that takes the value on
        // several ports keeps all of them. The merged layer has just output 0, while the reader's
        // input port stays as it was.
        graph.remove_edge_order(last.get(), consumer.get(), order);
        graph.add_edge(merged.get(), consumer.get(), 0, order.second);
    }
    // If the chain's last layer was a network output, the merged layer takes its place at the same
    // position in the list.
    for (auto& o : outputs)
        if (o.first == last) o = {merged, 0};
    graph.remove_layer(first.get(), false);
    if (plan.start_constant) graph.remove_layer(plan.start_constant.get(), false);
    for (const Preceding& pre : plan.preceding)
        for (const AILayerPtr& a : pre.layers) graph.remove_layer(a.get(), false);
    for (const Step& s : plan.steps) {
        graph.remove_layer(s.layer.get(), false);
        if (s.constant) graph.remove_layer(s.constant.get(), false);
    }
    // Written back after the removals, so the graph's outputs name the merged layer and not the
    // one that has gone.
    graph.set_output_layers(std::move(outputs));
    // The merged layer was added after the layers that now read it, so the order has to be
    // computed anew.
    graph.topological_sort();
    return true;
}

namespace {

// Names from the record are pasted straight into C source, so only a letter or underscore followed
// by letters, digits and underscores is let through. k0 is returned unchanged; 0k and the empty
// text throw ValueError.
std::string c_name(const std::string& text, const char* what) {
    if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_'))
        throw ValueError(fmt::format("custom function: {} '{}' is no C name", what, text));
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            throw ValueError(fmt::format("custom function: {} '{}' is no C name", what, text));
    return text;
}

// Fetches entry i of a list of texts. A missing key, a value that is no list, a list that is too
// short and an entry that is no text all end in the same ValueError.
std::string texts_at(const ValueMap& m, const char* key, std::size_t i, const char* what) {
    if (!m.contains(key) || !m.at(key).is_list() || m.at(key).as_list().size() <= i || !m.at(key).as_list()[i].is_string())
        throw ValueError(fmt::format("custom function: {} has no {} {}", what, key, i));
    return m.at(key).as_list()[i].as_string();
}

// The form is picked at run time, hence fmt::runtime. Operands are passed by name, so a unary form
// simply leaves b unused. The sub form with t0 and k0 gives (t0 - k0).
std::string fill(const std::string& form, const std::string& a, const std::string& b = "") {
    return fmt::format(fmt::runtime(form), fmt::arg("a", a), fmt::arg("b", b));
}

}  // namespace

// Works from the layer's record alone, for a custom element-wise layer and a custom activation
// alike. It writes two C functions: one that computes a single element, and a _buffer one that
// loops over the data and calls it.
std::string custom_function_c_text(const AILayer& layer) {
    const ValueMapPtr& rec = layer.get_subgraph();
    if (!rec || !rec->contains("node") || !rec->contains("initializer") || !rec->contains("name"))
        throw ValueError(fmt::format("custom layer {} has no function record", layer.get_name()));
    const std::string fn = c_name(rec->at("name").as_string(), "the function name");
    // A custom activation's function has one input; it keeps the element-wise signature (the
    // kernels call one form), its second operand unused.
    const bool unary = rec->contains("input") && rec->at("input").is_list() && rec->at("input").as_list().size() == 1;
    const std::string a = c_name(texts_at(*rec, "input", 0, "the record"), "an input"),
                      b = unary ? std::string("unused_operand") : c_name(texts_at(*rec, "input", 1, "the record"), "an input");
    const std::string result = c_name(texts_at(*rec, "output", 0, "the record"), "the result");
    std::string body = unary ? "    (void)unused_operand;\n" : "";
    for (const Value& iv : rec->at("initializer").as_list()) {
        const ValueMap& init = iv.as_map();
        const double v = init.at("float_data").as_double();
        if (!std::isfinite(v)) throw ValueError(fmt::format("custom layer {}: a constant that is not finite", layer.get_name()));
        // All constants are declared ahead of the nodes, so any node may use them. Nine digits
        // after the point make ten significant ones, enough to restore a float32 exactly: 0.1f is
        // written as 1.000000015e-01f.
        body += fmt::format("    const ai_float {} = {:.9e}f;\n", c_name(init.at("name").as_string(), "a constant"), v);
    }
    for (const Value& nv : rec->at("node").as_list()) {
        const ValueMap& n = nv.as_map();
        const std::string op = n.at("op_type").as_string();
        const std::string out = c_name(texts_at(n, "output", 0, "a node"), "a result");
        // The operation and its operand count must both match a form; a known name with the wrong
        // count throws just like an unknown one.
        const std::size_t arity = n.at("input").as_list().size();
        std::string expr;
        if (binary_forms().contains(op) && arity == 2)
            expr = fill(binary_forms().at(op), c_name(texts_at(n, "input", 0, "a node"), "an operand"),
                        c_name(texts_at(n, "input", 1, "a node"), "an operand"));
        else if (unary_forms().contains(op) && arity == 1)
            expr = fill(unary_forms().at(op), c_name(texts_at(n, "input", 0, "a node"), "an operand"));
        else
            throw ValueError(fmt::format("custom layer {}: {} of {} operands has no C form", layer.get_name(), op, arity));
        // Each node becomes one local constant, for example t1 = (t0 * k0), so the record's node
        // order is also the order of declaration in C.
        body += fmt::format("    const ai_float {} = {};\n", out, expr);
    }
    // Doubled braces are fmt's escape for a single brace in the C text. A step of 0 reads the same
    // element for every i, which is how a scalar operand is repeated, and a step of 1 walks the
    // buffer. The loop loads y[i * b_step] even for a one-input function, so b must point to
    // readable data there too.
    return fmt::format(
        "static ai_float {fn}(ai_float {a}, ai_float {b}) {{\n{body}    return {r};\n}}\n"
        "static void {fn}_buffer(ai_handle out, ai_handle_const a, ai_handle_const b, ai_size n, ai_size a_step,\n"
        "                        ai_size b_step, const ai_eltwise_params* p) {{\n"
        "    ai_float* o = (ai_float*)out;\n"
        "    const ai_float* x = (const ai_float*)a;\n"
        "    const ai_float* y = (const ai_float*)b;\n"
        "    ai_size i;\n"
        "    (void)p;\n"
        "    for (i = 0; i < n; ++i) o[i] = {fn}(x[i * a_step], y[i * b_step]);\n"
        "}}\n",
        fmt::arg("fn", fn), fmt::arg("a", a), fmt::arg("b", b), fmt::arg("body", body), fmt::arg("r", result));
}

}  // namespace corvane::eltwise_merge
