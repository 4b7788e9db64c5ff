// The Keras import of the merge layers and of the Keras 3 element-wise operation classes.
#include <fmt/format.h>

#include <map>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"

namespace corvane {

// Turns one Keras layer into one description by looking its class name up in the table. The output
// shape and the operands are not set here. A class without a row throws, and that includes Masking
// and the attention classes that the class record lists.
std::vector<AILayerDescription> import_keras_eltwise(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    // boolean marks the operations whose output is a truth value; it alone decides whether an
    // output format is set below.
    struct Row {
        const char* operation;
        bool boolean;
    };
    // Several classes may share an operation: FloorDivide and CustomFloorDiv both give floor_div,
    // Mod and CustomFloorMod both give floor_mod. The match is exact and case-sensitive.
    static const std::map<std::string, Row> rows = {
        {"Add", {"add", false}},
        {"Arctan2", {"atan2", false}},
        {"Average", {"avg", false}},
        {"BitwiseLeftShift", {"bitshift_left", false}},
        {"BitwiseRightShift", {"bitshift_right", false}},
        {"Divide", {"div", false}},
        {"Equal", {"equal", true}},
        {"FloorDivide", {"floor_div", false}},
        {"Greater", {"greater", true}},
        {"GreaterEqual", {"greaterorequal", true}},
        {"Less", {"less", true}},
        {"LessEqual", {"lessorequal", true}},
        {"LogicalAnd", {"and", true}},
        {"LogicalOr", {"or", true}},
        {"LogicalXor", {"xor", true}},
        {"Maximum", {"max", false}},
        {"Minimum", {"min", false}},
        {"Mod", {"floor_mod", false}},
        {"Multiply", {"mul", false}},
        {"NotEqual", {"not_equal", true}},
        {"Subtract", {"sub", false}},
        {"CustomFloorDiv", {"floor_div", false}},
        {"CustomFloorMod", {"floor_mod", false}},
        {"CustomPow", {"pow", false}},
    };
    const auto it = rows.find(layer.class_name());
    if (it == rows.end()) throw AssertionError(fmt::format("Unexpected raw layer type {}", layer.class_name()));
    AILayerDescription d;
    d.name = layer.name();
    d.layer_type = AILayerType::ELTWISE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("operation", Value(it->second.operation));
    // Comparisons and logical operations get an 8-bit BOOL output whatever their inputs are. For
    // the other rows out_0 stays unset in this description.
    if (it->second.boolean) d.formats.insert_or_assign("out_0", std::make_shared<AIFormat>(AIFormatType::BOOL, 8));
    return {std::move(d)};
}

}  // namespace corvane
