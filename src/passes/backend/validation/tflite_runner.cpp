#include "passes/backend/validation/tflite_runner.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/base/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/report.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "passes/frontend/tflite/tflite_model.hpp"
#include "utilities/logging.hpp"
#include "utilities/quantization.hpp"
#include "utilities/validation_gu.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

}  // namespace

std::vector<NdArray> order_inputs_by_name(std::vector<NdArray> inputs, const std::vector<RunnerTensorInfo>& model_inputs,
                                          const std::vector<std::string>& names) {
    if (inputs.size() <= 1) return inputs;
    std::vector<NdArray> ordered;
    for (const auto& d : model_inputs) {
        const std::string want = gu::sanitize_name(d.name);
        const auto it = std::find(names.begin(), names.end(), want);
        if (it == names.end() || std::size_t(it - names.begin()) >= inputs.size())
            throw ValParamError(fmt::format("model input {} ({}) has no validation data: the generated model's "
                                            "inputs are {}",
                                            d.name, want, fmt::join(names, ", ")));
        ordered.push_back(inputs[std::size_t(it - names.begin())]);
    }
    return ordered;
}

OriginalTransposeFlags original_transpose_flags(const AIGraph* graph) {
    if (graph == nullptr) return {};
    return {graph->get_original_transpose_inputs(), graph->get_original_transpose_outputs()};
}

std::vector<std::string> c_input_names(const json& conf, bool val_json, Report* report) {
    std::vector<std::string> names;
    if (val_json) {
        if (!conf.contains("json_c_net_in") || !conf.at("json_c_net_in").is_array() ||
            conf.at("json_c_net_in").size() != 3)
            throw ValParamError("the generated model's description has no json_c_net_in entry of three items");
        for (const auto& n : conf.at("json_c_net_in").at(0)) names.push_back(n.get<std::string>());
        return names;
    }
    if (conf.contains("c_net_in"))
        for (const auto& r : conf.at("c_net_in"))
            if (r.contains("name")) names.push_back(r.at("name").get<std::string>());
    if (names.empty() && report != nullptr)
        for (const auto& r : report->get_input_details())
            if (r.contains("name")) names.push_back(r.at("name").get<std::string>());
    return names;
}

bool flag_at(const std::vector<bool>& flags, std::size_t i) { return i < flags.size() && flags[i]; }

std::vector<int> channel_last_to_first(int rank) {
    std::vector<int> p{0, rank - 1};
    for (int a = 1; a < rank - 1; ++a) p.push_back(a);
    return p;
}
std::vector<int> channel_first_to_last(int rank) {
    std::vector<int> p{0};
    for (int a = 2; a < rank; ++a) p.push_back(a);
    p.push_back(1);
    return p;
}

NdArray to_engine_layout(const NdArray& inp, const NdShape& s, bool store_flag, bool model_flag,
                         const std::string& name, Logger* logger) {
    const int r = int(s.size());
    if (store_flag == model_flag) {
        NdShape target{-1};
        target.insert(target.end(), s.begin() + std::min(1, r), s.end());
        return inp.reshape(target);
    }
    if (r == 3) return inp.reshape({-1, s[2], s[1]}).transpose({0, 2, 1});
    if (r == 4 || r == 5) {
        if (inp.ndim() != r)
            throw ValParamError(fmt::format("input {}: data of rank {} cannot change layout to rank {}", name,
                                            inp.ndim(), r));
        return inp.transpose(store_flag ? channel_first_to_last(r) : channel_last_to_first(r));
    }
    if (logger) logger->warning(fmt::format("input {}: layouts differ but rank {} has no layout change; used as is", name, r));
    return inp;
}

bool TFLiteRunner::_has_to_be_executed() {
    const Context& c = *_context;
    for (const char* key : {"generate.merge", "generate.ood"})
        if (option_truthy(c.get_option(key, json()))) return false;
    if (_bohipuk != nullptr && _bohipuk->is_incomplete_model()) return false;
    for (const char* key : {"validate.no_exec_model", "env._DRY_RUN"})
        if (option_truthy(c.get_option(key, json()))) return false;
    return c.net_type == "tflite";
}

std::string TFLiteRunner::declined_reason(const TfliteModel& model) {
    using tflite::BuiltinOperator;
    for (int i = 0; i < model.operator_count(); ++i) {
        const tflite::Operator& op = model.op(i);
        const tflite::OperatorCode& code = model.operator_code(op);
        const int builtin = std::max<int>(int(code.builtin_code()), int(code.deprecated_builtin_code()));
        const auto b = BuiltinOperator(builtin);
        const std::string where = fmt::format("operator {} ({})", i, tflite::EnumNameBuiltinOperator(b));
        if (builtin > 119) return where + ": builtin code above 119, unknown to the reference engine";
        if (b == BuiltinOperator::PRELU || b == BuiltinOperator::ELU || b == BuiltinOperator::GATHER ||
            b == BuiltinOperator::SUM)
            return where + ": the reference engine computes it differently from TFLite";
        const auto* inputs = op.inputs();
        if (b == BuiltinOperator::FULLY_CONNECTED && inputs && inputs->size() > 1 && inputs->Get(1) >= 0) {
            const tflite::Tensor& w = model.tensor(inputs->Get(1));
            const auto* q = w.quantization();
            if (w.type() == tflite::TensorType::INT8 && q && q->scale() && q->scale()->size() > 1)
                return where + ": int8 per-channel weights, which the reference engine does not take";
        }
        if ((b == BuiltinOperator::PAD || b == BuiltinOperator::PADV2) && inputs && inputs->size() > 0 &&
            inputs->Get(0) >= 0) {
            const tflite::Tensor& t = model.tensor(inputs->Get(0));
            const auto* q = t.quantization();
            if (q && q->zero_point() && q->zero_point()->size() > 0 && q->zero_point()->Get(0) != 0)
                return where + ": quantised padding with a zero point other than 0, padded with 0 by the reference engine";
        }
    }
    return {};
}

std::vector<std::uint8_t> TFLiteRunner::with_subgraph_outputs(const TfliteModel& model,
                                                              const std::vector<std::int32_t>& outputs) {
    const auto bytes = model.bytes();
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    const auto get32 = [&](std::size_t pos) {
        return std::uint32_t(copy[pos]) | std::uint32_t(copy[pos + 1]) << 8 | std::uint32_t(copy[pos + 2]) << 16 |
               std::uint32_t(copy[pos + 3]) << 24;
    };
    // The subgraph table, its vtable (table minus the signed offset stored at the table) and the
    // outputs slot of the vtable; the file passed the verifier when it was loaded.
    const std::size_t table = std::size_t(reinterpret_cast<const std::uint8_t*>(&model.subgraph()) - bytes.data());
    const std::size_t vtable = std::size_t(std::int64_t(table) - std::int64_t(std::int32_t(get32(table))));
    const std::size_t vt_size = std::size_t(copy[vtable]) | std::size_t(copy[vtable + 1]) << 8;
    const std::size_t slot = tflite::SubGraph::VT_OUTPUTS;
    const std::size_t field = slot + 2 <= vt_size ? (std::size_t(copy[vtable + slot]) | std::size_t(copy[vtable + slot + 1]) << 8) : 0;
    if (field == 0) throw ValueError(fmt::format("{}: the subgraph has no outputs field to point elsewhere", model.filename()));
    const std::size_t at = table + field;
    std::size_t vec = (copy.size() + 3) & ~std::size_t(3);
    copy.resize(vec + 4 + 4 * outputs.size(), 0);
    const auto put32 = [&](std::size_t pos, std::uint32_t v) {
        for (int b = 0; b < 4; ++b) copy[pos + std::size_t(b)] = std::uint8_t(v >> (8 * b));
    };
    put32(vec, std::uint32_t(outputs.size()));
    for (std::size_t i = 0; i < outputs.size(); ++i) put32(vec + 4 + 4 * i, std::uint32_t(outputs[i]));
    // An unsigned offset from the field forward to the list: the list lies after every table.
    put32(at, std::uint32_t(vec - at));
    return copy;
}

NdArray TFLiteRunner::_tf_prepare_input(const NdArray& inp, const RunnerTensorInfo& details, std::size_t index,
                                        const std::vector<bool>& transpose_inputs) const {
    const NdShape& s = details.shape;
    const bool store_flag = _input_output ? flag_at(_input_output->transpose_input, index) : false;
    const bool model_flag = flag_at(transpose_inputs, index);
    NdArray data = to_engine_layout(inp, s, store_flag, model_flag, details.name, _logger);
    const DType in_dtype = details.dtype.value_or(DType::Float32);
    if (in_dtype != DType::Float32 && data.dtype() == DType::Float32) {
        if (details.scale == 0.0)
            throw ValParamError(fmt::format("input {} ({}) has no quantisation scale: float data cannot be converted",
                                            details.name, details.dtype_name));
        const AIFormat fmt = AIFormat::build_from_numpy(in_dtype, {details.scale}, {AIZeroPoint(details.zero_point)},
                                                      AIQuantizerType::UNIFORM);
        data = quantization::quantize_values(data, fmt, _logger).astype(in_dtype);
    }
    return data;
}

std::vector<NdArray> TFLiteRunner::per_layer(const TfliteModel& model, const std::vector<NdArray>& inputs,
                                             std::int64_t samples, const RunnerConfig& cfg) {
    // Every operator's first output, listed once; an operator without one is a missing entry.
    std::vector<std::int32_t> tensors;
    std::vector<int> slot(std::size_t(model.operator_count()), -1);
    for (int i = 0; i < model.operator_count(); ++i) {
        const auto* outs = model.op(i).outputs();
        if (!outs || outs->size() == 0 || outs->Get(0) < 0) continue;
        const std::int32_t t = outs->Get(0);
        auto it = std::find(tensors.begin(), tensors.end(), t);
        if (it == tensors.end()) it = tensors.insert(tensors.end(), t);
        slot[std::size_t(i)] = int(it - tensors.begin());
    }
    std::vector<NdArray> layers(slot.size());  // empty arrays: missing entries
    const auto copy = with_subgraph_outputs(model, tensors);
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::filesystem::path file =
        dir / fmt::format("corvane_layers_{}_{}.tflite", ::getpid(), reinterpret_cast<std::uintptr_t>(this));
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(copy.data()), std::streamsize(copy.size()));
        if (!out) throw OSError(fmt::format("cannot write the per-layer model copy {}", file.string()));
    }
    std::vector<NdArray> got;
    try {
        got = armnn_tflite_run(file, inputs, cfg);
    } catch (const RuntimeError& e) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        // The outputs stand; only the per-layer comparison goes without the reference.
        const std::string msg = std::string("TFLite reference: no per-layer data: ") + e.what();
        _logger->warning(msg);
        _report->append_comment(msg);
        return layers;
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
    for (std::size_t i = 0; i < slot.size(); ++i)
        if (slot[i] >= 0 && std::size_t(slot[i]) < got.size()) {
            const NdArray& a = got[std::size_t(slot[i])];
            if (a.size() % std::max<std::int64_t>(samples, 1) != 0)
                throw NotImplementedError(fmt::format("Mismatch in input batch size vs. internal batch size: operator {} "
                                                      "gives {} values for {} sample(s)",
                                                      i, a.size(), samples));
            layers[i] = a.reshape({samples, -1});
            _logger->debug(fmt::format("Collecting output of layer {}: tensor {}", i, tensors[std::size_t(slot[i])]));
        }
    return layers;
}

AIPassOutcome TFLiteRunner::_exec() {
    const Context& c = *_context;
    if (_input_output == nullptr) throw AssertionError("the run has no validation data store");
    InputOutput& store = *_input_output;
    if (c.input_files.empty()) throw ValParamError("no model file to run the TFLite reference on");
    const std::filesystem::path model_name = c.input_files.front();
    const json& conf = _solution->get_c_config();
    const bool val_json = option_truthy(c.get_option("validate.val_from_json", json()));
    std::vector<NdArray> inputs = store.get_data(IOType::INPUT, RunPlatform::X86_PYTHON);
    Logger& log = *_logger;
    log.info("\nRunning the TFlite model...");

    const OptionValue details = c.get_option("validate.details", json());
    const bool validate_full = details.is_string() && upper(details.get<std::string>()) == "PER_LAYER_WITH_DATA";

    const TfliteModelPtr model = TfliteModel::load(model_name.string());
    if (const std::string why = declined_reason(*model); !why.empty()) {
        const std::string msg = "TFLite reference run declined: " + why;
        log.warning(msg);
        _report->append_comment(msg);
        return AIPassOutcome::UNCHANGED;
    }
    RunnerConfig cfg = runner_config;
    cfg.logger = _logger;
    const RunnerModelInfo info = armnn_tflite_info(model_name, cfg);
    _report->append_comment("TFLite reference: " + info.runtime);
    if (inputs.size() != info.inputs.size())
        throw ValParamError(fmt::format("{} validation input(s) for the {} input(s) of {}", inputs.size(),
                                        info.inputs.size(), model_name.string()));
    if (inputs.size() > 1)
        inputs = order_inputs_by_name(std::move(inputs), info.inputs, c_input_names(conf, val_json, _report));
    const auto [transpose_inputs, transpose_outputs] =
        original_transpose_flags(_network ? _network->get_graph().get() : nullptr);
    for (std::size_t i = 0; i < inputs.size(); ++i)
        inputs[i] = _tf_prepare_input(inputs[i], info.inputs[i], i, transpose_inputs);

    std::vector<NdArray> outputs = armnn_tflite_run(model_name, inputs, cfg);
    // Back to the generated model's layout, one row per sample.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        NdArray& out = outputs[i];
        const int r = out.ndim();
        const bool c_flag = flag_at(store.transpose_output, i), m_flag = flag_at(transpose_outputs, i);
        if (c_flag != m_flag && r >= 3 && r <= 5)
            out = out.transpose(c_flag ? channel_last_to_first(r) : channel_first_to_last(r));
        const std::int64_t n = r ? out.shape()[0] : 1;
        out = out.reshape({n, -1});
    }
    const std::int64_t samples = outputs.empty() || outputs[0].ndim() == 0 ? 1 : outputs[0].dim(0);
    store.set_data(IOType::OUTPUT, RunPlatform::X86_TFLITE, std::move(outputs));
    if (validate_full) store.set_data(IOType::INTERNAL, RunPlatform::X86_TFLITE, per_layer(*model, inputs, samples, cfg));
    log.debug("Completed run");
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
