/*
 * Loads the custom-layer description named by general.custom into the registry held by the
 * intermediate representation, creating that registry if there is none. After the description is
 * read, _exec goes over the layers it declared and registers each C file they name once, after
 * checking that it exists. A wrong option value, a "c" member that is no string or a missing C
 * file ends the pass with InvalidCustomLayerImplementation.
 */
#include "passes/frontend/custom_layers_importer.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"

namespace corvane {

CustomLayersImporter::CustomLayersImporter() : CustomLayersImporter(&AILayerFactory::standard()) {}

CustomLayersImporter::CustomLayersImporter(const AILayerFactory* factory)
    : AIPass(AIPassType::CUSTOM_LAYERS_IMPORTER), factory_(factory) {}

bool CustomLayersImporter::_has_to_be_executed() {
    ai_assert(_ai_intermediate_representation != nullptr && _context != nullptr,
              "pass asked whether it runs before initialisation");
    // The pass is looked up by this string, which does not follow a renaming of the class.
    return feature_pass_runs("CustomLayersImporter", *_ai_intermediate_representation, *_context);
}

AIPassOutcome CustomLayersImporter::_exec() {
    // An unset option comes back as the default OptionValue, which is no string and so fails the
    // test below like any other wrong type.
    const OptionValue option = _context->get_option("general.custom", OptionValue());
    if (!option.is_string() || option.get<std::string>().empty())
        throw InvalidCustomLayerImplementation("--custom: the custom-layer description is not a file path");
    // The run's registry, made here when no one made it: the passes after this one read it.
    if (_ai_intermediate_representation->get_custom_layers_info() == nullptr)
        _ai_intermediate_representation->set_custom_layers_info(make_owned<CustomLayersInformation>());
    // Fetched again after the block above, so that a registry just created is the one used here
    // and by the loop.
    CustomLayersInformation* registry = _ai_intermediate_representation->get_custom_layers_info();
    _custom_layers_info = registry;
    // Has to come before the loop, which reads the layer descriptions from the registry.
    registry->initialize(option.get<std::string>(), factory_->get_supported_tf_custom_layer(false));
    // The C files of the described layers, for the checker that registers their functions; an
    // absolute path was not checked while reading.
    for (const auto* held : {&registry->get_layers_equivalences(), &registry->get_user_custom_objects()})
        for (const auto& [layer, description] : *held) {
            if (!description->contains("c")) continue;
            const auto& c = (*description)["c"];
            if (!c.is_string())
                throw InvalidCustomLayerImplementation(fmt::format("custom layer {}: \"c\" is not a file path", layer));
            const std::string path = c.get<std::string>();
            // Two layers may share one C file, which is then added once. Paths are compared as
            // text, so "a.c" and "./a.c" count as two files. A file already registered is not
            // looked up on disk again.
            bool known = false;
            for (const std::string& f : registry->get_custom_layer_c_files()) known = known || f == path;
            if (known) continue;
            if (!std::filesystem::is_regular_file(path))
                throw InvalidCustomLayerImplementation(fmt::format("custom layer {}: {} not found", layer, path));
            registry->add_custom_layer_c_file(path);
        }
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
