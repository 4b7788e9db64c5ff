// Rewrites of the matrix product: a product whose second operand is constant becomes a Dense
// layer (with transposes around it in a channel-first graph, a reshape in front of it for an
// implicitly flattened fully connected input); a data operand of more axes than the output
// gets an explicit flattening.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/objects/layer/constant_origin.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/bias_codes.hpp"
#include "irs/objects/layers/gemm/gemm.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "irs/objects/samples_axis.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"
#include "irs/objects/layers/rounding.hpp"
#include "irs/objects/relabelled_batch.hpp"

namespace corvane {

namespace {

// A layer made in place of, or in front of, a noted one of one output: it takes the note
// (where the batch-of-one rewrite put the model's batch), since the rewrite ran before it existed.
void copy_samples_note(const AILayer& from, AILayer& to) {
    const Value noted = from.get_attribute(kSamplesAxesAttribute, Value());
    if (noted.is_list() && noted.as_list().size() == 1) to.set_attribute(kSamplesAxesAttribute, noted);
}

void gemm_rewrites_debug(const AILayer& layer, const std::string& text) {
    if (layer.get_logger()) layer.get_logger()->debug(text);
}

// The predecessor whose first edge into `layer` ends at input `port`; the last such one.
AILayerPtr producer_of(const AIGraph& graph, const AILayer& layer, int port) {
    AILayerPtr found;
    for (const AILayerPtr& p : graph.get_predecessor_layers(&layer)) {
        const auto orders = graph.get_edge_order(p.get(), &layer);
        if (!orders.empty() && orders.front().second == port) found = p;
    }
    return found;
}

const NdArray* param_values(const AILayer& layer) {
    const ParamList& params = layer.get_params();
    if (params.empty() || !params[0]->contains("values")) return nullptr;
    const Value& v = params[0]->at("values");
    return v.is_array() ? v.as_array().get() : nullptr;
}

AIShapeMap bias_axis(const AIShape& s) {
    return s.get_shape_map() == ShapeMap{AIShapeMap::BATCH} ? AIShapeMap::BATCH : AIShapeMap::CH;
}

bool all_zero(const NdArray& a) {
    for (std::int64_t i = 0; i < a.size(); ++i)
        if (a.get(i) != 0.0) return false;
    return true;
}

// Everything the conversion needs, gathered without changing anything.
struct DensePlan {
    AILayerPtr a_producer, b_producer, bias_layer;
    bool use_bias = false;
    std::int64_t units = 0;
    ParamList params;
    WeightShapes weight_shapes;
    AIFormatMap formats;
    ValueMapPtr attributes;
};

// The refusals shared by the check and the rewrite; the text of the refusal, empty when the
// conversion applies. Fills `plan` with the producers and the bias decision.
std::string refusal(const Gemm& gemm, const AIGraph& graph, DensePlan& plan) {
    if (gemm.get_attribute("transa").truthy()) return "Not converting because of transa";
    const auto& values = gemm.get_input_values();
    if (!values || values->size() < 2 || !(*values)[1]) return "Not converting because second input is not constant";
    if (values->size() == 3) {
        if (!(*values)[2]) return "Not converting because third input is not constant";
        plan.use_bias = true;
    }
    plan.a_producer = producer_of(graph, gemm, 0);
    plan.b_producer = producer_of(graph, gemm, 1);
    if (plan.use_bias) plan.bias_layer = producer_of(graph, gemm, 2);
    if (!plan.b_producer || !param_values(*plan.b_producer))
        return "Not converting because second input is not constant";
    if (plan.use_bias && (!plan.bias_layer || !param_values(*plan.bias_layer)))
        return "Not converting because third input is not constant";
    const NdArray& b = *param_values(*plan.b_producer);
    const bool transb = gemm.get_attribute("transb").truthy();
    // A constant vector (K), given axes of one before it by now, is the one-column matrix (K, 1):
    // one unit.
    const bool by_vector = gemm.vector_operands().second;
    if (by_vector ? b.ndim() < 1 || b.size() != b.dim(-1) || transb
                  : b.ndim() < 2 || b.ndim() > 3 || (b.ndim() == 3 && b.dim(0) != 1))
        return fmt::format("Not converting because second input shape is {}", shape_str(b.shape()));
    plan.units = by_vector ? 1 : transb ? b.dim(-2) : b.dim(-1);
    const double alpha = gemm.get_attribute("alpha").as_double();
    const double beta = gemm.get_attribute("beta").as_double();
    // Scaling integer operands would truncate them: only float operands take a factor.
    if (alpha != 1.0 && !dtype_is_float(b.dtype()))
        return "Not converting because alpha is not 1 on quantized weights";
    if (plan.use_bias) {
        const ShapeList& bias_out = plan.bias_layer->get_shapes(Direction::OUTPUT);
        if (bias_out.empty() || !bias_out[0]) return "Not converting because third input shape is unknown";
        const AIShape& bs = *bias_out[0];
        const AIShapeMap axis = bias_axis(bs);
        if (bs.get_size() != bs.get_value(axis, -1))
            return fmt::format("Not converting because third input shape is {}", bs.str());
        const std::int64_t length = bs.get_size();
        const NdArray& bias = *param_values(*plan.bias_layer);
        if (bias.size() != length)
            return fmt::format("Not converting because third input holds {} values for its shape {}", bias.size(), bs.str());
        // A bias either has one value per unit, or one value for all, or is zero.
        if (length != plan.units && length != 1 && !all_zero(bias))
            return "Not converting because bias should be broadcasted";
        if (beta != 1.0 && !dtype_is_float(bias.dtype()))
            return "Not converting because beta is not 1 on a quantized bias";
    }
    return {};
}

std::string axis_key(AIShapeMap a) { return std::string(ai_enum_name(a)); }

// A bias dequantised in the graph comes as its real values under its codes' int32 format, which
// the kernels read as codes: put back to codes.
NdArray bias_codes(const Gemm& gemm, const NdArray& reals, const AIFormat& f) {
    if (auto codes = real_bias_as_codes(reals, f)) return std::move(*codes);
    throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {} {}: a bias of {} values dequantised with {} scales "
                                          "and {} zero points",
                                          gemm.get_original_layer_type().value_or("Gemm"), gemm.get_name(),
                                          reals.size(), f.get_scale({}).size(), f.get_zero_ints().size()));
}

}  // namespace

bool Gemm::can_convert_gemm_dense(AILayer& layer, const AIGraph* graph, AILayer*, Context* context,
                                  const OptimizationObjective*) {
    auto& gemm = dynamic_cast<Gemm&>(layer);
    gemm.set_context(context);
    if (gemm.get_original_layer_type() == std::optional<std::string>("BATCH_MATMUL")) return false;
    // A constant column (a one-axis second operand) is no operand the matrix kernel is given (its
    // code read memory never written: garbage outputs): it becomes the dense layer's one unit, or
    // the product stops here.
    const AILayerPtr b_vector =
        graph && gemm.vector_operands().second ? producer_of(*graph, gemm, 1) : nullptr;
    const bool constant_vector = b_vector && b_vector->get_type_enum() == AILayerType::PLACEHOLDER && param_values(*b_vector);
    auto vector_stop = [&](const std::string& why) {
        return NotImplementedError(fmt::format("NOT IMPLEMENTED: {} {}: a product by a constant vector of {} values ({})",
                                               gemm.get_original_layer_type().value_or("Gemm"), gemm.get_name(),
                                               param_values(*b_vector)->size(), why));
    };
    const AIFormatPtr& b_fmt = gemm.get_format("in_1");
    if (b_fmt->is_quantized_integer() && b_fmt->is_signed()) {
        for (const AIZeroPoint& z : b_fmt->get_zero(std::vector<AIZeroPoint>{}))
            if (z.value() != 0.0) {
                if (constant_vector) throw vector_stop("int8 codes of a zero point other than 0");
                return false;
            }
    }
    if (gemm.get_attribute("transa").truthy()) {
        gemm_rewrites_debug(gemm, "Not converting because of transa");
        return false;
    }
    const ShapeList& ins = gemm.get_shapes(Direction::INPUT);
    if (ins.size() > 1 && ins[1] && ins[1]->size() > 3) return false;
    const auto& values = gemm.get_input_values();
    if (!values || values->empty() || values->size() < 2 || !(*values)[1] ||
        gemm.get_attribute("removed_transpose", Value(false)).truthy()) {
        gemm_rewrites_debug(gemm, "Not converting because second input is not constant");
        return false;
    }
    ai_assert(graph != nullptr, fmt::format("Gemm {}: the conversion check needs the graph", gemm.get_name()));
    DensePlan plan;
    const std::string why = refusal(gemm, *graph, plan);
    if (!why.empty()) {
        if (constant_vector) throw vector_stop(why);
        gemm_rewrites_debug(gemm, why);
        return false;
    }
    return true;
}

bool Gemm::convert_gemm_dense(AILayer& layer, AIGraph* graph, AILayerFactory* factory, AILayer*) {
    auto& gemm = dynamic_cast<Gemm&>(layer);
    ai_assert(graph != nullptr && factory != nullptr, fmt::format("Gemm {}: the conversion needs the graph and the factory", gemm.get_name()));
    // ---- phase 1: everything is worked out and every new layer made before the graph changes
    DensePlan plan;
    const std::string why = refusal(gemm, *graph, plan);
    if (!why.empty()) {
        gemm_rewrites_debug(gemm, why);
        return false;
    }
    const double alpha = gemm.get_attribute("alpha").as_double();
    const double beta = gemm.get_attribute("beta").as_double();
    const bool transb = gemm.get_attribute("transb").truthy();
    const ShapeList in_dl = gemm.get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList out_dl = gemm.get_shapes(Direction::OUTPUT, Implementation::DL);
    ai_assert(in_dl.size() >= 2 && in_dl[0] && in_dl[1] && !out_dl.empty() && out_dl[0],
              fmt::format("Gemm {} has no model shapes", gemm.get_name()));
    const AIShape& b_shape = *in_dl[1];
    const ShapeMap& bm = b_shape.get_shape_map();
    // A product by a constant vector is worked out as the product by its column (K, 1), whose
    // output (the input's axes, the last one 1) a reshape then takes to the product's.
    const bool by_vector = gemm.vector_operands().second;
    if (!by_vector && !(bm == ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH} ||
                        bm == ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH} ||
                        bm == ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H}))
        throw AssertionError(fmt::format("Gemm {}: second operand axes {}", gemm.get_name(), b_shape.str()));
    ShapeList prod_out = out_dl;
    if (by_vector) {
        ShapeValues v = in_dl[0]->get_values();
        v.back() = 1;
        prod_out = {std::make_shared<AIShape>(v, in_dl[0]->get_shape_map())};
    }
    ShapeMap wmap = transb ? ShapeMap{AIShapeMap::CH, AIShapeMap::CH_IN} : ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH};
    const NdArray& b = *param_values(*plan.b_producer);
    NdArray weights = alpha == 1.0 ? b : np::multiply(b.astype(DType::Float64), PyScalar(alpha)).astype(b.dtype());
    ShapeValues extents = b.shape();
    if (extents.size() == 3) extents.erase(extents.begin());
    if (by_vector) extents = {b.size(), 1};
    weights = std::move(weights).reshape(extents);
    auto w_rec = std::make_shared<ValueMap>();
    w_rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(weights))));
    // Named by its constant layer: the readers of one constant keep one copy in the weights.
    w_rec->insert_or_assign("origin", Value(constant_origin(*graph, *plan.b_producer, 0)));
    plan.params = {w_rec};
    plan.weight_shapes.insert_or_assign("weights", std::make_shared<AIShape>(extents, wmap));
    plan.formats.insert_or_assign("in_0", gemm.get_format("in_0"));
    plan.formats.insert_or_assign("out_0", gemm.get_format("out_0"));
    plan.formats.insert_or_assign("weights", gemm.get_format("in_1"));
    if (plan.use_bias) {
        const NdArray& raw = *param_values(*plan.bias_layer);
        NdArray bias = beta == 1.0 ? raw : np::multiply(raw.astype(DType::Float64), PyScalar(beta)).astype(raw.dtype());
        const AIFormatPtr bias_format = plan.bias_layer->get_format("out_0");
        if (dtype_is_float(bias.dtype()) && bias_format && bias_format->is_quantized_integer(32))
            bias = bias_codes(gemm, bias, *bias_format);
        bias = std::move(bias).reshape({bias.size()});
        // One value for all units, or an all-zero bias of another length, becomes one value per unit.
        if (bias.size() != plan.units) {
            NdArray full = NdArray::zeros({plan.units}, bias.dtype());
            if (bias.size() == 1)
                for (std::int64_t i = 0; i < plan.units; ++i) full.set(i, bias.get(0));
            bias = full;
        }
        auto b_rec = std::make_shared<ValueMap>();
        b_rec->insert_or_assign("values", Value(std::make_shared<NdArray>(bias)));
        b_rec->insert_or_assign("origin", Value(constant_origin(*graph, *plan.bias_layer, 0)));
        plan.params.push_back(b_rec);
        plan.weight_shapes.insert_or_assign("bias", std::make_shared<AIShape>(ShapeValues{plan.units}, ShapeMap{AIShapeMap::CH}));
        plan.formats.insert_or_assign("bias", plan.bias_layer->get_format("out_0"));
    }
    plan.attributes = std::make_shared<ValueMap>();
    plan.attributes->insert_or_assign("num_units", Value(plan.units));
    plan.attributes->insert_or_assign("use_bias", Value(plan.use_bias));
    rounding::keep(gemm, *plan.attributes);
    if (gemm.is_attribute(rounding::kInt16Sums32))
        plan.attributes->insert_or_assign(rounding::kInt16Sums32, gemm.get_attribute(rounding::kInt16Sums32));

    // The form: transposes around the dense layer in a channel-first graph for a three- or four-axis input.
    bool exporting = false;
    if (Context* ctx = gemm._context()) {
        exporting = ctx->get_command() == Command::EXPORT_ONNX || ctx->get_device_info().use_kwarn();
    }
    const AIShape& in_shape = *in_dl[0];
    const bool channel_first = gemm._graph() && gemm._graph()->get_channel_first() && !exporting;
    // An input of four or more axes of a channel-first graph holds the product's axis (the
    // model's last, W) inside the code's channel-last layout: a transpose that exchanges W and CH
    // puts it innermost, where the dense kernel reads its inputs. The axes outside them (a depth,
    // or a model batch above one made a data axis: D, E or T right behind the batch of one) stay
    // outermost through that exchange, and the dense kernel loops them with the tensors' n.
    const ShapeMap& in_map = in_shape.get_shape_map();
    const bool four_axes = channel_first && in_shape.size() >= 4 && in_map.back() == AIShapeMap::W &&
                           in_shape.has_axis(AIShapeMap::CH) && in_shape.get_value(AIShapeMap::BATCH, 1) == 1 &&
                           prod_out[0]->get_shape_map() == in_shape.get_shape_map();
    // Three model axes behind such a data axis, (1, D, CH, H): the channels moved innermost, as for
    // three axes of a batch of one.
    const bool relabelled_three = channel_first && in_shape.size() == 4 && in_map[0] == AIShapeMap::BATCH &&
                                  n_label(in_map[1]) &&
                                  in_map[2] == AIShapeMap::CH && in_map[3] == AIShapeMap::H &&
                                  in_shape.get_value(AIShapeMap::BATCH, 1) == 1 &&
                                  prod_out[0]->get_shape_map() == in_map;
    // A reduction without keepdims that took the channels away named its innermost axis, the
    // model's last, CH (D, H, CH): the product's axis lies innermost already, where the dense
    // kernel reads it, the axes outside it the kernel's rows and n. Nothing moves.
    const bool innermost_already = channel_first && in_shape.size() >= 4 && in_map.back() == AIShapeMap::CH &&
                                   in_shape.get_value(AIShapeMap::BATCH, 1) == 1 &&
                                   prod_out[0]->get_shape_map() == in_map &&
                                   std::all_of(in_map.begin(), in_map.end() - 1, [&](AIShapeMap a) {
                                       return a == AIShapeMap::BATCH || a == AIShapeMap::H || folded_into_n(in_shape, a);
                                   });
    if (channel_first && in_shape.size() >= 4 && !four_axes && !relabelled_three && !innermost_already)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {} {}: a product of a {}-axis input {} in a channel-first "
                                              "graph by a constant {}",
                                              gemm.get_original_layer_type().value_or("Gemm"), gemm.get_name(),
                                              in_shape.size(), in_shape.str(), by_vector ? "vector" : "matrix"));
    bool transposed = channel_first && (in_shape.size() == 3 || four_axes || relabelled_three);

    const std::string name = gemm.get_name();
    auto describe_dense = [&](std::string dense_name, std::vector<std::string> corresponding) {
        AILayerDescription d;
        d.name = std::move(dense_name);
        d.layer_type = AILayerType::DENSE;
        d.original_layer_type = gemm.get_original_layer_type();
        d.original_id = gemm.get_original_id();
        d.attributes = plan.attributes;
        for (const auto& r : plan.params) d.params.emplace_back(r);
        d.formats = plan.formats;
        d.corresponding_name = std::move(corresponding);
        return d;
    };
    auto describe_transpose = [&](const std::string& suffix, const ShapeMap& from, const ShapeMap& to,
                                  const AIFormatPtr& fmt_) {
        AILayerDescription d;
        d.name = name + suffix;
        d.layer_type = AILayerType::TRANSPOSE;
        d.original_layer_type = gemm.get_original_layer_type();
        d.original_id = gemm.get_original_id();
        d.attributes = std::make_shared<ValueMap>();
        ValueMap remap;
        for (std::size_t i = 0; i < from.size(); ++i) remap.insert_or_assign(axis_key(from[i]), axis_value(to[i]));
        d.attributes->insert_or_assign("ir_remapping", Value(std::move(remap)));
        d.attributes->insert_or_assign("transpose_shape_map", Value(false));
        d.formats.insert_or_assign("in_0", fmt_);
        d.formats.insert_or_assign("out_0", fmt_);
        return d;
    };

    AILayerPtr dense, in_t, out_t, reshape;
    AIShapePtr dense_in;
    ShapeList dense_out;
    ShapeMap cl_order;
    if (transposed && four_axes) {
        // W and CH exchanged: the output axis CH reads W and W reads CH.
        for (AIShapeMap a : in_shape.get_shape_map())
            cl_order.push_back(a == AIShapeMap::CH ? AIShapeMap::W : a == AIShapeMap::W ? AIShapeMap::CH : a);
    } else if (transposed) {
        for (AIShapeMap a : in_shape.get_shape_map())
            if (a != AIShapeMap::CH) cl_order.push_back(a);
        cl_order.push_back(AIShapeMap::CH);
        if (in_shape.has_axis(AIShapeMap::BATCH) && in_shape.get_value(AIShapeMap::BATCH) != 1) {
            cl_order.erase(cl_order.begin());
            cl_order.push_back(AIShapeMap::BATCH);
        }
    }
    // Axes already in the dense kernel's order (the channels innermost, no batch above one to move):
    // the transposes would move nothing, and the plain layer keeps the samples note the layout
    // transposes at the outputs read.
    if (transposed && cl_order == in_map && prod_out[0]->get_shape_map() == in_map) transposed = false;
    if (transposed) {
        in_t = factory->create_layer(describe_transpose("_gemm_to_dense_in_transpose", in_shape.get_shape_map(), cl_order,
                                                        gemm.get_format("in_0")));
        dense = factory->create_layer(describe_dense(name + "_gemm_to_dense", {}));
        out_t = factory->create_layer(describe_transpose("_gemm_to_dense_out_transpose", cl_order, in_shape.get_shape_map(),
                                                         gemm.get_format("out_0")));
        dense_in = std::make_shared<AIShape>(in_shape.get_values(cl_order), in_shape.get_shape_map());
        dense_out = {std::make_shared<AIShape>(prod_out[0]->get_values(cl_order), prod_out[0]->get_shape_map())};
    } else {
        dense = factory->create_layer(describe_dense(name, gemm.get_corresponding_name()));
        dense_in = in_dl[0];
        dense_out = prod_out;
    }
    AILayerPtr drop_unit;
    if (by_vector)
        drop_unit = factory->create_layer(reshape_layer_description(name + "_drop_unit_axis", gemm.get_original_layer_type(),
                                                                    gemm.get_original_id(), prod_out[0], out_dl[0],
                                                                    gemm.get_format("out_0")));

    // An implicitly flattened fully connected input gets an explicit reshape in front, as does
    // an input of one axis (K, named H behind its batch of one), which is one row of K channels:
    // a fully connected one, or a MatMul's vector A (a model vector such as a Reshape to [K]
    // is (BATCH: K) and its batch of one makes it (BATCH: 1, H: K)).
    const std::int64_t cin = plan.weight_shapes.at("weights")->get_value(AIShapeMap::CH_IN);
    const bool row_not_channels = dense_in->size() <= 2 && dense_in->get_shape_map().back() != AIShapeMap::CH;
    AIShapePtr flat;
    if (((dense_in->get_values().back() != cin || row_not_channels) &&
         gemm.get_original_layer_type() == std::optional<std::string>("FULLY_CONNECTED")) ||
        (gemm.vector_operands().first && row_not_channels)) {
        // Rows of the weights' input size laid out as the output's rows (numel / cin of them,
        // which a batch above one or rows beyond the batch make more than the batch): the output
        // with its channels of cin.
        const AIShape& rows = *dense_out.at(0);
        ShapeValues v = rows.get_values();
        ShapeMap m = rows.get_shape_map();
        if (m.empty() || m.back() != AIShapeMap::CH) {
            v.clear();
            m.clear();
            if (dense_in->has_axis(AIShapeMap::BATCH)) {
                v.push_back(dense_in->get_value(AIShapeMap::BATCH));
                m.push_back(AIShapeMap::BATCH);
            }
            v.push_back(cin);
            m.push_back(AIShapeMap::CH);
        } else {
            v.back() = cin;
        }
        flat = std::make_shared<AIShape>(v, m);
        if (flat->get_size() != dense_in->get_size())
            throw ValueError(fmt::format("Gemm {}: its input {} cannot be flattened to {} for its weights of {} inputs",
                                         name, dense_in->str(), flat->str(), cin));
        reshape = factory->create_layer(reshape_layer_description(dense->get_name() + "_reshape", dense->get_original_layer_type(),
                                                                  dense->get_original_id(), dense_in, flat,
                                                                  dense->get_format("in_0")));
    }
    // The new layers belong to the gemm's run (the debug dump needs their context at once).
    for (const AILayerPtr& l : {dense, reshape, in_t, out_t, drop_unit})
        if (l && l->_context() == nullptr) l->set_context(gemm._context());
    // The dense layer and its flattening lay out their rows as the gemm's output does, so they
    // hold its batch above one where it does; the layout transposes read that from the note.
    if (!transposed) {
        copy_samples_note(gemm, *dense);
        if (reshape) copy_samples_note(gemm, *reshape);
    }
    if (drop_unit) copy_samples_note(gemm, *drop_unit);
    ValueArrays dense_values;
    if (gemm.get_input_values() && !gemm.get_input_values()->empty()) dense_values.push_back(gemm.get_input_values()->front());

    // ---- phase 2: the graph changes
    const auto successors = graph->get_successor_layers_with_ports(&gemm);
    gemm_rewrites_debug(gemm, fmt::format("Removing edge {}-->{}", plan.b_producer->get_name(), name));
    graph->remove_layer_edge(plan.b_producer.get(), &gemm);
    const bool b_unused = graph->get_successor_layers(plan.b_producer).empty();
    bool bias_unused = false;
    if (plan.bias_layer) {
        graph->remove_layer_edge(plan.bias_layer.get(), &gemm);
        gemm_rewrites_debug(gemm, fmt::format("Removing edge {}-->{}", plan.bias_layer->get_name(), name));
        bias_unused = graph->get_successor_layers(plan.bias_layer).empty();
    }
    const AILayerPtr keep = graph->get_layer_ptr(&gemm);
    AILayerPtr feeder = plan.a_producer;
    if (transposed) {
        const bool was_output = graph->is_output_layer(&gemm);
        // A reader of the product on several ports (Concat(p, p)) is listed once per port; its
        // edges all go at its first listing.
        for (const auto& [succ, port] : successors) {
            (void)port;
            if (!graph->has_edge(&gemm, succ.get())) continue;
            gemm_rewrites_debug(gemm, fmt::format("Removing edge {}-->{}", name, succ->get_name()));
            graph->remove_layer_edge(&gemm, succ.get());
        }
        in_t->set_shapes({in_dl[0]}, Direction::INPUT, Implementation::DL);
        in_t->set_shapes({dense_in}, Direction::OUTPUT, Implementation::DL);
        dense->set_shapes({dense_in}, Direction::INPUT, Implementation::DL);
        dense->set_shapes(dense_out, Direction::OUTPUT, Implementation::DL);
        dense->set_weight_shapes(plan.weight_shapes, Implementation::DL);
        dense->set_input_values(dense_values);
        std::vector<LayerOutput> outputs = graph->get_output_layers();
        graph->replace_layer(&gemm, in_t);
        graph->add_layer(dense, {{in_t, 0}});
        feeder = in_t;
        graph->add_layer(out_t, {{dense, 0}});
        out_t->set_shapes({dense->get_shapes(Direction::OUTPUT, Implementation::DL).at(0)}, Direction::INPUT, Implementation::DL);
        out_t->set_shapes({std::make_shared<AIShape>(prod_out[0]->get_values(), prod_out[0]->get_shape_map())},
                          Direction::OUTPUT, Implementation::DL);
        for (const auto& [succ, port] : successors) graph->add_edge(out_t.get(), succ.get(), 0, port.second);
        if (was_output) {
            // The product's entry among the outputs moves to the out-transpose; the others stay.
            for (auto& o : outputs)
                if (o.first.get() == &gemm) o.first = out_t;
            graph->set_output_layers(outputs);
        }
    } else {
        dense->set_shapes({in_dl[0]}, Direction::INPUT, Implementation::DL);
        dense->set_shapes(prod_out, Direction::OUTPUT, Implementation::DL);
        dense->set_weight_shapes(plan.weight_shapes, Implementation::DL);
        dense->set_input_values(dense_values);
        graph->replace_layer(&gemm, dense);
    }
    // Behind the product (its out-transpose in a channel-first graph), the unit axis dropped: the
    // reshape takes over the product's readers and its place among the outputs.
    if (drop_unit) graph->add_layer(drop_unit, {{transposed ? out_t : dense, 0}}, true);
    // A constant producer that feeds nothing else leaves the graph; it has no input to
    // reconnect.
    if (b_unused) graph->remove_layer(plan.b_producer, false);
    if (plan.bias_layer && bias_unused) graph->remove_layer(plan.bias_layer, false);

    if (reshape) {
        gemm_rewrites_debug(gemm, "Adding reshape before dense");
        const auto orders = graph->get_edge_order(feeder.get(), dense.get());
        ai_assert(!orders.empty(), fmt::format("no edge from {} to {}", feeder->get_name(), dense->get_name()));
        const EdgeOrder order = orders.front();
        graph->remove_edge_order(feeder.get(), dense.get(), order);
        graph->add_layer(reshape, {{feeder, order.first}});
        graph->add_edge(reshape.get(), dense.get(), 0, 0);
        dense->set_shapes({flat}, Direction::INPUT, Implementation::DL);
    }
    return true;
}

bool Gemm::can_add_implicit_reshape(AILayer& layer, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    const ShapeList& ins = layer.get_shapes(Direction::INPUT);
    const ShapeList& outs = layer.get_shapes(Direction::OUTPUT);
    if (ins.empty() || outs.empty() || !ins[0] || !outs[0]) return false;
    // A product by a column (a one-axis second operand) loses that axis: no flattening.
    if (const auto* g = dynamic_cast<const Gemm*>(&layer); g && g->vector_operands().second) return false;
    // A transposed first operand (K, M) is read by the kernel as rows of its last axis, M: the
    // flattening to the output's rows (M, K) would hand it the other matrix.
    const ShapeValues& a = ins[0]->get_values();
    const ShapeValues& y = outs[0]->get_values();
    if (layer.get_attribute("transa", Value(false)).truthy() && !a.empty() && !y.empty() && y.back() != 0 &&
        a.back() == outs[0]->get_size() / y.back())
        return false;
    return ins[0]->size() > outs[0]->size();
}

bool Gemm::add_implicit_reshape(AILayer& layer, AIGraph* graph, AILayerFactory* factory, AILayer*) {
    ai_assert(graph != nullptr && factory != nullptr, fmt::format("Gemm {}: the flattening needs the graph and the factory", layer.get_name()));
    const ShapeList ins = layer.get_shapes(Direction::INPUT);
    ai_assert(ins.size() >= 2 && ins[0] && ins[1], fmt::format("Gemm {} needs the shapes of its two operands", layer.get_name()));
    const AIShapePtr out0 = layer.get_shapes(Direction::OUTPUT).at(0);
    ShapeValues v = out0->get_values();
    const bool transb = layer.get_attribute("transb").truthy();
    const ShapeValues& b = ins[1]->get_values();
    // The flattened data operand carries the contracted size on its last axis.
    v.back() = transb ? b.back() : b[b.size() - 2];
    auto flat = std::make_shared<AIShape>(v, out0->get_shape_map());
    if (flat->get_size() != ins[0]->get_size())
        throw ValueError(fmt::format("Gemm {}: its input {} cannot be flattened to {}", layer.get_name(), ins[0]->str(),
                                     flat->str()));
    const auto preds = graph->get_predecessor_layers_with_ports(&layer);
    AILayerPtr producer;
    int port = 0;
    for (const auto& [p, order] : preds)
        if (order.second == 0) {
            producer = p;
            port = order.first;
            break;
        }
    ai_assert(producer != nullptr, fmt::format("Gemm {}: nothing feeds its first input", layer.get_name()));
    AILayerPtr reshape = factory->create_layer(reshape_layer_description(
        layer.get_name() + "_flatten", std::string(), layer.get_original_id(), ins[0], flat, layer.get_format("in_0")));
    reshape->set_context(layer._context());
    // The flattened rows are laid out as the output's, batch above one included.
    copy_samples_note(layer, *reshape);
    graph->remove_edge_order(producer.get(), &layer, {port, 0}, true);
    graph->add_layer(reshape, {{producer, port}});
    graph->add_edge(reshape.get(), &layer, 0, 0);
    ShapeList new_ins{flat};
    for (std::size_t i = 1; i < ins.size(); ++i) new_ins.push_back(ins[i]);
    layer.set_shapes(new_ins, Direction::INPUT);
    return true;
}

}  // namespace corvane
