// RADORIX: an Einsum of the accepted form becomes Transpose (first operand into stack, rows,
// sum), Transpose (second operand into stack, sum, columns), the stacked matrix product of the
// two (as the ONNX MatMul import makes it), and a Transpose of
// the product's (stack, rows, columns) into the output's order. A transpose that keeps the order
// is left out; a constant operand is replaced by a constant already transposed, and a constant
// second operand is handed to the product as its known input (it becomes a dense layer); one
// shared by the stack given at run time is reshaped to a stack of ones first. Quantised
// run-time operands by a constant that is no set of codes of one scale (quantised per axis, or
// real numbers) make a product in real numbers: the constant's real values, a dequantisation in
// front of each run-time operand, a quantisation of the product. Every layer is created and its
// shapes computed before the graph changes.
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "irs/objects/layers/einsum/einsum.hpp"
#include "irs/objects/layers/placeholder/placeholder.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/quantization.hpp"
#include "irs/objects/layers/rounding.hpp"

namespace corvane {

namespace {

bool identity(const std::vector<std::int64_t>& p) {
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i] != static_cast<std::int64_t>(i)) return false;
    return true;
}

// A new layer with its shapes computed from `inputs` (the layer's own rule, as the shape
// computation of an imported one gives them).
// `formats`: the inputs' then the output's (a quantised Einsum's codes travel through its
// transposes; the product takes the Einsum's operand and output formats).
AILayerPtr planned(AILayerFactory& factory, const AILayer& einsum, AILayerDescription d, const ShapeList& inputs,
                   const std::vector<AIFormatPtr>& formats) {
    d.original_id = einsum.get_original_id();
    for (std::size_t i = 0; i < inputs.size(); ++i) d.formats.insert_or_assign("in_" + std::to_string(i), formats.at(i));
    d.formats.insert_or_assign("out_0", formats.at(inputs.size()));
    AILayerPtr layer = factory.create_layer(std::move(d));
    layer->set_context(einsum._context());
    ShapeList copies;
    for (const auto& s : inputs) copies.push_back(std::make_shared<AIShape>(*s));
    const AILayer::ComputedShapes shapes = layer->compute_shapes(nullptr, copies, std::nullopt);
    layer->set_shapes(shapes.input_shapes.empty() ? copies : shapes.input_shapes, Direction::INPUT, Implementation::DL);
    layer->set_shapes(shapes.output_shapes, Direction::OUTPUT, Implementation::DL);
    return layer;
}

AILayerPtr transpose(AILayerFactory& factory, const AILayer& einsum, const std::string& suffix,
                     const std::vector<std::int64_t>& perm, const AIShapePtr& in, const AIFormatPtr& format) {
    AILayerDescription d;
    d.name = einsum.get_name() + suffix;
    d.layer_type = AILayerType::TRANSPOSE;
    d.original_layer_type = "Transpose";
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("dl_remapping", Value(perm));
    d.attributes->insert_or_assign("transpose_shape_map", Value(false));
    d.attributes->insert_or_assign("original_transpose_input", Value(false));
    d.attributes->insert_or_assign("original_transpose_output", Value(false));
    return planned(factory, einsum, std::move(d), {in}, {format, format});
}

// A tensor computed from constants alone (a constant, or layers over constants: a quantised
// constant's conversion).
bool from_constants(const AIGraph& graph, const AILayer* l, int depth = 0) {
    if (l->get_type_enum() == AILayerType::PLACEHOLDER) return true;
    if (l->get_type_enum() == AILayerType::INPUT || depth > 16) return false;
    const auto preds = graph.get_predecessor_layers_with_ports(l);
    if (preds.empty()) return false;
    for (const auto& [p, order] : preds)
        if (!from_constants(graph, p.get(), depth + 1)) return false;
    return true;
}

AIShapePtr out_shape(const AILayerPtr& l) {
    const ShapeList& s = l->get_shapes(Direction::OUTPUT, Implementation::DL);
    if (s.empty() || !s[0])
        throw AssertionError(fmt::format("Einsum rewrite: the planned layer {} has no output shape", l->get_name()));
    return s[0];
}

// The real values of a constant operand beside codes given at run time: a constant holding real
// numbers (a float constant, or a quantised one already dequantised), or a cast of constant
// codes to a quantised format, per tensor or per axis (a per-axis DequantizeLinear the import
// does not fold). `source`: the constant that holds the values; `chain`: the layers between it
// and the Einsum, read by the Einsum alone (removed once it no longer reads them).
struct RealConstant {
    NdArray values;
    AIShapePtr shape;  // the values' axes, as the constant holds them
    AILayerPtr source;
    std::vector<AILayerPtr> chain;
};

std::optional<RealConstant> real_constant(const AIGraph& graph, const AILayerPtr& producer, const AIFormatPtr& format,
                                          const std::function<NotImplementedError(const std::string&)>& refuse) {
    AILayerPtr source = producer;
    std::vector<AILayerPtr> chain;
    if (producer->get_type_enum() == AILayerType::CAST) {
        const auto preds = graph.get_predecessor_layers(producer.get());
        if (preds.size() != 1 || preds[0]->get_type_enum() != AILayerType::PLACEHOLDER)
            throw refuse("computed by layers other than a cast of constant codes");
        chain.push_back(producer);
        source = preds[0];
    } else if (producer->get_type_enum() != AILayerType::PLACEHOLDER) {
        throw refuse("computed by layers other than a cast of constant codes");
    }
    const auto* ph = dynamic_cast<const Placeholder*>(source.get());
    const Value held = source->get_value();
    const AIShapePtr ws = ph ? ph->value_shape() : nullptr;
    if (!held.is_array() || !held.as_array() || !ws || held.as_array()->ndim() != static_cast<int>(ws->size()))
        throw refuse("whose values do not match its axes");
    const NdArray& v = *held.as_array();
    if (v.dtype() == DType::Float32 || v.dtype() == DType::Float64) {
        if (!chain.empty()) throw refuse("whose conversion casts real numbers");
        return RealConstant{v.astype(DType::Float32), ws, source, chain};
    }
    if (!format->is_quantized_integer()) throw refuse("whose codes have no scale");
    const std::vector<double> scale = format->get_scale({});
    const std::vector<std::int64_t> zero = format->get_zero_ints();
    if (scale.empty() || (zero.size() != scale.size() && !zero.empty()))
        throw refuse("whose scales and zero points do not match");
    // Per axis: the one axis with as many elements as scales (a quantised axis that cannot be
    // told is refused).
    int axis = -1;
    if (scale.size() > 1) {
        for (int d = 0; d < v.ndim(); ++d)
            if (v.dim(d) == static_cast<std::int64_t>(scale.size())) {
                if (axis >= 0) throw refuse("quantised per axis along an axis that its sizes do not tell");
                axis = d;
            }
        if (axis < 0) throw refuse("quantised per axis along no axis of its sizes");
    }
    std::int64_t inner = 1;
    for (int d = axis + 1; axis >= 0 && d < v.ndim(); ++d) inner *= v.dim(d);
    std::vector<double> x = v.to_doubles();
    for (std::size_t i = 0; i < x.size(); ++i) {
        const std::size_t a = axis < 0 ? 0 : static_cast<std::size_t>((static_cast<std::int64_t>(i) / inner) % v.dim(axis));
        const double z = zero.empty() ? 0.0 : static_cast<double>(zero[a]);
        // In float32, as DequantizeLinear computes (x - zero) * scale.
        x[i] = static_cast<double>(static_cast<float>(x[i] - z) * static_cast<float>(scale[a]));
    }
    return RealConstant{NdArray::from_doubles(x, v.shape(), DType::Float32), ws, source, chain};
}

bool graph_output(const AIGraph& graph, const AILayerPtr& l) {
    for (const auto& [o, port] : graph.get_output_layers())
        if (o == l) return true;
    return false;
}

// A conversion of the Einsum's from `from` to `to` over `shape`.
AILayerPtr conversion(AILayerFactory& factory, const AILayer& einsum, const std::string& name, const AIShapePtr& shape,
                      const AIFormatPtr& from, const AIFormatPtr& to) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::CONVERSION;
    d.attributes = std::make_shared<ValueMap>();
    // The product's quantisation is the model's QuantizeLinear that the Einsum took in.
    ConversionLayer::mark_inserted_rounding(*d.attributes, *from, *to, einsum._context());
    return planned(factory, einsum, std::move(d), {shape}, {from, to});
}

}  // namespace

bool Einsum::can_split_einsum(AILayer& layer, const AIGraph* graph, AILayer*, Context*, const OptimizationObjective*) {
    const AIGraph* g = graph ? graph : layer.get_graph();
    return dynamic_cast<const Einsum*>(&layer) != nullptr && g != nullptr;
}

bool Einsum::split_einsum(AILayer& layer, AIGraph* given, AILayerFactory* factory, AILayer*) {
    AIGraph* graph = given ? given : layer.get_graph();
    ai_assert(graph != nullptr && factory != nullptr, fmt::format("{}: the Einsum rewrite needs graph and factory", layer.get_name()));
    const auto& einsum = dynamic_cast<const Einsum&>(layer);
    const EinsumEquation q = einsum.parsed();
    // The moved batch letter is a data axis only behind the batch of one's lead letter.
    if (q.batch_letter_moved && q.lead == 0)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: Einsum {}: equation '{}' moves the model's batch axis, "
                                              "and the batch-of-one rewrite that makes it a data axis did not run",
                                              layer.get_name(), einsum.equation()));
    const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = layer.get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.size() != 2 || !ins[0] || !ins[1] || outs.size() != 1 || !outs[0])
        throw AssertionError(fmt::format("Einsum {}: shapes missing", layer.get_name()));
    // Float operands and output, or 8-bit quantised ones (a QDQ model's: the transposes move
    // codes, the product is the quantised matrix product of two run-time operands).
    AIFormatPtr fmts[3] = {layer.get_format("in_0", AIFormat::get_default_float32()),
                           layer.get_format("in_1", AIFormat::get_default_float32()),
                           layer.get_format("out_0", AIFormat::get_default_float32())};
    // Producers by input port.
    std::vector<std::pair<AILayerPtr, int>> producer(2);
    for (const auto& [p, order] : graph->get_predecessor_layers_with_ports(&layer))
        if (order.second >= 0 && order.second < 2) producer[static_cast<std::size_t>(order.second)] = {p, order.first};
    if (!producer[0].first || !producer[1].first)
        throw AssertionError(fmt::format("Einsum {}: an operand has no producer", layer.get_name()));
    // Codes given at run time and out, by a constant the quantised product cannot read as codes
    // of one scale (real numbers, codes quantised per axis, or a conversion not folded): the
    // product runs in real numbers over that constant's real values, between a dequantisation
    // of each run-time operand and a quantisation of the product, as the model computes it.
    std::optional<RealConstant> real[2];
    AIFormatPtr codes_in[2], codes_out;
    {
        bool constant[2], any = false, codes = fmts[2]->is_quantized_integer();
        for (int k = 0; k < 2; ++k) {
            const AILayerPtr& p = producer[static_cast<std::size_t>(k)].first;
            constant[k] = p->get_type_enum() == AILayerType::PLACEHOLDER || from_constants(*graph, p.get());
            if (!constant[k]) codes = codes && fmts[k]->is_quantized_integer();
            if (constant[k] && (p->get_type_enum() != AILayerType::PLACEHOLDER || fmts[k]->is_float() ||
                                fmts[k]->get_scale({}).size() > 1))
                any = true;
        }
        if (codes && any && (!constant[0] || !constant[1])) {
            for (int k = 0; k < 2; ++k) {
                if (!constant[k]) {
                    codes_in[k] = fmts[k];
                    continue;
                }
                auto refuse = [&](const std::string& why) {
                    return NotImplementedError(fmt::format(
                        "NOT IMPLEMENTED: Einsum {}: equation '{}' has the quantised constant operand {} {} (a "
                        "constant, or a cast of constant codes, is supported)",
                        layer.get_name(), einsum.equation(), k + 1, why));
                };
                real[k] = real_constant(*graph, producer[static_cast<std::size_t>(k)].first, fmts[k], refuse);
            }
            codes_out = fmts[2];
            for (auto& f : fmts) f = AIFormat::get_default_float32();
        }
        // Quantised operands behind a float output: the product's codes are quantised after a
        // layer that only moves them (the Reshape back of letters merged at import), so the
        // conversion to codes follows the product. The product runs in real numbers over its
        // operands' dequantised codes, as the model computes it; that conversion quantises it.
        if (!codes_out && fmts[2]->is_float() && (fmts[0]->is_quantized_integer() || fmts[1]->is_quantized_integer())) {
            for (int k = 0; k < 2; ++k) {
                if (!fmts[k]->is_quantized_integer()) continue;
                if (!constant[k]) {
                    codes_in[k] = fmts[k];
                } else {
                    auto refuse = [&](const std::string& why) {
                        return NotImplementedError(fmt::format(
                            "NOT IMPLEMENTED: Einsum {}: equation '{}' has the quantised constant operand {} {}, and "
                            "a float output (a constant, or a cast of constant codes, is supported)",
                            layer.get_name(), einsum.equation(), k + 1, why));
                    };
                    real[k] = real_constant(*graph, producer[static_cast<std::size_t>(k)].first, fmts[k], refuse);
                }
                fmts[k] = AIFormat::get_default_float32();
            }
        }
    }
    const bool quantised = fmts[0]->is_quantized_integer() && fmts[1]->is_quantized_integer() && fmts[2]->is_quantized_integer();
    for (int k = 0; k < 3; ++k)
        if (!fmts[k]->is_float() && !quantised)
            throw NotImplementedError(fmt::format("Einsum {}: a {} {} (float32 operands and output, or 8-bit quantised "
                                                  "ones, are supported)",
                                                  layer.get_name(), fmts[k]->str(), k < 2 ? "operand" : "output"));

    // A quantised constant operand computed by layers (its conversion not folded into a constant)
    // has no laid-out constant of its codes here: refused by name. A folded one is laid out below.
    for (int k = 0; quantised && k < 2; ++k)
        if (producer[static_cast<std::size_t>(k)].first->get_type_enum() != AILayerType::PLACEHOLDER &&
            from_constants(*graph, producer[static_cast<std::size_t>(k)].first.get()))
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: Einsum {}: equation '{}' has the quantised constant "
                                                  "operand {} (quantised operands given at run time, or float "
                                                  "constants, are supported)",
                                                  layer.get_name(), einsum.equation(), k + 1));
    // A matrix shared by the stack (two letters) given at run time is held behind a batch of one
    // with its rows as the model's samples, labelled channel last: the product reads its operands
    // channel first and would take that matrix transposed. A Reshape gives it the first operand's
    // rank, at most four axes (stack axes of one before the matrix), labelled as the product reads
    // it; the product then treats it as a stack the matrix product broadcasts (the first operand's
    // outer stack letters too), transposed like any other operand. Five axes (four letters behind
    // the batch of one of a batch above one) took a layout transpose the kernel refuses.
    // A constant read through a cast of its codes is replaced by its real values below: not a
    // run-time matrix.
    const AILayerPtr& matrix_source = real[1] ? real[1]->source : producer[1].first;
    const bool run_time_matrix = q.shared_matrix && matrix_source->get_type_enum() != AILayerType::PLACEHOLDER;
    AILayerPtr matrix_reshape;
    std::string b_term = q.b, b_order = q.b_order();
    if (run_time_matrix) {
        const ShapeValues& v = ins[1]->get_values();
        std::int64_t outer = 1;
        for (std::size_t i = 0; i + 2 < v.size(); ++i) outer *= v[i];
        if (v.size() < 2 || outer != 1) {
            const Value& model_text = layer.get_attribute("onnx_equation", Value());
            throw NotImplementedError(fmt::format(
                "NOT IMPLEMENTED: Einsum {}: equation '{}' has the matrix '{}' shared by every entry of the stack given "
                "at run time as {} (a matrix of two axes is supported)",
                layer.get_name(), model_text.is_string() ? model_text.as_string() : einsum.equation(), q.b,
                to_string(*ins[1])));
        }
        const std::size_t kept = std::min<std::size_t>(q.a.size(), 4);
        ShapeValues to(kept - 2, 1);
        to.push_back(v[v.size() - 2]);
        to.push_back(v[v.size() - 1]);
        AILayerDescription d;
        d.name = layer.get_name() + "_matrix_stack";
        d.layer_type = AILayerType::RESHAPE;
        d.original_layer_type = "Reshape";
        d.original_id = layer.get_original_id();
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("onnx_op", Value(std::string("Reshape")));
        d.attributes->insert_or_assign("allowzero", Value(std::int64_t{0}));
        d.attributes->insert_or_assign("onnx_shape", Value(std::vector<std::int64_t>(to.begin(), to.end())));
        d.attributes->insert_or_assign("shape", Value(std::vector<std::int64_t>(to.begin(), to.end())));
        d.formats.insert_or_assign("in_0", fmts[1]);
        d.formats.insert_or_assign("out_0", fmts[1]);
        matrix_reshape = factory->create_layer(std::move(d));
        matrix_reshape->set_context(layer._context());
        ShapeList in_copy{std::make_shared<AIShape>(*ins[1])};
        const AILayer::ComputedShapes shapes = matrix_reshape->compute_shapes(graph, in_copy, std::nullopt);
        matrix_reshape->set_shapes(in_copy, Direction::INPUT, Implementation::DL);
        matrix_reshape->set_shapes(shapes.output_shapes, Direction::OUTPUT, Implementation::DL);
        const std::string stack = q.stack.substr(q.a.size() - kept);
        b_term = stack + q.b;
        b_order = stack + q.sum + q.columns;
    }
    // ---- every layer planned and made first: a refusal leaves the graph as it was
    const std::vector<std::int64_t> pa = EinsumEquation::permutation(q.a, q.a_order());
    const std::vector<std::int64_t> pb = EinsumEquation::permutation(b_term, b_order);
    const std::vector<std::int64_t> po = EinsumEquation::permutation(q.product_order(), q.out);
    ir_debug(layer.get_logger(), fmt::format("[{}] equation '{}': operands permuted ({}) and ({}), product permuted ({})",
                                             layer.get_name(), einsum.equation(), fmt::join(pa, ", "), fmt::join(pb, ", "),
                                             fmt::join(po, ", ")));
    // A constant operand laid out in another order: a new constant holding its values transposed
    // takes its place (a transpose layer over a constant would be folded with a layout the product
    // does not read). One that other layers read too (a weight shared by two products, or both
    // operands of this one) stays for them: the new constant is the Einsum's own.
    std::vector<std::int64_t> perms[2] = {pa, pb};
    AILayerPtr constant[2];
    bool shared[2] = {false, false};
    AIShapePtr operand[2] = {ins[0], ins[1]};
    for (int k = 0; k < 2; ++k) {
        const AILayerPtr& p = real[k] ? real[k]->source : producer[static_cast<std::size_t>(k)].first;
        if (p->get_type_enum() != AILayerType::PLACEHOLDER) continue;
        // A quantised constant holds its real values; the kernels read its codes: a new constant
        // holds them, in the product's order. A product in real numbers reads real values.
        const AIFormatPtr cf = real[k] ? AIFormat::get_default_float32()
                                       : p->get_format("out_0", AIFormat::get_default_float32());
        const Value held = p->get_value();
        const bool as_codes = quantised && cf->is_quantized_integer() && held.is_array() && held.as_array() &&
                              held.as_array()->dtype() == DType::Float32;
        if (identity(perms[k]) && !as_codes && !real[k]) continue;
        auto refuse = [&](const std::string& why) {
            return NotImplementedError(fmt::format(
                "Einsum {}: equation '{}' has the constant operand {} in the order '{}', {} (a constant operand in the "
                "product's order '{}' is supported)",
                layer.get_name(), einsum.equation(), k + 1, k == 0 ? q.a : q.b, why,
                k == 0 ? q.a_order() : q.b_order()));
        };
        const auto* ph = dynamic_cast<const Placeholder*>(p.get());
        const Value v = real[k] ? Value(std::make_shared<NdArray>(real[k]->values)) : p->get_value();
        const AIShapePtr ws = real[k] ? real[k]->shape : ph ? ph->value_shape() : nullptr;
        shared[k] = graph->get_successor_layers(p).size() != 1 || producer[0].first == producer[1].first ||
                    graph_output(*graph, p);
        // The import may have given the constant a leading batch of one.
        const std::size_t n = perms[k].size();
        const std::size_t lead = ws && ws->size() > n ? ws->size() - n : 0;
        if (!v.is_array() || !v.as_array() || !ws || lead > 1 || v.as_array()->ndim() != static_cast<int>(ws->size()) ||
            (lead == 1 && ws->get_values()[0] != 1))
            throw refuse("whose values do not match its axes");
        std::vector<int> axes;
        ShapeValues sizes;
        if (lead == 1) {
            axes.push_back(0);
            sizes.push_back(1);
        }
        for (std::int64_t i : perms[k]) {
            axes.push_back(static_cast<int>(lead + static_cast<std::size_t>(i)));
            sizes.push_back(ws->get_values()[lead + static_cast<std::size_t>(i)]);
        }
        auto shape = std::make_shared<AIShape>(sizes, ws->get_shape_map());
        AILayerDescription d;
        d.name = p->get_name() + "_" + layer.get_name() + (real[k] ? "_real" : "_order");
        d.layer_type = AILayerType::PLACEHOLDER;
        d.original_layer_type = p->get_original_layer_type();
        d.original_id = p->get_original_id();
        d.corresponding_name = p->get_corresponding_name();
        d.formats.insert_or_assign("out_0", real[k] ? cf : p->get_format("out_0", AIFormat::get_default_float32()));
        NdArray laid_out = v.as_array()->transpose(axes);
        if (as_codes) laid_out = quantization::quantize_values(laid_out, *cf, layer.get_logger()).astype(cf->get_dtype());
        d.params.emplace_back(Value(std::make_shared<NdArray>(std::move(laid_out))));
        d.shapes.output_dl = {shape};
        d.shapes.weight_dl.insert_or_assign("out_0", shape);
        constant[k] = factory->create_layer(std::move(d));
        constant[k]->set_context(layer._context());
        operand[k] = shape;
        perms[k].clear();  // laid out already
    }
    // The run-time operands' codes dequantised, the product's real numbers quantised.
    AILayerPtr dequantised[2];
    for (int k = 0; k < 2; ++k)
        if (codes_in[k])
            dequantised[k] = conversion(*factory, layer, layer.get_name() + (k == 0 ? "_real_l1" : "_real_r1"), ins[k],
                                        codes_in[k], fmts[k]);
    AILayerPtr ta = identity(perms[0]) ? nullptr : transpose(*factory, layer, "_transpose_l1", pa, ins[0], fmts[0]);
    if (matrix_reshape) operand[1] = out_shape(matrix_reshape);
    AILayerPtr tb = identity(perms[1]) ? nullptr : transpose(*factory, layer, "_transpose_r1", pb, operand[1], fmts[1]);
    const AIShapePtr a = ta ? out_shape(ta) : operand[0];
    const AIShapePtr b = tb ? out_shape(tb) : operand[1];
    AILayerDescription g;
    g.name = identity(po) && !codes_out ? layer.get_name() : layer.get_name() + "_gemm";
    g.layer_type = AILayerType::GEMM;
    g.original_layer_type = "MatMul";
    g.attributes = std::make_shared<ValueMap>();
    g.attributes->insert_or_assign("alpha", Value(1.0));
    g.attributes->insert_or_assign("beta", Value(1.0));
    g.attributes->insert_or_assign("transa", Value(0));
    g.attributes->insert_or_assign("transb", Value(0));
    g.attributes->insert_or_assign("transout", Value(false));
    g.attributes->insert_or_assign("keep_num_dims", Value(true));
    // The operands' axes are the model's read channel first (the ONNX export lays them out by it).
    g.attributes->insert_or_assign("einsum_product", Value(true));
    // An ONNX product: its integer form requantises as ONNX Runtime does (in float, half to even).
    rounding::mark(*g.attributes);
    // Named in the export's refusals as the model wrote it: an Einsum, not this product.
    const Value& model_text = layer.get_attribute("onnx_equation", Value());
    g.attributes->insert_or_assign(
        "einsum_source", Value(fmt::format("Einsum {}: equation '{}'", layer.get_name(),
                                           model_text.is_string() ? model_text.as_string() : einsum.equation())));
    AILayerPtr gemm = planned(*factory, layer, std::move(g), {a, b}, {fmts[0], fmts[1], fmts[2]});
    // A constant second operand is the product's known input, as the constant pass gives it to an
    // imported MatMul: the product then runs as a dense layer over that matrix.
    if (const AILayerPtr& w_layer = constant[1] ? constant[1] : producer[1].first;
        !tb && w_layer->get_type_enum() == AILayerType::PLACEHOLDER) {
        const Value w = w_layer->get_value();
        if (w.is_array() && w.as_array()) gemm->set_input_values(AILayer::ValueArrays{nullptr, w.as_array()});
    }
    AILayerPtr to = identity(po) ? nullptr
                                 : transpose(*factory, layer, codes_out ? "_real_order" : "", po, out_shape(gemm), fmts[2]);
    const AILayerPtr tail = to ? to : gemm;
    const AILayerPtr quantised_out =
        codes_out ? conversion(*factory, layer, layer.get_name(), out_shape(tail), fmts[2], codes_out) : nullptr;
    const AILayerPtr last = quantised_out ? quantised_out : tail;
    if (out_shape(last)->get_values() != outs[0]->get_values())
        throw AssertionError(fmt::format("Einsum {}: the computed shape {} is different from the expected output shape {}",
                                         layer.get_name(), to_string(*out_shape(last)), to_string(*outs[0])));

    // ---- the graph changes: the last layer takes the Einsum's place (consumers on their ports,
    // graph-output entries), its operand edges go to the chain's first layers
    const AILayerPtr old_producer[2] = {producer[0].first, producer[1].first};
    for (int k = 0; k < 2; ++k)
        if (constant[k]) {
            // A constant of real values read through a cast: the cast and its codes go once the
            // Einsum, their only reader, is gone (below).
            if ((real[k] && !real[k]->chain.empty()) || shared[k]) graph->add_layer(constant[k]);
            else graph->replace_layer(producer[static_cast<std::size_t>(k)].first.get(), constant[k]);
            producer[static_cast<std::size_t>(k)] = {constant[k], 0};
        }
    graph->replace_layer(&layer, last);
    for (const auto& [p, order] : graph->get_predecessor_layers_with_ports(last.get()))
        graph->remove_edge_order(p.get(), last.get(), order, true);
    auto unread = [&](const AILayerPtr& l) {
        return graph->contains(l) && graph->get_successor_layers(l).empty() && !graph_output(*graph, l);
    };
    for (int k = 0; k < 2; ++k) {
        if (!constant[k]) continue;
        if (real[k])
            for (auto it = real[k]->chain.rbegin(); it != real[k]->chain.rend(); ++it)
                if (unread(*it)) graph->remove_layer(*it);
        // The constant and its codes go once no layer reads them (the Einsum read them alone, on
        // both its ports, say).
        if (const AILayerPtr& source = real[k] ? real[k]->source : old_producer[k]; unread(source))
            graph->remove_layer(source);
    }
    for (int k = 0; k < 2; ++k)
        if (dequantised[k]) {
            graph->add_layer(dequantised[k], {{producer[static_cast<std::size_t>(k)].first, producer[static_cast<std::size_t>(k)].second}});
            producer[static_cast<std::size_t>(k)] = {dequantised[k], 0};
        }
    if (matrix_reshape) {
        graph->add_layer(matrix_reshape, {{producer[1].first, producer[1].second}});
        producer[1] = {matrix_reshape, 0};
    }
    auto feed = [&](const AILayerPtr& t, int k) -> std::pair<AILayerPtr, int> {
        if (!t) return producer[static_cast<std::size_t>(k)];
        graph->add_layer(t, {{producer[static_cast<std::size_t>(k)].first, producer[static_cast<std::size_t>(k)].second}});
        return {t, 0};
    };
    const auto fa = feed(ta, 0);
    const auto fb = feed(tb, 1);
    if (last != gemm) {
        graph->add_layer(gemm, {{fa.first, fa.second}, {fb.first, fb.second}});
        if (to && last != to) graph->add_layer(to, {{gemm, 0}});
        if (to && last == to) graph->add_edge(gemm.get(), to.get(), 0, 0);
        if (quantised_out) graph->add_edge(tail.get(), quantised_out.get(), 0, 0);
    } else {
        graph->add_edge(fa.first.get(), gemm.get(), fa.second, 0);
        graph->add_edge(fb.first.get(), gemm.get(), fb.second, 1);
    }
    return true;
}

}  // namespace corvane
