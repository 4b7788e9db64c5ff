// The frame an ONNX spell-out rewrites a graph in: the node list is rebuilt from a copy of the old
// one (nodes kept as they are, or replaced by the nodes the pass makes), new tensors get names the
// graph does not use, and `finish` puts the result in place. Each pass keeps only its rewriting.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "formats/onnx/onnx_model.hpp"
#include "passes/frontend/onnx/onnx_conv_spell_out.hpp"

namespace corvane {

class OnnxSpellOut {
public:
    explicit OnnxSpellOut(OnnxModel& model)
        : graph(*model.proto().mutable_graph()), old(graph.node()), names(onnx_graph_names(graph)), model_(model) {}

    onnx::GraphProto& graph;
    // The node list as it was, walked while `nodes` is built.
    const google::protobuf::RepeatedPtrField<onnx::NodeProto> old;
    std::set<std::string> names;
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    // New initialisers, held apart until `finish`: adding to the graph's own would move the ones a
    // pass points at.
    std::vector<onnx::TensorProto> added;
    bool changed = false;

    std::string fresh(const std::string& base) { return onnx_fresh_name(names, base); }
    // A node `op` of `inputs` giving `output` (a fresh tensor named after `base` when empty).
    onnx::NodeProto* add_node(const std::string& op, const std::vector<std::string>& inputs, const std::string& base,
                              const std::string& output = {}) {
        return onnx_make_node(nodes.Add(), names, op, inputs, base, output);
    }
    void keep(const onnx::NodeProto& node) { *nodes.Add() = node; }

    // When a node changed: the new initialisers moved in, the node list replaced and the types
    // rescanned. Whether it changed.
    bool finish() {
        if (!changed) return false;
        for (auto& t : added) *graph.add_initializer() = std::move(t);
        added.clear();
        *graph.mutable_node() = std::move(nodes);
        model_.rescan_types();
        return true;
    }

private:
    OnnxModel& model_;
};

}  // namespace corvane
