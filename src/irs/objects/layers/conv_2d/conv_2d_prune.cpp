// Zero-channel pruning of a pointwise -> [pad] -> depthwise -> [pad] -> pointwise block: an output
// channel of the first convolution whose filter is all zero produces a constant; the channel
// goes from all three convolutions (and the pads between them), and the constant the depthwise
// convolution makes of it is folded into the last convolution's bias.
//
// Everything is computed on copies first and written only when the whole block is known to be
// prunable, so that a refusal leaves the graph as it was. The constants are computed with the
// arithmetic of the run-time kernels (integer requantisation for int8), so that the pruned block
// gives the same bytes as the unpruned one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "utilities/fixed_point.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

void conv_2d_prune_debug(const AILayer& l, const std::string& text) {
    if (Logger* log = l.get_logger()) log->debug(text);
}

const NdArray* conv_2d_prune_values_of(const ValueMapPtr& record) {
    if (!record || !record->contains("values")) return nullptr;
    const Value& v = record->at("values");
    return v.is_array() ? v.as_array().get() : nullptr;
}

std::int64_t requantize(std::int64_t acc, double in_scale, double w_scale, double out_scale, std::int64_t out_zero) {
    const double real = static_cast<double>(static_cast<float>(in_scale)) *
                        static_cast<double>(static_cast<float>(w_scale)) /
                        static_cast<double>(static_cast<float>(out_scale));
    // The run-time's 8-bit kernels on the single-precision scales the generated code holds.
    const auto [m, shift] = fixed_point::quantize_multiplier(real);
    const std::int64_t out =
        static_cast<std::int64_t>(fixed_point::multiply_by_quantized_multiplier(static_cast<std::int32_t>(acc), m, shift)) +
        out_zero;
    return std::clamp<std::int64_t>(out, -128, 127);
}

bool fits_int32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

bool is_float_format(const AIFormatPtr& f) { return f && f->is_float(); }
bool is_s8_format(const AIFormatPtr& f) { return f && f->is_signed() && f->is_quantized_integer(8); }
bool per_channel(const AIFormatPtr& f) { return f && f->get_zero(std::vector<AIZeroPoint>{}).size() > 1; }

double scale_at(const AIFormatPtr& f, std::int64_t c) {
    const auto s = f->get_scale(std::vector<double>{});
    ai_assert(!s.empty(), "a quantised format without a scale");
    return s.size() > 1 ? s.at(static_cast<std::size_t>(c)) : s[0];
}
std::int64_t zero_at(const AIFormatPtr& f, std::int64_t c) {
    const auto z = f->get_zero(std::vector<AIZeroPoint>{});
    if (z.empty()) return 0;
    return z.size() > 1 ? z.at(static_cast<std::size_t>(c)).as_int() : z[0].as_int();
}

// The format without the entries of `channels` when it holds one per channel; the same object
// otherwise (a format may be shared, so a changed one is a new object).
AIFormatPtr without_channels(const AIFormatPtr& f, const std::vector<std::int64_t>& channels) {
    if (!per_channel(f)) return f;
    std::vector<double> s = f->get_scale(std::vector<double>{});
    std::vector<AIZeroPoint> z = f->get_zero(std::vector<AIZeroPoint>{});
    std::vector<double> ks;
    std::vector<AIZeroPoint> kz;
    for (std::size_t i = 0; i < z.size(); ++i) {
        if (std::find(channels.begin(), channels.end(), static_cast<std::int64_t>(i)) != channels.end()) continue;
        if (i < s.size()) ks.push_back(s[i]);
        kz.push_back(z[i]);
    }
    auto copy = std::make_shared<AIFormat>(*f);
    copy->set_scale(std::move(ks));
    copy->set_zero(std::move(kz));
    return copy;
}

// The indices 0..n-1 not in `drop`.
std::vector<std::int64_t> kept(std::int64_t n, const std::vector<std::int64_t>& drop) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < n; ++i)
        if (std::find(drop.begin(), drop.end(), i) == drop.end()) out.push_back(i);
    return out;
}

AIShapePtr with_axis(const AIShapePtr& s, AIShapeMap axis, std::int64_t value) {
    return std::make_shared<AIShape>(s->copy_update({{axis, value}}));
}

std::string names_text(const std::vector<Conv2D::PruneEntry>& chain) {
    std::vector<std::string> names;
    for (const auto& e : chain) names.push_back(fmt::format("'{}'", e.layer->get_name()));
    return fmt::format("[{}]", fmt::join(names, ", "));
}

// The weights of `layer` at input channels `channels` (last axis) are all zero.
bool zero_at_inputs(const AILayer& layer, const std::vector<std::int64_t>& channels) {
    const NdArray* w = conv_2d_prune_values_of(layer.get_params().at(0));
    if (!w || w->ndim() != 4) return false;
    const std::int64_t cin = w->dim(3);
    for (std::int64_t flat = 0; flat < w->size(); ++flat) {
        const std::int64_t c = flat % cin;
        if (std::find(channels.begin(), channels.end(), c) == channels.end()) continue;
        if (w->get(flat) != 0.0) return false;
    }
    return true;
}

}  // namespace

std::pair<bool, Conv2D::ZeroChannels> Conv2D::_analyze_zero_channel_prune(const AILayer& layer) const {
    const ParamList& params = layer.get_params();
    if (params.size() != 2) return {false, {}};
    const NdArray* weights = conv_2d_prune_values_of(params[0]);
    if (!weights || weights->ndim() != 4) return {false, {}};
    ZeroChannels out;
    const std::int64_t ch_out = weights->dim(0);
    const std::int64_t per = ch_out > 0 ? weights->size() / ch_out : 0;
    // A NaN compares unequal to zero, so it counts as a value.
    for (std::int64_t c = 0; c < ch_out; ++c) {
        bool all_zero = true;
        for (std::int64_t k = 0; k < per && all_zero; ++k) all_zero = weights->get(c * per + k) == 0.0;
        if (all_zero) out.weights.push_back(c);
    }
    const NdArray* bias = conv_2d_prune_values_of(params[1]);
    if (!bias || bias->ndim() != 1) return {false, {}};
    for (std::int64_t c = 0; c < bias->size(); ++c)
        if (bias->get(c) == 0.0) out.bias.push_back(c);
    return {true, out};
}

std::vector<Conv2D::PruneEntry> Conv2D::_analyze_zero_channel_prune_chain() const {
    AIGraph* graph = _graph();
    if (graph == nullptr || !graph->contains(this)) return {};
    if (!is_pointwise() || is_attribute("nonlinearity")) return {};
    const auto [check, zero] = _analyze_zero_channel_prune(*this);
    if (!check || zero.weights.empty()) return {};
    std::vector<PruneEntry> chain{{graph->get_layer_ptr(this), zero}};
    auto single_successor = [&](const AILayerPtr& l) -> AILayerPtr {
        const auto next = graph->get_successor_layers(l);
        return next.size() == 1 ? next.front() : nullptr;
    };
    auto through_pad = [&](AILayerPtr l) -> AILayerPtr {
        if (!l || l->get_type_enum() != AILayerType::PAD) return l;
        AILayerPtr after = single_successor(l);
        if (!after) return nullptr;
        chain.push_back({l, std::nullopt});
        return after;
    };
    AILayerPtr successor = through_pad(single_successor(chain.front().layer));
    if (!successor || successor->get_type_enum() != AILayerType::CONV_2D ||
        !successor->get_attribute("is_depthwise", Value(false)).truthy())
        return {};
    const auto [dw_check, dw_zero] = _analyze_zero_channel_prune(*successor);
    if (!dw_check) return {};
    chain.push_back({successor, dw_zero});
    AILayerPtr last = through_pad(single_successor(successor));
    const auto* last_conv = dynamic_cast<const Conv2D*>(last.get());
    if (!last || last->get_type_enum() != AILayerType::CONV_2D || last_conv == nullptr || !last_conv->is_pointwise())
        return {};
    const auto [last_check, last_zero] = _analyze_zero_channel_prune(*last);
    if (!last_check) return {};
    chain.push_back({last, last_zero});
    return chain;
}

bool Conv2D::_can_be_optimized_zero_channel_prune(const AIGraph*) const {
    const ShapeList& out = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (out.empty() || !out.front() || !out.front()->is_channel_last()) return false;
    if (!is_pointwise()) return false;
    AIGraph* graph = _graph();
    return graph != nullptr && graph->contains(this) && graph->get_successor_layers(this).size() == 1;
}

bool Conv2D::_optimize_zero_channel_prune(AIGraph*) {
    std::vector<PruneEntry> chain = _analyze_zero_channel_prune_chain();
    if (chain.empty()) return false;
    return _apply_zero_channel_prune(chain);
}

bool Conv2D::_apply_zero_channel_prune(const std::vector<PruneEntry>& chain) {
    if (chain.size() <= 2) return false;
    std::vector<AILayerPtr> convs, pads;
    for (const auto& e : chain) {
        if (e.layer->get_type_enum() == AILayerType::CONV_2D) convs.push_back(e.layer);
        else if (e.layer->get_type_enum() == AILayerType::PAD) pads.push_back(e.layer);
        else throw AssertionError(fmt::format("Unexpected layer: {}", e.layer->get_name()));
    }
    if (convs.size() != 3) throw AssertionError("Expected 3 conv layer to be optimized");
    auto* first = dynamic_cast<Conv2D*>(convs[0].get());
    auto* dw = dynamic_cast<Conv2D*>(convs[1].get());
    auto* last = dynamic_cast<Conv2D*>(convs[2].get());
    if (!first || !dw || !last) throw AssertionError("Expected 3 conv layer to be optimized");
    if (!chain.front().zero) throw AssertionError(fmt::format("{}: no zero-channel lists", first->get_name()));
    const std::vector<std::int64_t>& pruned = chain.front().zero->weights;
    const std::vector<std::int64_t>& bias_zero = chain.front().zero->bias;
    const auto n = static_cast<std::int64_t>(pruned.size());
    if (n == 0) return false;

    // The constant of a pruned channel holds over the whole plane only when the depthwise
    // convolution neither pads (its border reads zeros) nor applies an activation or a pool, and
    // no pad layer of the block pads it; otherwise the channels go only where the last
    // convolution does not read them.
    const bool constant_holds = pads.empty() && !dw->has_pad() && !dw->is_attribute("nonlinearity") &&
                                !dw->_merged_with_nl() && !dw->_merged_with_pool();
    if (!constant_holds && !zero_at_inputs(*last, pruned)) return false;
    if (!pads.empty() && !zero_at_inputs(*last, bias_zero)) return false;
    if (first->_merged_with_pool()) return false;

    // The block must be one channel count throughout, a depthwise multiplier of 1, and one kind
    // of arithmetic: float everywhere, or signed 8-bit operands with per-tensor activations.
    const std::int64_t channels = first->get_shapes(Direction::OUTPUT, Implementation::DL).at(0)->get_value(AIShapeMap::CH);
    if (n >= channels) return false;
    if (dw->get_attribute("num_filters").as_int() != 1) return false;
    if (dw->get_shapes(Direction::INPUT, Implementation::DL).at(0)->get_value(AIShapeMap::CH) != channels ||
        dw->get_shapes(Direction::OUTPUT, Implementation::DL).at(0)->get_value(AIShapeMap::CH) != channels ||
        last->get_shapes(Direction::INPUT, Implementation::DL).at(0)->get_value(AIShapeMap::CH) != channels)
        return false;
    auto formats_are = [](const Conv2D& c, bool (*pred)(const AIFormatPtr&)) {
        for (const char* key : {"in_0", "out_0", "weights", "bias"})
            if (!c.has_format(key) || !pred(c.get_format(key))) return false;
        return true;
    };
    auto int8_conv = [&](const Conv2D& c) {
        if (!is_s8_format(c.get_format("in_0")) || !is_s8_format(c.get_format("out_0")) ||
            !is_s8_format(c.get_format("weights")))
            return false;
        if (!c.has_format("bias") || !c.get_format("bias")->is_quantized_integer(32)) return false;
        return !per_channel(c.get_format("in_0")) && !per_channel(c.get_format("out_0"));
    };
    const bool all_float = formats_are(*first, &is_float_format) && formats_are(*dw, &is_float_format) &&
                           formats_are(*last, &is_float_format);
    const bool all_int8 = int8_conv(*first) && int8_conv(*dw) && int8_conv(*last);
    if (!all_float && !all_int8) return false;

    const NdArray& w1 = *conv_2d_prune_values_of(first->get_params()[0]);
    const NdArray& b1 = *conv_2d_prune_values_of(first->get_params()[1]);
    const NdArray& wd = *conv_2d_prune_values_of(dw->get_params()[0]);
    const NdArray& bd = *conv_2d_prune_values_of(dw->get_params()[1]);
    const NdArray& w2 = *conv_2d_prune_values_of(last->get_params()[0]);
    const NdArray& b2 = *conv_2d_prune_values_of(last->get_params()[1]);
    if (w1.dim(0) != channels || b1.size() != channels || wd.dim(3) != channels || bd.size() != channels ||
        w2.dim(3) != channels || w2.dim(1) * w2.dim(2) != 1)
        return false;

    // The constant each pruned channel has after the first and after the depthwise convolution.
    std::map<std::int64_t, double> after_first, after_dw;
    const std::int64_t taps = wd.dim(0) * wd.dim(1) * wd.dim(2);
    for (std::int64_t c : pruned) {
        double dw_sum = 0.0;
        std::int64_t dw_isum = 0;
        for (std::int64_t t = 0; t < taps; ++t) {
            dw_sum += wd.get(t * channels + c);
            dw_isum += wd.get_int(t * channels + c);
        }
        if (all_float) {
            const float v = static_cast<float>(b1.get(c));
            after_first[c] = v;
            after_dw[c] = static_cast<float>(static_cast<float>(dw_sum) * v + static_cast<float>(bd.get(c)));
        } else {
            const AIFormatPtr in1 = first->get_format("in_0"), wf1 = first->get_format("weights"),
                              out1 = first->get_format("out_0");
            const std::int64_t q1 =
                requantize(b1.get_int(c), scale_at(in1, 0), scale_at(wf1, c), scale_at(out1, 0), zero_at(out1, 0));
            const AIFormatPtr ind = dw->get_format("in_0"), wfd = dw->get_format("weights"), outd = dw->get_format("out_0");
            // The kernel reads (x - input zero point): a constant input code contributes that.
            const std::int64_t acc = dw_isum * (q1 - zero_at(ind, 0)) + bd.get_int(c);
            if (!fits_int32(acc)) return false;
            after_first[c] = static_cast<double>(q1);
            after_dw[c] = static_cast<double>(
                requantize(acc, scale_at(ind, 0), scale_at(wfd, c), scale_at(outd, 0), zero_at(outd, 0)));
        }
    }
    // The last convolution's bias takes, per output channel, what the pruned inputs gave it.
    const std::int64_t outs = w2.dim(0);
    std::vector<double> b2_new = b2.to_doubles();
    if (static_cast<std::int64_t>(b2_new.size()) != outs) return false;
    const std::int64_t zp_last = all_int8 ? zero_at(last->get_format("in_0"), 0) : 0;
    for (std::int64_t o = 0; o < outs; ++o) {
        if (all_float) {
            float add = 0.0F;
            for (std::int64_t c : pruned) add += static_cast<float>(w2.get(o * channels + c)) * static_cast<float>(after_dw[c]);
            b2_new[static_cast<std::size_t>(o)] = static_cast<float>(static_cast<float>(b2_new[static_cast<std::size_t>(o)]) + add);
        } else {
            std::int64_t add = 0;
            for (std::int64_t c : pruned)
                add += w2.get_int(o * channels + c) * (static_cast<std::int64_t>(after_dw[c]) - zp_last);
            const std::int64_t total = static_cast<std::int64_t>(b2_new[static_cast<std::size_t>(o)]) + add;
            if (!fits_int32(total)) return false;
            b2_new[static_cast<std::size_t>(o)] = static_cast<double>(total);
        }
    }

    // Everything is known: write.
    const std::vector<std::int64_t> keep = kept(channels, pruned);
    const std::int64_t remaining = channels - n;
    auto record = [](NdArray a) {
        auto m = std::make_shared<ValueMap>();
        m->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(a))));
        return m;
    };
    auto shrink_formats = [&](Conv2D& c, std::initializer_list<const char*> keys) {
        for (const char* key : keys)
            if (c.has_format(key)) c.set_format(key, without_channels(c.get_format(key), pruned));
    };
    auto set_channels = [&](AILayer& l, Direction d) {
        ShapeList& s = l.get_shapes(d, Implementation::DL);
        ai_assert(!s.empty() && s.front(), fmt::format("{} has no shape to prune", l.get_name()));
        l.set_shapes({with_axis(s.front(), AIShapeMap::CH, s.front()->get_value(AIShapeMap::CH) - n)}, d,
                     Implementation::DL);
    };

    // The first convolution: filters and their bias entries go.
    first->set_params({record(w1.take(keep, 0)), record(b1.take(keep, 0))});
    shrink_formats(*first, {"weights", "bias", "out_0"});
    set_channels(*first, Direction::OUTPUT);
    {
        WeightShapes& ws = first->get_weight_shapes(Implementation::DL);
        if (ws.contains("weights")) ws.insert_or_assign("weights", with_axis(ws.at("weights"), AIShapeMap::CH, remaining));
        if (ws.contains("bias")) ws.insert_or_assign("bias", with_axis(ws.at("bias"), AIShapeMap::CH, remaining));
    }
    first->set_attribute("num_filters", Value(first->get_attribute("num_filters").as_int() - n));
    // The pads between carry n channels fewer.
    for (const AILayerPtr& p : pads) {
        set_channels(*p, Direction::INPUT);
        set_channels(*p, Direction::OUTPUT);
    }
    // The depthwise convolution: its channels go on both sides.
    dw->set_params({record(wd.take(keep, 3)), record(bd.take(keep, 0))});
    shrink_formats(*dw, {"weights", "bias", "in_0", "out_0"});
    set_channels(*dw, Direction::INPUT);
    set_channels(*dw, Direction::OUTPUT);
    {
        WeightShapes& ws = dw->get_weight_shapes(Implementation::DL);
        if (ws.contains("weights")) ws.insert_or_assign("weights", with_axis(ws.at("weights"), AIShapeMap::CH_IN, remaining));
        if (ws.contains("bias")) ws.insert_or_assign("bias", with_axis(ws.at("bias"), AIShapeMap::CH, remaining));
    }
    dw->set_attribute("groups", Value(dw->get_attribute("groups").as_int() - n));
    // The last convolution: its inputs go and their constant contribution joins its bias.
    last->set_params({record(w2.take(keep, 3)), record(NdArray::from_doubles(b2_new, b2.shape(), b2.dtype()))});
    set_channels(*last, Direction::INPUT);
    {
        WeightShapes& ws = last->get_weight_shapes(Implementation::DL);
        if (ws.contains("weights")) ws.insert_or_assign("weights", with_axis(ws.at("weights"), AIShapeMap::CH_IN, remaining));
    }
    conv_2d_prune_debug(*this, fmt::format("Removed {} channel{} in layer: {}", n, n > 1 ? "s" : "", names_text(chain)));
    return true;
}

}  // namespace corvane
