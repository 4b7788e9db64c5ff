// The validation metrics pass: compares the generated C model's outputs with the user's reference
// outputs and with the original model's host run, output by output, writes one accuracy report
// per output and hands the figures to the run's report.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "irs/report/report.hpp"
#include "passes/backend/validation/io_data.hpp"
#include "passes/backend/validation/val_metrics.hpp"

namespace corvane {

// One output of one comparison: the metrics and what the report says about them.
struct MetricsResult {
    std::vector<ValMetricPtr> n_metrics;
    int idx = 0;
    std::string desc;
    std::vector<std::string> notes;
    nlohmann::ordered_json stats = nlohmann::ordered_json::object();
};

class MetricsComputer : public IOData {
public:
    MetricsComputer() : IOData(AIPassType::TITEPUK) {}

    using Arrays = std::vector<NdArray>;

    // Fills the output sets, names and formats; true when the C outputs and a reference
    // (user files or the host run) are there to compare.
    virtual bool _load_data();
    // Counts and sizes of every output of every set, checked before anything changes
    // (ValDataError); then the host and reference outputs take the C outputs' shapes.
    void _check_data();
    // float32 values of `values`: quantised codes (any width) dequantised with their format's
    // pairs (per channel along the last axis: ValParamError when the count does not fit),
    // others cast; one note saying which.
    static NdArray _to_float32(const NdArray& values, const AIFormat& fmt, std::vector<std::string>& notes,
                               const std::string& pfx);
    MetricsResult _compute_metrics(const NdArray& ref_outs, const NdArray& pred_outs, std::int64_t n_samples, int idx,
                                   const std::string& cat, const std::string& desc);
    // The accuracy report of one result; appends the samples note.
    static void _write_metrics(MetricsResult& results, const std::function<void(const std::string&)>& writer,
                               const std::string& header);

    std::optional<Arrays> _c_outs, _mod_outs, _ref_outs;
    std::vector<AIFormat> _c_fmt_outs, _m_fmt_outs;
    std::vector<std::string> _c_name_outs;

protected:
    explicit MetricsComputer(AIPassType kind) : IOData(kind) {}
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

// The metrics of a merged network (several models merged, or a main model with its
// out-of-distribution detector): the same comparisons, the host outputs being the merged
// models' run; with the detector, its accuracy table after them.
class MetricsComputerMerge final : public MetricsComputer {
public:
    MetricsComputerMerge() : MetricsComputer(AIPassType::DUGANAL) {}

    // The detector's accuracy table: its balanced accuracy and the baseline's ("n/a" where
    // `metrics_ood` holds no second figure), one line per entry.
    static std::vector<std::string> ood_table(const nlohmann::ordered_json& metrics_ood);

    // With the detector, the C outputs are the main output and the decisions (the generated C
    // decision reduced the classifiers' scores): the names and formats follow.
    bool _load_data() override;

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

// The report's record of a result.
OutputMetricsEntry to_report_entry(const MetricsResult& result);

}  // namespace corvane
