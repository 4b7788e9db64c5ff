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
    fs::path base;  // the folder the workspace must stay inside
    fs::path inspector_path;
    if (!to_dir.empty() && !_context->developer_mode) {
        // The name becomes a folder name: a separator or ".." in it would lead elsewhere.
        const OptionValue name = _context->get_option("general.name", OptionValue());
        const std::string c_name = CWriter::check_c_name(name.is_string() ? name.get<std::string>() : name.dump());
        base = fs::path(to_dir);
        inspector_path = base / ("inspector_" + c_name);
    } else {
        if (!to_dir.empty()) _logger->debug("Ignoring user workspace: " + to_dir);
        inspector_path = workspace::inspector_folder();
        base = inspector_path;
    }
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
