// The matrix product's layout rewrites: the C kernel's form (bias as a third input, transposed
// operands in a channel-first graph), and the checks of the export-side transpose rewrites.
// Every transpose these rewrites would insert needs the Transpose class, which is not built:
// those applies refuse before their first edit.
#include <fmt/format.h>

#include "irs/base/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/gemm/gemm.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

bool flag(const AILayer& layer, const char* name) { return layer.get_attribute(name).truthy(); }

[[noreturn]] void needs_transpose(const char* kind, const AILayer& layer) {
    throw NotImplementedError(fmt::format("rewrite {} of Gemm {}: layer class Transpose", kind, layer.get_name()));
}

// A bias the kernel takes as it is: one value, or one per output column.
bool bias_fits(const AILayer& layer) {
    const ShapeList& ins = layer.get_shapes(Direction::INPUT);
    const ShapeList& outs = layer.get_shapes(Direction::OUTPUT);
    if (ins.size() != 3 || !ins[2] || outs.empty() || !outs[0]) return false;
    const std::int64_t n = ins[2]->get_size();
    return n == 1 || n == outs[0]->get_values().back() || n == outs[0]->get_value(AIShapeMap::CH, -1);
}

// Whether making the layer compliant needs a transpose (in front of an operand or behind the result).
bool needs_transposes(const AILayer& layer, const AIGraph& graph) {
    if (graph.get_channel_first())
        return !flag(layer, "transa") || !flag(layer, "transb") || !flag(layer, "transout");
    const ShapeList& ins = layer.get_shapes(Direction::INPUT);
    const bool wide = !ins.empty() && ins[0] && ins[0]->get_shape_map().size() >= 4;
    return wide && (flag(layer, "transa") || flag(layer, "transb"));
}

}  // namespace

bool Gemm::can_make_c_compliant(AILayer& layer, const AIGraph* given, AILayer*, Context*, const OptimizationObjective*) {
    const AIGraph* g = given ? given : layer.get_graph();
    if (!g) return false;
    const std::size_t n = layer.get_shapes(Direction::INPUT).size();
    if (n == 2) return true;
    // A third input the kernel cannot take is reported by the C check, not by this rewrite.
    if (n != 3 || !bias_fits(layer)) return false;
    return needs_transposes(layer, *g);
}

bool Gemm::make_c_compliant(AILayer& layer, AIGraph* given, AILayerFactory* factory, AILayer*) {
    AIGraph* g = given ? given : layer.get_graph();
    ai_assert(g != nullptr && factory != nullptr, fmt::format("Gemm {}: the rewrite needs the graph and the factory", layer.get_name()));
    const ShapeList ins = layer.get_shapes(Direction::INPUT);
    if (ins.size() == 3 && !bias_fits(layer))
        throw AssertionError("Support to GEMM with multi-dimensional bias in channel first model is not supported");
    ai_assert(ins.size() == 2 || ins.size() == 3, fmt::format("Gemm {} has {} inputs", layer.get_name(), ins.size()));
    if (needs_transposes(layer, *g)) needs_transpose("OPT_MAKE_C_COMPLIANT", layer);
    if (ins.size() == 3) return false;

    // The bias completion: a zero constant on input 2.
    AIFormatMap& formats = layer.get_formats();
    const AIFormatPtr bias_fmt = formats.contains("bias") ? formats.at("bias") : layer.get_format("out_0");
    auto bias_shape = std::make_shared<AIShape>(ShapeValues{1}, ShapeMap{AIShapeMap::CH});
    AILayerDescription d;
    d.name = layer.get_name() + "_bias";
    d.layer_type = AILayerType::PLACEHOLDER;
    d.original_layer_type = layer.get_original_layer_type();
    d.original_id = layer.get_original_id();
    d.params.emplace_back(Value(std::make_shared<NdArray>(NdArray::zeros({1}, DType::Float32))));
    d.attributes = std::make_shared<ValueMap>();
    d.formats.insert_or_assign("out_0", bias_fmt);
    d.shapes.output_dl = {bias_shape};
    d.shapes.weight_dl.insert_or_assign("out_0", bias_shape);
    AILayerPtr bias = factory->create_layer(std::move(d));
    bias->set_logger(layer.get_logger());

    if (formats.contains("bias")) formats.erase("bias");
    g->add_layer(bias, {});
    g->add_edge(bias.get(), &layer, 0, 2);
    ShapeList with_bias = ins;
    with_bias.push_back(bias_shape);
    layer.set_shapes(with_bias, Direction::INPUT);
    layer.set_format("in_2", layer.get_format("out_0"));
    return true;
}

// ---------------------------------------------------------------- export-side transposes

bool Gemm::can_add_transpose_bmm(AILayer& layer, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    const bool a = flag(layer, "transa"), b = flag(layer, "transb");
    if (layer.get_original_layer_type() != std::optional<std::string>("BATCH_MATMUL")) return false;
    return a || b;
}
bool Gemm::add_transpose_bmm(AILayer& layer, AIGraph*, AILayerFactory*, AILayer*) { needs_transpose("BEGEMUTH", layer); }

bool Gemm::can_transpose_matmul(AILayer& layer, const AIGraph* given, AILayer*, Context*, const OptimizationObjective*) {
    const AIGraph* g = given ? given : layer.get_graph();
    if (!g || g->get_channel_first()) return false;
    if (layer.get_original_layer_type() != std::optional<std::string>("BATCH_MATMUL")) return false;
    const ShapeList& ins = layer.get_shapes(Direction::INPUT);
    if (ins.empty() || !ins[0]) return false;
    std::size_t n = ins[0]->get_shape_map().size();
    if (ins[0]->has_axis(AIShapeMap::BATCH)) {
        const std::int64_t b = ins[0]->get_value(AIShapeMap::BATCH);
        if (b < 0 || b == 1) --n;
    }
    return n > 1;
}
bool Gemm::transpose_matmul(AILayer& layer, AIGraph*, AILayerFactory*, AILayer*) { needs_transpose("TATEVAR", layer); }

bool Gemm::can_remove_transposes_matmul(AILayer& layer, const AIGraph* given, AILayer*, Context*,
                                        const OptimizationObjective*) {
    const AIGraph* g = given ? given : layer.get_graph();
    if (!g) return false;
    const auto preds = g->get_predecessor_layers(&layer);
    const auto succs = g->get_successor_layers(&layer);
    if (preds.empty() || succs.empty()) return false;
    auto any_transpose = [](const std::vector<AILayerPtr>& layers) {
        for (const auto& l : layers)
            if (l->get_original_layer_type() == std::optional<std::string>("Transpose")) return true;
        return false;
    };
    return any_transpose(preds) && any_transpose(succs) &&
           layer.get_original_layer_type() == std::optional<std::string>("MatMul");
}
bool Gemm::remove_transposes_matmul(AILayer& layer, AIGraph*, AILayerFactory*, AILayer*) {
    needs_transpose("FUFOPEX_MATMUL", layer);
}

bool Gemm::can_transpose_indices_gemm(AILayer& layer, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    // Set only by the transpose removal, which is not built: false on every graph so far.
    return layer.get_attribute("removed_transpose", Value(false)).truthy();
}
bool Gemm::transpose_indices_gemm(AILayer& layer, AIGraph*, AILayerFactory*, AILayer*) {
    throw NotImplementedError(fmt::format("rewrite GAMEKOTH of Gemm {}", layer.get_name()));
}

bool Gemm::can_add_weights_to_gemm(AILayer& layer, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    const auto& values = layer.get_input_values();
    if (!values || values->size() < 2 || !(*values)[1]) return false;
    if (values->size() == 3 && !(*values)[2]) return false;
    // Once the constants are absorbed the layer holds its weights: the rewrite is done.
    return layer.get_params().empty();
}
bool Gemm::add_weights_to_gemm(AILayer& layer, AIGraph*, AILayerFactory*, AILayer*) {
    throw NotImplementedError(fmt::format("rewrite TELIPAN of Gemm {} (ONNX export)", layer.get_name()));
}

}  // namespace corvane
