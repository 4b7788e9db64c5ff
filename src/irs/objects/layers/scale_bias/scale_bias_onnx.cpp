// The ONNX import of BatchNormalization at inference: one ScaleBias on the channel axis (ONNX's
// axis 1). The node's scale, bias, mean and variance are constant inputs: the layer turns them
// into its scale and bias when it absorbs its constant inputs. The training form (training_mode
// 1, or the running statistics read as outputs) computes other values and is refused.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/layers/scale_bias/scale_bias.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

ValueMapPtr values_record(NdArray values) {
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(values))));
    return rec;
}

}  // namespace

std::vector<AILayerDescription> ScaleBias::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = onnx_node_attributes(call);
    const std::string what = fmt::format("BatchNormalization node {}", call.layer_name);
    if (onnx_int_attribute(call, "training_mode", 0) != 0)
        throw NotImplementedError(fmt::format("{}: training_mode {} (the training form updates its statistics); only the "
                                              "inference form is imported",
                                              what, onnx_int_attribute(call, "training_mode", 0)));
    // Operator sets before 9: "spatial" 0 keeps statistics per element, not per channel.
    if (onnx_int_attribute(call, "spatial", 1) != 1)
        throw NotImplementedError(fmt::format("{}: spatial 0 (statistics per element); only per-channel statistics are "
                                              "imported",
                                              what));
    if (attr.contains("is_test") && onnx_int_attribute(call, "is_test", 1) == 0)
        throw NotImplementedError(fmt::format("{}: is_test 0 (the training form); only the inference form is imported", what));
    for (std::size_t k = 1; k <= 4; ++k)
        if (onnx_input_name(call, k).empty())
            throw InvalidModelError(fmt::format("{} has no input {} (scale, B, mean and var are needed)", what, k));
    double epsilon = 1e-5;
    if (attr.contains("epsilon")) {
        const Value& e = attr.at("epsilon");
        if (!e.is_double() && !e.is_int()) throw InvalidModelError(fmt::format("{}: epsilon {} is no number", what, e.str()));
        epsilon = e.as_double();
    }
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::SCALE_BIAS;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("ir_axis", Value(std::string(ai_enum_name(AIShapeMap::CH))));
    d.attributes->insert_or_assign("use_scale", Value(true));
    d.attributes->insert_or_assign("use_bias", Value(true));
    d.attributes->insert_or_assign("epsilon", Value(epsilon));
    return {std::move(d)};
}

bool ScaleBias::is_onnx_channel_first(Logger*, AILayerType) { return true; }

bool ScaleBias::input_can_be_removed(const std::vector<int>& input_index) const {
    ai_assert(!input_index.empty(), "input_can_be_removed needs an input index");
    return input_index[0] != 0;
}

void ScaleBias::absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) {
    // Only the import's form waits for its statistics; a layer with parameters is complete.
    if (has_params() || !is_attribute("epsilon")) return;
    const ValueArrays none;
    const ValueArrays& v = input_values ? *input_values : none;
    if (v.size() != 5)
        throw InvalidModelError(fmt::format("BatchNormalization {} has {} inputs, 5 expected", get_name(), v.size()));
    static const char* const kNames[] = {"", "scale", "B", "mean", "var"};
    for (std::size_t k = 1; k < 5; ++k)
        if (!v[k]) throw NotImplementedError(fmt::format("BatchNormalization {}: its {} is not constant", get_name(), kNames[k]));
    const std::int64_t channels = v[1]->size();
    for (std::size_t k = 1; k < 5; ++k)
        if (v[k]->ndim() != 1 || v[k]->size() != channels)
            throw InvalidModelError(fmt::format("BatchNormalization {}: {} holds {} values of shape {}, {} expected "
                                                "(one per channel)",
                                                get_name(), kNames[k], v[k]->size(), shape_str(v[k]->shape()), channels));
    if (!input_shapes.empty() && input_shapes[0] && input_shapes[0]->has_axis(AIShapeMap::CH) &&
        input_shapes[0]->get_value(AIShapeMap::CH) != channels)
        throw InvalidModelError(fmt::format("BatchNormalization {}: {} statistics for the {} channels of its input {}",
                                            get_name(), channels, input_shapes[0]->get_value(AIShapeMap::CH),
                                            input_shapes[0]->str()));
    // In float32, as the inference kernels compute it: s = scale / sqrt(var + epsilon),
    // b = B - mean * s.
    const auto epsilon = static_cast<float>(get_attribute("epsilon").as_double());
    const std::vector<double> gamma = v[1]->to_doubles(), beta = v[2]->to_doubles(), mean = v[3]->to_doubles(),
                              var = v[4]->to_doubles();
    NdArray s(DType::Float32, {channels});
    NdArray b(DType::Float32, {channels});
    for (std::int64_t c = 0; c < channels; ++c) {
        const auto i = static_cast<std::size_t>(c);
        const float sc = static_cast<float>(gamma[i]) / std::sqrt(static_cast<float>(var[i]) + epsilon);
        s.set(c, sc);
        b.set(c, static_cast<float>(beta[i]) - static_cast<float>(mean[i]) * sc);
    }
    get_weight_shapes(Implementation::DL)
        .insert_or_assign("scale", std::make_shared<AIShape>(ShapeValues{channels}, ShapeMap{AIShapeMap::CH}));
    get_weight_shapes(Implementation::DL)
        .insert_or_assign("bias", std::make_shared<AIShape>(ShapeValues{channels}, ShapeMap{AIShapeMap::CH}));
    set_format("scale", AIFormat::get_default_float32());
    set_format("bias", AIFormat::get_default_float32());
    set_params(ParamList{values_record(std::move(s)), values_record(std::move(b))});
}

}  // namespace corvane
