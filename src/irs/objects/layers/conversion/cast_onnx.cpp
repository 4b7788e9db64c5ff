// The ONNX import of Cast: one cast whose output format is the element type `to` names (a CastLike
// arrives as such a Cast).
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

std::vector<AILayerDescription> Cast::import_onnx_layer(const OnnxImportCall& call) {
    // The importer writes a CastLike as a Cast to its second input's element type before the walk.
    if (call.layer_type == "CastLike")
        throw NotImplementedError(fmt::format("CastLike node {}: the element type of its second input is not known at "
                                              "conversion",
                                              call.layer_name));
    const ValueMap& attr = onnx_node_attributes(call);
    const std::string what = fmt::format("Cast node {}", call.layer_name);
    if (!attr.contains("to") || !attr.at("to").is_int()) throw InvalidModelError(what + " has no element type 'to'");
    const auto to = static_cast<std::int32_t>(attr.at("to").as_int());
    AIFormatPtr out;
    // float16 tensors are carried as float32 (as float16 graph inputs are): the cast to float16
    // keeps float32 and rounds each value to the binary16 value the model's tensor would hold.
    const bool to_half = to == onnx::TensorProto::FLOAT16;
    // A cast to double keeps float32 too: double tensors are computed in single precision
    // everywhere else in the import, and the run-time library has no float64 kernel.
    if (to == onnx::TensorProto::FLOAT || to == onnx::TensorProto::DOUBLE || to_half) {
        out = AIFormat::get_default_float32();
    } else {
        DType dtype;
        try {
            dtype = onnx_elem_dtype(to, what);
        } catch (const Exception& e) {
            throw NotImplementedError(fmt::format("{}: a cast to the element type {} ({})", what, to, e.message()));
        }
        out = std::make_shared<AIFormat>(AIFormat::build_from_numpy(dtype));
    }
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::CAST;
    d.attributes = std::make_shared<ValueMap>();
    if (to_half) d.attributes->insert_or_assign(kToFloat16, Value(true));
    // ONNX Runtime's Cast is a C++ static_cast: a narrowing integer cast keeps the low bits.
    if (const auto in = call.formats.find("in_0"); in != call.formats.end() && in->second &&
                                                   narrows_integers(*in->second, *out))
        d.attributes->insert_or_assign(kWrapIntegers, Value(true));
    d.formats.insert_or_assign("out_0", std::move(out));
    return {std::move(d)};
}

std::pair<bool, std::optional<bool>> Cast::create_onnx_placeholder(Logger*, int, AILayerType, const AIShape* input_shape) {
    const bool batch_of_one = input_shape && input_shape->size() > 0 && input_shape->has_axis(AIShapeMap::BATCH) &&
                              input_shape->get_value(AIShapeMap::BATCH) == 1;
    return {true, !batch_of_one};
}

std::optional<AILayer::ValueArrays> Cast::compute_out_values(const ShapeList&,
                                                             const std::optional<ValueArrays>& input_values,
                                                             const ShapeList&) {
    ValueArrays none{nullptr};
    if (!input_values || input_values->empty() || !(*input_values)[0] || !has_format("out_0")) return none;
    const NdArray& x = *(*input_values)[0];
    const AIFormat& out = *get_format("out_0");
    if (out.is_quantized_integer(AIBitSizes::any())) return none;
    DType dtype;
    try {
        dtype = out.get_dtype();
    } catch (const Exception&) {
        return none;
    }
    const std::vector<double> v = x.to_doubles();
    std::vector<double> cast(v.size());
    const bool to_half = rounds_to_float16(*this);
    if (rounds_to_bfloat16(*this)) return none;  // rounded at run time
    const bool wraps = wraps_integers(*this) && has_format("in_0") && get_format("in_0")->is_non_quantized_integer();
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (out.is_float() && to_half) {
            cast[i] = static_cast<double>(half_to_float(double_to_half(v[i])));
        } else if (out.is_float()) {
            cast[i] = v[i];
        } else if (out.is_bool()) {
            cast[i] = v[i] != 0.0 ? 1.0 : 0.0;
        } else {
            const int bits = out.get_bit_size();
            const double lo = out.is_signed() ? -std::ldexp(1.0, bits - 1) : 0.0;
            const double hi = out.is_signed() ? std::ldexp(1.0, bits - 1) - 1.0 : std::ldexp(1.0, bits) - 1.0;
            double t = std::trunc(v[i]);
            // A wrapping cast keeps the low bits of an integer (the 2^n below it, in two's complement).
            if (wraps && t == v[i] && !(t >= lo && t <= hi) && std::abs(t) < std::ldexp(1.0, 53)) {
                const double m = std::ldexp(1.0, bits);
                t = std::fmod(t, m);
                if (t < 0) t += m;
                if (t > hi) t -= m;
            }
            if (!(t >= lo && t <= hi)) return none;  // no defined cast: left to run time
            cast[i] = t;
        }
    }
    return ValueArrays{std::make_shared<NdArray>(NdArray::from_doubles(cast, x.shape(), dtype))};
}

}  // namespace corvane
