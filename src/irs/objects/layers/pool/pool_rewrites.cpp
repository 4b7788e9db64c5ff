// The pooling layer's rewrites and class record: a maximum pool moves behind a following
// batch normalisation and integer conversion, so that it runs on the converted tensor.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/layers/eltwise/eltwise_rewrites.hpp"
#include "irs/objects/layers/maxpool_indices/maxpool_indices.hpp"
#include "irs/objects/layers/pool/pool.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/layers/batchless_join.hpp"
#include "utilities/nd_array.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"

namespace corvane {

namespace {

// One negative entry is enough: scales of {0.5, -0.1} give true. A format that has no scale at all
// gives false, so it never blocks the move.
bool any_negative_scale(const AIFormat& f) {
    if (const auto& s = f.get_scale())
        for (double v : *s)
            if (v < 0) return true;
    return false;
}

// The multiplier of a scale-bias layer is its first parameter.
bool negative_multiplier(const AILayer& scale_bias) {
    // Without parameters there is no multiplier that could flip the sign, so the layer counts as
    // non-negative.
    if (!scale_bias.has_params()) return false;
    const ParamList& params = scale_bias.get_params();
    const Value& v = params[0]->at("values");
    if (!v.is_array()) return false;
    for (double x : v.as_array()->to_doubles())
        if (x < 0) return true;
    return false;
}

}  // namespace

// Adapts the pool's two member functions to the rewrite table's signatures. The check only reads
// the graph and answers false without one; the apply changes it and asserts that it is there. The
// reference cast throws std::bad_cast if the layer is not a Pool.
struct PoolRewrites {
    static bool check(AILayer& l, const AIGraph* graph, AILayer*, Context*, const OptimizationObjective*) {
        return graph && dynamic_cast<Pool&>(l).rewrite_check_binarize(*graph);
    }
    static bool apply(AILayer& l, AIGraph* graph, AILayerFactory*, AILayer*) {
        ai_assert(graph != nullptr, "the pool rewrite needs the graph");
        return dynamic_cast<Pool&>(l).rewrite_binarize(*graph);
    }
};

// Accepts two chains: pool, conversion; or pool, scale-bias, conversion. Each layer before the
// conversion must have exactly one successor and must not be a model output, because after the
// move nothing produces its old values any more.
bool Pool::rewrite_check_binarize(const AIGraph& graph) const {
    if (get_attribute("pool_function") != Value("max")) return false;
    // A model output before the conversion keeps its own codes: moved behind the conversion, the
    // pool would leave nothing that computes them.
    const auto is_output = [&](const AILayer* layer) {
        for (const auto& o : graph.get_output_layers())
            if (o.first.get() == layer) return true;
        return false;
    };
    if (is_output(this)) return false;
    auto successors = graph.get_successor_layers(this);
    // With a second reader, moving the pool would take away the unconverted pooled tensor that
    // this reader still needs.
    if (successors.size() != 1) return false;
    AILayerPtr next = successors[0];
    // max(a*x) is a*max(x) only for a >= 0: a negative multiplier or scale turns it into a min.
    if (next->get_type_enum() == AILayerType::SCALE_BIAS) {
        // For x = {1, 3} and a multiplier of -2, pooling first gives 3 and then -6, whereas
        // scaling first gives {-2, -6} and a maximum of -2.
        if (negative_multiplier(*next) || is_output(next.get())) return false;
        auto after = graph.get_successor_layers(next);
        if (after.size() != 1) return false;
        next = after[0];
    }
    if (next->get_type_enum() != AILayerType::CONVERSION) return false;
    // Only a conversion to a non-float format qualifies, and its scale must keep the order of the
    // values, for the same reason as the multiplier above.
    const AIFormat& fmt = *next->get_format("out_0");
    return !fmt.is_float() && !any_negative_scale(fmt);
}

// Run this only after the check has passed: it asserts the shape of the chain again, but does not
// look again at signs, model outputs or the number of successors.
bool Pool::rewrite_binarize(AIGraph& graph) {
    if (get_attribute("pool_function") != Value("max")) return false;
    const auto successors = graph.get_successor_layers(this);
    ai_assert(!successors.empty(), fmt::format("{}: no successor to move behind", get_name()));
    AILayerPtr successor = successors[0];
    // Taken before any edit. The layers that now run ahead of the pool see its unpooled input, so
    // both their sides get this shape: if the pool turns 8x8 into 4x4, scale-bias and conversion
    // change from 4x4 to 8x8, and only the pool still shrinks the tensor.
    const ShapeList input_shapes = get_shapes(Direction::INPUT);
    AILayerPtr conversion;
    if (successor->get_type_enum() == AILayerType::SCALE_BIAS) {
        const auto after = graph.get_successor_layers(successor);
        ai_assert(!after.empty(), fmt::format("{}: no layer after {}", get_name(), successor->get_name()));
        conversion = after[0];
        successor->set_shapes(input_shapes, Direction::INPUT);
        successor->set_shapes(input_shapes, Direction::OUTPUT);
    } else if (successor->get_type_enum() == AILayerType::CONVERSION) {
        conversion = successor;
    }
    ai_assert(conversion && conversion->get_type_enum() == AILayerType::CONVERSION,
              fmt::format("{}: the pool is not followed by a conversion", get_name()));
    conversion->set_shapes(input_shapes, Direction::INPUT);
    conversion->set_shapes(input_shapes, Direction::OUTPUT);
    // Collected before the pool is attached behind the conversion; afterwards the pool itself
    // would be among the conversion's successors.
    const auto consumers = graph.get_successor_layers(conversion);
    // Holds the pool while it is out of the graph, so that the same layer can be added back with
    // the conversion's output 0 as its input.
    const AILayerPtr self = graph.get_layer_ptr(this);
    graph.remove_layer(this, true);
    graph.add_layer(self, {{conversion, 0}});
    dump();
    ir_debug(get_logger(), fmt::format("Adding edge {}->{}", conversion->get_name(), get_name()));
    // A maximum returns one of the values it reads, so it needs no rescaling and its output takes
    // the same format as its input.
    set_format("in_0", conversion->get_format("out_0"));
    set_format("out_0", conversion->get_format("out_0"));
    for (const auto& c : consumers) {
        if (c.get() == this) continue;
        // Read before the edge is removed. A consumer may read the conversion on several inputs,
        // for instance 0 and 1; each pair becomes its own edge from the pool's output 0, and
        // keeping in_j preserves the operand order.
        const auto orders = graph.get_edge_order(conversion, c);
        graph.remove_layer_edge(conversion, c);
        for (const auto& [out_i, in_j] : orders) graph.add_edge(self, c, 0, in_j);
    }
    // The pool used to come before the conversion and now follows it, so the stored order has to
    // be rebuilt.
    graph.topological_sort();
    std::vector<LayerOutput> outputs = graph.get_output_layers();
    // The check does allow the conversion to be a model output. That output must now come from the
    // pool, or the model would return the unpooled tensor.
    for (auto& o : outputs)
        if (o.first == conversion) o = {self, 0};
    graph.set_output_layers(std::move(outputs));
    return true;
}

// An input whose leading data axis is the model's batch, whose spatial axes a reduction left as D
// and W or D and H (a TFLite plane an unpack of five axes left so), or (the model's own pool) whose channels a reduction took away, is relabelled first: the pass then visits the new reshape, and the pool
// on its next visit.
bool check_pool_add_batch_one(AILayer& l, const AIGraph* g, AILayer* w, Context* c, const OptimizationObjective* o) {
    const ShapeList& ins = l.get_shapes(Direction::INPUT, Implementation::DL);
    if (!ins.empty() && ins[0] &&
        (leading_axis_is_batch(*ins[0]) || spatial_as_depth_and_width(*ins[0]) || tflite_plane_labelled_otherwise(l, *ins[0]) ||
         (dynamic_cast<const Pool*>(&l) != nullptr && dynamic_cast<const Pool&>(l).reads_reduced_channels(g, *ins[0]))))
        return true;
    // When no relabelling applies, the decision falls to the rewrite that PaddingLayer registers
    // under the same kind; if it has none, the answer is false.
    const LayerRewrite* base = PaddingLayer::class_record.find_rewrite(RewriteKind::OPT_ADD_BATCH_ONE);
    return base != nullptr && base->check(l, g, w, c, o);
}
bool apply_pool_add_batch_one(AILayer& l, AIGraph* g, AILayerFactory* f, AILayer* w) {
    // Tried in order, and the first that succeeds ends the call, so one visit makes at most one
    // relabelling.
    if (eltwise_rewrites::relabel_leading_axis_as_batch(l, g, f) || eltwise_rewrites::relabel_depth_as_height(l, g, f) ||
        relabel_plane(l, g, f))
        return true;
    const ShapeList& ins = l.get_shapes(Direction::INPUT, Implementation::DL);
    const auto* pool = dynamic_cast<const Pool*>(&l);
    if (pool != nullptr && !ins.empty() && ins[0] && pool->reads_reduced_channels(g, *ins[0]) &&
        eltwise_rewrites::relabel_channels_reduced_away(l, g, f))
        return true;
    const LayerRewrite* base = PaddingLayer::class_record.find_rewrite(RewriteKind::OPT_ADD_BATCH_ONE);
    return base != nullptr && base->apply(l, g, f, w);
}

// A max pool whose positions are read is a class of its own (two outputs).
static AILayerPtr construct_pool(AILayerDescription d) {
    // The description is inspected before it is moved into whichever constructor is chosen.
    if (MaxPoolIndices::describes(d)) return construct_layer<MaxPoolIndices>(std::move(d));
    return construct_layer<Pool>(std::move(d));
}

// Both pooling operators have zero parameters; any other operator name throws, even if the class
// could otherwise handle it.
static int pool_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "MAX_POOL_2D" || layer_type == "AVERAGE_POOL_2D") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

// The pool's own OPT_ADD_BATCH_ONE entry looks up PaddingLayer's explicitly, so the base rewrite
// still runs after the pool's cases.
const LayerClassInfo Pool::class_record{
    .name = "Pool",
    .layer_type = AILayerType::POOL,
    .operators =
        {
            .keras = {"MaxPooling1D", "MaxPooling2D", "AveragePooling1D", "AveragePooling2D", "GlobalMaxPooling1D",
                      "GlobalMaxPooling2D", "GlobalAveragePooling1D", "GlobalAveragePooling2D"},
            .onnx = {"AveragePool", "GlobalAveragePool", "GlobalMaxPool", "MaxPool", "QLinearAveragePool",
                     "QLinearGlobalAveragePool"},
            .tflite = {"AVERAGE_POOL_2D", "MAX_POOL_2D"},
        },
    .construct = &construct_pool,
    .import_keras_layer = &import_keras_pool,
    .import_onnx_layer = &Pool::import_onnx_layer,
    .import_tflite_layer = &Pool::import_tflite_layer,
    .get_tflite_params_count = &pool_tflite_params_count,
    .is_onnx_channel_first = &Pool::is_onnx_channel_first,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_lite_apis = [] { return AILayerLite::list_lite_apis(Pool::c_lite_apis_table()); },
    .get_description = &Pool::get_description,
    .get_keras_short_name = &Pool::_get_keras_short_name,
    .rewrites = {{RewriteKind::PEFISUD, &PoolRewrites::check, &PoolRewrites::apply},
                 {RewriteKind::OPT_ADD_BATCH_ONE, &check_pool_add_batch_one, &apply_pool_add_batch_one}},
    .bases = {&PaddingLayer::class_record, &AILayerLite::class_record},
};

}  // namespace corvane
