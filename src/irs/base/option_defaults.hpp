// Defaults of every run option, by dotted key ("general.name", "memory.allocator", ...); the
// memory planner's come from MemoryOptions (memory_options.hpp).
#pragma once

#include <nlohmann/json.hpp>

namespace corvane {

// Flat ordered map: dotted key -> default value. The "env." keys are not here: the context
// reads them from the process environment.
const nlohmann::ordered_json& default_options_flat();

// {"a.b": v} -> {"a": {"b": v}}, keeping the order of first appearance.
nlohmann::ordered_json nest_options(const nlohmann::ordered_json& flat);
// {"a": {"b": v}} -> {"a.b": v}; only the first level of sections is unfolded.
nlohmann::ordered_json flatten_options(const nlohmann::ordered_json& nested);

}  // namespace corvane
