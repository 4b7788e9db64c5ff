// Formats of the element-wise layer: the model view, quantisation taken from constant inputs
// of the quantised ONNX operators, and the formats and shapes its C kernels work on.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

bool is_qlinear(const std::optional<std::string>& original) {
    return original && (*original == "QLinearAdd" || *original == "QLinearMul");
}

std::string formats_text(const std::vector<AIFormatPtr>& formats) {
    std::string out = "[";
    for (std::size_t i = 0; i < formats.size(); ++i) out += (i ? ", " : "") + formats[i]->str();
    return out + "]";
}

}  // namespace

bool Eltwise::reads_run_time_quantisation() const {
    if (!is_qlinear(get_original_layer_type())) return false;
    const AIGraph* g = _graph();
    if (g == nullptr || !g->contains(this)) return false;
    std::size_t inputs = 0;
    bool computed_parameter = false;
    for (const auto& producer : g->get_predecessor_layers(this))
        for (const auto& [out_i, in_j] : g->get_edge_order(producer.get(), this)) {
            ++inputs;
            if (in_j != 0 && in_j != 3 && !producer->is_placeholder()) computed_parameter = true;
        }
    // Once the constant parameters are absorbed and removed only the two operands are left.
    return inputs == 8 && computed_parameter;
}

namespace {

// The formats of a QLinear layer whose parameters arrive at run time: the operands and the
// output are plain codes of one 8-bit type, the scales float32, the zero points of the codes' type.
AIFormatMap qlinear_run_time_formats(const Eltwise& layer, const AIGraph& graph, AIFormatMap formats) {
    std::vector<AIFormatPtr> in(8);
    for (const auto& producer : graph.get_predecessor_layers(&layer))
        for (const auto& [out_i, in_j] : graph.get_edge_order(producer.get(), &layer))
            if (in_j >= 0 && in_j < 8) in[static_cast<std::size_t>(in_j)] = producer->get_format(fmt::format("out_{}", out_i));
    // A parameter of the wrong type is the model's fault: the error names the file.
    const Context* context = layer._context();
    const std::string file = context != nullptr && !context->input_files.empty() ? context->input_files.front() + ": " : "";
    const std::string what = fmt::format("{}{} node {}", file, *layer.get_original_layer_type(), layer.get_name());
    static const char* const kRoles[8] = {"a", "a_scale", "a_zero_point", "b", "b_scale", "b_zero_point", "y_scale",
                                          "y_zero_point"};
    for (std::size_t i = 0; i < in.size(); ++i)
        if (!in[i]) throw AssertionError(fmt::format("{}: input {} ({}) has no format", what, i, kRoles[i]));
    const AIFormatPtr& codes = in[0];
    const bool eight_bit_codes = codes->is_non_quantized_integer() && codes->get_bit_size() == 8;
    for (std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7}})
        if (!eight_bit_codes || !in[i]->is_non_quantized_integer() || in[i]->get_bit_size() != 8 ||
            in[i]->is_signed() != codes->is_signed())
            throw InvalidModelError(fmt::format("{}: {} is {}; the operands and zero points must all be int8 or all "
                                                "uint8", what, kRoles[i], in[i]->str()));
    for (std::size_t i : {std::size_t{1}, std::size_t{4}, std::size_t{6}})
        if (!in[i]->is_float() || in[i]->get_bit_size() != 32)
            throw InvalidModelError(fmt::format("{}: {} is {}; a scale must be float32", what, kRoles[i], in[i]->str()));
    for (std::size_t i = 0; i < in.size(); ++i) formats.insert_or_assign(fmt::format("in_{}", i), in[i]);
    formats.insert_or_assign("out_0", codes);
    return formats;
}

}  // namespace

AIFormatMap Eltwise::compute_formats(AIGraph& graph, bool skip_out_formats) {
    if (!is_qlinear(get_original_layer_type())) return AILayer::compute_formats(graph);
    if (reads_run_time_quantisation()) return qlinear_run_time_formats(*this, graph, get_formats());
    AIFormatMap formats = get_formats();
    std::vector<AIFormatPtr> input_formats;
    for (const auto& producer : graph.get_predecessor_layers(this)) {
        for (const auto& [out_i, in_j] : graph.get_edge_order(producer.get(), this)) {
            const std::string key = fmt::format("in_{}", in_j);
            AIFormatPtr fmt;
            if (formats.contains(key) && formats.at(key)) {
                fmt = formats.at(key);
                if (producer->is_placeholder()) producer->set_format(fmt::format("out_{}", out_i), fmt);
            } else {
                fmt = producer->get_format(fmt::format("out_{}", out_i));
            }
            input_formats.push_back(fmt);
            formats.insert_or_assign(key, fmt);
        }
    }
    bool missing_outputs = false;
    for (int k = 0; k < get_output_tensors_number(); ++k)
        if (!formats.contains(fmt::format("out_{}", k))) {
            missing_outputs = true;
            break;
        }
    if (missing_outputs && !skip_out_formats) {
        if (input_formats.empty())
            throw AssertionError(fmt::format("{}: no input format to derive the output format from", get_name()));
        for (std::size_t i = 1; i < input_formats.size(); ++i)
            if (!(*input_formats[i] == *input_formats[0]))
                throw AssertionError(fmt::format("Different input formats: {}", formats_text(input_formats)));
        for (int k = 0; k < get_output_tensors_number(); ++k)
            formats.insert_or_assign(fmt::format("out_{}", k), input_formats[0]);
    }
    return formats;
}

void Eltwise::absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>& input_values) {
    if (!is_qlinear(get_original_layer_type())) return;
    // Parameters read at run time stay inputs; the constant ones among them too.
    if (reads_run_time_quantisation()) return;
    const ValueArrays values = input_values.value_or(ValueArrays{});
    auto value = [&](std::size_t i) -> const NdArray& {
        if (i >= values.size())
            throw IndexError(fmt::format("{}: {} has no input value {}", get_name(), *get_original_layer_type(), i));
        if (!values[i])
            throw ValueError(fmt::format("{}: input {} of {} is not constant", get_name(), i,
                                         *get_original_layer_type()));
        return *values[i];
    };
    auto build = [&](std::size_t zp_index, std::size_t scale_index) {
        const NdArray& zp = value(zp_index);
        const NdArray& sc = value(scale_index);
        std::vector<AIZeroPoint> zeros;
        for (auto z : zp.to_int64s()) zeros.emplace_back(z);
        return std::make_shared<AIFormat>(
            AIFormat::build_from_numpy(zp.dtype(), sc.to_doubles(), std::move(zeros), AIQuantizerType::UNIFORM));
    };
    // All three are built before the first is set, so that a failure changes nothing.
    AIFormatPtr in0 = build(2, 1);
    AIFormatPtr in3 = build(5, 4);
    AIFormatPtr out = build(7, 6);
    set_format("in_0", in0);
    set_format("in_3", in3);
    set_format("out_0", out);
}

void Eltwise::check_c_implementation(const OptimizationObjective*, Context* context) {
    const AIFormatPtr out_fmt = get_format("out_0");
    const ShapeList in_shapes = get_shapes(Direction::INPUT);
    const bool run_time_quantisation = reads_run_time_quantisation();
    if (run_time_quantisation && operation_name() != "add" && operation_name() != "mul")
        throw AssertionError(fmt::format("{}: run-time quantisation of operation {}", get_name(), operation_name()));
    // The run-time kernel reads one scale and one zero point per tensor.
    if (run_time_quantisation)
        for (std::size_t i : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{5}, std::size_t{6}, std::size_t{7}})
            if (i < in_shapes.size() && in_shapes[i] && in_shapes[i]->get_size() != 1)
                throw NotImplementedError(fmt::format("{} node {}: input {} holds {} values; a scale or zero point read "
                                                      "at run time must be a single value",
                                                      *get_original_layer_type(), get_name(), i, in_shapes[i]->get_size()));
    std::vector<AIFormatPtr> in_fmts;
    bool any_float_input = false;
    for (std::size_t i = 0; i < in_shapes.size(); ++i) {
        in_fmts.push_back(get_format(fmt::format("in_{}", i)));
        any_float_input = any_float_input || in_fmts.back()->get_format_type() == AIFormatType::FLOAT;
    }
    const std::string signature = get_formats_signature(false);
    const std::string stem = _operation();
    const bool int_op = kIntegerOps.contains(stem);
    const AIFormatPtr& f32 = AIFormat::get_default_float32();

    auto all_non_quantized_32 = [&] {
        for (const auto& f : in_fmts)
            if (!f->is_non_quantized_integer(32)) return false;
        return true;
    };
    auto zero_points_zero = [&] {
        std::vector<AIFormatPtr> all = in_fmts;
        all.push_back(out_fmt);
        for (const auto& f : all)
            for (std::int64_t z : f->get_zero_ints())
                if (z != 0) return false;
        return true;
    };
    if (run_time_quantisation) {
        // Codes, scales and zero points as they arrive: the kernel dequantises itself.
        _keep_original_formats();
    } else if (any_float_input || out_fmt->is_float()) {
        for (std::size_t i = 0; i < in_shapes.size(); ++i) set_format(fmt::format("c_in_{}", i), f32);
        set_format("c_out_0", out_fmt->is_bool() ? out_fmt : f32);
    } else if ((signature == "is8os8" || signature == "iu8ou8") && int_op) {
        _keep_original_formats();
    } else if ((signature == "is16os16" || signature == "iu16ou16") && !out_fmt->is_quantized_integer(AIBitSizes::any()) &&
               std::set<std::string>{"ai_mod", "ai_fmod", "ai_bitshift_left", "ai_bitshift_right"}.contains(stem)) {
        // 16-bit integer remainders and shifts on the integers themselves: a float detour has no
        // such function, and float would not hold the exact results of wider types.
        _keep_original_formats();
    } else if ((signature == "is16os16" || signature == "iu16ou16") && !out_fmt->is_quantized_integer(AIBitSizes::any()) &&
               std::all_of(in_fmts.begin(), in_fmts.end(), [&](const AIFormatPtr& f) { return *f == *out_fmt; }) &&
               std::set<std::string>{"ai_sum", "ai_sub", "ai_mul", "ai_max", "ai_min", "ai_div"}.contains(stem)) {
        // Plain 16-bit integers on their own kernels, which wrap as the frameworks' integer
        // arithmetic does: a float detour saturates a sum or product out of range.
        _keep_original_formats();
    } else if (signature == "is16os16" && (stem == "ai_sum" || stem == "ai_sub") && in_fmts.size() == 2 &&
               in_fmts[0]->is_signed() && in_fmts[1]->is_signed() && out_fmt->is_signed()) {
        // The framework's int16 add and subtract (ai_sum_buffer_INT16): a float detour rounds otherwise.
        _keep_original_formats();
    } else if (signature == "is16os16" && (stem == "ai_mul" || stem == "ai_squared_diff") && in_fmts.size() == 2 &&
               context && context->net_type == "tflite" &&
               std::all_of(in_fmts.begin(), in_fmts.end(), [](const AIFormatPtr& f) { return f->is_signed(); }) &&
               out_fmt->is_signed() && zero_points_zero()) {
        // The framework's int16 multiply and squared difference (ai_mul_buffer_INT16,
        // ai_squared_diff_buffer_INT16) on the codes: a float detour is a step or a few off.
        _keep_original_formats();
    } else if (signature == "is16os16" && (stem == "ai_max" || stem == "ai_min") && context &&
               context->net_type == "tflite" &&
               std::all_of(in_fmts.begin(), in_fmts.end(), [](const AIFormatPtr& f) { return f->is_signed(); }) &&
               out_fmt->is_signed()) {
        // The framework's int16 maximum / minimum picks between the raw codes, whatever each
        // operand's scale, and writes the picked code as it is.
        _keep_original_formats();
    } else if (signature == "is8os8" && stem == "ai_squared_diff") {
        // The framework's int8 kernel (ai_squared_diff_buffer_INT8): a float detour rounds otherwise.
        _keep_original_formats();
    } else if (signature == "is8ob" && in_fmts.size() == 2 && in_fmts[0]->is_quantized_integer() &&
               in_fmts[1]->is_quantized_integer() &&
               std::set<std::string>{"ai_equal", "ai_not_equal", "ai_greater", "ai_greater_or_equal", "ai_less",
                                     "ai_less_or_equal"}
                   .contains(stem)) {
        // int8 comparisons on the codes, each side on its own scale (the framework's kernel): a
        // float detour decides ties of the scaled values otherwise.
        _keep_original_formats();
    } else if (signature == "ibob" || signature == "is32ob") {
        _keep_original_formats();
    } else if (all_non_quantized_32() && (out_fmt->is_bool() || out_fmt->is_non_quantized_integer(32)) && int_op) {
        _keep_original_formats();
    } else {
        set_all_float();
        if (out_fmt->is_bool()) set_format("c_out_0", out_fmt);
    }

    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    ai_assert(!outs.empty() && outs[0], fmt::format("{}: no output shape for the C check", get_name()));
    const AIShape out_shape = *outs[0];
    set_shapes({std::make_shared<AIShape>(out_shape.to_c_channel_last())}, Direction::OUTPUT, Implementation::C);
    const std::size_t n = out_shape.get_shape_map().size();
    ShapeList c_inputs;
    for (const auto& s : in_shapes) {
        ai_assert(s != nullptr, fmt::format("{}: an input shape is unset", get_name()));
        ShapeValues own = s->get_values(s->get_shape_map());
        // An operand of more axes than the output (a constant of ones given a batch of one
        // beside an output whose old batch became a data axis) holds ones in front: broadcast
        // axes that drop.
        while (own.size() > n && own.front() == 1) own.erase(own.begin());
        ShapeValues sizes(n > own.size() ? n - own.size() : 0, 1);
        sizes.insert(sizes.end(), own.begin(), own.end());
        c_inputs.push_back(
            std::make_shared<AIShape>(AIShape(std::move(sizes), out_shape.get_shape_map()).to_c_channel_last()));
    }
    set_shapes(std::move(c_inputs), Direction::INPUT, Implementation::C);
    _collapse_axes_for_kernel();
}

// The kernels see (h, w, ch) tensors. Axes before H (D, T, E: an ONNX tensor of four or five
// axes whose first size is not 1) lie outside them in memory, so they would be lost. Adjacent
// axes along which every operand either holds the output's sizes or broadcasts merge into one:
// when at most four such runs remain, they are the kernel's (n,) h, w and ch. Otherwise refused by name.
void Eltwise::_collapse_axes_for_kernel() {
    const ShapeList& c_outs = get_shapes(Direction::OUTPUT, Implementation::C);
    if (c_outs.empty() || !c_outs[0]) return;
    const AIShape& out = *c_outs[0];
    const ShapeMap& axes = out.get_shape_map();
    bool outer = false;
    for (AIShapeMap a : axes)
        if (a != AIShapeMap::H && a != AIShapeMap::W && a != AIShapeMap::CH && out.get_value(a) > 1) outer = true;
    if (!outer) return;
    const ShapeList& c_ins = get_shapes(Direction::INPUT, Implementation::C);
    // Each run: the output's size and each operand's, over the axes it merges.
    std::vector<std::int64_t> run_out;
    std::vector<std::vector<std::int64_t>> run_in(c_ins.size());
    std::vector<bool> last_broadcast(c_ins.size(), false);
    for (AIShapeMap a : axes) {
        const std::int64_t o = out.get_value(a);
        if (o == 1) continue;
        std::vector<bool> broadcast(c_ins.size(), false);
        for (std::size_t i = 0; i < c_ins.size(); ++i)
            broadcast[i] = c_ins[i] && c_ins[i]->has_axis(a) ? c_ins[i]->get_value(a) == 1 : true;
        if (!run_out.empty() && broadcast == last_broadcast) {
            run_out.back() *= o;
            for (std::size_t i = 0; i < c_ins.size(); ++i) run_in[i].back() *= broadcast[i] ? 1 : o;
        } else {
            run_out.push_back(o);
            for (std::size_t i = 0; i < c_ins.size(); ++i) run_in[i].push_back(broadcast[i] ? 1 : o);
        }
        last_broadcast = broadcast;
    }
    if (run_out.size() > 4) {
        std::string operands;
        for (const auto& c : c_ins) operands += (operands.empty() ? "" : ", ") + (c ? c->str() : std::string("None"));
        throw NotImplementedError(fmt::format(
            "Element-wise layer {}: its operands [{}] broadcast to {} along {} separate runs of axes; the element-wise "
            "kernels broadcast (n, h, w, ch) tensors",
            get_name(), operands, out.str(), run_out.size()));
    }
    // A fourth run takes the kernel's outer (n) slot, an axis before H, which it broadcasts like the others.
    const bool four = run_out.size() == 4;
    auto view = [four](std::vector<std::int64_t> sizes) {
        sizes.insert(sizes.begin(), (four ? 4 : 3) - sizes.size(), 1);
        return std::make_shared<AIShape>(ShapeValues(sizes.begin(), sizes.end()),
                                         four ? ShapeMap{AIShapeMap::D, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}
                                              : ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
    };
    // An operand whose record already reads as its view keeps its shape (a constant's tensor is
    // laid out by its placeholder).
    auto same_record = [](const AIShape& given, const AIShape& v) {
        for (AIShapeMap a : given.get_shape_map())
            if (a != AIShapeMap::H && a != AIShapeMap::W && a != AIShapeMap::CH && given.get_value(a) != 1) return false;
        for (AIShapeMap a : {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH})
            if (given.get_value(a, 1) != v.get_value(a)) return false;
        return true;
    };
    ShapeList ins;
    for (std::size_t i = 0; i < c_ins.size(); ++i) {
        if (!c_ins[i]) {
            ins.push_back(nullptr);
            continue;
        }
        AIShapePtr v = view(run_in[i]);
        ins.push_back(same_record(*c_ins[i], *v) ? c_ins[i] : v);
    }
    set_shapes(std::move(ins), Direction::INPUT, Implementation::C);
    set_shapes({view(run_out)}, Direction::OUTPUT, Implementation::C);
}

std::optional<std::string> Eltwise::_get_integer_scheme() const { return get_format("out_0")->get_scheme(); }

}  // namespace corvane
