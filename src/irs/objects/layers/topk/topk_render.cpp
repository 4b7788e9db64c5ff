// The C side of TopK: the formats the kernel runs on, its name and its parameters.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/topk/topk.hpp"
#include "irs/objects/relabelled_batch.hpp"

namespace corvane {

namespace {

bool is_byte_integer(const AIFormat& f) {
    return (f.get_format_type() == AIFormatType::SIGNED || f.get_format_type() == AIFormatType::UNSIGNED) &&
           f.get_bit_size() == 8;
}

}  // namespace

void TopK::check_c_implementation(const OptimizationObjective*, Context*) {
    // Copies: setting formats below may move the map's entries.
    const AIFormatPtr in = get_format("in_0");
    const AIFormatPtr out = get_format("out_0");
    for (const std::string& name : get_param_names()) set_format("c_" + name, get_format(name));
    if (is_byte_integer(*in) && is_byte_integer(*out) && in->get_format_type() == out->get_format_type()) {
        // The framework compares and copies the codes (whatever quantisation the output
        // declares): float conversions around a float kernel would requantise them.
        set_format("c_in_0", in);
        set_format("c_out_0", out);
    } else {
        set_format("c_in_0", AIFormat::get_default_float32());
        set_format("c_out_0", AIFormat::get_default_float32());
    }
    set_format("c_out_1", get_format("out_1"));
    // Along a model batch above one held as an outer axis alone in n: the kernel's n axis.
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    if (!ins.empty() && ins[0] && is_attribute("c_axis")) {
        const AIShapeMap axis = value_axis(get_attribute("c_axis"));
        // k samples along the batch stay a batch of k held in n, as the kernel writes them.
        const AIShapeMap kernel = kernel_axis_for(*ins[0], axis, fmt::format("TopK {}", get_name()));
        set_attribute("c_axis", axis_value(kernel));
    }
    _set_c_activation_shapes();
    WeightShapes& c = get_weight_shapes(Implementation::C);
    for (const auto& [name, shape] : get_weight_shapes(Implementation::DL))
        if (shape) c.insert_or_assign(name, std::make_shared<AIShape>(*shape));
}

std::vector<std::string> TopK::get_c_functions() const {
    const AIFormatType t = get_format("c_out_0")->get_format_type();
    if (t == AIFormatType::FLOAT || t == AIFormatType::SIGNED || t == AIFormatType::UNSIGNED)
        return {"topK", "forward_topK", "topK", ""};
    throw AssertionError(fmt::format("Unsupported operands type: {}", ai_enum_name(t)));
}

std::pair<std::vector<std::string>, std::vector<CConf>> TopK::render_layer_params(const CConf&) {
    const int axis = to_c(value_axis(get_attribute("c_axis")));
    const std::int64_t largest = get_attribute("largest").truthy() ? 1 : 0;
    return {_render_scalar({"axis", "largest"}, {std::to_string(axis), std::to_string(largest)}), {}};
}

}  // namespace corvane
