/*
 * Compares the output arrays of a validate run pair by pair and turns them into metrics, a text
 * report and a stored record. `_load_data` gathers the C, Python and user reference outputs with
 * their names and formats, `_check_data` makes their counts and shapes agree, and `_exec` then
 * sends matching outputs through `_compute_metrics` and `_write_metrics`. These steps share member
 * lists indexed by output position, so loading has to come first and checking second. The merge
 * variant reuses the whole path and replaces the names and formats of a detector's outputs between
 * loading and checking.
 */
#include "passes/backend/validation/metrics_computer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "utilities/dtype.hpp"
#include "utilities/logger_writer.hpp"
#include "core/logging.hpp"
#include "utilities/py_format.hpp"
#include "utilities/quantization.hpp"
#include "utilities/table_writer.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {

// An empty list counts as absent, so a true result allows both dereferencing the optional and
// reading its first array.
bool present(const std::optional<MetricsComputer::Arrays>& a) { return a && !a->empty(); }

// Bool falls into the default case: boolean outputs skip the comparison in integer codes and are
// compared as float32.
bool is_int_dtype(DType t) {
    switch (t) {
        case DType::Int8: case DType::Int16: case DType::Int32: case DType::Int64:
        case DType::UInt8: case DType::UInt16: case DType::UInt32: case DType::UInt64:
            return true;
        default:
            return false;
    }
}
bool metrics_computer_is_float_dtype(DType t) { return t == DType::Float32 || t == DType::Float64; }
std::string dname(DType t) { return std::string(dtype_name(t)); }

// A null option reads as "host", and another non-string value becomes its JSON text. The lambda
// takes unsigned char because tolower is undefined for negative char values.
std::string mode_text(const OptionValue& v) {
    std::string s = v.is_string() ? v.get<std::string>() : (v.is_null() ? std::string("host") : v.dump());
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The search restarts at the beginning after each removal, so a match formed by joining the two
// remaining ends goes too: "a_out_outputput" without "_output" becomes "a_output" and then "a".
// `what` must not be empty, as an empty string is found at 0 without end.
std::string remove_all(std::string s, const std::string& what) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what)) s.erase(pos, what.size());
    return s;
}

// One line of JSON for the debug log, with each metric reduced to its name and value.
std::string result_text(const MetricsResult& r) {
    json j = {{"idx", r.idx}, {"desc", r.desc}, {"notes", r.notes}, {"stats", r.stats}};
    json m = json::array();
    for (const auto& item : r.n_metrics) m.push_back({{"name", item->name()}, {"value", item->value()}});
    j["n_metrics"] = m;
    return j.dump();
}

}  // namespace

// Called after `_write_metrics`, so the notes copied here include the line with the sample count
// that the writer adds.
OutputMetricsEntry to_report_entry(const MetricsResult& result) {
    OutputMetricsEntry e;
    e.n_metrics.assign(result.n_metrics.begin(), result.n_metrics.end());
    e.idx = result.idx;
    e.desc = result.desc;
    e.notes = result.notes;
    e.stats = result.stats;
    return e;
}

// Leaves the work to MetricsComputerMerge when there is merge information and generate.merge or
// generate.ood is set. The two conditions exclude each other, so a run is not measured twice.
// Merge information with neither option set is still handled here.
bool MetricsComputer::_has_to_be_executed() {
    const Context& c = *_context;
    const MergeInfo& merge = get_ir()->get_merge_info_instance();
    if (!merge.empty() &&
        (option_truthy(c.get_option("generate.merge", json())) || option_truthy(c.get_option("generate.ood", json()))))
        return false;
    if (c.get_command() != Command::VALIDATE) return false;
    return !option_truthy(c.get_option("env._DRY_RUN", json()));
}

// Returns true when the C outputs and at least one set to compare them with are present. Names and
// formats are filled in output order, one per output, which `_compute_metrics` relies on when it
// looks them up by index.
bool MetricsComputer::_load_data() {
    if (_input_output == nullptr) throw AssertionError("the run has no validation data store");
    const InputOutput& store = *_input_output;
    const Context& c = *_context;
    const json& conf = _solution->get_c_config();
    _c_outs = store.get_data(IOType::OUTPUT, RunPlatform::TARGET_C);
    // The Python outputs are not fetched when the model was not executed or the custom layers
    // leave it incomplete. The comparisons that need them then drop out unless the member already
    // holds data.
    if (!option_truthy(c.get_option("validate.no_exec_model", json())) &&
        !(_custom_layers_info != nullptr && _custom_layers_info->is_incomplete_model()))
        _mod_outs = store.get_data(IOType::OUTPUT, RunPlatform::X86_PYTHON);
    _ref_outs = store.get_data(IOType::OUTPUT, RunPlatform::USER_FILE);
    // The lists below are filled by appending, so a second call would double them without this
    // reset.
    _c_name_outs.clear();
    _c_fmt_outs.clear();
    _m_fmt_outs.clear();
    if (option_truthy(c.get_option("validate.val_from_json", json()))) {
        if (!conf.contains("json_c_net_out")) throw KeyError("'json_c_net_out'");
        // The record is a triple: names come from item 0 and formats from item 2, in parallel
        // order. In this branch the model formats must be recorded as well, while the other branch
        // can fall back on the C formats.
        const json& out = conf.at("json_c_net_out");
        if (!out.is_array() || out.size() != 3)
            throw ValueError(fmt::format("json_c_net_out: expected 3 items, got {}", out.is_array() ? out.size() : 1));
        for (const auto& n : out.at(0)) _c_name_outs.push_back(n.get<std::string>());
        for (const auto& f : out.at(2)) _c_fmt_outs.push_back(format_from_record(f));
        if (!conf.contains("m_out_puhenirs")) throw KeyError("'m_out_puhenirs'");
        for (const auto& f : conf.at("m_out_puhenirs")) _m_fmt_outs.push_back(format_from_record(f));
    } else {
        AIGraphPtr graph = _network ? _network->get_graph() : nullptr;
        const auto tensors = graph ? graph->get_output_tensors() : std::vector<AITensorPtr>{};
        if (!tensors.empty()) {
            for (const auto& t : tensors) {
                _c_name_outs.push_back(remove_all(t->get_name(), "_output"));
                // The format of the tensor's first array stands for the whole output. A tensor
                // without arrays or without a format stops the run here, before the lists can
                // differ in length.
                const auto arrays = t->get_arrays();
                if (arrays.empty() || !arrays.front()->get_format())
                    throw ValueError(fmt::format("Attribute fmt not present in array of {}", t->get_name()));
                _c_fmt_outs.push_back(*arrays.front()->get_format());
            }
        } else {
            // No graph at hand (a run from a generated description): the description's records.
            CIoInfos infos = _get_c_io_infos("c_net_out");
            _c_name_outs = infos.names;
            _c_fmt_outs = infos.formats;
        }
        // The model's own output formats are those of the C outputs unless the description
        // records them apart.
        if (conf.contains("m_out_puhenirs"))
            for (const auto& f : conf.at("m_out_puhenirs")) _m_fmt_outs.push_back(format_from_record(f));
        else
            _m_fmt_outs = _c_fmt_outs;
        // Outputs forced to another data type (--output-data-type) are delivered by conversions
        // behind the model's own outputs: the reference data are in the formats of those.
        const auto& original = graph ? graph->get_original_outputs() : std::vector<LayerOutput>{};
        // Original outputs and formats are paired by position, so with unequal counts the
        // overrides are skipped and the formats stay as they are.
        if (option_truthy(c.get_option("generate.outputs_type", json())) && original.size() == _m_fmt_outs.size())
            for (std::size_t i = 0; i < original.size(); ++i) {
                const auto& [layer, port] = original[i];
                // Port 0 gives the key "out_0". An entry without a layer, or whose layer lacks
                // that key, keeps the format chosen above.
                const std::string key = fmt::format("out_{}", port);
                if (layer && layer->has_format(key)) _m_fmt_outs[i] = *layer->get_format(key);
            }
    }
    return present(_c_outs) && (present(_mod_outs) || present(_ref_outs));
}

// Needs a true result from `_load_data`, since the C outputs are dereferenced unchecked. Element
// counts have to match, not shapes: a reference of shape (10, 4) passes against a C output of (10,
// 1, 1, 4), as both hold 40 elements.
void MetricsComputer::_check_data() {
    const Arrays& c = *_c_outs;
    if (_c_fmt_outs.size() != _c_name_outs.size() || _c_name_outs.size() != c.size())
        throw ValDataError(fmt::format("different # of fmts/names: fmts/{},names/{} instead c/{}", _c_fmt_outs.size(),
                                       _c_name_outs.size(), c.size()));
    if (_m_fmt_outs.size() != c.size())
        throw ValDataError(fmt::format("different # of model formats: {} instead c/{}", _m_fmt_outs.size(), c.size()));
    // Every output of every set is checked before any array is reshaped.
    const auto check = [&](const std::optional<Arrays>& other, const char* tag) {
        if (!present(other)) return;
        if (other->size() != c.size())
            throw ValDataError(fmt::format("different # of outputs: c/{} instead {}/{}", c.size(), tag, other->size()));
        for (std::size_t i = 0; i < c.size(); ++i)
            if ((*other)[i].size() != c[i].size())
                throw ValDataError(i == 0 ? fmt::format("different # of element: c/{} instead {}/{}", c[i].size(), tag,
                                                        (*other)[i].size())
                                          : fmt::format("different # of element (output {}): c/{} instead {}/{}",
                                                        i + 1, c[i].size(), tag, (*other)[i].size()));
    };
    check(_mod_outs, "m");
    check(_ref_outs, "r");
    // The sets take the C output's shape in the members themselves. Later steps can therefore take
    // the last axis as channels and the first as samples on both sides.
    for (auto* other : {&_mod_outs, &_ref_outs})
        if (present(*other))
            for (std::size_t i = 0; i < c.size(); ++i) (**other)[i] = (**other)[i].reshape(c[i].shape());
}

// Integer codes of a quantised format become real values, and other data are just cast. With scale
// 0.5 and zero point -128, code 10 gives (10 + 128) * 0.5 = 69. What was done is appended to
// `notes`, prefixed with `pfx` to tell the two sides apart.
NdArray MetricsComputer::_to_float32(const NdArray& values, const AIFormat& fmt, std::vector<std::string>& notes,
                                     const std::string& pfx) {
    // Float data under a quantised format are taken as real values already. Applying the scale to
    // them would dequantise twice.
    if (fmt.is_quantized_integer(AIBitSizes::any()) && !metrics_computer_is_float_dtype(values.dtype())) {
        const std::vector<double> scales = *fmt.get_scale();
        std::vector<double> zeros;
        for (const auto& z : *fmt.get_zero()) zeros.push_back(double(z.value()));
        if (scales.empty() || zeros.empty() || scales.size() != zeros.size())
            throw ValParamError(fmt::format("{}: quantised format without matching scales and zero points: {}", pfx,
                                            fmt.str()));
        const std::int64_t channels = values.ndim() ? values.shape().back() : 1;
        const bool per_channel = scales.size() > 1;
        // Several pairs normally belong to the last axis. Eight pairs on shape (1, 8, 5) miss the
        // last axis but match axis 1, so the codes are returned as they are; on shape (1, 5, 5)
        // they match no axis and raise an error.
        if (per_channel && std::int64_t(scales.size()) != channels) {
            bool some_axis = false;
            for (int d = 0; d < values.ndim(); ++d) some_axis = some_axis || values.dim(d) == std::int64_t(scales.size());
            if (!some_axis)
                throw ValParamError(fmt::format("{}: {} per-channel quantisation pairs for a last axis of {}", pfx,
                                                scales.size(), channels));
            // Quantised along another axis (an ONNX per-axis QuantizeLinear output): the format
            // does not say which, so both sides are compared in codes, steps as they are.
            notes.push_back(fmt::format("{}{} data are compared as codes ({} quantisation pairs along an axis other "
                                        "than the last)",
                                        pfx, dname(values.dtype()), scales.size()));
            return values.astype(DType::Float32);
        }
        // The note shows the first pair, with the number of pairs added for per-channel data.
        std::string desc = "s=" + py::float_repr(scales[0]) + " zp=" + fmt.get_zero()->front().str();
        if (per_channel) desc += fmt::format(" (per channel, {} pairs)", scales.size());
        notes.push_back(pfx + dname(values.dtype()) + " data are dequantized with " + desc);
        // float32 arithmetic throughout: subtract the zero point, then scale.
        const NdArray f = values.astype(DType::Float32);
        NdArray out = NdArray::zeros(values.shape(), DType::Float32);
        auto src = f.view<float>();
        auto dst = out.view<float>();
        for (std::size_t i = 0; i < src.size(); ++i) {
            // The last axis varies fastest, and its length was checked above to equal the number
            // of pairs, so the remainder is the channel: with 3 pairs, element 7 uses pair 1.
            const std::size_t ch = per_channel ? i % scales.size() : 0;
            dst[i] = (src[i] - float(zeros[ch])) * float(scales[ch]);
        }
        return out;
    }
    if (values.dtype() != DType::Float32) notes.push_back(pfx + dname(values.dtype()) + " data are converted to np.float32");
    return values.astype(DType::Float32);
}

// Compares one output in up to two rounds: in integer codes where the types allow it, then in
// float32 in either case. The metrics of both rounds go into one list, codes first. `idx` counts
// from 0 and is shown from 1 in the label and description.
MetricsResult MetricsComputer::_compute_metrics(const NdArray& ref_in, const NdArray& pred_outs, std::int64_t n_samples,
                                                int idx, const std::string& cat, const std::string& desc) {
    const Context& c = *_context;
    const AIFormat& m_fmt = _m_fmt_outs.at(std::size_t(idx));
    const AIFormat& c_fmt = _c_fmt_outs.at(std::size_t(idx));
    const std::string label = cat + ":" + _c_name_outs.at(std::size_t(idx)) + ":" + std::to_string(idx + 1);

    // Without the experimental option the mode stays an empty list. A single name is passed as a
    // plain string, and "a+b" as the list {"a", "b"}.
    ValMetrics::Mode mode = std::vector<std::string>{};
    const OptionValue& exp = c.get_option("validate.experimental", json());
    if (exp.is_string() && !exp.get<std::string>().empty()) {
        std::vector<std::string> parts;
        const std::string s = exp.get<std::string>();
        std::size_t start = 0;
        for (std::size_t pos; (pos = s.find('+', start)) != std::string::npos; start = pos + 1)
            parts.push_back(s.substr(start, pos - start));
        parts.push_back(s.substr(start));
        if (parts.size() == 1) mode = parts[0];
        else mode = parts;
    }
    MetricsResult res;
    std::vector<std::string> notes;
    if (ref_in.dtype() != pred_outs.dtype())
        notes.push_back("data type is different: r/" + dname(ref_in.dtype()) + " instead p/" + dname(pred_outs.dtype()));

    const auto classifier = [&] { return c.get_option("validate.classifier", json()); };
    // A float reference of the imported graph is no integer run: its outputs are compared as
    // real values only (no step count), the generated model's codes dequantised.
    const bool float_reference = cat == "x-cross" && _input_output && !_input_output->float_reference_label.empty();
    if (float_reference)
        notes.push_back("the reference is the " + _input_output->float_reference_label +
                        " (the imported graph run in float32): compared in float32");
    // Equal integer types are compared code by code without conversion. The choice rests on the
    // element types alone; the formats are not consulted.
    if (!float_reference && is_int_dtype(ref_in.dtype()) && ref_in.dtype() == pred_outs.dtype()) {
        ValMetrics m(label, mode, true);
        for (auto& item : m(ref_in, pred_outs, classifier())) res.n_metrics.push_back(item);
    } else if (!float_reference && (c_fmt.is_quantized_integer() || c_fmt.is_non_quantized_integer()) &&
               is_int_dtype(pred_outs.dtype())) {
        // The prediction holds integers but the reference has another type. The reference is
        // therefore brought into the C format's codes first, and the prediction stays untouched.
        ValMetrics m(label, mode, true);
        NdArray r = ref_in;
        if (!metrics_computer_is_float_dtype(ref_in.dtype()) && ref_in.dtype() != pred_outs.dtype() && c_fmt.is_quantized_integer() &&
            m_fmt.is_quantized_integer() && !(m_fmt == c_fmt)) {
            // Codes of the model's format (an output forced from int8 to uint8): into the C format's.
            std::vector<std::string> ignored;
            // Goes through real values: int8 code 10 with scale 0.5 and zero point -128 is 69.0,
            // which is code 138 in a uint8 format with scale 0.5 and zero point 0. The notes are
            // dropped because the float32 round below reports the same dequantisation.
            r = quantization::int_format_quantize(_to_float32(ref_in, m_fmt, ignored, ""), c_fmt, false, _logger).codes;
            r = r.astype(c_fmt.get_dtype());
        } else if (metrics_computer_is_float_dtype(ref_in.dtype())) {
            // Quantising clips to the format's range, and a plain integer format is clipped
            // before the cast, so out-of-range references cannot wrap around.
            if (c_fmt.is_quantized_integer())
                r = quantization::int_format_quantize(ref_in, c_fmt, false, _logger).codes;
            else {
                const int bits = c_fmt.get_bit_size();
                // For 8 bits the limits are -128 to 127 when signed and 0 to 255 when unsigned. A
                // reference of 300.7 is cut to 300 and then limited to 127 in int8. Float64 is
                // used because float32 cannot hold a limit such as 2147483647 exactly.
                const double lo = c_fmt.is_signed() ? -std::ldexp(1.0, bits - 1) : 0.0;
                const double hi = c_fmt.is_signed() ? std::ldexp(1.0, bits - 1) - 1 : std::ldexp(1.0, bits) - 1;
                NdArray clipped = ref_in.astype(DType::Float64);
                for (std::int64_t i = 0; i < clipped.size(); ++i)
                    clipped.set(i, std::clamp(std::trunc(clipped.get(i)), lo, hi));
                r = clipped;
            }
            r = r.astype(c_fmt.get_dtype());
        }
        for (auto& item : m(r, pred_outs, classifier())) res.n_metrics.push_back(item);
    }
    // Narrowing here means `_to_float32` sees float32 and adds no conversion note; a float64
    // reference still shows in the note about different data types, which is taken from `ref_in`.
    const NdArray ref_outs = ref_in.dtype() == DType::Float64 ? ref_in.astype(DType::Float32) : ref_in;
    // The sides are read with separate formats, so codes of different scales or zero points meet
    // as real values.
    const NdArray r32 = _to_float32(ref_outs, m_fmt, notes, "r/");
    const NdArray p32 = _to_float32(pred_outs, c_fmt, notes, "p/");
    if (option_truthy(c.get_option("validate.values", json())) && _logger) {
        const std::int64_t rn = r32.ndim() ? r32.shape()[0] : 1, pn = p32.ndim() ? p32.shape()[0] : 1;
        // An empty first axis gives zero items per sample instead of a division by zero. Taking
        // the smaller of both counts in the loops keeps the indices within both arrays.
        const std::int64_t rs = rn ? r32.size() / rn : 0, ps = pn ? p32.size() / pn : 0;
        const auto rv = r32.view<float>();
        const auto pv = p32.view<float>();
        for (std::int64_t i = 0; i < std::min(rn, pn); ++i) {
            _logger->debug(fmt::format("Comparison of outputs for batch {}", i));
            for (std::int64_t j = 0; j < std::min(rs, ps); ++j) {
                // With 4 items per sample, item 1 of sample 2 is element 9. Equality is exact, so
                // a pair of NaN values is listed as different.
                const float a = rv[std::size_t(i * rs + j)], b = pv[std::size_t(i * ps + j)];
                _logger->debug(fmt::format("{} {}: {} vs. {}", j, a == b ? "equal" : "different", py::float32_repr(a),
                                           py::float32_repr(b)));
            }
        }
    }
    // This round also receives the sample count, which the integer rounds do not.
    ValMetrics m(label, mode, false, n_samples);
    for (auto& item : m(r32, p32, classifier())) res.n_metrics.push_back(item);
    // The flags are read after the metrics have run; index 0 belongs to the reference and index 1
    // to the prediction.
    if (m.has_nan_inf[0]) notes.push_back("r/ - nan/inf values are set to zeros");
    if (m.has_nan_inf[1]) notes.push_back("p/ - nan/inf values are set to zeros");
    // The length of the last axis is taken as the number of classes, and a scalar counts as one.
    // With one class the note about accuracy is left out.
    const std::int64_t n_classes = ref_outs.ndim() ? ref_outs.shape().back() : 1;
    if (!m.is_classifier && n_classes > 1)
        notes.push_back("ACC metric is not computed (\"--classifier\" option can be used to force it)");
    res.idx = idx;
    res.desc = desc + " #" + std::to_string(idx + 1);
    res.notes = std::move(notes);
    // `n_size` divides by the first axis, so a length of zero has to raise first. Shape (10, 4)
    // gives 40 / 10 = 4 items per sample. `n_samples` comes from the caller, not from this shape.
    const std::int64_t first = ref_outs.ndim() ? ref_outs.shape()[0] : 1;
    if (first == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
    res.stats = {{"n_classes", n_classes}, {"n_samples", n_samples}, {"n_size", ref_outs.size() / first}};
    return res;
}

// Four passes over the metrics cover the four combinations of custom and experimental, so each
// metric is printed once, grouped by kind. `results` is changed: the sample count joins its notes
// and so reaches the stored record too.
void MetricsComputer::_write_metrics(MetricsResult& results, const std::function<void(const std::string&)>& writer,
                                     const std::string& header) {
    results.notes.push_back(fmt::format("{} samples ({} items per sample)", results.stats.at("n_samples").dump(),
                                        results.stats.at("n_size").dump()));
    writer("\n" + header);
    writer(std::string(100, '-'));
    for (std::size_t i = 0; i < results.notes.size(); ++i)
        writer((i == 0 ? "notes: - " : "       - ") + results.notes[i]);
    std::string line = " ";
    for (const auto& m : results.n_metrics)
        if (!m->is_custom() && !m->is_experimental()) line += m->name() + "=" + m->to_str() + " ";
    writer("\n" + line);
    for (const auto& m : results.n_metrics)
        if (m->is_custom() && !m->is_experimental()) {
            const auto lines = m->get_str();
            if (!lines.empty()) writer("");
            for (const auto& l : lines) writer(l);
        }
    // Labels are collected before anything is written because the column width is known only after
    // the last one. A 14-character label beside a widest one of 20 gets 6 spaces.
    std::vector<std::pair<std::string, std::string>> exp;
    std::size_t width = 0;
    for (const auto& m : results.n_metrics)
        if (!m->is_custom() && m->is_experimental()) {
            exp.emplace_back("  " + m->desc() + " (" + m->name() + ")", m->to_str());
            width = std::max(width, exp.back().first.size());
        }
    if (!exp.empty()) {
        writer("\n Experimental metrics");
        writer(" " + std::string(60, '-'));
        for (const auto& [label, value] : exp) writer(label + std::string(width - label.size(), ' ') + " : " + value);
    }
    for (const auto& m : results.n_metrics)
        if (m->is_custom() && m->is_experimental()) {
            const auto lines = m->get_str();
            if (!lines.empty()) writer("");
            for (const auto& l : lines) writer(" " + l);
        }
}

// Missing data end the pass as UNCHANGED with just a heading in the report, and no metrics record
// is set. Otherwise both the record and the report text are stored after the last comparison.
AIPassOutcome MetricsComputer::_exec() {
    const Context& c = *_context;
    const OptionValue mode = c.get_option("validate.mode", json());
    const std::string mode_s = mode_text(mode);
    // The 0 for a missing store does not reach the metrics, as `_load_data` throws in that case.
    const std::int64_t n_samples = _input_output ? _input_output->get_batch_size() : 0;
    Logger& log = *_logger;
    // The same writer feeds the info log and keeps the text that `str()` later hands to the
    // report.
    LoggerWriter writer(LoggerWriter::logger_info(log), 120, false, 1);
    if (!_load_data()) {
        writer.h1("No metrics are computed, ref data not available.");
        _report->append_validation_report(writer.str());
        return AIPassOutcome::UNCHANGED;
    }
    writer.h1("Computing the metrics...", -1);
    _check_data();
    // Holds pointers to the member sets instead of copies, so the members must stay in place while
    // the comparisons run.
    struct Comparison {
        const std::optional<Arrays>* ref;
        const std::optional<Arrays>* pred;
        std::string cat, desc, opening, header_head, header_tail, note;
    };
    // The order here is the order in the report. With all three sets present all three comparisons
    // run; without a user reference only the cross comparison remains, and without Python outputs
    // only the first.
    const std::vector<Comparison> comparisons = {
        {&_ref_outs, &_c_outs, "c-model", mode_s + " c-model", "-->Comparing reference outputs and c outputs",
         "Accuracy report #", " for the generated " + mode_s + " C-model",
         "computed against the provided ground truth values"},
        {&_ref_outs, &_mod_outs, "model", "original model", "-->Comparing reference outputs and python outputs",
         "Accuracy report #", " for the reference model", "computed against the provided ground truth values"},
        {&_mod_outs, &_c_outs, "x-cross", "X-cross", "-->Comparing python outputs and c outputs",
         "Cross accuracy report #", " (reference vs C-model)",
         "the output of the reference model is used as ground truth/reference value"},
    };
    MetricCategories cats;
    const auto write = [&](const std::string& s) { writer(s); };
    for (const auto& cmp : comparisons) {
        if (!present(*cmp.ref) || !present(*cmp.pred)) continue;
        // The category is added before its outputs are measured, so that `cats.back()` below
        // refers to it.
        cats.emplace_back(cmp.cat, std::vector<OutputMetricsEntry>{});
        log.debug(cmp.opening);
        const Arrays& ref = **cmp.ref;
        const Arrays& pred = **cmp.pred;
        for (std::size_t i = 0; i < std::min(ref.size(), pred.size()); ++i) {
            MetricsResult res = _compute_metrics(ref[i], pred[i], n_samples, int(i), cmp.cat, cmp.desc);
            // Logged before the comparison's own note and the sample count are added, so the debug
            // line shows the notes of the computation alone.
            log.debug(result_text(res));
            res.notes.push_back(cmp.note);
            _write_metrics(res, write, cmp.header_head + std::to_string(i + 1) + cmp.header_tail);
            cats.back().second.push_back(to_report_entry(res));
        }
        log.debug("<--");
    }
    MetricsInput record;
    record.n_samples = n_samples;
    // The record keeps the option as given, while the report text uses the lower-case form.
    record.mode = mode;
    record.cats = std::move(cats);
    _report->set_metrics(std::move(record));
    _report->append_validation_report(writer.str());
    return AIPassOutcome::SUCCESS;
}

// Counterpart of the base condition: merge information has to be present together with
// generate.merge or generate.ood.
bool MetricsComputerMerge::_has_to_be_executed() {
    const Context& c = *_context;
    if (get_ir()->get_merge_info_instance().empty()) return false;
    if (!option_truthy(c.get_option("generate.merge", json())) && !option_truthy(c.get_option("generate.ood", json())))
        return false;
    if (c.get_command() != Command::VALIDATE) return false;
    return !option_truthy(c.get_option("env._DRY_RUN", json()));
}

// Item 0 is the detector's balanced accuracy and item 1 the baseline's. A missing or non-numeric
// item shows as "n/a"; integers print without decimals, so 91 becomes "91%" and 87.5 becomes
// "87.5%".
std::vector<std::string> MetricsComputerMerge::ood_table(const json& metrics_ood) {
    const auto cell = [&](std::size_t i) {
        if (!metrics_ood.is_array() || i >= metrics_ood.size() || !metrics_ood[i].is_number()) return std::string("n/a");
        const json& v = metrics_ood[i];
        return (v.is_number_integer() ? std::to_string(v.get<long long>()) : py::float_repr(v.get<double>())) + "%";
    };
    TableWriter table(0, "-");
    table.set_title("OOD accuracy report (OOD Balanced Accuracy vs Baseline Balanced Accuracy)");
    table.set_header(std::vector<Cell>{Cell("OOD_bal_acc"), Cell("bl_bal_acc")});
    table.add_row(std::vector<Cell>{Cell(cell(0)), Cell(cell(1))});
    table.add_note("");
    table.add_note(" OOD_bal_acc : OOD Balanced Accuracy");
    table.add_note(" bl_bal_acc  : Baseline Balanced Accuracy");
    table.add_note("");
    std::vector<std::string> lines;
    // The writer's sink gathers the printed lines in a list, which lets the caller decide where
    // they go.
    LoggerWriter writer([&](std::string_view line) { lines.emplace_back(line); });
    table.print_to(writer);
    return lines;
}

// With a detector, the C side delivers the main output and one Bool decision array, while the
// names and formats may still describe all outputs of the merge. Three names and formats are cut
// to the first plus a decision entry, giving the two that `_check_data` expects. Other data pass
// through unchanged.
bool MetricsComputerMerge::_load_data() {
    const bool loaded = MetricsComputer::_load_data();
    if (!option_truthy(_context->get_option("generate.ood", json())) || !present(_c_outs) || _c_outs->size() != 2 ||
        (*_c_outs)[1].dtype() != DType::Bool || _c_name_outs.size() < 2)
        return loaded;
    const AIFormat decision = AIFormat::build_from_numpy(DType::Bool);
    _c_name_outs.resize(1);
    _c_name_outs.push_back("ood_decision");
    for (auto* fmts : {&_c_fmt_outs, &_m_fmt_outs}) {
        // The minimum keeps the iterator inside an empty list. Such a list ends up with the
        // decision format alone, and `_check_data` then rejects the count.
        fmts->erase(fmts->begin() + std::min<std::ptrdiff_t>(1, std::ptrdiff_t(fmts->size())), fmts->end());
        fmts->push_back(decision);
    }
    return loaded;
}

// The detector table follows the base pass and goes to the log, not into the report, whose text
// was handed over inside the base call. It is logged even when the base pass found no data to
// compare.
AIPassOutcome MetricsComputerMerge::_exec() {
    const AIPassOutcome outcome = MetricsComputer::_exec();
    if (option_truthy(_context->get_option("generate.ood", json())))
        for (const auto& line : ood_table(get_ir()->get_ood_info_instance().metrics_ood)) _logger->info(line);
    return outcome;
}

}  // namespace corvane
