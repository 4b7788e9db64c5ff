/*
 * Compares the C model's results with the reference's by L2 relative error, once per model output
 * and once per paired layer, and hands both lists to the report. `_exec` takes copies from the
 * validation store, undoes a reversed output order, gives the C outputs the reference's shapes,
 * turns codes into real values where the types differ, then measures. When both sides have layer
 * data, `_feature_phase` pairs the layers by id, by position and shape, or by nearest values,
 * depending on the model type and `validate.match_algo`. A layer above the threshold sets the
 * context's return status instead of throwing, so the report is still filled. `c_layer_names_` has
 * to be taken from the store before that phase, which may reorder the names held there.
 */
#include "passes/backend/validation/l2r_computer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/report/report.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/base/solution.hpp"
#include "passes/backend/validation/c_ai_runner.hpp"
#include "passes/backend/validation/validation_success_checker.hpp"
#include "core/logging.hpp"
#include "utilities/py_format.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {

// float32 values, NaN and infinities read as 0.
std::vector<float> clean(const NdArray& a) {
    const NdArray f = a.astype(DType::Float32);
    std::vector<float> v(f.view<float>().begin(), f.view<float>().end());
    // Without this a single NaN would spread through both sums and leave the whole output without
    // a usable figure. A zeroed element still counts: NaN in the C output against 3 in the
    // reference adds 9 to the squared difference.
    for (float& x : v)
        if (!std::isfinite(x)) x = 0.0f;
    return v;
}

std::string l2r_computer_shape_text(const NdShape& s) { return py::tuple_repr(std::vector<std::int64_t>(s.begin(), s.end())); }

// 2^-23, the float32 machine epsilon, the same value `l2r_output_errors` takes from
// `numeric_limits`, so both divisors are padded alike.
constexpr double kEps32 = 1.1920928955078125e-07;

// Defined by exclusion: a type not named here counts as integer, so a new non-integer `DType` has
// to be added to the list. Bool is left out, which keeps it from getting step counts or being
// dequantised.
bool is_integer(DType t) { return t != DType::Float32 && t != DType::Float64 && t != DType::Float16 && t != DType::Bool; }

// ||c - s(f)|| / (||c|| + eps32) over float32 element values, sums in double; s maps f to
// signs (zero counted as +1) when `to_sign`. NaN where an element is NaN.
double distance(const NdArray& c, const NdArray& f, bool to_sign) {
    // The loop runs over the elements of `c` and indexes `f` with the same position, so callers
    // must pass arrays of equal shape; both layer matchers compare shapes before they call.
    const NdArray cf = c.astype(DType::Float32), ff = f.astype(DType::Float32);
    const auto cv = cf.view<float>();
    const auto fv = ff.view<float>();
    double num = 0.0, den = 0.0;
    for (std::size_t k = 0; k < cv.size(); ++k) {
        float r = fv[k];
        // The 0.01 margin counts slightly negative values as +1 too: -0.005 becomes 1 and -0.02
        // becomes -1. NaN is kept out because its comparison is false and would turn it into a
        // plain -1, hiding it from the callers' NaN test.
        if (to_sign && !std::isnan(r)) r = r + 0.01f >= 0 ? 1.0f : -1.0f;
        const double d = double(cv[k]) - double(r);
        num += d * d;
        den += double(cv[k]) * double(cv[k]);
    }
    // For c = {3, 4} and f = {3, 3} this is 1 / 5 = 0.2. The norm of `c` is the divisor, so
    // swapping the arguments changes the result. The epsilon avoids a division by zero for an
    // all-zero `c`, at the price of a huge error: a difference norm of 1 then gives about 8.4
    // million.
    return double(float(std::sqrt(num)) / (float(std::sqrt(den)) + float(kEps32)));
}

// The largest |a - b| over integer elements of the same count.
std::optional<std::int64_t> max_steps(const NdArray& a, const NdArray& b) {
    // A step count has a meaning between integer codes alone, so floats, bools or differing counts
    // give no value rather than 0.
    if (!is_integer(a.dtype()) || !is_integer(b.dtype()) || a.size() != b.size()) return std::nullopt;
    // The elements are widened to 64 bits before subtracting, so narrow types cannot wrap: uint8
    // codes 250 and 5 are 245 steps apart. Two empty arrays give 0.
    std::int64_t worst = 0;
    for (std::int64_t k = 0; k < a.size(); ++k)
        worst = std::max<std::int64_t>(worst, std::llabs(std::int64_t(a.get(k)) - std::int64_t(b.get(k))));
    return worst;
}

std::string error_text(const std::optional<double>& e) { return e ? py::float_repr(*e) : std::string("None"); }

// Codes of a quantised integer format as float32 values, (q - zero point) * scale; anything else
// comes back unchanged.
NdArray l2r_computer_real_values(const NdArray& a, const std::optional<AIFormat>& fmt) {
    // An array that already holds floats passes through even when its format is quantised, so
    // callers can apply this to both sides without knowing which one carries codes. With scale 0.5
    // and zero point -128, the code -126 becomes 1.0.
    if (!fmt || !fmt->is_quantized_integer(AIBitSizes::any()) || !is_integer(a.dtype())) return a;
    std::vector<double> zeros;
    for (const auto& z : fmt->get_zero(std::vector<AIZeroPoint>{})) zeros.push_back(double(z.value()));
    const std::vector<double> scales = fmt->get_scale(std::vector<double>{});
    // Scales and zero points are used in pairs, one for the whole tensor or one per channel; when
    // the counts disagree the codes are handed back as they came.
    if (scales.empty() || scales.size() != zeros.size()) return a;
    return quantization::dequantize(a, scales, zeros);
}

}  // namespace

bool L2RComputer::_has_to_be_executed() {
    const Context& c = *_context;
    const MergeInfo& merge = get_ir()->get_merge_info_instance();
    // Merge information alone does not stop the pass, and neither does the merge or OOD option
    // alone: it takes both together.
    if (!merge.empty() &&
        (option_truthy(c.get_option("generate.merge", json())) || option_truthy(c.get_option("generate.ood", json()))))
        return false;
    if (c.get_command() != Command::VALIDATE) return false;
    return l2r_has_outputs_to_compare(c, _custom_layers_info);
}

// The L2 norm, 5 for {3, 4}. The sum is kept in double so that many small squares are not lost in
// float32 rounding. Unlike `clean`, it lets NaN and infinity through into the result.
float L2RComputer::_magnitude(const NdArray& t) {
    const NdArray f = t.astype(DType::Float32);
    double sum = 0.0;
    for (float v : f.view<float>()) sum += double(v) * double(v);
    return float(std::sqrt(sum));
}

std::vector<float> L2RComputer::_output_errors(const std::vector<NdArray>& outputs,
                                               const std::vector<NdArray>& c_outputs) const {
    return l2r_output_errors(outputs, c_outputs, _logger);
}

// One error per output, the norm of the difference over the norm of the C output. For a reference
// {1, 2} and C values {1, 3} that is 1 / sqrt(10), about 0.316. A mismatch in count or shape
// throws `AssertionError`: from `_exec` this ends the pass, while `tflite_layer_errors` catches it
// and drops just that layer. `logger` may be null.
std::vector<float> l2r_output_errors(const std::vector<NdArray>& outputs, const std::vector<NdArray>& c_outputs,
                                     Logger* logger) {
    if (outputs.size() != c_outputs.size())
        throw AssertionError(
            fmt::format("Number of outputs and c outputs differ: {} vs. {}", outputs.size(), c_outputs.size()));
    std::vector<float> errors;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (logger) logger->debug(fmt::format("Checking output {}", i));
        // The loop below walks the reference's elements and reads the C values at the same index,
        // so this check is also what keeps those reads in range.
        if (outputs[i].shape() != c_outputs[i].shape())
            throw AssertionError(fmt::format("Shape of reference and c are different for output {}: {} vs. {}", i,
                                             l2r_computer_shape_text(outputs[i].shape()), l2r_computer_shape_text(c_outputs[i].shape())));
        const auto r = clean(outputs[i]);
        const auto c = clean(c_outputs[i]);
        double num = 0.0, den = 0.0;
        for (std::size_t k = 0; k < r.size(); ++k) {
            // The difference is taken in float32 and widened before squaring, so the squares and
            // their sum keep double precision.
            const float d = c[k] - r[k];
            num += double(d) * d;
            den += double(c[k]) * c[k];
        }
        const float divisor = float(std::sqrt(den)) + std::numeric_limits<float>::epsilon();
        errors.push_back(float(std::sqrt(num)) / divisor);
    }
    return errors;
}

// Root mean square error per pair; extra entries of the longer list are ignored. A one-element
// array is compared with every element of the other side: {2} against {1, 2, 3} has differences 1,
// 0 and -1 and gives sqrt(2/3), about 0.816. Other count mismatches throw `ValueError`, which
// `tflite_layer_errors` takes as a layer to skip.
std::vector<float> L2RComputer::_rmse(const std::vector<NdArray>& values, const std::vector<NdArray>& c_values) {
    std::vector<float> errors;
    for (std::size_t i = 0; i < std::min(values.size(), c_values.size()); ++i) {
        const NdArray r = values[i].astype(DType::Float32);
        const NdArray c = c_values[i].astype(DType::Float32);
        if (r.size() != c.size() && r.size() != 1 && c.size() != 1)
            throw ValueError(fmt::format("operands could not be broadcast together with shapes ({},) ({},)", r.size(),
                                         c.size()));
        const std::int64_t n = std::max(r.size(), c.size());
        double sum = 0.0;
        for (std::int64_t k = 0; k < n; ++k) {
            const float d = float(r.get(r.size() == 1 ? 0 : k)) - float(c.get(c.size() == 1 ? 0 : k));
            sum += double(d) * d;
        }
        errors.push_back(float(std::sqrt(sum / double(n))));
    }
    return errors;
}

bool L2RComputer::_fix_c_output_order(const std::vector<NdArray>& m_outputs, std::vector<NdArray>& c_outputs) const {
    return fix_c_output_order(m_outputs, c_outputs, *_context, _logger);
}

// Changes both lists in place, so `_exec` passes copies. Entries past `count` or past the end of a
// list stay untouched, and so does the side of a pair that is already float.
void as_real_values_where_types_differ(std::vector<NdArray>& refs, std::vector<NdArray>& c_outputs, const AIGraph* graph,
                                       const Context& context, std::size_t count) {
    // An output forced to another data type (--output-data-type float32 on an int8 model) comes
    // from the C model in that type while the reference gives the model's own codes: both are
    // compared as the real values their formats stand for, never codes against floats.
    if (graph == nullptr) return;
    const auto tensors = graph->get_output_tensors();
    const auto& original = graph->get_original_outputs();
    const bool forced = option_truthy(context.get_option("generate.outputs_type", json()));
    for (std::size_t i = 0; i < count && i < refs.size() && i < c_outputs.size() && i < tensors.size(); ++i) {
        // Where both sides have the same type the codes stay codes, so an int8 output against an
        // int8 reference is measured in code units.
        if (refs[i].dtype() == c_outputs[i].dtype() || !tensors[i]) continue;
        std::optional<AIFormat> c_fmt, m_fmt;
        const auto arrays = tensors[i]->get_arrays();
        if (!arrays.empty() && arrays.front()->get_format()) c_fmt = *arrays.front()->get_format();
        // The reference normally shares the C output's format. With a forced output type that
        // format describes just the C side, and the reference's codes need the one of the original
        // output: if the C output is float32, its format would leave int8 reference codes
        // unconverted. The original list is used only when it lines up one to one with the output
        // tensors.
        m_fmt = c_fmt;
        if (forced && original.size() == tensors.size() && original[i].first) {
            const std::string key = fmt::format("out_{}", original[i].second);
            if (original[i].first->has_format(key)) m_fmt = *original[i].first->get_format(key);
        }
        refs[i] = l2r_computer_real_values(refs[i], m_fmt);
        c_outputs[i] = l2r_computer_real_values(c_outputs[i], c_fmt);
    }
}

// Returns true only when it has reversed `c_outputs` in place. It compares full shapes, so a C
// output delivered in a shape other than its reference's does not take part in a reversal.
bool fix_c_output_order(const std::vector<NdArray>& m_outputs, std::vector<NdArray>& c_outputs, const Context& context,
                        Logger* logger) {
    if (m_outputs.size() < 2 || c_outputs.size() != m_outputs.size()) return false;
    const OptionValue& mode = context.get_option("validate.mode", json());
    // A mode that is not a string is searched in its JSON text, and lower case makes the search
    // for "target" independent of how the option was typed.
    std::string text = mode.is_string() ? mode.get<std::string>() : mode.dump();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    if (text.find("target") == std::string::npos) return false;
    const std::size_t n = m_outputs.size();
    // Reference shapes (1, 10), (1, 4) against C shapes (1, 4), (1, 10) give `in_order` false and
    // `reversed` true, so the list is turned round. When all shapes are alike both stay true and
    // nothing moves, since shapes then say nothing about the order.
    bool in_order = true, reversed = true;
    for (std::size_t i = 0; i < n; ++i) {
        in_order = in_order && c_outputs[i].shape() == m_outputs[i].shape();
        reversed = reversed && c_outputs[i].shape() == m_outputs[n - 1 - i].shape();
    }
    // Only a whole reversal that the shapes prove; anything else is left for the checks to report.
    if (in_order || !reversed) return false;
    if (logger) logger->info("FIX: reverse the order of the c-outputs to compute the metrics.");
    std::reverse(c_outputs.begin(), c_outputs.end());
    return true;
}

// The conditions that do not depend on the command or on merging, which `_has_to_be_executed`
// checks itself. A run with a quantisation configuration counts as having no reference unless
// per-layer data was asked for; this comparison is case sensitive. A null `custom` counts as a
// complete model.
bool l2r_has_outputs_to_compare(const Context& c, const CustomLayersInformation* custom) {
    const OptionValue& details = c.get_option("validate.details", json());
    const bool full = details.is_string() && details.get<std::string>() == "PER_LAYER_WITH_DATA";
    const bool has_reference = !(option_truthy(c.get_option("generate.quantization_conf", false)) && !full);
    const bool test_model = !option_truthy(c.get_option("validate.no_exec_model", json()));
    const bool dry_run = option_truthy(c.get_option("env._DRY_RUN", json()));
    const bool incomplete = custom != nullptr && custom->is_incomplete_model();
    return !dry_run && test_model && has_reference && !incomplete;
}

// Pairing by values, for layers whose position is not used: each C feature goes to the reference
// of the same shape at the smallest distance, and a reference keeps one C feature at most. A C
// feature that loses its reference to a better one is not tried against its second choice.
L2RComputer::LayerMatching L2RComputer::_match_features(const std::vector<NdArray>& features,
                                                        const std::vector<CFeature>& c_features) const {
    LayerMatching out;
    if (features.empty() || c_features.empty()) return out;
    std::map<std::size_t, LayerMatch> matches;  // by reference position
    for (std::size_t i = 0; i < c_features.size(); ++i) {
        if (c_features[i].arrays.empty()) continue;
        const NdArray& c = c_features[i].arrays.front();
        bool signs = true;
        // Stays true only while each element is exactly -1 or 1. Such a binary output is compared
        // with the signs of the reference, as its distance to the full magnitudes would say little
        // about whether the layers correspond.
        for (std::int64_t k = 0; k < c.size() && signs; ++k) signs = c.get(k) == -1.0 || c.get(k) == 1.0;
        // A C feature that no reference shape fits adds nothing (not even for the last one).
        std::optional<std::size_t> best;
        double best_error = 0.0;
        for (std::size_t j = 0; j < features.size(); ++j) {
            if (features[j].shape() != c.shape()) continue;
            const double e = distance(c, features[j], signs);
            if (std::isnan(e)) continue;  // a NaN distance decides nothing
            // The strict comparison gives a tie to the earliest reference.
            if (!best || e < best_error) {
                best = j;
                best_error = e;
            }
        }
        if (!best) continue;
        const auto it = matches.find(*best);
        // Two C features may choose the same reference. With errors 0.3 and then 0.1 the second
        // replaces the first; in the other order the second is dropped here. On equal errors the
        // later C feature wins, since only a strictly smaller stored error is kept.
        if (it != matches.end() && it->second.error && *it->second.error < best_error) continue;
        matches[*best] = LayerMatch{c_features[i].id, std::int64_t(i), best_error, max_steps(features[*best], c)};
    }
    for (const auto& [j, m] : matches) out.matches.push_back(m);
    std::sort(out.matches.begin(), out.matches.end(), [](const LayerMatch& a, const LayerMatch& b) {
        return std::pair(a.ref_id, a.c_id) < std::pair(b.ref_id, b.c_id);
    });
    // All features are returned here, paired or not, and the two maps are keyed by each side's own
    // position. Equal keys therefore do not mean a pair, unlike in the maps of
    // `tflite_layer_errors`.
    for (std::size_t j = 0; j < features.size(); ++j) out.m_internal[std::int64_t(j)] = {features[j]};
    for (std::size_t i = 0; i < c_features.size(); ++i) out.c_internal[std::int64_t(i)] = c_features[i].arrays;
    return out;
}

// Pairing by position and shape: a C layer starts from the first reference at or after its id with
// its own shape, then moves on over later ones until it meets a reference that another C layer has
// claimed. `verbose` affects just the info messages, and the store is not touched.
std::vector<L2RComputer::LayerMatch> L2RComputer::_l2_error_by_layer(const std::vector<NdArray>& f_s,
                                                                     const std::vector<CFeature>& c_fs,
                                                                     bool verbose) const {
    Logger& log = *_logger;
    if (f_s.empty() || c_fs.empty()) {
        log.debug(f_s.empty() && c_fs.empty() ? "Skipping since python and c intermediate results not extracted"
                  : f_s.empty()               ? "Skipping since python intermediate results not extracted"
                                              : "Skipping since c intermediate results not extracted");
        return {};
    }
    // The ids of all C layers, gathered before matching starts, because the loop must know about
    // layers that come later in the list to stop in front of their references.
    std::set<std::int64_t> claimed;
    for (const CFeature& c : c_fs) claimed.insert(c.id);
    {
        std::vector<std::string> ids(claimed.size()), ml, cl;
        std::transform(claimed.begin(), claimed.end(), ids.begin(), [](std::int64_t v) { return std::to_string(v); });
        log.debug("{" + fmt::format("{}", fmt::join(ids, ", ")) + "}");
        for (std::size_t j = 0; j < f_s.size(); ++j) ml.push_back(fmt::format("{}:{}", j, l2r_computer_shape_text(f_s[j].shape())));
        for (std::size_t i = 0; i < c_fs.size(); ++i)
            cl.push_back(fmt::format("{}:({},{})", i, c_fs[i].id,
                                     c_fs[i].arrays.empty() ? "()" : l2r_computer_shape_text(c_fs[i].arrays.front().shape())));
        log.debug(fmt::format("mL: {}", fmt::join(ml, " ")));
        log.debug(fmt::format("cL: {}", fmt::join(cl, " ")));
    }
    std::map<std::int64_t, LayerMatch> matches;  // by the C layer's reference position
    const auto info = [&](const std::string& m) {
        if (verbose) log.info(m);
    };
    for (std::size_t i = 0; i < c_fs.size(); ++i) {
        const std::int64_t idx = c_fs[i].id;
        if (c_fs[i].arrays.empty()) continue;
        const NdArray& c = c_fs[i].arrays.front();
        log.debug(fmt::format("-->Trying to match c layer {} ({})", idx, np::array_str(c)));
        info(fmt::format("** cL({}):({},{})", i, idx, l2r_computer_shape_text(c.shape())));
        std::int64_t m_idx = idx;
        // When the next C feature has the same id and the same shape, this one is passed over, so
        // of a run of such features the last one is matched. Apart from this test, `m_idx` serves
        // the log line below.
        if (i + 1 < c_fs.size()) {
            m_idx = c_fs[i + 1].id;
            if (m_idx == idx && !c_fs[i + 1].arrays.empty() && c_fs[i + 1].arrays.front().shape() == c.shape()) {
                info(fmt::format(" skipping for next cl={}", i + 1));
                log.debug("<--");
                continue;
            }
        }
        std::vector<std::pair<std::int64_t, const NdArray*>> cdts;
        // For the last C feature against a lone reference the position test is dropped: id 7 may
        // still pair with position 0. In the general branch references in front of `idx` are ruled
        // out, as they come before the layer.
        if (f_s.size() == 1 && i + 1 == c_fs.size()) {
            // The one reference is at position 0, whatever position the C layer carries.
            if (f_s[0].shape() == c.shape()) cdts.emplace_back(0, &f_s[0]);
        } else {
            for (std::size_t j = 0; j < f_s.size(); ++j)
                if (std::int64_t(j) >= idx && f_s[j].shape() == c.shape()) cdts.emplace_back(std::int64_t(j), &f_s[j]);
        }
        info(fmt::format(" cdts={} ({},{})", cdts.size(), idx, m_idx));
        if (cdts.empty()) {
            info(" skipped");
            log.debug("<--");
            continue;
        }
        // An id can come back with another shape or further down the list. The later feature then
        // replaces the earlier match with its own first candidate; the loop below meets the same
        // error again and stops there, unless that error is NaN.
        if (matches.contains(idx)) {
            const double e = distance(c, *cdts.front().second, false);
            info(fmt::format("  overwrite {} {} err={}", idx, cdts.front().first, py::float_repr(e)));
            matches[idx] = LayerMatch{cdts.front().first, std::int64_t(i), e, max_steps(*cdts.front().second, c)};
        }
        // Candidates come in rising position. With C ids 3 and 6 and references 3 to 6 of one
        // shape, layer 3 matches reference 3, is moved to 4 and then 5, and stops at 6, which is
        // claimed. The last reference before the stop wins, not the one with the smallest error; a
        // repeated error also ends the search.
        for (const auto& [j, f] : cdts) {
            const double e = distance(c, *f, false);
            info(fmt::format(" t {} {} err={}", j, l2r_computer_shape_text(f->shape()), py::float_repr(e)));
            const auto it = matches.find(idx);
            if (it == matches.end()) {
                info("  matched");
                matches[idx] = LayerMatch{j, std::int64_t(i), e, max_steps(*f, c)};
            } else if (!claimed.contains(j) && !(it->second.error && e == *it->second.error)) {
                info("  overwrite");
                it->second = LayerMatch{j, std::int64_t(i), e, max_steps(*f, c)};
            } else {
                info("  skipped");
                break;
            }
        }
        log.debug("<--");
    }
    std::vector<LayerMatch> out;
    for (const auto& [k, m] : matches) out.push_back(m);
    std::sort(out.begin(), out.end(), [](const LayerMatch& a, const LayerMatch& b) {
        return std::tuple(a.ref_id, a.c_id, a.error.value_or(0)) < std::tuple(b.ref_id, b.c_id, b.error.value_or(0));
    });
    std::vector<std::string> texts;
    for (const auto& m : out) texts.push_back(fmt::format("(({}, {}), {})", m.ref_id, m.c_id, error_text(m.error)));
    info(fmt::format(" -> [{}]", fmt::join(texts, ", ")));
    return out;
}

L2RComputer::LayerMatching L2RComputer::_tflite_l2_error_by_layer(
    const std::vector<std::optional<std::vector<NdArray>>>& f_s, const std::vector<CFeature>& c_fs) const {
    return tflite_layer_errors(f_s, c_fs, *_logger, *_context);
}

// Pairing by id alone: the reference at position n is held against the C record with id n,
// whatever their shapes, as long as the element counts agree. It uses no member state; the logger
// and the context come in as arguments.
L2RComputer::LayerMatching L2RComputer::tflite_layer_errors(const std::vector<std::optional<std::vector<NdArray>>>& f_s,
                                                            const std::vector<CFeature>& c_fs, Logger& log,
                                                            const Context& ctx) {
    log.debug("-->Computing error for tflite layers");
    // Holds pointers into `f_s`, which must stay unchanged while the map is in use. Absent and
    // empty references get no entry and so never form a pair.
    std::map<std::int64_t, const std::vector<NdArray>*> by_id;
    for (std::size_t j = 0; j < f_s.size(); ++j)
        if (f_s[j] && !f_s[j]->empty() && f_s[j]->front().size() > 0) by_id[std::int64_t(j)] = &*f_s[j];
    log.debug(fmt::format("Number of c layers is {}", c_fs.size()));
    std::map<std::int64_t, std::size_t> c_by_id;  // the last C record of an id wins
    for (std::size_t i = 0; i < c_fs.size(); ++i) c_by_id[c_fs[i].id] = i;
    {
        std::vector<std::int64_t> a, b;
        for (const auto& [k, v] : by_id) a.push_back(k);
        for (std::size_t i = 0; i < c_fs.size(); ++i)
            if (std::find(b.begin(), b.end(), c_fs[i].id) == b.end()) b.push_back(c_fs[i].id);
        log.debug(fmt::format("[{}] vs. [{}]", fmt::join(a, ", "), fmt::join(b, ", ")));
    }
    std::set<std::int64_t> detailed;
    {
        // Reads a comma-separated list of layer ids, or a single integer option through its text
        // form. Words that are not wholly a number are ignored: "3, 7,9x" gives 3 and 7, because
        // `strtoll` skips leading blanks but stops at the x.
        const OptionValue& opt = ctx.get_option("validate.detail_layers", json(""));
        const std::string text = opt.is_string() ? opt.get<std::string>() : opt.is_number_integer() ? opt.dump() : "";
        std::size_t start = 0;
        while (true) {
            const std::size_t end = text.find(',', start);
            const std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            char* stop = nullptr;
            // `strtoll` reports overflow through `errno` and does not reset it on success, so an
            // old value would reject good words.
            errno = 0;
            const long long v = word.empty() ? 0 : std::strtoll(word.c_str(), &stop, 10);
            // The empty test must come first: for an empty word `strtoll` was not called and
            // `stop` is still null.
            if (!word.empty() && errno == 0 && *stop == '\0') detailed.insert(v);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    const bool all_values = option_truthy(ctx.get_option("validate.values", json()));
    LayerMatching out;
    for (std::size_t pos = 0; pos < f_s.size(); ++pos) {
        const std::int64_t index = std::int64_t(pos);
        const auto r = by_id.find(index);
        const auto c = c_by_id.find(index);
        if (r == by_id.end() || c == c_by_id.end()) continue;
        const std::int64_t c_pos = std::int64_t(c->second);
        log.debug(fmt::format("Computing error for tflite layer {}", index));
        // Stored before anything is measured, so a layer whose comparison fails below has no match
        // but keeps its data on both sides.
        out.m_internal[index] = *r->second;
        out.c_internal[index] = c_fs[c->second].arrays;
        // One layer that cannot be compared (no C array, other counts or shapes, an element
        // that is no number) is skipped; the others are still measured.
        try {
            std::vector<NdArray> ref, got;
            // Flattening makes the later shape checks compare element counts, so a C array of
            // shape (1, 256) can be held against a reference of (1, 8, 8, 4).
            for (const NdArray& a : *r->second) ref.push_back(a.flatten());
            for (const NdArray& a : c_fs[c->second].arrays) got.push_back(a.flatten());
            // Checked here because `_rmse` would otherwise stretch a one-element array over the
            // other side. Further outputs of the layer are checked by the two error functions,
            // whose exceptions are caught below.
            if (got.empty() || ref.front().size() != got.front().size())
                throw ValueError(fmt::format("{} vs. {} elements", ref.front().size(), got.empty() ? 0 : got.front().size()));
            const std::vector<float> rmse = _rmse(ref, got);
            const std::vector<float> l2r = l2r_output_errors(ref, got, &log);
            std::vector<std::string> rt, lt;
            for (float v : rmse) rt.push_back(py::float32_repr(v));
            for (float v : l2r) lt.push_back(py::float32_repr(v));
            log.debug(fmt::format("rmse: tflite {} -> c {}: [{}]", index, c_pos, fmt::join(rt, ", ")));
            log.debug(fmt::format("l2r: tflite {} -> c {}: [{}]", index, c_pos, fmt::join(lt, ", ")));
            const std::optional<std::int64_t> lsb = max_steps(ref.front(), got.front());
            if (lsb) log.debug(fmt::format("max_lsb: tflite {} -> c {}: {}", index, c_pos, *lsb));
            if (detailed.contains(index) || all_values) {
                const NdArray& a = ref.front();
                const NdArray& b = got.front();
                for (std::int64_t p = 0; p < std::min(a.size(), b.size()); ++p) {
                    const double x = a.get(p), y = b.get(p);
                    // Written as a negated "less than" so that NaN, for which every ordering
                    // comparison is false, is caught along with large values. The bound lies just
                    // below 2^63, about 9.22e18, which keeps the casts in the next step within
                    // range.
                    if (!(std::fabs(x) < 9.2e18) || !(std::fabs(y) < 9.2e18))
                        throw ValueError(fmt::format("element {} is no number an integer can hold", p));
                    // The logged difference is between whole parts: 2.9 against 1.2 shows 1. It
                    // goes to the log alone and does not enter the layer's error.
                    const long long d = (long long)std::trunc(x) - (long long)std::trunc(y);
                    log.debug(fmt::format("Position {} Error is {} ({} vs. {})", p, d, py::str(x), py::str(y)));
                }
            }
            // A layer with several outputs gets the mean of their errors, 0.2 for 0.1 and 0.3,
            // while its step count comes from the first output alone.
            double mean = 0.0;
            for (float v : l2r) mean += double(v);
            mean /= double(std::max<std::size_t>(l2r.size(), 1));
            out.matches.push_back(LayerMatch{index, c_pos, mean, lsb});
        } catch (const ValueError&) {
            log.debug(fmt::format("Computing error for tflite layer {} failed", index));
        } catch (const AssertionError&) {
            log.debug(fmt::format("Computing error for tflite layer {} failed", index));
        }
    }
    log.debug("<--Computed error for tflite layers");
    return out;
}

// The limit for a layer's error: the expected error from the options if one is set and can be
// read, else `kErrorThreshold`.
double L2RComputer::feature_threshold(const json& expected_error) {
    if (!option_truthy(expected_error)) return kErrorThreshold;
    const std::optional<double> v = ValidationSuccessChecker::expected_error(expected_error);
    return v.value_or(kErrorThreshold);
}

// Rewrites `features` and the first array of the matching `c_fs` entries in place, so the caller
// hands over copies. `c_names` runs parallel to `c_fs`; C layers without a name are left alone.
void L2RComputer::onnx_real_values(std::vector<NdArray>& features, std::vector<CFeature>& c_fs,
                                   const std::vector<std::string>& c_names, AIGraph* graph, const json& conf,
                                   Logger* log) {
    // ONNX Runtime gives a quantised node's real values, which the code may hold as codes of
    // another integer scheme (unsigned made signed), and float values the model never quantises
    // (a convolution's output before its activation and QuantizeLinear) that the code holds as
    // integer codes: those C layers are compared by the real values of their output array's
    // format, against the reference as that format holds it (the rounding and clipping any code
    // in that format makes are not the layer's error).
    if (graph == nullptr) return;
    // Two lookups lead from a C layer to its format: C name to node name through the layer
    // origins, then node name to the graph's layer. If either step finds nothing, the pair is left
    // as it is.
    std::map<std::string, AILayerPtr> layers;
    for (const AILayerPtr& l : graph->get_layers())
        if (l) layers[l->get_name()] = l;
    std::map<std::string, std::string> node_of;
    for (const CAiRunner::CLayerOrigin& o : CAiRunner::c_layer_origins(conf, graph)) node_of[o.c_name] = o.node;
    for (std::size_t i = 0; i < c_fs.size() && i < c_names.size(); ++i) {
        CFeature& f = c_fs[i];
        // A C layer without a label has id -1, and the negative test has to come before the cast
        // to `size_t`, which would turn it into a huge index. Pairs in which the reference is
        // already integer, or the C data already float, need no conversion.
        if (f.id < 0 || std::size_t(f.id) >= features.size() || f.arrays.empty() || !is_integer(f.arrays.front().dtype()) ||
            is_integer(features[std::size_t(f.id)].dtype()))
            continue;
        const auto node = node_of.find(c_names[i]);
        const auto layer = node == node_of.end() ? layers.end() : layers.find(node->second);
        if (layer == layers.end()) continue;
        const std::vector<AIArrayPtr> outs = layer->second->get_io_arrays(*graph).second;
        if (outs.empty() || !outs.front() || !outs.front()->get_format()) continue;
        const AIFormat& format = *outs.front()->get_format();
        // Exactly one scale is required, so formats with a scale per channel and formats without
        // any are not converted.
        if (format.get_scale(std::vector<double>{}).size() != 1) continue;
        f.arrays.front() = l2r_computer_real_values(f.arrays.front(), format);
        NdArray& ref = features[std::size_t(f.id)];
        // Quantising and dequantising puts the reference on the format's grid. With scale 0.5 and
        // zero point 0, a reference of 1.3 becomes code 3 and then 1.5; a C code of 3 is also 1.5,
        // so the error is 0 rather than the 0.2 of rounding.
        ref = l2r_computer_real_values(quantization::quantize_values(ref, format, log), format);
    }
}

// Pairs the layers, writes the paired data back to the store, logs the table and judges it against
// the threshold. `c_features` must be in the order of the store's layer names and model ids as
// they stand on entry, because both are looked up by position.
std::vector<L2RComputer::LayerMatch> L2RComputer::_feature_phase(const std::vector<NdArray>& given_features,
                                                                 const std::vector<NdArray>& c_features) {
    const Context& c = *_context;
    InputOutput& store = *_input_output;
    Logger& log = *_logger;
    // The C layers with the model layer each stands for (its runner's labels).
    std::vector<CFeature> c_fs;
    // A C feature without a stored id gets -1, which equals no reference position and so stays out
    // of the pairing by id.
    for (std::size_t i = 0; i < c_features.size(); ++i)
        c_fs.push_back(CFeature{i < store.c_layer_model_ids.size() ? store.c_layer_model_ids[i] : -1, {c_features[i]}});
    std::vector<NdArray> onnx_features;
    if (c.net_type == "onnx") {
        // A copy, since `onnx_real_values` changes the references in place and the caller's list
        // is const. The other model types go on with the given list uncopied.
        onnx_features = given_features;
        onnx_real_values(onnx_features, c_fs, store.c_layer_names, _network ? _network->get_graph().get() : nullptr,
                         _solution ? _solution->get_c_config() : json::object(), _logger);
    }
    const std::vector<NdArray>& features = c.net_type == "onnx" ? onnx_features : given_features;
    if (option_truthy(c.get_option("validate.values", json()))) {
        for (std::size_t i = 0; i < features.size(); ++i) {
            log.debug(fmt::format("Feature {}", i));
            log.debug(np::array_str(features[i]));
        }
        for (std::size_t i = 0; i < c_features.size(); ++i) {
            log.debug(fmt::format("C Feature {}", i));
            log.debug(np::array_str(c_features[i]));
        }
    }
    const OptionValue& algo = c.get_option("validate.match_algo", json());
    std::vector<LayerMatch> matches;
    // Turns a map by id into a list whose index is the id: ids 2 and 5 give six entries, of which
    // 0, 1, 3 and 4 are empty arrays. Negative ids are dropped, and only a layer's first array is
    // kept.
    const auto by_id = [](const std::map<std::int64_t, std::vector<NdArray>>& m) {
        // Stored back laid out by id: an empty array where an id has no pair.
        std::vector<NdArray> v(m.empty() ? 0 : std::size_t(std::max<std::int64_t>(m.rbegin()->first + 1, 0)));
        for (const auto& [k, arrays] : m)
            if (k >= 0 && !arrays.empty()) v[std::size_t(k)] = arrays.front();
        return v;
    };
    // TFLite models are paired by id whatever this says. "new" moves Keras and ONNX models from
    // pairing by id to position and shape; any other model type uses the same method with "new"
    // and pairing by nearest values without it.
    const bool new_algo = algo.is_string() && algo.get<std::string>() == "new";
    // A TFLite operator's, an ONNX node's or a Keras layer's output is held against the C layer
    // carrying its position, as the generated code's layers know their model id.
    if (c.net_type == "tflite" || ((c.net_type == "keras" || c.net_type == "onnx") && !new_algo)) {
        std::vector<std::optional<std::vector<NdArray>>> f_s;
        // An empty array marks a layer without data; passing it on as absent keeps it out of the
        // pairing.
        for (const NdArray& f : features)
            f_s.push_back(f.size() ? std::optional<std::vector<NdArray>>(std::vector<NdArray>{f}) : std::nullopt);
        LayerMatching r = _tflite_l2_error_by_layer(f_s, c_fs);
        matches = std::move(r.matches);
        // The references were all read from the `X86_PYTHON` slot, but the paired list goes back
        // under a platform that depends on the model type; for ONNX it replaces the list it came
        // from.
        const RunPlatform reference = c.net_type == "tflite"  ? RunPlatform::X86_TFLITE
                                      : c.net_type == "keras" ? RunPlatform::X86_KERAS
                                                              : RunPlatform::X86_PYTHON;
        store.set_data(IOType::INTERNAL, reference, by_id(r.m_internal));
        std::vector<NdArray> c_by_id = by_id(r.c_internal);
        // Each id's C layer by name, the last of an id as the pairing takes it (the saved archive
        // shapes a layer's arrays by its C output).
        std::vector<std::string> names_by_id(c_by_id.size());
        for (std::size_t i = 0; i < c_fs.size() && i < store.c_layer_names.size(); ++i)
            if (c_fs[i].id >= 0 && std::size_t(c_fs[i].id) < names_by_id.size())
                names_by_id[std::size_t(c_fs[i].id)] = store.c_layer_names[i];
        // The loop above also names ids that found no reference. Their data entry is empty, so the
        // name is cleared to match.
        for (std::size_t k = 0; k < c_by_id.size(); ++k)
            if (c_by_id[k].size() == 0) names_by_id[k].clear();
        // The C data is now laid out by id, so position k stands for model layer k. Data, ids and
        // names are read by a common position and have to be replaced together; changing one alone
        // would attach names to the wrong layers.
        store.c_layer_model_ids.clear();
        for (std::size_t k = 0; k < c_by_id.size(); ++k) store.c_layer_model_ids.push_back(std::int64_t(k));
        store.c_layer_names = std::move(names_by_id);
        store.set_data(IOType::INTERNAL, RunPlatform::TARGET_C, std::move(c_by_id));
    } else if (new_algo) {
        log.info("NOTE: using new algo for l2 relative error evaluation");
        matches = _l2_error_by_layer(features, c_fs);
        std::vector<std::string> texts;
        for (const auto& m : matches) texts.push_back(fmt::format("(({}, {}), {})", m.ref_id, m.c_id, error_text(m.error)));
        log.debug(fmt::format("Matching are [{}]", fmt::join(texts, ", ")));
    } else {
        LayerMatching r = _match_features(features, c_fs);
        matches = std::move(r.matches);
        for (const auto& m : matches)
            log.debug(fmt::format("Error: ref {} -> {}: {}", m.ref_id, m.c_id, error_text(m.error)));
        store.set_data(IOType::INTERNAL, RunPlatform::X86_KERAS, by_id(r.m_internal));
        store.set_data(IOType::INTERNAL, RunPlatform::TARGET_C, by_id(r.c_internal));
    }
    // The per-layer table.
    for (const LayerMatch& m : matches) {
        // `m.c_id` is a position in the C features as they came in, so the name is taken from
        // `c_layer_names_`, saved before the phase. The store's own names may by now be ordered by
        // model id.
        const std::string c_name =
            m.c_id >= 0 && std::size_t(m.c_id) < c_fs.size() && std::size_t(m.c_id) < c_layer_names_.size()
                ? c_layer_names_[std::size_t(m.c_id)]
                : std::string();
        log.info(fmt::format("layer {:>4} -> c {:>4} {:<24} l2r={}{}", m.ref_id, m.c_id, c_name, error_text(m.error),
                             m.max_lsb ? fmt::format(" max_lsb={}", *m.max_lsb) : std::string()));
    }
    const double threshold = feature_threshold(c.get_option("validate.expected_error", json()));
    // The first match above the limit is reported and ends the loop, so later layers that also
    // exceed it show up in the table alone. An error equal to the limit passes.
    for (const LayerMatch& m : matches)
        if (m.error && *m.error > threshold) {
            // The command fails; the layer that made it fail is named.
            const std::string c_name = m.c_id >= 0 && std::size_t(m.c_id) < c_layer_names_.size()
                                           ? " " + c_layer_names_[std::size_t(m.c_id)]
                                           : std::string();
            log.error(fmt::format("E: per-layer error above {}: layer {} (c {}{}) l2r={}", py::float_repr(threshold),
                                 m.ref_id, m.c_id, c_name, error_text(m.error)));
            // The failure is recorded rather than thrown, so `_exec` still writes the report with
            // all the matches.
            _context->return_status = 1;
            break;
        }
    return matches;
}

AIPassOutcome L2RComputer::_exec() {
    if (_input_output == nullptr) throw AssertionError("the run has no validation data store");
    const InputOutput& store = *_input_output;
    const std::vector<NdArray>& outputs = store.get_data(IOType::OUTPUT, RunPlatform::X86_PYTHON);
    if (outputs.empty()) {
        // A reference run that declined the model leaves nothing to hold the C model against.
        _logger->info("No reference outputs: the L2 relative errors of the outputs are not computed");
        return AIPassOutcome::UNCHANGED;
    }
    // Copied rather than referenced, like the C features below, because `_feature_phase` may
    // replace these entries of the store while it is still reading the lists.
    const std::vector<NdArray> features = store.get_data(IOType::INTERNAL, RunPlatform::X86_PYTHON);
    std::vector<NdArray> c_outputs = store.get_data(IOType::OUTPUT, RunPlatform::TARGET_C);
    if (c_outputs.empty()) throw AssertionError("C outputs not found");
    // Must come before the reshaping below, which pairs outputs by position: with the order still
    // reversed, sizes would be compared against the wrong reference. The store keeps its own
    // order, as `c_outputs` is a copy.
    _fix_c_output_order(outputs, c_outputs);
    const std::vector<NdArray> c_features = store.get_data(IOType::INTERNAL, RunPlatform::TARGET_C);
    c_layer_names_ = store.c_layer_names;
    // The C outputs may be flat per sample: compare them under the reference's shapes.
    std::vector<NdArray> shaped;
    // A C output whose element count differs from its reference keeps its shape, and
    // `_output_errors` then throws with both shapes in the message.
    for (std::size_t i = 0; i < c_outputs.size(); ++i)
        shaped.push_back(i < outputs.size() && c_outputs[i].size() == outputs[i].size() ? c_outputs[i].reshape(outputs[i].shape())
                                                                                         : c_outputs[i]);
    // The conversion to real values works in place, and the store's reference has to keep the
    // model's own codes.
    std::vector<NdArray> refs = outputs;
    as_real_values_where_types_differ(refs, shaped, _network ? _network->get_graph().get() : nullptr, *_context,
                                      refs.size());
    const std::vector<float> err_outputs = _output_errors(refs, shaped);
    _logger->debug(fmt::format("validate match algorithm is {}",
                               _context->get_option("validate.match_algo", json()).dump()));
    json matches_json = json::array();
    if (!features.empty() && !c_features.empty()) {
        const std::vector<LayerMatch> matches = _feature_phase(features, c_features);
        // Each entry has the form [[reference, C position], error], with null for a missing error.
        for (const LayerMatch& m : matches)
            matches_json.push_back(json::array({json::array({m.ref_id, m.c_id}), m.error ? json(*m.error) : json()}));
    }
    json outs = json::array();
    for (float e : err_outputs) outs.push_back(double(e));
    _report->set_features_metrics(outs, matches_json, "l2r0", "x-cross");
    for (std::size_t i = 0; i < err_outputs.size(); ++i)
        _logger->info(fmt::format("L2 relative error of output #{}: {}", i + 1, py::float32_repr(err_outputs[i])));
    // The output errors are reported in both cases; the outcome tells whether the C run delivered
    // any layer data.
    return c_features.empty() ? AIPassOutcome::UNCHANGED : AIPassOutcome::SUCCESS;
}

}  // namespace corvane
