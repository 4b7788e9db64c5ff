// The parameters a dense kernel needs beyond the model's: a zero bias for the 8-bit integer
// kernels, a per-channel scale and offset (or integer thresholds) for the hybrid kernels.
#include <cmath>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/dense/dense.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

using DenseParamsC = DenseCImplementations;

bool dense_params_flag(const AILayer& layer, const char* name) { return layer.get_attribute(name, Value(false)).truthy(); }

// The scales of an 8- or 16-bit quantised format that are not exactly [1.0]; empty otherwise.
std::vector<double> contributing_scales(const AIFormat& fmt) {
    // An empty result means that the format contributes no factor, and the caller then leaves its
    // product alone. A single 0.5 is returned as it is, and so is a per-channel list even if it
    // holds nothing but ones.
    if (!fmt.is_quantized_integer(8) && !fmt.is_quantized_integer(16)) return {};
    const auto& scale = fmt.get_scale();
    if (!scale || (scale->size() == 1 && (*scale)[0] == 1.0)) return {};
    return *scale;
}

// One value per channel from a list of one value or of one value per channel.
double per_channel(const std::vector<double>& values, std::size_t c, const std::string& what, const std::string& layer) {
    // A single value serves whichever channel is asked for. A longer list is indexed, so three
    // values cover channels 0 to 2 and a request for channel 3 throws.
    if (values.size() == 1) return values[0];
    if (c < values.size()) return values[c];
    throw ValueError(fmt::format("{}: {} has {} values, which neither is 1 nor covers channel {}", layer, what,
                                 values.size(), c));
}

// What tells that parameters were added: the record count and the three parameter flags.
std::tuple<std::size_t, bool, bool, bool> parameter_state(const Dense& d) {
    // The count alone would not be enough: turning weights and bias into weights and threshold
    // leaves two records before and after, and only the flags show the change.
    return {d.get_params().size(), dense_params_flag(d, "use_bias"), dense_params_flag(d, "use_threshold"), dense_params_flag(d, "use_scale_offset")};
}

}  // namespace

// Reports whether anything was added by comparing snapshots, which spares the many early returns
// of the completion method from having to report it themselves.
bool Dense::add_missing_parameters() {
    const auto before = parameter_state(*this);
    _complete_missing_parameters();
    return parameter_state(*this) != before;
}

// Chooses by kernel family. For the hybrid one, input scale, weights scale and bias are folded
// into one scale and one offset per channel, which are then stored either as they are or as
// integer thresholds.
void Dense::_complete_missing_parameters() {
    const CImplementation& family = _c_implementation();
    if (family == DenseParamsC::BINARY) return;
    if (family == DenseParamsC::TFLITE) {
        _add_zero_bias();
        return;
    }
    if (!(family == DenseParamsC::HYBRID)) return;
    // Makes a repeated call harmless: without this test a second pass would append another set of
    // records to the list.
    if (dense_params_flag(*this, "use_scale_offset") || dense_params_flag(*this, "use_threshold")) return;
    const ShapeList& c_in = get_shapes(Direction::INPUT, Implementation::C);
    ai_assert(!c_in.empty() && c_in[0], fmt::format("{} has no C input shape", get_name()));
    // An input that still has a height axis gets no added parameters and keeps its bias as a
    // separate record.
    if (c_in[0]->has_axis(AIShapeMap::H)) return;

    const std::string quant_scheme = get_quant_scheme("c_");
    const AIFormat& input_fmt = *get_format("c_in_0");
    const AIFormat& weight_fmt = *get_format("c_weights");
    const ShapeList& c_out = get_shapes(Direction::OUTPUT, Implementation::C);
    ai_assert(!c_out.empty() && c_out[0], fmt::format("{} has no C output shape", get_name()));
    const std::int64_t channel_output = c_out[0]->get_value(AIShapeMap::CH);

    // The scale of channel c is the input scale times the weights scale of that channel, so
    // that per-channel weights keep their own factor.
    const std::vector<double> in_scales = contributing_scales(input_fmt);
    const std::vector<double> w_scales = contributing_scales(weight_fmt);
    std::vector<double> scales(static_cast<std::size_t>(channel_output), 1.0);
    // An input scale of 0.5 with weights scales {0.25, 0.5} gives {0.125, 0.25}. Only the first
    // input scale is used, whereas the weights may have one per channel.
    for (std::size_t c = 0; c < scales.size(); ++c) {
        if (!in_scales.empty()) scales[c] *= in_scales[0];
        if (!w_scales.empty()) scales[c] *= per_channel(w_scales, c, "the weights scale", get_name());
    }
    // These two schemes need their thresholds even when each scale is one. For the others, unit
    // scales mean there is nothing to add, and the bias stays where it is.
    const bool thresholds = quant_scheme == "dense_is8os1ws1" || quant_scheme == "dense_is16os1ws1";
    bool all_one = true;
    for (double s : scales) all_one = all_one && s == 1.0;
    if (all_one && !thresholds) return;

    const auto param_shape = std::make_shared<AIShape>(ShapeValues{channel_output}, ShapeMap{AIShapeMap::CH});

    // Work out every new value before the first change.
    NdArray new_offset = NdArray::zeros({channel_output}, DType::Float32);
    // Without a bias the offset stays at the zeros it was created with, so the steps below need no
    // separate case.
    const bool use_bias = get_attribute("use_bias").truthy();
    if (use_bias) {
        const ParamList& params = get_params();
        ai_assert(params.size() > 1, fmt::format("{} has no bias record", get_name()));
        const NdArray& bias = *params[1]->at("values").as_array();
        const AIFormatPtr& bias_fmt = get_format("bias");
        get_format("c_bias");
        std::vector<double> b = bias.to_doubles();
        // A quantised bias enters the offset in real units.
        if (bias_fmt && bias_fmt->is_quantized_integer(AIBitSizes::any()) && !dtype_is_float(bias.dtype())) {
            // A format without a scale or zero point falls back to 1.0 and 0, which leaves the
            // stored value unchanged.
            const std::vector<double> bs = bias_fmt->get_scale(std::vector<double>{1.0});
            const std::vector<AIZeroPoint> bz = bias_fmt->get_zero(std::vector<AIZeroPoint>{AIZeroPoint(0)});
            for (std::size_t i = 0; i < b.size(); ++i) {
                std::vector<double> zeros;
                for (const auto& z : bz) zeros.push_back(z.value());
                // A stored 120 with zero point 20 and scale 0.5 becomes 50.0. A one-element scale
                // or zero point is applied to each bias value.
                b[i] = (b[i] - per_channel(zeros, i, "the bias zero point", get_name())) *
                       per_channel(bs, i, "the bias scale", get_name());
            }
        }
        // One value is spread over all channels; otherwise the count has to match exactly, so a
        // longer bias is refused as well as a shorter one.
        if (b.size() != 1 && static_cast<std::int64_t>(b.size()) != channel_output)
            throw ValueError(fmt::format("{}: a bias of {} values cannot fill {} channels", get_name(), b.size(),
                                         channel_output));
        for (std::int64_t c = 0; c < channel_output; ++c)
            new_offset.set(c, b.size() == 1 ? b[0] : b[static_cast<std::size_t>(c)]);
    }
    // The 16-bit threshold divides by the input step as it is (double), not rounded to a float.
    NdArray new_scale =
        NdArray::zeros({channel_output}, quant_scheme == "dense_is16os1ws1" ? DType::Float64 : DType::Float32);
    for (std::int64_t c = 0; c < channel_output; ++c) new_scale.set(c, scales[static_cast<std::size_t>(c)]);

    // The bias now lives in the offset, so its flag, formats and record go together; leaving one
    // behind would count it twice or point to a record that is gone. Index 0, the weights, is the
    // only record kept.
    if (use_bias) {
        set_attribute("use_bias", false);
        pop_format("bias");
        pop_format("c_bias");
        ParamList only_weights{get_params().at(0)};
        set_params(only_weights);
    }
    if (thresholds) {
        // The flag has to be set first because compute_threshold throws without it. The C format
        // is copied afterwards, since that call is what creates "threshold".
        set_attribute("use_threshold", true);
        compute_threshold(new_offset, new_scale, channel_output, param_shape);
        set_format("c_threshold", get_format("threshold"));
        // compute_threshold registers the shape in the DL view only, so the C view is completed
        // here.
        get_weight_shapes(Implementation::C).insert_or_assign("threshold", param_shape);
        return;
    }
    set_attribute("use_scale_offset", true);
    ParamList params = get_params();
    auto scale_rec = std::make_shared<ValueMap>();
    scale_rec->insert_or_assign("values", Value(std::make_shared<NdArray>(new_scale)));
    auto offset_rec = std::make_shared<ValueMap>();
    offset_rec->insert_or_assign("values", Value(std::make_shared<NdArray>(new_offset)));
    // The records end up as weights, scale, offset. The bias was removed above, so the scale takes
    // index 1 whether or not the layer had one.
    params.push_back(scale_rec);
    params.push_back(offset_rec);
    set_params(params);
    for (Implementation view : {Implementation::DL, Implementation::C}) {
        get_weight_shapes(view).insert_or_assign("scale", param_shape);
        get_weight_shapes(view).insert_or_assign("offset", param_shape);
    }
    set_format("c_scale", AIFormat::get_default_float32());
    set_format("c_offset", AIFormat::get_default_float32());
}

// Turns each channel's offset and scale into the smallest integer sum whose scaled value plus
// offset is not negative, for a positive scale. With offset -1.25 and scale 0.5 the quotient is
// 2.5 and the threshold 3: a sum of 2 gives -0.25, a sum of 3 gives 0.25.
void Dense::compute_threshold(const NdArray& new_offset_values, const NdArray& new_scale_values,
                              std::int64_t channel_output, const AIShapePtr& param_shape) {
    const Value use_threshold = get_attribute("use_threshold", Value(false));
    if (!use_threshold.truthy()) throw AssertionError(fmt::format("use_threshold is: {}", use_threshold.repr()));
    if (dense_params_flag(*this, "use_scale_offset")) throw AssertionError("use_threshold and use_scale_offset can't coexists");
    const bool bit16 = get_format("in_0")->is_quantized_integer(16);
    const bool scheme =
        is_dense() && (get_format("in_0")->is_quantized_integer(8) || bit16) && get_format("weights")->is_minus_plus_one();
    if (!scheme) throw AssertionError("Compute threshold is defined only for is8os1ws1 quant. scheme");
    // Longer arrays are accepted and only their first channel_output entries are read.
    ai_assert(channel_output >= 0 && new_offset_values.size() >= channel_output && new_scale_values.size() >= channel_output,
              fmt::format("{}: offsets and scales must cover {} channels", get_name(), channel_output));
    NdArray tmp = NdArray::zeros({channel_output}, bit16 ? DType::Float64 : DType::Float32);
    bool in_range = true;
    for (std::int64_t c = 0; c < channel_output; ++c) {
        // 16-bit codes: ceil(-bias / step) in double, a sum on it +1 as sign(0) gives (a float32
        // quotient can land on the wrong side of an integer among sums of up to 2^31).
        const double q = bit16 ? -new_offset_values.get(c) / new_scale_values.get(c)
                               : static_cast<double>(-static_cast<float>(new_offset_values.get(c)) /
                                                     static_cast<float>(new_scale_values.get(c)));
        tmp.set(c, q);
        // The rounded value is what gets stored, so that is what is tested. An infinite or NaN
        // quotient, as a zero scale produces, fails these comparisons too. The loop carries on
        // after a failure so that the message can show the values of all channels.
        in_range = in_range && std::ceil(q) >= -2147483648.0 && std::ceil(q) <= 2147483647.0;
    }
    if (!in_range) throw AssertionError(fmt::format("Threshold cannot be casted to int32, threhsold value: {}", np::array_str(tmp)));
    // Rounding up has to come before the cast, which would otherwise cut 2.5 down to 2 and let a
    // sum below the threshold pass.
    NdArray threshold = np::ceil(tmp).astype(DType::Int32);
    set_format("threshold", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
    get_weight_shapes(Implementation::DL).insert_or_assign("threshold", param_shape);
    ParamList params = get_params();
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(threshold)));
    // The threshold goes to the end of the list; after the caller has dropped the bias, that is
    // index 1, right behind the weights.
    params.push_back(rec);
    set_params(params);
    if (get_logger()) get_logger()->debug(fmt::format("threshold values: {}", np::array_str(threshold)));
}

}  // namespace corvane
