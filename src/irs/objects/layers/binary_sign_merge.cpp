// A binary convolution or dense layer whose output, directly or through a normalisation, feeds
// only sign conversions (a binary network's next layers binarising their input) takes the
// normalisation and the sign into itself: its output becomes 1-bit.
//
// The input is +-1, or 8- or 16-bit integer codes (the sum then counts input steps).
// The sign of z = g * s + c (s the layer's own output, g and c the normalisation's scale and offset
// folded with the layer's bias) is +1 when z >= 0, as the sign quantisers give sign(0) = +1.
// The dense kernels compute g * s + c themselves (scale and offset). The convolution kernels
// compare the sum with a threshold that only a bias shifts: for g > 0 the sign is that of
// s + c / g, a bias of c / g; for g < 0 the channel's weights are negated (-s >= c / -g); for g == 0
// it is the sign of c for every sum, a bias that puts every sum of the N products on that side
// (N for +1, -(N + 1) for -1).
#include "irs/objects/layers/binary_sign_merge.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/dense/dense.hpp"
#include "irs/objects/layers/scale_bias/scale_bias.hpp"
#include "utilities/nd_array.hpp"

namespace corvane::binary_sign_merge {

namespace {

bool is_graph_output(const AIGraph& graph, const AILayer* layer) {
    for (const auto& o : graph.get_output_layers())
        if (o.first.get() == layer) return true;
    return false;
}

bool float_format(const AILayer& l, const char* key) { return l.has_format(key) && l.get_format(key)->is_float(); }

const NdArrayPtr& array_of(const AILayer& l, std::size_t i) {
    static const NdArrayPtr none;
    const ParamList& p = l.get_params();
    if (i >= p.size() || !p[i] || !p[i]->contains("values")) return none;
    return p[i]->at("values").as_array();
}

ValueMapPtr record_of(NdArray a) {
    auto r = std::make_shared<ValueMap>();
    r->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(a))));
    return r;
}

// An 8- or 16-bit integer input with one scale and zero point: the sums of (code - zero point) *
// sign the kernel compares with its threshold are integers, one input step apart. The dense
// kernels take signed codes; the 8-bit one around 0 only (it is handed no zero point), the 16-bit
// one with any zero point (its record holds 16-bit ones where a byte does not suffice).
bool integer_input(const AILayer& l) {
    const AIFormatPtr& f = l.get_format("in_0");
    const bool dense = dynamic_cast<const Dense*>(&l) != nullptr;
    if (!f || !(f->is_quantized_integer(8) || f->is_quantized_integer(16))) return false;
    const auto s = f->get_scale(std::vector<double>{});
    const auto z = f->get_zero(std::vector<AIZeroPoint>{});
    if (s.size() != 1 || !(s[0] > 0.0) || !std::isfinite(s[0]) || z.size() > 1) return false;
    if (dense) return f->is_signed() && (f->is_quantized_integer(16) || z.empty() || z[0].value() == 0);
    // The 16-bit convolution kernel reads signed codes: uint16 ones from 32768 up would turn negative.
    return f->is_quantized_integer(8) || f->is_signed();
}

// The chain behind a layer: the optional normalisation, the sign conversions, and per channel
// the scale g and offset c of z = g * s + c (the layer's bias folded in).
struct Chain {
    std::shared_ptr<ScaleBias> bn;
    std::vector<AILayerPtr> signs;
    std::vector<double> scale, offset;
};

std::optional<Chain> chain_of(const AILayer& layer, const AIGraph& graph, std::int64_t channels) {
    if (!graph.contains(&layer) || channels <= 0) return std::nullopt;
    if (!layer.has_format("weights") || !layer.get_format("weights")->is_minus_plus_one()) return std::nullopt;
    if (!layer.has_format("in_0") || !(layer.get_format("in_0")->is_minus_plus_one() || integer_input(layer)))
        return std::nullopt;
    if (!float_format(layer, "out_0") || is_graph_output(graph, &layer)) return std::nullopt;
    const bool use_bias = layer.get_attribute("use_bias", Value(false)).truthy();
    if (use_bias && !float_format(layer, "bias")) return std::nullopt;

    Chain c;
    const auto succ = graph.get_successor_layers(&layer);
    if (succ.size() == 1) c.bn = std::dynamic_pointer_cast<ScaleBias>(succ[0]);
    if (c.bn) {
        if (c.bn->axis() != AIShapeMap::CH || is_graph_output(graph, c.bn.get())) return std::nullopt;
        if (!float_format(*c.bn, "in_0") || !float_format(*c.bn, "out_0")) return std::nullopt;
        if (graph.get_predecessor_layers(c.bn.get()).size() != 1) return std::nullopt;
        c.signs = graph.get_successor_layers(c.bn.get());
    } else {
        c.signs = succ;
    }
    if (c.signs.empty()) return std::nullopt;
    for (const auto& s : c.signs) {
        if (!s->is_vovenex() || is_graph_output(graph, s.get()) || graph.get_predecessor_layers(s.get()).size() != 1)
            return std::nullopt;
        if (!float_format(*s, "in_0") || !s->has_format("out_0") || !s->get_format("out_0")->is_minus_plus_one())
            return std::nullopt;
    }

    const auto n = static_cast<std::size_t>(channels);
    std::vector<double> g(n, 1.0), h(n, 0.0), b(n, 0.0);
    std::size_t i = 0;
    for (auto* target : {c.bn && c.bn->use_scale() ? &g : nullptr, c.bn && c.bn->use_bias() ? &h : nullptr}) {
        if (!target) continue;
        const NdArrayPtr& v = array_of(*c.bn, i++);
        if (!v) return std::nullopt;
        const std::vector<double> d = v->to_doubles();
        if (d.size() != 1 && d.size() != n) return std::nullopt;
        for (std::size_t k = 0; k < n; ++k) (*target)[k] = d[d.size() == 1 ? 0 : k];
    }
    if (use_bias) {
        const NdArrayPtr& v = array_of(layer, 1);
        if (!v || v->size() != channels) return std::nullopt;
        b = v->to_doubles();
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isfinite(g[k]) || !std::isfinite(h[k]) || !std::isfinite(b[k])) return std::nullopt;
        c.scale.push_back(g[k]);
        c.offset.push_back(g[k] * b[k] + h[k]);
    }
    return c;
}

// The layer's output takes the signs' format; the normalisation and the conversions leave.
void finish(AILayer& l, AIGraph& graph, const Chain& c) {
    if (Logger* log = l.get_logger())
        log->debug(fmt::format("Merging {}the sign behind {} into it: a 1-bit output", c.bn ? c.bn->get_name() + " and " : "",
                               l.get_name()));
    l.set_format("out_0", c.signs.front()->get_format("out_0"));
    if (c.bn) graph.remove_layer(c.bn.get(), true);
    for (const auto& s : c.signs) graph.remove_layer(s.get(), true);
}

AIShapePtr channel_shape(std::int64_t n) { return std::make_shared<AIShape>(NdShape{n}, ShapeMap{AIShapeMap::CH}); }

// Convolution weights (kh, kw, cin, cout), or (kh, kw, c, 1) when depthwise: the axis of the output
// channels.
struct ConvWeights {
    NdArrayPtr w;
    int axis = 0;
    std::int64_t channels = 0;
};

std::optional<ConvWeights> conv_weights(const AILayer& layer) {
    if (!dynamic_cast<const Conv2D*>(&layer)) return std::nullopt;
    const NdArrayPtr& w = array_of(layer, 0);
    if (!w || w->shape().size() < 2) return std::nullopt;
    const bool depthwise = layer.get_attribute("is_depthwise", Value(false)).truthy();
    // One output per input channel only: the depthwise kernels read no multiplier. The 8-bit-input
    // kernel is a regular convolution only.
    if (depthwise && w->shape().back() != 1) return std::nullopt;
    if (depthwise && !(layer.has_format("in_0") && layer.get_format("in_0")->is_minus_plus_one())) return std::nullopt;
    // The +-1 values the kernels read (as the quantiser made them): negating a channel's stays exact.
    for (double v : w->to_doubles())
        if (v != 1.0 && v != -1.0) return std::nullopt;
    ConvWeights cw{w, static_cast<int>(w->shape().size()) - (depthwise ? 2 : 1), 0};
    cw.channels = w->shape()[static_cast<std::size_t>(cw.axis)];
    return cw;
}

// Dense weights (cin, cout).
std::int64_t dense_channels(const AILayer& layer) {
    if (!dynamic_cast<const Dense*>(&layer)) return 0;
    const NdArrayPtr& w = array_of(layer, 0);
    return w && w->shape().size() == 2 ? w->shape()[1] : 0;
}

// A zero normalisation scale gives every output the sign of the offset: a bias beyond every sum
// of the n products. A +-1 input's sums lie in [-n, n]; an 8-bit input's codes less the zero
// point in (-256, 256), a 16-bit one's in (-65536, 65536), the bias then in real units (the
// threshold divides it by the step).
double zero_scale_bias(const AILayer& l, std::int64_t n, double offset) {
    if (l.get_format("in_0")->is_minus_plus_one()) return offset >= 0.0 ? static_cast<double>(n) : -static_cast<double>(n + 1);
    const double step = l.get_format("in_0")->get_scale(std::vector<double>{}).at(0);
    const double codes = l.get_format("in_0")->is_quantized_integer(16) ? 65536.0 : 256.0;
    const double bound = static_cast<double>(n) * codes;
    return (offset >= 0.0 ? bound : -(bound + 1.0)) * step;
}

// Weights (..., cout) with the output channels on `axis` and `inner` values after each: the
// normalisation folded as the convolution does it (a bias per channel, negated channels for a
// negative scale).
void fold_into_bias(AILayer& l, const Chain& c, const NdArray& w, int axis, std::int64_t channels, std::int64_t n) {
    std::int64_t inner = 1;
    for (std::size_t a = static_cast<std::size_t>(axis) + 1; a < w.shape().size(); ++a) inner *= w.shape()[a];
    std::vector<double> values = w.to_doubles();
    std::vector<double> bias(c.scale.size());
    for (std::size_t k = 0; k < bias.size(); ++k) {
        const double g = c.scale[k], off = c.offset[k];
        if (g > 0.0) {
            bias[k] = off / g;
        } else if (g < 0.0) {
            bias[k] = off / -g;
            for (std::size_t e = 0; e < values.size(); ++e)
                if ((static_cast<std::int64_t>(e) / inner) % channels == static_cast<std::int64_t>(k)) values[e] = -values[e];
        } else {
            bias[k] = zero_scale_bias(l, n, off);
        }
    }
    auto weights = std::make_shared<ValueMap>(*l.get_params()[0]);
    weights->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::from_doubles(values, w.shape(), w.dtype()))));
    const auto count = static_cast<std::int64_t>(bias.size());
    l.set_params({weights, record_of(NdArray::from_doubles(bias, NdShape{count}, DType::Float32))});
    l.set_attribute("use_bias", Value(true));
    l.set_format("bias", AIFormat::get_default_float32());
    l.get_weight_shapes(Implementation::DL).insert_or_assign("bias", channel_shape(count));
}

const AIGraph* graph_of(const AILayer& l, const AIGraph* given) { return given ? given : l.get_graph(); }

}  // namespace

bool check_conv(AILayer& l, const AIGraph* g, AILayer*, Context*, const OptimizationObjective*) {
    const AIGraph* graph = graph_of(l, g);
    const auto cw = conv_weights(l);
    return graph && cw && chain_of(l, *graph, cw->channels).has_value();
}

bool apply_conv(AILayer& l, AIGraph* given, AILayerFactory*, AILayer*) {
    AIGraph* graph = given ? given : l.get_graph();
    const auto cw = conv_weights(l);
    if (!graph || !cw) return false;
    const std::optional<Chain> c = chain_of(l, *graph, cw->channels);
    if (!c) return false;
    const NdArray& w = *cw->w;
    // Products per output: the filter's taps times the channels each output reads.
    std::int64_t n = 1;
    for (std::size_t a = 0; a + 1 < w.shape().size(); ++a) n *= w.shape()[a];
    if (l.get_attribute("is_depthwise", Value(false)).truthy()) n /= cw->channels;
    fold_into_bias(l, *c, w, cw->axis, cw->channels, n);
    finish(l, *graph, *c);
    return true;
}

bool check_dense(AILayer& l, const AIGraph* g, AILayer*, Context*, const OptimizationObjective*) {
    const AIGraph* graph = graph_of(l, g);
    if (!graph || l.get_attribute("use_scale_offset", Value(false)).truthy() ||
        l.get_attribute("use_threshold", Value(false)).truthy())
        return false;
    if (!chain_of(l, *graph, dense_channels(l)).has_value()) return false;
    // The integer-input fold negates weights: they must be the +-1 values themselves.
    if (!l.get_format("in_0")->is_minus_plus_one())
        for (double v : array_of(l, 0)->to_doubles())
            if (v != 1.0 && v != -1.0) return false;
    return true;
}

bool apply_dense(AILayer& l, AIGraph* given, AILayerFactory* f, AILayer* w) {
    AIGraph* graph = given ? given : l.get_graph();
    if (!graph || !check_dense(l, graph, w, nullptr, nullptr)) return false;
    const std::int64_t n = dense_channels(l);
    const Chain c = *chain_of(l, *graph, n);
    (void)f;
    // An integer input: the kernel compares the integer sum with a threshold made from the bias,
    // so the normalisation folds into the bias as for a convolution.
    if (!l.get_format("in_0")->is_minus_plus_one()) {
        const NdArray& w = *array_of(l, 0);
        fold_into_bias(l, c, w, 1, n, w.shape()[0]);
        finish(l, *graph, c);
        return true;
    }
    // Without a normalisation the layer keeps its bias (none, or the float one its kernel adds);
    // with one, the kernel takes its scale and offset, the bias folded in.
    if (c.bn) {
        std::vector<double> scale = c.scale, offset = c.offset;
        l.set_params({l.get_params()[0], record_of(NdArray::from_doubles(scale, NdShape{n}, DType::Float32)),
                      record_of(NdArray::from_doubles(offset, NdShape{n}, DType::Float32))});
        if (l.get_attribute("use_bias", Value(false)).truthy()) {
            l.set_attribute("use_bias", Value(false));
            l.pop_format("bias");
            l.get_weight_shapes(Implementation::DL).erase("bias");
        }
        l.set_attribute("use_scale_offset", Value(true));
        for (const char* k : {"scale", "offset"}) {
            l.set_format(k, AIFormat::get_default_float32());
            l.get_weight_shapes(Implementation::DL).insert_or_assign(k, channel_shape(n));
        }
    }
    finish(l, *graph, c);
    return true;
}

}  // namespace corvane::binary_sign_merge
