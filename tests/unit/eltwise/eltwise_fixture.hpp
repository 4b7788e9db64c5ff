// Small graphs around one element-wise layer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane::eltwise_test {

using testing_support::StandInLayer;

// The tests compare formats as pointers, so a check against f32() passes only when the layer holds
// this same shared object, not merely an equal format.
inline AIFormatPtr f32() { return AIFormat::get_default_float32(); }
// Each call builds a new format. A test that later checks which format a layer carries must keep
// the pointer and reuse it, since a second qs8 with the same numbers compares unequal.
inline AIFormatPtr qs8(double scale, std::int64_t zero) {
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{scale},
                                      std::vector<AIZeroPoint>{zero}, AIQuantizerType::UNIFORM);
}
inline AIFormatPtr qu8(double scale, std::int64_t zero) {
    return std::make_shared<AIFormat>(AIFormatType::UNSIGNED, 8, std::vector<double>{scale},
                                      std::vector<AIZeroPoint>{zero}, AIQuantizerType::UNIFORM);
}
inline AIFormatPtr qs16(double scale, std::int64_t zero) {
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, 16, std::vector<double>{scale},
                                      std::vector<AIZeroPoint>{zero}, AIQuantizerType::UNIFORM);
}
// No scale and no zero point: these are plain integers, which the layer treats differently from
// the quantised formats above. The kernel tests expect "eltwise" for u(8) and "eltwise_integer"
// for qu8.
inline AIFormatPtr s(int bits) { return std::make_shared<AIFormat>(AIFormatType::SIGNED, bits); }
inline AIFormatPtr u(int bits) { return std::make_shared<AIFormat>(AIFormatType::UNSIGNED, bits); }
inline AIFormatPtr boolean() { return std::make_shared<AIFormat>(AIFormatType::BOOL, 8); }

// Values and axes pair up by position, so both lists must have the same order and length.
inline AIShapePtr shape(ShapeValues v, ShapeMap m) { return std::make_shared<AIShape>(std::move(v), std::move(m)); }
inline AIShapePtr bhwc(std::int64_t b, std::int64_t h, std::int64_t w, std::int64_t c) {
    return shape({b, h, w, c}, {AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}

inline ValueMapPtr attrs(const std::string& op) {
    auto a = std::make_shared<ValueMap>();
    a->insert_or_assign("operation", op);
    return a;
}

// An element-wise layer built through the standard factory.
inline std::shared_ptr<Eltwise> eltwise(const std::string& op, const std::string& name = "elt",
                                        std::optional<std::string> original = std::nullopt) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::ELTWISE;
    d.original_layer_type = std::move(original);
    d.original_id = 7;
    d.attributes = attrs(op);
    // The factory returns the base layer type. The cast gives null if another class was registered
    // for this type, and the throw below then names the cause instead of letting a test crash on a
    // null pointer.
    auto layer = std::dynamic_pointer_cast<Eltwise>(AILayerFactory::standard().create_layer(std::move(d)));
    if (!layer) throw std::runtime_error("the factory did not build an Eltwise");
    return layer;
}

// A constant: one parameter tensor, its single element as its value when it has one.
class ConstantLayer : public StandInLayer {
public:
    // describe is static because it runs before the base class exists; the base takes the finished
    // description with the tensor already in it.
    ConstantLayer(const std::string& name, const NdArray& values) : StandInLayer(describe(name, values)) {}
    bool is_placeholder() const override { return true; }
    Value get_value() const override {
        const NdArrayPtr& a = get_params()[0]->at("values").as_array();
        // An array of one element gives that number, such as 2.0 for full({1}, 2.0). Any other
        // size, an array of eight equal values included, gives a default Value, so a caller cannot
        // mistake it for a scalar.
        if (a->size() != 1) return Value();
        return Value(a->item());
    }

private:
    static AILayerDescription describe(const std::string& name, const NdArray& values) {
        AILayerDescription d;
        d.name = name;
        d.layer_type = AILayerType::PLACEHOLDER;
        d.params.emplace_back(Value(std::make_shared<NdArray>(values)));
        return d;
    }
};

inline std::shared_ptr<ConstantLayer> constant(const std::string& name, const NdArray& values, AIFormatPtr out_fmt = nullptr) {
    auto c = make_layer<ConstantLayer>(name, values);
    // With a null format the out_0 entry is not set at all, which differs from setting it to
    // float32.
    if (out_fmt) c->set_format("out_0", std::move(out_fmt));
    return c;
}

// A producer with the given output format (and input format, for the format-preserving test).
inline std::shared_ptr<StandInLayer> producer(const std::string& name, AIFormatPtr out_fmt, AIFormatPtr in_fmt = nullptr) {
    auto p = testing_support::stand_in(name, AILayerType::NON_LINEARITY);
    // Each format is optional and a null one leaves its key unset.
    if (out_fmt) p->set_format("out_0", std::move(out_fmt));
    if (in_fmt) p->set_format("in_0", std::move(in_fmt));
    return p;
}

}  // namespace corvane::eltwise_test
