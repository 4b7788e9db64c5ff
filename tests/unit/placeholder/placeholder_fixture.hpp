// Placeholders for the placeholder tests: a constant layer made through the factory from its
// values and model shape, and the shapes and values it is made of.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/placeholder/placeholder.hpp"
#include "utilities/nd_array.hpp"

namespace corvane::placeholder_test {

inline AIShapePtr shape(ShapeValues v, ShapeMap m) { return std::make_shared<AIShape>(std::move(v), std::move(m)); }

// 0, 1, 2, ... in `dims`.
inline NdArray iota(NdShape dims, DType t = DType::Float32) {
    NdArray a(t, dims);
    for (std::int64_t i = 0; i < a.size(); ++i) a.set(i, static_cast<double>(i));
    return a;
}

// A placeholder holding `values`, its output and weight model shape `dl_shape`.
inline std::shared_ptr<Placeholder> placeholder(const std::string& name, NdArray values, AIShapePtr dl_shape,
                                                AIFormatPtr fmt = AIFormat::get_default_float32(),
                                                std::optional<std::string> original_type = std::nullopt) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::PLACEHOLDER;
    d.original_layer_type = std::move(original_type);
    d.params.emplace_back(Value(std::make_shared<NdArray>(std::move(values))));
    d.formats.insert_or_assign("out_0", fmt);
    d.shapes.weight_dl.insert_or_assign("out_0", dl_shape);
    d.shapes.output_dl = {dl_shape};
    auto l = std::dynamic_pointer_cast<Placeholder>(AILayerFactory::standard().create_layer(std::move(d)));
    if (!l) throw std::runtime_error("the factory made no Placeholder");
    return l;
}

// The same in float, imported from an operator of `original_type`.
inline std::shared_ptr<Placeholder> placeholder(const std::string& name, NdArray values, AIShapePtr dl_shape,
                                                std::string original_type) {
    return placeholder(name, std::move(values), std::move(dl_shape), AIFormat::get_default_float32(), std::move(original_type));
}

}  // namespace corvane::placeholder_test
