// The pack in the generated code: the run-time library's concatenation along "ir_axis". Its
// shapes are indexed by axis, an axis a tensor lacks having size 1, so stacking inputs that lack
// the axis is concatenating them along it.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/pack/pack.hpp"
#include "irs/objects/n_runs.hpp"

namespace corvane {

void Pack::check_c_implementation(const OptimizationObjective*, Context*) {
    if (!is_concat_like()) {
        const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
        const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
        throw NotImplementedError(fmt::format(
            "NOT IMPLEMENTED: C code of Pack layer {} stacking {} into {} along {}: only inputs without that axis are "
            "stacked as a concatenation (split the pack into Concat + Reshape first)",
            get_name(), ins.empty() || !ins[0] ? "?" : ins[0]->str(), outs.empty() || !outs[0] ? "?" : outs[0]->str(),
            get_attribute("ir_axis").str()));
    }
    _set_c_formats();
    _set_c_activation_shapes();
}

std::vector<std::string> Pack::get_c_functions() const {
    const AIFormatPtr& out = get_format("c_out_0");
    if (!out) throw AssertionError(fmt::format("Pack {}: no C formats (the C check has not run)", get_name()));
    const AIFormatType t = out->get_format_type();
    if (t != AIFormatType::FLOAT && t != AIFormatType::SIGNED && t != AIFormatType::UNSIGNED)
        throw AssertionError(fmt::format("Unsupported operands type: {}", ai_enum_name(t)));
    return {"concat", "forward_concat", "concat", ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> Pack::render_layer_params(const CConf&) {
    const AIShapeMap axis = value_axis(get_attribute("ir_axis"));
    int c_axis = to_c(axis);
    // Stacked along an axis counted into the tensors' n (a model batch above one): the kernel
    // concatenates along n, in one run for each step of the n axes outside it.
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (!outs.empty() && outs[0])
        if (const auto run = n_run(*outs[0], axis)) {
            c_axis = to_c(AIShapeMap::BATCH);
            if (run->outer != 1)
                return {_render_scalar({"axis", "n_outer"}, {std::to_string(c_axis), std::to_string(run->outer)}), {}};
        }
    return {_render_scalar({"axis"}, {std::to_string(c_axis)}), {}};
}

}  // namespace corvane
