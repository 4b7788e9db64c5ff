// Usage statistics, kept on this machine. This build has no statistics client: records are
// stacked in memory for the run and `send_stats` never transmits, it says so on the debug log.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

class Context;

namespace stats {

// Keeps `record` for the run; true.
bool stack_stat(const Context& context, const nlohmann::ordered_json& record);
// Nothing is sent: false, with a debug line.
bool send_stats(const Context& context);
// The records stacked so far in this process (oldest first), and a way to forget them.
const std::vector<nlohmann::ordered_json>& stacked();
void clear();

}  // namespace stats
}  // namespace corvane
