// The activation's answer before the activations are placed: its output may take its input's
// buffer, since each element is computed from the same element of the input.
#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "irs/objects/layers/overlay_readers.hpp"

namespace corvane {

namespace {

// Kinds whose output element depends on more than its own input element (a softmax reads the
// whole axis; "max" is left out as it is not a plain unary function).
bool element_wise(const std::string& kind) {
    return kind != "softmax" && kind != "log_softmax" && kind != "hardmax" && kind != "max";
}

}  // namespace

bool NonLinearity::is_in_place() const { return element_wise(get_attribute("nonlinearity").as_string()); }

void NonLinearity::add_overlay_info(AIGraph* graph, Context*, AILayer* wrapper) {
    if (wrapper || !is_in_place()) return;
    ai_assert(graph != nullptr, fmt::format("{}: overlay information needs the graph", get_name()));
    add_element_wise_overlay(*graph, *this);
}

}  // namespace corvane
