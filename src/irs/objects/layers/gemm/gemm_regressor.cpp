// The ONNX-ML LinearRegressor as an ordinary matrix product: Y = X * coefficients^T + intercepts,
// with the regressor's post-transform as an activation behind it.
#include "irs/objects/layers/gemm/gemm.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape_c_view.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// The rewrite also gives this original type to the constants and the activation it makes, so the
// type alone does not tell a product that still needs converting.
constexpr std::string_view kRegressor = "LinearRegressor";

// One row per post-transform that needs an activation: the attribute's text, matched exactly, and
// the nonlinearity it becomes.
struct PostTransform {
    std::string_view post_transform;
    std::string_view nonlinearity;
    bool last_axis;  // the activation works along the last axis ("orig_axis" -1)
};

// "NONE" has no row because the rewrite handles it before the lookup. A new transform needs a row
// here, a larger array size and its name in the error text of the rewrite, which is written out by
// hand.
constexpr std::array<PostTransform, 4> kPostTransforms{{
    {"SOFTMAX", "softmax", true},
    {"LOGISTIC", "logistic", false},
    {"SOFTMAX_ZERO", "softmax_zero", true},
    {"PROBIT", "probit", false},
}};

bool is_regressor(const AILayer& layer) {
    const auto& t = layer.get_original_layer_type();
    return t && *t == kRegressor;
}

// The attribute as an array; none when absent or none.
NdArrayPtr array_attribute(const AILayer& layer, const char* name) {
    // The default is a none value, so a missing attribute and one stored as none take the same
    // path; a value of another kind is an error rather than being ignored.
    const Value v = layer.get_attribute(name, Value());
    if (v.is_none()) return nullptr;
    if (!v.is_array())
        throw InvalidModelError(fmt::format("LinearRegressor {}: attribute {} is {}, not an array", layer.get_name(), name,
                                            v.repr()));
    return v.as_array();
}

Value axes_value(const ShapeMap& axes) {
    ValueList out;
    for (AIShapeMap a : axes) out.push_back(axis_value(a));
    return Value(std::move(out));
}

}  // namespace

// Makes a constant layer holding `data`, without touching the graph. The rank decides the
// candidate layouts: the first labels the output shape, the others are kept in "other_shape_maps"
// as alternatives. Needs an original id on this product.
AILayerPtr Gemm::_create_placeholder(const NdArrayPtr& data, const AIGraph& graph, const AILayerFactory& factory,
                                     const AIFormatPtr& fmt, const std::string& name) const {
    ai_assert(data != nullptr, fmt::format("Gemm {}: a constant operand without values", get_name()));
    const NdShape& sizes = data->shape();
    const int rank = data->ndim();
    using A = AIShapeMap;
    // Candidate layouts: the one with a batch axis first becomes the output shape's.
    std::vector<ShapeMap> candidates;
    // A scalar has one layout, the empty one. Adding it keeps the list non-empty, so the check for
    // missing layouts below fires only for more than five axes.
    if (rank == 0) {
        candidates.push_back({});
    } else if (rank == 1) {
        // An empty vector would need an axis-less entry, which no shape can hold.
        if (sizes[0] == 0)
            throw NotImplementedError(fmt::format("Gemm {}: a constant operand {} without elements", get_name(), name));
        // The order counts: three intercepts get the shape (BATCH: 3), and CH is only recorded as
        // the alternative.
        candidates.push_back({A::BATCH});
        candidates.push_back({A::CH});
    }
    const bool channel_first = graph.get_channel_first();
    static const std::array<A, 4> kSpace{A::H, A::W, A::D, A::E};
    // Two readings of the same sizes: with a batch axis there are rank - 2 spatial axes, without
    // one rank - 1. For rank 4 in a channel-first graph these are (BATCH, CH, H, W) and (CH, H, W,
    // D). Rank 5 uses all four entries of kSpace in the second reading, hence the upper limit.
    if (rank >= 2 && rank <= 5) {
        ShapeMap spatial(kSpace.begin(), kSpace.begin() + (rank - 2));
        ShapeMap with_batch{A::BATCH};
        ShapeMap without(kSpace.begin(), kSpace.begin() + (rank - 1));
        if (channel_first) {
            with_batch.push_back(A::CH);
            with_batch.insert(with_batch.end(), spatial.begin(), spatial.end());
            without.insert(without.begin(), A::CH);
        } else {
            with_batch.insert(with_batch.end(), spatial.begin(), spatial.end());
            with_batch.push_back(A::CH);
            without.push_back(A::CH);
        }
        candidates.push_back(with_batch);
        candidates.push_back(without);
    }
    if (candidates.empty())
        throw IndexError(fmt::format("Gemm {}: a constant operand {} of {} axes has no layout (at most 5)", get_name(), name,
                                     rank));
    const auto shape = std::make_shared<AIShape>(ShapeValues(sizes.begin(), sizes.end()), candidates.front());
    const std::optional<std::int64_t> own_id = get_original_id();
    ai_assert(own_id.has_value(), fmt::format("Gemm {} has no original id to name its constant operands", get_name()));
    // Both constants of one product get this same id, so the caller's name prefix must keep them
    // apart: a product "reg" of id 7 gives "reg_coefficients_8" and "reg_intercepts_8".
    const std::int64_t id = *own_id + 1;

    AILayerDescription d;
    d.name = name + std::to_string(id);
    d.layer_type = AILayerType::PLACEHOLDER;
    d.original_layer_type = get_original_layer_type();
    d.params.emplace_back(Value(data));
    d.original_id = id;
    d.attributes = std::make_shared<ValueMap>();
    ValueList others;
    // Starts at 1 because the first layout is already in the shape; a scalar leaves an empty list.
    for (std::size_t i = 1; i < candidates.size(); ++i) others.push_back(axes_value(candidates[i]));
    d.attributes->insert_or_assign("other_shape_maps", Value(std::move(others)));
    d.formats.insert_or_assign("out_0", fmt);
    d.shapes.weight_dl.insert_or_assign("out_0", shape);
    AILayerPtr layer = factory.create_layer(std::move(d));
    layer->set_shapes({shape}, Direction::OUTPUT, Implementation::DL);
    return layer;
}

// Returns the values reshaped to the C sizes of `shape`, paired with a shape built from the
// array's own sizes. A (3, 4) array is labelled CH 3, CH_IN 4, and a vector of 3 is CH 3. The
// graph and the index are not used.
Gemm::PlaceholderReshape Gemm::reshape_placeholder(AIGraph*, int, const NdArray& param, const AIShape& shape) const {
    const NdShape& d = param.shape();
    if (d.size() != 1 && d.size() != 2)
        throw NotImplementedError(
            fmt::format("Gemm {}: a constant operand of {} axes {} for the product's kernel", get_name(), d.size(), shape_str(d)));
    const ShapeMap own = d.size() == 1 ? ShapeMap{AIShapeMap::CH} : ShapeMap{AIShapeMap::CH, AIShapeMap::CH_IN};
    const ShapeValues c_sizes = get_c_shape_values(shape);
    return {std::make_shared<NdArray>(param.reshape(NdShape(c_sizes.begin(), c_sizes.end()))),
            AIShape(ShapeValues(d.begin(), d.end()), own)};
}

bool Gemm::can_convert_linear_regressor(AILayer& layer, const AIGraph* graph, AILayer*, Context*,
                                        const OptimizationObjective*) {
    if (!is_regressor(layer)) return false;
    // The original attributes stay on the layer after the rewrite: what tells a converted
    // regressor is its second operand in the graph (or, once absorbed, its weights). A second
    // rewrite would attach a second set of constants.
    if (!layer.get_params().empty()) return false;
    // Without a graph from the caller, the layer's own is used. A layer in neither has no edges to
    // inspect and counts as convertible, though the rewrite itself insists on a graph that
    // contains it.
    const AIGraph* g = graph ? graph : layer._graph();
    if (!g || !g->contains(&layer)) return true;
    for (const auto& [producer, order] : g->get_predecessor_layers_with_ports(&layer)) {
        (void)producer;
        // `second` is the input port the edge ends at. Port 0 carries the data; an edge into any
        // other port means constants are already attached.
        if (order.second != 0) return false;
    }
    return true;
}

// Builds the constants and the optional activation first, then wires them in, so a bad attribute
// throws while the graph is still unchanged. Coefficients are required, intercepts optional, and a
// missing post_transform counts as "NONE".
bool Gemm::convert_linear_regressor(AILayer& layer, AIGraph* graph, AILayerFactory* factory, AILayer*) {
    auto* gemm = dynamic_cast<Gemm*>(&layer);
    ai_assert(gemm != nullptr, fmt::format("LinearRegressor {} is no matrix product", layer.get_name()));
    ai_assert(graph != nullptr && factory != nullptr,
              fmt::format("LinearRegressor {}: the rewrite needs the graph and the layer factory", layer.get_name()));
    ai_assert(graph->contains(&layer), fmt::format("LinearRegressor {} is not in the graph", layer.get_name()));
    const std::string& name = layer.get_name();

    // ---- every check and every new layer before the first change of the graph
    const NdArrayPtr coefficients = array_attribute(layer, "coefficients");
    if (!coefficients) throw AssertionError("Coefficients must be defined for LinearRegression");
    const NdArrayPtr intercepts = array_attribute(layer, "intercepts");
    const Value post = layer.get_attribute("post_transform", Value("NONE"));
    if (!post.is_string())
        throw InvalidModelError(fmt::format("LinearRegressor {}: post_transform {} is no text", name, post.repr()));
    const std::string& transform = post.as_string();
    const PostTransform* row = nullptr;
    if (transform != "NONE") {
        for (const PostTransform& r : kPostTransforms)
            if (r.post_transform == transform) row = &r;
        if (!row)
            throw InvalidModelError(fmt::format("LinearRegressor {}: unknown post_transform '{}' (NONE, SOFTMAX, LOGISTIC, "
                                                "SOFTMAX_ZERO or PROBIT)",
                                                name, transform));
    }
    const AIFormatPtr f32 = AIFormat::get_default_float32();
    // Float32 copies: the attributes keep their own arrays.
    const AILayerPtr coefficients_layer =
        gemm->_create_placeholder(std::make_shared<NdArray>(coefficients->astype(DType::Float32)), *graph, *factory, f32,
                                  name + "_coefficients_");
    AILayerPtr intercepts_layer;
    if (intercepts)
        intercepts_layer = gemm->_create_placeholder(std::make_shared<NdArray>(intercepts->astype(DType::Float32)), *graph,
                                                     *factory, f32, name + "_intercepts_");
    AILayerPtr activation;
    const std::optional<std::int64_t> id = layer.get_original_id();  // set: the placeholders needed it
    if (row) {
        AILayerDescription d;
        d.name = fmt::format("Post_transformation_{}_{}", *id, name);
        d.layer_type = AILayerType::NON_LINEARITY;
        d.original_layer_type = layer.get_original_layer_type();
        d.original_id = id;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("nonlinearity", Value(std::string(row->nonlinearity)));
        // Only the softmax kinds carry an axis; the elementwise ones get no "orig_axis" at all.
        if (row->last_axis) d.attributes->insert_or_assign("orig_axis", Value(std::int64_t{-1}));
        d.formats.insert_or_assign("out_0", f32);
        d.formats.insert_or_assign("in_0", f32);
        activation = factory->create_layer(std::move(d));
    }
    // Absent intercepts or activation are null here and skipped, and a context the factory already
    // set is kept.
    for (const AILayerPtr& l : {coefficients_layer, intercepts_layer, activation})
        if (l && l->_context() == nullptr) l->set_context(layer._context());

    // ---- the changes
    graph->add_layer(coefficients_layer, {});
    // Input 1 takes the coefficients and input 2 the intercepts. The edge into input 1 is also
    // what makes can_convert_linear_regressor refuse this layer next time.
    graph->add_edge(coefficients_layer.get(), &layer, 0, 1);
    if (intercepts_layer) {
        graph->add_layer(intercepts_layer, {});
        graph->add_edge(intercepts_layer.get(), &layer, 0, 2);
    }
    // Behind the product's one output: every consumer, on its own ports, and the product's place
    // in the output list go to the activation.
    if (activation) graph->add_layer(activation, {{graph->get_layer_ptr(&layer), 0}}, /*insert=*/true);
    // The constants joined the graph after the product that reads them, so the order is worked out
    // again to put producers before their readers.
    graph->topological_sort();
    return true;
}

}  // namespace corvane
