// A mean over H and W is a global average pool. TFLite's integer MEAN rescales by the input and
// output scales and rounds through a fixed-point multiplier, which AVERAGE_POOL_2D does not: the
// Pool records "pool_arithmetic" = "mean" so that its kernel reproduces MEAN's codes. An ONNX
// mean is marked half to even instead, as the ONNX average pools are. A mean of 8-bit codes over
// other axes (the channels of a channel-first graph among them) is an average pool over a strided
// view of its input.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/reduce/reduce.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "irs/objects/layers/rounding.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/samples_axis.hpp"
#include "irs/base/context.hpp"

namespace corvane {

namespace {

const ShapeMap kBhwc{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
// A channel-first graph's (ONNX) view of the same axes.
const ShapeMap kBchw{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W};

AIShapePtr input_shape(const AILayer& layer) {
    const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
    return ins.size() == 1 ? ins[0] : nullptr;
}

AIShapePtr output_shape(const AILayer& layer) {
    const ShapeList& outs = layer.get_shapes(Direction::OUTPUT, Implementation::DL);
    return outs.size() == 1 ? outs[0] : nullptr;
}

// The axes a mean reduces, less a batch of one: averaging a single sample reduces nothing, and
// the pools below average within a sample.
std::vector<AIShapeMap> pooled_axes(const Reduce& r, const AIShape& in) {
    std::vector<AIShapeMap> axes = r.axes();
    if (in.has_axis(AIShapeMap::BATCH) && in.get_value(AIShapeMap::BATCH) == 1)
        axes.erase(std::remove(axes.begin(), axes.end(), AIShapeMap::BATCH), axes.end());
    return axes;
}

Value pair(std::int64_t a, std::int64_t b) { return Value::list({Value(a), Value(b)}); }

void copy_format(const AILayer& from, const std::string& from_key, AILayerDescription& to, const std::string& to_key) {
    if (from.has_format(from_key)) to.formats.insert_or_assign(to_key, from.get_format(from_key));
}

bool codes_of_one_signedness(const AILayer& layer) {
    if (!layer.has_format("in_0") || !layer.has_format("out_0")) return false;
    const AIFormatPtr in = layer.get_format("in_0");
    const AIFormatPtr out = layer.get_format("out_0");
    return in && out && in->is_quantized_integer(8) && out->is_quantized_integer(8) && in->is_signed() == out->is_signed();
}

// Whether `axes` name a tensor's axes in the order its codes lie: the batch, the axes counted
// into the tensors' n (a model batch above one, a depth) as they are named, then some of H, W and
// CH in that order.
bool in_code_order(const ShapeMap& axes) {
    static constexpr AIShapeMap kPlane[] = {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
    auto at = axes.begin();
    if (at != axes.end() && *at == AIShapeMap::BATCH) ++at;
    while (at != axes.end() && n_label(*at)) ++at;
    std::size_t next = 0;
    for (; at != axes.end(); ++at) {
        while (next < 3 && kPlane[next] != *at) ++next;
        if (next++ == 3) return false;
    }
    return true;
}

// A mean of 8-bit codes over axes other than exactly H and W: an ONNX QDQ mean of one signedness
// (ONNX Runtime's arithmetic, half to even) or a TFLite int8 MEAN (TFLite Micro's sum and
// fixed-point multiplier, whatever the axes). Read in the order its codes lie (a channel-first
// graph's (BATCH, CH, H, W) holds them as (BATCH, H, W, CH)), the axes after the batch fall into
// runs of reduced and kept ones; with at most two reduced runs, [kept A][reduced R1][kept B]
// [reduced R2][kept C], a view of the codes as (BATCH, A * R1, B * R2, C) averaged over windows
// of R1 x R2 at strides of the window gives every mean, each window one output (one reduced run:
// (BATCH, A, R1, B) over windows of 1 x R1): no copy of the codes, where a transpose would need a
// second buffer of the input's size.
struct MeanView {
    AIShapePtr view;  // (BATCH, A * R1, B * R2, C), or (BATCH, A, R1, B)
    std::int64_t window_h = 1, window_w = 1;
    // The input named in the order its codes lie. The view reads it so: a reshape of a
    // channel-first input would have its codes put in the model's order first.
    AIShapePtr codes;
};

bool integer_mean_of_codes(const AILayer& layer, const Context& context) {
    if (context.net_type == "onnx") return codes_of_one_signedness(layer);
    // TFLite's integer MEAN reads and writes int8 or int16 codes (the pool's MEAN arithmetic of each).
    if (!layer.has_format("in_0") || !layer.has_format("out_0")) return false;
    const AIFormatPtr in = layer.get_format("in_0");
    const AIFormatPtr out = layer.get_format("out_0");
    const int bits = in ? in->get_bit_size() : 0;
    return in && out && (bits == 8 || bits == 16) && in->is_quantized_integer(bits) && out->is_quantized_integer(bits) &&
           in->is_signed() && out->is_signed();
}

// Whether `reduced` are exactly the axes counted into n right behind the batch (a model batch above
// one): each kept sample then lies whole, its codes in the order the output holds them.
bool samples_alone(const AIShape& in, const std::vector<AIShapeMap>& reduced) {
    const ShapeMap& map = in.get_shape_map();
    std::size_t k = map.empty() || map.front() != AIShapeMap::BATCH ? 0 : 1;
    std::vector<AIShapeMap> front;
    for (; k < map.size() && n_label(map[k]); ++k) front.push_back(map[k]);
    std::vector<AIShapeMap> r = reduced;
    std::sort(r.begin(), r.end());
    std::sort(front.begin(), front.end());
    return !r.empty() && r == front;
}

std::optional<MeanView> strided_mean(const AILayer& layer) {
    const auto* r = dynamic_cast<const Reduce*>(&layer);
    const Context* context = layer._context();
    if (!r || r->operation() != "mean" || context == nullptr || !integer_mean_of_codes(layer, *context))
        return std::nullopt;
    const AIShapePtr in = input_shape(layer);
    // TFLite's mean over axes of one element alone (its batch of one) still requantises each
    // code: a pool of 1 x 1 windows over the view.
    const bool tflite = context->net_type == "tflite";
    if (!in || in->size() < (tflite ? 1u : 2u)) return std::nullopt;
    const AIShape held = in->to_onnx_channel_last();
    const ShapeMap& map = held.get_shape_map();
    if (!in->is_channel_last() && !in_code_order(map)) return std::nullopt;
    if (map.front() != AIShapeMap::BATCH) return std::nullopt;
    const std::vector<AIShapeMap> reduced = pooled_axes(*r, *in);
    auto is_reduced = [&](AIShapeMap a) { return std::count(reduced.begin(), reduced.end(), a) == 1; };
    // Each reduced axis named once and held by the input; the samples are not averaged together.
    if ((reduced.empty() && !tflite) || is_reduced(AIShapeMap::BATCH)) return std::nullopt;
    for (AIShapeMap a : reduced)
        if (!is_reduced(a) || !held.has_axis(a)) return std::nullopt;
    // The reshape behind the pool copies the codes as they lie, which a channel-first output
    // holding channels beside other axes reads in another order: its channels must go, unless the
    // samples alone are averaged (each kept sample's codes then lie as the output holds them).
    if (!in->is_channel_last() && in->get_value(AIShapeMap::CH, 1) > 1 && !is_reduced(AIShapeMap::CH) &&
        !samples_alone(*in, reduced))
        return std::nullopt;
    // The runs after the batch in code order; an axis of one element belongs to none.
    std::vector<std::pair<std::int64_t, bool>> runs;
    const ShapeValues& v = held.get_values();
    for (std::size_t i = 1; i < map.size(); ++i) {
        if (v[i] == 1) continue;
        const bool red = is_reduced(map[i]);
        if (!runs.empty() && runs.back().second == red)
            runs.back().first *= v[i];
        else
            runs.emplace_back(v[i], red);
    }
    std::int64_t extent[5] = {1, 1, 1, 1, 1};  // A, R1, B, R2, C
    std::size_t at = 0;
    for (const auto& [size, red] : runs) {
        // The next slot of the run's kind: reduced runs go to R1 then R2, kept ones between.
        while (at < 5 && (at % 2 == 1) != red) ++at;
        if (at == 5) return std::nullopt;  // a third reduced run, or a kept one after C
        extent[at++] = size;
    }
    MeanView out;
    const std::int64_t batch = in->get_value(AIShapeMap::BATCH);
    ShapeValues view;
    if (at <= 3) {
        // One reduced run, [A][R1][C]: (BATCH, A, R1, C) over windows of 1 x R1, the kept codes
        // after it as channels.
        out.window_w = extent[1];
        view = {batch, extent[0], extent[1], extent[2]};
    } else {
        out.window_h = extent[1];
        out.window_w = extent[3];
        view = {batch, extent[0] * extent[1], extent[2] * extent[3], extent[4]};
    }
    // The pool kernels' sizes are 16-bit.
    for (std::size_t i = 1; i < view.size(); ++i)
        if (view[i] > 0xFFFF) return std::nullopt;
    out.view = std::make_shared<AIShape>(view, kBhwc);
    out.codes = std::make_shared<AIShape>(held);
    return out;
}

AILayerPtr reshape_layer(const AILayer& from, AILayerFactory& factory, const std::string& name, const AIShapePtr& in,
                         const AIShapePtr& out, const std::string& format_key) {
    const bool formatted = from.has_format(format_key);
    AILayerDescription d = reshape_layer_description(name, from.get_original_layer_type(), from.get_original_id(), in,
                                                     out, formatted ? from.get_format(format_key) : nullptr);
    // A layer without that format gives a reshape without formats, not one with empty ones.
    if (!formatted) d.formats.clear();
    AILayerPtr reshape = factory.create_layer(std::move(d));
    reshape->set_context(from._context());
    return reshape;
}

// The window of a pool over the input's own H and W, or nothing: a mean over exactly H and W of a
// (BATCH, H, W, CH) or (BATCH, CH, H, W) input, or an integer one over H or W alone.
std::optional<std::pair<std::int64_t, std::int64_t>> plane_window(const AILayer& layer) {
    const auto& r = dynamic_cast<const Reduce&>(layer);
    const AIShapePtr in = input_shape(layer);
    if (!in) return std::nullopt;
    auto reduced = pooled_axes(r, *in);
    std::sort(reduced.begin(), reduced.end());
    std::vector<AIShapeMap> hw{AIShapeMap::H, AIShapeMap::W};
    std::sort(hw.begin(), hw.end());
    const bool one = reduced.size() == 1 && (reduced[0] == AIShapeMap::H || reduced[0] == AIShapeMap::W);
    const Context* context = layer._context();
    const bool integer = context != nullptr && integer_mean_of_codes(layer, *context);
    if (!(reduced == hw || (one && integer))) return std::nullopt;
    // An integer pool also takes the axes counted into n behind the batch (a model batch above
    // one, a depth): its samples one after another.
    ShapeMap plane = in->get_shape_map();
    if (integer)
        plane.erase(std::remove_if(plane.begin() + (plane.empty() ? 0 : 1), plane.end(), n_label), plane.end());
    if (!(plane == kBhwc || plane == kBchw)) return std::nullopt;
    const bool h = std::count(reduced.begin(), reduced.end(), AIShapeMap::H) == 1;
    const bool w = std::count(reduced.begin(), reduced.end(), AIShapeMap::W) == 1;
    return std::make_pair(h ? in->get_value(AIShapeMap::H) : 1, w ? in->get_value(AIShapeMap::W) : 1);
}

// The order in which ONNX Runtime adds the real values of an ONNX mean of codes, when the pool's
// window can take it: on exact ties the float sum's last bit picks the code. Its reduction sees
// the model's axes without those of one element: reduced axes that end them are rows, each summed
// as a vectorised row ("rows"); reduced axes that start them are added one row after another
// ("sequential" when the window reads them in that order, its rows outer; "columns" when in the
// other). A run between kept axes (a kept one of more than one element before it) is a product
// of a row of ones by the run's rows, four elements a block ("blocks", "blocks_columns"), at one
// intra-op thread as the reference runs it (with more threads ONNX Runtime takes that product
// only for at least as many outer rows as threads). Two runs apart are added one by one in the
// model's order ("sequential" or "columns", as the window reads them), where ONNX Runtime takes its
// general loop; as a reduced, a kept and a reduced group of its merged axes (its vectorised sums of
// the last group's rows), and for three runs, the kernel keeps its integer arithmetic, a step off
// on some ties.
// Which of the model's axes (ONNX order, all of them, those of one element too) the mean reduces,
// from the import's record of the node; none when it kept no record.
std::optional<std::vector<bool>> onnx_reduced_flags(const AILayer& layer) {
    const Value rank = layer.get_attribute("onnx_rank", Value());
    const Value axes = layer.get_attribute("orig_axes", Value());
    if (!rank.is_int() || rank.as_int() <= 0 || !axes.is_list()) return std::nullopt;
    const std::int64_t n = rank.as_int();
    std::vector<bool> flags(static_cast<std::size_t>(n), axes.as_list().empty());
    for (const Value& a : axes.as_list()) {
        if (!a.is_int()) return std::nullopt;
        const std::int64_t k = a.as_int() < 0 ? a.as_int() + n : a.as_int();
        if (k < 0 || k >= n) return std::nullopt;
        flags[static_cast<std::size_t>(k)] = true;
    }
    return flags;
}

std::string onnx_mean_order(const AILayer& layer, bool plane) {
    const auto& r = dynamic_cast<const Reduce&>(layer);
    const AIShapePtr in = input_shape(layer);
    const Context* context = layer._context();
    if (!in || context == nullptr || context->net_type != "onnx" || !codes_of_one_signedness(layer)) return {};
    auto reduced_axes = pooled_axes(r, *in);
    auto is_reduced = [&](AIShapeMap a) { return std::count(reduced_axes.begin(), reduced_axes.end(), a) == 1; };
    // The model's axes of more than one element: the reduced ones in order, and where their run lies.
    std::vector<AIShapeMap> model_reduced;
    std::vector<bool> flags;
    const ShapeMap& map = in->get_shape_map();
    const ShapeValues& values = in->get_values();
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (values[i] == 1) continue;
        flags.push_back(is_reduced(map[i]));
        if (flags.back()) model_reduced.push_back(map[i]);
    }
    if (model_reduced.empty()) return {};
    std::size_t runs = 0;
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i] && (i == 0 || !flags[i - 1])) ++runs;
    if (runs > 2 || (runs == 2 && plane)) return {};
    bool rkr = false;
    if (runs == 2) {
        // ONNX Runtime merges neighbouring axes both reduced or both kept, those of one element
        // too, over the model's axes (a batch of one this graph adds is not one of them): three
        // groups (reduced, kept, reduced) with at least two kept elements take its vectorised sums
        // of the last group's rows; more groups, or fewer kept elements, its general loop, which
        // adds one by one.
        const std::optional<std::vector<bool>> flags_of_model = onnx_reduced_flags(layer);
        std::size_t groups = 0;
        if (flags_of_model) {
            for (std::size_t i = 0; i < flags_of_model->size(); ++i)
                if (i == 0 || (*flags_of_model)[i] != (*flags_of_model)[i - 1]) ++groups;
        } else {
            for (std::size_t i = 0; i < map.size(); ++i)
                if (i == 0 || is_reduced(map[i]) != is_reduced(map[i - 1])) ++groups;
        }
        std::int64_t kept = 1;
        for (std::size_t i = 0; i < map.size(); ++i)
            if (!is_reduced(map[i])) kept *= values[i];
        if (groups < 3) return {};
        if (groups == 3 && (!flags_of_model || !flags_of_model->front())) return {};
        rkr = groups == 3 && kept >= 2;
    }
    // The window's rows then its columns, each in the order the codes lie.
    std::vector<AIShapeMap> rows, columns;
    if (plane) {
        for (AIShapeMap a : {AIShapeMap::H, AIShapeMap::W})
            if (is_reduced(a) && in->get_value(a, 1) > 1) (a == AIShapeMap::H ? rows : columns).push_back(a);
    } else {
        const AIShape held = in->to_onnx_channel_last();
        int run = -1;
        bool in_run = false;
        for (std::size_t i = 1; i < held.get_shape_map().size(); ++i) {
            if (held.get_values()[i] == 1) continue;
            const bool red = is_reduced(held.get_shape_map()[i]);
            if (red && !in_run) ++run;
            in_run = red;
            if (red) (run == 0 ? rows : columns).push_back(held.get_shape_map()[i]);
        }
        // One reduced run is the window's columns (a window of 1 x R1).
        if (columns.empty()) std::swap(rows, columns);
    }
    std::vector<AIShapeMap> rows_first = rows, columns_first = columns;
    rows_first.insert(rows_first.end(), columns.begin(), columns.end());
    columns_first.insert(columns_first.end(), rows.begin(), rows.end());
    if (rkr) {
        if (plane) return {};
        // The window's rows the first group, its columns the last, one channel: the codes in the
        // model's order.
        if (in->to_onnx_channel_last().get_shape_map() == map) return rows_first == model_reduced ? "rkr" : "";
        // Channel last in a channel-first graph: the first group ends with the channels, which the
        // codes hold innermost, so each window column interleaves the channels' rows of the last
        // group (the kernel reads them the channel count apart).
        if (columns.empty() || columns.back() != AIShapeMap::CH) return {};
        std::vector<AIShapeMap> model_order = rows;
        model_order.push_back(AIShapeMap::CH);
        model_order.insert(model_order.end(), columns.begin(), columns.end() - 1);
        return model_order == model_reduced ? "rkr_channels" : "";
    }
    if (runs == 2) {
        if (rows_first == model_reduced) return "sequential";
        if (columns_first == model_reduced) return "columns";
        return {};
    }
    if (flags.back()) {
        if (rows_first != model_reduced) return {};
        // The kernel numbers a window's row as a (BATCH, CH, H, W) plane's, or as the output's code
        // when the codes lie in the model's order (the view's channels are then one).
        if (!plane) return in->to_onnx_channel_last().get_shape_map() == map ? "rows" : "";
        ShapeMap held_plane = map;
        held_plane.erase(std::remove_if(held_plane.begin() + 1, held_plane.end(), n_label), held_plane.end());
        return held_plane == kBchw ? "rows" : "";
    }
    const bool middle = !flags.front();
    if (rows_first == model_reduced) return middle ? "blocks" : "sequential";
    if (columns_first == model_reduced) return middle ? "blocks_columns" : "columns";
    return {};
}

}  // namespace

bool Reduce::can_map_to_global_pool(AILayer& layer, const AIGraph* graph, AILayer*, Context*,
                                    const OptimizationObjective*) {
    const auto* r = dynamic_cast<const Reduce*>(&layer);
    if (!r || r->operation() != "mean" || graph == nullptr) return false;
    const AIShapePtr in = input_shape(layer);
    const AIShapePtr out = output_shape(layer);
    if (!in || !out) return false;
    for (auto v : in->get_values())
        if (v < 1) return false;
    if (graph->get_predecessor_layers_with_ports(&layer).size() != 1) return false;
    return plane_window(layer).has_value() || strided_mean(layer).has_value();
}

bool Reduce::map_to_global_pool(AILayer& layer, AIGraph* graph, AILayerFactory* factory, AILayer*) {
    ai_assert(graph != nullptr && factory != nullptr, fmt::format("{}: the pool mapping needs graph and factory", layer.get_name()));
    const auto& r = dynamic_cast<const Reduce&>(layer);
    const AIShapePtr in = input_shape(layer);
    const AIShapePtr out = output_shape(layer);
    ai_assert(in && out, fmt::format("Reduce {}: shapes missing", layer.get_name()));
    const auto plane = plane_window(layer);
    const std::optional<MeanView> rows = plane ? std::nullopt : strided_mean(layer);
    ai_assert(plane || rows, fmt::format("Reduce {}: no pool computes this mean", layer.get_name()));
    // The pool reads the input, or its strided view, keeping the axis order.
    const AIShapePtr pool_in = rows ? rows->view : in;
    // The window: the plane's reduced axes, or the view's reduced runs.
    const std::int64_t h = rows ? rows->window_h : plane->first;
    const std::int64_t w = rows ? rows->window_w : plane->second;
    ShapeValues pooled_values = pool_in->get_values();
    for (std::size_t i = 0; i < pooled_values.size(); ++i) {
        if (pool_in->get_shape_map()[i] == AIShapeMap::H) pooled_values[i] /= h;
        if (pool_in->get_shape_map()[i] == AIShapeMap::W) pooled_values[i] /= w;
    }
    auto pooled = std::make_shared<AIShape>(std::move(pooled_values), pool_in->get_shape_map());
    // A global pool's output is the mean's when the reduced axes stay; the view's pool gives
    // (BATCH, A, B, C), the output's codes in the order they lie, in another shape unless the
    // values are the same.
    const bool reshaped = rows ? !(pooled->get_values() == out->get_values()) : !r.keepdims();

    // ---- every new layer first: a refusal leaves the graph as it was
    AILayerDescription p;
    p.name = reshaped ? layer.get_name() + "_pool" : layer.get_name();
    p.layer_type = AILayerType::POOL;
    p.original_layer_type = layer.get_original_layer_type();
    p.original_id = layer.get_original_id();
    p.attributes = std::make_shared<ValueMap>();
    p.attributes->insert_or_assign("pool_function", Value("avg"));
    p.attributes->insert_or_assign("pool_size", pair(h, w));
    p.attributes->insert_or_assign("pool_stride", pair(h, w));
    ValueMap pad;
    pad.insert_or_assign("H", pair(0, 0));
    pad.insert_or_assign("W", pair(0, 0));
    p.attributes->insert_or_assign("pool_pad", Value(std::move(pad)));
    p.attributes->insert_or_assign("ceil_mode", Value("floor"));
    p.attributes->insert_or_assign("count_include_pad", Value(std::int64_t{0}));
    // ONNX's mean (ONNX Runtime on DequantizeLinear, ReduceMean, QuantizeLinear) is the real mean
    // quantised half to even, an ONNX average pool's arithmetic, not TFLite MEAN's.
    const Context* context = layer._context();
    if (context != nullptr && context->net_type == "onnx") {
        rounding::mark(*p.attributes);
        const std::string order = onnx_mean_order(layer, plane.has_value());
        if (!order.empty()) p.attributes->insert_or_assign("onnx_mean_order", Value(order));
        if (order == "rkr_channels")
            p.attributes->insert_or_assign("onnx_mean_channels", Value(in->get_value(AIShapeMap::CH)));
    } else
        p.attributes->insert_or_assign("pool_arithmetic", Value("mean"));
    copy_format(layer, "in_0", p, "in_0");
    copy_format(layer, "out_0", p, "out_0");
    p.shapes.input_dl = {pool_in};
    p.shapes.output_dl = {pooled};
    AILayerPtr pool = factory->create_layer(std::move(p));
    pool->set_context(layer._context());

    const AILayerPtr view =
        rows ? reshape_layer(layer, *factory, layer.get_name() + "_rows", rows->codes, pool_in, "in_0") : nullptr;
    const AILayerPtr reshape =
        reshaped ? reshape_layer(layer, *factory, layer.get_name(), pooled, out, "out_0") : nullptr;
    // The view's pool gives the kept codes in the order they lie, which is the output's code order.
    if (reshape && rows) reshape->set_attribute("copies_code_order", Value(true));
    // The reshape gives the mean's own output: the samples lie where the batch-of-one rewrite noted
    // them there (a network output's layout transpose moves each sample on its own).
    if (reshape && layer.is_attribute(kSamplesAxesAttribute))
        reshape->set_attribute(kSamplesAxesAttribute, layer.get_attribute(kSamplesAxesAttribute));
    const auto preds = graph->get_predecessor_layers_with_ports(&layer);
    ai_assert(preds.size() == 1, fmt::format("Reduce {}: one producer expected", layer.get_name()));
    const AILayerPtr producer = preds.front().first;

    // ---- the graph changes
    ir_debug(layer.get_logger(), fmt::format("[{}] mean over {} becomes an average pool", layer.get_name(),
                                             rows ? "a strided view of its input" : "its plane"));
    const AILayerPtr last = reshape ? reshape : pool;
    graph->replace_layer(&layer, last);
    if (reshape) graph->add_layer_between_layers(pool, producer, last);
    if (view) graph->add_layer_between_layers(view, producer, pool);
    return true;
}

}  // namespace corvane
