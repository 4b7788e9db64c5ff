/*
 * Finds the C functions that the graph's custom layers need, compares them with those the user's C
 * files supply, and then either renders a reference C file or copies the user's files to the
 * output folder. _has_to_be_executed collects the layers and the user's file list into members
 * that _exec reads, so _exec must follow a check that returned true. The needs are recorded in the
 * shared custom-layer information, and the source noted there for each function decides whether it
 * counts as missing.
 */
#include "passes/backend/c_writers/custom_layers_checker.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/report/report.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// "<stem><suffix><ext>" (then with _2, _3, ...) when the name is taken in `folder`.
std::pair<fs::path, std::string> unique_file_name(const std::string& name, const fs::path& folder,
                                                  const std::string& suffix) {
    // The error_code overload keeps a failed lookup from throwing; such a name then counts as
    // free. With "net_custom_layers.c" taken and suffix "_copy", the candidates are
    // "net_custom_layers_copy.c", then "net_custom_layers_copy_2.c", and so on until one does not
    // exist.
    std::error_code ec;
    if (!fs::exists(folder / name, ec)) return {folder / name, name};
    const fs::path p(name);
    const std::string stem = p.stem().string(), ext = p.extension().string();
    for (int k = 1;; ++k) {
        const std::string candidate = stem + suffix + (k > 1 ? "_" + std::to_string(k) : "") + ext;
        if (!fs::exists(folder / candidate, ec)) return {folder / candidate, candidate};
    }
}

std::string text_of(const std::vector<std::string>& v) {
    // Quotes each entry and separates them with commas, as in ['a', 'b']; an empty list gives [].
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", '" : "'") + v[i] + "'";
    return s + "]";
}

}  // namespace

void CustomLayersChecker::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    CWriter::_initialize(ai_intermediate_representation);
    // Stays null without a network; _has_to_be_executed then finds no custom layer and the pass is
    // not run.
    _graph = _network != nullptr ? _network->get_graph() : nullptr;
}

// The C view lists weights among the input shapes, so they are subtracted: 3 input shapes of which
// 1 is a weight give "inputs" 2 and "weights" 1. The sizes are cast to signed integers first, so
// the subtraction cannot wrap around.
json CustomLayersChecker::_get_signature(AILayer& layer) {
    const auto w = static_cast<std::int64_t>(layer.get_weight_shapes(Implementation::C).size());
    const auto i = static_cast<std::int64_t>(layer.get_shapes(Direction::INPUT, Implementation::C).size()) - w;
    const auto o = static_cast<std::int64_t>(layer.get_shapes(Direction::OUTPUT, Implementation::C).size());
    return {{"inputs", i}, {"outputs", o}, {"weights", w}};
}

// Turns "my-layer.1" into AI_LAYER_CUSTOM_MY_LAYER_1_ID. The unsigned char step is needed because
// isalnum and toupper are undefined for negative char values.
std::string CustomLayersChecker::_name_to_macro(const std::string& name) {
    std::string up;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        up += std::isalnum(u) ? char(std::toupper(u)) : '_';
    }
    return fmt::format("AI_LAYER_CUSTOM_{}_ID", up);
}

// A list of 5 entries yields the last 2. With 3 or fewer the result is empty, and the size test
// also keeps begin() + 3 from running past the end.
std::vector<std::string> CustomLayersChecker::needed_functions(const AILayer& layer) {
    const std::vector<std::string> all = layer.get_c_functions();
    return all.size() > 3 ? std::vector<std::string>(all.begin() + 3, all.end()) : std::vector<std::string>{};
}

bool CustomLayersChecker::_has_to_be_executed() {
    // A validate run on the target itself leaves here, before the members are filled. In a run
    // that continues, _custom_layers and _c_files are both set, even if empty.
    const OptionValue mode = _context->get_option("validate.mode", OptionValue());
    if (mode.is_string() && mode.get<std::string>() == to_string(ValidationTargetType::TARGET) &&
        _context->get_command() == Command::VALIDATE)
        return false;
    _custom_layers.emplace();
    if (_graph) {
        for (const auto& l : _graph->get_layers([](const AILayer& l) { return l.is_custom(); }))
            _custom_layers->push_back(l);
    }
    _logger->debug(fmt::format("  ## Custom layers: size({})", _custom_layers->size()));
    _c_files = _custom_layers_info != nullptr ? _custom_layers_info->get_custom_layer_c_files() : std::vector<std::string>{};
    if (_custom_layers_info != nullptr)
        _logger->debug(fmt::format("  ## Custom_info: {}", text_of(_custom_layers_info->function_render(*_c_files))));
    return !_custom_layers->empty();
}

AIPassOutcome CustomLayersChecker::_exec() {
    if (!_custom_layers || _custom_layers->empty()) throw AssertionError("");
    if (_custom_layers_info == nullptr) throw AssertionError("no custom-layer information");
    json macros = json::array();
    std::vector<std::string> registered;
    // Each layer gets the shared information and records its needs there with its signature as
    // JSON text. `registered` keeps first-seen order without duplicates, so a function shared by
    // two layers is declared once in the reference file, whereas `macros` gets one entry per
    // layer, with id -1 when the layer has no original id.
    for (const auto& layer : *_custom_layers) {
        layer->set_custom_layers_info(_custom_layers_info);
        for (const std::string& f : needed_functions(*layer)) {
            _custom_layers_info->function_add(f, _get_signature(*layer).dump());
            if (std::find(registered.begin(), registered.end(), f) == registered.end()) registered.push_back(f);
        }
        const auto id = layer->get_original_id();
        macros.push_back({{"layer_name", _name_to_macro(layer->get_name())}, {"layer_id", id ? json(*id) : json(-1)}});
    }
    const fs::path src_dir = _resolve_dest_dir(*_context).first;

    // The functions no user C file defines: those recorded only from the layers.
    std::vector<std::pair<std::string, std::string>> missing;
    for (const std::string& f : registered) {
        const auto known = _custom_layers_info->_c_functions().function_get(f);
        if (!known || known->source == AICFunctions::LAYERS)
            missing.emplace_back(f, fmt::format("void {}(ai_layer* layer)", f));
    }
    if (!missing.empty()) {
        const OptionValue net_name = _context->get_option("general.name", OptionValue("network"));
        const std::string name = check_c_name(net_name.is_string() ? net_name.get<std::string>() : "network");
        const auto [path, file_name] = unique_file_name(fmt::format("{}_custom_layers.c", name), src_dir, "_copy");
        _logger->info(fmt::format("Generating custom layer C file {} in {}", file_name, src_dir.string()));
        const auto& prefixes = CustomLayersInformation::C_FUNCTIONS_PREFIX();
        // Both must start as arrays: push_back of a two-element brace list then appends the pair
        // [function, declaration], whereas on a JSON object it would insert a key and its value.
        json init = json::array(), forward = json::array();
        for (const auto& [f, decl] : missing) {
            if (f.starts_with(prefixes.at("init"))) init.push_back({f, decl});
            if (f.starts_with(prefixes.at("forward"))) forward.push_back({f, decl});
        }
        json config = json::object();
        config[std::string(labels::CUSTOM)] = {{"init", init}, {"forward", forward}, {"file_name", file_name}, {"macros", macros}};
        config["copyright"] = "Copyright (c) the Corvane Core authors";
        config["date_time"] = gu::generate_timestamp();
        _render_c_file(template_env(), "layers_custom.j2.c", path, json{{"config", config}});
        if (_report != nullptr) _report->append_generated_file(path.string());
        std::string decls;
        for (size_t i = 0; i < missing.size(); ++i) decls += (i ? " " : "") + fmt::format("void {}(ai_layer* layer);", missing[i].first);
        const std::string msg = fmt::format(
            "missing custom layer implementations:\n  {}\nA reference C file {} has been generated in {}", decls,
            file_name, src_dir.string());
        if (_context->get_command() == Command::VALIDATE) {
            // The file the message points the user to stays when the failed command is undone.
            gu::keep_when_failed(path);
            throw InvalidCustomLayerImplementation("Could not validate the network due to " + msg);
        }
        _logger->info("Warning: " + msg);
        return AIPassOutcome::SUCCESS;
    }
    // Reached only when no function is missing. The list was set by _has_to_be_executed.
    for (const std::string& c_file : *_c_files) {
        const fs::path dest = src_dir / fs::path(c_file).filename();
        std::error_code ec;
        // The same file under another path text is not copied onto itself (that truncated it),
        // and never written: it is the user's. It is built with the network all the same.
        if (fs::exists(dest, ec) && fs::equivalent(dest, c_file, ec)) {
            if (_report != nullptr) _report->append_generated_file(dest.string());
            continue;
        }
        _logger->info(fmt::format("Copy C file {} from {} to {}", fs::path(c_file).filename().string(), c_file,
                                  dest.string()));
        // Binary mode keeps the line endings as the user wrote them. The source is read completely
        // before the destination is replaced, so an unreadable file throws without touching an
        // earlier copy.
        std::ifstream in(c_file, std::ios::binary);
        if (!in) throw FileNotFoundError(fmt::format("cannot read the custom-layer C file {}", c_file));
        std::ostringstream ss;
        ss << in.rdbuf();
        write_file_atomically(dest, ss.str());
        if (_report != nullptr) _report->append_generated_file(dest.string());
    }
    return AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
