// Runs the NPU compiler's two epoch-controller scripts on the generated model and publishes the
// header they write ("<name>_ecblobs.h"): line ends made uniform, moved into the model's Kwarn
// folder, copied into the output folder and listed among the generated files.
//
// The network description carries what the NPU flow leaves for it:
//   "Kwarn_profile":  {"flags": [option texts of the NPU compiler]}
//   "Kwarn_Compiler": {"ec_scripts_path": folder of the scripts,
//                      "ozmirh_path": header path, or {"<series>": header path, ...}}
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "passes/ai_pass.hpp"
#include "utilities/os_platform.hpp"

namespace corvane {

class KwarnEpochControllerPostProcess final : public AIPass {
public:
    KwarnEpochControllerPostProcess() : AIPass(AIPassType::KWARN_PP_EPOCH_CTRL) {}
    static constexpr const char* kDescription =
        "Post-process Kwarn generated files when generating for epoch-controller-driven execution.";

    std::filesystem::path ws_dir;
    std::filesystem::path output_dir;
    std::filesystem::path input_file;
    std::string output_file_name;
    std::filesystem::path tracer_ws_dir;
    OSPlatform platform = OSPlatform::XNIX;
    std::filesystem::path ec_scripts_dir;
    std::filesystem::path ozmir_h_path;
    std::filesystem::path cc_bin;
    std::filesystem::path cxx_bin;
    std::filesystem::path ar_bin;
    std::filesystem::path python_bin;

    void _populate_fields();
    void _check_missing_dependencies() const;
    // Runs one command line (program first) as an argument vector, never through a shell.
    AIPassOutcome _handle_external_calls(const std::vector<std::string>& cmd);
    // Rewrites the file with "\n" line ends ("\r\n" and lone "\r" become "\n"), byte for byte,
    // ending in exactly one "\n" (an empty file stays empty).
    static void _sanitize_eol(const std::filesystem::path& file_path);
    void _handle_output_files();

    // How the program is installed, as the tool paths depend on it; tests replace it (none: the
    // running program's own answer).
    struct Layout {
        bool from_source = true;
        OSPlatform platform = OSPlatform::XNIX;
        std::filesystem::path project_root;
    };
    static void set_layout_for_tests(std::optional<Layout> layout);

    // The two command lines, as the execution builds them.
    std::vector<std::string> prepare_command() const;
    std::vector<std::string> generate_command() const;

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
