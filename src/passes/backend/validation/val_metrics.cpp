/*
 * Compares one output's reference with its prediction and returns named figures that
 * ValidationSuccessChecker later looks up by name. An integer-only comparison yields a single
 * figure and returns early. The float path first zeroes NaN and infinities in copies, which serve
 * the classifier test and the accuracy, then keeps just the pairs finite on both sides for the
 * error sums. Two passes over those pairs produce the figures, the second needing the means from
 * the first. Non-finite elements are reported through a separate tally.
 */
#include "passes/backend/validation/val_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "passes/backend/validation/non_finite.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {

bool is_integer_dtype(DType t) {
    switch (t) {
        case DType::Int8: case DType::Int16: case DType::Int32: case DType::Int64:
        case DType::UInt8: case DType::UInt16: case DType::UInt32: case DType::UInt64: case DType::Bool:
            return true;
        default:
            return false;
    }
}

// Float32 values with NaN and infinities read as 0; `found` tells whether there were any.
std::vector<float> clean_floats(const NdArray& a, bool& found) {
    const NdArray f = a.dtype() == DType::Float32 ? a : a.astype(DType::Float32);
    std::vector<float> out(f.view<float>().begin(), f.view<float>().end());
    found = false;
    for (float& v : out)
        if (!std::isfinite(v)) {
            v = 0.0f;
            found = true;
        }
    return out;
}

// JSON has no NaN or infinity, so these become null. The success checker reads a null l2r as
// infinite error, so null must not be replaced by 0 here.
json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

ValMetricPtr make(const std::string& name, const std::string& desc, double v, bool experimental = false) {
    return std::make_shared<ValMetric>(name, desc, number(v), metric_value_text(v), experimental);
}

// Rows of probabilities (non-negative, summing to 1) or one-hot rows: what a classifier gives.
bool looks_like_classifier(const std::vector<float>& r, std::int64_t classes) {
    // The divisibility test keeps the row loop inside the buffer. Single-column data is refused
    // because a column of 1s would otherwise pass as one-hot rows.
    if (classes < 2 || r.empty() || r.size() % std::size_t(classes) != 0) return false;
    for (std::size_t row = 0; row < r.size(); row += std::size_t(classes)) {
        double sum = 0.0;
        for (std::int64_t c = 0; c < classes; ++c) {
            const float v = r[row + std::size_t(c)];
            if (v < 0.0f || v > 1.0f) return false;
            sum += v;
        }
        // The tolerance absorbs float rounding: a row summing to 0.9995 is accepted, one summing
        // to 0.998 is not.
        if (std::fabs(sum - 1.0) > 1e-3) return false;
    }
    return true;
}

// `from` is a flat offset, while the result is relative to it. Ties keep the lowest index: {0.4,
// 0.4, 0.2} gives 0, as does a row of zeros.
std::size_t argmax(const std::vector<float>& v, std::size_t from, std::size_t n) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (v[from + i] > v[from + best]) best = i;
    return best;
}

}  // namespace

std::string metric_value_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return fmt::format("{:.8g}", v);
}

ValMetrics::ValMetrics(std::string label, Mode mode, bool integer_only, std::int64_t n_samples)
    : label_(std::move(label)), mode_(std::move(mode)), integer_only_(integer_only), n_samples_(n_samples) {}

bool ValMetrics::experimental_asked(const std::string& name) const {
    // A single name is matched whole, so a joined "a+b" selects nothing here unless it arrives
    // already split into the vector.
    if (const auto* one = std::get_if<std::string>(&mode_)) return *one == name || *one == "all";
    const auto& many = std::get<std::vector<std::string>>(mode_);
    return std::find(many.begin(), many.end(), name) != many.end() ||
           std::find(many.begin(), many.end(), "all") != many.end();
}

// A float call overwrites has_nan_inf, tally and is_classifier, so they describe the latest call
// on this object.
std::vector<ValMetricPtr> ValMetrics::operator()(const NdArray& ref, const NdArray& pred, const json& classifier) {
    // Just the element counts are compared, not the shapes; elements are paired by flat index, so
    // {2,3} against {6} is accepted.
    if (ref.size() != pred.size())
        throw ValueError(fmt::format("{}: reference and prediction differ in size: {} vs {}", label_, ref.size(),
                                     pred.size()));
    std::vector<ValMetricPtr> out;
    if (integer_only_) {
        if (!is_integer_dtype(ref.dtype()) || !is_integer_dtype(pred.dtype()))
            throw ValueError(fmt::format("{}: integer comparison of non-integer data", label_));
        const auto r = ref.to_int64s();
        const auto p = pred.to_int64s();
        std::int64_t worst = 0;
        // Subtracts the smaller from the larger: r = -3 and p = 5 give 8.
        for (std::size_t i = 0; i < r.size(); ++i) worst = std::max(worst, r[i] > p[i] ? r[i] - p[i] : p[i] - r[i]);
        out.push_back(std::make_shared<ValMetric>("max_lsb", "largest difference in integer steps (LSB)",
                                                  json(worst), std::to_string(worst)));
        return out;
    }
    const auto cr = clean_floats(ref, has_nan_inf[0]);
    const auto cp = clean_floats(pred, has_nan_inf[1]);
    // A scalar has no last axis, so it counts as one class.
    const std::int64_t classes = ref.ndim() > 0 ? ref.shape().back() : 1;

    // The rows of a classifier keep their places (NaN and infinities read as 0 there).
    is_classifier = option_truthy(classifier) ? classes >= 1 : looks_like_classifier(cr, classes);
    if (is_classifier && classes >= 1 && !cr.empty()) {
        const std::size_t c = std::size_t(classes);
        std::size_t hits = 0, rows = cr.size() / c;
        // Both sides use the reference's row length. With 8 values and 4 classes there are 2 rows;
        // one matching arg-max gives 50.00%.
        for (std::size_t row = 0; row < rows; ++row) hits += argmax(cr, row * c, c) == argmax(cp, row * c, c);
        const double acc = rows ? 100.0 * double(hits) / double(rows) : 0.0;
        out.push_back(std::make_shared<ValMetric>("acc", "Accuracy (class, axis=-1)", number(acc),
                                                  fmt::format("{:.2f}%", acc)));
    }
    // The other figures over the elements finite on both sides; the rest are tallied.
    std::vector<float> r, p;
    tally = NonFiniteTally{};
    if (has_nan_inf[0] || has_nan_inf[1]) {
        // Non-finite elements must be found in the unmodified values, since cr and cp already hold
        // 0 in their place.
        const NdArray rf = ref.dtype() == DType::Float32 ? ref : ref.astype(DType::Float32);
        const NdArray pf = pred.dtype() == DType::Float32 ? pred : pred.astype(DType::Float32);
        tally = tally_non_finite(rf.view<float>(), pf.view<float>());
        for (std::size_t i = 0; i < cr.size(); ++i)
            if (non_finite_pair(rf.view<float>()[i], pf.view<float>()[i]) == NonFinitePair::Finite) {
                // Both sides are pushed together so that r[i] and p[i] remain a pair.
                r.push_back(cr[i]);
                p.push_back(cp[i]);
            }
    } else {
        r = cr;
        p = cp;
        tally.finite = static_cast<std::int64_t>(r.size());
    }
    const std::size_t n = r.size();
    double sq = 0, ab = 0, diff_sum = 0, rr = 0, pp = 0, rp = 0, r_sum = 0;
    // l2r has its own float32 sums; taking sq and pp instead would change its rounding and the
    // value held against the threshold.
    float sq32 = 0, pp32 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = double(r[i]) - double(p[i]);
        sq += d * d;
        ab += std::fabs(d);
        diff_sum += d;
        rr += double(r[i]) * r[i];
        pp += double(p[i]) * p[i];
        rp += double(r[i]) * p[i];
        r_sum += r[i];
        const float d32 = p[i] - r[i];
        sq32 += d32 * d32;
        pp32 += p[i] * p[i];
    }
    // With no finite pair the divisor is NaN, so rmse, mae, mean and std become null with the text
    // "nan".
    const double cnt = n ? double(n) : std::numeric_limits<double>::quiet_NaN();
    const double mean_d = diff_sum / cnt;
    double var = 0, dev = 0;
    const double r_mean = r_sum / cnt;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = double(r[i]) - double(p[i]) - mean_d;
        var += d * d;
        dev += (double(r[i]) - r_mean) * (double(r[i]) - r_mean);
    }
    // The epsilon avoids dividing by zero for an all-zero prediction: reference {1} against {0}
    // gives 1 / 2^-23 = 8388608.
    const float l2r = std::sqrt(sq32) / (std::sqrt(pp32) + std::numeric_limits<float>::epsilon());
    // Reference {1,2,3} against {1,2,4} has sq = 1 and dev = 2, giving 0.5. A constant reference
    // has no spread to divide by: an exact match scores 1, anything else minus infinity.
    const double nse = dev > 0 ? 1.0 - sq / dev : (sq == 0 ? 1.0 : -std::numeric_limits<double>::infinity());
    const double norms = std::sqrt(rr) * std::sqrt(pp);
    // A zero vector has no direction: two of them count as identical (1), one alone as unrelated
    // (0).
    const double cos = norms > 0 ? rp / norms : (rr == 0 && pp == 0 ? 1.0 : 0.0);
    out.push_back(make("rmse", "Root Mean Squared Error", std::sqrt(sq / cnt)));
    out.push_back(make("mae", "Mean Absolute Error", ab / cnt));
    out.push_back(make("l2r", "L2 relative error", double(l2r)));
    out.push_back(make("mean", "Mean error (reference - predicted)", mean_d));
    // Differences {1, 3} have mean 2 and std 1, while rmse is sqrt(5): a constant offset raises
    // rmse but not std.
    out.push_back(make("std", "Standard deviation of the error", std::sqrt(var / cnt)));
    out.push_back(make("nse", "Nash-Sutcliffe efficiency", nse));
    out.push_back(make("cos", "Cosine similarity", cos));
    if (experimental_asked("snr")) {
        // rr = 100 and sq = 1 give 20 dB; a zero error gives infinity, stored as null with the
        // text "inf".
        const double snr = sq > 0 ? 10.0 * std::log10(rr / sq) : std::numeric_limits<double>::infinity();
        out.push_back(make("snr", "Signal-to-noise ratio (dB)", snr, true));
    }
    if (tally.alike > 0 || tally.differ > 0) {
        std::vector<std::string> lines;
        if (tally.alike > 0) lines.push_back(non_finite_alike_line(tally));
        if (tally.differ > 0) lines.push_back(non_finite_differ_line(tally));
        // The success checker reads "differ" and "first_differ" by these keys, and a positive
        // "differ" fails the run whatever the other figures say.
        const json value = {{"alike", tally.alike}, {"differ", tally.differ}, {"finite", tally.finite},
                            {"first_differ", tally.first_differ}};
        out.push_back(std::make_shared<ValMetric>(kNonFiniteMetric, "NaN and infinities: alike, differing, finite",
                                                  value, value.dump(), false, true, std::move(lines)));
    }
    (void)n_samples_;
    return out;
}

}  // namespace corvane
