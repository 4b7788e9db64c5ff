/*
 * Fills the report entry of one operator, branching on the toolbox first and, for ONNX, on the
 * operator's name. A descriptor of any other toolbox is left as it came in.
 */
#include <string>

#include "irs/objects/layers/gemm/gemm.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "irs/helpers/shape_utils.hpp"

namespace corvane {

void Gemm::get_description(OperatorDescriptor& op_desc) {
    if (op_desc.toolbox() == DLFramework::ONNX) {
        op_desc.set_category("core layer");
        op_desc.set_description("General Matrix multiplication: Compute Y = alpha*A*B + beta*C");
        if (op_desc.name() == "MatMul") op_desc.add_notes("Only up to 3D matrix multiplication is supported");
        // The name tests only add to the shared ONNX text, so an operator named neither MatMul nor
        // QGemm gets no note here.
        if (op_desc.name() == "QGemm")
            op_desc.add_notes("com.microsoft; imported as the dequantisation of A, B and C, a Gemm and the "
                              "quantisation of Y; the scales of A and B must be constants");
    } else if (op_desc.toolbox() == DLFramework::TFLITE) {
        op_desc.set_category("core layer");
        op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
        op_desc.set_description("Fully Connected operation");
        op_desc.set_integer_schemes({"SSUA", "SSUA_CH", "UAUA", "UAUA_CH"});
        // The names are the keys of the shared map, so an entry added there is reported here too.
        op_desc.set_fused_activations(shape_utils::NL_MAP.keys());
        op_desc.add_notes("Only up to 3D matrix multiplication is supported");
    }
}

}  // namespace corvane
