/*
 * Fills in an operator's documentation record and maps a layer name to its Python path. Both
 * methods work from the descriptor's name, and the first also reads its toolbox: Keras names
 * beginning with "Q" are settled in an early return, while other names run through separate tests,
 * so one operator can collect settings from several of them.
 */
#include <string>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/layers/dense/dense.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "irs/helpers/shape_utils.hpp"

namespace corvane {

void Dense::get_description(OperatorDescriptor& op_desc) {
    const std::string& name = op_desc.name();
    const bool keras = op_desc.toolbox() == DLFramework::KERAS;
    op_desc.set_category("core layer");
    if (keras && name.starts_with("Q")) {
        // "QuantDense" matches both prefixes, so the longer one has to decide here; "QDense" falls
        // to the second text.
        op_desc.add_notes(name.starts_with("Quant") ? "Custom Keras layer from **LARQ** framework"
                                                    : "Custom Keras layer from **QKeras** framework");
        op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "binary"});
        op_desc.add_external_ref("X_MARLO_AI_DQNN");
        op_desc.add_notes("Only 2D input shape is supported: `[batch_size, input_dim]`. A rank greater than 2 is not "
                          "supported, `Flatten` layer before the QuantDense/QDense operator should be added");
        return;
    }
    if (name == "Dense") {
        op_desc.set_description("Fully Connected operation");
        op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
        op_desc.set_fused_activations(shape_utils::NL_MAP.keys());
    }
    if (keras) {
        op_desc.add_notes("for the floating point model, weights and/or bias can be compressed during the code generation");
        op_desc.set_integer_schemes({"SSSA", "SSSA_CH", "SSUA", "SSUA_CH", "UAUA", "UAUA_CH"});
    }
    // This name also begins with "Q", so it gets here only when the toolbox is not Keras.
    if (name == "QLinearMatMul") {
        op_desc.set_description("Matrix product consuming two quantized input tensors");
        op_desc.set_input_data_types(std::vector<std::string>{"int8", "uint8"});
    }
}

std::string Dense::_get_keras_short_name(const OperatorDescriptor& op_desc) {
    const std::string& name = op_desc.name();
    // "Dense" gives "layers.Dense" and "QDense" gives "qkeras.QDense"; a name outside these three,
    // such as "QLinearMatMul", throws.
    if (name == "Dense") return "layers." + name;
    if (name == "QDense") return "qkeras." + name;
    if (name == "QuantDense") return "larq.layers." + name;
    throw AssertionError(fmt::format("_get_keras_short_name to be set for {}", name));
}

}  // namespace corvane
