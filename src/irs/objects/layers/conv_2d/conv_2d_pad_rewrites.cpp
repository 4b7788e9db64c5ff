// The convolution's padding and an explicit Pad layer: moved out into a Pad placed before the
// convolution for kernels that cannot pad, or a preceding zero Pad folded into the convolution.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/optimizations_configuration.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/pad/pad.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

void conv_2d_pad_rewrites_debug(const AILayer& l, const std::string& text) {
    if (Logger* log = l.get_logger()) log->debug(text);
}

bool is_pair(const Value& v, std::int64_t a, std::int64_t b) {
    return v.is_list() && v.as_list().size() == 2 && v.as_list()[0].as_int() == a && v.as_list()[1].as_int() == b;
}

// An option that is absent, empty or 0 reads as none.
std::int64_t set_option_int(const Context* context, const char* key) {
    if (!context) return 0;
    const OptionValue v = context->get_option(key, OptionValue());
    if (v.is_null()) return 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s.empty()) return 0;
        try {
            return std::stoll(s);
        } catch (const std::exception&) {
            throw ValueError(fmt::format("invalid literal for int() with base 10: '{}'", s));
        }
    }
    throw ValueError(fmt::format("Option {} is not an integer: {}", key, v.dump()));
}

using PadPairs = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;

PadPairs pad_pairs(const Value& pad) {
    PadPairs out;
    if (!pad.is_map()) return out;
    for (const auto& [axis, pair] : pad.as_map()) out[axis] = PaddingLayer::read_pad_pair(pair);
    return out;
}

Value pad_value_of(const PadPairs& pairs) {
    ValueMap m;
    for (const auto& [axis, p] : pairs) m.insert_or_assign(axis, PaddingLayer::pad_pair(p.first, p.second));
    return Value(std::move(m));
}

// The rewrite is built for graphs whose tensors are not built yet.
bool input_edge_has_tensors(const AIGraph* graph, const AILayer& conv) {
    if (graph == nullptr || !graph->contains(&conv)) return false;
    const auto preds = graph->get_predecessor_layers(&conv);
    return !preds.empty() && !graph->get_edge_tensors(preds.front().get(), &conv).empty();
}

}  // namespace

bool Conv2D::_can_be_optimized_pad_before_conv2d(AIGraph* graph, const Context* context,
                                                 const OptimizationObjective* optimization_objective) const {
    // A dilated regular convolution runs on the dilated kernel whatever a TXU could take (the
    // kernel choice puts it first), and that kernel pads with the input zero point only: another
    // pad value moves out there too.
    if (can_use_txu() > 0 && !_is_dilated_conv()) return false;
    const std::int64_t n_channel_in = get_shapes(Direction::INPUT).at(0)->get_value(AIShapeMap::CH);
    const bool need_dilated_pad = has_pad() && _is_dilated_conv();
    const std::int64_t set_threshold = set_option_int(context, "optimize.channel_deep_threshold");
    const std::int64_t channel_threshold = set_threshold != 0 ? set_threshold : 8;
    const Value& stride = get_attribute("stride");
    const bool stride_2 = is_pair(stride, 2, 2);
    ai_assert(_context() != nullptr, fmt::format("Context not set for {}", get_name()));
    const bool yorth = _context()->is_yorth_runtime();
    const bool use_deep_kernels = n_channel_in > channel_threshold && !(n_channel_in <= 16 && stride_2) && !yorth;
    const bool extract_16 = n_channel_in > 8 && n_channel_in <= 16 && stride_2 && optimization_objective != nullptr &&
                            *optimization_objective == OptimizationObjective::INFERENCE_TIME;
    const bool need_conv2d_pad = !_is_rgb(graph) && _is_conv2d() && has_pad() && (use_deep_kernels || extract_16);
    if (input_edge_has_tensors(graph, *this)) {
        conv_2d_pad_rewrites_debug(*this, fmt::format("{}: pad-before once tensors are built is not done", get_name()));
        return false;
    }
    // On the in-sensor run time a non-zero pad value goes to an explicit Pad layer; once the pads
    // have moved there is nothing left to move (asked again, the rewrite added Pad layers of no
    // padding without end).
    if (yorth && has_pad()) {
        const Value pv = get_attribute("pad_value", Value(0));
        if (pv.as_double() != 0.0) return true;
    }
    return _is_sssa_ch(graph) && (need_conv2d_pad || need_dilated_pad) && !is_convtranspose();
}

bool Conv2D::_run_time_kernel_pads() const {
    // Another run-time's kernels or a pad value other than the zero point: the explicit Pad stays.
    // Our library's kernels pad with the input zero point, the dilated regular one through its
    // layer form (its lite entry takes no pads: such a layer keeps the legacy call, see
    // get_internal_apis), which spares the padded copy of the input.
    if (_context() != nullptr && _context()->is_yorth_runtime()) return false;
    return get_attribute("pad_value", Value(0)).as_double() == 0.0;
}

bool Conv2D::_can_be_optimized_pad_before_dw(AIGraph* graph) const {
    if (can_use_txu() > 0) return false;
    if (!(get_attribute("is_depthwise", Value(false)).truthy() && _is_sssa_ch(graph))) return false;
    const std::int64_t depth_multiplier = get_attribute("num_filters").as_int();
    const Value& filt = get_attribute("filter_size");
    return is_pair(filt, 3, 3) && has_pad() && depth_multiplier == 1 && !input_edge_has_tensors(graph, *this);
}

bool Conv2D::_optimize_pad_before(AIGraph* graph, AILayerFactory* factory) {
    ai_assert(graph != nullptr && factory != nullptr, fmt::format("Pad-before of {} needs a graph and a layer factory", get_name()));
    const Value conv_pad = get_attribute("pad");
    const Value conv_stride = get_attribute("stride");
    const double pad_value = get_attribute("pad_value", Value(0)).as_double();
    const AIShape in_shape = *get_shapes(Direction::INPUT).at(0);
    const AIFormatPtr in_fmt = get_format("in_0");
    conv_2d_pad_rewrites_debug(*this, fmt::format("OptPadBeforeConv2d on {}: pad({}) pad_value(({}, FLOAT))", get_name(), conv_pad.repr(),
                             Value(pad_value).repr()));
    std::map<AIShapeMap, std::int64_t> f_shape;
    for (const auto& [axis, size] : _pad_conv_output_shape(in_shape, get_attribute("filter_size"), conv_stride, conv_pad))
        f_shape[axis] = size;
    const AIShape out_pad_shape = in_shape.copy_update(f_shape);

    const AILayerPtr& self = graph->get_layer_ptr(this);
    const auto preds = graph->get_predecessor_layers(self);
    ai_assert(!preds.empty(), fmt::format("{} has no predecessor to pad", get_name()));
    const AILayerPtr predecessor = preds.front();
    conv_2d_pad_rewrites_debug(*this, fmt::format("---Considering predecessor {}: in_shape({}) out_shape({})", predecessor->get_name(),
                             in_shape.str(), out_pad_shape.str()));
    const auto orders = graph->get_edge_order(predecessor, self);
    ai_assert(!orders.empty(), fmt::format("No edge from {} to {}", predecessor->get_name(), get_name()));
    const auto edge_order = orders.front();
    // Once tensors exist the Pad would need its own tensor built: refused before any change.
    if (!graph->get_edge_tensors(predecessor, self).empty())
        throw NotImplementedError(fmt::format(
            "NOT IMPLEMENTED: pad-before rewrite of {} once the graph's tensors are built", get_name()));

    // The output shape with the padding moved out, checked before anything changes.
    ValueMap zero;
    zero.insert_or_assign("H", pad_pair(0, 0));
    zero.insert_or_assign("W", pad_pair(0, 0));
    set_attribute("pad", Value(zero));
    std::optional<AIShape> recomputed;
    try {
        const auto shapes = compute_shapes(_graph(), {std::make_shared<AIShape>(out_pad_shape)}, std::nullopt);
        if (!shapes.output_shapes.empty() && shapes.output_shapes.front()) recomputed = *shapes.output_shapes.front();
    } catch (...) {
        set_attribute("pad", conv_pad);
        throw;
    }
    const ShapeList& stored = get_shapes(Direction::OUTPUT, Implementation::DL);
    const bool same = recomputed && !stored.empty() && stored.front() && *stored.front() == *recomputed;
    if (!same) {
        set_attribute("pad", conv_pad);
        throw AssertionError(fmt::format("Mismatch {} vs. {}", recomputed ? recomputed->str() : std::string("None"),
                                         !stored.empty() && stored.front() ? stored.front()->str() : std::string("None")));
    }

    AILayerDescription d;
    d.name = get_name() + "_pad_before";
    d.layer_type = AILayerType::PAD;
    d.original_layer_type = get_original_layer_type();
    d.original_id = get_original_id();
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("pads", conv_pad);
    d.attributes->insert_or_assign("mode", Value("constant"));
    d.attributes->insert_or_assign("constant_value", Value(pad_value));
    d.formats.insert_or_assign("in_0", in_fmt);
    d.formats.insert_or_assign("out_0", in_fmt);
    AILayerPtr new_layer;
    try {
        new_layer = factory->create_layer(std::move(d));
    } catch (...) {
        set_attribute("pad", conv_pad);
        throw;
    }
    new_layer->set_logger(get_logger());
    if (_context()) new_layer->set_context(_context());
    new_layer->set_shapes({std::make_shared<AIShape>(out_pad_shape)}, Direction::OUTPUT);
    new_layer->set_shapes({std::make_shared<AIShape>(in_shape)}, Direction::INPUT);
    set_shapes({std::make_shared<AIShape>(out_pad_shape)}, Direction::INPUT, Implementation::DL);

    graph->remove_layer_edge(predecessor, self);
    graph->add_layer(new_layer, {{predecessor, edge_order.first}});
    graph->add_edge(new_layer, self, 0, 0);
    const std::vector<AILayerPtr> merged = get_merged_layers();
    for (const auto& m : merged)
        if (m->get_type() == "Pad") remove_merged_layer(m);
    return true;
}

bool Conv2D::_optimize_pad_before_dw(AIGraph* graph, AILayerFactory* factory) {
    if (!(get_attribute("is_depthwise", Value(false)).truthy() && _is_sssa_ch(graph))) return false;
    const std::int64_t depth_multiplier = get_attribute("num_filters").as_int();
    const Value& filt = get_attribute("filter_size");
    if (!(is_pair(filt, 3, 3) && has_pad() && depth_multiplier == 1)) return false;
    _optimize_pad_before(graph, factory);
    return true;
}

namespace {

// A Pad that pads more on one side than the following convolution's filter reaches.
bool pad_is_large_for(const AILayer& pad_layer, const Conv2D& conv) {
    const auto* pad = dynamic_cast<const Pad*>(&pad_layer);
    if (pad == nullptr) return pad_layer.is_large_pad(&conv);
    const Value& filt = conv.get_attribute("filter_size");
    const std::int64_t fh = filt.as_list().at(0).as_int();
    const std::int64_t fw = filt.as_list().size() > 1 ? filt.as_list()[1].as_int() : 1;
    for (const auto& [axis, p] : pad->pads()) {
        if (axis == AIShapeMap::H) {
            if (p.first > fh || p.second > fh) return true;
        } else if (axis == AIShapeMap::W) {
            if (p.first > fw || p.second > fw) return true;
        } else if (p.first != 0 || p.second != 0) {
            return true;  // batch or channel padding is no convolution padding
        }
    }
    return false;
}

}  // namespace

bool Conv2D::_can_be_optimized_merge_zero_pad(const AIGraph* graph, AILayer* wrapper) const {
    if (graph == nullptr) return false;
    const AILayer* start = wrapper ? wrapper : static_cast<const AILayer*>(this);
    const auto candidates = graph->get_predecessor_layers(start);
    if (candidates.size() != 1) return false;
    const AILayerPtr& first = candidates.front();
    const AILayerPtr& to_layer = first->has_wrapped_layer() ? first->get_wrapped_layer() : first;
    auto* g = const_cast<AIGraph*>(graph);
    // A wrapped convolution is not in the graph: its weights are read from its format.
    const bool skip_optim = !_is_rgb(g) && _is_sssa_ch(graph->contains(this) ? g : nullptr) && _is_conv2d();
    if (skip_optim) return false;
    // A Pad that is a model output too stays: its output would vanish into the convolution.
    if (graph->get_successor_layers(first).size() != 1 || graph->is_output_layer(first)) return false;
    return to_layer->is_zero_pad() && !pad_is_large_for(*to_layer, *this);
}

bool Conv2D::_optimize_merge_zero_pad(AIGraph* graph, AILayer* wrapper) {
    const auto candidates = graph->get_predecessor_layers(graph->get_layer_ptr(wrapper ? wrapper : this));
    ai_assert(candidates.size() == 1, fmt::format("{} has no single pad before it", get_name()));
    const AILayerPtr first = candidates.front();
    const AILayerPtr to_layer = first->has_wrapped_layer() ? first->get_wrapped_layer() : first;
    AILayerPtr self;
    if (wrapper) {
        ai_assert(wrapper->get_wrapped_layer().get() == this, fmt::format("{} does not wrap {}", wrapper->get_name(), get_name()));
        self = wrapper->get_wrapped_layer();
    } else {
        self = graph->get_layer_ptr(this);
    }
    // The two paddings add up; the Pad keeps its own map (a Pad may be shared by other records).
    PadPairs total = pad_pairs(get_attribute("pad", Value()));
    const auto* pad = dynamic_cast<const Pad*>(to_layer.get());
    ai_assert(pad != nullptr, fmt::format("{} is not a Pad layer", to_layer->get_name()));
    for (const auto& [axis, p] : pad->pads()) {
        if (axis != AIShapeMap::H && axis != AIShapeMap::W) continue;  // zero there (no large pad)
        auto& t = total[axis_value(axis).as_string()];
        t.first += p.first;
        t.second += p.second;
    }
    // Wrapped: the wrapper's new output shape and the pad wrapper's input shapes, before any change.
    AIShapePtr wrapper_out;
    ShapeList wrapper_in_dl, wrapper_in_c;
    if (wrapper) {
        const ShapeList& outs = wrapper->get_shapes(Direction::OUTPUT, Implementation::DL);
        const ShapeList& own = get_shapes(Direction::OUTPUT, Implementation::DL);
        ai_assert(!outs.empty() && outs.front() && !own.empty() && own.front(),
                  fmt::format("{} or {} has no output shape", wrapper->get_name(), get_name()));
        wrapper_out = _time_distributed_shape(*own.front(), *outs.front(), wrapper->get_name());
        wrapper_in_dl = first->get_shapes(Direction::INPUT, Implementation::DL);
        wrapper_in_c = first->get_shapes(Direction::INPUT, Implementation::C);
    }
    MergeLayersOptions opt;
    opt.is_after = false;
    opt.input_shapes = true;
    opt.output_shapes = false;
    opt.skip_removal = wrapper != nullptr;
    graph->merge_layers(get_logger(), self, to_layer, opt);
    // Each merged layer stands beside the format of the tensor that vanished with it (the
    // Pad's output): the integer scratch sizing walks the two lists as pairs. The Pad holds it
    // too, so that taking the Pad out of the merged layers takes its format along.
    if (to_layer->has_format("out_0")) {
        const AIFormatPtr vanished = to_layer->get_format("out_0");
        to_layer->add_opt_format(vanished);
        add_opt_format(vanished);
    }
    set_attribute("pad", pad_value_of(total));
    if (!wrapper) return true;
    // The pad's wrapper leaves the graph; the convolution's wrapper reads what it read.
    graph->remove_layer(first, true);
    if (!wrapper_in_dl.empty()) wrapper->set_shapes(std::move(wrapper_in_dl), Direction::INPUT, Implementation::DL);
    if (!wrapper_in_c.empty()) wrapper->set_shapes(std::move(wrapper_in_c), Direction::INPUT, Implementation::C);
    wrapper->set_shapes({wrapper_out}, Direction::OUTPUT);
    return true;
}

}  // namespace corvane
