// Puts conversion layers where formats meet in the generated code: on every edge whose producer
// writes another C format than its consumer reads (optionally, and in ONNX graphs for 8- and
// 16-bit codes, a quantize-dequantize pair where the producer's C format differs from its model
// format), behind every network output whose C
// format differs from its model format, and a clip behind every conversion to a quantised width
// the generated code has no kernel for (4 bits: an 8-bit conversion, then a clip to -8..7).
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "irs/objects/ai_graph.hpp"
#include "passes/ai_pass.hpp"

namespace corvane {

class AIFormat;

class ConversionsAdder : public AIPass {
public:
    ConversionsAdder() : AIPass(AIPassType::LENAFUK) {}

    // The next supported width (8, 16 or 32 bits) for a quantised width strictly between them,
    // with the same sign, scale, zero point and quantiser. AssertionError
    // 'Format "<fmt>" not supported' for any other width.
    static AIFormat _get_supported_QCDQ_format(const AIFormat& in_fmt);

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    // Always runs.
    // SUCCESS when any layer was added or any output moved; the logged count is the number of
    // layers added (conversions and clips).
    AIPassOutcome _exec() override;

private:
    void _add_edge_conversions();
    void _add_output_conversions(std::vector<LayerOutput>& outputs);
    void _add_clips(std::vector<LayerOutput>& outputs);

    AIGraph* _graph = nullptr;
    // The conversion base's ConversionCache, spelled out so that the pass header needs no layer.
    std::map<std::tuple<AILayerPtr, int, std::string>, AILayerPtr> _created_conversions;
    bool _add_quantize_dequantize = false;
    bool _onnx = false;  // an ONNX graph: the pair where it quantises an activation
    bool _outputs_moved = false;
};

}  // namespace corvane
