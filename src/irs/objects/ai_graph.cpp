#include "irs/objects/ai_graph.hpp"

#include "irs/base/exceptions.hpp"

namespace corvane {

AIGraph::AIGraph(bool channel_first) : channel_first_(channel_first) {}
AIGraph::~AIGraph() = default;

}  // namespace corvane
