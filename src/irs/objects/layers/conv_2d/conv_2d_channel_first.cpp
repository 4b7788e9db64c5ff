// Whether an 8-bit 3x3 depthwise convolution may take its input channel first: its own formats
// and geometry, the padding of its feeder, minimum input sizes, and a chain of producers up to a
// convolution that can write channel first.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

// Without a logger the text is dropped, though callers have already formatted it.
void conv_2d_channel_first_debug(const AILayer& l, const std::string& text) {
    if (Logger* log = l.get_logger()) log->debug(text);
}

// An option as an integer: 0 for none, an empty value or false; a text must read as a number.
std::int64_t conv_2d_channel_first_option_int(const OptionValue& v) {
    if (v.is_null()) return 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // The cast drops the fraction, so 2.9 reads as 2. Integers were handled above and do not pass
    // through double.
    if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s.empty()) return 0;
        // A text without digits and a number out of the 64-bit range both make stoll throw, and
        // both surface as the same ValueError.
        try {
            return std::stoll(s);
        } catch (const std::exception&) {
            throw ValueError(fmt::format("invalid literal for int() with base 10: '{}'", s));
        }
    }
    // Reached by arrays, objects and other kinds that have no integer reading.
    throw ValueError(fmt::format("Option value {} is not an integer", v.dump()));
}

// A null context reads as 0 for each key, which the check below takes as option off or no minimum
// size.
std::int64_t option_or_zero(const Context* context, const char* key) {
    return context ? conv_2d_channel_first_option_int(context->get_option(key, OptionValue())) : 0;
}

// Type and length are tested before the elements are read, so a scalar 3 or a list of three is
// simply no match.
bool conv_2d_channel_first_is_pair(const Value& v, std::int64_t a, std::int64_t b) {
    return v.is_list() && v.as_list().size() == 2 && v.as_list()[0].as_int() == a && v.as_list()[1].as_int() == b;
}

}  // namespace

// Answers the question without changing the layer. The layer's own options, formats and geometry
// are tested first, then the padding of its feeder, and the walk up the graph comes last. Most
// refusals write a debug line with the reason. A layer that reaches the graph tests without
// belonging to a graph raises an assertion instead of returning false.
bool Conv2D::_can_be_enabled_channel_first_implementation(const Context* context) const {
    if (option_or_zero(context, "env._USE_CMSISNN") != 0) return false;
    const std::string name = get_name();
    // Input, output and weights must each be an 8-bit integer format; one float or binary format
    // among them is enough to refuse.
    const AIFormatPtr fmts[] = {get_format("in_0"), get_format("out_0"), get_format("weights")};
    for (const auto& f : fmts)
        if (!f->is_quantized_integer(AIBitSizes(8))) {
            conv_2d_channel_first_debug(*this, fmt::format("{} cannot be channel first since not int8", name));
            return false;
        }
    if (get_attribute("use_bias").truthy()) {
        const AIFormatPtr& b = get_format("bias");
        if (!b->is_quantized_integer(AIBitSizes(32))) {
            conv_2d_channel_first_debug(*this, fmt::format("{} cannot be channel first since bias format is {}", name, b->str()));
            return false;
        }
    }
    if (!get_attribute("is_depthwise", Value(false)).truthy()) {
        conv_2d_channel_first_debug(*this, fmt::format("{} cannot be channel first implementation since not depthwise", name));
        return false;
    }
    const Value& filt = get_attribute("filter_size");
    if (!conv_2d_channel_first_is_pair(filt, 3, 3)) {
        conv_2d_channel_first_debug(*this, fmt::format("{} cannot be channel first implementation since filter size is {}", name, filt.repr()));
        return false;
    }
    // Only the undilated 3x3 body of one filter a channel reads its input channel first: a dilated
    // layer or a depth multiplier goes to a channel-last body, which would read the channel-first
    // input as channel last.
    bool dilated = false;
    if (is_attribute("dilation") && get_attribute("dilation").is_map())
        for (const auto& [axis, d] : get_attribute("dilation").as_map()) dilated = dilated || d.as_int() > 1;
    // A missing num_filters counts as 1. One axis with a factor above 1 is enough to refuse, so H
    // 1 with W 2 is dilated.
    if (dilated || get_attribute("num_filters", Value(std::int64_t{1})).as_int() != 1) {
        conv_2d_channel_first_debug(*this, fmt::format("{} cannot be channel first since it is dilated or multiplies depth", name));
        return false;
    }
    const Value& stride = get_attribute("stride");
    if (!conv_2d_channel_first_is_pair(stride, 1, 1) && !conv_2d_channel_first_is_pair(stride, 2, 2)) {
        conv_2d_channel_first_debug(*this, fmt::format("{} cannot be channel first since stride is {}", name, stride.repr()));
        return false;
    }
    AIGraph* graph = _graph();
    ai_assert(graph != nullptr, fmt::format("{} is in no graph", name));
    const auto preds = graph->get_predecessor_layers(this);
    if (!preds.empty()) {
        // Only the first producer's "pad" attribute is looked at. If it is absent, not a map or
        // empty, this test is passed.
        const Value pad = preds.front()->get_attribute("pad", Value());
        if (pad.is_map() && !pad.as_map().empty()) {
            const auto& m = pad.as_map();
            const auto at = [&](const char* axis) {
                // An axis missing from the map counts as no padding, so a map with only H = (1, 1)
                // reads as H (1, 1) and W (0, 0) and is refused.
                return m.contains(axis) ? read_pad_pair(m.at(axis)) : std::pair<std::int64_t, std::int64_t>{0, 0};
            };
            const auto [hb, he] = at("H");
            const auto [wb, we] = at("W");
            // Two patterns pass: 2 at the end of both axes with 0 at the start, or 1 on all four
            // sides. Mixed forms, such as 1 around H and 0 and 2 on W, are refused.
            const bool bottom_right = hb == 0 && he == 2 && wb == 0 && we == 2;
            const bool around = hb == 1 && he == 1 && wb == 1 && we == 1;
            if (!bottom_right && !around) {
                conv_2d_channel_first_debug(*this, fmt::format("{} cannot be channel first since padding pattern is ({}, {}, {}, {})", name, hb, wb,
                                         he, we));
                return false;
            }
        }
    }
    // The layer's own padding is refused whatever its size; the patterns accepted above belong to
    // the producer.
    if (has_pad()) {
        conv_2d_channel_first_debug(*this, fmt::format("{} cannot be channel first since input has pad", name));
        return false;
    }
    const AIShape& in_shape = *get_shapes(Direction::INPUT, Implementation::DL).at(0);
    const std::int64_t h_min = option_or_zero(context, "generate.ch_first_h_min_size");
    const std::int64_t w_min = option_or_zero(context, "generate.ch_first_w_min_size");
    // A minimum of 0 switches the limit off. The bound is inclusive: with 8, a height of 7 is
    // refused and 8 passes.
    if (h_min != 0 && in_shape.get_value(AIShapeMap::H) < h_min) {
        conv_2d_channel_first_debug(*this, fmt::format("{} cannot be channel first since h input is too small: {}", name, in_shape.str()));
        return false;
    }
    if (w_min != 0 && in_shape.get_value(AIShapeMap::W) < w_min) {
        conv_2d_channel_first_debug(*this, fmt::format("{} cannot be channel first since w input is too small: {}", name, in_shape.str()));
        return false;
    }
    conv_2d_channel_first_debug(*this, "Checking if predecessors allow to have channel first input");
    // The walk climbs one producer at a time. It succeeds at the first one able to switch its
    // output alone, and each layer passed on the way must be able to switch as a whole.
    const AILayer* c = this;
    while (true) {
        const auto cp = graph->get_predecessor_layers(c);
        conv_2d_channel_first_debug(*this, fmt::format("Checking {}", c->get_name()));
        if (cp.size() > 1) {
            conv_2d_channel_first_debug(*this, fmt::format("{} cannot be channel first because there is a predecessor with multiple input in the chain: {}",
                                     name, c->get_name()));
            return false;
        }
        // A layer without producers cannot hand over a channel-first tensor.
        if (cp.empty()) {
            conv_2d_channel_first_debug(*this, fmt::format("{} cannot be channel first because {} has no predecessor", name, c->get_name()));
            return false;
        }
        const AILayerPtr& p = cp.front();
        // A second reader of the ancestor's output would also receive it channel first, so a
        // branching chain is refused.
        if (graph->get_successor_layers(p).size() > 1) {
            conv_2d_channel_first_debug(*this, fmt::format("{} cannot be channel first because its ancestor {} has multiple successors", name,
                                     p->get_name()));
            return false;
        }
        // The output-only question comes before the general one below, because a yes here ends the
        // walk, while a yes there only lets it go on.
        if (p->can_switch_channel_position(true, Direction::OUTPUT)) {
            const auto* head = dynamic_cast<const Conv2D*>(p.get());
            // At stride 2 the head must also be a pointwise Conv2D. The cast gives null for other
            // layer types, so they are refused too, and this exit writes no debug line.
            if (conv_2d_channel_first_is_pair(stride, 2, 2) && !(head != nullptr && head->is_pointwise())) return false;
            conv_2d_channel_first_debug(*this, fmt::format("{} can switch from channel first to channel last", p->get_name()));
            break;
        }
        if (!p->can_switch_channel_position(true)) {
            conv_2d_channel_first_debug(*this, fmt::format("{} cannot be channel first because of {}", name, p->get_name()));
            return false;
        }
        // The pointer outlives `cp`, which is destroyed at the end of this pass, so the walk
        // relies on the graph keeping its layers alive.
        c = p.get();
    }
    conv_2d_channel_first_debug(*this, fmt::format("{} can be channel first", name));
    return true;
}

// Only sets the flag; none of the conditions are tested again here, so
// _can_be_enabled_channel_first_implementation has to be asked beforehand.
void Conv2D::_optimize_allow_channel_first_implementation() { _enabled_channel_first_implementation = true; }

}  // namespace corvane
