#include "passes/backend/supported_ops/supported_ops.hpp"

#include <cctype>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "passes/backend/supported_ops/supported_operators_report.hpp"
#include "passes/pass_registry.hpp"
#include "passes/unbuilt_pass.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

std::string supported_ops_option_text(const Context& c, std::string_view key, const std::string& fallback) {
    const OptionValue v = c.get_option(key, OptionValue());
    if (v.is_string()) return v.get<std::string>();
    return fallback;
}

std::vector<DLFramework> frameworks_of(const std::string& net_type) {
    if (net_type == "keras_dump" || net_type == "keras_conf" || net_type == "keras") return {DLFramework::KERAS};
    if (net_type == "tflite") return {DLFramework::TFLITE};
    if (net_type == "onnx") return {DLFramework::ONNX};
    if (net_type == "all") return {DLFramework::KERAS, DLFramework::TFLITE, DLFramework::ONNX};
    return {};
}

}  // namespace

bool SupportedOps::importer_built(DLFramework framework) {
    const char* importer = framework == DLFramework::KERAS ? "KerasImporter"
                           : framework == DLFramework::ONNX ? "OnnxImporter"
                                                             : "TFLiteImporter";
    const std::unique_ptr<AIPass> pass = pass_class(importer).create();
    return dynamic_cast<const UnbuiltPass*>(pass.get()) == nullptr;
}

bool SupportedOps::imports(DLFramework framework, const std::string& name, const LayerClassInfo& cls) {
    // A pending class stays: it is listed as not supported.
    if (framework != DLFramework::KERAS || cls.pending) return true;
    // A wrapper class imports through the classes of the layers it wraps.
    if (cls.hook(&LayerClassInfo::plan_keras_wrapper) != nullptr) return true;
    return cls.hook(&LayerClassInfo::import_keras_layer) != nullptr && keras_hook_imports(name);
}

AIPassOutcome SupportedOps::_exec() {
    const AILayerFactory& factory = AILayerFactory::standard();
    const Context& context = *_context;
    const std::string net_type = context.net_type.empty() ? "all" : context.net_type;
    const std::string profile = supported_ops_option_text(context, "doc_gen.profile", "default");
    const std::vector<DLFramework> frameworks = frameworks_of(net_type);
    if (frameworks.empty()) {
        const std::string message = fmt::format("Unsupported DL framework : {}", net_type);
        _logger->error(message);
        // A run that lists nothing has failed: the command must not end as a success.
        throw CliArgumentError(message);
    }
    const bool report = option_truthy(context.get_option("doc_gen.report", OptionValue(false)));
    // One document describes one format; refused before anything is collected or written.
    if (report && frameworks.size() > 1)
        throw CliArgumentError("the supported-operators report describes one model format: choose it with -t "
                               "(keras, tflite or onnx)");
    const std::optional<DLFramework> framework =
        frameworks.size() == 1 ? std::optional<DLFramework>(frameworks.front()) : std::nullopt;

    LayerFunctionMap layer_functions;
    for (DLFramework f : frameworks) {
        // Operators of a format whose models cannot be imported yet cannot be converted either.
        if (!importer_built(f)) {
            _logger->info(fmt::format("{} models cannot be imported yet: none of their operators is listed",
                                      to_string(f)));
            continue;
        }
        for (const auto& [name, cls] : factory.get_dl_layer_int_layer(f, context.developer_mode))
            if (imports(f, name, *cls)) layer_functions.emplace_back(LayerFunctionKey{name, f}, cls);
    }

    SupportedOperatorsReport ops(_logger, framework, layer_functions, net_type, profile);
    ops.generate_list(frameworks.size() > 1);
    if (report) {
        const std::string folder = supported_ops_option_text(context, "general.output_dir", ".");
        std::filesystem::create_directories(folder);
        std::string file = ops.name();
        for (char& c : file) c = char(std::tolower(static_cast<unsigned char>(c)));
        ops.generate((std::filesystem::path(folder) / fmt::format("nulisad_{}", file)).string());
    }
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
