/*
 * Prepares a run that joins several models: it settles the model list, then reads from the merge
 * description how their inputs and outputs connect. The passes share the run's MergeInfo.
 * ModelAndParamIdentifier fills merge_models from the input files, and JsonMergeInterpreter
 * measures the description's model indices against that list, so the identifier has to run first.
 * Bad user input ends in ValParamError, while a pass that was not asked for is logged and left
 * out.
 */
#include "passes/frontend/merge/merge_passes.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/base/merge_info.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "utilities/general_utilities.hpp"
#include "utilities/json_schema_validator.hpp"

namespace corvane {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

bool merge_option(const Context& c, std::string_view key) { return option_truthy(c.get_option(key, OptionValue())); }

// A merge pass's decision; a skip is logged as every feature pass logs it.
bool merge_pass_asked(Logger* logger, std::string_view pass, bool asked, RunFeature feature) {
    // The logger may be null; the message is then dropped and the decision stays the same.
    if (!asked && logger)
        logger->debug(fmt::format("{}: skipped, not asked for: {}", pass, feature_trigger(feature).text));
    return asked;
}

// A value that is not a string gives an empty path, which the callers treat as no description
// given.
std::string merge_conf_path(const Context& c) {
    const OptionValue v = c.get_option("general.conf", OptionValue());
    return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

ojson load_merge_description(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ValParamError(fmt::format("merge description {}: cannot be read", file.string()));
    std::stringstream text;
    text << in.rdbuf();
    ojson document;
    try {
        document = ojson::parse(text.str());
    } catch (const nlohmann::json::exception& e) {
        throw ValParamError(fmt::format("merge description {}: not a JSON document ({})", file.string(), e.what()));
    }
    // Built once, on the first document that parses, and reused by later calls. It stands outside
    // the try blocks, so a failure to load the schema itself is not reported as an error in the
    // user's description.
    static const JsonSchemaValidator validator(gu::installation_root() / "schemas" / "merge.schema.json");
    try {
        validator.validate(document);
    } catch (const std::exception& e) {
        throw ValParamError(fmt::format("merge description {}: {}", file.string(), e.what()));
    }
    // A detector joins its classifiers to the main model by its own rule: one description
    // cannot ask for both.
    const ojson& generate = document.at("generate");
    // An absent flag counts as false, so {"merge": true} alone passes and only both flags set to
    // true are refused.
    if (generate.value("merge", false) && generate.value("ood", false))
        throw ValParamError(fmt::format("merge description {}: generate.merge and generate.ood are asked together: a "
                                        "description merges models or builds a detector, not both",
                                        file.string()));
    return document;
}

// ---------------------------------------------------------------- ModelAndParamIdentifier

bool ModelAndParamIdentifier::_has_to_be_executed() {
    return merge_pass_asked(_logger, "ModelAndParamIdentifier",
                            merge_option(*_context, "generate.merge") || merge_option(*_context, "generate.ood"),
                            RunFeature::MERGED_RUN);
}

AIPassOutcome ModelAndParamIdentifier::_exec() {
    // A merge is described by a file: without one there is nothing to join, and nothing is done.
    if (merge_option(*_context, "generate.merge") && merge_conf_path(*_context).empty())
        throw ValParamError("generate.merge needs a merge description (--conf)");
    MergeInfo& merge = _ai_intermediate_representation->get_merge_info_instance();
    // Models given by a caller skip the count and suffix checks below, but a merge still needed
    // its description path above.
    if (!merge.empty()) return AIPassOutcome::UNCHANGED;  // a caller gave the models already
    const std::vector<std::string>& files = _context->input_files;
    if (files.size() < 2)
        throw ValParamError(fmt::format("a merge needs two or more models (-m), got {}", files.size()));
    // Every name is checked before merge_models is touched, so a refusal leaves the list as it
    // was. The suffix match is case-sensitive: "net.onnx" passes, "net.ONNX" does not.
    for (const std::string& f : files) {
        if (!f.ends_with(".tflite") && !f.ends_with(".onnx") && !f.ends_with(".h5") && !f.ends_with(".hdf5") &&
            !f.ends_with(".keras"))
            throw ValParamError(fmt::format("{}: a merge takes .tflite, .onnx and Keras (.h5, .hdf5, .keras) models only", f));
    }
    merge.merge_models = ojson::array();
    // The position here becomes the model's index in the description: with a.onnx then b.tflite,
    // index 1 means b.tflite.
    for (const std::string& f : files) merge.merge_models.push_back(f);
    return AIPassOutcome::SUCCESS;
}

// ---------------------------------------------------------------- JsonMergeInterpreter

bool JsonMergeInterpreter::_has_to_be_executed() {
    // A run with only generate.ood does not come through here, so it needs no merge section.
    return merge_pass_asked(_logger, "JsonMergeInterpreter", merge_option(*_context, "generate.merge"), RunFeature::MERGE);
}

AIPassOutcome JsonMergeInterpreter::_exec() {
    const std::string file = merge_conf_path(*_context);
    if (file.empty()) throw ValParamError("generate.merge needs a merge description (--conf)");
    const ojson document = load_merge_description(file);
    MergeInfo& merge = _ai_intermediate_representation->get_merge_info_instance();
    const ojson& description = document.at("merge");
    const std::size_t models = merge.merge_models.size();
    // Indices count from zero: with two models, 0 and 1 pass and 2 is refused. A negative index
    // wraps to a huge unsigned value and is refused by the same comparison.
    auto check_model = [&](const ojson& record, const char* key) {
        const auto m = record.at(key).get<std::size_t>();
        if (m >= models)
            throw ValParamError(fmt::format("merge description {}: {} {} names no model (the run has {} models, -m)",
                                            file, key, m, models));
    };
    const ojson& inputs = description.at("inputs");
    // An entry is either one record or an array of records, and each record in an array must name
    // a known model.
    for (const ojson& entry : inputs) {
        if (entry.is_array())
            for (const ojson& r : entry) check_model(r, "Input_model");
        else
            check_model(entry, "Input_model");
    }
    for (const ojson& r : description.at("outputs")) check_model(r, "Output_model");
    // Connections may be left out and then become an empty array, whereas inputs and outputs are
    // read with at(), which throws when they are absent.
    const ojson connections = description.contains("connections") ? description.at("connections") : ojson::array();
    for (const ojson& c : connections) {
        // A connection is an ordered pair: the producing output first, the consuming input second.
        check_model(c.at(0), "Output_model");
        check_model(c.at(1), "Input_model");
    }
    // Stored only after all checks have passed, so a refused description changes none of these
    // three fields. The assignments copy, since document ends with this call.
    merge.merge_inputs = inputs;
    merge.merge_outputs = description.at("outputs");
    merge.merge_connections = connections;
    return AIPassOutcome::SUCCESS;
}

// ---------------------------------------------------------------- ConcatenateOutputs

bool ConcatenateOutputs::_has_to_be_executed() {
    return merge_pass_asked(_logger, "ConcatenateOutputs",
                            merge_option(*_context, "generate.merge") || merge_option(*_context, "generate.ood"),
                            RunFeature::MERGED_RUN);
}

AIPassOutcome ConcatenateOutputs::_exec() {
    if (_logger)
        _logger->debug("ConcatenateOutputs: skipped, the merged network keeps each output as its own buffer");
    // UNCHANGED tells the caller that the network was not touched, even though the pass was asked
    // for and ran.
    return AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
