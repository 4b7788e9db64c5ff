#include "passes/backend/c_writers/weights_binary_writer.hpp"

#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

bool WeightsBinaryWriter::_has_to_be_executed() {
    if (!option_truthy(_context->get_option("generate.binary", false))) return false;
    const json& weights = _solution->get_weights();
    return !(weights.is_array() && weights.empty()) && !weights.is_null();
}

AIPassOutcome WeightsBinaryWriter::_exec() {
    json& config = _solution->get_c_config();
    json& weights = _solution->get_weights();
    if (!weights.is_array()) throw AssertionError("");
    const std::string inspector = _context->get_inspector_path();
    fs::path output_dir;
    // The context always names a workspace folder; the run has one when it exists. A workspace of
    // the run's own is removed at its end: the file the report names goes to the output folder.
    std::error_code ec;
    if (!inspector.empty() && !_context->inspector_path_is_private() && fs::is_directory(inspector, ec) &&
        _context->get_command() == Command::VALIDATE)
        output_dir = fs::path(inspector) / "generated";
    else
        output_dir = fs::path(_context->get_option("general.output_dir").get<std::string>());
    if (weights.empty()) return AIPassOutcome::SUCCESS;
    if (!config.contains("net_name")) throw KeyError("net_name");
    // The name is part of every file name: a path separator or ".." in it would write elsewhere.
    const std::string name = CWriter::check_c_name(config["net_name"].get<std::string>());
    const bool several = weights.size() > 1;
    for (size_t idx = 0; idx < weights.size(); ++idx) {
        json& weight = weights[idx];
        const std::string buffer_file = several ? fmt::format("{}_data_{:04d}.bin", name, idx)
                                                : fmt::format("{}_data.bin", name);
        if (!weight.is_object()) throw AssertionError("");
        auto data = weight.find("buffer_data");
        if (data == weight.end() || !data->is_binary()) throw AssertionError("");
        const fs::path binary_path = output_dir / buffer_file;
        _logger->debug(fmt::format("Writing weights in binary format to {}", binary_path.string()));
        const auto& bytes = data->get_binary();
        CWriter::write_file_atomically(
            binary_path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        weight["buffer_file_bin"] = buffer_file;
        if (_report != nullptr) _report->append_generated_file(binary_path.string());
    }
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
