// The Keras custom objects of the activation layer: the Keras 3 operation classes that load as
// activations, the tool's own Custom<activation> layers under the names of the user's layers
// declared equivalent to a TensorFlow operation, and the TensorFlow operator layers it handles.
// Nothing is loaded or run: an object is the text naming the class a config may hold.
#include "irs/objects/layers/nonlinearity/nonlinearity_custom_objects.hpp"

#include "irs/objects/custom_layers_information.hpp"

namespace corvane {

// Each class is bound as text under its own name, so "Erf" becomes "keras.src.ops.math.Erf". The
// Keras 3 test here is the reverse of the one in nonlinearity_add_equivalence_to_custom_objects,
// so for one model at most one of the two hooks adds anything.
void nonlinearity_add_supported_keras_custom_objects(CustomLayersInformation* info, const std::string& /*h5_file*/,
                                                     bool is_keras_3, Context* /*context*/, Logger* /*logger*/) {
    if (!is_keras_3) return;
    // The second field is the Keras submodule that holds the class. A null there marks "relu6",
    // which is a function of the tool and not a Keras class. The same 28 names stand in
    // _get_keras_short_name and in the Keras 3 note of get_description, so a new row belongs in
    // both as well.
    static const std::vector<std::pair<const char*, const char*>> rows = {
        {"Absolute", "numpy"}, {"Arccos", "numpy"}, {"Arccosh", "numpy"}, {"Arcsin", "numpy"}, {"Arcsinh", "numpy"},
        {"Arctan", "numpy"},   {"Arctanh", "numpy"}, {"Ceil", "numpy"},   {"Cos", "numpy"},    {"Cosh", "numpy"},
        {"Erf", "math"},       {"Floor", "numpy"},  {"HardSilu", "nn"},  {"LeakyRelu", "nn"}, {"Log", "numpy"},
        {"LogicalNot", "numpy"}, {"Negative", "numpy"}, {"relu6", nullptr}, {"Relu", "nn"},  {"Relu6", "nn"},
        {"Round", "numpy"},    {"Rsqrt", "math"},   {"Selu", "nn"},      {"Sign", "numpy"},   {"Sin", "numpy"},
        {"Sqrt", "numpy"},     {"Tan", "numpy"},    {"Tanh", "numpy"}};
    // The prefix has to be a std::string before the first +, because module and key are plain char
    // pointers that cannot be joined with +.
    for (const auto& [key, module] : rows)
        info->add_keras_custom_object(key, Value(module ? std::string("keras.src.ops.") + module + "." + key
                                                        : std::string("non_linearity.relu6")));
}

void nonlinearity_add_equivalence_to_custom_objects(CustomLayersInformation* info, bool is_keras_3) {
    if (is_keras_3) return;
    // The class names carry meaning later: import_keras_nonlinearity cuts the six letters "Custom"
    // and lowers the rest to get the kind, so "CustomAbs" gives "abs". A new class name must
    // therefore be "Custom" followed by a kind's name.
    static const std::vector<std::pair<const char*, const char*>> rows = {
        {"tf.math.abs", "CustomAbs"},     {"tf.math.acos", "CustomAcos"},   {"tf.math.acosh", "CustomAcosh"},
        {"tf.math.asin", "CustomAsin"},   {"tf.math.asinh", "CustomAsinh"}, {"tf.math.atan", "CustomAtan"},
        {"tf.math.atanh", "CustomAtanh"}, {"tf.math.ceil", "CustomCeil"},   {"tf.clip_by_value", "CustomClip"},
        {"tf.math.cos", "CustomCos"},     {"tf.math.exp", "CustomExp"},     {"tf.math.log", "CustomLog"},
        {"tf.math.round", "CustomRound"}, {"tf.math.sign", "CustomSign"},   {"tf.math.sin", "CustomSin"},
        {"tf.math.sqrt", "CustomSqrt"},   {"tf.math.square", "CustomSquare"}, {"tf.math.tanh", "CustomTanh"},
        {"tf.math.reciprocal", "CustomReciprocal"}};
    // The key is the user's own layer name, not the TensorFlow operation, and several user layers
    // may share one class. An operation with no declared equivalent adds nothing.
    for (const auto& [op, cls] : rows)
        for (const auto& [name, _] : info->get_layer_equivalences(op)) info->add_keras_custom_object(name, Value(cls));
}

// This list is written out separately from the equivalence rows above, so an operation added to
// one does not appear in the other.
std::vector<std::string> nonlinearity_supported_tf_custom_layer() {
    return {"tf.math.abs",   "tf.math.acos", "tf.math.acosh", "tf.math.asin",  "tf.math.asinh",
            "tf.math.atan",  "tf.math.atanh", "tf.math.ceil", "tf.clip_by_value", "tf.math.cos",
            "tf.math.exp",   "tf.math.log",  "tf.reciprocal", "tf.math.round", "tf.math.sign",
            "tf.math.sin",   "tf.math.square", "tf.math.sqrt", "tf.math.tanh", "tf.math.negative"};
}

void eltwise_add_supported_keras_custom_objects(CustomLayersInformation* info, const std::string& /*h5_file*/, bool is_keras_3,
                                                Context* /*context*/, Logger* /*logger*/) {
    if (!is_keras_3) return;
    // These classes all take the numpy submodule, so names alone are enough. A class from another
    // submodule would need a module column like the activation table's.
    static const char* const names[] = {"Arctan2", "BitwiseLeftShift", "BitwiseRightShift", "Divide", "Equal",
                                        "FloorDivide", "Greater", "GreaterEqual", "Less", "LessEqual", "LogicalAnd",
                                        "LogicalOr", "LogicalXor", "Maximum", "Minimum", "Mod", "NotEqual"};
    for (const char* n : names) info->add_keras_custom_object(n, Value(std::string("keras.src.ops.numpy.") + n));
}

// A user layer "MyPow" declared equivalent to "tf.math.pow" is registered as "MyPow" with the text
// "CustomPow". Under Keras 3 nothing is bound.
void eltwise_add_equivalence_to_custom_objects(CustomLayersInformation* info, bool is_keras_3) {
    if (is_keras_3) return;
    static const std::vector<std::pair<const char*, const char*>> rows = {
        {"tf.math.floordiv", "CustomFloorDiv"}, {"tf.math.floormod", "CustomFloorMod"}, {"tf.math.pow", "CustomPow"}};
    for (const auto& [op, cls] : rows)
        for (const auto& [name, _] : info->get_layer_equivalences(op)) info->add_keras_custom_object(name, Value(cls));
}

// These are the same three operations as the keys of the equivalence rows above; keep both in
// step.
std::vector<std::string> eltwise_supported_tf_custom_layer() { return {"tf.math.floordiv", "tf.math.floormod", "tf.math.pow"}; }

}  // namespace corvane
