/*
 * Gathers, for each model of a merged `validate` run, the reference inputs, outputs and paired
 * layer tensors from its data store and writes them to one npz archive per model. It works in two
 * phases: all archives are saved under temporary names, then they are renamed to their final ones.
 * One list of temporary and final paths links the phases, and the cleanup, the renaming and the
 * reporting all walk it.
 */
#include "passes/backend/validation/io_merge_data_saver.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/report/report.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "utilities/general_utilities.hpp"
#include "utilities/npy.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {
// A missing option reads as null, which is not a string, so it gives the fallback just as an empty
// string does.
std::string merge_saver_text(const Context& c, const char* key, const char* fallback) {
    const OptionValue& v = c.get_option(key, json());
    return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : fallback;
}
}  // namespace

// The index is the model's zero-based place in the store list: with both options unset, index 0
// gives `./network_val_io_model0.npz`.
fs::path IOMergeDataSaver::archive_path(std::size_t index) const {
    const Context& c = *_context;
    return fs::path(merge_saver_text(c, "general.output_dir", ".")) /
           fmt::format("{}_val_io_model{}.npz", merge_saver_text(c, "general.name", "network"), index);
}

bool IOMergeDataSaver::_has_to_be_executed() {
    const Context& c = *_context;
    if (c.get_command() != Command::VALIDATE || option_truthy(c.get_option("env._DRY_RUN", json()))) return false;
    return !get_ir()->get_merge_info_instance().empty() &&
           feature_pass_runs("IOMergeDataSaver", *_ai_intermediate_representation, c);
}

AIPassOutcome IOMergeDataSaver::_exec() {
    const auto& stores = get_ir()->get_merge_info_instance().merge_input_output_data;
    // Every archive is written under a temporary name first: a failure leaves none half-written
    // and renames none.
    std::vector<std::pair<fs::path, fs::path>> written;
    // The error_code overload keeps a failed removal from throwing over the exception being
    // handled. Removing a temporary that was already renamed does nothing.
    const auto drop = [&] {
        std::error_code ec;
        for (const auto& [tmp, path] : written) fs::remove(tmp, ec);
    };
    try {
        for (std::size_t i = 0; i < stores.size(); ++i) {
            // A model without a store is skipped but still uses up its index, so archive numbers
            // keep matching the model positions.
            if (!stores[i]) continue;
            NpzMembers members;
            // Tensor names count from 1: two inputs become m_inputs_1 and m_inputs_2.
            const auto add = [&](const char* prefix, IOType kind) {
                const auto& arrays = stores[i]->get_data(kind, RunPlatform::X86_MULTIPLE);
                for (std::size_t k = 0; k < arrays.size(); ++k)
                    members.emplace_back(fmt::format("{}_{}", prefix, k + 1), arrays[k]);
            };
            add("m_inputs", IOType::INPUT);
            add("m_outputs", IOType::OUTPUT);
            // A per-layer run: each operator's reference output and the C layer's paired with it,
            // named by operator id; operators without both are left out.
            const auto& layers = stores[i]->get_data(IOType::INTERNAL, RunPlatform::X86_MULTIPLE);
            const auto& c_layers = stores[i]->get_data(IOType::INTERNAL, RunPlatform::TARGET_C);
            // The shorter list bounds the loop, and names keep k, so pairs at 0 and 2 alone give
            // m_layer_0 and m_layer_2.
            for (std::size_t k = 0; k < layers.size() && k < c_layers.size(); ++k)
                if (layers[k].size() > 0 && c_layers[k].size() > 0) {
                    members.emplace_back(fmt::format("m_layer_{}", k), layers[k]);
                    members.emplace_back(fmt::format("c_layer_{}", k), c_layers[k]);
                }
            if (members.empty()) continue;
            const fs::path path = archive_path(i);
            const fs::path tmp = path.string() + ".tmp";
            // Recorded before the save, so that a file left partial by a throwing save_npz is
            // removed too.
            written.emplace_back(tmp, path);
            save_npz(tmp, members, true);
        }
        for (const auto& [tmp, path] : written)
            if (const std::error_code ec = gu::rename_into_place(tmp, path)) throw fs::filesystem_error("cannot write", path, ec);
    } catch (...) {
        drop();
        throw;
    }
    if (written.empty()) {
        _logger->debug("IOMergeDataSaver: no merged-model data to save");
        return AIPassOutcome::UNCHANGED;
    }
    for (const auto& [tmp, path] : written) {
        _logger->info(fmt::format("Merged-model validation data saved in {}", path.string()));
        if (_report) _report->append_generated_file(path.string());
    }
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
