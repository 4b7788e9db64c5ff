// The out-of-distribution detector's front-end passes: OODThresholding chooses the decision
// threshold from the binary classifiers' predictions on held-out in- and out-of-distribution
// samples and records it with the detector's balanced accuracy; MergeInfoOOD describes how the
// classifiers join the main model (each fed by the main model's first output), so that the
// merged network gives the main output and the classifiers' scores.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "passes/ai_pass.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/reference_runners.hpp"

namespace corvane {

class Context;
struct MergeInfo;
struct OodInfo;

namespace ood {

// The classifiers' predictions side by side: one row per sample, the columns of classifier 0,
// then those of classifier 1, ... ValDataError for no prediction, one that is not two-dimensional,
// or predictions of different sample counts.
NdArray stack_predictions(const std::vector<NdArray>& per_classifier);

struct ThresholdChoice {
    double bal_accuracy = 0.0;  // percent
    double threshold = 0.0;
};

// The threshold among the 101 candidates i * 0.01 (i = 0..100) at which the true-positive rate
// (in-distribution scores above it) and the true-negative rate (out-of-distribution scores below
// it) are closest, the first such candidate on ties; the rates are float32 percentages of
// `n_ind` and `n_ood`, and the balanced accuracy their mean. A sample's score is the largest
// value of its row. ValDataError for a count of 0 or a matrix that is not two-dimensional.
ThresholdChoice binary_thresholding_definition(std::int64_t n_ind, std::int64_t n_ood, const NdArray& ind_pred,
                                               const NdArray& ood_pred);

// `value` rounded to two decimals on its exact binary value, halves to even (12.125 -> 12.12).
double round_two_decimals(double value);

// Per row of `ind_pred` then of `ood_pred`: whether its largest value is above `threshold`
// (equal is not above), each as a list of one truth value ("m_output_1").
nlohmann::ordered_json decisions(const NdArray& ind_pred, const NdArray& ood_pred, double threshold);

// The merge description of a detector of `models` models (model 0 the main one): the main
// model's input 0 the only network input; model 0's output 0, then each classifier's output 0
// the network outputs; each classifier fed on its input 0 by model 0's output 0.
struct OodDescription {
    nlohmann::ordered_json inputs, outputs, connections;
};
OodDescription ood_merge_description(std::size_t models);

// The .npz file of the detector's samples: the "data" of the --conf file's "ood" section (a
// relative path read from the description's folder), else the value of generate.ood when it
// names an .npz file. ValParamError when neither gives one.
std::filesystem::path samples_file(const Context& c);

// Reads the four sample sets of `npz` into `info` (x_test_ind, x_test_ood, and the validation
// set's inputs_bcs_ind and inputs_bcs_ood) and records the file as train_bcs_info["npz"].
// ValParamError naming the file when it cannot be read or lacks a set.
void load_samples(OodInfo& info, const std::filesystem::path& npz);

// Checks the sample sets: numbers, samples on the first axis, one sample shape for all four,
// at least one in- and one out-of-distribution test sample. ValDataError naming the set.
void check_samples(const OodInfo& info);

// The binary classifiers: the models of the run after the main one, recorded in train_bcs_info
// ("BCList", "nGroups"). ValParamError when the run has no classifier or one is no model file.
void take_classifiers(OodInfo& info, const MergeInfo& merge);

}  // namespace ood

// Reads the detector's samples from the user's .npz file (the classifiers are trained already).
class DatasetOODImporter final : public AIPass {
public:
    DatasetOODImporter() : AIPass(AIPassType::DATASET_OOD_IMPORTER) {}

protected:
    bool _is_singleton() const override { return true; }
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

// Checks the detector's samples before any classifier runs on them.
class DatasetOODPreprocessing final : public AIPass {
public:
    DatasetOODPreprocessing() : AIPass(AIPassType::DATASET_OOD_PREPROCESSING) {}

protected:
    bool _is_singleton() const override { return true; }
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

// Takes the already-trained binary classifiers: the -m models after the main model.
class BinaryClassifierOOD final : public AIPass {
public:
    BinaryClassifierOOD() : AIPass(AIPassType::BINARY_CLASSIFIER_OOD) {}

protected:
    bool _is_singleton() const override { return true; }
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

class OODThresholding final : public AIPass {
public:
    OODThresholding() : AIPass(AIPassType::ZOZIHEK) {}

    RunnerConfig runner_config;

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

class MergeInfoOOD final : public AIPass {
public:
    MergeInfoOOD() : AIPass(AIPassType::BONOHER) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
