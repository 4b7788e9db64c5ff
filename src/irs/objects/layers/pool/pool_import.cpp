// The TFLite import of the pooling operators.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/layers/bases/nonlinear_layer.hpp"
#include "irs/objects/layers/pool/pool.hpp"
#include "irs/objects/layers/bases/window_checks.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "formats/tflite/tflite_options.hpp"

namespace corvane {

namespace {

// A tensor's first scale and zero point (0 and 0 when it has none).
std::pair<float, std::int64_t> first_quantization(const tflite::Tensor& t) {
    const auto* q = t.quantization();
    const float scale = q && q->scale() && q->scale()->size() > 0 ? q->scale()->Get(0) : 0.0f;
    const std::int64_t zero = q && q->zero_point() && q->zero_point()->size() > 0 ? q->zero_point()->Get(0) : 0;
    return {scale, zero};
}

// The framework's int8 and int16 pools write their input's codes' quantisation: its kernels refuse
// an output scale more than 1e-6 away (the difference taken in float, as TFLite Micro takes it) or
// another zero point. Such a model means nothing any runtime computes (requantised, or the codes
// kept?), so it is refused rather than guessed. True when the two scales differ within that bound:
// the framework copies the codes, which the pool must then do whatever the output's scale.
bool check_one_quantisation(const TfliteModel& model, const tflite::Operator& op, const tflite::Tensor& in,
                            const std::string& type, const std::string& name) {
    const bool u8 = in.type() == tflite::TensorType::UINT8;
    if (in.type() != tflite::TensorType::INT8 && in.type() != tflite::TensorType::INT16 && !u8) return false;
    const auto outputs = extract_tensors(model, op.outputs());
    if (outputs.empty() || !outputs[0]) return false;
    const auto [si, zi] = first_quantization(in);
    const auto [so, zo] = first_quantization(*outputs[0]);
    // TFLite's uint8 pools (TFLite Micro has none) only assert one quantisation in debug builds:
    // released, they write the input's codes whatever the output's scale and zero point.
    if (u8) return si > 0.0f && so > 0.0f && (si != so || zi != zo);
    const char* bits = in.type() == tflite::TensorType::INT8 ? "int8" : "int16";
    // No converter writes one; the two interfaces' kernels took the largest value against the
    // largest code, and the 16-bit lite table has no such kernel.
    if (si < 0.0f)
        throw NotImplementedError(fmt::format(
            "{} {}: an {} pool of negative scale {} (TFLite Micro takes the largest code, which on a negative "
            "scale is the smallest value)",
            type, name, bits, si));
    if (static_cast<double>(std::abs(si - so)) <= 1.0e-6 && zi == zo) return si != so;
    throw NotImplementedError(fmt::format(
        "{} {}: an {} pool from scale {} zero point {} to scale {} zero point {} (TFLite's integer pools keep "
        "the input's quantisation, and TFLite Micro refuses the operator)",
        type, name, bits, si, zi, so, zo));
}

}  // namespace

std::vector<TfliteImportedLayer> Pool::import_tflite_layer(const TfliteImportCall& call) {
    const std::string type = call.layer_type();
    std::string function;
    if (type == "AVERAGE_POOL_2D")
        function = "avg";
    else if (type == "MAX_POOL_2D")
        function = "max";
    else
        throw AssertionError("unexpected raw layer type");
    const auto& options = get_options<tflite::Pool2DOptions>(call.raw_layer);
    const Sizes size{options.filter_height(), options.filter_width()};
    const Sizes stride{options.stride_h(), options.stride_w()};
    const std::string layer_name =
        call.raw_layer.outputs() && call.raw_layer.outputs()->size() > 0 && call.raw_layer.outputs()->Get(0) >= 0
            ? call.model.tensor_name(call.model.tensor(call.raw_layer.outputs()->Get(0)))
            : type;
    window_checks::check_positive(layer_name, "kernel size", size);
    const auto inputs = extract_tensors(call.model, call.raw_layer.inputs());
    if (inputs.empty() || !inputs[0]) throw InvalidModelError(fmt::format("The {} operator has no data input", type));
    const bool keeps_codes = check_one_quantisation(call.model, call.raw_layer, *inputs[0], type, layer_name);
    const auto values = extract_shape(*inputs[0]);
    if (!values) throw InvalidModelError(fmt::format("The input of the {} operator has no shape", type));
    const AIShape in_shape(*values, true);
    std::vector<std::optional<std::int64_t>> space;
    for (auto v : in_shape.get_space_values()) space.emplace_back(v);
    Value pad = get_padding(call.logger, call.tflite_helper.get_padding(options), size, stride, space);
    // A stride below one was refused just above, with the text the padding gives.
    window_checks::check_positive(layer_name, "stride", stride);

    AILayerDescription d;
    d.layer_type = AILayerType::POOL;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("pool_size", Value(size));
    d.attributes->insert_or_assign("pool_stride", Value(stride));
    d.attributes->insert_or_assign("pool_pad", std::move(pad));
    d.attributes->insert_or_assign("ceil_mode", "floor");
    d.attributes->insert_or_assign("pool_function", function);
    if (keeps_codes) d.attributes->insert_or_assign("pool_keeps_codes", Value(true));
    std::vector<TfliteImportedLayer> layers;
    layers.emplace_back(std::move(d), LayerParamRecords{});
    for (auto& f : NonLinearLayer::import_tflite_fused_nl_layer(call.tflite_helper, call.raw_layer, options))
        layers.push_back(std::move(f));
    // The operator's output formats go to the layer that gives the operator's output. A pool that
    // copies its codes writes them under that quantisation too: a fused activation then clamps
    // them there, as the framework's does, instead of requantising from the input's.
    for (const auto& [k, fmt] : call.out_fmts) {
        layers.back().first.formats.insert_or_assign(k, fmt);
        if (keeps_codes) layers.front().first.formats.insert_or_assign(k, fmt);
    }
    return layers;
}

}  // namespace corvane
