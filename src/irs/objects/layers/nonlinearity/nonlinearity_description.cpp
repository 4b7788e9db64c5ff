/*
 * Fills in the supported-operators report entry of one activation operator, working only from the
 * name and toolbox the descriptor already carries. Category and description are set first for
 * every operator, then QKeras layers are completed and leave early. The others pass through a
 * series of independent name checks, so one operator can collect several notes. Keras "Custom"
 * layers also get a short name, through which the file's lookup table finds the TensorFlow
 * operation to mention.
 */
#include <algorithm>
#include <initializer_list>
#include <string>

#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/text.hpp"
#include "irs/helpers/shape_utils.hpp"

namespace corvane {

namespace {

// The TensorFlow operation a Keras custom activation layer stands for.
const char* related_tf_operator(const std::string& short_name) {
    // Keys are the class names without their "Custom" prefix. "Clip" has no row because the caller
    // handles CustomClip before it looks here.
    static const std::pair<const char*, const char*> table[] = {
        {"Abs", "tf.math.abs"},     {"Acos", "tf.math.acos"},   {"Acosh", "tf.math.acosh"},
        {"Asin", "tf.math.asin"},   {"Asinh", "tf.math.asinh"}, {"Atan", "tf.math.atan"},
        {"Atanh", "tf.math.atanh"}, {"Ceil", "tf.math.ceil"},   {"Cos", "tf.math.cos"},
        {"Exp", "tf.math.exp"},     {"Log", "tf.math.log"},     {"Reciprocal", "tf.reciprocal"},
        {"Round", "tf.math.round"}, {"Sign", "tf.math.sign"},   {"Sin", "tf.math.sin"},
        {"Sqrt", "tf.math.sqrt"},   {"Square", "tf.math.square"}, {"Tanh", "tf.math.tanh"}};
    for (const auto& [name, op] : table)
        if (short_name == name) return op;
    // Null tells the caller to leave out the related-operator note.
    return nullptr;
}

}  // namespace

void NonLinearity::get_description(OperatorDescriptor& op_desc) {
    const std::string& name = op_desc.name();
    const bool keras = op_desc.toolbox() == DLFramework::KERAS;
    op_desc.set_category("activation layer");
    op_desc.set_description("Applies an activation function to the input tensor");
    // This must return before the type choice further down, which would replace the three input
    // types with "float32" for a name such as "QActivation". The toolbox test keeps names starting
    // with Q in other toolboxes on the general path.
    if (keras && name.starts_with("Q")) {
        op_desc.add_notes("Custom Keras layer from **QKeras** framework");
        op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "binary"});
        op_desc.set_output_data_types("binary");
        op_desc.add_external_ref("X_MARLO_AI_DQNN");
        return;
    }
    if (name == "Activation") {
        if (keras) op_desc.add_notes("softmax is always conserved in float32, converters are added if necessary");
        // The list is taken from the map's keys, so an activation added to NL_MAP shows up in the
        // report without a change here.
        op_desc.set_fused_activations(shape_utils::NL_MAP.keys());
    }
    if (one_of(name, {"Softmax", "SOFTMAX", "LogSoftmax", "LOG_SOFTMAX", "HardSigmoid", "Hardmax"}))
        op_desc.add_notes("It is supported only for 1D tensor and only on the channel dimension");
    // Spelling decides the types: Keras "LeakyReLU" is listed with the integer types, while the
    // Keras 3 operation "LeakyRelu" falls to float32 alone.
    if (one_of(name, {"Activation", "PReLU", "ELU", "ReLU", "ThresholdedReLU", "LeakyReLU", "LEAKY_RELU", "PRELU", "RELU",
                      "RELU6", "RELU_N1_TO_1", "RELU_0_TO_1"}))
        op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
    else
        op_desc.set_input_data_types("float32");
    // With alpha 2 and x = -2 this gives 2 * Elu(-1) = 2 * (0.368 - 1), about -1.264.
    if (name == "Celu") op_desc.add_notes("imported as alpha * Elu(x / alpha)");
    if (name == "PReLU") op_desc.add_notes("shared axes in PReLU supported only for the leading dimensions");
    // "PRelu" and the "PReLU" tested just before differ only in case, and the comparison is
    // case-sensitive, so each name gets its own note.
    if (name == "PRelu")
        op_desc.add_notes("Only 1 input is allowed for PRelu; the slope should be constant and placed into the initializers");
    if (keras && name.starts_with("Custom")) {
        op_desc.set_custom();
        op_desc.set_specific_only();
        // The prefix test guarantees at least six characters, so substr cannot throw. "CustomAbs"
        // gives "Abs", the form the lookup table expects.
        const std::string short_name = name.substr(6);
        op_desc.set_short_name(short_name);
        if (name == "CustomClip")
            op_desc.add_notes("related TF operator: tf.clip_by_value");
        else if (const char* op = related_tf_operator(short_name))
            op_desc.add_notes(std::string("related TF operator: ") + op);
    }
    if (one_of(name, {"Softmax", "Hardmax", "LogSoftmax"}))
        op_desc.add_notes("The value 1 is supported as the default value of the axis attribute, not the value -1");
    // The toolbox test matters because names such as "Ceil" and "Selu" are also ONNX operators,
    // which must not get a Keras note.
    if (keras && one_of(name, {"Absolute", "Arccos", "Arccosh", "Arcsin", "Arcsinh", "Arctan", "Arctanh", "Ceil", "Cos",
                               "Cosh", "Erf", "Floor", "HardSilu", "LeakyRelu", "Log", "LogicalNot", "Negative", "relu6",
                               "Relu", "Relu6", "Round", "Rsqrt", "Selu", "Sign", "Sin", "Sqrt", "Tan", "Tanh"}))
        op_desc.add_notes("Supported only in Keras 3 models");
}

}  // namespace corvane
