// A following activation and/or pool folded into the convolution, whose fused kernels apply them
// on the fly: the decisions of the combined merge and the two merges it calls.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "irs/base/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/pool/pool.hpp"
#include "utilities/logging.hpp"

namespace corvane {

namespace {

const AILayerPtr& unwrapped(const AILayerPtr& l) { return l->has_wrapped_layer() ? l->get_wrapped_layer() : l; }

bool is_output(const AIGraph& graph, const AILayer* layer) {
    const auto& outs = graph.get_output_layers();
    return std::any_of(outs.begin(), outs.end(), [&](const LayerOutput& o) { return o.first.get() == layer && o.second == 0; });
}

bool is_global_pool(const AILayer& l) {
    const auto* p = dynamic_cast<const Pool*>(&l);
    return p != nullptr && p->is_global();
}

bool fmt_float(const AIFormatPtr& f) { return f && f->is_float(); }

// The convolution in `graph`: the wrapper stands for it when one is given.
AILayerPtr start_of(const AIGraph& graph, const AILayer& conv, AILayer* wrapper) {
    return graph.get_layer_ptr(wrapper ? wrapper : &conv);
}

}  // namespace

bool Conv2D::_can_be_optimized_merge_nl_pool() const {
    if (_context() && _context()->is_yorth_runtime()) return false;
    return can_use_txu() <= 0;
}

bool Conv2D::_optimize_merge_nl(AIGraph* graph, AILayer* wrapper) {
    if (can_use_txu() > 0) return false;
    const auto succ = graph->get_successor_layers(start_of(*graph, *this, wrapper));
    ai_assert(!succ.empty(), fmt::format("{} has no activation to merge", get_name()));
    const AILayerPtr& successor = succ.front();
    const AILayerPtr& act = unwrapped(successor);
    const bool binarising = fmt_float(get_format("out_0")) && fmt_float(act->get_format("in_0")) &&
                            act->get_format("out_0")->is_quantized_integer(AIBitSizes::any());
    if (binarising) {
        const Value nl = act->get_attribute("nonlinearity", Value());
        if (!(act->get_format("out_0")->is_minus_plus_one() && nl.is_string() && nl.as_string() == "sign")) return false;
        set_format("out_0", act->get_format("out_0"));
        graph->remove_layer(successor, true);
        return true;
    }
    MergeLayersOptions opt;
    opt.attributes = {"nonlinearity", "alpha", "scale", "threshold", "max_value", "axis", "min", "max"};
    opt.skip_removal = wrapper != nullptr;
    graph->merge_layers(get_logger(), graph->get_layer_ptr(this), act, opt);
    if (wrapper) graph->remove_layer(successor, true);
    return true;
}

bool Conv2D::_optimize_merge_pool(AIGraph* graph, AILayer* wrapper) {
    // The wrapper's output shape after a merged pool is not rebuilt yet: refuse before any change.
    if (wrapper)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: merge of a pool into the wrapped convolution {}", get_name()));
    const auto succ = graph->get_successor_layers(start_of(*graph, *this, wrapper));
    ai_assert(!succ.empty(), fmt::format("{} has no pool to merge", get_name()));
    MergeLayersOptions opt;
    opt.output_shapes = true;
    opt.attributes = {"pool_function", "pool_pad", "pool_size", "pool_stride"};
    graph->merge_layers(get_logger(), graph->get_layer_ptr(this), unwrapped(succ.front()), opt);
    return true;
}

bool Conv2D::_optimize_merge_nl_pool(AIGraph* graph, AILayer* wrapper, bool always_merge) {
    if (wrapper)
        throw NotImplementedError(
            fmt::format("NOT IMPLEMENTED: merge of an activation or pool into the wrapped convolution {}", get_name()));
    if (can_use_txu() > 0) return false;
    if (is_output(*graph, this)) return false;
    const AILayerPtr self = graph->get_layer_ptr(this);
    const auto first = graph->get_successor_layers(self);
    if (first.size() != 1) return false;
    const AILayerPtr& n = unwrapped(first.front());
    const AILayerPtr act = n->is_nl() ? n : nullptr;
    if (act && is_output(*graph, act.get())) return false;
    const AILayerPtr last = act ? act : self;
    const auto second = graph->get_successor_layers(last);
    if (second.size() != 1) return false;
    const AILayerPtr& m = unwrapped(second.front());
    const AILayerPtr pool = m->is_pooling() ? m : nullptr;
    if (!act && !pool) return false;

    auto q8_or_float = [](const AIFormatPtr& f) { return f->is_quantized_integer(8) || f->is_float(); };
    std::optional<bool> pool_decision;
    if (pool) {
        if (is_global_pool(*pool)) {
            pool_decision = false;
        } else if (pool->is_attribute("count_include_pad") && pool->get_attribute("count_include_pad").as_double() == 0.0) {
            pool_decision = false;
        } else if (always_merge) {
            pool_decision = true;
        } else {
            const bool unit_stride = pool->get_attribute("pool_stride") == Value(std::vector<std::int64_t>{1, 1});
            const bool all_float = fmt_float(last->get_format("in_0")) && fmt_float(last->get_format("out_0")) &&
                                   fmt_float(get_format("weights"));
            pool_decision = (all_float || _is_conv2d()) && !unit_stride;
        }
        const bool formats_ok = q8_or_float(get_format("in_0")) && q8_or_float(last->get_format("out_0")) &&
                                q8_or_float(get_format("weights"));
        pool_decision = *pool_decision && formats_ok;
    }
    bool pool_ok = pool_decision.value_or(false);

    const AIFormatPtr in = get_format("in_0"), out = get_format("out_0");
    const bool float_output = out->is_float() && !in->is_minus_plus_one();
    std::optional<bool> act_decision;
    if (act) {
        const bool integer_output = out->is_quantized_integer();
        const bool float_act_output = fmt_float(act->get_format("out_0"));
        if (get_format("weights")->is_quantized_integer(1)) {
            act_decision = false;
        } else if (integer_output && float_act_output) {
            // undecided
        } else {
            const bool binarising = out->is_float() && fmt_float(act->get_format("in_0")) &&
                                    act->get_format("out_0")->is_quantized_integer(AIBitSizes::any());
            if (!float_output && !_is_conv2d()) {
                act_decision = false;
            } else if (binarising) {
                const Value nl = act->get_attribute("nonlinearity", Value());
                act_decision = act->get_format("out_0")->is_minus_plus_one() && nl.is_string() && nl.as_string() == "sign";
            } else {
                act_decision = _merge_softmax(*act);
            }
        }
    }
    // An activation merges only together with its pool.
    bool act_ok = act_decision.value_or(false) && pool_ok;
    if (_context() && _context()->get_internal_apis() == ApiType::LITE && in->is_float() && out->is_float() && act_ok &&
        pool_ok) {
        act_ok = false;
        pool_ok = false;
    }
    bool act_merged = false, pool_merged = false;
    if (act_ok) act_merged = _optimize_merge_nl(graph, wrapper);
    if (pool_ok && (act != nullptr) == act_merged) pool_merged = _optimize_merge_pool(graph, wrapper);
    return act_merged || pool_merged;
}

}  // namespace corvane
