// What the workspace passes share: the installation's run-time folder, the simulator test and
// the workspace variant a simulator tool chain selects.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "irs/base/context.hpp"
#include "utilities/file_lock.hpp"

namespace corvane {
class AIIntermediateRepresentation;
class Logger;
}  // namespace corvane

namespace corvane::workspace {

// The feature table's answer for `pass`; a skip says on the debug log what would ask for it.
bool pass_gate(const char* pass, const AIIntermediateRepresentation& ir, const Context& context, Logger* logger);

// The installation's run-time library folder (targets/common/Vornix).
std::filesystem::path runtime_folder();
// "<runtime folder>/tools/inspector".
std::filesystem::path inspector_folder();

// The lock of the installed run-time library (the file .build.lock of the inspector's
// "workspace", which a developer rebuild writes). The rebuild holds it alone; OSError naming the
// file when it cannot be taken.
FileLock lock_runtime_library_build(Logger* logger);
// The same lock shared, for a run that reads the installed library (its headers and archive), so
// that a rebuild does not remove them under it. None where no rebuild has made the file yet (the
// reader makes nothing in the installation) or it cannot be opened (said on the debug log).
std::optional<FileLock> lock_runtime_library_for_reading(Logger* logger);

// Whether "validate.mode" names `member` (any case); false without a text value.
bool validate_mode_is(const Context& context, ValidationTargetType member);
// A simulator validation for a target of the yorth family.
bool yorth_simulator(const Context& context);
// The workspace folder name: "workspace", or for a yorth simulator run the folder of its tool
// chain. CliRuntimeError "Unknown compiler <name>" for any other tool chain, before anything is
// touched.
std::string workspace_name(const Context& context);

// A workspace of one run's own, for a run that would otherwise build in the installation's
// `reference` workspace, which every run of the installation shares (two runs at once would empty
// and relink each other's generated/ folder): a fresh folder under the system's temporary folder
// holding `<name>/`, whose entries link to those of `reference` (read, never written), and an empty
// `<name>/generated/`. The folder goes with the returned owner, unless `keep`.
// OSError naming the folder and the reason when it cannot be made; nothing is left then.
struct PrivateWorkspace {
    std::shared_ptr<const void> owner;
    std::filesystem::path work;  // "<folder>/<name>"
};
PrivateWorkspace make_private_workspace(const std::filesystem::path& reference, const std::string& name, bool keep);

}  // namespace corvane::workspace
