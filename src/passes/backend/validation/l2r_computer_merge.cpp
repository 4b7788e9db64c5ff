#include "passes/backend/validation/l2r_computer_merge.hpp"
#include "passes/backend/validation/merge_runner.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/report/report.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/c_conf_layout.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/layer/ai_layer.hpp"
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

std::vector<std::optional<std::size_t>> L2RComputerMerge::c_layer_models() const {
    const InputOutput& store = *_input_output;
    std::vector<std::optional<std::size_t>> out(store.c_layer_names.size());
    const MergeInfo& merge = get_ir()->get_merge_info_instance();
    // The models' layers are the very objects the merged graph took, names made unique there.
    std::map<std::string, std::size_t> model_of;
    for (std::size_t k = 0; k < merge.merge_graphs.size(); ++k)
        if (merge.merge_graphs[k])
            for (const AILayerPtr& l : merge.merge_graphs[k]->get_layers())
                if (l) model_of.emplace(l->get_name(), k);
    std::map<std::string, std::string> node_of;  // C layer name -> graph node name
    if (_solution != nullptr)
        for (const c_conf::ScheduledLayer& s : c_conf::scheduled_layers(_solution->get_c_config()))
            if (s.layer && s.layer->is_object() && s.layer->contains("layer_name") && s.layer->contains("name") &&
                s.layer->at("layer_name").is_string() && s.layer->at("name").is_string())
                node_of.emplace(s.layer->at("layer_name").get<std::string>(), s.layer->at("name").get<std::string>());
    std::map<std::string, AILayerPtr> nodes;
    if (_network != nullptr && _network->get_graph() != nullptr)
        for (const AILayerPtr& l : _network->get_graph()->get_layers())
            if (l) nodes[l->get_name()] = l;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto n = node_of.find(store.c_layer_names[i]);
        const std::string node = n == node_of.end() ? store.c_layer_names[i] : n->second;
        if (const auto m = model_of.find(node); m != model_of.end()) {
            out[i] = m->second;
            continue;
        }
        const auto l = nodes.find(node);
        if (l == nodes.end()) continue;
        for (const AILayerPtr& taken : l->second->get_merged_layers())
            if (const auto m = taken ? model_of.find(taken->get_name()) : model_of.end(); m != model_of.end()) {
                out[i] = m->second;
                break;
            }
    }
    return out;
}

json L2RComputerMerge::layer_matches() {
    const Context& context = get_ir()->get_context();
    const InputOutput& store = *_input_output;
    json matches = json::array();
    const std::vector<NdArray> c_features = store.get_data(IOType::INTERNAL, RunPlatform::TARGET_C);
    if (c_features.empty()) {
        _logger->info("No per-layer outputs of the generated model: its layers are not compared");
        return matches;
    }
    const std::vector<std::optional<std::size_t>> models = c_layer_models();
    const MergeInfo& merge = get_ir()->get_merge_info_instance();
    const double threshold = L2RComputer::feature_threshold(context.get_option("validate.expected_error", json()));
    bool failed = false;
    for (std::size_t k = 0; k < merge.merge_input_output_data.size(); ++k) {
        if (!merge.merge_input_output_data[k]) continue;
        // A model whose engine gave no per-layer data was named by the merged-model runner.
        const std::vector<NdArray>& features =
            merge.merge_input_output_data[k]->get_data(IOType::INTERNAL, RunPlatform::X86_MULTIPLE);
        if (features.empty()) continue;
        std::vector<NdArray> f_s_values = features;
        std::vector<std::optional<std::vector<NdArray>>> f_s;
        for (const NdArray& f : features)
            f_s.push_back(f.size() ? std::optional<std::vector<NdArray>>(std::vector<NdArray>{f}) : std::nullopt);
        std::vector<L2RComputer::CFeature> c_fs;
        std::vector<std::size_t> position;  // of each of this model's C layers among all
        for (std::size_t i = 0; i < c_features.size() && i < models.size(); ++i)
            if (models[i] == k) {
                c_fs.push_back({i < store.c_layer_model_ids.size() ? store.c_layer_model_ids[i] : -1, {c_features[i]}});
                position.push_back(i);
            }
        if (k < merge.net_types.size() && merge.net_types[k] == "onnx") {
            std::vector<std::string> names;
            for (const std::size_t i : position) names.push_back(store.c_layer_names.at(i));
            L2RComputer::onnx_real_values(f_s_values, c_fs, names, _network ? _network->get_graph().get() : nullptr,
                                          _solution ? _solution->get_c_config() : json::object(), _logger);
            f_s.clear();
            for (const NdArray& f : f_s_values)
                f_s.push_back(f.size() ? std::optional<std::vector<NdArray>>(std::vector<NdArray>{f}) : std::nullopt);
        }
        _logger->info(fmt::format("Per-layer errors of model {}: {} C layer(s)", k, c_fs.size()));
        const L2RComputer::LayerMatching r = L2RComputer::tflite_layer_errors(f_s, c_fs, *_logger, context);
        // The model's data keep the C layer paired with each of its operators, by operator id (an
        // empty array where none is), beside the reference's.
        std::vector<NdArray> paired(features.size());
        for (const auto& [id, arrays] : r.c_internal)
            if (id >= 0 && std::size_t(id) < paired.size() && !arrays.empty()) paired[std::size_t(id)] = arrays.front();
        merge.merge_input_output_data[k]->set_data(IOType::INTERNAL, RunPlatform::TARGET_C, std::move(paired));
        for (L2RComputer::LayerMatch m : r.matches) {
            m.c_id = std::int64_t(position.at(std::size_t(m.c_id)));
            const std::string error = m.error ? py::float_repr(*m.error) : std::string("None");
            _logger->info(fmt::format("model {} layer {:>4} -> c {:>4} {:<24} l2r={}{}", k, m.ref_id, m.c_id,
                                      store.c_layer_names.at(std::size_t(m.c_id)), error,
                                      m.max_lsb ? fmt::format(" max_lsb={}", *m.max_lsb) : std::string()));
            matches.push_back(json::array({json::array({m.ref_id, m.c_id}), m.error ? json(*m.error) : json()}));
            if (!failed && m.error && *m.error > threshold) {
                // The command fails; the layer that made it fail is named.
                _logger->error(fmt::format("E: per-layer error above {}: model {} layer {} (c {} {}) l2r={}",
                                           py::float_repr(threshold), k, m.ref_id, m.c_id,
                                           store.c_layer_names.at(std::size_t(m.c_id)), error));
                _context->return_status = 1;
                failed = true;
            }
        }
    }
    return matches;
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
    const json matches = merge_run::wants_layers(context) ? layer_matches() : json::array();
    json outs = json::array();
    for (float e : err_outputs) outs.push_back(double(e));
    _report->set_features_metrics(outs, matches, "l2r0", "x-cross");
    for (std::size_t i = 0; i < err_outputs.size(); ++i)
        _logger->info(fmt::format("L2 relative error of output #{}: {}", i + 1, py::float32_repr(err_outputs[i])));
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
