// The least description each built layer class accepts, for tests that build every class of the
// factory: a class with mandatory attributes refuses an empty description, rightly.
#pragma once

#include <memory>
#include <string>

#include "irs/objects/layer/ai_layer.hpp"

namespace corvane::testing_support {

inline void fill_required_attributes(AILayerDescription& d, const std::string& class_name) {
    if (!d.attributes) d.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *d.attributes;
    if (class_name == "Conv2D") {
        a.insert_or_assign("filter_size", Value(std::vector<std::int64_t>{3, 3}));
        a.insert_or_assign("stride", Value(std::vector<std::int64_t>{1, 1}));
        a.insert_or_assign("use_bias", Value(false));
        a.insert_or_assign("pad_strategy", Value("valid"));
        d.shapes.weight_dl.insert_or_assign(
            "weights", std::make_shared<AIShape>(ShapeValues{4, 3, 3, 4},
                                                 ShapeMap{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN}));
    }
}

}  // namespace corvane::testing_support
