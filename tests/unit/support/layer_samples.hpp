// The smallest description a built layer class accepts: its mandatory attributes with a
// plain value, for tests that construct every class of the factory.
#pragma once

#include <memory>
#include <string>

#include "irs/objects/layer/ai_layer.hpp"

namespace corvane::testing_support {

inline AILayerDescription sample_description(std::string name, AILayerType type) {
    AILayerDescription d;
    d.name = std::move(name);
    d.layer_type = type;
    if (type == AILayerType::NON_LINEARITY) {
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("nonlinearity", "relu");
    }
    return d;
}

}  // namespace corvane::testing_support
