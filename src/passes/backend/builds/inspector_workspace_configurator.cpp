#include "passes/backend/builds/inspector_workspace_configurator.hpp"

#include <filesystem>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "passes/backend/builds/workspace_paths.hpp"
#include "passes/backend/c_writers/c_writer.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "utilities/build_tools.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace fs = std::filesystem;

bool InspectorWorkspaceConfigurator::_has_to_be_executed() {
    return workspace::pass_gate("InspectorWorkspaceConfigurator", *_ai_intermediate_representation, *_context, _logger);
}

AIPassOutcome InspectorWorkspaceConfigurator::_exec() {
    const OptionValue ws = _context->get_option("general.workspace_dir", OptionValue());
    const std::string to_dir = ws.is_string() ? ws.get<std::string>() : std::string();
    if (to_dir.empty() || _context->developer_mode) {
        if (!to_dir.empty()) _logger->debug("Ignoring user workspace: " + to_dir);
        // Before any folder is made: an unknown simulator tool chain stops here.
        const fs::path reference = workspace::inspector_folder() / workspace::workspace_name(*_context);
        // The installation's workspace is every run's: this run builds in a folder of its own and
        // only reads that one. A debug run keeps its folder, as it keeps what it wrote elsewhere.
        const bool keep = option_truthy(_context->get_option("env._DEBUG", OptionValue()));
        workspace::PrivateWorkspace own = workspace::make_private_workspace(
            reference, reference.filename().string(), keep);
        _logger->debug("Inspector workspace: " + own.work.string() + " (the run's own, reading " +
                       reference.string() + (keep ? "; kept: env._DEBUG)" : "; removed at the end)"));
        _context->set_inspector_path(own.work.string(), std::move(own.owner));
        return AIPassOutcome::SUCCESS;
    }
    // The name becomes a folder name: a separator or ".." in it would lead elsewhere.
    const OptionValue name = _context->get_option("general.name", OptionValue());
    const std::string c_name = CWriter::check_c_name(name.is_string() ? name.get<std::string>() : name.dump());
    const fs::path base = fs::path(to_dir);  // the folder the workspace must stay inside
    const fs::path inspector_path = base / ("inspector_" + c_name);
    // Before any folder is touched: an unknown simulator tool chain stops here.
    const fs::path work_path = inspector_path / workspace::workspace_name(*_context);
    const fs::path gen_path = work_path / "generated";
    // Each run builds the folder anew; a failed command takes back what its build left there.
    std::error_code ec;
    const fs::file_status there = fs::symlink_status(gen_path, ec);
    if (fs::is_directory(there) || fs::is_symlink(there)) {
        if (!gu::rebuild_folder(gen_path)) gu::remove_folder_inside(base, gen_path);
    } else if (!fs::exists(there)) {
        gu::rebuild_folder(gen_path);
    }
    gu::create_directory(gen_path);
    _logger->debug("Inspector workspace: " + work_path.string());
    _context->set_inspector_path(work_path.string());
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
