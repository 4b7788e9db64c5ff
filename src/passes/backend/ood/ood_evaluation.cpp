#include "passes/backend/ood/ood_evaluation.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/base/solution.hpp"
#include "irs/report/report.hpp"
#include "passes/backend/c_writers/network_c_view.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"

namespace corvane {

namespace ood {

std::vector<std::string> decision_c_sources(const std::string& name, std::size_t classifiers, double threshold) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    // 17 significant digits give back the very double the reference compares with.
    const std::string header = fmt::format(
        R"(/* Out-of-distribution decision of the network {name}. */
#ifndef AI_{up}_OOD_H
#define AI_{up}_OOD_H

#ifdef __cplusplus
extern "C" {{
#endif

/* The binary classifiers: network outputs 1 to AI_{up}_OOD_CLASSIFIERS. */
#define AI_{up}_OOD_CLASSIFIERS ({n})
#define AI_{up}_OOD_THRESHOLD ({th:.17g})

/* One sample: scores[k] points at the first value of classifier k's output (network output
   k + 1) for that sample. 1 when the highest score is above AI_{up}_OOD_THRESHOLD (the sample
   is in distribution), 0 otherwise; a score equal to the threshold gives 0. */
int ai_{name}_ood_decision(const float* const scores[AI_{up}_OOD_CLASSIFIERS]);

#ifdef __cplusplus
}}
#endif

#endif /* AI_{up}_OOD_H */
)",
        fmt::arg("name", name), fmt::arg("up", upper), fmt::arg("n", classifiers), fmt::arg("th", threshold));
    const std::string source = fmt::format(
        R"(/* Out-of-distribution decision of the network {name}. */
#include "{name}_ood.h"

int ai_{name}_ood_decision(const float* const scores[AI_{up}_OOD_CLASSIFIERS])
{{
    double best = (double)*scores[0];
    int k;
    for (k = 1; k < AI_{up}_OOD_CLASSIFIERS; ++k) {{
        const double v = (double)*scores[k];
        if (v > best) best = v;
    }}
    return best > AI_{up}_OOD_THRESHOLD ? 1 : 0;
}}
)",
        fmt::arg("name", name), fmt::arg("up", upper));
    return {header, source};
}

}  // namespace ood

bool OODEvaluation::_has_to_be_executed() {
    const bool runs = feature_pass_runs("OODEvaluation", *_ai_intermediate_representation, *_context);
    if (!runs && _logger != nullptr)
        _logger->debug(fmt::format("OODEvaluation: skipped, not asked for: {}", feature_trigger(RunFeature::OOD).text));
    return runs;
}

AIPassOutcome OODEvaluation::_exec() {
    // The C network's outputs as the writers describe them: output 0 the main one, then the scores.
    const nlohmann::ordered_json view = c_writers::build_network_view(_solution->get_c_config());
    const nlohmann::ordered_json& outputs = view.at("outputs");
    if (outputs.size() < 2)
        throw ValDataError(fmt::format("the out-of-distribution detector left no classifier output: the network has {} "
                                       "output(s), the main one and one per classifier are needed",
                                       outputs.size()));
    for (std::size_t k = 1; k < outputs.size(); ++k) {
        const std::string tensor = outputs[k].at("tensor").get<std::string>();
        std::string format = "unknown";
        for (const auto& t : view.at("tensors"))
            if (t.at("name") == tensor) format = t.at("format").get<std::string>();
        const std::string base = format.substr(0, format.find('|'));
        if (base != "LISIDUL_FORMAT_FLOAT")
            throw NotImplementedError(fmt::format(
                "the detector's decision in C reads float32 classifier scores: network output {} ({}) is {}", k, tensor,
                base));
    }
    const OptionValue given = _context->get_option("general.name", OptionValue("network"));
    const std::string name = check_c_name(given.is_string() ? given.get<std::string>() : std::string("network"));
    const double threshold = get_ir()->get_ood_info_instance().threshold;
    const std::vector<std::string> texts = ood::decision_c_sources(name, outputs.size() - 1, threshold);
    const auto [src, inc] = _resolve_dest_dir(*_context);
    const std::filesystem::path files[] = {inc / (name + "_ood.h"), src / (name + "_ood.c")};
    for (std::size_t i = 0; i < 2; ++i) {
        write_file_atomically(files[i], texts[i]);
        if (_report != nullptr) _report->append_generated_file(files[i].string());
    }
    _logger->info(fmt::format("OOD decision: {} ({} classifier(s), threshold {})", files[1].filename().string(),
                              outputs.size() - 1, threshold));
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
