// The working buffer of the 8-bit integer convolution kernels and the predicates on the
// quantisation scheme that size it.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_values.hpp"
#include "core/logging.hpp"
#include "utilities/shape_maps.hpp"

namespace corvane {

// Decides how much working memory an 8-bit convolution kernel is lent, and which weight layouts
// count as per channel. The caller in the render file asks _has_ch and _has_sssa first and passes
// both answers to _int_conv_scratch, which picks a sizing formula from them, the layer's kind and
// its integer scheme. _has_sssa ends in _has_ch, so its branch is reached only with per-channel
// weights. With a graph, the scales come from the weights tensor's own array, otherwise from the
// layer's "weights" format. A single scale counts as per tensor, even for a one-channel output.
bool Conv2D::_has_ch(AIGraph* graph) const {
    std::vector<double> scales;
    const auto tensors = graph ? get_weights_tensors(*graph) : std::vector<AITensorPtr>{};
    if (!tensors.empty()) {
        const auto array = tensors.front()->get_array();
        ai_assert(array != nullptr, fmt::format("The weights tensor of {} holds no array", get_name()));
        scales = array->get_attribute("fmt").as_format()->get_scale(std::vector<double>{});
    } else {
        scales = get_format("weights")->get_scale(std::vector<double>{});
    }
    return scales.size() > 1;
}

// Input, output and weights must all be signed; the weights may be 4-bit, while input and output
// must be 8-bit.
bool Conv2D::_is_sssa_ch(AIGraph* graph) const {
    const auto& in = get_format("in_0");
    const auto& out = get_format("out_0");
    const auto& w = get_format("weights");
    const bool signed_all = in->is_signed() && out->is_signed() && w->is_signed();
    const bool widths = in->is_quantized_integer(8) && out->is_quantized_integer(8) &&
                        (w->is_quantized_integer(8) || w->is_quantized_integer(4));
    if (!_has_ch(graph)) return false;
    return widths && signed_all;
}

// A nonzero env._USE_CMSISNN stands in for the device test; at zero, or without a context, the
// device must report MVE. Either way an unsigned output or per-tensor weights give false.
bool Conv2D::_has_sssa(AIGraph* graph, const Context* context) const {
    const auto& c_out = get_format("c_out_0");
    const OptionValue opt = context ? context->get_option("env._USE_CMSISNN", 0) : OptionValue(0);
    std::int64_t use = 0;
    // The option may arrive as integer, boolean, float or text, and all are reduced to one
    // integer. A float is truncated, so 0.5 counts as off.
    if (opt.is_number_integer()) use = opt.get<std::int64_t>();
    else if (opt.is_boolean()) use = opt.get<bool>() ? 1 : 0;
    else if (opt.is_number()) use = static_cast<std::int64_t>(opt.get<double>());
    else if (opt.is_string()) {
        try {
            use = std::stoll(opt.get<std::string>());
        } catch (const std::exception&) {
            throw ValueError(fmt::format("invalid literal for int() with base 10: '{}'", opt.get<std::string>()));
        }
    }
    if (use == 0) {
        if (!context || !context->has_device_info() || !context->get_device_info().has_mve()) return false;
    }
    if (!c_out->is_signed()) return false;
    return _has_ch(graph);
}

std::pair<AIShape, AIFormat> Conv2D::_int_conv_scratch(AIGraph* graph, const Context* context, bool has_pool, bool has_ch,
                                                       bool has_sssa) const {
    auto log = [this](const std::string& m) {
        if (Logger* l = get_logger()) l->debug(m);
    };
    const AIShape in = remove_time_dim_from_shape(*get_shapes(Direction::INPUT).at(0));
    const AIShape out = remove_time_dim_from_shape(*get_shapes(Direction::OUTPUT).at(0));
    const std::int64_t cin = in.get_value(AIShapeMap::CH), cout = out.get_value(AIShapeMap::CH);
    const auto filt = conv_values::ints(get_attribute("filter_size"));
    std::int64_t A = 1;
    for (auto k : filt) A *= k;
    const Value groups = get_attribute("groups", Value(1));
    const bool is_rgb = _is_rgb(graph) && !_merged_with_pool();
    const auto& c_in = get_shapes(Direction::INPUT, Implementation::C);
    // A missing C input shape counts as channel last.
    const bool is_ch_first = !c_in.empty() && c_in[0] && !c_in[0]->is_channel_last();
    const bool is_pw = is_pointwise();
    const bool is_dw = get_attribute("is_depthwise", Value(false)).as_bool();
    // Used only in the debug line below; it stays "None" without a graph or when the tensor does
    // not hold exactly one shape.
    std::string w_shape = "None";
    if (graph) {
        const auto tensors = get_weights_tensors(*graph);
        if (!tensors.empty()) {
            const auto shapes = tensors.front()->get_shapes(Direction::INPUT, Implementation::C);
            if (const auto* one = std::get_if<std::shared_ptr<AIShape>>(&shapes); one && *one) w_shape = (*one)->str();
        }
    }
    auto py = [](bool b) { return b ? "True" : "False"; };
    log(fmt::format("is_depthwise is {} - groups are {} - w_shape are {}", py(is_dw), groups.repr(), w_shape));
    log(fmt::format("dw({}) pw({}) rgb({}) has_pool({})", py(is_dw), py(is_pw), py(is_rgb), py(has_pool)));
    const bool mve = context && context->has_device_info() && context->get_device_info().has_mve();

    std::int64_t size = 0;
    if (has_sssa) {
        std::int64_t s = A * cin;
        // Depthwise is tested first, so a 1x1 depthwise layer takes this formula and not the
        // pointwise zero.
        if (is_dw) s = mve ? 4 * 124 * A : 2 * s;
        else if (is_pw) s = 0;
        else s = mve ? 4 * ((s + 15) / 16) * 16 : 4 * ((s + 3) / 4) * 4;
        // The filter part is rounded up to 16 with MVE, to 4 without, then multiplied by four. For
        // a 3x3 filter, cin 10 and cout 16, s = 90 gives 4 x 96 = 384 or 4 x 92 = 368, and 8 x 16
        // = 128 more makes 512 or 496.
        size = s + 8 * cout;
        log(fmt::format("scratch for CMSIS-NN (SSSA per channel only) used. Size {}", size));
    } else {
        const std::int64_t s = is_dw ? A * cout : A * cin;
        // The cap limits the overhead, but per-channel weights keep at least 2 x A x cin even when
        // that exceeds the cap.
        const std::int64_t overhead = has_ch ? std::max(2 * A * cin, std::min(SCRATCH_OVERHEAD_MAX, 2 * A * cin * cout))
                                             : std::min(SCRATCH_OVERHEAD_MAX, 2 * A * cout * cin);
        log(fmt::format("ovr_head({}) size({})", overhead, s));
        const auto scheme = _get_integer_scheme();
        const bool per_channel = scheme && (scheme->find("SSSA_CH") != std::string::npos ||
                                            scheme->find("SSSS_CH") != std::string::npos);
        // Only the RGB and regular cases add the overhead. A 3x3 depthwise layer with 8 outputs
        // has base 72, so 3 x 72 + 1 = 217, or 297 with the 10 x cout per-channel part.
        auto common = [&](std::int64_t base) {
            std::int64_t r;
            if (is_dw) r = 3 * base + 1;
            else if (is_rgb) r = 4 * (base + cout) + overhead;
            else if (is_pw) r = 4 * base;
            else r = 4 * (base + cout) + overhead;
            return has_ch ? r + 10 * cout : r;
        };
        // Only the candidate the scheme selects is computed: the per-channel one refuses layouts
        // the default kernels take.
        if (per_channel) {
            // Tested before the layout, so a channel-first depthwise layer with a filter other
            // than 3x3 is not refused here.
            if (can_use_txu() > 0) {
                size = 0;
            } else if (is_dw && is_ch_first) {
                if (filt != std::vector<std::int64_t>{3, 3})
                    throw AssertionError(fmt::format("Unexpected filter size of ch first dw: {}", conv_values::pair_text(filt)));
                // With 16 outputs this is 384, or 544 with per-channel weights.
                size = 24 * cout + (has_ch ? 10 * cout : 0);
            } else {
                size = common(s);
            }
        } else {
            size = common(s);
        }
        log(fmt::format("---integer_scheme({}) {}_size({})", scheme ? *scheme : "None", per_channel ? "sssa_ch" : "default", size));
        log(fmt::format("scratch for QV CMSIS-NN (Default) used. Size {}", size));
    }
    // One channel axis of signed 8-bit elements, so size is a count of bytes. A zero size is still
    // returned as a shape; the caller decides whether the entry is kept.
    return {AIShape(ShapeValues{size}, ShapeMap{AIShapeMap::CH}), AIFormat(AIFormatType::SIGNED, 8)};
}

}  // namespace corvane
