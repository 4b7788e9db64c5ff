// Names for the layers a pass adds: the wanted name when no layer of the graph has it, else the
// first of "<name>_2", "<name>_3", ... that is free. Generated names end up as C symbols, so two
// layers must never share one.
#pragma once

#include <set>
#include <string>

namespace corvane {

class AIGraph;

class UniqueLayerNames {
public:
    explicit UniqueLayerNames(const AIGraph& graph);
    // A free name derived from `wanted`, reserved from now on.
    std::string take(const std::string& wanted);

private:
    std::set<std::string> used_;
};

}  // namespace corvane
