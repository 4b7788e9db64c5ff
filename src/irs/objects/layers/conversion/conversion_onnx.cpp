// ONNX import of QuantizeLinear and DequantizeLinear: one conversion whose quantised side takes
// the node's scale and zero point once their constant values are known.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/onnx/onnx_quantisation.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "irs/objects/layers/rounding.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

const ValueMap& info_map(const OnnxImportCall& call) {
    static const ValueMap none;
    return call.layer_info.is_map() ? call.layer_info.as_map() : none;
}

const ValueList* list_at(const ValueMap& info, const char* key) {
    return info.contains(key) && info.at(key).is_list() ? &info.at(key).as_list() : nullptr;
}

// The sizes of input `k` when the importer knows them.
std::optional<std::vector<std::int64_t>> input_dims(const ValueMap& info, std::size_t k) {
    const ValueList* shapes = list_at(info, "inp_shapes");
    if (!shapes || k >= shapes->size() || !(*shapes)[k].is_list()) return std::nullopt;
    std::vector<std::int64_t> dims;
    for (const Value& d : (*shapes)[k].as_list()) {
        if (!d.is_int()) return std::nullopt;
        dims.push_back(d.as_int());
    }
    return dims;
}

std::int64_t count(const std::vector<std::int64_t>& dims) {
    std::int64_t n = 1;
    for (const std::int64_t d : dims) n *= d;
    return n;
}

// A fault of the model's own values, named with the model file when the context knows it.
[[noreturn]] void model_fault(const Context* c, const std::string& message) {
    if (c == nullptr || c->input_files.empty()) throw InvalidModelError(message);
    throw InvalidModelError(fmt::format("{}: {}", c->input_files.front(), message));
}

}  // namespace

std::vector<AILayerDescription> Conversion::import_onnx_layer(const OnnxImportCall& call) {
    const std::string& type = call.layer_type;
    // The importer writes a DynamicQuantizeLinear of float data as its function body before the walk.
    if (type == "DynamicQuantizeLinear")
        throw NotImplementedError(fmt::format("DynamicQuantizeLinear node {}: only one of float32 data with its three "
                                              "outputs is imported",
                                              call.layer_name));
    if (type != "QuantizeLinear" && type != "DequantizeLinear") throw AssertionError("Unexpected onnx layer " + type);
    const ValueMap& info = info_map(call);
    static const ValueMap no_attr;
    const ValueMap& attr = info.contains("attr") && info.at("attr").is_map() ? info.at("attr").as_map() : no_attr;
    const std::string what = fmt::format("{} node {}", type, call.layer_name);

    const Value block = get_onnx_param(attr, "block_size", Value(std::int64_t{0}));
    if (block.is_int() && block.as_int() != 0)
        throw NotImplementedError(fmt::format("{}: blocked quantisation (block_size {})", what, block.as_int()));
    const ValueList* names = list_at(info, "input_layers");
    if (!names || names->size() < 2 || !(*names)[1].is_string() || (*names)[1].as_string().empty())
        throw ValueError(fmt::format("{}: it has no scale input", what));

    // Per-axis: the scale's length is the size of the quantised axis (1 by default).
    std::int64_t axis = get_onnx_param(attr, "axis", Value(std::int64_t{1})).as_int();
    const auto data = input_dims(info, 0);
    const auto scale = input_dims(info, 1);
    if (scale && scale->size() > 1)
        throw ValueError(fmt::format("{}: the scale has {} axes; it must be a single value or one value per element "
                                     "of the quantised axis", what, scale->size()));
    if (const auto zero = input_dims(info, 2); zero && scale && count(*zero) != count(*scale))
        throw ValueError(fmt::format("{}: the zero point has {} values where the scale has {}", what, count(*zero),
                                     count(*scale)));
    if (scale && count(*scale) > 1 && data) {
        const auto rank = static_cast<std::int64_t>(data->size());
        if (axis < -rank || axis >= rank)
            throw ValueError(fmt::format("{}: axis {} is outside the {} axes of its input", what, axis, rank));
        if (axis < 0) axis += rank;
        if ((*data)[static_cast<std::size_t>(axis)] != count(*scale))
            throw ValueError(fmt::format("{}: the scale has {} values, but axis {} of the input has {} elements", what,
                                         count(*scale), axis, (*data)[static_cast<std::size_t>(axis)]));
    }

    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::CONVERSION;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("quantised_axis", Value(axis));
    if (type == "QuantizeLinear") rounding::mark(*d.attributes);
    // The float side as the model states it; the quantised side comes with the constants.
    for (const char* port : {"in_0", "out_0"})
        if (call.formats.contains(port)) d.formats.insert_or_assign(port, call.formats.at(port));
    return {d};
}

void Conversion::absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) {
    const auto& original = get_original_layer_type();
    if (!original || (*original != "QuantizeLinear" && *original != "DequantizeLinear"))
        return AILayer::absorb_constant_inputs(input_shapes, input_values);
    const bool quantize = *original == "QuantizeLinear";
    const ValueArrays values = input_values.value_or(ValueArrays{});
    const std::string what = fmt::format("{} node {}", *original, get_name());
    if (values.size() < 2 || !values[1])
        throw ValueError(fmt::format("{}: its scale is not a constant; only constant quantisation is compiled", what));
    if (values.size() > 2 && !values[2] && input_shapes.size() > 2 && input_shapes[2])
        throw ValueError(fmt::format("{}: its zero point is not a constant; only constant quantisation is compiled",
                                     what));
    const NdArray* zero = values.size() > 2 && values[2] ? values[2].get() : nullptr;
    std::optional<DType> codes;
    // A DequantizeLinear without a zero point reads codes of its input's type.
    if (!quantize && !zero && has_format("in_0")) {
        const AIFormat& in = *get_format("in_0");
        if (in.is_unsigned() && in.get_bit_size() == 8) codes = DType::UInt8;
        else if (in.is_signed() && in.get_bit_size() == 8) codes = DType::Int8;
        else if (in.is_signed() && in.get_bit_size() == 16) codes = DType::Int16;
        else if (in.is_unsigned() && in.get_bit_size() == 16) codes = DType::UInt16;
        else if (in.is_signed() && in.get_bit_size() == 32) codes = DType::Int32;
    }
    // A bad scale or zero point is the model's fault: the error names the file.
    AIFormatPtr q;
    try {
        q = std::make_shared<AIFormat>(onnx_quantised_format(*values[1], zero, codes, std::nullopt, what));
    } catch (const ValueError& e) {
        model_fault(_context(), e.message());
    }
    set_format(quantize ? "out_0" : "in_0", q);
    if (!has_format(quantize ? "in_0" : "out_0"))
        set_format(quantize ? "in_0" : "out_0", AIFormat::get_default_float32());
}

namespace {

// QuantizeLinear of constant real values: their codes (onnx_quantise), so that a
// DequantizeLinear after them folds, or is absorbed, as it is for integer initializers.
AILayer::ValueArrays quantised_constant(const AILayer& q, const Context* context,
                                        const std::optional<AILayer::ValueArrays>& input_values) {
    if (!input_values || input_values->size() < 2 || !(*input_values)[0] || !(*input_values)[1])
        return AILayer::ValueArrays{nullptr};
    const NdArray* zero = input_values->size() > 2 && (*input_values)[2] ? (*input_values)[2].get() : nullptr;
    try {
        return AILayer::ValueArrays{std::make_shared<NdArray>(
            onnx_quantise(*(*input_values)[0], *(*input_values)[1], zero,
                          q.get_attribute("quantised_axis", Value(std::int64_t{1})).as_int(),
                          fmt::format("QuantizeLinear node {}", q.get_name())))};
    } catch (const ValueError& e) {
        model_fault(context, e.message());
    }
}

}  // namespace

std::optional<AILayer::ValueArrays> Conversion::compute_out_values(const ShapeList& input_shapes,
                                                                   const std::optional<ValueArrays>& input_values,
                                                                   const ShapeList& out_shapes) {
    const auto& original = get_original_layer_type();
    if (original && *original == "QuantizeLinear") return quantised_constant(*this, _context(), input_values);
    if (!original || *original != "DequantizeLinear") return AILayer::compute_out_values(input_shapes, input_values, out_shapes);
    ValueArrays none{nullptr};
    if (!input_values || input_values->empty() || !(*input_values)[0] || !has_format("in_0")) return none;
    const AIFormat& in = *get_format("in_0");
    const std::vector<double> scale = in.get_scale({});
    if (!in.is_quantized_integer(AIBitSizes::any()) || scale.empty()) return none;
    const std::vector<std::int64_t> zero = in.get_zero_ints();
    const NdArray& codes = *(*input_values)[0];
    // Per axis, element i takes the scale and zero point of its index along the quantised axis
    // (a constant read by an element-wise layer, which has no per-axis codes to run on).
    std::int64_t inner = 1, steps = 1;
    if (scale.size() > 1) {
        const auto rank = static_cast<std::int64_t>(codes.ndim());
        std::int64_t axis = get_attribute("quantised_axis", Value(std::int64_t{1})).as_int();
        if (axis < 0) axis += rank;
        if (axis < 0 || axis >= rank || codes.shape()[static_cast<std::size_t>(axis)] != static_cast<std::int64_t>(scale.size()) ||
            (!zero.empty() && zero.size() != scale.size()))
            return none;
        steps = static_cast<std::int64_t>(scale.size());
        for (std::int64_t k = axis + 1; k < rank; ++k) inner *= codes.shape()[static_cast<std::size_t>(k)];
    }
    std::vector<double> v = codes.to_doubles();
    // In float32, as the operator computes (x - zero) * scale.
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto k = static_cast<std::size_t>((static_cast<std::int64_t>(i) / inner) % steps);
        const double z = zero.empty() ? 0.0 : double(zero[zero.size() > 1 ? k : 0]);
        v[i] = double(float(float(v[i] - z) * float(scale[k])));
    }
    return ValueArrays{std::make_shared<NdArray>(NdArray::from_doubles(v, codes.shape(), DType::Float32))};
}

bool Conversion::input_can_be_removed(const std::vector<int>& input_index) const {
    const auto& original = get_original_layer_type();
    if (!original || (*original != "QuantizeLinear" && *original != "DequantizeLinear")) return false;
    return !input_index.empty() && input_index[0] != 0;
}

}  // namespace corvane

// ---------------------------------------------------------------- QDQ absorption

namespace corvane {

namespace {

bool of_type(const AILayer& l, const char* type) {
    const auto& original = l.get_original_layer_type();
    return original && *original == type;
}

bool quantised(const AIFormatPtr& f) { return f && f->is_quantized_integer(AIBitSizes::any()); }
bool is_float(const AIFormatPtr& f) { return f && f->is_float(); }

// An imported DequantizeLinear, quantised codes in, float out.
bool is_dequantisation(const AILayer& l) {
    return l.is_vovenex() && of_type(l, "DequantizeLinear") && l.has_format("in_0") && l.has_format("out_0") &&
           quantised(l.get_format("in_0")) && is_float(l.get_format("out_0"));
}

bool is_output(const AIGraph& g, const AILayer* l) {
    for (const auto& [layer, port] : g.get_output_layers())
        if (layer.get() == l) return true;
    return false;
}

// A layer that computes in float between dequantisations and this quantisation.
bool computes(const AIGraph& g, const AILayer& l) {
    if (l.is_vovenex() || l.is_input() || l.is_placeholder() || is_output(g, &l)) return false;
    if (l.get_output_tensors_number() != 1 || !l.has_format("out_0") || !is_float(l.get_format("out_0"))) return false;
    return g.get_successor_layers_with_ports(&l).size() == 1;
}

// A producer of plain integers (indices, lengths: a graph input or computed) beside the codes:
// an input the layer reads as positions, not as real values, so it needs no dequantisation.
bool gives_positions(const AILayer& l) {
    return l.get_output_tensors_number() == 1 && l.has_format("out_0") &&
           l.get_format("out_0")->is_non_quantized_integer();
}

bool relu(const AILayer& l) {
    return l.get_type_enum() == AILayerType::NON_LINEARITY && l.get_attribute("nonlinearity", Value("")).is_string() &&
           l.get_attribute("nonlinearity", Value("")).as_string() == "relu";
}

// A clip of constant bounds: like a ReLU, it clamps the codes of the quantisation after it.
bool clip(const AILayer& l) {
    if (l.get_type_enum() != AILayerType::NON_LINEARITY || !l.get_attribute("nonlinearity", Value("")).is_string() ||
        l.get_attribute("nonlinearity", Value("")).as_string() != "clip")
        return false;
    for (const char* a : {"min", "max"})
        if (!l.is_attribute(a) || !l.get_attribute(a).is_number()) return false;
    return true;
}

// A linear or cubic Resize: ONNX Runtime keeps it between its DequantizeLinear and QuantizeLinear
// and interpolates the real values in float, whatever the two quantisations; on codes the
// interpolated sums round otherwise.
bool interpolates(const AILayer& l) {
    if (l.get_type_enum() != AILayerType::RESIZE) return false;
    const Value mode = l.get_attribute("mode", Value(""));
    return mode.is_string() && (mode.as_string() == "linear" || mode.as_string() == "cubic");
}

bool max_pool(const AILayer& l) {
    return l.get_type_enum() == AILayerType::POOL && l.get_attribute("pool_function", Value("")).is_string() &&
           l.get_attribute("pool_function", Value("")).as_string() == "max";
}

// A max pool of dequantised codes of one quantisation, alone between them and `head`: the
// maximum commutes with the dequantisation, so the pool runs on the codes and hands them on at
// their own scale (a QDQ model of a pool then a mean, as quantisers write it, leaves no
// QuantizeLinear between the two).
AILayerPtr max_pool_of_codes(const AIGraph& g, const AILayer& head) {
    const auto before = g.get_predecessor_layers(&head);
    if (before.size() != 1 || !max_pool(*before[0]) || !computes(g, *before[0])) return nullptr;
    const auto feed = g.get_predecessor_layers(before[0].get());
    if (feed.size() != 1 || !is_dequantisation(*feed[0]) || feed[0]->get_format("in_0")->get_scale({}).size() != 1)
        return nullptr;
    return before[0];
}

// The layers the quantisation `q` absorbs, first to last: its producer, and the producer of a
// ReLU before it, or a max pool of codes before it; empty when the pattern does not hold. The
// first one reads dequantised codes (and constants) only.
std::vector<AILayerPtr> absorbed_chain(const AIGraph& g, const AILayer& q) {
    if (!of_type(q, "QuantizeLinear") || !q.has_format("in_0") || !is_float(q.get_format("in_0")) ||
        !quantised(q.get_format("out_0")) || q.get_format("out_0")->get_scale({}).size() != 1)
        return {};
    const auto preds = g.get_predecessor_layers(&q);
    if (preds.size() != 1 || !computes(g, *preds[0])) return {};
    std::vector<AILayerPtr> chain = {preds[0]};
    if (interpolates(*preds[0])) return {};
    if (relu(*preds[0]) || clip(*preds[0])) {
        const auto before = g.get_predecessor_layers(preds[0].get());
        if (before.size() == 1 && computes(g, *before[0]) && !is_dequantisation(*before[0])) {
            if (interpolates(*before[0])) return {};
            chain.insert(chain.begin(), before[0]);
        }
    } else if (const AILayerPtr pool = max_pool_of_codes(g, *preds[0])) {
        chain.insert(chain.begin(), pool);
    }
    // An element-wise sum or product of more than two operands runs as a chain of two-operand
    // layers: reading codes, each partial result would be quantised again at the output's scale
    // (rounded, and saturated where the whole is not), where the model quantises the whole once.
    // Left in float between its conversions, the chain computes what the model does. The
    // maximum and minimum commute with the rounding, so their chain of codes is exact.
    if (const AILayer& head = *chain.front(); head.get_type_enum() == AILayerType::ELTWISE &&
                                               head.get_shapes(Direction::INPUT).size() > 2) {
        const Value op = head.get_attribute("operation", Value(std::string()));
        if (!op.is_string() || (op.as_string() != "max" && op.as_string() != "min")) return {};
    }
    bool any = false;
    for (const AILayerPtr& p : g.get_predecessor_layers(chain.front().get())) {
        // A constant dequantised per axis is held in real values (no one scale gives its codes):
        // the layer stays in float and the model's own quantisation (half to even) follows it.
        if (p->is_placeholder() && of_type(*p, "DequantizeLinear") && p->has_format("out_0") &&
            is_float(p->get_format("out_0")))
            return {};
        if (p->is_placeholder() || gives_positions(*p)) continue;
        if (!is_dequantisation(*p)) return {};
        // Codes quantised per axis of the data: the kernels take activations of one scale, and
        // the layer's formats would not say the axis the conversions put in around it need. It
        // stays in float between the model's own conversions, which know it.
        if (p->get_format("in_0")->get_scale({}).size() != 1) return {};
        any = true;
    }
    return any ? chain : std::vector<AILayerPtr>{};
}

}  // namespace

bool Conversion::can_absorb_qdq(const AIGraph* graph) const {
    const AIGraph* g = graph != nullptr ? graph : _graph();
    return g != nullptr && g->contains(this) && !absorbed_chain(*g, *this).empty();
}

// DequantizeLinear -> layer (-> ReLU) -> QuantizeLinear: the layer reads the codes and writes
// the quantisation's codes itself, so that it runs an integer kernel. The dequantisations that
// feed nothing else go, and so does this quantisation.
bool Conversion::absorb_qdq(AIGraph* graph) {
    AIGraph* g = graph != nullptr ? graph : _graph();
    if (g == nullptr) return false;
    const std::vector<AILayerPtr> chain = absorbed_chain(*g, *this);
    if (chain.empty()) return false;
    const AIFormatPtr codes = get_format("out_0");
    const AILayerPtr& head = chain.front();
    for (const AILayerPtr& d : g->get_predecessor_layers(head.get())) {
        // An operand read twice (x + x) lists its dequantisation twice: its edges all moved the
        // first time, and it may be gone.
        if (!g->contains(d.get())) continue;
        if (d->is_placeholder() || gives_positions(*d)) continue;
        const auto feed = g->get_predecessor_layers_with_ports(d);
        ai_assert(feed.size() == 1, fmt::format("{}: a dequantisation with {} inputs", d->get_name(), feed.size()));
        const auto& [source, source_order] = feed.front();
        for (const EdgeOrder& e : g->get_edge_order(d.get(), head.get())) {
            head->set_format(fmt::format("in_{}", e.second), d->get_format("in_0"));
            g->remove_edge_order(d.get(), head.get(), e);
            g->add_edge(source, head, source_order.first, e.second);
        }
        if (g->get_successor_layers(d.get()).empty() && !is_output(*g, d.get())) g->remove_layer(d);
    }
    if (chain.size() == 2 && max_pool(*head)) {
        // The pool keeps the codes' quantisation; the layer after it reads them.
        const AIFormatPtr pooled = head->get_format("in_0");
        head->set_format("out_0", pooled);
        chain.back()->set_format("in_0", pooled);
        chain.back()->set_format("out_0", codes);
    } else {
        for (const AILayerPtr& l : chain) l->set_format("out_0", codes);
        if (chain.size() == 2) chain.back()->set_format("in_0", codes);
    }
    g->remove_layer(this, true);
    return true;
}

}  // namespace corvane
