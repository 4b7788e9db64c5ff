#include "irs/objects/operator_descriptor.hpp"
#include "irs/objects/layers/pad/pad.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/positional_axes.hpp"
#include "irs/helpers/c_text.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/n_runs.hpp"

namespace corvane {

namespace {

AILayerDescription as_pad(AILayerDescription d) {
    d.layer_type = AILayerType::PAD;
    return d;
}

bool known_mode(const std::string& mode) {
    return mode == "constant" || mode == "reflect" || mode == "symmetric" || mode == "edge";
}

}  // namespace

Pad::Pad(AILayerDescription description)
    : AILayer(as_pad(std::move(description)), {"pads"},
              ValueMap{{"mode", Value("constant")},
                       {"constant_value", Value(0.0)},
                       {"orig_pads", Value()},
                       {"orig_axes", Value()},
                       {"onnx_ports", Value()},
                       {"onnx_rank", Value()},
                       {kAxesByPosition, Value()}}) {
    const Value mode = get_attribute("mode", Value("constant"));
    if (!mode.is_string() || !known_mode(mode.as_string()))
        throw NotImplementedError(fmt::format("Pad {}: mode {}", get_name(), mode.str()));
    const Value v = get_attribute("constant_value", Value(0.0));
    if (!v.is_int() && !v.is_double())
        throw InvalidModelError(fmt::format("Pad {}: constant value {} is no number", get_name(), v.str()));
    (void)pads();  // checks the pairs
}

std::map<AIShapeMap, std::pair<std::int64_t, std::int64_t>> Pad::pads() const {
    const Value& p = get_attribute("pads");
    if (!p.is_map()) throw InvalidModelError(fmt::format("Pad {}: pads {} is no map of axes", get_name(), p.str()));
    std::map<AIShapeMap, std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& [k, v] : p.as_map()) {
        if (!v.is_list() || v.as_list().size() != 2 || !v.as_list()[0].is_int() || !v.as_list()[1].is_int())
            throw InvalidModelError(fmt::format("Pad {}: pad {} of axis {} is no (before, after) pair", get_name(), v.str(), k));
        const std::int64_t b = v.as_list()[0].as_int(), a = v.as_list()[1].as_int();
        if (b < 0 || a < 0)
            throw InvalidModelError(fmt::format("Pad {}: negative pad ({}, {}) on axis {}", get_name(), b, a, k));
        out[value_axis(Value(k))] = {b, a};
    }
    return out;
}

double Pad::constant_value() const {
    const Value v = get_attribute("constant_value", Value(0.0));
    return v.as_double();
}

std::string Pad::mode() const { return get_attribute("mode", Value("constant")).as_string(); }

void Pad::check_mirror_width(AIShapeMap axis, const std::pair<std::int64_t, std::int64_t>& p, std::int64_t size) const {
    if (!is_mirror()) return;
    // The edge element repeats over any width.
    if (mode() == "edge") {
        if (size < 1)
            throw InvalidModelError(fmt::format("Pad {}: edge pad on axis {} of size {}", get_name(), axis_value(axis).str(), size));
        return;
    }
    // Reflecting leaves the edge out, so it has size - 1 elements to copy on each side.
    const std::int64_t most = mode() == "reflect" ? size - 1 : size;
    if (p.first > most || p.second > most)
        throw InvalidModelError(fmt::format("Pad {}: {} pad ({}, {}) on axis {} of size {}: at most {} on a side", get_name(),
                                            mode(), p.first, p.second, axis_value(axis).str(), size, std::max<std::int64_t>(most, 0)));
}

AILayer::ComputedShapes Pad::compute_shapes(AIGraph*, const ShapeList& input_shapes, const std::optional<ValueArrays>&) {
    if (input_shapes.empty() || !input_shapes.front())
        throw AssertionError(fmt::format("Pad {} has no input shape", get_name()));
    const AIShape& in = *input_shapes.front();
    resolve_onnx_pads(in);
    const bool first = is_attribute(kAxesByPosition);
    if (first) pop_attribute(kAxesByPosition);
    if (_context() && _context()->net_type == "tflite") {
        const auto given = pads();
        std::vector<AIShapeMap> named;
        for (const auto& [axis, p] : given) named.push_back(axis);
        if (const auto moved = positional_axes(named, in, first)) {
            ValueMap renamed;
            std::size_t k = 0;
            for (const auto& [axis, p] : given)
                renamed.insert_or_assign(axis_value((*moved)[k++]).as_string(), Value::list({Value(p.first), Value(p.second)}));
            set_attribute("pads", Value(std::move(renamed)));
        }
    }
    ShapeValues values = in.get_values();
    for (const auto& [axis, p] : pads()) {
        const auto pos = in.index_of(axis);
        if (!pos)
            throw InvalidModelError(fmt::format("Pad {}: axis {} is not in its input {}", get_name(),
                                                axis_value(axis).str(), to_string(in)));
        // The network computes one sample a run: a batch above one becomes an outer data axis of
        // it (the batch-of-one rewrite moves this pad there). A batch of one grown to several (a
        // one-element vector a reduction left, labelled a batch) is the same: the output's batch
        // above one becomes that data axis, which the pad grows from one (_optimize_add_batch_one).
        // (A graph input whose first axis a Pad grows reads that axis as a sample axis instead.)
        check_mirror_width(axis, p, values[*pos]);
        values[*pos] += p.first + p.second;
    }
    ComputedShapes out;
    out.input_shapes = input_shapes;
    out.output_shapes = {std::make_shared<AIShape>(std::move(values), in.get_shape_map())};
    return out;
}

void Pad::check_c_implementation(const OptimizationObjective*, Context*) {
    _set_c_formats();
    _set_c_activation_shapes();
}

bool Pad::_optimize_add_batch_one() {
    const ShapeList old_inputs = get_shapes(Direction::INPUT, Implementation::DL);
    const bool changed = _base_optimize_add_batch_one();
    // A pad of a batch above one follows the batch to the data axis it became.
    auto all = pads();
    const auto b = all.find(AIShapeMap::BATCH);
    if (b == all.end() || (b->second.first == 0 && b->second.second == 0)) return changed;
    ShapeList& new_inputs = get_shapes(Direction::INPUT, Implementation::DL);
    const auto pos = old_inputs.empty() || !old_inputs[0] ? std::nullopt : old_inputs[0]->index_of(AIShapeMap::BATCH);
    // A batch of one that the pad grows: the data axis the grown batch becomes (the output's, as
    // its readers hold it) is put behind the batch of one at size one, and padded. The same bytes:
    // the producer's tensor holds one element per position of the other axes either way.
    if (pos && !new_inputs.empty() && new_inputs[0] && new_inputs[0]->size() == old_inputs[0]->size() &&
        old_inputs[0]->get_values()[*pos] == 1) {
        ShapeValues grown = old_inputs[0]->get_values();
        grown[*pos] += b->second.first + b->second.second;
        const AIShape widened = AIShape(grown, old_inputs[0]->get_shape_map()).add_batch_one(true);
        if (widened.size() == old_inputs[0]->size() + 1) {
            ShapeValues v = widened.get_values();
            v[*pos + 1] = 1;
            new_inputs[0] = std::make_shared<AIShape>(std::move(v), widened.get_shape_map());
            ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
            if (!outs.empty()) outs[0] = std::make_shared<AIShape>(widened);
        }
    }
    if (!pos || new_inputs.empty() || !new_inputs[0] || new_inputs[0]->size() != old_inputs[0]->size() + 1)
        throw NotImplementedError(fmt::format("Pad {} pads the batch axis of its input {}, which holds no batch above one",
                                              get_name(), old_inputs.empty() || !old_inputs[0] ? "?" : old_inputs[0]->str()));
    const AIShapeMap label = new_inputs[0]->get_shape_map()[*pos + 1];
    const auto pair = b->second;
    all.erase(b);
    all[label] = pair;
    all[AIShapeMap::BATCH] = {0, 0};
    ValueMap m;
    for (const auto& [axis, p] : all) m.insert_or_assign(axis_value(axis).as_string(), Value(ValueList{Value(p.first), Value(p.second)}));
    set_attribute("pads", Value(std::move(m)));
    return true;
}

// The axes of the kernel's (n, h, w, ch) tensors: an axis counted into n pads n (its middle,
// between the samples of the n axes outside and inside it). Read on the tensor's channel-last
// order, the channels innermost: a channel-first (N, C, D, H, W) holds its D in n all the same.
AIShapeMap Pad::kernel_pad_axis(AIShapeMap axis) const {
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    if (axis == AIShapeMap::H || axis == AIShapeMap::W || axis == AIShapeMap::CH || ins.empty() || !ins[0] ||
        !ins[0]->has_axis(axis))
        return axis;
    const AIShape code_order = ins[0]->to_onnx_channel_last();
    if (axis != AIShapeMap::BATCH && folded_into_n(code_order, axis)) return AIShapeMap::BATCH;
    return kernel_axis_for(code_order, axis, "Pad " + get_name());
}

std::vector<std::string> Pad::get_c_functions() const {
    std::vector<AIShapeMap> padded_in_n;
    for (const auto& [axis, p] : pads()) {
        if (p.first == 0 && p.second == 0) continue;
        const AIShapeMap k = kernel_pad_axis(axis);
        if (k == AIShapeMap::BATCH && axis != k) {
            // D, E and T are all a record counts into n: a fourth cannot come.
            if (padded_in_n.size() == 3)
                throw NotImplementedError(fmt::format("pad {} on axes {}, {}, {} and {}, which share the tensors' n: "
                                                      "the kernel pads three of them",
                                                      get_name(), ai_enum_name(padded_in_n[0]),
                                                      ai_enum_name(padded_in_n[1]), ai_enum_name(padded_in_n[2]),
                                                      ai_enum_name(axis)));
            padded_in_n.push_back(axis);
        }
        if (k != AIShapeMap::H && k != AIShapeMap::W && k != AIShapeMap::CH && !(k == AIShapeMap::BATCH && axis != k))
            throw NotImplementedError(fmt::format("pad {} on axis {}: the kernel pads H, W and CH only", get_name(),
                                                  axis_value(axis).str()));
    }
    const AIFormatType t = get_format("c_out_0")->get_format_type();
    if (t != AIFormatType::FLOAT && t != AIFormatType::SIGNED && t != AIFormatType::UNSIGNED)
        throw AssertionError(fmt::format("Unsupported operands type: {}", ai_enum_name(t)));
    return {"pad", is_mirror() ? "forward_pad_mirror" : "forward_pad", "pad", ""};
}

namespace {

// Whether format `f` holds `value`: a float does; codes of one scale do within their range.
bool format_holds(const AIFormat& f, double value) {
    if (f.is_float()) return true;
    const auto& scales = f.get_scale();
    const auto& zeros = f.get_zero();
    if (!f.is_quantized_integer(AIBitSizes::any()) || !scales || scales->size() != 1 || (*scales)[0] == 0.0) return false;
    const double zero = zeros && !zeros->empty() ? static_cast<double>((*zeros)[0].as_int()) : 0.0;
    const int bits = f.get_bit_size();
    const double lo = f.is_signed() ? -std::ldexp(1.0, bits - 1) : 0.0;
    const double hi = f.is_signed() ? std::ldexp(1.0, bits - 1) - 1 : std::ldexp(1.0, bits) - 1;
    const double q = std::round(value / (*scales)[0]) + zero;
    return q >= lo && q <= hi;
}

}  // namespace

// Whether the padded output as the model reads it holds `value`: the layer's own output format,
// or that of a conversion right behind it (the QDQ output's own quantisation, or float).
bool Pad::output_holds(double value) const {
    if (has_format("out_0") && get_format("out_0") != get_format("c_out_0") && format_holds(*get_format("out_0"), value))
        return true;
    AIGraph* graph = _graph();
    if (!graph || !graph->contains(this)) return false;
    for (const AILayerPtr& succ : graph->get_successor_layers(this))
        if (succ->is_vovenex() && succ->has_format("c_out_0") && format_holds(*succ->get_format("c_out_0"), value))
            return true;
    return false;
}

std::int64_t Pad::pad_code(const std::string& key) const {
    const AIFormat& f = *get_format(key);
    if (f.is_float()) return 0;
    const double value = constant_value();
    const auto& scales = f.get_scale();
    const auto& zeros = f.get_zero();
    const double scale = scales && !scales->empty() ? (*scales)[0] : 1.0;
    const std::int64_t zero = zeros && !zeros->empty() ? (*zeros)[0].as_int() : 0;
    if (scale == 0.0 || !std::isfinite(value))
        throw InvalidModelError(fmt::format("Pad {}: value {} has no code in {}", get_name(), value, f.str()));
    const int bits = f.get_bit_size();
    const bool is_signed = f.is_signed();
    const double lo = is_signed ? -std::ldexp(1.0, bits - 1) : 0.0;
    const double hi = is_signed ? std::ldexp(1.0, bits - 1) - 1 : std::ldexp(1.0, bits) - 1;
    // Codes per channel: the kernel pads one code, so every channel's scale and zero point must
    // give the value that same code (the first channel's, taken for all, padded the others with
    // other values).
    const std::size_t channels = std::max(scales ? scales->size() : 0, zeros ? zeros->size() : 0);
    for (std::size_t k = 1; k < channels; ++k) {
        const double s_k = scales && k < scales->size() ? (*scales)[k] : scale;
        const std::int64_t z_k = zeros && k < zeros->size() ? (*zeros)[k].as_int() : zero;
        const auto code = [&](double s, std::int64_t z) {
            return s == 0.0 ? lo - 1 : std::clamp(std::rint(static_cast<float>(value) / static_cast<float>(s)) +
                                                      static_cast<double>(z), lo, hi);
        };
        if (code(s_k, z_k) != code(scale, zero))
            throw NotImplementedError(fmt::format(
                "NOT IMPLEMENTED: Pad {}: its value {:g} has another code on each channel of its {}int{} codes ({} scales "
                "and zero points: {:g} on the first, {:g} on channel {}); the kernel pads one code for all channels",
                get_name(), value, is_signed ? "" : "u", bits, channels, code(scale, zero), code(s_k, z_k), k));
    }
    // Half away from zero, as the import of quantised constants rounds.
    const double q = std::round(value / scale) + static_cast<double>(zero);
    // A value beyond the codes pads the nearest one, as the model's own output quantisation
    // would take it (a -inf-like value before a max pool). A value the model's output holds
    // but these codes (the input's, an ONNX float value outside its quantisation range) do
    // not would become another value.
    // A Pad of no rows writes no value: whatever code stands for it is never read.
    const auto all = pads();
    const bool pads_nothing =
        std::all_of(all.begin(), all.end(), [](const auto& e) { return e.second.first == 0 && e.second.second == 0; });
    if ((q < lo || q > hi) && key == "c_out_0" && !pads_nothing && output_holds(value))
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: Pad {}: its value {:g} lies outside what its {}int{} codes "
                                              "hold ({:g} to {:g}: scale {:g}, zero point {}); the nearest code would pad "
                                              "another value",
                                              get_name(), value, is_signed ? "" : "u", bits, (lo - zero) * scale,
                                              (hi - zero) * scale, scale, zero));
    const Context* context = _context();
    if (context == nullptr || context->net_type != "onnx") return static_cast<std::int64_t>(std::clamp(q, lo, hi));
    // An ONNX QDQ Pad pads the real value and its QuantizeLinear rounds it once onto the codes the
    // model reads (half to even, in float32). Where a requantisation follows (the model's
    // quantisation of the output is another), the code padded here is the one that requantisation
    // takes to the model's code; rounding the value onto these codes first would round twice.
    const auto ort_code = [](double v, double s, std::int64_t z, double low, double high) {
        const float c = std::rint(static_cast<float>(v) / static_cast<float>(s));
        return std::clamp(static_cast<double>(c) + static_cast<double>(z), low, high);
    };
    const double own = ort_code(value, scale, zero, lo, hi);
    AIGraph* graph = _graph();
    const std::vector<AILayerPtr> readers =
        graph && graph->contains(this) ? graph->get_successor_layers(this) : std::vector<AILayerPtr>{};
    if (readers.size() != 1 || !readers[0]->is_vovenex() || !readers[0]->has_format(key) ||
        graph->is_output_layer(this))
        return static_cast<std::int64_t>(own);
    const AIFormat& to = *readers[0]->get_format(key);
    if (to == f || !to.is_quantized_integer(AIBitSizes::any()) || !to.get_scale() || to.get_scale()->size() != 1 ||
        !(to.get_scale()->front() > 0.0) || !to.get_zero() || to.get_zero()->size() != 1)
        return static_cast<std::int64_t>(own);
    const int to_bits = to.get_bit_size();
    const double to_lo = to.is_signed() ? -std::ldexp(1.0, to_bits - 1) : 0.0;
    const double to_hi = to.is_signed() ? std::ldexp(1.0, to_bits - 1) - 1 : std::ldexp(1.0, to_bits) - 1;
    const double to_scale = to.get_scale()->front();
    const std::int64_t to_zero = to.get_zero()->front().as_int();
    const double target = ort_code(value, to_scale, to_zero, to_lo, to_hi);
    // The requantisation as the kernel computes it: the real value of the code, then its code.
    const auto requantised = [&](double c) {
        const float real = static_cast<float>(scale * (c - static_cast<double>(zero)));
        return ort_code(real, to_scale, to_zero, to_lo, to_hi);
    };
    for (double c : {own, own - 1, own + 1})
        if (c >= lo && c <= hi && requantised(c) == target) return static_cast<std::int64_t>(c);
    return static_cast<std::int64_t>(own);
}

std::pair<std::vector<std::string>, std::vector<CConf>> Pad::render_layer_params(const CConf&) {
    (void)get_c_functions();  // refuses what the kernel cannot pad
    const double value = get_format("c_out_0")->is_float() ? constant_value() : 0.0;
    if (!std::isfinite(value))
        throw NotImplementedError(fmt::format("pad {}: the value {} in C", get_name(), value));
    const auto all = pads();
    const auto four = _to_size4_tuple(all);
    ShapeValues values(four.begin(), four.end());
    std::vector<std::string> texts;
    // Channel pads follow as a fifth and sixth value; without them the four-value form stays.
    const auto ch = all.find(AIShapeMap::CH);
    // Samples held in n (a batch above one): those before the input's are named, the rest follow.
    // Two axes of n padded: the outer one is the kernel's first, the inner one its second
    // (n_second), the samples between them n_mid; a third, innermost, is its third (n_third), the
    // samples between it and the second n_mid2.
    std::pair<std::int64_t, std::int64_t> n{0, 0};
    std::optional<NRun> n_parts;
    std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, NRun>> in_n;
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    for (const auto& [axis, p] : all)
        if ((p.first != 0 || p.second != 0) && axis != AIShapeMap::BATCH && kernel_pad_axis(axis) == AIShapeMap::BATCH) {
            if (ins.empty() || !ins[0]) throw AssertionError(fmt::format("Pad {} has no input shape", get_name()));
            in_n.emplace_back(p, *n_run(ins[0]->to_onnx_channel_last(), axis));
        }
    if (in_n.size() > 3) throw AssertionError(fmt::format("Pad {}: {} axes of n padded", get_name(), in_n.size()));
    // Outermost first: an axis outside another has fewer samples outside it.
    std::stable_sort(in_n.begin(), in_n.end(),
                     [](const auto& x, const auto& y) { return x.second.outer < y.second.outer; });
    if (!in_n.empty()) {
        n = in_n[0].first;
        n_parts = in_n[0].second;
    }
    std::optional<NRun> second;
    std::pair<std::int64_t, std::int64_t> second_pads{0, 0};
    if (in_n.size() >= 2) {
        second = in_n[1].second;
        second_pads = in_n[1].first;
        n_parts->inner = second->inner;
    }
    std::optional<NRun> third;
    std::pair<std::int64_t, std::int64_t> third_pads{0, 0};
    if (in_n.size() == 3) {
        third = in_n[2].second;
        third_pads = in_n[2].first;
        n_parts->inner = third->inner;
    }
    if (ch != all.end() && (ch->second.first != 0 || ch->second.second != 0)) {
        values.push_back(ch->second.first);
        values.push_back(ch->second.second);
        texts = _render_shape_nd({"pads"}, {values}, 6);
    } else {
        texts = _render_shape_4d({"pads"}, {values});
    }
    const char* mirror = mode() == "reflect" ? "AI_PAD_REFLECT" : mode() == "edge" ? "AI_PAD_EDGE" : "AI_PAD_SYMMETRIC";
    const auto r = is_mirror() ? _render_scalar({"mode"}, {mirror})
                               : _render_scalar({"value", "int_value"}, {c_text::c_float32_literal(value), std::to_string(pad_code())});
    texts.insert(texts.end(), r.begin(), r.end());
    if (n.first != 0) texts.push_back(fmt::format(".n_before = {}", n.first));
    if (n_parts && n_parts->outer != 1) texts.push_back(fmt::format(".n_outer = {}", n_parts->outer));
    if (n_parts && n_parts->inner != 1) texts.push_back(fmt::format(".n_inner = {}", n_parts->inner));
    const std::string who = "Pad " + get_name();
    if (second) {
        const std::int64_t mid = in_n[0].second.inner / (second->size * second->inner);
        if (mid != 1) texts.push_back(n_field_u16(who, "n_mid", mid));
        texts.push_back(n_field_u16(who, "n_second", second->size));
        if (second_pads.first) texts.push_back(n_field_u16(who, "n_second_before", second_pads.first));
        if (second_pads.second) texts.push_back(n_field_u16(who, "n_second_after", second_pads.second));
    }
    if (third) {
        const std::int64_t mid2 = second->inner / (third->size * third->inner);
        if (mid2 != 1) texts.push_back(n_field_u16(who, "n_mid2", mid2));
        texts.push_back(n_field_u16(who, "n_third", third->size));
        if (third_pads.first) texts.push_back(n_field_u16(who, "n_third_before", third_pads.first));
        if (third_pads.second) texts.push_back(n_field_u16(who, "n_third_after", third_pads.second));
    }
    return {texts, {}};
}

int Pad::get_tflite_params_count(const std::string& layer_type, int) {
    if (layer_type == "PAD" || layer_type == "MIRROR_PAD") return 1;  // the paddings
    if (layer_type == "PADV2") return 2;                                // the paddings and the value
    throw AssertionError("Unexpected raw layer type: " + layer_type);
}

const LayerClassInfo Pad::class_record{
    .name = "Pad",
    .layer_type = AILayerType::PAD,
    .operators = {{"ZeroPadding1D", "ZeroPadding2D"}, {"Pad"}, {"PAD", "PADV2", "MIRROR_PAD"}},
    .construct = &construct_layer<Pad>,
    .import_keras_layer = &Pad::import_keras_layer,
    .import_onnx_layer = &Pad::import_onnx_layer,
    .import_tflite_layer = &Pad::import_tflite_layer,
    .get_tflite_params_count = &Pad::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("padding operator");
            if (op_desc.name() == "MIRROR_PAD") {
                op_desc.set_description("Pads the input with a mirror image of its edges (reflect or symmetric)");
                op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
                op_desc.add_notes("only over the axes H, W and CH");
                return;
            }
            if (op_desc.toolbox() == DLFramework::ONNX) {
                op_desc.set_description("Pads the input with a constant value, its mirror image or its edge values");
                op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
                op_desc.add_notes("modes constant, reflect and edge, over the axes H, W and CH; constant pads only; negative pads cut the input first");
                return;
            }
            op_desc.set_description("Pads the input with a constant value");
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
            op_desc.add_notes("only the constant mode over the spatial axes (H and W) is supported");
        },
    .get_keras_short_name = [](const OperatorDescriptor& op_desc) { return "layers." + op_desc.name(); },
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
