#include "passes/backend/validation/io_data_saver.hpp"

#include <system_error>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/base/input_output.hpp"
#include "irs/report/report.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"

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
NdArray saved_reference(const NdArray& ref, const NdArray* c_out) {
    if (c_out == nullptr || c_out->size() != ref.size() || c_out->shape() == ref.shape()) return ref;
    return ref.reshape(c_out->shape());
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
    const auto add = [&](const char* prefix, IOType kind, RunPlatform platform) {
        const auto& arrays = store.get_data(kind, platform);
        for (std::size_t k = 0; k < arrays.size(); ++k) members.emplace_back(fmt::format("{}_{}", prefix, k + 1), arrays[k]);
    };
    add("m_inputs", IOType::INPUT, RunPlatform::X86_PYTHON);
    // The reference outputs: the user's when given, else the original model's run.
    const auto& refs = store.get_data(
        IOType::OUTPUT,
        store.has_data(IOType::OUTPUT, RunPlatform::USER_FILE) ? RunPlatform::USER_FILE : RunPlatform::X86_PYTHON);
    const auto& c_outs = store.get_data(IOType::OUTPUT, RunPlatform::TARGET_C);
    for (std::size_t k = 0; k < refs.size(); ++k)
        members.emplace_back(fmt::format("m_outputs_{}", k + 1), saved_reference(refs[k], k < c_outs.size() ? &c_outs[k] : nullptr));
    add("c_outputs", IOType::OUTPUT, RunPlatform::TARGET_C);
    // A per-layer run: each model layer's reference output and the C layer's paired with it, named
    // by the layer's model id; layers without both are left out.
    const auto& layers = store.get_data(IOType::INTERNAL, RunPlatform::X86_PYTHON);
    const auto& c_layers = store.get_data(IOType::INTERNAL, RunPlatform::TARGET_C);
    for (std::size_t k = 0; k < layers.size() && k < c_layers.size(); ++k)
        if (layers[k].size() > 0 && c_layers[k].size() > 0) {
            members.emplace_back(fmt::format("m_layer_{}", k), layers[k]);
            members.emplace_back(fmt::format("c_layer_{}", k), c_layers[k]);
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
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
