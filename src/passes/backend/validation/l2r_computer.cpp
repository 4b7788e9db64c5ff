#include "passes/backend/validation/l2r_computer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/base/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/report.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "utilities/logging.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {

// float32 values, NaN and infinities read as 0.
std::vector<float> clean(const NdArray& a) {
    const NdArray f = a.astype(DType::Float32);
    std::vector<float> v(f.view<float>().begin(), f.view<float>().end());
    for (float& x : v)
        if (!std::isfinite(x)) x = 0.0f;
    return v;
}

std::string shape_text(const NdShape& s) { return py::tuple_repr(std::vector<std::int64_t>(s.begin(), s.end())); }

}  // namespace

bool L2RComputer::_has_to_be_executed() {
    const Context& c = *_context;
    const MergeInfo& merge = get_ir()->get_merge_info_instance();
    if (!merge.empty() &&
        (option_truthy(c.get_option("generate.merge", json())) || option_truthy(c.get_option("generate.ood", json()))))
        return false;
    if (c.get_command() != Command::VALIDATE) return false;
    const OptionValue& details = c.get_option("validate.details", json());
    const bool full = details.is_string() && details.get<std::string>() == "PER_LAYER_WITH_DATA";
    const bool has_reference = !(option_truthy(c.get_option("generate.quantization_conf", false)) && !full);
    const bool test_model = !option_truthy(c.get_option("validate.no_exec_model", json()));
    const bool dry_run = option_truthy(c.get_option("env._DRY_RUN", json()));
    const bool incomplete = _bohipuk != nullptr && _bohipuk->is_incomplete_model();
    return !dry_run && test_model && has_reference && !incomplete;
}

float L2RComputer::_magnitude(const NdArray& t) {
    const NdArray f = t.astype(DType::Float32);
    double sum = 0.0;
    for (float v : f.view<float>()) sum += double(v) * double(v);
    return float(std::sqrt(sum));
}

std::vector<float> L2RComputer::_output_errors(const std::vector<NdArray>& outputs,
                                               const std::vector<NdArray>& c_outputs) const {
    if (outputs.size() != c_outputs.size())
        throw AssertionError(
            fmt::format("Number of outputs and c outputs differ: {} vs. {}", outputs.size(), c_outputs.size()));
    std::vector<float> errors;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (_logger) _logger->debug(fmt::format("Checking output {}", i));
        if (outputs[i].shape() != c_outputs[i].shape())
            throw AssertionError(fmt::format("Shape of reference and c are different for output {}: {} vs. {}", i,
                                             shape_text(outputs[i].shape()), shape_text(c_outputs[i].shape())));
        const auto r = clean(outputs[i]);
        const auto c = clean(c_outputs[i]);
        double num = 0.0, den = 0.0;
        for (std::size_t k = 0; k < r.size(); ++k) {
            const float d = c[k] - r[k];
            num += double(d) * d;
            den += double(c[k]) * c[k];
        }
        const float divisor = float(std::sqrt(den)) + std::numeric_limits<float>::epsilon();
        errors.push_back(float(std::sqrt(num)) / divisor);
    }
    return errors;
}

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
    if (m_outputs.size() < 2 || c_outputs.size() != m_outputs.size()) return false;
    const OptionValue& mode = _context->get_option("validate.mode", json());
    std::string text = mode.is_string() ? mode.get<std::string>() : mode.dump();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    if (text.find("target") == std::string::npos) return false;
    const std::size_t n = m_outputs.size();
    bool in_order = true, reversed = true;
    for (std::size_t i = 0; i < n; ++i) {
        in_order = in_order && c_outputs[i].shape() == m_outputs[i].shape();
        reversed = reversed && c_outputs[i].shape() == m_outputs[n - 1 - i].shape();
    }
    // Only a whole reversal that the shapes prove; anything else is left for the checks to report.
    if (in_order || !reversed) return false;
    _logger->info("FIX: reverse the order of the c-outputs to compute the metrics.");
    std::reverse(c_outputs.begin(), c_outputs.end());
    return true;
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
    const std::vector<NdArray>& features = store.get_data(IOType::INTERNAL, RunPlatform::X86_PYTHON);
    std::vector<NdArray> c_outputs = store.get_data(IOType::OUTPUT, RunPlatform::TARGET_C);
    if (c_outputs.empty()) throw AssertionError("C outputs not found");
    _fix_c_output_order(outputs, c_outputs);
    const std::vector<NdArray>& c_features = store.get_data(IOType::INTERNAL, RunPlatform::TARGET_C);
    // The C outputs may be flat per sample: compare them under the reference's shapes.
    std::vector<NdArray> shaped;
    for (std::size_t i = 0; i < c_outputs.size(); ++i)
        shaped.push_back(i < outputs.size() && c_outputs[i].size() == outputs[i].size() ? c_outputs[i].reshape(outputs[i].shape())
                                                                                         : c_outputs[i]);
    const std::vector<float> err_outputs = _output_errors(outputs, shaped);
    _logger->debug(fmt::format("validate match algorithm is {}",
                               _context->get_option("validate.match_algo", json()).dump()));
    if (!features.empty() && !c_features.empty())
        throw NotImplementedError("NOT IMPLEMENTED: per-layer matching of the L2 relative errors (validate.details)");
    json outs = json::array();
    for (float e : err_outputs) outs.push_back(double(e));
    _report->set_features_metrics(outs, json::array(), "l2r0", "x-cross");
    for (std::size_t i = 0; i < err_outputs.size(); ++i)
        _logger->info(fmt::format("L2 relative error of output #{}: {}", i + 1, py::float32_repr(err_outputs[i])));
    return c_features.empty() ? AIPassOutcome::UNCHANGED : AIPassOutcome::SUCCESS;
}

}  // namespace corvane
