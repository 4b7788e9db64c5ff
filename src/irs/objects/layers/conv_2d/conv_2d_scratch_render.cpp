// The working buffers a convolution's C kernel receives: the float kernels' weight prefetch,
// merged-pool and decompressed-weights buffers, and the integer kernels' buffers by scheme.
#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_values.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "core/logging.hpp"
#include "utilities/shape_maps.hpp"

namespace corvane {

namespace {

std::string strip_all(std::string name, const std::string& piece) {
    for (auto p = name.find(piece); p != std::string::npos; p = name.find(piece)) name.erase(p, piece.size());
    return name;
}

AIFormatPtr new_float32() { return std::make_shared<AIFormat>(AIFormatType::FLOAT, 32); }

ScratchEntry channel_entry(std::int64_t elements, AIFormatPtr format) {
    return {std::make_shared<AIShape>(ShapeValues{elements}, ShapeMap{AIShapeMap::CH}), std::move(format)};
}

const AIShape& conv_2d_scratch_render_first_shape(const AILayer& layer, Direction direction, std::optional<Implementation> impl) {
    const ShapeList& shapes = impl ? layer.get_shapes(direction, *impl) : layer.get_shapes(direction);
    if (shapes.empty() || !shapes[0])
        throw AssertionError(fmt::format("Layer {}: no {} shape for its scratch buffers", layer.get_name(),
                                         direction == Direction::INPUT ? "input" : "output"));
    return *shapes[0];
}

}  // namespace

AIShape Conv2D::_get_pool_scratch_shape() const {
    const AIShape& in = conv_2d_scratch_render_first_shape(*this, Direction::INPUT, std::nullopt);
    // A model batch above one held in the tensors' n: the kernel pools one sample at a time, and
    // the buffer holds one sample's rows.
    ShapeValues sizes;
    ShapeMap axes;
    for (std::size_t k = 0; k < in.size(); ++k)
        if (!folded_into_n(in, in.get_shape_map()[k])) {
            sizes.push_back(in.get_values()[k]);
            axes.push_back(in.get_shape_map()[k]);
        }
    const std::optional<AIShape> conv_out = _conv_shape(AIShape(std::move(sizes), std::move(axes)));
    ai_assert(conv_out.has_value(), fmt::format("Layer {}: no convolution output shape for the pool buffer", get_name()));
    const std::int64_t width = conv_out->get_value(AIShapeMap::W, 1);
    const std::int64_t channels = conv_out->get_value(AIShapeMap::CH);
    const auto pool = conv_values::ints(get_attribute("pool_size"));
    ai_assert(!pool.empty(), fmt::format("Layer {}: empty pool_size", get_name()));
    // Channels before the pool rows and the width: the float merged-pool kernel reads the
    // convolution's output width back from the buffer's W axis.
    return AIShape(ShapeValues{1, channels, pool[0], width},
                   ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W});
}

bool Conv2D::_uses_weights_prefetch() const {
    const auto functions = get_c_functions();
    ai_assert(functions.size() >= 2, fmt::format("Layer {}: no forward kernel", get_name()));
    if (strip_all(functions[1], "_nl_pool") != "forward_conv2d_if32of32wf32") return false;
    return !(_context() && _context()->is_yorth_runtime());
}

namespace {

bool pointwise_columns_fit_the_stack(const Conv2D& conv) {
    // The 1x1 bodies keep their two input columns on the stack when no scratch is lent and they
    // fit there: 2 x channels 16-bit values in the portable body (224 channels at most), and in
    // the DSP body 2 x channels + 8 more, plus one more column for a channel count that is not a
    // multiple of four (448 values at most). Without that buffer the columns no longer add to the
    // activations where the layer's input and output alone are the peak (vww96_q's first 1x1).
    const auto functions = conv.get_c_functions();
    if (functions.size() < 2 || functions[1].find("sssa8") == std::string::npos) return false;
    const ShapeList& c_in = conv.get_shapes(Direction::INPUT, Implementation::C);
    if (c_in.empty() || !c_in[0]) return false;
    const std::int64_t cin = c_in[0]->get_value(AIShapeMap::CH);
    if (cin <= 0) return false;
    const std::int64_t dsp_values = 2 * cin + 8 + (cin % 4 == 0 ? 0 : cin);
    return cin <= 224 && dsp_values <= 448;
}

}  // namespace

std::vector<ScratchEntry> Conv2D::render_scratch(AIGraph* graph, Context* context, AILayer* wrapper) {
    if (get_format("c_out_0")->is_quantized_integer(AIBitSizes::any())) {
        std::vector<ScratchEntry> entries = _render_conv_scratch_integer(graph, context, wrapper);
        // The run-time library's integer convolutions read a scratch buffer only in the 1x1 body
        // (two 16-bit input columns); a buffer no kernel reads would only raise the activation
        // RAM the report promises.
        const auto filt = conv_values::ints(get_attribute("filter_size"));
        const bool one_by_one = std::all_of(filt.begin(), filt.end(), [](std::int64_t k) { return k == 1; });
        const bool depthwise = get_attribute("is_depthwise", Value(false)).truthy();
        const bool grouped = get_attribute("is_grouped_conv", Value(false)).truthy() ||
                             (get_attribute("groups", Value(1)).is_int() && get_attribute("groups", Value(1)).as_int() > 1);
        if (!one_by_one || depthwise || grouped || pointwise_columns_fit_the_stack(*this)) entries.clear();
        return entries;
    }
    if (get_format("c_out_0")->is_float()) return _render_conv_scratch_float(graph, context, wrapper);
    throw AssertionError(fmt::format("Unexpected output type: {}", get_format("c_out_0")->str()));
}

std::vector<ScratchEntry> Conv2D::_render_conv_scratch_float(AIGraph* graph, Context* /*context*/, AILayer* wrapper) {
    std::vector<ScratchEntry> out;
    const auto functions = get_c_functions();
    ai_assert(functions.size() >= 2, fmt::format("Layer {}: no forward kernel", get_name()));
    const std::string& kernel = functions[1];
    if (strip_all(kernel, "_nl_pool") == "forward_conv2d_if32of32wf32") {
        // The run-time library's float convolutions read their weights where they lie: a prefetch
        // buffer would only raise the activation RAM the report promises. The lite pooled kernel
        // still takes its pool buffer second, behind the prefetch.
        const bool prefetch = !(_context() && _context()->is_yorth_runtime()) && _merged_with_pool();
        set_attribute("weights_prefetch", Value(prefetch));
        const std::string scheme = get_quant_scheme("c_");
        if (scheme != "conv2d_if32of32wf32")
            throw AssertionError(fmt::format("Inconsistent function vs quant_scheme matching: {} => {}", kernel, scheme));
        if (prefetch) {
            const Value filter = get_attribute("filter_size", Value());
            const auto sizes = filter.is_none() ? std::vector<std::int64_t>{} : conv_values::ints(filter);
            if (sizes.empty()) throw AssertionError(fmt::format("Layer {}: Filter size must be defined", get_name()));
            ShapeValues values(sizes.begin(), sizes.end());
            values.push_back(conv_2d_scratch_render_first_shape(*this, Direction::INPUT, Implementation::C).get_value(AIShapeMap::CH));
            ShapeMap axes;
            if (values.size() == 2) axes = {AIShapeMap::H, AIShapeMap::CH};
            else if (values.size() == 3) axes = {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
            else
                throw AssertionError(fmt::format("Unsupported scratch shape rank: ({})", fmt::join(values, ", ")));
            out.push_back({std::make_shared<AIShape>(values, axes), new_float32()});
        }
    }
    if (_merged_with_pool()) out.push_back({std::make_shared<AIShape>(_get_pool_scratch_shape()), new_float32()});
    ai_assert(graph != nullptr, fmt::format("Layer {}: scratch buffers need the graph", get_name()));
    const AILayer* owner = wrapper ? wrapper : this;
    const auto weights = graph->get_predecessor_tensors(owner, AITensor::TYPES::WEIGHTS);
    ai_assert(!weights.empty(), fmt::format("Layer {}: no weights tensor", owner->get_name()));
    const AIArrayPtr array = weights.front()->get_array();
    ai_assert(array != nullptr, fmt::format("The weights tensor of {} holds no array", owner->get_name()));
    const AIFormatPtr fmt = array->get_attribute("fmt").as_format();
    if (fmt && fmt->is_compressed()) {
        const OutputShapesPtr shapes = weights.front()->get_output_shapes();
        ai_assert(shapes && !shapes->empty() && shapes->begin()->second,
                  fmt::format("The weights tensor of {} has no output shape", owner->get_name()));
        out.push_back({std::make_shared<AIShape>(*shapes->begin()->second), new_float32()});
    }
    return out;
}

std::vector<ScratchEntry> Conv2D::_render_conv_scratch_integer(AIGraph* graph, Context* context, AILayer* wrapper) {
    const std::string scheme = get_quant_scheme("c_");
    const auto& c_in = get_format("c_in_0");
    const auto& c_out = get_format("c_out_0");
    const auto& c_w = get_format("c_weights");
    const AIFormatPtr& f32 = AIFormat::get_default_float32();
    const auto filt = conv_values::ints(get_attribute("filter_size"));
    ai_assert(!filt.empty(), fmt::format("Layer {}: empty filter_size", get_name()));
    const std::int64_t kh = filt[0], kw = filt.size() > 1 ? filt[1] : 1;

    // Binary operands: input channels packed 32 to a word.
    auto words = [&] {
        return (conv_2d_scratch_render_first_shape(*this, Direction::INPUT, Implementation::C).get_value(AIShapeMap::CH) + 31) / 32;
    };
    auto unit_filter_and_stride = [&] {
        return filt == std::vector<std::int64_t>{1, 1} &&
               conv_values::ints(get_attribute("stride")) == std::vector<std::int64_t>{1, 1};
    };
    // Absent means a regular convolution, as the kernel choice reads it: the buffer is sized for
    // the kernel that runs.
    const bool depthwise = get_attribute("is_depthwise", Value(false)).truthy();
    if (scheme == "conv2d_is1os1ws1") {
        const std::int64_t w = words();
        std::int64_t size;
        if (depthwise) size = 2 * w * kw * kh + 2 * w * 8;
        else if (unit_filter_and_stride()) size = 0;
        else if (_context() && _context()->is_yorth_runtime())
            size = (!has_pad() || get_attribute("pad_value").as_int() != 0) ? 0 : kw * kh;
        else size = 2 * w * kw * kh;
        if (size > 0) return {channel_entry(size, f32)};
        return {};
    }
    if (scheme == "conv2d_is1os8ws1") {
        if (!depthwise && unit_filter_and_stride()) return {};
        return {channel_entry(2 * words() * kw * kh, f32)};
    }
    if (c_in->is_minus_plus_one() && c_w->is_minus_plus_one() && c_out->is_quantized_integer(16))
        return {channel_entry(2 * words() * kw * kh, f32)};
    if (c_in->is_quantized_integer(16) && c_out->is_quantized_integer(16) && c_w->is_minus_plus_one()) {
        const std::int64_t volume = kw * kh * conv_2d_scratch_render_first_shape(*this, Direction::INPUT, Implementation::C).get_value(AIShapeMap::CH) *
                                    conv_2d_scratch_render_first_shape(*this, Direction::OUTPUT, Implementation::C).get_value(AIShapeMap::CH);
        return {channel_entry((volume + 3) / 4, f32)};
    }
    if (scheme == "conv2d_is8os1ws8") {
        const AIShape out_shape = remove_time_dim_from_shape(conv_2d_scratch_render_first_shape(*this, Direction::OUTPUT, Implementation::C));
        const AIShape in_shape =
            remove_time_dim_from_shape(conv_2d_scratch_render_first_shape(wrapper ? *wrapper : *this, Direction::INPUT, std::nullopt));
        const std::int64_t volume = kw * kh * in_shape.get_value(AIShapeMap::CH);
        return {channel_entry(volume + out_shape.get_value(AIShapeMap::CH), f32)};
    }
    if (scheme == "conv2d_is8os8ws8") {
        std::vector<ScratchEntry> out;
        const bool has_ch = _has_ch(graph);
        const bool has_sssa = _has_sssa(graph, context);
        const bool has_pool = _merged_with_pool();
        auto [kernel_shape, kernel_format] = _int_conv_scratch(graph, context, has_pool, has_ch, has_sssa);
        out.push_back({std::make_shared<AIShape>(std::move(kernel_shape)),
                       std::make_shared<AIFormat>(std::move(kernel_format))});
        auto& merged = get_merged_layers();
        std::vector<AIFormatPtr> formats = get_opt_formats();
        // Only a merged pad records the format of the tensor it removed; a merged activation or
        // pool (merged into an integer convolution of a quantised ONNX model) has its own.
        if (merged.size() != formats.size()) {
            std::size_t pads = 0;
            for (const auto& m : merged) pads += m->get_type_enum() == AILayerType::PAD ? 1 : 0;
            if (pads != formats.size()) throw AssertionError("Mismatch between merged layers and merged types");
            std::vector<AIFormatPtr> each;
            std::size_t next_pad = 0;
            for (const auto& m : merged)
                each.push_back(m->get_type_enum() == AILayerType::PAD ? formats[next_pad++]
                               : m->has_format("c_out_0")             ? m->get_format("c_out_0")
                                                                      : m->get_format("out_0"));
            formats = std::move(each);
        }
        std::vector<AIFormatPtr> kept_formats;
        std::vector<AILayerType> kept_types;
        for (std::size_t i = 0; i < merged.size(); ++i) {
            const AILayerType type = merged[i]->get_type_enum();
            if (type == AILayerType::POOL) {
                kept_formats.push_back(formats[i]);
                kept_types.push_back(type);
            } else if (type == AILayerType::NON_LINEARITY) {
                const Value nl = get_attribute("nonlinearity", Value(std::string("identity")));
                if (!(nl.is_string() && nl.as_string() == "identity")) {
                    kept_formats.push_back(formats[i]);
                    kept_types.push_back(type);
                }
            } else if (type != AILayerType::PAD) {
                throw AssertionError(fmt::format("Unexpected merged layer: {}", merged[i]->get_name()));
            }
        }
        const std::vector<AILayerType> nl_pool{AILayerType::NON_LINEARITY, AILayerType::POOL};
        if (kept_types == nl_pool || kept_types == std::vector<AILayerType>{AILayerType::POOL}) {
            const auto shape = std::make_shared<AIShape>(_get_pool_scratch_shape());
            for (const auto& f : kept_formats) out.push_back({shape, f});
            return out;
        }
        // A merged activation alone is a clamp the kernel folds into its own, or applies in place
        // over the output: no buffer of the convolution's output (one would be promised RAM that
        // no kernel reads).
        if (kept_types == std::vector<AILayerType>{AILayerType::NON_LINEARITY}) return out;
        if (!kept_types.empty()) {
            std::vector<std::string> names;
            for (auto t : kept_types) names.push_back(to_string(t));
            throw AssertionError(fmt::format("[{}]", fmt::join(names, ", ")));
        }
        return out;
    }
    if (scheme == "conv2d_is16os1ws1") {
        const std::int64_t cout = conv_2d_scratch_render_first_shape(*this, Direction::OUTPUT, Implementation::C).get_value(AIShapeMap::CH);
        const std::int64_t cin = conv_2d_scratch_render_first_shape(*this, Direction::INPUT, Implementation::C).get_value(AIShapeMap::CH);
        return {channel_entry((kw * kh * cin * cout + 3) / 4, f32)};
    }
    if (_is_bit16_fxp()) return {};
    // The 16x8 kernel sums in registers.
    if (scheme == "conv2d_is16os16ws8") return {};
    throw AssertionError("Unexpected combination of integer formats");
}

}  // namespace corvane

namespace corvane {

namespace {

std::string list_text(const CConf& list) {
    std::vector<std::string> items;
    for (const auto& e : list) items.push_back("'" + (e.is_string() ? e.get<std::string>() : e.dump()) + "'");
    return "[" + fmt::format("{}", fmt::join(items, ", ")) + "]";
}

}  // namespace

void Conv2D::update_tensor_chain(CConf& layer_conf) {
    CConf& chain = layer_conf.at("tensor_chain");
    // Each weight pointer goes to the parameter whose name ends it (the longest such name): a
    // layer whose own name holds a parameter word ("conv_bias") still places its weights.
    const std::vector<std::string> params = get_param_names();
    std::vector<std::string> texts;
    for (const auto& e : chain.at("weights")) texts.push_back(e.get<std::string>());
    std::vector<std::string> unplaced;
    std::vector<std::optional<std::size_t>> slot(texts.size());
    for (std::size_t t = 0; t < texts.size(); ++t) {
        for (std::size_t i = 0; i < params.size(); ++i)
            if (texts[t].ends_with(params[i]) && (!slot[t] || params[i].size() > params[*slot[t]].size())) slot[t] = i;
        if (!slot[t]) unplaced.push_back("'" + texts[t] + "'");
    }
    if (!unplaced.empty()) {
        std::vector<std::string> quoted;
        for (const auto& p : params) quoted.push_back("'" + p + "'");
        throw ValueError(fmt::format("tensors ({}{}) are not in the params list [{}]", fmt::join(unplaced, ", "),
                                     unplaced.size() == 1 ? "," : "", fmt::join(quoted, ", ")));
    }
    std::size_t length = std::max<std::size_t>(3, texts.size());
    for (const auto& s : slot) length = std::max(length, *s + 1);
    std::vector<std::string> sorted(length, "NULL");
    for (std::size_t t = 0; t < texts.size(); ++t) {
        if (sorted[*slot[t]] != "NULL")
            throw ValueError(fmt::format("tensors '{}' and '{}' both hold the parameter '{}' of {}", sorted[*slot[t]],
                                         texts[t], params[*slot[t]], get_name()));
        sorted[*slot[t]] = texts[t];
    }
    CConf weights = CConf::array();
    for (const auto& s : sorted) weights.push_back(s);
    chain["weights"] = weights;

    const auto functions = get_c_functions();
    ai_assert(functions.size() >= 2, fmt::format("Layer {}: no forward kernel", get_name()));
    const std::string& kernel = functions[1];
    if (strip_all(kernel, "_nl_pool") == "forward_conv2d_if32of32wf32") {
        CConf scratch = CConf::array();
        if (!get_attribute("weights_prefetch").truthy()) scratch.push_back("NULL");
        for (const auto& e : chain.at("scratch")) scratch.push_back(e);
        while (scratch.size() < 2) scratch.push_back("NULL");
        if (scratch.size() != 2)
            throw AssertionError(fmt::format("scratch chain rank != 2 in {}: {}", kernel, list_text(scratch)));
        chain["scratch"] = scratch;
    }
    if (Logger* l = get_logger()) {
        l->debug("  [update_tensor_chain] (scratch): " + list_text(chain.at("scratch")));
        l->debug("  [update_tensor_chain] (weights): " + list_text(chain.at("weights")));
    }
}

}  // namespace corvane
