#include "passes/backend/validation/validation_success_checker.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/report/report.hpp"
#include "passes/backend/validation/l2r_computer.hpp"
#include "passes/backend/validation/non_finite.hpp"
#include "passes/backend/validation/val_metrics.hpp"
#include "utilities/dtype.hpp"
#include "utilities/logger_writer.hpp"
#include "core/logging.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {

bool validate_run(const Context& c) {
    return c.get_command() == Command::VALIDATE && !option_truthy(c.get_option("env._DRY_RUN", json()));
}

const ReportMetrics* metrics_with_cats(const Report* report) {
    if (report == nullptr || !report->metrics().cats || report->metrics().cats->empty()) return nullptr;
    return &report->metrics();
}

// A failed check on weights compressed with loss: the compression, not the generated code, may
// account for the error, which the figure alone does not say.
// Whether the compressor replaced any layer's weights (it flags each such layer); unknown, and so
// taken as yes, without a network to look at.
bool weights_compressed(const AINetwork* network) {
    if (network == nullptr || !network->get_graph()) return true;
    for (const auto& l : network->get_graph()->get_layers())
        if (l && l->get_attribute("compressed", Value(false)).truthy()) return true;
    return false;
}

std::optional<std::string> lossy_compression_hint(const Context& c, const AINetwork* network) {
    const OptionValue v = c.get_option("generate.compress", OptionValue("lossless"));
    if (!v.is_string()) return std::nullopt;
    const std::string level = v.get<std::string>();
    if (level.empty() || level == "none" || level == "lossless" || !weights_compressed(network)) return std::nullopt;
    std::error_code ec;
    const std::string asked = std::filesystem::is_regular_file(level, ec)
                                  ? fmt::format("the compression levels of '{}'", level)
                                  : fmt::format("--compression {}", level);
    return fmt::format("the weights were compressed with loss ({}: float weights are replaced by a small table of "
                       "shared values), which adds to the error: validate without --compression (or with "
                       "--compression lossless) to see the error of the generated code alone, or give a looser "
                       "bound with --validate.expected_error",
                       asked);
}

// The float inputs each moved one float32 step up (float64 data is taken as the float32 the
// reference script is given); integer data (ids, raw pixels) as it is. Empty when no input is float.
std::vector<NdArray> one_float32_step_up(const std::vector<NdArray>& inputs) {
    std::vector<NdArray> moved;
    bool any = false;
    for (const NdArray& a : inputs) {
        if (a.dtype() != DType::Float32 && a.dtype() != DType::Float64) {
            moved.push_back(a);
            continue;
        }
        NdArray f = a.astype(DType::Float32);
        for (float& v : f.view<float>())
            if (std::isfinite(v)) v = std::nextafter(v, std::numeric_limits<float>::infinity());
        moved.push_back(std::move(f));
        any = true;
    }
    if (!any) moved.clear();
    return moved;
}

}  // namespace

std::vector<ValidationSuccessChecker::IllConditioned> ValidationSuccessChecker::ill_conditioned_outputs(double bound) {
    // A reference that moves beyond the bound when its inputs move by one float32 step (the size
    // of the rounding a float32 computation makes at every operation) cannot be met in float32 by
    // any code. A float32 engine's own rounding moves with it, but only as far as the model
    // amplifies it: a well-conditioned model keeps the two runs within rounding of each other.
    // One extra reference run, made only when the check has failed. The step probes one
    // direction: it can miss a sensitivity, never invent one.
    std::vector<IllConditioned> found;
    if (_input_output == nullptr || !_input_output->float_reference_label.empty() ||
        !_input_output->rerun_reference || _input_output->get_data(IOType::OUTPUT, RunPlatform::X86_PYTHON).empty())
        return found;
    std::vector<NdArray> moved = one_float32_step_up(_input_output->get_data(IOType::INPUT, RunPlatform::X86_PYTHON));
    if (moved.empty()) return found;
    const std::vector<NdArray>& reference = _input_output->get_data(IOType::OUTPUT, RunPlatform::X86_PYTHON);
    std::vector<NdArray> again;
    try {
        again = _input_output->rerun_reference(*_input_output, moved, _logger);
    } catch (const KeyboardInterrupt&) {
        throw;
    } catch (const Exception& e) {
        _logger->info(fmt::format("The reference was not rerun on inputs one float32 step away: {}", e.str()));
        return found;
    }
    if (again.size() != reference.size()) return found;
    double largest = 0;
    for (std::size_t k = 0; k < again.size(); ++k) {
        if (again[k].shape() != reference[k].shape() || !dtype_is_float(reference[k].dtype())) continue;
        const float moved_l2r = l2r_output_errors({reference[k]}, {again[k]}, nullptr).front();
        largest = std::max(largest, double(moved_l2r));
        if (!(moved_l2r > bound)) continue;
        double worst = 0;
        for (std::int64_t i = 0; i < again[k].size(); ++i)
            worst = std::max(worst, std::abs(again[k].get(i) - reference[k].get(i)));
        found.push_back({k, moved_l2r, worst});
    }
    if (found.empty())
        _logger->info(fmt::format("With every float input one float32 step higher the reference moves by l2r={} at "
                                  "most, within the expected {}",
                                  largest, bound));
    return found;
}

std::optional<double> ValidationSuccessChecker::expected_error(const OptionValue& option) {
    if (option.is_null() || (option.is_boolean() && !option.get<bool>())) return std::nullopt;
    const auto refuse = [&] {
        return ValParamError(fmt::format("validate.expected_error: {} is not a non-negative number (or numbers "
                                         "joined by '|')",
                                         option.dump()));
    };
    if (option.is_number()) {
        const double v = option.get<double>();
        if (!(v >= 0)) throw refuse();
        return v;
    }
    if (!option.is_string()) throw refuse();
    std::string text = option.get<std::string>();
    std::replace(text.begin(), text.end(), '|', '_');
    std::optional<double> best;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('_', start);
        const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        char* stop = nullptr;
        errno = 0;
        const double v = piece.empty() ? -1 : std::strtod(piece.c_str(), &stop);
        if (piece.empty() || errno != 0 || *stop != '\0' || !(v >= 0)) throw refuse();
        best = std::max(best.value_or(v), v);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return best;
}

bool ValidationSuccessChecker::_has_to_be_executed() { return validate_run(*_context); }

AIPassOutcome ValidationSuccessChecker::_exec() {
    // Read first: a bad threshold is refused whatever the metrics are.
    const std::optional<double> user = expected_error(_context->get_option("validate.expected_error", json()));
    const ReportMetrics* m = metrics_with_cats(_report);
    if (m == nullptr) {
        // The C model run alone (its outputs saved, its times measured) is a use of its own, so
        // the run still succeeds; but a check that compared nothing must not read as a pass.
        const json no_exec = _context->get_option("validate.no_exec_model", json(false));
        const json ref = _context->get_option("validate.valoutput", json());
        const bool no_reference = !(ref.is_array() ? !ref.empty() : (ref.is_string() && !ref.get<std::string>().empty()));
        if (no_exec.is_boolean() && no_exec.get<bool>() && no_reference) {
            _logger->warning("No validation error was checked: with --no-exec-model and no reference outputs "
                             "(-vo/--valoutput) the C model's outputs were compared with nothing");
            return AIPassOutcome::UNCHANGED;
        }
        _logger->info("No validation error to check: no metrics were computed");
        return AIPassOutcome::UNCHANGED;
    }
    const MetricCategories& cats = *m->cats;
    auto cat = std::find_if(cats.begin(), cats.end(), [](const auto& c) { return c.first == "c-model"; });
    if (cat == cats.end())
        cat = std::find_if(cats.begin(), cats.end(), [](const auto& c) { return c.first == "x-cross"; });
    if (cat == cats.end() || cat->second.empty()) {
        _logger->info("No validation error to check: no comparison of the C model");
        return AIPassOutcome::UNCHANGED;
    }
    struct Verdict {
        std::string metric;
        long long idx = -1;
        double value = 0, threshold = 0;
    };
    std::optional<Verdict> worst, first_exceeding;
    // The first output holding a NaN or an infinity where the other side does not: no figure
    // over the finite elements can pass it.
    std::optional<std::pair<long long, std::string>> non_finite;
    for (const auto& entry : cat->second) {
        const MetricItem* lsb = nullptr;
        const MetricItem* l2r = nullptr;
        for (const auto& item : entry.n_metrics) {
            if (item->name() == "max_lsb") lsb = item.get();
            if (item->name() == "l2r") l2r = item.get();
            if (item->name() == kNonFiniteMetric && !non_finite) {
                const json v = item->value();
                if (v.is_object() && v.value("differ", std::int64_t{0}) > 0) {
                    NonFiniteTally t;
                    t.differ = v.value("differ", std::int64_t{0});
                    t.first_differ = v.value("first_differ", std::int64_t{-1});
                    if (const auto* own = dynamic_cast<const ValMetric*>(item.get()))
                        for (const std::string& line : own->get_str())
                            if (line.find("on one side only") != std::string::npos) non_finite = {entry.idx, line};
                    if (!non_finite) non_finite = {entry.idx, non_finite_differ_line(t)};
                }
            }
        }
        const MetricItem* chosen = lsb ? lsb : l2r;
        if (chosen == nullptr) continue;
        const json v = chosen->value();
        // A figure that is no number (NaN) is as bad as it gets.
        const double value = v.is_number() ? v.get<double>() : std::numeric_limits<double>::infinity();
        const double threshold = user.value_or(lsb ? kDefaultLsb : kDefaultL2r);
        const Verdict here{chosen->name(), entry.idx, value, threshold};
        const auto ratio = [](const Verdict& x) { return x.threshold > 0 ? x.value / x.threshold : x.value * 1e300; };
        if (!worst || ratio(here) > ratio(*worst)) worst = here;
        if (value > threshold && !first_exceeding) first_exceeding = here;
    }
    if (!worst) {
        _logger->info("No validation error to check: no l2r or max_lsb figure");
        return AIPassOutcome::UNCHANGED;
    }
    const Verdict& final_v = first_exceeding ? *first_exceeding : *worst;
    // The category named with the reference it compares against when that is no interpreter.
    const std::string against = cat->first == "x-cross" && _input_output && !_input_output->float_reference_label.empty()
                                    ? cat->first + " (" + _input_output->float_reference_label + ")"
                                    : cat->first;
    _report->set_final_val_error(cat->first, final_v.metric, final_v.idx, final_v.value);
    if (non_finite) {
        _logger->error(fmt::format("E: validation error: {} output #{}: {}", against, non_finite->first + 1,
                                   non_finite->second));
        _context->return_status = 1;
    }
    if (first_exceeding) {
        const std::string msg = fmt::format("E: validation error above the expected one: {} output #{}: {}={} > {}",
                                            against, final_v.idx + 1, final_v.metric, final_v.value,
                                            final_v.threshold);
        _logger->error(msg);
        _context->return_status = 1;
        if (const std::optional<std::string> hint = lossy_compression_hint(*_context, _network)) {
            _logger->info(*hint);
            _report->append_comment(*hint);
        }
        // Integer steps against an engine: its int8 kernels round some requantisations unlike the
        // framework's reference kernels, which the generated code follows.
        if (cat->first == "x-cross" && final_v.metric == "max_lsb" && _input_output &&
            _input_output->float_reference_label.empty() &&
            _input_output->has_data(IOType::OUTPUT, RunPlatform::X86_TFLITE)) {
            const std::string hint =
                "the TFLite reference engine's int8 values can be steps off TensorFlow Lite Micro's reference "
                "kernels, which the generated code follows: give the framework's outputs with --valoutput to "
                "compare with them, or raise validate.expected_error";
            _logger->info(hint);
            _report->append_comment(hint);
        }
        if (final_v.metric == "l2r" && cat->first == "x-cross")
            for (const IllConditioned& o : ill_conditioned_outputs(final_v.threshold)) {
                const std::string msg = fmt::format(
                    "output #{} is ill-conditioned in float32: with every float input one float32 step higher the "
                    "{} moves by l2r={} (max abs {:.6g}), above the expected {}: no float32 "
                    "computation of this model, the generated code's included, can be held within it",
                    o.index + 1, _input_output->rerun_reference_name, o.l2r, o.max_abs, final_v.threshold);
                _logger->warning(msg);
                _report->append_comment(msg);
            }
    } else if (!non_finite) {
        _logger->info(fmt::format("Validation passed: {} {}={} (expected at most {})", against, final_v.metric,
                                  final_v.value, final_v.threshold));
    }
    return AIPassOutcome::SUCCESS;
}

bool ResultsPrinter::_has_to_be_executed() { return validate_run(*_context); }

AIPassOutcome ResultsPrinter::_exec() {
    const ReportMetrics* m = metrics_with_cats(_report);
    if (m == nullptr) return AIPassOutcome::UNCHANGED;
    LoggerWriter writer(LoggerWriter::logger_info(*_logger), 120, false, 1);
    _report->_print_metrics(&writer);
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
