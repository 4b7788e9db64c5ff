// Base of the passes that write C files: where the files go, template rendering into a file, and
// the all-or-nothing file writes they share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "passes/ai_pass.hpp"
#include "passes/backend/c_writers/template_filler.hpp"

namespace corvane {

class Context;

class CWriter : public AIPass {
public:
    // The source folder and the include folder of the generated files: both the output folder
    // (option "general.output_dir"), so the files a user takes home sit side by side.
    static std::pair<std::filesystem::path, std::filesystem::path> _resolve_dest_dir(const Context& context);

    // The templates shipped with the program ("templates" beside it, or installed).
    static c_writers::TemplateEnv template_env();

    // Renders `template_name` with `vars` and writes the text to `out_fname`. The whole text is
    // rendered before the file is touched, and written through a temporary file renamed over the
    // target: a failure leaves no half-written file.
    static void _render_c_file(const c_writers::TemplateEnv& env, const std::string& template_name,
                               const std::filesystem::path& out_fname, const c_writers::TemplateValue& vars);

    // Writes `bytes` to `path` through a temporary file in the same folder, renamed over `path`.
    // OSError naming the file and the reason; the temporary file is removed on failure.
    static void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

    // The network name names C symbols and files: it must be a C identifier. ValueError otherwise.
    static std::string check_c_name(const std::string& name);

protected:
    explicit CWriter(AIPassType kind) : AIPass(kind) {}
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
};

}  // namespace corvane
