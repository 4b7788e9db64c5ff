// What the training layers share beyond the loss's family.
#include "irs/objects/layers/training/training_ops.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"

namespace corvane {

std::string training_formats_text(AILayer& layer) {
    std::vector<std::string> ports;
    for (const auto& [key, f] : layer.get_formats()) ports.push_back(fmt::format("{}: {}", key, f ? f->str() : "none"));
    return fmt::format("{}", fmt::join(ports, ", "));
}

void take_input_formats(const OnnxImportCall& call, AILayerDescription& d) {
    // rfind with position 0 is a prefix test: "in_0" passes while "out_0" is skipped, so output
    // formats never reach `d` from here. An entry `d` already holds under the same key is
    // replaced.
    for (const auto& [key, f] : call.formats)
        if (key.rfind("in_", 0) == 0) d.formats.insert_or_assign(key, f);
}

}  // namespace corvane
