// The convolution as the source text of a QKeras QConv2D layer: only a same-padded convolution
// without a merged activation has one.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"

namespace corvane {

std::string Conv2D::get_qkeras_declaration() const {
    const auto& in = get_shapes(Direction::INPUT).at(0);
    const auto& out = get_shapes(Direction::OUTPUT).at(0);
    std::string text = "qkeras.QConv2D(\n";
    text += fmt::format("        filters={},\n", out->get_value(AIShapeMap::CH));
    text += fmt::format("        kernel_size={},\n", get_attribute("filter_size").repr());
    text += fmt::format("        kernel_quantizer={},\n", get_format("weights")->get_qkeras_declaration());
    const Value& use_bias = get_attribute("use_bias");
    if (use_bias.as_bool()) text += fmt::format("        bias_quantizer={},\n", get_format("bias")->get_qkeras_declaration());
    text += fmt::format("        strides={},\n", get_attribute("stride").repr());
    // Judged from the shapes: an output of the input's spatial sizes is a same padding.
    if (in->get_space_values() != out->get_space_values())
        throw NotImplementedError("Convolution only with same padding is supported");
    text += "        padding='same',\n";
    text += fmt::format("        use_bias={}\n", Value(use_bias.as_bool()).repr());
    const Value nl = get_attribute("nonlinearity", Value(""));
    if (!nl.is_none() && !(nl.is_string() && nl.as_string().empty()))
        throw NotImplementedError("Convolution with nonlinearity is not supported");
    return text + "    )";
}

}  // namespace corvane
