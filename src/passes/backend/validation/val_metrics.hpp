// The figures that say how far a predicted output (the generated C model, or the host run of the
// original model) is from its reference, one output at a time.
//
// Float comparison (every element as float32; the figures below over the elements finite on both
// sides, the others tallied by non_finite.hpp in the custom metric "nan_inf"; the accuracy reads
// NaN and infinities as 0):
//   acc   classifiers only: share of samples whose arg-max over the last axis agrees, in percent
//   rmse  sqrt(mean((r - p)^2))            mae   mean(|r - p|)
//   l2r   ||p - r|| / (||p|| + eps32), in float32 like the per-layer error
//   mean  mean(r - p)                      std   std(r - p) (population)
//   nse   1 - sum((r - p)^2) / sum((r - mean(r))^2)
//   cos   r.p / (||r|| ||p||)
//   snr   experimental ("snr" in the mode): 10 log10(sum r^2 / sum (r - p)^2), in dB
// Integer comparison (both sides integer codes): max_lsb, the largest |r - p| in integer steps.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/report/report.hpp"
#include "passes/backend/validation/non_finite.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

class ValMetric final : public MetricItem {
public:
    ValMetric(std::string name, std::string desc, nlohmann::ordered_json value, std::string text,
              bool experimental = false, bool custom = false, std::vector<std::string> lines = {})
        : name_(std::move(name)), desc_(std::move(desc)), value_(std::move(value)), text_(std::move(text)),
          experimental_(experimental), custom_(custom), lines_(std::move(lines)) {}
    std::string name() const override { return name_; }
    std::string desc() const override { return desc_; }
    bool is_custom() const override { return custom_; }
    bool is_experimental() const override { return experimental_; }
    std::string to_str() const override { return text_; }
    nlohmann::ordered_json value() const override { return value_; }
    // A custom metric's own report lines (empty for the others).
    std::vector<std::string> get_str() const { return lines_; }

private:
    std::string name_, desc_;
    nlohmann::ordered_json value_;
    std::string text_;
    bool experimental_, custom_;
    std::vector<std::string> lines_;
};
using ValMetricPtr = std::shared_ptr<const ValMetric>;

class ValMetrics {
public:
    // The experimental selection: one name, or several ("a+b" split at '+').
    using Mode = std::variant<std::string, std::vector<std::string>>;

    // `label` names the output ("<cat>:<name>:<n>"); integer_only: the integer comparison.
    ValMetrics(std::string label, Mode mode, bool integer_only, std::int64_t n_samples = 0);

    // Compares `ref` with `pred` (same element count, samples first). `classifier`: an option
    // value; true forces the accuracy, anything else lets the reference decide (rows of
    // probabilities or one-hot rows over a last axis longer than 1). ValueError for element
    // counts that differ, or for integer_only with a non-integer side.
    std::vector<ValMetricPtr> operator()(const NdArray& ref, const NdArray& pred,
                                         const nlohmann::ordered_json& classifier);

    const std::string& label() const { return label_; }
    // After a call: whether the reference (0) and the prediction (1) held NaN or infinities.
    std::array<bool, 2> has_nan_inf{false, false};
    // After a float call: the elements finite on both sides, alike and differing.
    NonFiniteTally tally;
    bool is_classifier = false;

private:
    bool experimental_asked(const std::string& name) const;
    std::string label_;
    Mode mode_;
    bool integer_only_;
    std::int64_t n_samples_;
};

// The custom metric a float comparison adds where either side holds NaN or infinities: its value
// {"alike", "differ", "finite", "first_differ"}, its lines what they mean.
inline constexpr const char* kNonFiniteMetric = "nan_inf";

// Text of a metric value in the reports: up to 8 significant digits.
std::string metric_value_text(double v);

}  // namespace corvane
