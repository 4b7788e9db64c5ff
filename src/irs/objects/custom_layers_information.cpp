#include "irs/objects/custom_layers_information.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::string custom_layers_information_json_text(const nlohmann::ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string path_value(const nlohmann::ordered_json& v, const std::string& key, const std::string& layer) {
    if (!v.is_string())
        throw InvalidCustomLayerImplementation(
            fmt::format("\"{}\" of custom layer {} must be a path, not {}", key, layer, v.dump()));
    return v.get<std::string>();
}

}  // namespace

const OrderedMap<std::string, std::string>& CustomLayersInformation::C_FUNCTIONS_PREFIX() {
    static const OrderedMap<std::string, std::string> table{{"init", "custom_init_"},
                                                            {"forward", "custom_forward_"}};
    return table;
}

CustomLayersInformation::CustomLayersInformation()
    : AIObject(AIObjectType::BOHIPUK), lambda_operators_(std::make_shared<LambdaOperators>()) {}

void CustomLayersInformation::initialize(const std::string& custom_layer_json,
                                         const std::vector<std::string>& suppoprted_tf_operators) {
    const fs::path file = fs::absolute(custom_layer_json);
    std::error_code ec;
    if (!fs::exists(file, ec)) throw InvalidCustomLayerImplementation(fmt::format("{} not found", file.string()));
    const fs::path dir = file.parent_path();

    std::ifstream in(file, std::ios::binary);
    if (!in) throw InvalidCustomLayerImplementation(fmt::format("{} cannot be read", file.string()));
    std::ostringstream text;
    text << in.rdbuf();
    in.close();
    nlohmann::ordered_json root;
    try {
        root = nlohmann::ordered_json::parse(text.str());
    } catch (const nlohmann::ordered_json::parse_error& e) {
        throw InvalidCustomLayerImplementation(fmt::format("{} is not valid JSON: {}", file.string(), e.what()));
    }
    if (!root.is_object())
        throw InvalidCustomLayerImplementation(
            fmt::format("{} must hold a JSON object of custom layer descriptions", file.string()));

    for (auto& [layer_name, body] : root.items()) {
        if (!body.is_object())
            throw InvalidCustomLayerImplementation(
                fmt::format("Description of custom layer {} must be a JSON object", layer_name));
        auto desc = std::make_shared<nlohmann::ordered_json>(std::move(body));
        std::vector<std::string> keys;
        for (auto it = desc->begin(); it != desc->end(); ++it) keys.push_back(it.key());
        for (const std::string& key : keys) {
            nlohmann::ordered_json& value = (*desc)[key];
            if (key == "op" || key == "layer") {
                if (key == "op") {
                    const std::string op = custom_layers_information_json_text(value);
                    if (std::find(suppoprted_tf_operators.begin(), suppoprted_tf_operators.end(), op) ==
                        suppoprted_tf_operators.end())
                        throw InvalidCustomLayerImplementation(fmt::format("{} is not supported in custom layer", op));
                }
                layers_equivalences_.insert_or_assign(layer_name, desc);
            } else if (key == "python" || key == "output_shapes") {
                user_custom_objects_.insert_or_assign(layer_name, desc);
                if (key == "output_shapes") {
                    incomplete_model_ = true;
                } else {
                    const fs::path joined = dir / path_value(value, key, layer_name);
                    if (fs::exists(joined, ec)) value = joined.string();
                }
            } else if (key == "c") {
                const std::string written = path_value(value, key, layer_name);
                if (fs::path(written).is_absolute()) continue;
                const fs::path joined = dir / written;
                if (!fs::exists(joined, ec))
                    throw InvalidCustomLayerImplementation(fmt::format("{} not found in {}", written, dir.string()));
                value = joined.string();
            } else if (key == "parameters_remapping" || key == "default_values") {
                // Kept for their readers.
            } else {
                throw InvalidCustomLayerImplementation(
                    fmt::format("Malformed remap_layers_filename - Found unexpected nested key {}", key));
            }
        }
    }
}

void CustomLayersInformation::add_keras_custom_object(const std::string& name, Value obj) {
    keras_custom_objects_.insert_or_assign(name, std::move(obj));
}

void CustomLayersInformation::add_keras_tensorflow_op_layer(const std::string& op_name,
                                                            const std::string& ai_layer_type) {
    tensorflow_op_layers_.insert_or_assign(op_name, ai_layer_type);
}

const std::string& CustomLayersInformation::get_ai_layer(const std::string& op_name) const {
    const auto it = tensorflow_op_layers_.find(op_name);
    if (it == tensorflow_op_layers_.end())
        throw NotImplementedError(fmt::format("TensorflowOpLayer with {} not supported", op_name));
    return it->second;
}

std::vector<std::pair<std::string, CustomLayerDescription>> CustomLayersInformation::get_layer_equivalences(
    const std::string& value) const {
    std::vector<std::pair<std::string, CustomLayerDescription>> out;
    for (const auto& [name, desc] : layers_equivalences_) {
        const bool by_op = desc->contains("op") && (*desc)["op"] == value;
        const bool by_layer = !by_op && desc->contains("layer") && (*desc)["layer"] == value;
        if (by_op || by_layer) out.emplace_back(name, desc);
    }
    return out;
}

std::vector<CFunction> CustomLayersInformation::add_custom_layer_c_file(const std::string& custom_layer_c_file) {
    ir_debug(get_logger(), fmt::format("Parsing c file : {} ", custom_layer_c_file));
    return _parse_c_file(custom_layer_c_file);
}

std::vector<CFunction> CustomLayersInformation::_parse_c_file(const std::string& custom_layer_c_file) {
    std::vector<std::string> matches;
    for (const auto& [_key, prefix] : C_FUNCTIONS_PREFIX()) matches.push_back(prefix);
    return c_functions_.parse_c_file(custom_layer_c_file, matches);
}

std::vector<std::string> CustomLayersInformation::get_custom_layer_c_files() const {
    std::vector<std::string> out;
    for (const auto& rec : c_functions_.get_c_files()) out.push_back(rec.at("name").get<std::string>());
    return out;
}

void CustomLayersInformation::function_add(const std::string& func_name,
                                           const std::optional<std::string>& func_signature) {
    c_functions_.function_add(func_name, func_signature);
}

bool CustomLayersInformation::has_function(const std::string& func_name) const {
    return c_functions_.function_get(func_name).has_value();
}

std::vector<std::string> CustomLayersInformation::function_render(
    const std::optional<std::vector<std::string>>& from_files, bool from_only) const {
    const std::vector<std::string> files = from_files ? *from_files : std::vector<std::string>{AICFunctions::LAYERS};
    return c_functions_.render(std::nullopt, files, from_only);
}

}  // namespace corvane
