// The walk over an ONNX graph: its nodes in a topological order, each one's record for its
// layer class's import hook ("layer_info"), the layers the hook describes, an Input layer per
// graph input and a Placeholder per constant (initialiser or Constant node) a layer reads.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

class AIGraph;
class AILayerFactory;
class Context;
class Logger;
class OnnxModel;
struct LayerClassInfo;

// A node's operator as the unsupported list names it: the operator type for the default
// domain, "<domain>.<type>" otherwise ("ai.onnx.ml.TreeEnsembleClassifier").
std::string onnx_operator_name(const onnx::NodeProto& node);

// The node indices in an order where every node comes after the nodes whose outputs it reads,
// the model's order kept where it already is one. InvalidModelError naming the node for an
// input that no node, graph input or initialiser defines, a tensor two nodes write, and a
// cycle.
std::vector<int> onnx_topological_order(const onnx::GraphProto& graph);

// The class that imports a node's operator, or null when none does (not built, or built
// without an ONNX import).
using OnnxClassLookup = std::function<const LayerClassInfo*(const onnx::NodeProto& node)>;

// The importer's name maps, kept across the walk (also when it stops).
struct OnnxWalkState {
    std::set<std::string> layer_names;
    // Model tensor name -> (layer name, output slot) of the layer output that produces it.
    std::map<std::string, std::pair<std::string, int>> tensor_to_layer_index;
    std::map<std::string, AILayerPtr>* name_to_layer = nullptr;
};

// Imports the graph into `graph`. NotImplementedError "Unsupported layer types: A, B, stopping."
// (sorted, once) after visiting every node when some operator has no class; the graph is then
// not finalised. Refused by name: an If whose condition is not known at conversion (the import
// inlines the others), a Loop it did not unroll, Scan, sequence operators, string constants and a node output that the layer does not make but the graph
// uses (MaxPool's Indices, Dropout's mask).
void walk_onnx_graph(const OnnxModel& model, Context& context, const AILayerFactory& factory,
                     const OnnxClassLookup& lookup, AIGraph& graph, OnnxWalkState& state, Logger* logger = nullptr);

}  // namespace corvane
