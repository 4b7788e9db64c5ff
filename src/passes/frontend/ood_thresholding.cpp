/*
 * Chooses the score above which a sample counts as in-distribution, using the binary classifiers
 * that follow the main model in a merge. The passes share one OodInfo held by the intermediate
 * representation: samples are loaded into it, then checked, the classifier paths are taken from
 * the merge, and the thresholding pass predicts with them and stores the threshold, the metric and
 * the validation decisions there. That pass fills in missing samples or classifiers itself,
 * through the same helpers. Another pass writes the merge wiring, which depends on the number of
 * models alone.
 */
#include "passes/frontend/ood_thresholding.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/base/merge_info.hpp"
#include "passes/backend/validation/merge_runner.hpp"
#include "passes/frontend/merge/merge_passes.hpp"
#include "utilities/npy.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace ood {

namespace {

// The largest value of each row, widened to double.
std::vector<double> row_maxima(const NdArray& pred, const char* what) {
    // At least one column is required because the first value of a row seeds its maximum. Zero
    // rows pass and give an empty result.
    if (pred.ndim() != 2 || pred.dim(1) < 1)
        throw ValDataError(fmt::format("{} predictions: a matrix of one row per sample is expected, not shape {}", what,
                                       shape_str(pred.shape())));
    std::vector<double> out;
    const std::int64_t cols = pred.dim(1);
    for (std::int64_t r = 0; r < pred.dim(0); ++r) {
        // get() takes a flat row-major index: with 3 columns, row 2 covers elements 6 to 8.
        double best = pred.get(r * cols);
        for (std::int64_t k = 1; k < cols; ++k) best = std::max(best, pred.get(r * cols + k));
        out.push_back(best);
    }
    return out;
}

}  // namespace

// Puts the classifiers' columns side by side, so that a later row maximum runs over every
// classifier. Three classifiers with 2 columns each and 10 samples give a 10 by 6 matrix.
NdArray stack_predictions(const std::vector<NdArray>& per_classifier) {
    if (per_classifier.empty()) throw ValDataError("the detector has no binary classifier to predict with");
    // A front array without axes gives 0 here, and the loop then refuses it by its ndim.
    const std::int64_t rows = per_classifier.front().ndim() ? per_classifier.front().dim(0) : 0;
    for (std::size_t i = 0; i < per_classifier.size(); ++i) {
        const NdArray& p = per_classifier[i];
        if (p.ndim() != 2 || p.dim(0) != rows)
            throw ValDataError(fmt::format("classifier {} predicts shape {}: one row for each of the {} sample(s) is "
                                           "expected",
                                           i, shape_str(p.shape()), rows));
    }
    return np::concatenate(per_classifier, 1);
}

// Tries the thresholds 0.00 to 1.00 in steps of 0.01 and takes the one where the share of
// in-distribution samples above it and the share of out-of-distribution samples below it are
// closest. With maxima {0.9, 0.8} and {0.3, 0.605}, candidates 31 to 60 give 100% and 50%, and
// candidate 61 is the first to give 100% twice: the threshold is 0.61, the balanced accuracy 100.
ThresholdChoice binary_thresholding_definition(std::int64_t n_ind, std::int64_t n_ood, const NdArray& ind_pred,
                                               const NdArray& ood_pred) {
    // Both counts are divisors of the rates below, so zero must be refused first.
    if (n_ind <= 0 || n_ood <= 0)
        throw ValDataError(fmt::format("the detector's threshold needs in- and out-of-distribution test samples: {} and "
                                       "{} given",
                                       n_ind, n_ood));
    const std::vector<double> ind = row_maxima(ind_pred, "in-distribution");
    const std::vector<double> oodm = row_maxima(ood_pred, "out-of-distribution");
    constexpr int kCandidates = 101;
    std::vector<float> tpr(kCandidates), tnr(kCandidates), diff(kCandidates);
    for (int i = 0; i < kCandidates; ++i) {
        const double c = double(i) * 0.01;
        std::int64_t above = 0, below = 0;
        // Both comparisons are strict: a score equal to the candidate counts for neither rate.
        for (double s : ind) above += s > c ? 1 : 0;
        for (double s : oodm) below += s < c ? 1 : 0;
        tpr[std::size_t(i)] = float(double(above) / double(n_ind) * 100.0);
        tnr[std::size_t(i)] = float(double(below) / double(n_ood) * 100.0);
        diff[std::size_t(i)] = std::fabs(tpr[std::size_t(i)] - tnr[std::size_t(i)]);
    }
    std::size_t best = 0;
    // The strict comparison keeps the lowest threshold when several have the same difference.
    for (std::size_t i = 1; i < diff.size(); ++i)
        if (diff[i] < diff[best]) best = i;
    // The accuracy is the mean of the two percentages. The threshold repeats the product used for
    // the candidate, so it is the very value the scores were compared with.
    return {(double(tpr[best]) + double(tnr[best])) / 2.0, double(best) * 0.01};
}

// Rounds by way of decimal text: 93.3333 becomes "93.33" and is read back as the nearest double.
// Writing and reading follow the same C locale, so the decimal mark agrees.
double round_two_decimals(double value) {
    // printf rounds the exact binary value, halves to even: Python's round(x, 2).
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return std::strtod(text, nullptr);
}

// Gives one single-element array per sample, in-distribution rows first: 2 and 3 rows give 5
// entries, of which the first 2 belong to the in-distribution set. True means in-distribution; a
// score equal to the threshold gives false.
json decisions(const NdArray& ind_pred, const NdArray& ood_pred, double threshold) {
    json out = json::array();
    for (const NdArray* p : {&ind_pred, &ood_pred})
        for (double s : row_maxima(*p, p == &ind_pred ? "in-distribution" : "out-of-distribution"))
            out.push_back(json::array({s > threshold}));
    return out;
}

OodDescription ood_merge_description(std::size_t models) {
    OodDescription d{json::array(), json::array(), json::array()};
    d.inputs.push_back({{"Input_model", 0}, {"Input_layer", 0}});
    // The main output first: the decision is taken over every classifier's score.
    d.outputs.push_back({{"Output_model", 0}, {"Output_layer", 0}});
    // Every further model reads the first output of model 0 and adds an output of its own. For 3
    // models the connections are 0 to 1 and 0 to 2, and the outputs come from models 0, 1 and 2.
    for (std::size_t k = 1; k < models; ++k) {
        d.outputs.push_back({{"Output_model", k}, {"Output_layer", 0}});
        d.connections.push_back(json::array({json{{"Output_model", 0}, {"Output_layer", 0}},
                                             json{{"Input_model", k}, {"Input_layer", 0}}}));
    }
    return d;
}

}  // namespace ood

namespace {

// The first output of a classifier, one row per sample.
NdArray classifier_scores(const std::filesystem::path& model, const NdArray& inputs, const Context& c,
                          const RunnerConfig& cfg, OnnxRunnerSession& onnx, TfliteRunnerSession& tflite) {
    // A quantised score is searched by its real value: its codes are no probabilities.
    const std::vector<NdArray> outs = merge_run::predict_real(model, {inputs}, c, cfg, &onnx, &tflite);
    if (outs.empty()) throw ValDataError(fmt::format("binary classifier {} gives no output", model.string()));
    const NdArray& o = outs.front();
    // A score still of another type after predict_real has no real value to compare with
    // thresholds between 0 and 1.
    if (o.dtype() != DType::Float32 && o.dtype() != DType::Float64 && o.dtype() != DType::Float16)
        throw ValDataError(fmt::format("binary classifier {} gives {} scores without a scale: no probabilities for "
                                       "the detector's threshold",
                                       model.string(), dtype_name(o.dtype())));
    const std::int64_t rows = inputs.ndim() ? inputs.dim(0) : 1;
    // The test for rows comes first so that the remainder is never taken by zero.
    if (rows <= 0 || o.size() % rows != 0)
        throw ValDataError(fmt::format("binary classifier {}: {} output values for {} sample(s)", model.string(),
                                       o.size(), rows));
    // Flattens whatever follows the sample axis, as stacking needs matrices: 10 samples with an
    // output of shape (10) become 10 by 1, with (10, 1, 2) they become 10 by 2.
    return o.astype(DType::Float64).reshape({rows, o.size() / rows});
}

}  // namespace

// The other passes below test the same option, so one setting turns all of them on or off.
bool OODThresholding::_has_to_be_executed() { return option_truthy(_context->get_option("generate.ood", json())); }

AIPassOutcome OODThresholding::_exec() {
    AIIntermediateRepresentation& ir = *get_ir();
    const Context& c = *_context;
    const MergeInfo& merge = ir.get_merge_info_instance();
    OodInfo& info = ir.get_ood_info_instance();
    // A caller that ran no importer of the samples or the classifiers: this pass takes them.
    if (!info.x_test_ind || !info.x_test_ood || !info.validation_set.inputs_bcs_ind ||
        !info.validation_set.inputs_bcs_ood) {
        // A path recorded by an earlier load_samples wins over a new search through the options.
        std::filesystem::path npz;
        if (info.train_bcs_info.is_object() && info.train_bcs_info.contains("npz") &&
            info.train_bcs_info["npz"].is_string())
            npz = info.train_bcs_info["npz"].get<std::string>();
        else
            npz = ood::samples_file(c);
        ood::load_samples(info, npz);
        ood::check_samples(info);
    }
    // contains() is false for a JSON value that is no object, so this also covers information
    // nothing has filled yet.
    if (!info.train_bcs_info.contains("BCList")) ood::take_classifiers(info, merge);
    std::vector<std::filesystem::path> classifiers;
    for (const json& m : info.train_bcs_info["BCList"]) classifiers.push_back(m.get<std::string>());
    // A copy, so that setting the logger leaves the pass's own configuration as it was.
    RunnerConfig cfg = runner_config;
    cfg.logger = _logger;
    // One ONNX Runtime process for every prediction of every ONNX classifier, one TFLite
    // interpreter process for those of the TFLite classifiers.
    OnnxRunnerSession onnx(cfg);
    TfliteRunnerSession tflite(TfliteEngine::TFLITE, cfg);
    // Captures the sessions and the classifier list by reference, and keeps the classifier order
    // the same in both stacks.
    const auto predictions = [&](const NdArray& ind, const NdArray& oodx) {
        std::vector<NdArray> a, b;
        for (const auto& model : classifiers) {
            a.push_back(classifier_scores(model, ind, c, cfg, onnx, tflite));
            b.push_back(classifier_scores(model, oodx, c, cfg, onnx, tflite));
        }
        return std::pair{ood::stack_predictions(a), ood::stack_predictions(b)};
    };
    const NdArray& x_ind = *info.x_test_ind;
    const NdArray& x_ood = *info.x_test_ood;
    // Only the test samples decide the threshold. The validation samples are predicted afterwards
    // and merely judged by it.
    const auto [ind_pred, ood_pred] = predictions(x_ind, x_ood);
    const ood::ThresholdChoice choice = ood::binary_thresholding_definition(x_ind.ndim() ? x_ind.dim(0) : 0,
                                                                            x_ood.ndim() ? x_ood.dim(0) : 0, ind_pred,
                                                                            ood_pred);
    // Only the reported accuracy is rounded; the threshold is stored as chosen.
    info.metrics_ood = json::array({ood::round_two_decimals(choice.bal_accuracy)});
    info.threshold = choice.threshold;
    _logger->info(fmt::format("OOD threshold {} (balanced accuracy {}%)", choice.threshold,
                              ood::round_two_decimals(choice.bal_accuracy)));
    const auto [val_ind, val_ood] =
        predictions(*info.validation_set.inputs_bcs_ind, *info.validation_set.inputs_bcs_ood);
    info.validation_set.m_output_1 = ood::decisions(val_ind, val_ood, choice.threshold);
    return AIPassOutcome::SUCCESS;
}

// ---------------------------------------------------------------- the detector's inputs

namespace ood {

namespace {

constexpr const char* kSampleSets[] = {"x_test_ind", "x_test_ood", "inputs_bcs_ind", "inputs_bcs_ood"};

// Maps an array name to its field, so that loading and checking can loop over names. Any name but
// the first three gives the last slot, so callers must pass entries of kSampleSets.
std::optional<NdArray>* sample_slot(OodInfo& info, std::string_view set) {
    if (set == "x_test_ind") return &info.x_test_ind;
    if (set == "x_test_ood") return &info.x_test_ood;
    if (set == "inputs_bcs_ind") return &info.validation_set.inputs_bcs_ind;
    return &info.validation_set.inputs_bcs_ood;
}

}  // namespace

// Looks for the samples first in the "ood" section of the configuration file, then in
// "generate.ood" itself, which may hold a .npz path instead of a plain switch. A section without
// "data" throws rather than falling through to the option.
std::filesystem::path samples_file(const Context& c) {
    namespace fs = std::filesystem;
    const OptionValue conf = c.get_option("general.conf", json());
    if (conf.is_string() && !conf.get<std::string>().empty()) {
        const fs::path file = conf.get<std::string>();
        const json document = load_merge_description(file);
        if (document.contains("ood")) {
            const fs::path data = document.at("ood").at("data").get<std::string>();
            // A relative path counts from the configuration file's directory, not the working
            // directory: "s.npz" named in /a/b/m.json is /a/b/s.npz.
            return data.is_absolute() ? data : file.parent_path() / data;
        }
    }
    if (const OptionValue v = c.get_option("generate.ood", json()); v.is_string() && v.get<std::string>().ends_with(".npz"))
        return v.get<std::string>();
    throw ValParamError("the out-of-distribution detector needs its test and validation samples: a .npz file "
                        "holding x_test_ind, x_test_ood, inputs_bcs_ind and inputs_bcs_ood");
}

// Replaces all four sample arrays and then records the path. A missing array throws midway,
// leaving those already assigned in place and the path unrecorded. Shapes are left to
// check_samples.
void load_samples(OodInfo& info, const std::filesystem::path& npz) {
    NpzMembers members;
    try {
        members = load_npz(npz);
    } catch (const std::exception& e) {
        throw ValParamError(fmt::format("the detector's samples {}: cannot be read ({})", npz.string(), e.what()));
    }
    for (const char* set : kSampleSets) {
        const auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == set; });
        if (it == members.end())
            throw ValParamError(fmt::format("the detector's samples {}: no array {} (x_test_ind, x_test_ood, "
                                            "inputs_bcs_ind and inputs_bcs_ood are needed)",
                                            npz.string(), set));
        *sample_slot(info, set) = it->second;
    }
    // Only a value that is no object is replaced, so a classifier list already stored there
    // survives.
    if (!info.train_bcs_info.is_object()) info.train_bcs_info = json::object();
    info.train_bcs_info["npz"] = npz.string();
}

void check_samples(const OodInfo& info) {
    std::optional<NdShape> sample;
    const char* first = nullptr;
    for (const char* set : kSampleSets) {
        const std::optional<NdArray>& a = *sample_slot(const_cast<OodInfo&>(info), set);
        if (!a) throw ValDataError(fmt::format("the detector's samples: {} was not read", set));
        // Two axes are the minimum: one counts the samples, and at least one more must remain as
        // the shape of a sample.
        if (a->dtype() == DType::Bool || a->ndim() < 2)
            throw ValDataError(fmt::format("the detector's samples: {} of {} {} is not a set of samples (numbers, one "
                                           "sample per row of the first axis)",
                                           set, dtype_name(a->dtype()), shape_str(a->shape())));
        // The sample count may differ between sets, the rest may not: (100, 8) and (20, 8) agree
        // on {8}, while (20, 9) is refused.
        const NdShape rest(a->shape().begin() + 1, a->shape().end());
        if (!sample) {
            sample = rest;
            first = set;
        } else if (rest != *sample) {
            throw ValDataError(fmt::format("the detector's samples: {} holds samples of shape {}, {} of shape {}", first,
                                           shape_str(*sample), set, shape_str(rest)));
        }
    }
    // Just the test sets must hold samples here, since their sizes divide the rates of the
    // threshold search.
    for (const char* set : {"x_test_ind", "x_test_ood"})
        if (sample_slot(const_cast<OodInfo&>(info), set)->value().dim(0) == 0)
            throw ValDataError(fmt::format("the detector's samples: {} holds no sample: the threshold needs in- and "
                                           "out-of-distribution test samples",
                                           set));
}

// Takes models 1 and up as classifiers, model 0 being the main one: 3 models give an nGroups of 2.
// Each must be a path string, because the list is later read back as file paths. A list from an
// earlier call is replaced.
void take_classifiers(OodInfo& info, const MergeInfo& merge) {
    if (merge.merge_models.size() < 2)
        throw ValParamError("the out-of-distribution detector needs its binary classifiers as further models after the "
                            "main model");
    json list = json::array();
    for (std::size_t k = 1; k < merge.merge_models.size(); ++k) {
        if (!merge.merge_models[k].is_string())
            throw ValParamError(fmt::format("binary classifier {} is no model file", k));
        list.push_back(merge.merge_models[k]);
    }
    if (!info.train_bcs_info.is_object()) info.train_bcs_info = json::object();
    // The size is read before the list is moved from on the next line.
    info.train_bcs_info["nGroups"] = list.size();
    info.train_bcs_info["BCList"] = std::move(list);
}

}  // namespace ood

bool DatasetOODImporter::_has_to_be_executed() { return option_truthy(_context->get_option("generate.ood", json())); }

AIPassOutcome DatasetOODImporter::_exec() {
    ood::load_samples(get_ir()->get_ood_info_instance(), ood::samples_file(*_context));
    return AIPassOutcome::SUCCESS;
}

bool DatasetOODPreprocessing::_has_to_be_executed() {
    return option_truthy(_context->get_option("generate.ood", json()));
}

// Changes nothing: unusable samples end the pass by an exception. The samples must be loaded
// before it runs.
AIPassOutcome DatasetOODPreprocessing::_exec() {
    ood::check_samples(get_ir()->get_ood_info_instance());
    return AIPassOutcome::SUCCESS;
}

bool BinaryClassifierOOD::_has_to_be_executed() { return option_truthy(_context->get_option("generate.ood", json())); }

AIPassOutcome BinaryClassifierOOD::_exec() {
    AIIntermediateRepresentation& ir = *get_ir();
    ood::take_classifiers(ir.get_ood_info_instance(), ir.get_merge_info_instance());
    return AIPassOutcome::SUCCESS;
}

bool MergeInfoOOD::_has_to_be_executed() { return option_truthy(_context->get_option("generate.ood", json())); }

// Overwrites any connections, inputs and outputs the merge already had. The number of models is
// not checked here: a single model gives one input, one output and no connection.
AIPassOutcome MergeInfoOOD::_exec() {
    MergeInfo& merge = get_ir()->get_merge_info_instance();
    ood::OodDescription d = ood::ood_merge_description(merge.merge_models.size());
    merge.merge_connections = std::move(d.connections);
    merge.merge_inputs = std::move(d.inputs);
    merge.merge_outputs = std::move(d.outputs);
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
