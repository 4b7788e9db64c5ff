// Formats of the element-wise layer: the model view, quantisation taken from constant inputs
// of the quantised ONNX operators, and the formats and shapes its C kernels work on.
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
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

AIFormatMap Eltwise::compute_formats(AIGraph& graph, bool skip_out_formats) {
    if (!is_qlinear(get_original_layer_type())) return AILayer::compute_formats(graph);
    AIFormatMap formats = get_formats();
    std::vector<AIFormatPtr> input_formats;
    // Only the two operands may be computed; the scales and zero points are constants the
    // compiled network holds (graph inputs there stopped as an internal error comparing formats).
    std::vector<std::string> computed;
    for (const auto& producer : graph.get_predecessor_layers(this))
        if (!producer->is_placeholder())
            for (std::size_t k = 0; k < graph.get_edge_order(producer.get(), this).size(); ++k)
                computed.push_back(producer->get_name());
    if (computed.size() > 2)
        throw NotImplementedError(fmt::format("{} node {}: {} of its inputs are computed ({}); only its two operands may "
                                              "be, its scales and zero points must be constants",
                                              *get_original_layer_type(), get_name(), computed.size(),
                                              fmt::join(computed, ", ")));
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

void Eltwise::check_c_implementation(const OptimizationObjective*, Context*) {
    const AIFormatPtr out_fmt = get_format("out_0");
    const ShapeList in_shapes = get_shapes(Direction::INPUT);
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
    if (any_float_input || out_fmt->is_float()) {
        for (std::size_t i = 0; i < in_shapes.size(); ++i) set_format(fmt::format("c_in_{}", i), f32);
        set_format("c_out_0", out_fmt->is_bool() ? out_fmt : f32);
    } else if ((signature == "is8os8" || signature == "iu8ou8") && int_op) {
        _keep_original_formats();
    } else if (signature == "is16os16" && (stem == "ai_sum" || stem == "ai_sub") && in_fmts.size() == 2 &&
               in_fmts[0]->is_signed() && in_fmts[1]->is_signed() && out_fmt->is_signed()) {
        // The framework's int16 add and subtract (ai_sum_buffer_INT16): a float detour rounds otherwise.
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
        ShapeValues sizes(n > own.size() ? n - own.size() : 0, 1);
        sizes.insert(sizes.end(), own.begin(), own.end());
        c_inputs.push_back(
            std::make_shared<AIShape>(AIShape(std::move(sizes), out_shape.get_shape_map()).to_c_channel_last()));
    }
    set_shapes(std::move(c_inputs), Direction::INPUT, Implementation::C);
}

std::optional<std::string> Eltwise::_get_integer_scheme() const { return get_format("out_0")->get_scheme(); }

}  // namespace corvane
