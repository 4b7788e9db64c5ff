// The models the generate tests take through both interfaces: the shared CNN and MLP models with
// reference data, the glow operator models that must give their recorded outputs, and one-operator
// float models (written with flatc) for operators no shared model holds, each with its numpy
// formula over the inputs a (and b).
#pragma once

#include <set>
#include <string>
#include <vector>

namespace operator_models {

// Below tflite/ of the shared models.
inline const std::vector<std::string> kReferenceModels = {
    "tflite-micro/hello_world_int8.tflite", "tflite-micro/hello_world_float.tflite",
    "tflite-micro/network_tester/network_model.tflite", "tflite-micro/micro_speech_quantized.tflite",
    "tflite-micro/magic_wand.tflite", "tinymaix/cifar10_q.tflite", "tinymaix/cifar10_f.tflite",
    "tinymaix/mnist_resnet_q.tflite", "tinymaix/mnist_resnet_f.tflite", "tinymaix/mnist_valid_q.tflite",
    "tinymaix/mnist_valid_f.tflite", "tinymaix/mnist_dw_q.tflite", "tinymaix/mnist_dw_f.tflite",
    "tinymaix/mnist_rect_q.tflite", "tinymaix/mnist_arduino_q.tflite", "tinymaix/vww96_q.tflite",
    "tinymaix/vww96_f.tflite", "tflite-micro/trained_lstm.tflite", "tflite-micro/trained_lstm_int8.tflite"};

// Names are matched whole and by case, so "hardSwish" and "batchToSpaceNd" must keep their mixed
// spelling next to "space_to_depth"; a lookup for "hard_swish" finds nothing. Being a set, it
// drops a name entered twice without an error and iterates in byte order, not in the order
// written. The entries are already kept in that order, where a digit sorts before an underscore:
// "relu6" comes before "relu_n1to1", and "spaceToBatchNd" before "space_to_depth". Put a new name
// in its sorted place so that duplicates stay easy to see.
inline const std::set<std::string> kGlowPassing = {"abs",
                                                   "add",
                                                   "add_broadcast",
                                                   "avgpool2d_same",
                                                   "avgpool2d_valid",
                                                   "batchToSpaceNd",
                                                   "cast_f32_to_int32",
                                                   "ceil",
                                                   "concat",
                                                   "concat_neg_axis",
                                                   "conv2d_relu",
                                                   "conv2d_same",
                                                   "conv2d_valid",
                                                   "cos",
                                                   "depth_to_space",
                                                   "depthwise_conv2d_c1_m1",
                                                   "depthwise_conv2d_c1_m2",
                                                   "depthwise_conv2d_c2_m1",
                                                   "depthwise_conv2d_c2_m2",
                                                   "div",
                                                   "div_broadcast",
                                                   "equal",
                                                   "exp",
                                                   "floor",
                                                   "fully_connected",
                                                   "gather_axis0",
                                                   "gather_axis1",
                                                   "gather_nd",
                                                   "greater",
                                                   "greater_equal",
                                                   "hardSwish",
                                                   "leaky_relu",
                                                   "less",
                                                   "less_equal",
                                                   "log",
                                                   "log_softmax",
                                                   "logical_and",
                                                   "logical_not",
                                                   "logical_or",
                                                   "max",
                                                   "max_broadcast",
                                                   "maxpool2d_same",
                                                   "maxpool2d_valid",
                                                   "mean_keep_dims",
                                                   "mean_multiple_axis_keep_dims",
                                                   "mean_multiple_axis_no_keep_dims",
                                                   "mean_no_keep_dims",
                                                   "min",
                                                   "min_broadcast",
                                                   "mul",
                                                   "mul_broadcast",
                                                   "neg",
                                                   "not_equal",
                                                   "pack",
                                                   "pad",
                                                   "pow",
                                                   "prelu",
                                                   "relu",
                                                   "relu6",
                                                   "relu_n1to1",
                                                   "reshape",
                                                   "reshape_neg_shape",
                                                   "resize_bilinear",
                                                   "resize_nearest",
                                                   "round",
                                                   "rsqrt",
                                                   "select",
                                                   "sigmoid",
                                                   "sin",
                                                   "slice",
                                                   "slice_neg_size",
                                                   "softmax",
                                                   "spaceToBatchNd",
                                                   "space_to_depth",
                                                   "split",
                                                   "sqrt",
                                                   "square",
                                                   "strided_slice_test0",
                                                   "strided_slice_test1",
                                                   "strided_slice_test2",
                                                   "strided_slice_test3",
                                                   "strided_slice_test4",
                                                   "strided_slice_test5",
                                                   "strided_slice_test6",
                                                   "sub",
                                                   "sub_broadcast",
                                                   "tanh",
                                                   "tile",
                                                   "transpose",
                                                   "unpack"};

// One row of the table below, filled by position with a braced list. Four of the five members are
// plain C strings, so two of them swapped in a row still compile, and reordering the members here
// silently changes the meaning of each row. The pointers refer to string literals, which live for
// the whole program: a row can be copied freely and nothing has to be freed.
struct OneOperator {
    // Tells the rows apart, which `code` cannot do: "gelu" and "gelu_tanh" share the operator
    // GELU. Keep it unique when adding a second variant of an operator.
    const char* name;
    // The operator's name as the TFLite schema's BuiltinOperator enum spells it, in capitals with
    // underscores. flatc resolves such names against the schema, so a misspelt one is no compile
    // error here.
    const char* code;
    // Has to agree with the formula: 1 when `numpy` reads a alone, 2 when it also reads b.
    int inputs;
    // A fragment, not a whole JSON object: two members with a comma between them but no enclosing
    // braces and no comma before or after. Text that splices it in must supply the separating
    // comma, and only when the fragment is not empty.
    const char* options;  // builtin_options_type and builtin_options, or empty
    // A Python expression, not a statement, which needs np and, for the two GELU rows, math in
    // scope. It works element by element on whole arrays.
    const char* numpy;    // of a (and b), float32 arrays
};

// Operand order matters in the two-input rows except squared_difference: atan2 takes a as y and b
// as x, so a = 1, b = 0 gives pi/2. Floor division rounds towards minus infinity and the modulo
// takes the divisor's sign: a = -7, b = 2 gives -4 and 1, where C's truncation would give -3 and
// -1. The GELU rows differ only in the approximate flag and the matching formula; at a = 1 they
// give about 0.84134 and 0.84119, so a tight tolerance tells them apart. math.erf takes one scalar
// at a time, hence np.vectorize, and that row's result is float64.
inline const std::vector<OneOperator> kOneOperators = {
    {"elu", "ELU", 1, "", "np.where(a < 0, np.expm1(a), a)"},
    {"gelu", "GELU", 1,
     R"("builtin_options_type": "GeluOptions", "builtin_options": {"approximate": false})",
     "0.5 * a * (1 + np.vectorize(math.erf)(a.astype(np.float64) / math.sqrt(2)))"},
    {"gelu_tanh", "GELU", 1,
     R"("builtin_options_type": "GeluOptions", "builtin_options": {"approximate": true})",
     "0.5 * a * (1 + np.tanh(math.sqrt(2 / math.pi) * (a + 0.044715 * a ** 3)))"},
    {"sign", "SIGN", 1, "", "np.sign(a)"},
    {"squared_difference", "SQUARED_DIFFERENCE", 2, "", "np.square(a - b)"},
    {"atan2", "ATAN2", 2, "", "np.arctan2(a, b)"},
    {"floor_div", "FLOOR_DIV", 2, "", "np.floor_divide(a, b)"},
    {"floor_mod", "FLOOR_MOD", 2, "", "np.mod(a, b)"},
    {"relu_0_to_1", "RELU_0_TO_1", 1, "", "np.clip(a, 0, 1)"},
};

}  // namespace operator_models
