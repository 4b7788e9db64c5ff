// The passes after the network description: the weight pool of the C data, the lite rendering of
// the layers set aside for it, and the rendering of lite sub-graphs.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

// Lays the rendered parameter bytes of every array end to end in one weight pool: each array's
// "lut" bytes then its "data" bytes (both already padded to the data alignment). Gives each such
// array its "offset" (of the data) and "pool_id" 0, in the array and in its c_conf record; writes
// c_conf[WEIGHTS] "size" and "buffers" (one pool buffer record with "buffer_data"), which the
// solution's weights are. The "data" bytes leave the arrays' parameter records and their c_conf
// records as they go into the pool (a large model's weights are held once, not three times).
class ParamsBuffersGenerator : public AIPass {
public:
    ParamsBuffersGenerator() : AIPass(AIPassType::PARAMS_BUFFERS_GENERATOR) {}

protected:
    AIPassOutcome _exec() override;
};

// In lite runs, the lite rendering (`render_layer_lite`) of every layer whose legacy record the
// description set aside in HYBRID_LITE "classic"; the sections it gives are kept, in layer order,
// in HYBRID_LITE "sections".
class LiteNetNodesRenderer : public AIPass {
public:
    LiteNetNodesRenderer() : AIPass(AIPassType::LITE_KISAGIK) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

// Lite sub-graph layers: skipped when the graph has none; their rendering is not built.
class SubGraphRenderer : public AIPass {
public:
    SubGraphRenderer() : AIPass(AIPassType::SUB_GRAPH_RENDERER) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
