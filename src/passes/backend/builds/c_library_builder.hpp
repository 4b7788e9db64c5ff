// Rebuilds the C run-time library of the installation from its sources with the installation's
// build script, into the reference workspace, when a developer asks for it and the installed
// library is missing or was built from another revision or with other settings. The build holds
// the workspace's lock file (.build.lock, workspace::lock_runtime_library_build): a second run
// waits, then builds only if the first left no library of its revision and settings; a run
// reading the library holds the same lock shared and so waits for the build to end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "passes/ai_pass.hpp"

namespace corvane {

class CLibraryBuilder final : public AIPass {
public:
    CLibraryBuilder() : AIPass(AIPassType::SELETER) {}
    static constexpr const char* kDescription = "Build the C Library";

    // The host identifier tested against the supported ones ("linux", "win32", ...); tests
    // replace it.
    static std::string host_platform();
    static void set_host_platform_for_tests(std::optional<std::string> platform);

    // Whether the installed library counts as built from the current revision and settings.
    bool _check_build_conf();
    // Writes the three-line build record of the current revision and settings.
    void _write_build_conf();

    const std::string& c_path() const { return _c_path; }
    const std::string& work_path() const { return _work_path; }
    const std::string& git_rev() const { return _git_rev; }

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;

private:
    std::string _c_path;
    std::string _inspector_path;
    std::string _work_path;
    std::string _runtime_lib;
    std::string _git_rev;
    std::string _rev_file;
    std::vector<std::string> _supported_platforms{"win32", "linux"};
};

}  // namespace corvane
