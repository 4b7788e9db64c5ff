#include "passes/backend/validation/io_data_saver.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/c_conf_layout.hpp"
#include "irs/objects/labels.hpp"
#include "irs/report/report.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {
std::string text_option(const Context& c, const char* key, const char* fallback) {
    const OptionValue& v = c.get_option(key, json());
    return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : fallback;
}
// The runners keep a reference output as one row per engine sample, and an engine sample is not
// always one of the generated code's (a model batch above one runs as that many rows). Saved in
// the code's own output shape, it pairs with the C output element for element, as compared.
// Without a C output (no C run) it takes the code's output shape from the description, the runs
// in front, when it holds that many values: the archive's form does not hang on the C run.
NdArray saved_reference(const NdArray& ref, const NdArray* c_out, const std::optional<NdShape>& code_sample,
                        std::int64_t runs) {
    if (c_out == nullptr) {
        if (!code_sample || runs <= 0) return ref;
        NdShape shape{runs};
        shape.insert(shape.end(), code_sample->begin(), code_sample->end());
        std::int64_t n = 1;
        for (std::int64_t d : shape) n *= d;
        return n != ref.size() || shape == ref.shape() ? ref : ref.reshape(shape);
    }
    if (c_out->size() != ref.size() || c_out->shape() == ref.shape()) return ref;
    return ref.reshape(c_out->shape());
}

// The sizes of one sample of C layer `c_name`'s first output as the code holds it: its tensor's
// code-view sizes without a batch axis; none where the description does not tell.
std::optional<NdShape> c_layer_sample_shape(const json& conf, const std::string& c_name) {
    if (c_name.empty()) return std::nullopt;
    std::string tensor;
    for (const c_conf::ScheduledLayer& s : c_conf::scheduled_layers(conf)) {
        const json* rec = s.layer;
        if (rec == nullptr || !rec->is_object() || rec->value("layer_name", json()) != c_name) continue;
        const json chain = rec->value("tensor_chain", json::object());
        const json outs = chain.is_object() ? chain.value("output", json::array()) : json::array();
        if (outs.is_array() && !outs.empty() && outs[0].is_string()) tensor = outs[0].get<std::string>();
    }
    if (tensor.size() < 2 || tensor.front() != '&') return std::nullopt;
    tensor.erase(0, 1);
    const auto shape_of = [&](const json& t) -> std::optional<NdShape> {
        const json shape = t.value("shape", json::object());
        const json sizes = shape.is_object() ? shape.value("shape", json()) : json();
        const json axes = shape.is_object() ? shape.value("axes", json()) : json();
        if (!sizes.is_array() || !axes.is_array() || axes.size() != sizes.size()) return std::nullopt;
        NdShape out;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            if (!sizes[i].is_number_integer() || sizes[i].get<std::int64_t>() < 0) return std::nullopt;
            if (axes[i] == "BATCH" && sizes[i].get<std::int64_t>() <= 1) continue;
            out.push_back(sizes[i].get<std::int64_t>());
        }
        return out;
    };
    const json tensors = conf.value(std::string(labels::TENSORS), json::array());
    if (tensors.is_array())
        for (const json& t : tensors)
            if (t.is_object() && t.value("name", json()) == tensor) return shape_of(t);
    // A lite layer's tensors are kept apart.
    const json lite = conf.value(std::string(labels::HYBRID_LITE), json::object());
    const json lite_tensors = lite.is_object() ? lite.value(std::string(labels::TENSORS), json::object()) : json();
    if (lite_tensors.is_object() && lite_tensors.contains(tensor) && lite_tensors[tensor].is_object())
        return shape_of(lite_tensors[tensor]);
    return std::nullopt;
}

// A per-layer pair as saved: the C side is held one flat row per run and the reference one row
// per engine sample (a model batch above one gives more rows than runs). Both take the runs in
// front of the C layer's output shape, so that row i of either is run i's; a side whose size
// does not fit is saved as held.
std::pair<NdArray, NdArray> saved_layer_pair(const NdArray& ref, const NdArray& c_side, const std::optional<NdShape>& sample) {
    NdShape shape = c_side.shape();
    if (sample && c_side.ndim() >= 1) {
        std::int64_t per = 1;
        for (std::int64_t d : *sample) per *= d;
        if (per * c_side.dim(0) == c_side.size()) {
            shape = NdShape{c_side.dim(0)};
            shape.insert(shape.end(), sample->begin(), sample->end());
        }
    }
    const NdArray c_saved = shape == c_side.shape() ? c_side : c_side.reshape(shape);
    const NdArray m_saved = ref.size() != c_side.size() || ref.shape() == shape ? ref : ref.reshape(shape);
    return {m_saved, c_saved};
}

NdShape without_ones(const NdShape& s) {
    NdShape out;
    for (std::int64_t d : s)
        if (d != 1) out.push_back(d);
    return out;
}

// An input or output array held in the code's layout, moved to the model's own where the two
// differ (the layout `--valinput` and `--valoutput` read back). Saved as held: an array whose
// size does not fit the code's sample shape, and one whose move would not give the reference
// engine's own shape of the tensor (or the engine recorded none).
std::optional<NdArray> model_layout_move(const NdArray& a,
                                         const std::vector<std::optional<InputOutput::ModelOrder>>& orders,
                                         const std::vector<NdShape>& engine_shapes, std::size_t k) {
    if (k >= orders.size() || !orders[k] || k >= engine_shapes.size()) return std::nullopt;
    const InputOutput::ModelOrder& o = *orders[k];
    std::int64_t per = 1;
    for (std::int64_t d : o.code_sample) per *= d;
    if (per <= 0 || a.size() == 0 || a.size() % per != 0 || o.to_model.size() != o.code_sample.size() + 1) return std::nullopt;
    NdShape moved;
    for (std::size_t p = 1; p < o.to_model.size(); ++p) {
        const int from = o.to_model[p] - 1;
        if (from < 0 || static_cast<std::size_t>(from) >= o.code_sample.size()) return std::nullopt;
        moved.push_back(o.code_sample[static_cast<std::size_t>(from)]);
    }
    if (without_ones(moved) != without_ones(engine_shapes[k])) return std::nullopt;
    if (o.from_shapes) {
        const NdShape& e = engine_shapes[k];
        const NdShape engine_sample(e.begin() + (e.empty() ? 0 : 1), e.end());
        if (engine_sample != moved || engine_sample == o.code_sample) return std::nullopt;
    }
    NdShape shape{a.size() / per};
    shape.insert(shape.end(), o.code_sample.begin(), o.code_sample.end());
    return a.reshape(shape).transpose(o.to_model);
}

NdArray in_model_layout(const NdArray& a, const std::vector<std::optional<InputOutput::ModelOrder>>& orders,
                        const std::vector<NdShape>& engine_shapes, std::size_t k) {
    std::optional<NdArray> moved = model_layout_move(a, orders, engine_shapes, k);
    return moved ? std::move(*moved) : a;
}

// An output array in the code's order: moved to the model's by its model order when that applies,
// else by the engine's recorded element positions (runs in front of the engine's shape of one run);
// saved as held where neither fits.
NdArray output_in_model_layout(const NdArray& a, const InputOutput& store, std::size_t k) {
    const auto& orders = store.model_order_output;
    const auto& engine = store.engine_output_shapes;
    if (std::optional<NdArray> moved = model_layout_move(a, orders, engine, k)) return std::move(*moved);
    if (k >= store.engine_to_code_output.size() || k >= engine.size()) return a;
    const std::vector<std::int64_t>& to_code = store.engine_to_code_output[k];
    const auto per = static_cast<std::int64_t>(to_code.size());
    std::int64_t engine_size = 1;
    for (std::int64_t d : engine[k]) engine_size *= d;
    if (per == 0 || engine_size != per || a.size() == 0 || a.size() % per != 0) return a;
    // The engine's batch of one is no axis of the saved runs, as in the moves above.
    const NdShape& e = engine[k];
    NdShape shape{a.size() / per};
    shape.insert(shape.end(), e.begin() + (e.size() >= 2 && e.front() == 1 ? 1 : 0), e.end());
    return a.reshape({a.size() / per, per}).take(to_code, 1).reshape(shape);
}

// One array as CSV text: a sample (the first axis) a row, its values flattened in order; floats
// with the shortest text that reads back to the same value, integers as integers.
std::string csv_text(const NdArray& a) {
    const bool real = a.dtype() == DType::Float16 || a.dtype() == DType::Float32 || a.dtype() == DType::Float64;
    const std::int64_t rows = a.ndim() == 0 ? 1 : a.dim(0);
    const std::int64_t per = rows == 0 ? 0 : a.size() / rows;
    std::string out;
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t i = 0; i < per; ++i) {
            if (i) out += ',';
            const std::int64_t k = r * per + i;
            out += real ? py::float_repr(a.get(k)) : std::to_string(a.get_int(k));
        }
        out += '\n';
    }
    return out;
}

}  // namespace

fs::path IODataSaver::archive_path() const {
    const Context& c = *_context;
    return fs::path(text_option(c, "general.output_dir", ".")) / (text_option(c, "general.name", "network") + "_val_io.npz");
}

bool IODataSaver::_has_to_be_executed() {
    const Context& c = *_context;
    return c.get_command() == Command::VALIDATE && !option_truthy(c.get_option("env._DRY_RUN", json())) &&
           _input_output != nullptr;
}

AIPassOutcome IODataSaver::_exec() {
    const InputOutput& store = *_input_output;
    NpzMembers members;
    // The network's inputs and outputs in the model's layout, both sides of a pair alike.
    const auto add = [&](const char* prefix, IOType kind, RunPlatform platform) {
        const auto& arrays = store.get_data(kind, platform);
        const bool in = kind == IOType::INPUT;
        const auto& orders = in ? store.model_order_input : store.model_order_output;
        const auto& engine = in ? store.engine_input_shapes : store.engine_output_shapes;
        for (std::size_t k = 0; k < arrays.size(); ++k)
            members.emplace_back(fmt::format("{}_{}", prefix, k + 1), in_model_layout(arrays[k], orders, engine, k));
    };
    add("m_inputs", IOType::INPUT, RunPlatform::X86_PYTHON);
    // The reference outputs: the user's when given, else the original model's run.
    const auto& refs = store.get_data(
        IOType::OUTPUT,
        store.has_data(IOType::OUTPUT, RunPlatform::USER_FILE) ? RunPlatform::USER_FILE : RunPlatform::X86_PYTHON);
    const auto& c_outs = store.get_data(IOType::OUTPUT, RunPlatform::TARGET_C);
    std::vector<NdShape> code_outputs;
    if (c_outs.empty() && _solution != nullptr && _solution->get_c_config().contains("c_net_out")) {
        try {
            code_outputs = _get_c_io_infos("c_net_out").shapes;
        } catch (const Exception&) {
            // A description without usable output records: the references are saved as held.
        }
    }
    const auto& ins = store.get_data(IOType::INPUT, RunPlatform::X86_PYTHON);
    const std::int64_t runs = ins.empty() || ins.front().ndim() == 0 ? 0 : ins.front().dim(0);
    for (std::size_t k = 0; k < refs.size(); ++k)
        members.emplace_back(
            fmt::format("m_outputs_{}", k + 1),
            output_in_model_layout(saved_reference(refs[k], k < c_outs.size() ? &c_outs[k] : nullptr,
                                                   k < code_outputs.size() ? std::optional<NdShape>(code_outputs[k])
                                                                           : std::nullopt,
                                                   runs),
                                   store, k));
    for (std::size_t k = 0; k < c_outs.size(); ++k)
        members.emplace_back(fmt::format("c_outputs_{}", k + 1), output_in_model_layout(c_outs[k], store, k));
    // A per-layer run: each model layer's reference output and the C layer's paired with it, named
    // by the layer's model id; layers without both are left out.
    const auto& layers = store.get_data(IOType::INTERNAL, RunPlatform::X86_PYTHON);
    const auto& c_layers = store.get_data(IOType::INTERNAL, RunPlatform::TARGET_C);
    const json no_conf = json::object();
    const json& conf = _solution != nullptr ? _solution->get_c_config() : no_conf;
    for (std::size_t k = 0; k < layers.size() && k < c_layers.size(); ++k)
        if (layers[k].size() > 0 && c_layers[k].size() > 0) {
            const std::string c_name = k < store.c_layer_names.size() ? store.c_layer_names[k] : std::string();
            auto [m_saved, c_saved] = saved_layer_pair(layers[k], c_layers[k], c_layer_sample_shape(conf, c_name));
            members.emplace_back(fmt::format("m_layer_{}", k), std::move(m_saved));
            members.emplace_back(fmt::format("c_layer_{}", k), std::move(c_saved));
        }
    if (members.empty()) {
        _logger->debug("IODataSaver: no validation data to save");
        return AIPassOutcome::UNCHANGED;
    }
    const fs::path path = archive_path();
    // Written under a temporary name and renamed: a failed run leaves no half-written archive.
    const fs::path tmp = path.string() + ".tmp";
    try {
        save_npz(tmp, members, true);
        if (const std::error_code ec = gu::rename_into_place(tmp, path)) throw fs::filesystem_error("cannot write", path, ec);
    } catch (...) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
    _logger->info(fmt::format("Validation data saved in {}", path.string()));
    if (_report) _report->append_generated_file(path.string());
    if (option_truthy(_context->get_option("validate.save_csv", json()))) {
        // Beside the archive, each of its arrays as "<name>_val_io_<member>.csv".
        const std::string stem = path.stem().string();
        for (const auto& [member, array] : members) {
            const fs::path csv = path.parent_path() / (stem + "_" + member + ".csv");
            gu::write_file_atomically(csv, csv_text(array));
            if (_report) _report->append_generated_file(csv.string());
        }
        _logger->info(fmt::format("Validation data saved as CSV files in {}", path.parent_path().string()));
    }
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
