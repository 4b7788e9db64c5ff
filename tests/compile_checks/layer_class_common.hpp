// A small computation layer class as a family writes one; each check varies one detail.
#pragma once

#include <nlohmann/json.hpp>

#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"
#include "formats/import_calls.hpp"

namespace corvane::compile_check {

// Every operation a concrete class must refine, but the constructor. Abstract, as family bases
// are: an abstract class never constructs the virtual base AILayer itself.
class Operations : public ComputationLayer {
public:
    virtual double factor() const = 0;
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    ComputedShapes compute_shapes(AIGraph*, const ShapeList&, const std::optional<ValueArrays>&) override {
        return {};
    }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::vector<std::string> get_c_functions() const override { return {}; }
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override {
        return {};
    }
};

}  // namespace corvane::compile_check
