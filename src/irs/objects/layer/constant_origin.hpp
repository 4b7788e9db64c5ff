// Where a constant's values come from, as the weights pool compares it: arrays of one origin
// whose rendered bytes are the same are stored once.
#pragma once

#include <string>

namespace corvane {

class AIGraph;
class AILayer;

// The origin of output `port` of `layer` (a constant): the origin its parameter record carries,
// else for a layer folded from constants the origins of those constants ('+' between them),
// else "const:<layer>:<port>".
std::string constant_origin(const AIGraph& graph, const AILayer& layer, int port);

// The origins of `a` and `b` together: each source once, sorted.
std::string join_origins(const std::string& a, const std::string& b);

// Sets `origin` on the parameter records of `layer` that carry none.
void tag_untagged_params(AILayer& layer, const std::string& origin);

}  // namespace corvane
