// A following activation and/or pool folded into the convolution, whose fused kernels apply them
// on the fly: the decisions of the combined merge and the two merges it calls.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "utilities/nd_array.hpp"
#include "irs/objects/layers/pool/pool.hpp"
#include "utilities/shape_maps.hpp"
#include "core/logging.hpp"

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

// The convolution kernels' pools take adjacent taps only.
bool is_dilated_pool(const AILayer& l) {
    const auto* p = dynamic_cast<const Pool*>(&l);
    return p != nullptr && p->is_dilated();
}

// An average that counts the padding in its divisor over a window that reaches it (ONNX's
// count_include_pad): the convolution kernels' pools divide by the taps inside the convolution's
// output, so such a pool stays a layer of its own.
bool average_counting_pads(const AILayer& l) {
    const auto* p = dynamic_cast<const Pool*>(&l);
    if (p == nullptr || !p->is_attribute("count_include_pad")) return false;
    const Value& include = p->get_attribute("count_include_pad");
    if (!(include.is_int() ? include.as_int() != 0 : include.truthy())) return false;
    const Value fn = p->get_attribute("pool_function", Value());
    if (fn.is_string() && fn.as_string() != "avg") return false;
    if (p->get_attribute("ceil_mode", Value(false)).truthy()) return true;
    for (const auto& [axis, pad] : p->pad_record())
        if (pad.first != 0 || pad.second != 0) return true;
    return false;
}

bool fmt_float(const AIFormatPtr& f) { return f && f->is_float(); }

// The convolution in `graph`: the wrapper stands for it when one is given.
AILayerPtr start_of(const AIGraph& graph, const AILayer& conv, AILayer* wrapper) {
    return graph.get_layer_ptr(wrapper ? wrapper : &conv);
}

// The convolution itself; inside a wrapper it is not in the graph, the wrapper holds it.
AILayerPtr self_of(const AIGraph& graph, const AILayer& conv, AILayer* wrapper) {
    if (wrapper == nullptr) return graph.get_layer_ptr(&conv);
    ai_assert(wrapper->get_wrapped_layer().get() == &conv,
              fmt::format("{} does not wrap {}", wrapper->get_name(), conv.get_name()));
    return wrapper->get_wrapped_layer();
}

const AIShape& first_shape(const AILayer& l, Direction d, const char* what) {
    const ShapeList& shapes = l.get_shapes(d, Implementation::DL);
    if (shapes.empty() || !shapes.front())
        throw AssertionError(fmt::format("{} has no {} shape", l.get_name(), what));
    return *shapes.front();
}

}  // namespace

AIShapePtr Conv2D::_time_distributed_shape(const AIShape& inner, const AIShape& reference, const std::string& wrapper) {
    const bool channel_last = reference.is_channel_last();
    const bool has_batch = reference.has_axis(AIShapeMap::BATCH);
    if (!reference.has_axis(AIShapeMap::T) && !reference.has_axis(AIShapeMap::H))
        throw AssertionError(fmt::format("{}: its shape {} has no axis T or H to count the time steps", wrapper, reference.str()));
    const std::int64_t steps = reference.get_value(reference.has_axis(AIShapeMap::T) ? AIShapeMap::T : AIShapeMap::H);
    if (!inner.has_axis(AIShapeMap::CH))
        throw AssertionError(fmt::format("{}: the wrapped output {} has no channel axis", wrapper, inner.str()));
    // The wrapped output's axes without the batch, channels where the wrapper has them.
    ShapeMap axes;
    if (!channel_last) axes.push_back(AIShapeMap::CH);
    for (AIShapeMap a : inner.get_non_batch_dimensions())
        if (a != AIShapeMap::CH) axes.push_back(a);
    if (channel_last) axes.push_back(AIShapeMap::CH);
    const ShapeValues sizes = inner.get_values(axes);
    // The map carries BATCH exactly when a batch size is written (the sizes and the axes pair up).
    ShapeMap base = axes;
    if (has_batch) base.insert(base.begin(), AIShapeMap::BATCH);
    const ShapeMap map = add_time_dim_shape_map(base);
    ShapeValues values;
    if (has_batch) values.push_back(reference.get_value(AIShapeMap::BATCH));
    if (channel_last) {
        values.push_back(steps);
        values.insert(values.end(), sizes.begin(), sizes.end());
    } else {
        values.push_back(sizes.front());
        values.push_back(steps);
        values.insert(values.end(), sizes.begin() + 1, sizes.end());
    }
    return std::make_shared<AIShape>(std::move(values), map);
}

// The float kernels apply a merged activation element by element over their output: only an
// activation whose value at a point depends on that point alone may go in (not softmax or a
// per-channel prelu), and of those the kinds whose parameters reach the kernel: a relu with a
// ceiling, not one with a slope or a threshold (nor elu or selu), which keeps its own layer.
bool Conv2D::_elementwise_float_activation(const AILayer& act) {
    static const std::set<std::string> kinds = {"relu", "clip", "sigmoid", "logistic", "tanh", "hard_swish", "identity"};
    const Value& nl = act.get_attribute("nonlinearity", Value());
    if (!nl.is_string() || !kinds.contains(nl.as_string())) return false;
    for (const char* a : {"alpha", "threshold"}) {
        if (!act.is_attribute(a)) continue;
        const Value& v = act.get_attribute(a);
        if (!v.is_none() && !(v.is_number() && v.as_double() == 0.0)) return false;
    }
    return true;
}

// The int8 kernels clamp each output code to a range (TFLite's fused activation): a relu (no
// slope, no threshold, a ceiling or none) or a clip that reads and writes the convolution's own
// output codes narrows that range, which the kernels fold in, so the codes are clamped once. One
// quantised differently requantises (its codes would differ merged) and stays a layer, as do the
// other integer activations.
bool Conv2D::_integer_clamp_activation(const AILayer& act) const {
    const AIFormatPtr in = get_format("in_0"), out = get_format("out_0"), w = get_format("weights");
    // The 16x8 kernels clamp their int16 codes the same way (TFLite's fused activation on a 16x8
    // fully connected or convolution).
    const bool s16x8 = in && out && w && in->is_quantized_integer(16) && out->is_quantized_integer(16) &&
                       w->is_quantized_integer(8) && in->is_signed() && out->is_signed() && w->is_signed();
    if (!in || !out || !out->is_signed() || !(s16x8 || (in->is_quantized_integer(8) && out->is_quantized_integer(8))))
        return false;
    if (!act.has_format("in_0") || !act.has_format("out_0")) return false;
    if (!(*act.get_format("in_0") == *out) || !(*act.get_format("out_0") == *out)) return false;
    return _is_clamp(act, s16x8);
}

bool Conv2D::_is_clamp(const AILayer& act, bool scalar_ceiling) {
    const Value& nl = act.get_attribute("nonlinearity", Value());
    if (!nl.is_string()) return false;
    if (nl.as_string() == "clip") {
        for (const char* a : {"min", "max"})
            if (!act.is_attribute(a) || !act.get_attribute(a).is_number()) return false;
        return true;
    }
    if (nl.as_string() != "relu") return false;
    for (const char* a : {"alpha", "threshold"}) {
        if (!act.is_attribute(a)) continue;
        const Value& v = act.get_attribute(a);
        if (!v.is_none() && !(v.is_number() && v.as_double() == 0.0)) return false;
    }
    if (act.is_attribute("max_value")) {
        const Value& v = act.get_attribute("max_value");
        // The importer's RELU6 ceiling is a one-element array (taken by the 16x8 kernels' clamp).
        const bool scalar = scalar_ceiling && v.is_array() && v.as_array() && v.as_array()->size() == 1;
        if (!v.is_none() && !v.is_number() && !scalar) return false;
    }
    return true;
}

bool Conv2D::_has_merged_activation() const {
    if (!is_attribute("nonlinearity")) return false;
    const Value& nl = get_attribute("nonlinearity");
    // An identity (or an unset kind) changes nothing: another activation may take its place.
    return !(nl.is_none() || (nl.is_string() && (nl.as_string().empty() || nl.as_string() == "identity")));
}

bool Conv2D::_has_merged_pool() const {
    return is_attribute("pool_function") && !get_attribute("pool_function").is_none();
}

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
    graph->merge_layers(get_logger(), self_of(*graph, *this, wrapper), act, opt);
    if (wrapper) graph->remove_layer(successor, true);
    return true;
}

bool Conv2D::_optimize_merge_pool(AIGraph* graph, AILayer* wrapper) {
    const auto succ = graph->get_successor_layers(start_of(*graph, *this, wrapper));
    ai_assert(!succ.empty(), fmt::format("{} has no pool to merge", get_name()));
    const AILayerPtr successor = succ.front();
    const AILayerPtr& pool = unwrapped(successor);
    // The wrapper's new output shape is worked out before anything changes: the convolution
    // takes the pool's output shape.
    AIShapePtr wrapper_out;
    if (wrapper)
        wrapper_out = _time_distributed_shape(first_shape(*pool, Direction::OUTPUT, "output"),
                                              first_shape(*wrapper, Direction::INPUT, "input"), wrapper->get_name());
    MergeLayersOptions opt;
    opt.output_shapes = true;
    opt.attributes = {"pool_function", "pool_pad", "pool_size", "pool_stride"};
    opt.skip_removal = wrapper != nullptr;
    graph->merge_layers(get_logger(), self_of(*graph, *this, wrapper), pool, opt);
    if (!wrapper) return true;
    graph->remove_layer(successor, true);
    wrapper->set_shapes({wrapper_out}, Direction::OUTPUT);
    return true;
}

// A 16x8 product's fused activation sits behind the reshape that the rewrite of a many-row fully
// connected layer into a 1x1 convolution puts after it. The clamp is element-wise on the same codes,
// so it merges across that reshape: the reshape then feeds what the clamp fed, or stands for it
// among the model's outputs. A clamp right behind the convolution that is a model output (which the
// general merge keeps) merges too: the convolution then stands for it.
bool Conv2D::_merge_clamp_behind_reshape(AIGraph* graph, const AILayerPtr& first) {
    const AIFormatPtr in = get_format("in_0");
    if (!in || !in->is_quantized_integer(16) || _has_merged_activation() || _has_merged_pool()) return false;
    AILayerPtr act;
    if (first->is_reshape()) {
        if (is_output(*graph, first.get()) || graph->get_predecessor_layers(first.get()).size() != 1) return false;
        const auto next = graph->get_successor_layers(first);
        if (next.size() != 1) return false;
        act = next.front();
        if (!act->has_format("out_0") || !first->has_format("out_0") ||
            !(*first->get_format("out_0") == *act->get_format("out_0")))
            return false;
    } else if (first->is_nl() && is_output(*graph, first.get())) {
        act = first;
    } else {
        return false;
    }
    if (!act->is_nl() || graph->get_predecessor_layers(act.get()).size() != 1 || !_integer_clamp_activation(*act))
        return false;
    // Only where the 16x8 kernel runs the layer (a float one would clamp other values).
    if (!_runs_16x8()) return false;
    MergeLayersOptions opt;
    opt.attributes = {"nonlinearity", "alpha", "scale", "threshold", "max_value", "axis", "min", "max"};
    opt.skip_removal = true;
    graph->merge_layers(get_logger(), self_of(*graph, *this, nullptr), act, opt);
    graph->remove_layer(act, true);
    return true;
}

bool Conv2D::_optimize_merge_nl_pool(AIGraph* graph, AILayer* wrapper, bool always_merge) {
    if (can_use_txu() > 0) return false;
    // The layer the graph holds for the convolution (its wrapper when wrapped) must not be a
    // graph output either: merging behind it would take that output away.
    const AILayerPtr self = start_of(*graph, *this, wrapper);
    if (is_output(*graph, this) || is_output(*graph, self.get())) return false;
    const auto first = graph->get_successor_layers(self);
    if (first.size() != 1) return false;
    if (wrapper == nullptr && _merge_clamp_behind_reshape(graph, first.front())) return true;
    const AILayerPtr& n = unwrapped(first.front());
    // The kernel holds one activation slot and applies it before its pool: behind a merged
    // pool nothing more may go in (it would run before the pool, or overwrite it), and behind a
    // merged activation no second one (it would replace the first). Such layers stay.
    if (_has_merged_pool()) return false;
    if (n->is_nl() && _has_merged_activation()) return false;
    const AILayerPtr act = n->is_nl() ? n : nullptr;
    if (act && (is_output(*graph, act.get()) || is_output(*graph, first.front().get()))) return false;
    const AILayerPtr last = act ? act : AILayerPtr(self_of(*graph, *this, wrapper));
    // The pool is looked for behind the activation's layer in the graph (its wrapper when it
    // is wrapped), behind the convolution's otherwise.
    const auto second = graph->get_successor_layers(act ? first.front() : self);
    if (second.size() != 1) return false;
    const AILayerPtr& m = unwrapped(second.front());
    const AILayerPtr pool = m->is_pooling() ? m : nullptr;
    if (!act && !pool) return false;

    auto q8_or_float = [](const AIFormatPtr& f) { return f->is_quantized_integer(8) || f->is_float(); };
    std::optional<bool> pool_decision;
    if (pool) {
        if (is_global_pool(*pool) || is_dilated_pool(*pool) || average_counting_pads(*pool)) {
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
        // The merged kernel averages the convolution's codes and rounds them; a pool onto another
        // quantisation would then be requantised by a conversion after it: a second rounding.
        const Value fn = pool->get_attribute("pool_function", Value());
        const bool requantising_average = fn.is_string() && fn.as_string() == "avg" && pool->has_format("in_0") &&
                                          pool->has_format("out_0") &&
                                          !(*pool->get_format("in_0") == *pool->get_format("out_0"));
        pool_decision = *pool_decision && formats_ok && !requantising_average;
    }
    bool pool_ok = pool_decision.value_or(false);

    const AIFormatPtr in = get_format("in_0"), out = get_format("out_0");
    const bool float_output = out->is_float() && !in->is_minus_plus_one();
    std::optional<bool> act_decision;
    const bool integer_clamp = act && !get_format("weights")->is_quantized_integer(1) && _integer_clamp_activation(*act);
    if (integer_clamp) {
        act_decision = true;
    } else if (act) {
        const bool integer_output = out->is_quantized_integer();
        const bool float_act_output = fmt_float(act->get_format("out_0"));
        const Value kind = act->get_attribute("nonlinearity", Value());
        const bool requantising_table = integer_output && act->has_format("in_0") && act->has_format("out_0") &&
                                        act->get_format("in_0")->is_quantized_integer() &&
                                        act->get_format("out_0")->is_quantized_integer() &&
                                        !(*act->get_format("in_0") == *act->get_format("out_0"));
        if (get_format("weights")->is_quantized_integer(1)) {
            act_decision = false;
        } else if (requantising_table) {
            // An integer activation onto another quantisation (a table from the convolution's codes
            // to the activation's): merged, the kernel writes the table's codes under the
            // convolution's own output format, which the conversion behind then misread (a QDQ
            // Conv, Relu and strided MaxPool over a batch of two went wrong). It stays a layer.
            act_decision = false;
        } else if (kind.is_string() && kind.as_string() == "custom") {
            // A merged activation is a generated function no convolution kernel calls: it stays.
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
    // An activation merges together with its pool, an integer clamp with or without one. The
    // lite float kernels take neither.
    bool act_ok = act_decision.value_or(false) && (pool_ok || integer_clamp);
    if (_context() && _context()->get_internal_apis() == ApiType::LITE && in->is_float() && out->is_float() && act_ok &&
        pool_ok) {
        act_ok = false;
        pool_ok = false;
    }
    // After a float convolution an element-wise activation whose pool stays out merges alone:
    // the kernel applies it to its own output (on the legacy interface), and the activation's
    // buffer goes away.
    if (act && !pool_ok && act_decision.value_or(false) && wrapper == nullptr && fmt_float(in) && float_output &&
        fmt_float(get_format("weights")) && fmt_float(act->get_format("in_0")) && fmt_float(act->get_format("out_0")) &&
        _elementwise_float_activation(*act))
        act_ok = true;
    // A wrapped pool's shapes are checked before the activation merge edits the graph.
    if (wrapper && pool_ok)
        (void)_time_distributed_shape(first_shape(*pool, Direction::OUTPUT, "output"),
                                      first_shape(*wrapper, Direction::INPUT, "input"), wrapper->get_name());
    bool act_merged = false, pool_merged = false;
    if (act_ok) act_merged = _optimize_merge_nl(graph, wrapper);
    if (pool_ok && (act != nullptr) == act_merged) pool_merged = _optimize_merge_pool(graph, wrapper);
    return act_merged || pool_merged;
}

}  // namespace corvane
