// Base of the float normalisations that scale and shift each normalised element by constant
// parameters "scale" and "bias" (ONNX LayerNormalization and InstanceNormalization): the answers
// they give alike, their C side and the reading of their epsilon.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/inplace_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

class ScaleShiftNormalization : public InPlaceLayer {
public:
    // The ONNX operator (and, its first letter lowered, the C kernel's name).
    virtual std::string onnx_operator() const = 0;

    // About 12 operations per output element (the root counted as 10 per group, spread).
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList& out_shapes) override {
        if (out_shapes.empty() || !out_shapes.front()) return std::nullopt;
        return _to_complexity(12 * out_shapes.front()->get_sample_size());
    }
    std::vector<std::string> _get_param_names() const override { return {"scale", "bias"}; }
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _no_independent_formats(direction);
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    bool input_can_be_removed(const std::vector<int>& input_index) const override {
        return !input_index.empty() && input_index[0] != 0;
    }
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override {
        return {true, false, onnx_operator()};
    }
    std::vector<std::string> get_c_functions() const override {
        const AIFormatType t = get_format("c_out_0")->get_format_type();
        if (t != AIFormatType::FLOAT) throw AssertionError(fmt::format("Unsupported operands type: {}", ai_enum_name(t)));
        std::string kernel = onnx_operator();
        kernel[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(kernel[0])));
        return {kernel, "forward_" + kernel, kernel, ""};
    }

    static bool is_onnx_channel_first(Logger*, AILayerType) { return true; }

protected:
    // The C side once the layer's own checks pass: float formats, the activation shapes channel
    // last, the weight shapes as the model's.
    void set_c_float_shapes() {
        set_all_float();
        _set_c_activation_shapes();
        WeightShapes& c = get_weight_shapes(Implementation::C);
        for (const std::string& name : get_param_names()) {
            const AIShapePtr& dl = get_weight_shapes(Implementation::DL).at(name);
            ai_assert(dl != nullptr, fmt::format("{} of {} has no weight shape", name, get_name()));
            c.insert_or_assign(name, std::make_shared<AIShape>(*dl));
        }
    }
    // One float32 parameter record appended to `params`: its values, its model-view weight shape.
    void add_float_param(ParamList& params, const std::string& name, NdArray values, AIShapePtr shape) {
        auto rec = std::make_shared<ValueMap>();
        rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(values))));
        params.push_back(std::move(rec));
        get_weight_shapes(Implementation::DL).insert_or_assign(name, std::move(shape));
        set_format(name, AIFormat::get_default_float32());
    }
    // The node's "epsilon" (1e-5 when absent); InvalidModelError "<what>: epsilon <v> is no number".
    static double onnx_epsilon(const ValueMap& attr, const std::string& what) {
        if (!attr.contains("epsilon")) return 1e-5;
        const Value& e = attr.at("epsilon");
        if (!e.is_double() && !e.is_int())
            throw InvalidModelError(fmt::format("{}: epsilon {} is no number", what, e.str()));
        return e.as_double();
    }
};

}  // namespace corvane
