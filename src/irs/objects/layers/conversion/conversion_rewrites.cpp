// The conversion base's rewrites: conversions that convert nothing (or whose readers can take
// the unconverted tensor) are bypassed, and two conversions in a row become one.
#include "irs/objects/layers/conversion/conversion_rewrites.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "irs/objects/layers/rounding.hpp"

namespace corvane {

namespace {

bool same(const AIFormatPtr& a, const AIFormatPtr& b) { return a == b || (a && b && *a == *b); }

bool q8(const AIFormat& f) { return f.is_quantized_integer(); }

bool same_signedness(const AIFormat& a, const AIFormat& b) {
    return (a.is_unsigned() && b.is_unsigned()) || (a.is_signed() && b.is_signed());
}

bool conversion_rewrites_is_graph_output(const AIGraph& graph, const AILayer* layer) {
    for (const auto& [l, port] : graph.get_output_layers())
        if (l.get() == layer && port == 0) return true;
    return false;
}

// Whether `b` holds every code of `a` as it is, with only the top bit flipped: the same bit size
// and scales, the other signedness, the zero points half the range apart.
bool top_bit_flip(const AIFormat& a, const AIFormat& b) {
    const AIBitSizes any = AIBitSizes::any();
    if (!a.is_quantized_integer(any) || !b.is_quantized_integer(any) || a.get_bit_size() != b.get_bit_size() ||
        !a.get_zero() || !b.get_zero())
        return false;
    if (a.is_unsigned() && b.is_signed()) return a.to_signed() == b;
    if (a.is_signed() && b.is_unsigned()) return b.to_signed() == a;
    return false;
}

// The first producer of the conversion and the output port that feeds it.
struct Feed {
    AILayerPtr layer;
    int port = 0;
};

std::optional<Feed> feed_of(const AIGraph& graph, const AILayer& l) {
    const auto preds = graph.get_predecessor_layers(&l);
    if (preds.empty()) return std::nullopt;
    const auto orders = graph.get_edge_order(preds[0].get(), &l);
    if (orders.empty()) return std::nullopt;
    return Feed{preds[0], orders.front().first};
}

AIFormatPtr c_out_of(const Feed& f) { return f.layer->get_format(fmt::format("c_out_{}", f.port)); }

// Whether the edge to input `port` of `successor` may take the conversion's input instead.
// Concatenations take the unconverted input when both sides are 8-bit of one signedness and that
// input is in the concatenation's output format: the concatenation's input format is then set to it.
enum class Bypass { NONE, SAME_FORMAT, CONCAT };

Bypass bypass_of(const AILayer& conversion, const AILayer& successor, int port, const AIFormatPtr& c_in,
                 const AIFormatPtr& c_out) {
    const AIFormatPtr target = successor.get_format(fmt::format("c_in_{}", port));
    if (same(c_in, target) && !c_out->is_minus_plus_one()) return Bypass::SAME_FORMAT;
    // The concatenation's own requantisation stands for this conversion only where that input is
    // not already requantised (a conversion bypassed before this one): two roundings made one
    // would differ by a code. Nor for one that rounds half to even (an ONNX requantisation): the
    // concatenation's fixed-point multiplier lands a code off near ties.
    const char* joined = successor.has_format("c_out_0") ? "c_out_0" : "out_0";
    if (successor.is_concat() && !rounding::half_even(conversion) && q8(*c_in) && q8(*c_out) &&
        same_signedness(*c_in, *c_out) &&
        (!successor.has_format(joined) || same(target, successor.get_format(joined))))
        return Bypass::CONCAT;
    return Bypass::NONE;
}

// ---- merge of consecutive conversions: one decision for the check and the apply

// Whether plain integers of format `wide` hold every value of format `narrow`.
bool holds_all(const AIFormat& wide, const AIFormat& narrow) {
    if (narrow.is_signed()) return wide.is_signed() && wide.get_bit_size() >= narrow.get_bit_size();
    return wide.get_bit_size() > narrow.get_bit_size() || (!wide.is_signed() && wide.get_bit_size() == narrow.get_bit_size());
}

struct MergePlan {
    enum Kind { REFUSE, MERGE, BINARY_RESHAPE, REMOVE_BOTH } kind = REFUSE;
    std::string why;  // the refusal, for the debug log
    AILayerPtr to_layer;
    AILayerPtr previous;
    AIFormatPtr out_fmt;
    bool to_is_output = false;
};

MergePlan merge_plan(const AIGraph& graph, const AILayer& l) {
    MergePlan p;
    const auto candidates = graph.get_successor_layers(&l);
    if (candidates.size() != 1 || !candidates[0]->is_vovenex()) return p;
    p.to_layer = candidates[0];
    // A rounding to float16 converts no format, so one conversion in its place would drop it.
    if (Cast::rounds_to_float16(l) || Cast::rounds_to_float16(*p.to_layer) || Cast::rounds_to_bfloat16(l) ||
        Cast::rounds_to_bfloat16(*p.to_layer)) {
        p.why = "Preserving the rounding to float16";
        return p;
    }
    // One conversion in place of a wrapping cast and its neighbour would saturate what it wraps.
    if (Cast::wraps_integers(l) || Cast::wraps_integers(*p.to_layer)) {
        p.why = "Preserving the wrapping integer cast";
        return p;
    }
    const auto feed = feed_of(graph, l);
    if (!feed) return p;
    for (const AILayer* c : {&l, static_cast<const AILayer*>(p.to_layer.get())})
        if (c->get_attribute(ConversionLayer::kMergeJoin, Value(false)).is_bool() &&
            c->get_attribute(ConversionLayer::kMergeJoin, Value(false)).as_bool()) {
            p.why = fmt::format("Preserving {}: the conversion between two merged models", c->get_name());
            return p;
        }
    p.previous = feed->layer;
    const AIFormatPtr intermediate = l.get_format("c_out_0");
    const AIFormatPtr in_fmt = c_out_of(*feed);
    p.out_fmt = p.to_layer->get_format("c_out_0");
    const AIFormat& out = *p.out_fmt;
    const AIBitSizes any = AIBitSizes::any();

    // Codes taken to the other signedness and straight back, exactly (two layers converted each on
    // its own leave such a pair between them): together the two convert nothing. (A pair that
    // reshapes on the way is left to the rules below.)
    const AIFormatPtr own_in = l.get_format("c_in_0");
    const ShapeList& pair_in = l.get_shapes(Direction::INPUT);
    const ShapeList& pair_out = p.to_layer->get_shapes(Direction::OUTPUT);
    const bool same_shape = !pair_in.empty() && !pair_out.empty() && pair_in.front() && pair_out.front() &&
                            *pair_in.front() == *pair_out.front();
    if (same_shape && same(own_in, p.out_fmt) && same(own_in, in_fmt) && top_bit_flip(*own_in, *intermediate) &&
        !conversion_rewrites_is_graph_output(graph, &l) && !conversion_rewrites_is_graph_output(graph, p.to_layer.get())) {
        p.kind = MergePlan::REMOVE_BOTH;
        return p;
    }
    if (intermediate->is_quantized_integer(any) && out.is_quantized_integer(any) && !(*intermediate == out) &&
        !l.get_format("c_in_0")->is_float()) {
        p.why = fmt::format("Preserving conversion between {} and {} (Different quantization)", p.previous->get_name(),
                            p.to_layer->get_name());
        return p;
    }
    // float -> codes -> other codes in an ONNX graph: a QuantizeLinear, then a DequantizeLinear and
    // a QuantizeLinear onto another scale round twice, each half to even; one rounding of the
    // float straight onto the second scale lands a code off where the first moved the value
    // across a half step. (TFLite and Keras graphs keep the single rounding.)
    if (l.get_format("c_in_0")->is_float() && intermediate->is_quantized_integer(any) &&
        out.is_quantized_integer(any) && !(*intermediate == out) && !top_bit_flip(*intermediate, out) &&
        rounding::half_even(l) && rounding::half_even(*p.to_layer)) {
        p.why = fmt::format("Preserving {} and {}: the model rounds to {} before {}", l.get_name(),
                            p.to_layer->get_name(), intermediate->str(), out.str());
        return p;
    }
    // float -> int32 codes -> other codes (a model of int32 input built for float data): the model
    // requantises the int32 codes in integers; one float32 division straight onto the second scale
    // lands a code off where the value sits within the float's error of a half step.
    if (l.get_format("c_in_0")->is_float() && intermediate->is_quantized_integer(32) &&
        out.is_quantized_integer(any) && !(*intermediate == out)) {
        p.why = fmt::format("Preserving {} and {}: the model requantises its int32 codes to {}", l.get_name(),
                            p.to_layer->get_name(), out.str());
        return p;
    }
    // codes -> other codes -> float: the requantisation rounds to the other scale and clips to its
    // range (a model's QuantizeLinear onto a narrower range); one dequantisation of the first
    // codes would keep the values it drops. A flip of the top bit alone is exact.
    if (own_in->is_quantized_integer(any) && intermediate->is_quantized_integer(any) && out.is_float() &&
        !same(own_in, intermediate) && !top_bit_flip(*own_in, *intermediate)) {
        p.why = fmt::format("Preserving {} and {}: the requantisation to {} before the float", l.get_name(),
                            p.to_layer->get_name(), intermediate->str());
        return p;
    }
    if (intermediate->is_minus_plus_one()) {
        p.why = "Preserving conversion to and from binary";
        return p;
    }
    // float -> codes -> float: the codes' rounding and clip are the point of the pair (a quantising
    // activation before a layer that runs in float); one float -> float conversion would drop them.
    if (l.get_format("c_in_0")->is_float() && !intermediate->is_float() && out.is_float()) {
        p.why = fmt::format("Preserving {} and {}: the rounding to {} between two float tensors", l.get_name(),
                            p.to_layer->get_name(), intermediate->str());
        return p;
    }
    // integers -> bool -> another type: "not zero" becomes 1 on the way; integers -> narrower
    // integers -> another type: a value out of range saturates on the way. One conversion in
    // place of the pair would keep the values.
    if (!in_fmt->is_bool() && intermediate->is_bool() && !out.is_bool()) {
        p.why = fmt::format("Preserving {} and {}: the cast to bool between them", l.get_name(), p.to_layer->get_name());
        return p;
    }
    if (in_fmt->is_non_quantized_integer() && intermediate->is_non_quantized_integer() &&
        !holds_all(*intermediate, *in_fmt)) {
        p.why = fmt::format("Preserving {} and {}: the narrowing to {} between them", l.get_name(),
                            p.to_layer->get_name(), intermediate->str());
        return p;
    }
    if (in_fmt->is_minus_plus_one() && out.is_minus_plus_one()) {
        const ShapeList& own_out = l.get_shapes(Direction::OUTPUT);
        const ShapeList& next_in = p.to_layer->get_shapes(Direction::INPUT);
        const bool reshaped = own_out.empty() || next_in.empty() || !own_out.front() || !next_in.front() ||
                              !(*own_out.front() == *next_in.front());
        if (reshaped) {
            if (p.previous->is_vovenex() && p.previous->get_format("c_in_0")->is_float()) {
                p.kind = MergePlan::BINARY_RESHAPE;
                return p;
            }
            p.why = fmt::format("Preserving {} and {} since they implement binary reshape", l.get_name(),
                                p.to_layer->get_name());
            return p;
        }
    }
    // A first conversion that is a graph output keeps writing its own format there, so after the
    // merge the second one's readers would read that format instead of theirs.
    if (conversion_rewrites_is_graph_output(graph, &l) && !same(intermediate, p.out_fmt)) {
        p.why = fmt::format("Preserving {} and {}: {} is a model output in {}", l.get_name(), p.to_layer->get_name(),
                            l.get_name(), intermediate->str());
        return p;
    }
    // Where the second conversion is a graph output, the first takes its output format first:
    // the rules below then see that format between the two.
    AIFormatPtr effective = intermediate;
    p.to_is_output = conversion_rewrites_is_graph_output(graph, p.to_layer.get());
    if (p.to_is_output) {
        if (!in_fmt->is_float()) return p;
        effective = p.out_fmt;
    }
    if (in_fmt->is_float() && effective->is_unsigned() && out.is_signed()) {
        p.why = "Preserving conversion from float to unsigned";
        return p;
    }
    if (in_fmt->is_quantized_integer(32) || in_fmt->is_non_quantized_integer(32) || out.is_quantized_integer(32) ||
        out.is_non_quantized_integer(32)) {
        p.why = "Preserving conversion to and from int32";
        return p;
    }
    p.kind = MergePlan::MERGE;
    return p;
}

}  // namespace

// ---------------------------------------------------------------- redundant conversions

bool ConversionRewrites::can_remove_redundant(AILayer& l, const AIGraph* graph, AILayer*, Context*,
                                              const OptimizationObjective*) {
    if (!graph) return false;
    const AIFormatPtr c_in = l.get_format("c_in_0");
    const AIFormatPtr c_out = l.get_format("c_out_0");
    ir_debug(l.get_logger(),
             fmt::format("Considering redundant layer {} ({}) fmt is: {}", l.get_name(), l.get_type(), c_out->str()));
    // float32 on both sides, yet it rounds every value.
    if (Cast::rounds_to_float16(l) || Cast::rounds_to_bfloat16(l)) return false;
    // A model output read from another model output stays a layer of its own (a copy of the
    // codes): removed, the model would lose an output. Its readers may still skip it.
    const bool removable = !(graph->contains(&l) && graph->removal_merges_outputs(&l));
    if (removable && same(c_in, c_out)) return true;
    // Its readers must take the wrapped values, not the wider ones before it.
    if (Cast::wraps_integers(l)) return false;
    const auto feed = feed_of(*graph, l);
    if (!feed) return false;
    const AIFormatPtr previous = c_out_of(*feed);
    ir_debug(l.get_logger(), fmt::format("Previous layer {} ({}) fmt is: {}", feed->layer->get_name(),
                                         feed->layer->get_type(), previous->str()));
    if (removable && same(previous, c_out)) return true;
    for (const auto& s : graph->get_successor_layers(&l))
        for (const auto& [out_i, in_j] : graph->get_edge_order(&l, s.get()))
            if (bypass_of(l, *s, in_j, c_in, c_out) != Bypass::NONE) return true;
    return false;
}

bool ConversionRewrites::remove_redundant(AILayer& l, AIGraph* graph, AILayerFactory*, AILayer*) {
    ai_assert(graph != nullptr, fmt::format("{}: the rewrite needs the graph", l.get_name()));
    AIGraph& g = *graph;
    const AILayerPtr self = g.get_layer_ptr(&l);
    const AIFormatPtr c_in = l.get_format("c_in_0");
    const AIFormatPtr c_out = l.get_format("c_out_0");
    if (Cast::rounds_to_float16(l) || Cast::rounds_to_bfloat16(l)) return false;
    const bool removable = !g.removal_merges_outputs(&l);
    if (removable && same(c_in, c_out)) {
        g.remove_layer(&l, true);
        ir_debug(l.get_logger(), fmt::format("Remove redundant conversion {}", l.get_name()));
        return true;
    }
    if (Cast::wraps_integers(l)) return false;
    const auto feed = feed_of(g, l);
    if (!feed) return false;
    if (removable && same(c_out_of(*feed), c_out)) {
        ir_debug(l.get_logger(), fmt::format("Removing {} since predecessor {} already produces the output format",
                                             l.get_name(), feed->layer->get_name()));
        g.remove_layer(&l, true);
        return true;
    }
    bool modified = false;
    for (const auto& s : g.get_successor_layers(&l)) {
        for (const EdgeOrder& order : g.get_edge_order(&l, s.get())) {
            const int port = order.second;
            const Bypass how = bypass_of(l, *s, port, c_in, c_out);
            if (how == Bypass::NONE) continue;
            if (how == Bypass::SAME_FORMAT)
                ir_debug(l.get_logger(), fmt::format("Removing {} between {} and {}({})", l.get_name(),
                                                     feed->layer->get_name(), s->get_name(), port));
            g.remove_edge_order(&l, s.get(), order);
            g.add_edge(feed->layer.get(), s.get(), feed->port, port);
            if (how == Bypass::CONCAT) s->set_format(fmt::format("c_in_{}", port), c_in);
            modified = true;
        }
    }
    if (g.get_successor_layers(&l).empty() && !conversion_rewrites_is_graph_output(g, &l)) {
        ir_debug(l.get_logger(), fmt::format("Remove unused conversion {}", l.get_name()));
        g.remove_layer(&l, false);
    }
    return modified;
}

// ---------------------------------------------------------------- consecutive conversions

bool ConversionRewrites::can_merge_consecutive(AILayer& l, const AIGraph* graph, AILayer*, Context*,
                                               const OptimizationObjective*) {
    return graph && merge_plan(*graph, l).kind != MergePlan::REFUSE;
}

bool ConversionRewrites::merge_consecutive(AILayer& l, AIGraph* graph, AILayerFactory*, AILayer*) {
    ai_assert(graph != nullptr, fmt::format("{}: the rewrite needs the graph", l.get_name()));
    AIGraph& g = *graph;
    const AILayerPtr self = g.get_layer_ptr(&l);
    const MergePlan p = merge_plan(g, l);
    if (p.kind == MergePlan::REFUSE) {
        if (!p.why.empty()) ir_debug(l.get_logger(), p.why);
        return false;
    }
    if (p.kind == MergePlan::BINARY_RESHAPE) {
        const ShapeList after_reshape = p.to_layer->get_shapes(Direction::INPUT);
        g.remove_layer(p.to_layer, true);
        g.remove_layer(&l, true);
        p.previous->set_shapes(after_reshape, Direction::INPUT);
        ir_debug(l.get_logger(), fmt::format("Removing {} and {}", l.get_name(), p.to_layer->get_name()));
        ir_debug(l.get_logger(), fmt::format("Moving implicit reshape before {}", p.previous->get_name()));
        return true;
    }
    if (p.kind == MergePlan::REMOVE_BOTH) {
        ir_debug(l.get_logger(), fmt::format("Removing {} and {}: an exact flip to {} and back", l.get_name(),
                                             p.to_layer->get_name(), l.get_format("c_out_0")->str()));
        g.remove_layer(p.to_layer, true);
        g.remove_layer(&l, true);
        return true;
    }
    if (p.to_is_output) {
        l.set_format("out_0", p.out_fmt);
        l.set_format("c_out_0", p.out_fmt);
    }
    // The merged layer writes the second one's codes, rounded as that one rounds them (a model's
    // DequantizeLinear before its QuantizeLinear: half to even).
    if (rounding::half_even(*p.to_layer) && !rounding::half_even(l))
        l.get_attributes().insert_or_assign(rounding::kAttribute, Value(rounding::of(*p.to_layer)));
    ir_debug(l.get_logger(),
             fmt::format("Removing to_layer {} ({})", p.to_layer->get_name(), p.to_layer->get_type()));
    g.remove_layer(p.to_layer, true);
    if (!conversion_rewrites_is_graph_output(g, &l)) {
        ir_debug(l.get_logger(), fmt::format("Forcing layer out and c_out formats to {} on layer {} ({})",
                                             p.out_fmt->str(), l.get_name(), l.get_type()));
        l.set_format("out_0", p.out_fmt);
        l.set_format("c_out_0", p.out_fmt);
    }
    return true;
}

}  // namespace corvane
