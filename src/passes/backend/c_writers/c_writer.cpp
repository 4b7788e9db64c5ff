/*
 * Supplies the steps that passes emitting C code build on: settling the output folder, rendering a
 * template into a file and replacing a file whole. Rendered text and raw bytes go through the same
 * write helper, so both reach the disk in the same way. Apart from the initialisation these are
 * static functions without pass state; a caller resolves the folder first, which also creates it,
 * and then writes into it.
 */
#include "passes/backend/c_writers/c_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"

namespace corvane {

namespace fs = std::filesystem;

void CWriter::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    AIPass::_initialize(ai_intermediate_representation);
}

std::pair<fs::path, fs::path> CWriter::_resolve_dest_dir(const Context& context) {
    const OptionValue& out = context.get_option("general.output_dir");
    const fs::path dir = out.is_string() ? fs::path(out.get<std::string>()) : fs::path(".");
    // A fresh output folder is made for the user; a path that exists as a file, or one that
    // cannot be made, stops before any file is written.
    std::error_code ec;
    // Has to come before the creation: only now can the missing folders be told from those that
    // were already there.
    gu::journal_missing_folders(dir);
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir))
        throw OSError(fmt::format("cannot create the output folder {}: {}", dir.string(),
                                  ec ? ec.message() : std::string("it exists and is not a folder")));
    return {dir, dir};
}

c_writers::TemplateEnv CWriter::template_env() { return c_writers::TemplateEnv(gu::installation_root() / "templates"); }

void CWriter::_render_c_file(const c_writers::TemplateEnv& env, const std::string& template_name,
                             const fs::path& out_fname, const c_writers::TemplateValue& vars) {
    const std::string text = env.render(template_name, vars);
    write_file_atomically(out_fname, text);
}

void CWriter::write_file_atomically(const fs::path& path, std::string_view bytes) {
    gu::write_file_atomically(path, bytes);
}

std::string CWriter::check_c_name(const std::string& name) {
    // Looks at characters only: "net_2" passes, while "2net", "my-net" and an empty name throw.
    // The unsigned char casts matter because isdigit and isalnum are undefined for negative
    // values.
    bool ok = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
    for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!ok)
        throw ValueError(fmt::format("network name '{}' is not a C identifier (letters, digits and '_', "
                                     "not starting with a digit)",
                                     name));
    return name;
}

}  // namespace corvane
