// Which C kernel runs a convolution: the kernel predicates, the kernel choice for every operand
// family, and the lite signature key derived from the kernel name.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_values.hpp"
#include "core/logging.hpp"
#include "irs/objects/layers/rounding.hpp"

namespace corvane {

using conv_values::ints;

namespace {

const std::vector<std::int64_t> k11{1, 1}, k22{2, 2}, k33{3, 3};

std::string replace_all(std::string s, std::string_view what, std::string_view with = "") {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
    return s;
}

std::string map_text(const std::vector<std::pair<std::string, std::string>>& entries) {
    CConf m = CConf::object();
    for (const auto& [k, v] : entries) m[k] = v;
    return m.dump();
}

bool per_channel_signed(const std::optional<std::string>& s) { return s && (*s == "SSSA_CH" || *s == "SSSS_CH"); }
bool one_of(const std::optional<std::string>& s, std::initializer_list<const char*> names) {
    return s && std::any_of(names.begin(), names.end(), [&](const char* n) { return *s == n; });
}

}  // namespace

bool Conv2D::is_pointwise() const {
    const auto filt = ints(get_attribute("filter_size"));
    const auto stride = ints(get_attribute("stride"));
    if (can_use_txu() > 0 && !has_pad() && filt == k11) return true;
    bool stride2_allow = false;
    const auto scheme = _get_integer_scheme();
    if (per_channel_signed(scheme) && _graph()) {
        const auto preds = _graph()->get_predecessor_layers(this);
        // Without a producer of its data input no consumer order applies: no stride-2 allowance.
        if (!preds.empty()) {
            const auto succ = _graph()->get_successor_layers(preds.front());
            if (!succ.empty()) {
                std::size_t i_max = 0;
                auto order_max = succ[0]->get_order();
                for (std::size_t i = 0; i < succ.size(); ++i) {
                    if (succ[i]->get_order() > order_max) {
                        order_max = succ[i]->get_order();
                        i_max = i;
                    }
                }
                stride2_allow = succ[i_max]->get_name() == get_name();
            }
        }
    }
    return !has_pad() && (stride == k11 || (stride == k22 && stride2_allow)) && filt == k11;
}

bool Conv2D::_is_bit16_fxp() const {
    const auto& in = get_format("c_in_0");
    const auto& out = get_format("c_out_0");
    const auto& w = get_format("c_weights");
    if (!in->is_quantized_integer(16) || !out->is_quantized_integer(16) || !w->is_quantized_integer(16)) return false;
    if (!w->is_signed()) return false;
    return _context() && _context()->is_yorth_runtime();
}

bool Conv2D::_is_rgb(const AIGraph* graph) const {
    if (!graph) return false;
    const AIShape& in = *get_shapes(Direction::INPUT).at(0);
    if (!in.has_axis(AIShapeMap::CH) || in.get_value(AIShapeMap::CH) != 3) return false;
    const AIShape& out = *get_shapes(Direction::OUTPUT).at(0);
    const auto filt = ints(get_attribute("filter_size"));
    const auto stride = ints(get_attribute("stride"));
    const Value& pad = get_attribute("pad");
    std::vector<std::int64_t> pad_l, pad_r;
    if (pad.is_map())
        for (const auto& [axis, pair] : pad.as_map()) {
            const auto [b, e] = read_pad_pair(pair);
            pad_l.push_back(b);
            pad_r.push_back(e);
        }
    const bool same_filter = filt.size() > 1 && filt[0] == filt[1];
    const bool same_stride = stride.size() > 1 && stride[0] == stride[1];
    const bool symmetric = std::all_of(pad_l.begin(), pad_l.end(), [&](auto v) { return v == pad_l[0]; }) &&
                           std::all_of(pad_r.begin(), pad_r.end(), [&](auto v) { return v == pad_r[0]; });
    auto square = [](const AIShape& s) {
        if (!s.has_axis(AIShapeMap::H) || !s.has_axis(AIShapeMap::W)) return !s.has_axis(AIShapeMap::H) && !s.has_axis(AIShapeMap::W);
        return s.get_value(AIShapeMap::H) == s.get_value(AIShapeMap::W);
    };
    const bool pointwise = !filt.empty() && filt[0] == 1 && (filt.size() == 1 || filt[1] == 1);
    return same_filter && same_stride && symmetric && square(in) && square(out) &&
           out.get_non_batch_dimensions().size() == 3 && !pointwise;
}

bool Conv2D::_is_conv2d() const {
    if (get_attribute("is_depthwise", Value(false)).as_bool()) return false;
    return !is_pointwise();
}

bool Conv2D::_is_dilated_conv() const {
    if (!_is_conv2d()) return false;
    if (!is_attribute("dilation")) return false;
    const Value& d = get_attribute("dilation");
    if (!d.is_map()) return false;
    return std::any_of(d.as_map().begin(), d.as_map().end(), [](const auto& kv) { return kv.second.as_int() > 1; });
}

std::string Conv2D::_get_c_func_signature() const {
    std::string name = get_c_functions().at(1);
    if (name == "forward_dw_if32of32wf32_nl_pool" || name == "forward_conv2d_if32of32wf32_nl_pool" ||
        name == "forward_conv2d_if32of32wf32_group_nl_pool")
        name = replace_all(name, "_nl");
    return replace_all(name, "forward");
}

int Conv2D::optim_id() const {
    const AIShape& out = *get_shapes(Direction::OUTPUT).at(0);
    const std::int64_t out_channel = out.get_value(AIShapeMap::CH, 1);
    const std::int64_t out_size = out.get_value(AIShapeMap::H, 1) * out.get_value(AIShapeMap::W, 1);
    std::int64_t filt_prod = 1;
    for (auto k : ints(get_attribute("filter_size"))) filt_prod *= k;
    int id = out_channel % 32 == 0 ? 1 : 0;
    if (out_size % 2 == 0) id += 2;
    if (filt_prod < 16) id += 4;
    return id;
}

std::vector<std::string> Conv2D::get_c_functions() const {
    auto log = [this](const std::string& m) {
        if (Logger* l = get_logger()) l->debug(m);
    };
    const AIGraph* graph = _graph();
    const AIFormatPtr& input_type = get_format("c_in_0");
    const AIFormatPtr& output_type = get_format("c_out_0");
    [[maybe_unused]] const AIFormatPtr& weights_type = get_format("c_weights");
    const auto filt = ints(get_attribute("filter_size"));
    const Value pad_value = get_attribute("pad_value", Value(0));
    const auto stride = ints(get_attribute("stride"));
    const bool pool = _merged_with_pool();
    const bool is_rgb = _is_rgb(graph) && !pool;
    const bool valid_padding = !has_pad();
    const AIShape& in_shape = *get_shapes(Direction::INPUT).at(0);
    const auto& c_inputs = get_shapes(Direction::INPUT, Implementation::C);
    const std::int64_t in_channel = in_shape.get_value(AIShapeMap::CH, 1);
    const int txu = can_use_txu();
    const int optim = optim_id();
    log(fmt::format("optim_id: {}", optim));
    std::int64_t dilation_prod = 1;
    if (is_attribute("dilation") && get_attribute("dilation").is_map())
        for (const auto& [k, v] : get_attribute("dilation").as_map()) dilation_prod *= v.as_int();

    const NameTable& int_map = nl_func_map_integer();
    auto integer_map = [&](const char* max, const char* avg) {
        std::vector<std::pair<std::string, std::string>> e(int_map.begin(), int_map.end());
        if (max) {
            e.emplace_back("max", max);
            e.emplace_back("avg", avg);
        }
        return map_text(e);
    };
    auto plain = [&](std::string f) { return std::vector<std::string>{"conv2d", std::move(f), "conv2d", integer_map(nullptr, nullptr)}; };
    auto pooled = [&](std::string f, bool unsigned_map = false) {
        return std::vector<std::string>{"optimized_conv2d", std::move(f), "conv2d_nl_pool",
                                        unsigned_map ? integer_map("pool_func_mp_array_integer_UINT8", "pool_func_ap_array_integer_UINT8")
                                                     : integer_map("pool_func_mp_array_integer_INT8", "pool_func_ap_array_integer_INT8")};
    };

    // Float.
    if (output_type->is_float() && !input_type->is_minus_plus_one()) {
        const bool depthwise = get_attribute("is_depthwise", Value(false)).as_bool();
        const Value groups = get_attribute("groups", Value(false));
        const bool one_group = groups.is_int() && groups.as_int() == 1;
        if (pool) {
            // The layer kernel calls its activation as an array function (parameters as an array
            // record, as the layer's nl_params holds them); a lite one read that record as floats.
            std::vector<std::pair<std::string, std::string>> e(nl_func_map().begin(), nl_func_map().end());
            e.emplace_back("max", "pool_func_mp_array_f32");
            e.emplace_back("avg", "pool_func_ap_array_f32");
            const std::string m = map_text(e);
            if (depthwise && dilation_prod == 1) return {"optimized_conv2d", "forward_dw_if32of32wf32_nl_pool", "conv2d_nl_pool", m};
            if (one_group && dilation_prod == 1) return {"optimized_conv2d", "forward_conv2d_if32of32wf32_nl_pool", "conv2d_nl_pool", m};
            return {"optimized_conv2d", "forward_conv2d_if32of32wf32_group_nl_pool", "conv2d_nl_pool", m};
        }
        if (depthwise && dilation_prod == 1) return {"conv2d", "forward_dw_if32of32wf32", "conv2d", ""};
        if (one_group && dilation_prod == 1) return {"conv2d", "forward_conv2d_if32of32wf32", "conv2d", ""};
        return {"conv2d", "forward_conv2d_if32of32wf32_group", "conv2d", ""};
    }

    // int16 activations, int8 filters (the C check kept those formats only where the kernel applies).
    if (input_type->is_quantized_integer(16) && output_type->is_quantized_integer(16) &&
        weights_type->is_quantized_integer(8) && input_type->is_signed() && output_type->is_signed()) {
        // The kernels walk dilated taps. No pool is merged into them (the merge check keeps the pool
        // a layer of its own), so one here is a fault of the passes before.
        if (pool)
            throw AssertionError(fmt::format("{}: an int16 convolution by int8 filters merged with a pool", get_name()));
        // A merged relu or clip is named by the integer functions' map: the kernels clamp by it.
        if (get_attribute("is_depthwise", Value(false)).as_bool()) return plain("forward_dw_is16os16ws8");
        return plain("forward_conv2d_is16os16ws8");
    }

    // 8-bit integer.
    if (input_type->is_quantized_integer() && output_type->is_quantized_integer()) {
        const auto scheme = _get_integer_scheme();
        // Asymmetric weights, dilated too: the zero-point bodies subtract it (the dilated kernel
        // below takes symmetric weights), a merged pool worked out from their rows.
        if (one_of(scheme, {"SASA", "SASS", "SASA_CH", "SASS_CH"}) && !get_attribute("is_depthwise", Value(false)).as_bool())
            return pool ? pooled("forward_conv2d_nl_pool_integer_SASA") : plain("forward_conv2d_integer_SASA");
        const bool pcs = per_channel_signed(scheme);
        // Grouped, symmetric weights: a body that walks groups, with the layer's requantisation
        // (the other symmetric kernels take one group).
        if (get_attribute("groups", Value(1)).as_int() > 1 && !get_attribute("is_depthwise", Value(false)).as_bool() &&
            (pcs || one_of(scheme, {"SSSA", "SSSS"})))
            return pool ? pooled("forward_conv2d_group_nl_pool_integer_SSSA") : plain("forward_conv2d_group_integer_SSSA");
        // An ONNX layer requantises in float, which the layer-form entry points do (the generic
        // ones read one weight scale or one per channel, and any dilation; their shape-specialised
        // bodies have the float step too), where the dilated and lite kernels keep the fixed-point
        // multiplier.
        if (rounding::requantises_in_float(*this) &&
            (pcs || one_of(scheme, {"SSSA", "SSSS"}))) {
            if (get_attribute("is_depthwise", Value(false)).as_bool())
                return pool ? pooled("forward_dw_nl_pool_integer_SSSA") : plain("forward_dw_integer_SSSA");
            return pool ? pooled("forward_conv2d_nl_pool_integer_SSSA") : plain("forward_conv2d_integer_SSSA");
        }
        if (_is_dilated_conv())
            return pool ? pooled("forward_conv2d_dilated_sssa8_ch_nl_pool") : plain("forward_conv2d_dilated_sssa8_ch");
        // One weight scale (a depthwise layer whose channel scales are all equal has one too):
        // the depthwise body of our library with that scale for every channel, on the legacy
        // interface (the lite depthwise kernels take a scale per channel). The regular per-tensor
        // kernels below would read the depthwise weights as a regular convolution's.
        if (get_attribute("is_depthwise", Value(false)).as_bool() && one_of(scheme, {"SSSA", "SSSS"}))
            return pool ? pooled("forward_dw_nl_pool_integer_SSSA") : plain("forward_dw_integer_SSSA");
        // Int8 weights of one scale with a zero point (uint8 codes past int8 once theirs is taken
        // off): the zero-point bodies that subtract it.
        if (one_of(scheme, {"SASA", "SASS", "SASA_CH", "SASS_CH"})) {
            if (get_attribute("is_depthwise", Value(false)).as_bool())
                return pool ? pooled("forward_dw_nl_pool_integer_SASA") : plain("forward_dw_integer_SASA");
            return pool ? pooled("forward_conv2d_nl_pool_integer_SASA") : plain("forward_conv2d_integer_SASA");
        }
        if (get_attribute("is_depthwise", Value(false)).as_bool() && pcs) {
            // Our library's dilated depthwise body pads, strides and multiplies depth itself.
            if (dilation_prod > 1)
                return pool ? pooled("forward_dw_dilated_sssa8_ch_nl_pool") : plain("forward_dw_dilated_sssa8_ch");
            const std::int64_t dm = get_attribute("num_filters").as_int();
            const std::int64_t in_w = in_shape.get_value(AIShapeMap::W, 1);
            if (filt.at(1) == 1 && valid_padding && dm == 1 && !pool && in_w == 1 && txu <= 0)
                return plain("forward_dw_1xN_sssa8_ch");
            if (filt == k33 && valid_padding && dm == 1) {
                if (pool) return pooled("forward_dw_3x3_sssa8_ch_nl_pool");
                if (txu >= 1 && txu <= 3) return plain(fmt::format("forward_dw_txu_{}step_sssa8_ch", txu));
                if (!c_inputs.empty() && c_inputs[0] && c_inputs[0]->is_channel_last()) return plain("forward_dw_3x3_sssa8_ch");
                return plain("forward_dw_3x3_ch1st_sssa8_ch");
            }
            if (dm == 1) {
                if (pool) return pooled("forward_dw_sssa8_ch_nl_pool");
                if (txu >= 1 && txu <= 3) return plain(fmt::format("forward_dw_txu_{}step_sssa8_ch", txu));
                return plain("forward_dw_sssa8_ch");
            }
            return pool ? pooled("forward_dw_dm_sssa8_ch_nl_pool") : plain("forward_dw_dm_sssa8_ch");
        }
        if (is_pointwise() && pcs) {
            if (pool) return pooled("forward_pw_sssa8_ch_nl_pool");
            if (txu >= 1 && txu <= 3) return plain(fmt::format("forward_pw_txu_{}step_sssa8_ch", txu));
            return plain("forward_pw_sssa8_ch");
        }
        if (is_rgb && pcs) {
            if (txu >= 1 && txu <= 3) return plain(fmt::format("forward_conv2d_txu_{}step_sssa8_ch", txu));
            return {"optimized_conv2d", "forward_conv2d_rgb_sssa8_ch", "conv2d", integer_map(nullptr, nullptr)};
        }
        auto deep = [&](bool pooled_name) {
            if (!valid_padding) throw AssertionError(fmt::format("Pad not extracted from {}", get_name()));
            std::string f = stride == k11 && filt == k33          ? "forward_conv2d_deep_3x3_sssa8_ch"
                            : in_channel <= 16 && stride == k22 ? "forward_conv2d_sssa8_ch"
                                                                : "forward_conv2d_deep_sssa8_ch";
            return pooled_name ? pooled(f + "_nl_pool") : plain(f);
        };
        const std::string scheme_text = scheme ? *scheme : "None";
        if (pool) {
            if (one_of(scheme, {"SSSA", "SSSS"})) return pooled("forward_conv2d_nl_pool_integer_SSSA");
            if (pcs) {
                if (get_attribute("use_deep_kernels").as_bool()) return deep(true);
                return pooled("forward_conv2d_sssa8_ch_nl_pool");
            }
            if (one_of(scheme, {"SSUA", "SSUS"})) return pooled("forward_conv2d_nl_pool_integer_SSUA", true);
            if (one_of(scheme, {"SSUA_CH", "SSUS_CH"})) return pooled("forward_conv2d_nl_pool_integer_SSUA_ch", true);
            if (one_of(scheme, {"UAUA", "UAUS"})) return pooled("forward_conv2d_nl_pool_integer_UAUA", true);
            if (one_of(scheme, {"UAUA_CH", "UAUS_CH"})) return pooled("forward_conv2d_nl_pool_integer_UAUA_ch", true);
            throw AssertionError("Unsupported integer scheme " + scheme_text);
        }
        if (!scheme) return plain("forward_conv2d_integer");
        if (one_of(scheme, {"SSSA", "SSSS"})) return plain("forward_conv2d_integer_SSSA");
        if (pcs) {
            if (txu >= 1 && txu <= 3) return plain(fmt::format("forward_conv2d_txu_{}step_sssa8_ch", txu));
            if (get_attribute("use_deep_kernels").as_bool()) return deep(false);
            return plain("forward_conv2d_sssa8_ch");
        }
        if (one_of(scheme, {"SSUA", "SSUS"})) return plain("forward_conv2d_integer_SSUA");
        if (one_of(scheme, {"SSUA_CH", "SSUS_CH"})) return plain("forward_conv2d_integer_SSUA_ch");
        if (one_of(scheme, {"UAUA", "UAUS"})) return plain("forward_conv2d_integer_UAUA");
        if (one_of(scheme, {"UAUA_CH", "UAUS_CH"})) return plain("forward_conv2d_integer_UAUA_ch");
        throw AssertionError("Unsupported integer scheme " + scheme_text);
    }

    return _binary_and_fxp_c_functions(optim, valid_padding, pad_value, filt, stride);
}

std::vector<std::string> Conv2D::_binary_and_fxp_c_functions(int optim_id, bool valid_padding, const Value& pad_value,
                                                             const std::vector<std::int64_t>& filt,
                                                             const std::vector<std::int64_t>& stride) const {
    auto log = [this](const std::string& m) {
        if (Logger* l = get_logger()) l->debug(m);
    };
    const AIFormatPtr& input_type = get_format("c_in_0");
    const AIFormatPtr& output_type = get_format("c_out_0");
    const AIFormatPtr& weights_type = get_format("c_weights");
    const std::string bnn_map = map_text({{"identity", "NULL"}});
    auto dqnn = [&](std::string f) { return std::vector<std::string>{"conv2d", std::move(f), "conv2d_dqnn", bnn_map}; };
    auto pad_class = [&]() -> std::string {
        if (valid_padding) return "_pad1";
        const double v = pad_value.as_double();
        if (v == -1.0 || v == 1.0) return "_pad1";
        if (v == 0.0) return "_pad0";
        throw AssertionError(fmt::format("Pad value {} not supported", pad_value.str()));
    };
    auto optim = [&](int mask) -> std::string {
        static const char* names[] = {"", "_optim0", "_optim1", "_optim2", "", "", "", "_optim3"};
        return (optim_id & mask) == mask ? names[mask] : "";
    };

    if (weights_type->get_quantizer_type() == AIQuantizerType::DOREFA) {
        if (!input_type->is_quantized_integer(8)) throw AssertionError(fmt::format("Unsupported input type: {}", input_type->str()));
        if (!output_type->is_quantized_integer(1)) throw AssertionError(fmt::format("Unsupported output type: {}", output_type->str()));
        if (!weights_type->is_quantized_integer(8))
            throw AssertionError(fmt::format("Unsupported type for weights: {}", weights_type->str()));
        return dqnn("forward_conv2d_dorefa_is8os1ws8");
    }
    const std::string scheme = get_quant_scheme("c_");
    // Binary kernels read the depthwise flag like every other family: absent means regular.
    const bool depthwise = get_attribute("is_depthwise", Value(false)).as_bool();
    if (scheme == "conv2d_is1os1ws1") {
        if (depthwise) {
            const std::string o = optim(7);
            return dqnn("forward_dw_is1os1ws1_bn" + pad_class() + o);
        }
        if (filt == k11 && stride == k11) return dqnn("forward_pw_is1os1ws1_bn" + optim(3));
        const bool fast_opt = (optim_id & 3) == 3;
        // The lite update stores the flag as the 0/1 its u8 argument takes, so it is read as a truth value.
        const bool fast = fast_opt && !get_attribute("flatten_output", Value(false)).truthy();
        if (!fast && _context() && _context()->is_yorth_runtime()) {
            // The plain kernel's call carries no pad value: it pads with +1, so it takes the
            // unpadded and +1-padded convolutions; -1 and 0 padding go to the padded kernels.
            // It writes no flattened output.
            if (get_attribute("flatten_output", Value(false)).truthy())
                throw NotImplementedError(fmt::format("NOT IMPLEMENTED: layer {}: a flattened 1-bit output (flatten_output) on the "
                                                      "in-sensor run time",
                                                      get_name()));
            if (valid_padding || (pad_value.is_number() && pad_value.as_double() == 1.0))
                return dqnn("forward_conv2d_is1os1ws1_bn");
        }
        const std::string cls = pad_class();
        const std::string o = cls == "_pad1" ? (fast_opt ? "_optim2" : "") : optim(1);
        return dqnn("forward_conv2d_is1os1ws1_bn" + cls + o);
    }
    if (scheme == "conv2d_is1of32ws1") {
        // A convolution padded with +1 or -1 runs on the general binary kernel (the C check sends
        // the zero-padded ones to the float kernels); a depthwise one, padded so or 1x1, on the
        // depthwise kernel: the pointwise one would sum every channel.
        const bool sign_pad = !valid_padding && pad_value.is_number() && (pad_value.as_double() == 1.0 || pad_value.as_double() == -1.0);
        if (depthwise && ((filt == k11 && stride == k11) || sign_pad)) return dqnn("forward_dw_is1of32ws1_bn_pad1");
        if ((filt != k11 || stride != k11) && sign_pad) return dqnn("forward_conv2d_is1of32ws1_bn_pad1");
        if (filt != k11 || stride != k11)
            throw AssertionError(fmt::format("Unexpected stride/filt size: {} {}", conv_values::pair_text(filt),
                                             conv_values::pair_text(stride)));
        const std::string o = optim(2);
        if (!o.empty()) log(fmt::format("Triggered optim (pw_is1of32ws1_bn): {}", o));
        return dqnn("forward_pw_is1of32ws1_bn" + o);
    }
    if (scheme == "conv2d_is8os1ws1") return dqnn("forward_conv2d_is8os1ws8");
    if (scheme == "conv2d_is1os8ws1") {
        if (filt == k11 && stride == k11) {
            const std::string o = optim(2);
            if (!o.empty()) log(fmt::format("Triggered optim (pw_is1os8ws1_bn): {}", o));
            return dqnn("forward_pw_is1os8ws1_bn" + o);
        }
        const std::string cls = pad_class();
        const std::string o = cls == "_pad1" ? optim(2) : "";
        if (!o.empty()) log(fmt::format("Triggered optim (conv2d_is1os8ws1_bn): {}", o));
        return dqnn("forward_conv2d_is1os8ws1_bn" + cls + o);
    }
    if (input_type->is_minus_plus_one() && weights_type->is_minus_plus_one() && output_type->is_quantized_integer(16)) {
        const std::string su = output_type->is_signed() ? "s" : "u";
        const std::string cls = pad_class();
        const std::string o = cls == "_pad1" ? optim(2) : "";
        if (!o.empty()) log(fmt::format("Triggered optim (conv2d_is1o{}16ws1_bn_fxp): {}", su, o));
        return dqnn(fmt::format("forward_conv2d_is1o{}16ws1_bn{}_fxp", su, cls + o));
    }
    if (scheme == "conv2d_is8os1ws8" && get_format("c_weights")->get_quantizer_type() == AIQuantizerType::UNIFORM) {
        const std::string o = optim(3);
        if (!o.empty()) log(fmt::format("Triggered optim (conv2d_is8os1ws8): {}", o));
        return dqnn("forward_conv2d_is8os1ws8" + o);
    }
    if (input_type->is_quantized_integer(16) && output_type->is_quantized_integer(16) && weights_type->is_minus_plus_one())
        return dqnn("forward_conv2d_is16os16ws1_fxp");
    if (input_type->is_quantized_integer(16) && output_type->is_minus_plus_one() && weights_type->is_minus_plus_one())
        return dqnn("forward_conv2d_is16os1ws1_bn_fxp");
    if (_is_bit16_fxp()) {
        const std::string sig = std::string("forward_conv2d_") + (input_type->is_signed() ? "is16" : "iu16") +
                                (output_type->is_signed() ? "os16" : "ou16") + "ws16_fxp";
        return {"conv2d", sig, "conv2d", ""};
    }
    throw AssertionError("Unsupported operands type: " + output_type->str());
}

}  // namespace corvane


namespace corvane {

ElementsPadding Conv2D::get_extra_elements_padding(AIGraph* graph, int input_tensor_index) const {
    if (input_tensor_index != 0)
        throw AssertionError(fmt::format("Asking for extra elements padding {} of {}", input_tensor_index, get_name()));
    // No kernel of the library reads past the end of its input (the 8-bit RGB one included: its
    // word loads stop at the last whole word of each filter row, the rest is read byte by byte),
    // so no input needs bytes beyond its own.
    (void)graph;
    return ElementsPadding(0, 0);
}

}  // namespace corvane
