/*
 * Decides where a run finds the inspector's run-time files and gives a run a workspace of its own.
 * The folder functions build on one another, and the workspace name depends on the validation
 * mode, the device family and the compiler option. One lock file orders access to the run-time
 * library: a rebuild takes it exclusively, readers share it. A private workspace is a temporary
 * folder of links into a reference workspace, and lives as long as the handle returned with it.
 */
#include "passes/backend/builds/workspace_paths.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "core/logging.hpp"

namespace corvane::workspace {

namespace fs = std::filesystem;

// A null logger only silences the message. When the gate refuses, feature_of_pass is dereferenced
// for the reason, so a pass that can be refused must have a feature.
bool pass_gate(const char* pass, const AIIntermediateRepresentation& ir, const Context& context, Logger* logger) {
    const bool runs = feature_pass_runs(pass, ir, context);
    if (!runs && logger != nullptr)
        logger->debug(std::string(pass) + ": skipped, not asked for: " +
                      std::string(feature_trigger(*feature_of_pass(pass)).text));
    return runs;
}

fs::path runtime_folder() { return fs::path(gu::look_for_path("targets/common/Vornix")); }

fs::path inspector_folder() { return runtime_folder() / "tools" / "inspector"; }

namespace {

// The lock file stays: removing it while others hold or wait on it would let a newcomer lock a
// new file beside them. The rebuild makes it; a reader opens it for reading only.
FileLock::Options library_lock_options(bool shared, Logger* logger) {
    FileLock::Options options;
    options.shared = shared;
    options.mode = 0644;
    options.make = !shared;
    options.subject = "the run-time library's build";
    // Captures by value, since the callback outlives this function's parameters; the logger it
    // points to must live until the lock is obtained.
    options.on_wait = [shared, logger] {
        if (logger == nullptr) return;
        logger->info(shared ? "Waiting for another run's build of the runtime library to end..."
                            : "Waiting for another run's build of the runtime library...");
    };
    return options;
}

// The folder is "workspace" whatever workspace_name returns, so runs with different compilers
// still meet on the same lock.
fs::path library_lock_file() { return inspector_folder() / "workspace" / ".build.lock"; }

}  // namespace

FileLock lock_runtime_library_build(Logger* logger) {
    const fs::path file = library_lock_file();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    return FileLock(file, library_lock_options(false, logger));
}

// An empty result means reading goes on without a lock, so callers must not take it for a failure.
// A lock that is returned protects the reads only while the caller holds it.
std::optional<FileLock> lock_runtime_library_for_reading(Logger* logger) {
    const fs::path file = library_lock_file();
    std::error_code ec;
    // A reader writes nothing into the installation: without the file no rebuild has run there yet.
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    try {
        return std::optional<FileLock>(std::in_place, file, library_lock_options(true, logger));
    } catch (const OSError& e) {
        if (logger != nullptr) logger->debug("The run-time library is read without its lock: " + e.message());
        return std::nullopt;
    }
}

// Only the option is put in upper case, so "Simulator" is compared as "SIMULATOR" with the
// member's text. An unset or non-string mode matches nothing.
bool validate_mode_is(const Context& context, ValidationTargetType member) {
    const OptionValue mode = context.get_option("validate.mode", OptionValue());
    if (!mode.is_string()) return false;
    std::string text = mode.get<std::string>();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text == to_string(member);
}

bool yorth_simulator(const Context& context) {
    // The device is asked only for a simulator run.
    return validate_mode_is(context, ValidationTargetType::SIMULATOR) && context.has_device_info() &&
           context.get_device_info().get_target_family() == TargetFamily::YORTH;
}

// The compiler matters only for the yorth simulator: there "pemsa-gcc" gives
// "pemsa_unlocked_workspace", and a missing or different name throws. The comparison is
// case-sensitive.
std::string workspace_name(const Context& context) {
    if (!yorth_simulator(context)) return "workspace";
    const OptionValue compiler = context.get_option("target.compiler", OptionValue());
    if (!compiler.is_string())
        throw CliRuntimeError("Unknown compiler: none given (target.compiler) for the yorth simulator");
    const std::string name = compiler.get<std::string>();
    if (name == "pemsa-gcc") return "pemsa_unlocked_workspace";
    if (name == "dulvo-gcc") return "dulvo_unlocked_workspace";
    throw CliRuntimeError("Unknown compiler " + name);
}

namespace {

struct OwnedFolder {
    fs::path dir;
    bool keep = false;
    ~OwnedFolder() {
        if (keep) return;
        std::error_code ignored;
        fs::remove_all(dir, ignored);  // links are removed, never followed
    }
};

}  // namespace

PrivateWorkspace make_private_workspace(const fs::path& reference, const std::string& name, bool keep) {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) throw OSError("no temporary folder for the run's workspace: " + ec.message());
    // mkdtemp overwrites the six X in place, so the string afterwards holds the real folder name.
    std::string pattern = (tmp / "corvane_inspector_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw OSError(fmt::format("cannot make a workspace folder of the run's own in {}: {}", tmp.string(),
                                  std::strerror(errno)));
    // From here on the folder has an owner: a throw below removes the half-made workspace.
    auto folder = std::make_shared<OwnedFolder>();
    folder->dir = pattern;
    const fs::path work = folder->dir / name;
    const auto fail = [&](const fs::path& what, const std::error_code& why) {
        return OSError(fmt::format("cannot make the run's workspace {} ({}): {}", work.string(), what.string(),
                                   why.message()));
    };
    if (!fs::create_directory(work, ec) || ec) throw fail(work, ec);
    // The links name the reference's entries by path: a rebuild of the installation's library
    // (CLibraryBuilder) that replaces a folder is still what the run reads.
    const fs::path ref = fs::absolute(reference, ec);
    if (fs::is_directory(ref, ec)) {
        for (fs::directory_iterator it(ref, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path entry = it->path();
            // The run gets a real "generated" folder below. A link here would send its output into
            // the reference and make that later create_directory fail.
            if (entry.filename() == "generated") continue;
            std::error_code link_ec;
            fs::create_symlink(entry, work / entry.filename(), link_ec);
            if (link_ec) throw fail(entry, link_ec);
        }
        // A listing error also ends the loop, so it is told from a normal end only here; link
        // errors have their own code to keep this one intact.
        if (ec) throw fail(ref, ec);
    }
    if (!fs::create_directory(work / "generated", ec) || ec) throw fail(work / "generated", ec);
    // Set last, so that a workspace that could not be completed is removed even when keeping was
    // asked for.
    folder->keep = keep;
    // The pointer to const void still runs OwnedFolder's destructor, when its last copy goes.
    return {std::shared_ptr<const void>(folder), work};
}

}  // namespace corvane::workspace
