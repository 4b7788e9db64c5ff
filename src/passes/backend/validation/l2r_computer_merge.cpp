#include "passes/backend/validation/l2r_computer_merge.hpp"
#include "passes/backend/validation/merge_runner.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/report/report.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "passes/backend/ood/ood_evaluation.hpp"
#include "passes/backend/validation/l2r_computer.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "core/logging.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {

std::size_t record_index(const json& record, const char* key, std::size_t at) {
    if (!record.is_object() || !record.contains(key))
        throw KeyError(fmt::format("merge output {}: no \"{}\" in {}", at, key, record.dump()));
    const json& v = record.at(key);
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0)
        throw KeyError(fmt::format("merge output {}: \"{}\" is no position: {}", at, key, v.dump()));
    return std::size_t(v.get<std::int64_t>());
}

}  // namespace

bool L2RComputerMerge::_has_to_be_executed() {
    AIIntermediateRepresentation& ir = *get_ir();
    const Context& c = ir.get_context();
    // Only a run that merges models, and asks for the merge or the detector.
    if (ir.get_merge_info_instance().empty()) return false;
    if (!feature_pass_runs("L2RComputerMerge", ir, c)) return false;
    return l2r_has_outputs_to_compare(c, _custom_layers_info);
}

std::vector<NdArray> L2RComputerMerge::reference_outputs() const {
    AIIntermediateRepresentation& ir = *get_ir();
    const MergeInfo& merge = ir.get_merge_info_instance();
    const auto& stores = merge.merge_input_output_data;
    std::vector<NdArray> outputs;
    if (merge.merge_outputs.is_array()) {
        for (std::size_t r = 0; r < merge.merge_outputs.size(); ++r) {
            const json& record = merge.merge_outputs[r];
            const std::size_t model = record_index(record, "Output_model", r);
            const std::size_t layer = record_index(record, "Output_layer", r);
            if (model >= stores.size() || !stores[model])
                throw IndexError(fmt::format("merge output {}: model {} left no validation data ({} model(s) did)", r,
                                             model, stores.size()));
            // The merged-model runner stores its outputs as X86_MULTIPLE.
            const InputOutput& store = *stores[model];
            const std::vector<NdArray>* data = &store.get_data(IOType::OUTPUT, RunPlatform::X86_PYTHON);
            if (data->empty()) data = &store.get_data(IOType::OUTPUT, RunPlatform::X86_MULTIPLE);
            if (layer >= data->size())
                throw IndexError(fmt::format("merge output {}: model {} has {} reference output(s), not output {}", r,
                                             model, data->size(), layer));
            outputs.push_back((*data)[layer]);
        }
    }
    if (outputs.empty()) throw AssertionError("Python outputs not found");
    if (!option_truthy(ir.get_context().get_option("generate.ood", json()))) return outputs;

    // The detector: per sample, its largest first value over the detector outputs, above the
    // threshold or not, as the merged run reduces its own.
    return merge_run::reduce_detector_outputs(outputs, ir.get_ood_info_instance().threshold);
}

AIPassOutcome L2RComputerMerge::_exec() {
    if (_input_output == nullptr) throw AssertionError("the run has no validation data store");
    const Context& context = get_ir()->get_context();
    const std::vector<NdArray> outputs = reference_outputs();
    std::vector<NdArray> c_outputs = _input_output->get_data(IOType::OUTPUT, RunPlatform::TARGET_C);
    if (c_outputs.empty()) throw AssertionError("C outputs not found");
    const auto text_option = [&](const char* key, const char* otherwise) {
        const json v = context.get_option(key, json());
        return v.is_string() ? v.get<std::string>() : std::string(otherwise);
    };
    const std::filesystem::path dir = text_option("general.output_dir", ".");
    const std::string name = text_option("general.name", "network");
    const auto scores_given = [&] {
        // The network's own outputs (main, then one score per classifier), not decisions:
        // float32 scores, or 8-bit codes where the generated decision reads them.
        if (c_outputs.size() < 2 || c_outputs.size() != get_ir()->get_merge_info_instance().merge_outputs.size())
            return false;
        const bool decision_written = std::filesystem::is_regular_file(dir / (name + "_ood.c"));
        return std::all_of(c_outputs.begin() + 1, c_outputs.end(), [&](const NdArray& a) {
            return a.dtype() == DType::Float32 ||
                   (decision_written && (a.dtype() == DType::Int8 || a.dtype() == DType::UInt8));
        });
    };
    if (option_truthy(context.get_option("generate.ood", json())) && scores_given()) {
        // The C network gives the main output and the classifiers' scores; the generated C
        // decision turns the scores into the detector's flags, and every later pass reads those.
        const std::vector<NdArray> scores(c_outputs.begin() + 1, c_outputs.end());
        c_outputs = {c_outputs.front(), ood::c_decisions(dir, name, scores, dir / "validation_build")};
        _input_output->set_data(IOType::OUTPUT, RunPlatform::TARGET_C, c_outputs);
    }
    fix_c_output_order(outputs, c_outputs, context, _logger);
    // The C outputs may be flat per sample: compare them under the reference's shapes.
    for (std::size_t i = 0; i < c_outputs.size() && i < outputs.size(); ++i)
        if (c_outputs[i].size() == outputs[i].size()) c_outputs[i] = c_outputs[i].reshape(outputs[i].shape());
    // Outputs forced to another type are compared as real values, as in the single-model pass;
    // the detector's flags are no output of a model: they stay as they are.
    std::vector<NdArray> refs = outputs;
    const bool ood = option_truthy(context.get_option("generate.ood", json()));
    as_real_values_where_types_differ(refs, c_outputs, _network ? _network->get_graph().get() : nullptr, context,
                                      ood ? 1 : refs.size());
    const std::vector<float> err_outputs = l2r_output_errors(refs, c_outputs, _logger);
    _logger->debug(fmt::format("validate match algorithm is {}", context.get_option("validate.match_algo", json()).dump()));
    json outs = json::array();
    for (float e : err_outputs) outs.push_back(double(e));
    _report->set_features_metrics(outs, json::array(), "l2r0", "x-cross");
    for (std::size_t i = 0; i < err_outputs.size(); ++i)
        _logger->info(fmt::format("L2 relative error of output #{}: {}", i + 1, py::float32_repr(err_outputs[i])));
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
