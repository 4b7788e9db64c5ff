#include "passes/frontend/keras/keras_integer_paths.hpp"

#include <set>

namespace corvane {

bool keras_integer_mover(const KerasLayerNode& node) {
    static const std::set<std::string> movers = {"Flatten",    "Reshape",    "Permute",   "Dropout",
                                                 "Cropping1D", "Cropping2D", "Cropping3D"};
    if (movers.contains(node.class_name)) return true;
    if (node.class_name != "TFOpLambda" || !node.config.contains("function") ||
        !node.config["function"].is_string())
        return false;
    static const std::set<std::string> functions = {"__operators__.getitem", "reshape",
                                                    "transpose"};
    return functions.contains(node.config["function"].get<std::string>());
}

bool keras_integer_function(const KerasLayerNode& node) {
    if (node.class_name != "TFOpLambda" || !node.config.contains("function") ||
        !node.config["function"].is_string())
        return false;
    static const std::set<std::string> functions = {"__operators__.add", "math.add",
                                                    "math.subtract",     "math.multiply",
                                                    "math.maximum",      "math.minimum"};
    return functions.contains(node.config["function"].get<std::string>());
}

bool keras_integer_arithmetic_dtype(const std::string& dtype) {
    static const std::set<std::string> types = {"int8",  "int16",  "int32",
                                                "uint8", "uint16", "uint32"};
    return types.contains(dtype);
}

}  // namespace corvane
