// The record a layer is made from, and the shape and parameter lists it carries. Importers,
// import hooks and the factory build these without needing the layer class itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "irs/objects/ai_layer_type.hpp"
#include "irs/objects/ai_shape.hpp"
#include "core/value.hpp"

namespace corvane {

class AIFormat;
using AIFormatPtr = std::shared_ptr<const AIFormat>;
class AILayer;
using AILayerPtr = std::shared_ptr<AILayer>;

using AIFormatMap = OrderedMap<std::string, AIFormatPtr>;
// Shapes of one direction in one view: one per port, in port order; an entry may be unset.
using ShapeList = std::vector<AIShapePtr>;
// Weight shapes of one view: parameter name to shape.
using WeightShapes = OrderedMap<std::string, AIShapePtr>;
// A parameter record: at least "values" (usually an array handle).
using ParamList = std::vector<ValueMapPtr>;
// The C configuration entries that rendering builds.
using CConf = nlohmann::ordered_json;

// The shapes a layer holds: SHAPES[direction][view].
struct LayerShapes {
    ShapeList input_dl, input_c, output_dl, output_c;
    WeightShapes weight_dl, weight_c;
};

// A parameter as given to the constructor: a record (kept as it is) or a bare value, which
// becomes the record {"values": value}.
struct ParamEntry {
    ParamEntry(ValueMapPtr record) : record(std::move(record)) {}  // NOLINT
    ParamEntry(Value value) : value(std::move(value)) {}           // NOLINT
    ValueMapPtr record;
    Value value;
};

// The layer description record: the fields the factory and the importers fill.
struct AILayerDescription {
    std::string name;
    AILayerType layer_type = AILayerType::IDENTITY;
    std::optional<std::string> original_layer_type;
    std::vector<ParamEntry> params;
    std::optional<std::int64_t> original_id;
    ValueMapPtr attributes;  // none: a new empty map
    AIFormatMap formats;
    std::vector<std::string> corresponding_name;
    LayerShapes shapes;
    // The "wrapped_layer" attribute: only a TIME_DISTRIBUTED layer wraps another.
    AILayerPtr wrapped_layer;
    bool has_wrapped_layer_attribute = false;  // the attribute was given (possibly none)
};

}  // namespace corvane
