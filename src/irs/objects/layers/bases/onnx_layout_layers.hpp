// The reshape and transpose layers a matrix-product layer (Dense, Gemm) puts around itself for
// the ONNX export, so that it runs as a plain two-axis product while its neighbours keep their
// tensors' shapes and channel position.
#pragma once

#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

// How many of the sizes are greater than 1.
std::int64_t count_greater_than_one(const ShapeValues& input_list);

// The permutation that moves the last axis of a `rank`-axis tensor to position 1 (channel last
// to channel first; [1, 0] for two axes), and the one that moves axis 1 to the end. Ranks other
// than 2 to 6: NotImplementedError "current shape len not supported in layer: <owner>".
std::vector<std::int64_t> onnx_perm_to_channel_first(std::size_t rank, const std::string& owner);
std::vector<std::int64_t> onnx_perm_to_channel_last(std::size_t rank, const std::string& owner);

// Inserts layout layers around one layer (`owner`) of `graph`, numbering them from the running
// index and recording their channel position.
class OnnxLayoutInserter {
public:
    OnnxLayoutInserter(AILayer& owner, AIGraph& graph, AILayerFactory* factory, OnnxChannelPositions& positions,
                       std::int64_t& layer_idx);

    // A reshape to `target` (its sizes become the attribute "shape") or a transpose by `perm`,
    // in the formats `format_key` of the owner, placed on the edges from `source` to the owner
    // only: the source's other readers keep reading it.
    // With `in_port` (an input port of the owner), only the edge into that port moves, where the
    // source feeds the owner from several of its outputs (two parts of one Split), and the
    // layer reads that output's shape.
    AILayerPtr reshape_before(const std::string& prefix, const AILayerPtr& source, const AIShape& target,
                              const std::string& format_key, int in_port = -1);
    AILayerPtr transpose_before(const std::string& prefix, const AILayerPtr& source,
                                const std::vector<std::int64_t>& perm, const std::string& format_key);
    // The same behind output 0 of `source` (the owner or a layer already behind it): the new
    // layer takes over every reader of that output and its place among the graph outputs. It
    // then gets an "in_out_ch_pos" entry when it is a graph output.
    AILayerPtr reshape_after(const std::string& prefix, const AILayerPtr& source, const AIShape& target);
    AILayerPtr transpose_after(const std::string& prefix, const AILayerPtr& source,
                               const std::vector<std::int64_t>& perm);

private:
    AILayerPtr make(const std::string& prefix, AILayerType type, ValueMapPtr attributes, const std::string& format_key,
                    const AIShapePtr& input, const AIShapePtr& output);
    void before(const AILayerPtr& layer, const AILayerPtr& source, int in_port = -1);
    // The output port of `source` that feeds the owner's `in_port`, where the source feeds the
    // owner from more than one of its outputs; none otherwise.
    std::optional<int> separate_port(const AILayerPtr& source, int in_port) const;
    void after(const AILayerPtr& layer, const AILayerPtr& source);
    AILayer& owner_;
    AIGraph& graph_;
    AILayerFactory& factory_;
    OnnxChannelPositions& positions_;
    std::int64_t& layer_idx_;
    bool owner_last_;
};

}  // namespace corvane
