// Keras import of Flatten and Reshape: one Reshape to the batch and the target sizes.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/keras/keras_wrapper_plan.hpp"
#include "formats/keras/keras_layer_view.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"

namespace corvane {

// Turns a Keras Flatten or Reshape into the description of one layer. The target starts with the
// input's batch, each class appends its own sizes, and resolve_reshape_target then settles a -1
// and checks the total against the input's element count.
std::vector<AILayerDescription> Reshape::import_keras_layer(const KerasImportCall& call) {
    const KerasLayerView layer(call.raw_layer);
    const auto in = layer.input_shape(0);
    if (!in || in->empty()) layer.fail("the shape of its input is not known");
    std::int64_t count = 1;
    for (auto v : *in) count *= v;
    std::vector<std::int64_t> target{in->front()};
    // Tested before the plain Flatten, which has the same class name and would merge the steps:
    // (2, 5, 3, 4) gives {2, 5, -1}, resolved to (2, 5, 12).
    if (layer.class_name() == "Flatten" && layer.has(keras_keeps_steps_key)) {
        // Wrapped in a TimeDistributed: each step's plane flattened, the steps kept.
        if (in->size() < 3) layer.fail("a TimeDistributed Flatten needs (batch, steps, ...) input");
        target.push_back((*in)[1]);
        target.push_back(-1);
    } else if (layer.class_name() == "Flatten") {
        // (2, 3, 4) gives 24 / 2 = 12. A batch of 0 must not reach the division; its 0 is refused
        // by resolve_reshape_target.
        target.push_back(in->front() == 0 ? 0 : count / in->front());
    } else if (layer.class_name() == "Reshape") {
        const Value& t = layer.at("target_shape");
        if (!t.is_list()) layer.fail("'target_shape' is not a list of sizes");
        // These sizes exclude the batch, already in front: (2, 6, 4) with (3, -1) becomes {2, 3,
        // -1}, then (2, 3, 8).
        for (const Value& v : t.as_list()) {
            if (!v.is_int()) layer.fail(fmt::format("'target_shape' holds {}, not a size", v.repr()));
            target.push_back(v.as_int());
        }
    } else {
        throw AssertionError("Unexpected raw layer type: " + layer.class_name());
    }
    target = resolve_reshape_target(std::move(target), count,
                                    fmt::format("Keras layer '{}' ({})", layer.name(), layer.class_name()));
    AILayerDescription d;
    d.layer_type = AILayerType::RESHAPE;
    ValueList shape;
    for (auto v : target) shape.emplace_back(v);
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("shape", Value(std::move(shape)));
    // Built from the same resolved sizes as the attribute, so both agree.
    d.shapes.output_dl = {std::make_shared<AIShape>(target, AIShape::build_shape_map(true, true, target.size()))};
    return {std::move(d)};
}

}  // namespace corvane
