#include "irs/objects/layers/gemm/gemm.hpp"
#include "irs/objects/layers/gemm/gemm_import.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "utilities/nd_array.hpp"
#include "irs/objects/layers/rounding.hpp"

namespace corvane {

namespace {

AILayerDescription as_gemm(AILayerDescription d) {
    d.layer_type = AILayerType::GEMM;
    return d;
}

std::int64_t product(const ShapeValues& v, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    std::int64_t p = 1;
    for (std::size_t i = from; i < std::min(to, v.size()); ++i) p *= v[i];
    return p;
}

void swap_last_two(ShapeValues& v) {
    if (v.size() >= 2) std::swap(v[v.size() - 1], v[v.size() - 2]);
}

// A signed 16-bit quantised format of one scale and zero point 0: TFLite's 16x16 operands.
bool symmetric_int16(const AIFormatPtr& f) {
    if (!f || !f->is_quantized_integer(16) || !f->is_signed() || f->get_scale(std::vector<double>{}).size() != 1)
        return false;
    const auto zeros = f->get_zero(std::vector<AIZeroPoint>{});
    return std::all_of(zeros.begin(), zeros.end(), [](const AIZeroPoint& z) { return z.value() == 0.0; });
}

// A signed 8-bit quantised format of one scale and one zero point: TFLite's int8 operands.
bool per_tensor_int8(const AIFormatPtr& f) {
    return f && f->is_quantized_integer(8) && f->is_signed() && f->get_scale(std::vector<double>{}).size() == 1 &&
           f->get_zero(std::vector<AIZeroPoint>{}).size() <= 1;
}

}  // namespace

Gemm::Gemm(AILayerDescription description)
    : AILayer(as_gemm(std::move(description)),
              {"alpha", "beta", "transa", "transb", "transout", "keep_num_dims"},
              std::vector<std::string>{"coefficients", "intercepts", "post_transform", "einsum_product", "einsum_source", "kernel_transa", "kernel_transb",
                                       rounding::kAttribute, rounding::kInt16Sums32}) {}

std::vector<std::string> Gemm::_get_param_names() const {
    const std::size_t n = get_params().size();
    if (n == 2) {
        if (is_attribute("use_bias") && get_attribute("use_bias").truthy()) return {"weights", "bias"};
        throw AssertionError("use_bias attribute should be True if there are two params");
    }
    if (n == 1) return {"weights"};
    return {};
}

bool Gemm::runs_integer_product() const {
    // TFLite's integer BATCH_MATMUL of two activations sums the codes exactly and requantises them
    // in fixed point; the float product rounds a step off near ties.
    const auto& t = get_original_layer_type();
    if (!t || *t != "BATCH_MATMUL" || !get_params().empty() || get_attribute("alpha").as_double() != 1.0) return false;
    if (!has_format("in_0") || !has_format("in_1") || !has_format("out_0")) return false;
    const AIFormatPtr a = get_format("in_0"), b = get_format("in_1"), y = get_format("out_0");
    return (symmetric_int16(a) && symmetric_int16(b) && symmetric_int16(y)) ||
           (per_tensor_int8(a) && per_tensor_int8(b) && per_tensor_int8(y));
}

bool Gemm::is_matmul_family() const {
    const auto& t = get_original_layer_type();
    return t && (*t == "MatMul" || *t == "BATCH_MATMUL");
}

std::optional<ValueMap> Gemm::_get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) {
    const AIShape& a = *in_shapes.at(0);
    const std::int64_t s = out_shapes.at(0)->get_sample_size();
    // The contracted size: B's inner axis when B is an input, the weights' input channels
    // once B is absorbed, otherwise A's channels.
    std::int64_t k = 0;
    if (in_shapes.size() > 1 && in_shapes[1] && in_shapes[1]->size() >= 2) {
        const ShapeValues& b = in_shapes[1]->get_values();
        k = get_attribute("transb").truthy() ? b[b.size() - 1] : b[b.size() - 2];
    } else if (get_weight_shapes(Implementation::DL).contains("weights") && get_weight_shapes(Implementation::DL).at("weights")) {
        k = get_weight_shapes(Implementation::DL).at("weights")->get_value(AIShapeMap::CH_IN);
    } else {
        k = a.get_value(AIShapeMap::CH, a.get_value(AIShapeMap::BATCH, 1));
    }
    return _to_complexity(k * s + s);
}

AILayer::ComputedShapes Gemm::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                             const std::optional<ValueArrays>& input_values) {
    ComputedShapes none;
    ai_assert(input_shapes.size() >= 2 && input_shapes[0] && input_shapes[1],
              fmt::format("Gemm layer {} needs the shapes of its two operands", get_name()));
    const AIShape& a_shape = *input_shapes[0];
    const AIShape& b_shape = *input_shapes[1];
    ShapeValues a = a_shape.get_values();
    ShapeValues b = b_shape.get_values();
    // A scalar data operand of a fully connected product is one value, which TFLite Micro runs as
    // one row of one: the one-axis case below.
    if (a.empty() && get_original_layer_type() == std::optional<std::string>("FULLY_CONNECTED")) a = {1};
    ai_assert(!a.empty(), fmt::format("Gemm layer {}: the first operand has no axis", get_name()));
    const bool keep = get_attribute("keep_num_dims").truthy();
    // One-axis operands of a product that keeps its rank (ONNX MatMul): A (K) is the row (1, K),
    // B (K) the column (K, 1), and the output loses that axis. The shapes seen first (the
    // model's own) decide; later passes may give such an operand a batch axis of one.
    if (!vector_operands_) vector_operands_ = std::pair<bool, bool>{keep && a.size() == 1, keep && b.size() == 1};
    const auto [a_vector, b_vector] = *vector_operands_;
    if (a_vector) a = {1, a.back()};
    if (b_vector) b = {b.back(), 1};
    if (b.size() < 2)
        throw NotImplementedError(fmt::format("Gemm layer {}: a second operand of one axis {}", get_name(), b_shape.str()));
    if (get_attribute("transa").truthy() && !a_vector) swap_last_two(a);
    if (get_attribute("transb").truthy() && !b_vector) swap_last_two(b);
    ShapeMap out_map = a_shape.size() >= b_shape.size() ? a_shape.get_shape_map() : b_shape.get_shape_map();
    const bool fully_connected = get_original_layer_type() == std::optional<std::string>("FULLY_CONNECTED");
    // A single row of K values behind axes of one is read as one row, unless the product keeps
    // its axes: TFLite then gives the input's axes with the last one the units ((1, 1, 1, K) to
    // (1, 1, 1, N)), as for any other input. Without them, an input of one axis (K) is one row
    // too: (1, N).
    const bool mismatch = a.back() != b[b.size() - 2] ||
                          (fully_connected && !keep && (a.size() == 1 || (a.size() > 3 && product(a) == a.back())));
    if (mismatch) {
        // A fully connected product flattens its data operand implicitly, batch included, into
        // rows of the weights' input size: numel / K rows (TFLite's rule), not the batch alone.
        // Keeping its axes it needs its last axis of K (TFLite refuses other inputs).
        const std::int64_t k = b[b.size() - 2];
        if (!(fully_connected && k > 0 && product(a) % k == 0 && (!keep || product(a) == k))) return none;
        a = {product(a) / k, k};
        // A data operand of one axis has no second label to give the rows: they are the batch.
        out_map = a_shape.size() > 1 ? ShapeMap{a_shape.get_shape_map().front(), a_shape.get_shape_map().back()}
                                     : ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH};
    }
    if (keep) {
        if (a.size() > 1) {
            // The leading (stack) axes of both operands broadcast against each other, aligned
            // from the matrix axes.
            const std::size_t rank = std::max(a.size(), b.size());
            ShapeValues lead(rank - 2, 1);
            bool from_a = true;
            for (std::size_t i = 0; i + 2 < rank; ++i) {
                const std::size_t from_end = rank - i;
                const std::int64_t a_dim = a.size() >= from_end ? a[a.size() - from_end] : 1;
                const std::int64_t b_dim = b.size() >= from_end ? b[b.size() - from_end] : 1;
                if (a_dim != b_dim && a_dim != 1 && b_dim != 1) return none;
                lead[i] = std::max(a_dim, b_dim);
                from_a = from_a && lead[i] == a_dim;
            }
            while (a.size() < rank) a.insert(a.begin(), 1);
            std::copy(lead.begin(), lead.end(), a.begin());
            // The output's axes are those of the operand its stack comes from.
            if (!from_a && b_shape.size() >= a_shape.size()) out_map = b_shape.get_shape_map();
        } else {
            out_map = a_shape.get_shape_map();
        }
    }
    ShapeValues out(a.begin(), a.end() - 1);
    out.push_back(b.back());
    if (b_vector) out.erase(out.end() - 1);
    if (a_vector) out.erase(out.end() - (b_vector ? 1 : 2));
    if (!keep && a.size() > 2) {
        out = {product(out, 0, out.size() - 1), out.back()};
        out_map = {AIShapeMap::BATCH, AIShapeMap::CH};
    }
    if ((a_vector || b_vector) && out_map.size() != out.size()) {
        out_map = out.empty() ? ShapeMap{} : AIShape::build_shape_map(out.size(), false, true);
    }
    if (input_values && !input_values->empty() && (*input_values)[0] &&
        (input_values->size() < 2 || !(*input_values)[1]) &&
        std::find(out_map.begin(), out_map.end(), AIShapeMap::BATCH) != out_map.end() && !b_shape.has_axis(AIShapeMap::BATCH)) {
        // A constant A gives the output no batch: the run-time B's axes label it when they are
        // as many (W (3, 4) @ x (4, 5): x's (H, CH) for the (3, 5) output).
        if (b_shape.size() != out.size()) return none;
        out_map = b_shape.get_shape_map();
    }
    if (out_map.size() != out.size())
        throw NotImplementedError(fmt::format("Gemm layer {}: output of {} values on {} axes", get_name(), out.size(),
                                              out_map.size()));
    // The addend broadcasts one way, over the output: aligned from the last axis, each of its
    // sizes the output's or 1.
    if (input_shapes.size() > 2 && input_shapes[2] && get_original_layer_type() == std::optional<std::string>("Gemm")) {
        const ShapeValues& c = input_shapes[2]->get_values();
        bool fits = true;
        for (std::size_t i = 0; i < c.size(); ++i) {
            const std::int64_t o = i < out.size() ? out[out.size() - 1 - i] : 1;
            const std::int64_t ci = c[c.size() - 1 - i];
            fits = fits && (ci == 1 || ci == o);
        }
        if (!fits)
            throw InvalidModelError(fmt::format("Gemm layer {}: its addend C {} does not broadcast to the output {}",
                                                get_name(), input_shapes[2]->str(), AIShape(out, out_map).str()));
    }
    none.output_shapes = {std::make_shared<AIShape>(out, out_map)};
    return none;
}

bool Gemm::input_can_be_removed(const std::vector<int>& input_index) const {
    if (input_index != std::vector<int>{0}) return false;
    const auto& values = get_input_values();
    if (!values || values->empty() || !(*values)[0]) return false;
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    if (ins.empty() || !ins[0]) return false;
    const ShapeValues& v = ins[0]->get_values();
    if (v.size() < 2 || v[v.size() - 1] != 1 || v[v.size() - 2] != 1) return false;
    const NdArray& c = *(*values)[0];
    if (c.size() != ins[0]->get_size() && c.size() != 1) return false;
    for (std::int64_t i = 0; i < c.size(); ++i)
        if (c.get(i) != 1.0) return false;
    return true;
}

bool Gemm::to_sssa(ValueMap* created_conversions, AILayerFactory* vovenex_class, AILayerFactory* nuboveth) {
    const ParamList& params = get_params();
    const AIFormatPtr w = has_format("weights") ? get_format("weights") : nullptr;
    const bool asymmetric = w && !has_format("c_weights") && w->is_unsigned() && w->is_quantized_integer(8) &&
                            w->get_scale(std::vector<double>{}).size() == 1 && !params.empty() &&
                            params[0]->contains("values") && params[0]->at("values").is_array() &&
                            params[0]->at("values").as_array() &&
                            params[0]->at("values").as_array()->dtype() == DType::UInt8;
    if (!asymmetric) return _to_sssa_conv_dense(created_conversions, vovenex_class, nuboveth);
    // Everything is read before the first write.
    const NdArray& codes = *params[0]->at("values").as_array();
    NdArray shifted(DType::Int8, codes.shape());
    for (std::int64_t i = 0; i < codes.size(); ++i) shifted.set_int(i, codes.get_int(i) - 128);
    const AIFormatPtr signed_w = std::make_shared<AIFormat>(w->to_signed());
    std::vector<std::pair<std::string, AIFormatPtr>> ports;
    for (const char* port : {"in_0", "out_0"})
        if (has_format(port) && get_format(port) && get_format(port)->is_unsigned() &&
            get_format(port)->is_quantized_integer(AIBitSizes::any()))
            ports.emplace_back(port, std::make_shared<AIFormat>(get_format(port)->to_signed()));
    params[0]->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(shifted))));
    set_format("weights", signed_w);
    for (const auto& [port, f] : ports) set_format(port, f);
    return true;
}

bool Gemm::to_be_removed(AIGraph* graph) const {
    if (get_original_layer_type() == std::optional<std::string>("LinearRegressor")) return false;
    AIGraph* g = _graph() ? _graph() : graph;
    if (!g || !g->contains(this) || g->get_predecessor_layers_with_ports(this).size() != 1) return false;
    // Removing the layer keeps only its first input: right only when nothing else enters the
    // product.
    if (!get_params().empty()) return false;
    if (get_attribute("alpha").as_double() != 1.0 || get_attribute("transb").truthy()) return false;
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    return ins.size() < 3;
}

bool Gemm::_optimize_add_batch_one() {
    auto needs = [](const AIShapePtr& s) {
        return !s->has_axis(AIShapeMap::BATCH) || s->get_value(AIShapeMap::BATCH) != 1;
    };
    const ShapeList ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    bool any = false;
    for (const auto& s : ins) any = (s && needs(s)) || any;
    for (const auto& s : outs) any = (s && needs(s)) || any;
    if (!any) return false;
    const bool channel_last = !(_graph() && _graph()->get_channel_first());
    ShapeList new_ins;
    for (std::size_t i = 0; i < ins.size(); ++i) {
        AIShapePtr c = ins[i];
        if (!c) {
            new_ins.push_back(c);
            continue;
        }
        if (i == 2 && !c->has_axis(AIShapeMap::BATCH) && c->size() == 2 && c->get_value(AIShapeMap::H, -1) == 1)
            c = std::make_shared<AIShape>(ShapeValues{1, c->get_value(AIShapeMap::CH)},
                                          AIShape::build_shape_map(true, false, 2));
        // A constant operand whose first axis is labelled batch but holds more than one row:
        // setting it to 1 would drop rows, so a batch axis of one goes in front instead.
        if (i > 0 && c->has_axis(AIShapeMap::BATCH) && c->get_value(AIShapeMap::BATCH) > 1) {
            ShapeValues v = c->get_values();
            v.insert(v.begin(), 1);
            new_ins.push_back(std::make_shared<AIShape>(v, AIShape::build_shape_map(v.size(), true, channel_last)));
            continue;
        }
        new_ins.push_back(needs(c) ? std::make_shared<AIShape>(c->add_batch_one(channel_last)) : c);
    }
    ShapeList new_outs;
    for (const auto& s : outs)
        new_outs.push_back(s && needs(s) ? std::make_shared<AIShape>(s->add_batch_one(channel_last)) : s);
    set_shapes(new_ins, Direction::INPUT, Implementation::DL);
    set_shapes(new_outs, Direction::OUTPUT, Implementation::DL);
    return true;
}

void Gemm::check_c_implementation(const OptimizationObjective*, Context*) {
    // The check adapts the layer to the kernel once; a second run would find the flags of a
    // channel-first graph already cleared and refuse a layer that is fine.
    if (c_checked_) return;
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    ai_assert(!ins.empty() && ins[0], fmt::format("Gemm {} has no input shape", get_name()));
    AIShapePtr a = ins[0];
    AIShapePtr b;
    if (ins.size() > 1 && ins[1]) b = ins[1];
    else {
        // B absorbed into the weights: its shape is the weights shape.
        const WeightShapes& w = get_weight_shapes(Implementation::DL);
        ai_assert(w.contains("weights") && w.at("weights"),
                  fmt::format("Gemm {} has neither a second operand nor weights", get_name()));
        b = w.at("weights");
    }
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    ai_assert(!outs.empty() && outs[0], fmt::format("Gemm {} has no output shape", get_name()));
    AIGraph* graph = _graph();
    const bool three = graph && graph->contains(this) && graph->get_predecessor_layers(this).size() == 3;
    if (three) ai_assert(ins.size() > 2 && ins[2], fmt::format("Gemm {} has no shape for its third operand", get_name()));
    const bool channel_first = graph && graph->get_channel_first();
    if (channel_first && three) {
        // The layout rewrite adds C along the output's last axis only; a C of one value per row, or
        // of the whole output, stays in the model's order: named here, not a failed check below.
        const std::int64_t c_size = ins[2]->get_size(), columns = outs[0]->get_values().back();
        if (c_size != 1 && c_size != columns && c_size != outs[0]->get_value(AIShapeMap::CH, -1))
            throw NotImplementedError(fmt::format(
                "Gemm {} in a channel-first graph: its C {} is neither one value nor one per column of the output {}; "
                "the code adds C as a bias along the output's last axis",
                get_name(), ins[2]->str(), outs[0]->str()));
    }
    if (channel_first) {
        if (!get_attribute("transa").truthy())
            throw AssertionError(fmt::format("Gemm {} in channel first model with A not transposed", str()));
        if (!get_attribute("transb").truthy())
            throw AssertionError(fmt::format("Gemm {} in channel first model with B not transposed", str()));
        if (!get_attribute("transout").truthy())
            throw AssertionError(fmt::format("Gemm {} in channel first model with out not transpose", str()));
    }

    set_all_float();
    if (is_matmul_family() && runs_integer_product()) {
        // The codes stay integers; the zero addend the layout rewrite put on input 2 stays float.
        set_format("c_in_0", get_format("in_0"));
        set_format("c_in_1", get_format("in_1"));
        set_format("c_out_0", get_format("out_0"));
    }
    auto relabel = [](const AIShapePtr& s) {
        return std::make_shared<AIShape>(s->get_values(),
                                         AIShape::build_shape_map(s->has_axis(AIShapeMap::BATCH), true, s->size()));
    };
    // In a channel-first graph the transposes in front lay each operand out in the model's order
    // as its own labels read it (channel last): a channel-first operand beside a channel-last one
    // is read by its labels, not by its values in order (those read a (BATCH, CH: 8, H: 4) as 8
    // rows where its bytes hold 4).
    if (!channel_first && a->is_channel_last() && !b->is_channel_last()) b = relabel(b);
    else if (!channel_first && b->is_channel_last() && !a->is_channel_last()) a = relabel(a);
    ShapeList c_ins{std::make_shared<AIShape>(a->to_c_channel_last()), std::make_shared<AIShape>(b->to_c_channel_last())};
    if (three) c_ins.push_back(std::make_shared<AIShape>(ins[2]->to_c_channel_last()));
    AIShapePtr c_out = std::make_shared<AIShape>(outs[0]->to_c_channel_last());
    if (is_matmul_family()) {
        // The kernel reads each tensor as a stack of matrices on (W, CH), the stack on H and the
        // axes beyond: every operand and the output are relabelled so, values in order.
        auto as_stack = [&](const AIShapePtr& s) {
            static const ShapeMap maps[] = {{AIShapeMap::W, AIShapeMap::CH},
                                            {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH},
                                            {AIShapeMap::D, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}};
            const std::size_t n = s->size();
            // A batch axis of one left the shape (a (1, K) operand): one row.
            if (n < 2) {
                ShapeValues v = s->get_values();
                v.insert(v.begin(), 2 - n, 1);
                return std::make_shared<AIShape>(v, maps[0]);
            }
            if (n > 4) {
                // The kernel counts every axis outside h into its outer stack axis: the axes beyond
                // the last three are one there (the caller checked that they broadcast whole).
                const ShapeValues& v = s->get_values();
                std::int64_t outer = 1;
                for (std::size_t k = 0; k + 3 < n; ++k) outer *= v[k];
                return std::make_shared<AIShape>(ShapeValues{outer, v[n - 3], v[n - 2], v[n - 1]}, maps[2]);
            }
            return std::make_shared<AIShape>(s->get_values(), maps[n - 2]);
        };
        // Folding the stack axes beyond h into one is exact only when each operand holds all of
        // them as the output does, or none (ones): the kernel broadcasts that outer axis whole.
        auto outer_axes = [](const AIShape& t, std::size_t width) {
            ShapeValues v(width, 1);
            const ShapeValues& own = t.get_values();
            for (std::size_t k = 0; k + 3 < own.size() && k < width; ++k)
                v[width - (own.size() - 3) + k] = own[k];
            return v;
        };
        // A one-axis operand is a row (A) or a column (B); the output has that axis of one.
        const auto [a_vector, b_vector] = vector_operands_.value_or(std::pair<bool, bool>{false, false});
        auto with = [](const AIShapePtr& s, std::size_t from_end) {
            ShapeValues v = s->get_values();
            v.insert(v.end() - static_cast<std::ptrdiff_t>(std::min(from_end, v.size())), 1);
            return std::make_shared<AIShape>(v, AIShape::build_shape_map(v.size(), false, true));
        };
        if (a_vector && c_ins[0]->size() == 1) c_ins[0] = with(c_ins[0], 1);
        if (b_vector && c_ins[1]->size() == 1) c_ins[1] = with(c_ins[1], 0);
        if (b_vector) c_out = with(c_out, 0);
        if (a_vector) c_out = with(c_out, 1);
        const std::size_t widest = std::max({c_ins[0]->size(), c_ins[1]->size(), c_out->size()});
        if (widest > 4) {
            const ShapeValues whole = outer_axes(*c_out, widest - 3);
            for (const AIShapePtr& t : {c_ins[0], c_ins[1]}) {
                const ShapeValues mine = outer_axes(*t, widest - 3);
                if (mine != whole && std::any_of(mine.begin(), mine.end(), [](std::int64_t v) { return v != 1; }))
                    throw NotImplementedError(fmt::format(
                        "Gemm {}: a matrix product over a tensor of {} axes whose operand {} broadcasts along some of "
                        "the axes before the last three of {}, not all; the kernel broadcasts them as one",
                        get_name(), widest, t->str(), c_out->str()));
            }
        }
        c_ins[0] = as_stack(c_ins[0]);
        c_ins[1] = as_stack(c_ins[1]);
        c_out = as_stack(c_out);
    }
    set_shapes(c_ins, Direction::INPUT, Implementation::C);
    set_shapes({c_out}, Direction::OUTPUT, Implementation::C);
    if (channel_first) {
        set_attribute("transa", get_attribute("kernel_transa", Value(0)).truthy() ? 1 : 0);
        set_attribute("transb", get_attribute("kernel_transb", Value(0)).truthy() ? 1 : 0);
        set_attribute("transout", 0);
    }
    c_checked_ = true;
}

std::vector<std::string> Gemm::get_c_functions() const {
    const AIFormat& out = *get_format("c_out_0");
    const AIFormatType t = out.get_format_type();
    const bool supported =
        (t == AIFormatType::FLOAT || t == AIFormatType::SIGNED || t == AIFormatType::UNSIGNED) && !out.is_minus_plus_one();
    if (!supported) throw AssertionError("Unsupported operands type: " + to_string(t));
    if (is_matmul_family() && out.is_quantized_integer(16) && has_format("c_in_0") &&
        get_format("c_in_0")->is_quantized_integer(16))
        return {"matmul", "forward_matmul_is16os16", "matmul", "{}"};
    if (is_matmul_family() && out.is_quantized_integer(8) && has_format("c_in_0") &&
        get_format("c_in_0")->is_quantized_integer(8))
        return {"matmul", "forward_matmul_is8os8", "matmul", "{}"};
    if (is_matmul_family()) return {"matmul", "forward_matmul", "matmul", "{}"};
    return {"gemm", "forward_gemm", "gemm", "{}"};
}

std::pair<std::vector<std::string>, std::vector<CConf>> Gemm::render_layer_params(const CConf&) {
    std::vector<std::string> values;
    for (const char* name : {"alpha", "beta", "transa", "transb"}) values.push_back(get_attribute(name).repr());
    return {_render_scalar({"alpha", "beta", "tA", "tB"}, values), {}};
}

const LayerClassInfo Gemm::class_record{
    .name = "Gemm",
    .layer_type = AILayerType::GEMM,
    .operators = {.onnx = {"Gemm", "MatMul", "LinearRegressor", "QGemm"}, .tflite = {"FULLY_CONNECTED", "BATCH_MATMUL"}},
    .construct = &construct_layer<Gemm>,
    .import_onnx_layer = &import_onnx_gemm,
    .import_tflite_layer =
        [](const TfliteImportCall& call) {
            return import_tflite_gemm(call.model, call.raw_layer, call.tflite_helper, call.out_fmts);
        },
    .get_tflite_params_count = &gemm_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators =
        [] {
            // Matrix products inside Keras lambda layers: the lambda parsing is not built yet.
            const LambdaOperatorParser parse = [](const Value&) -> Value {
                throw NotImplementedError("matrix product of a Keras lambda layer");
            };
            LambdaOperators ops;
            ops.insert_or_assign("BatchMatMul", parse);
            ops.insert_or_assign("MatMul", parse);
            return ops;
        },
    .get_description = &Gemm::get_description,
    .rewrites =
        {
            {RewriteKind::OPT_ADD_IMPLICIT_RESHAPE, &Gemm::can_add_implicit_reshape, &Gemm::add_implicit_reshape},
            {RewriteKind::OPT_CONVERT_GEMM_DENSE, &Gemm::can_convert_gemm_dense, &Gemm::convert_gemm_dense},
            {RewriteKind::TELIPAN, &Gemm::can_add_weights_to_gemm, &Gemm::add_weights_to_gemm},
            {RewriteKind::BEGEMUTH, &Gemm::can_add_transpose_bmm, &Gemm::add_transpose_bmm},
            {RewriteKind::OPT_MAKE_C_COMPLIANT, &Gemm::can_make_c_compliant, &Gemm::make_c_compliant},
            {RewriteKind::TATEVAR, &Gemm::can_transpose_matmul, &Gemm::transpose_matmul},
            {RewriteKind::OPT_CONVERT_LINEAR_REGRESSOR, &Gemm::can_convert_linear_regressor,
             &Gemm::convert_linear_regressor},
            {RewriteKind::FUFOPEX_MATMUL, &Gemm::can_remove_transposes_matmul, &Gemm::remove_transposes_matmul},
            {RewriteKind::GAMEKOTH, &Gemm::can_transpose_indices_gemm, &Gemm::transpose_indices_gemm},
        },
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
