#include "passes/backend/builds/user_workspace_checker.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "passes/backend/builds/workspace_paths.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Entry names of `dir`, sorted; OSError naming the folder when it cannot be listed.
std::vector<std::string> entry_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) throw OSError("cannot list the reference workspace folder " + dir.string() + ": " + ec.message());
    std::sort(names.begin(), names.end());
    return names;
}

bool contains_any(const std::string& name, const std::vector<std::string>& fragments) {
    return std::any_of(fragments.begin(), fragments.end(),
                       [&](const std::string& f) { return name.find(f) != std::string::npos; });
}

// The same folder however spelt (trailing separator, "..", a symbolic link).
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (!fs::exists(a, ec) || !fs::exists(b, ec)) return false;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

void copy_one(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::is_regular_file(from, ec)) throw OSError(from.string() + " is not a file");
    gu::copy_file_into_place(from, to);
}

}  // namespace

bool UserWorkspaceChecker::_has_to_be_executed() {
    return workspace::pass_gate("UserWorkspaceChecker", *_ai_intermediate_representation, *_context, _logger);
}

AIPassOutcome UserWorkspaceChecker::_exec() {
    const bool yorth_sim = workspace::yorth_simulator(*_context);
    const fs::path user = fs::path(_context->get_inspector_path());
    _logger->debug("Checking user workspace_: " + user.string());
    const fs::path ref = workspace::inspector_folder() / workspace::workspace_name(*_context);
    // A developer rebuild of the installed library must not remove what this copies.
    const std::optional<FileLock> library_lock = workspace::lock_runtime_library_for_reading(_logger);

    static const std::vector<std::string> unused_slibs = {"libtest_lcut_main", "libai_helper_convert"};
    static const std::vector<std::string> dll_libs = {"libai_inspector", "libai_observer"};
    std::vector<std::string> static_libs, shared_libs;
    for (const auto& n : entry_names(ref / "lib" / "static"))
        if (!contains_any(n, unused_slibs)) static_libs.push_back(n);
    for (const auto& n : entry_names(ref / "lib"))
        if (contains_any(n, dll_libs)) shared_libs.push_back(n);
    const std::vector<std::string> headers = entry_names(ref / "include");

    // Compared as files, not as texts: a differently spelt path to the reference workspace must
    // not have it cleaned. A workspace of the run's own links to the reference's folders: it
    // reads them where they are, and cleaning it would only remove its links.
    if (same_folder(user, ref)) return AIPassOutcome::UNCHANGED;
    if (same_folder(user / "include", ref / "include") && same_folder(user / "lib", ref / "lib"))
        return AIPassOutcome::UNCHANGED;

    _logger->debug("Cleaning the AI runtime files from the user workspace: " + user.string());
    // A failed command puts the old copies back (they are set aside while it runs).
    std::error_code ignored;
    for (const char* sub : {"include", "lib"})
        if (!gu::rebuild_folder(user / sub)) fs::remove_all(user / sub, ignored);

    _logger->info("Copying the AI runtime files to the user workspace: " + user.string());
    _logger->info(" from: " + ref.string());
    try {
        fs::create_directories(user / "include");
        for (const auto& h : headers) copy_one(ref / "include" / h, user / "include" / h);
        fs::create_directories(user / "lib" / "static");
        for (const auto& l : shared_libs) copy_one(ref / "lib" / l, user / "lib" / l);
        for (const auto& l : static_libs) copy_one(ref / "lib" / "static" / l, user / "lib" / "static" / l);
        copy_one(ref / "Makefile", user / "Makefile");
        const ApiType api = _context->get_public_apis();
        const OptionValue desc = _context->get_option("validate.desc", OptionValue());
        const bool app = desc.is_string() && desc.get<std::string>() == "app";
        const bool lite_app =
            api == ApiType::LITE || (api == ApiType::ZUTOREK && (app || yorth_sim));
        if (lite_app) {
            copy_one(ref / "Makefile.lite", user / "Makefile.lite");
            if (yorth_sim) copy_one(ref / "yorth_crt0.S", user / "yorth_crt0.S");
        }
        copy_one(ref / "runtime_lite.visibility", user / "runtime_lite.visibility");
    } catch (const std::exception& e) {
        fs::remove_all(user / "lib", ignored);
        // The cause stays in the message: without it the user cannot tell what to mend.
        throw OSError(std::string("Unable to update the workspace: ") + e.what());
    }
    return AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
