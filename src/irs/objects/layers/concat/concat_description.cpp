/*
 * Fills in the documentation record of the concatenation for whichever framework's operator the
 * descriptor names, and gives the Keras name of the layer.
 */
#include <string>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/layers/concat/concat.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "irs/helpers/shape_utils.hpp"

namespace corvane {

void Concat::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("merge operator");
    op_desc.set_description("Performs concatenation of a list of inputs");
    op_desc.add_notes("concatenating on the batch dimension is not supported");
    if (op_desc.toolbox() == DLFramework::TFLITE)
        op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
    if (op_desc.name() == "CONCATENATION") {
        op_desc.set_fused_activations(shape_utils::NL_MAP.keys());
    }
    // Comes after the general text because its description and data types replace what was set
    // before; the batch dimension note stays for this operator too.
    if (op_desc.name() == "QLinearConcat") {
        op_desc.set_description("Concatenate a list of tensors into a single tensor");
        op_desc.set_input_data_types(std::vector<std::string>{"uint8", "int8"});
    }
}

// Concatenate gives "layers.Concatenate"; any other operator name throws, so the ONNX and TFLite
// names must not reach this.
std::string Concat::_get_keras_short_name(const OperatorDescriptor& op_desc) {
    if (op_desc.name() != "Concatenate")
        throw AssertionError(fmt::format("_get_keras_short_name to be set for {}", op_desc.name()));
    return "layers." + op_desc.name();
}

}  // namespace corvane
