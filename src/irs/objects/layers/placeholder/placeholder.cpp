#include "irs/objects/layers/placeholder/placeholder.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();

const NdArray* param_array(const ParamEntry& p) {
    const Value* v = nullptr;
    if (p.record) {
        if (p.record->contains("values")) v = &p.record->at("values");
    } else if (p.value.is_map()) {
        if (p.value.as_map().contains("values")) v = &p.value.as_map().at("values");
    } else {
        v = &p.value;
    }
    return v && v->is_array() ? v->as_array().get() : nullptr;
}

AILayerDescription as_placeholder(AILayerDescription d) {
    if (!d.params.empty()) {
        ai_assert(d.params.size() == 1, fmt::format("Found {} initializers for {}", d.params.size(), d.name));
        ParamEntry& p = d.params.front();
        if (const NdArray* a = param_array(p)) {
            const DType t = a->dtype();
            if (t == DType::Int64 || t == DType::UInt64) {
                // The caller's array is never changed: the narrowed one replaces it in the record.
                auto narrowed = std::make_shared<NdArray>(narrow_placeholder_array(*a));
                if (p.record) {
                    auto rec = std::make_shared<ValueMap>(*p.record);
                    rec->insert_or_assign("values", Value(narrowed));
                    p = ParamEntry(rec);
                } else if (p.value.is_map()) {
                    auto rec = std::make_shared<ValueMap>(p.value.as_map());
                    rec->insert_or_assign("values", Value(narrowed));
                    p = ParamEntry(rec);
                } else {
                    p = ParamEntry(Value(narrowed));
                }
            }
        }
    }
    d.layer_type = AILayerType::PLACEHOLDER;
    return d;
}

}  // namespace

NdArray narrow_placeholder_array(const NdArray& array) {
    if (array.dtype() == DType::Int64) {
        NdArray copy = array;
        auto v = copy.view<std::int64_t>();
        for (auto& x : v) {
            if (x == kI64Max) x = kI32Max;
            else if (x == -kI64Max) x = -kI32Max;
            else if (x == kI64Min) x = kI32Min;
        }
        // An empty array has no extreme to check: it only changes type.
        if (!v.empty()) {
            const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            if (*hi > kI32Max || *lo < kI32Min)
                throw NotImplementedError("int64 representation would be required, but not available");
        }
        return copy.astype(DType::Int32);
    }
    if (array.dtype() == DType::UInt64) {
        const auto v = array.view<std::uint64_t>();
        if (!v.empty() && *std::max_element(v.begin(), v.end()) > std::numeric_limits<std::uint32_t>::max())
            throw NotImplementedError("uint64 bits representation would be required, but not available");
        return array.astype(DType::UInt32);
    }
    return array;
}

Placeholder::Placeholder(AILayerDescription description)
    : AILayer(as_placeholder(std::move(description)), {}, std::vector<std::string>{"other_shape_maps"}) {
    set_internal_apis(ApiType::NONE);
}

AIShapePtr Placeholder::value_shape() const {
    const WeightShapes& w = get_weight_shapes(Implementation::DL);
    return w.contains("out_0") ? w.at("out_0") : nullptr;
}

AILayer::ComputedShapes Placeholder::compute_shapes(AIGraph*, const ShapeList&, const std::optional<ValueArrays>&) {
    const AIShapePtr shape = value_shape();
    ai_assert(shape != nullptr, fmt::format("Placeholder {} has no shape", get_name()));
    ComputedShapes out;
    out.output_shapes = {shape};
    out.output_values = compute_out_values({}, std::nullopt, out.output_shapes);
    return out;
}

std::optional<AILayer::ValueArrays> Placeholder::compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                                    const ShapeList&) {
    const Value v = get_value();
    if (!v.is_array()) return std::nullopt;
    return ValueArrays{v.as_array()};
}

AIFormatMap Placeholder::compute_formats(AIGraph&, bool) { return get_formats(); }

Value Placeholder::get_value() const {
    if (!has_params()) return Value();
    const ParamList& params = get_params();
    if (params.size() != 1 || !params.front()->contains("values")) return Value();
    return params.front()->at("values");
}

std::set<std::string> Placeholder::get_json_input_layers() const {
    return {"Constant", "Gemm", "Add", "Mul", "Sub", "Div", "Min", "Max", "Quantize", "Dequantize", "LSTM"};
}

std::vector<std::string> Placeholder::get_c_functions() const {
    throw AssertionError(fmt::format("Unexpected call of get_c_functions on placeholder {}", get_name()));
}

std::pair<std::vector<std::string>, std::vector<CConf>> Placeholder::render_layer_params(const CConf&) {
    throw AssertionError(fmt::format("Unexpected call of render_layer_params on placeholder {}", get_name()));
}

bool Placeholder::_optimize_add_batch_one() {
    const AIShapePtr shape = value_shape();
    if (!shape) return false;
    // A batch axis of 1 (or of unknown size, stored negative) is what the rewrite would make; one
    // of another size becomes the second axis, under a new batch axis of 1.
    if (shape->has_axis(AIShapeMap::BATCH)) {
        const std::int64_t batch = shape->get_value(AIShapeMap::BATCH);
        if (batch == 1 || batch < 0) return false;
    }
    AIGraph* graph = _graph();
    // A 1 x N constant that feeds only the bias port of a general matrix product stays as it is.
    if (graph) {
        const auto succ = graph->get_successor_layers(this);
        if (succ.size() == 1 && succ.front()->is_gemm() && shape->size() == 2 && shape->get_values().front() == 1) {
            for (const auto& [layer, order] : graph->get_successor_layers_with_ports(this))
                if (order.second == 2) return false;
        }
    }
    const bool channel_first = graph ? graph->get_channel_first() : false;
    ShapeValues values = shape->get_values();
    values.insert(values.begin(), 1);
    // A channel-first constant of four axes with a batch above one keeps its own axes and moves
    // its batch where the readers' batch goes (BATCH: 2, CH: 4, H, W -> BATCH: 1, D: 2, CH: 4, H,
    // W), not into the standard order of five axes (which would read its channels as D).
    // So does one of any rank whose every reader relabels the batch of that input the same way:
    // element-wise layers, activations (their first input; a PRelu slope is not relabelled so),
    // transposes and a batched matrix product (an Einsum operand of three letters or more; one of
    // two is a kernel without batch). A standard order would swap its axes (the samples of a
    // (3, 5) read as 3 channels).
    const bool batch_first = shape->get_shape_map() == AIShape::build_shape_map(true, false, shape->size());
    // A gather's data (an embedding table looked up by rows) is relabelled so too, so is the data
    // of an element gather or scatter (torch's zeros_like(x) scattered into: the layer reads it with
    // the samples behind the batch of one), and so is every input of a concatenation. So is a
    // matrix product's first operand, which the product relabels so (torch's LSTMCell / GRUCell
    // without a given state: zeros of the batch times the recurrent weights).
    bool relabelling_readers = graph != nullptr;
    if (graph)
        for (const auto& [succ, ports] : graph->get_successor_layers_with_ports(this))
            relabelling_readers = relabelling_readers && (succ->is_eltwise() || succ->is_transpose() || succ->is_concat() ||
                                                          (succ->is_nl() && ports.second == 0) ||
                                                          (succ->is_gemm() && ports.second == 0) ||
                                                          (succ->get_type_enum() == AILayerType::EINSUM && shape->size() >= 3) ||
                                                          (succ->get_type_enum() == AILayerType::GATHER && ports.second == 0) ||
                                                          ((succ->get_type_enum() == AILayerType::SCATTER_ELEMENTS ||
                                                            succ->get_type_enum() == AILayerType::GATHER_ELEMENTS) &&
                                                           ports.second == 0));
    // A constant one axis narrower than each element-wise reader's output lines up with that
    // output's trailing axes, as ONNX broadcasts: its leading axis is no batch, and it takes the
    // readers' axes behind a batch of one ((3, 5, 1) beside (1, 3, 5, 6) is C, H, W).
    std::optional<ShapeMap> readers_map;
    if (graph && channel_first && batch_first)
        for (const auto& succ : graph->get_successor_layers(this)) {
            const ShapeList& outs = succ->get_shapes(Direction::OUTPUT, Implementation::DL);
            const AIShapePtr out = succ->is_eltwise() && !outs.empty() ? outs.front() : nullptr;
            const bool lines_up = out && out->size() == shape->size() + 1 &&
                                  out->get_shape_map().front() == AIShapeMap::BATCH &&
                                  (!readers_map || *readers_map == out->get_shape_map());
            if (!lines_up) {
                readers_map.reset();
                break;
            }
            readers_map = out->get_shape_map();
        }
    // A scatter's indices and updates are read as its indices rewrite lays them out (the standard
    // order behind a batch of one), a constant of four axes among them.
    bool scatter_operand = false;
    if (graph)
        for (const auto& [succ, ports] : graph->get_successor_layers_with_ports(this))
            scatter_operand = scatter_operand || (succ->get_type_enum() == AILayerType::SCATTER_ELEMENTS && ports.second != 0);
    const bool first_is_batch =
        channel_first && batch_first && !scatter_operand && (shape->size() == 4 || relabelling_readers);
    auto new_shape = readers_map     ? std::make_shared<AIShape>(values, *readers_map)
                     : first_is_batch ? std::make_shared<AIShape>(shape->add_batch_one(!channel_first))
                                      : std::make_shared<AIShape>(values, AIShape::build_shape_map(true, !channel_first, values.size()));
    const Value v = get_value();
    NdArrayPtr old_values, new_values;
    if (v.is_array() && v.as_array()) {
        old_values = v.as_array();
        NdShape dims = old_values->shape();
        dims.insert(dims.begin(), 1);
        new_values = std::make_shared<NdArray>(old_values->reshape(dims));
    }
    get_weight_shapes(Implementation::DL).insert_or_assign("out_0", new_shape);
    ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty()) outs.push_back(new_shape);
    else outs.front() = new_shape;
    if (new_values) {
        get_params().front()->insert_or_assign("values", Value(new_values));
        // The array of the old shape stays alive wherever the shape computation cached it: the
        // constant's own output and its readers' constant inputs. A matrix product's weights are
        // as large as the model, so there those caches take the new array and the old one goes.
        // The product's rewrites read them only as "this input is constant" (and input 0, the
        // one they read values of, holds the same values in either shape); other readers keep
        // what they cached.
        auto swap_cached = [&](const std::optional<ValueArrays>& cached, auto set) {
            if (!cached) return;
            ValueArrays arrays = *cached;
            bool hit = false;
            for (NdArrayPtr& a : arrays)
                if (a == old_values) {
                    a = new_values;
                    hit = true;
                }
            if (hit) set(std::move(arrays));
        };
        swap_cached(get_output_values(), [&](ValueArrays a) { set_output_values(std::move(a)); });
        if (graph)
            for (const auto& succ : graph->get_successor_layers(this))
                if (succ->is_gemm())
                    swap_cached(succ->get_input_values(), [&](ValueArrays a) { succ->set_input_values(std::move(a)); });
    }
    return true;
}

bool Placeholder::to_sssa(ValueMap*, AILayerFactory*, AILayerFactory*) {
    if (!has_format("out_0") || !get_format("out_0") || !get_format("out_0")->is_unsigned()) return false;
    const AIFormat& format = *get_format("out_0");
    if (!format.get_scale().has_value()) return false;  // not quantised: kept as it is
    if (!format.is_quantized_integer(8))
        throw NotImplementedError(
            fmt::format("signed conversion of placeholder {} of format {}", get_name(), format.str()));
    // Everything is worked out before the layer changes.
    const auto signed_fmt = std::make_shared<AIFormat>(format.to_signed());
    std::optional<NdArray> codes;
    const Value v = get_value();
    if (v.is_array()) {
        const NdArray& values = *v.as_array();
        const NdArray real = values.dtype() == DType::Float32 ? values : quantization::dequantize_values(values, format);
        const NdArray q = quantization::quantize_values(real, *signed_fmt, get_logger());
        for (std::int64_t i = 0; i < q.size(); ++i) {
            const std::int64_t c = q.get_int(i);
            if (c < -128 || c > 127)
                throw ValueError(fmt::format("Placeholder {}: code {} does not fit in 8 signed bits", get_name(), c));
        }
        codes = q.astype(DType::Int8);
    }
    for (const char* key : {"out_0", "c_out_0"})
        if (has_format(key) && get_format(key) && get_format(key)->is_unsigned()) set_format(key, signed_fmt);
    if (codes) get_params().front()->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(*codes))));
    return true;
}

void Placeholder::check_c_implementation(const OptimizationObjective*, Context*) {
    const AIFormatPtr& model = get_format("out_0");
    // 16-bit codes too: an int16 constant's consumer then reads them without a conversion.
    const bool as_is = model->is_quantized_integer() || model->is_quantized_integer(16) || model->is_float() ||
                       model->is_non_quantized_integer() || model->is_bool();
    set_format("c_out_0", as_is ? get_format("out_0") : AIFormat::get_default_float32());
    _set_c_activation_shapes();
    if (const AIShapePtr shape = value_shape())
        get_weight_shapes(Implementation::C).insert_or_assign("out_0", std::make_shared<AIShape>(shape->to_c_channel_last()));
}

const LayerClassInfo Placeholder::class_record{
    .name = "Placeholder",
    .layer_type = AILayerType::PLACEHOLDER,
    .construct = &construct_layer<Placeholder>,
    .import_onnx_layer = &Placeholder::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = &Placeholder::get_lambda_operators,
    .rewrites = {{RewriteKind::OPT_ADD_IMPLICIT_RESHAPE,
                  [](AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
                      return dynamic_cast<const Placeholder&>(l)._can_be_optimized_add_implicit_reshape();
                  },
                  [](AILayer& l, AIGraph*, AILayerFactory* factory, AILayer*) {
                      return dynamic_cast<Placeholder&>(l)._opt_add_implicit_reshape(factory);
                  }},
                 {RewriteKind::DENIKIL,
                  [](AILayer& l, const AIGraph* graph, AILayer*, Context*, const OptimizationObjective*) {
                      if (!dynamic_cast<const Placeholder&>(l)._can_hand_over_qdq_format()) return false;
                      // Handed over once the readers hold the format: the pass then settles.
                      const AIGraph* g = graph != nullptr ? graph : l._graph();
                      if (g == nullptr) return true;
                      const AIFormatPtr f = l.get_format("out_0");
                      for (const AILayerPtr& succ : g->get_successor_layers(&l))
                          for (const EdgeOrder& edge : g->get_edge_order(&l, succ.get())) {
                              const std::string key = fmt::format("in_{}", edge.second);
                              if (!succ->has_format(key) || succ->get_format(key) != f) return true;
                          }
                      return false;
                  },
                  [](AILayer& l, AIGraph*, AILayerFactory*, AILayer*) {
                      return dynamic_cast<Placeholder&>(l)._hand_over_qdq_format();
                  }}},
    .bases = {&SourceLayer::class_record},
};

}  // namespace corvane
