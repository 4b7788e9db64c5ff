// Kernel choice, C parameters and buffer overlay of the element-wise layer.
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "irs/objects/layers/eltwise/eltwise_merge.hpp"
#include "irs/objects/layers/overlay_readers.hpp"
#include "irs/objects/layers/rounding.hpp"

namespace corvane {

namespace {

// The float kernel of an ONNX add, subtract, multiply or divide of 8-bit codes, or an add or
// subtract of int16 ones (its "rounding" is half to even), its operands and output of one code
// type; empty for any other layer.
std::string half_even_kernel(const Eltwise& layer, const std::string& stem, const AIFormat& in, const AIFormat& out) {
    const std::string how = rounding::of(layer);
    std::string kernel;
    if (how == rounding::kHalfEven) kernel = "forward_eltwise_integer_float";
    if (how == rounding::kHalfEvenWithZero) kernel = "forward_eltwise_integer_float_qlinear";
    if (kernel.empty()) return {};
    // A quotient too: the run-time library has no fixed-point 8-bit division.
    if (stem != "ai_sum" && stem != "ai_sub" && stem != "ai_mul" && stem != "ai_div") return {};
    // int16 codes too for a QDQ add or subtract (the integer kernel they had rounds ties upwards).
    const bool wide = kernel == "forward_eltwise_integer_float" && (stem == "ai_sum" || stem == "ai_sub") &&
                      out.is_quantized_integer(16) && out.is_signed();
    const int bits = wide ? 16 : 8;
    if (!out.is_quantized_integer(bits) || !in.is_quantized_integer(bits) || out.is_signed() != in.is_signed())
        return {};
    for (const auto& [port, other] : layer.get_formats("c_in_"))
        if (!other || !other->is_quantized_integer(bits) || other->is_signed() != out.is_signed()) return {};
    return kernel;
}

// The float kernel of a maximum or minimum of 8-bit codes whose operands and output are not all
// of one quantisation (an ONNX model's DequantizeLinear -> Max -> QuantizeLinear): the codes
// kernel picks codes, which is the real maximum only on one scale and zero point. Empty when they
// share one, or for any other layer.
std::string rescaled_pick_kernel(const Eltwise& layer, const std::string& stem, const AIFormat& in,
                                 const AIFormat& out) {
    if (stem != "ai_max" && stem != "ai_min") return {};
    if (!out.is_quantized_integer(8) || !in.is_quantized_integer(8) || out.is_signed() != in.is_signed()) return {};
    const std::vector<double> scale = out.get_scale({});
    const std::vector<std::int64_t> zero = out.get_zero_ints();
    bool same = true;
    for (const auto& [port, other] : layer.get_formats("c_in_")) {
        if (!other || !other->is_quantized_integer(8) || other->is_signed() != out.is_signed()) return {};
        same = same && other->get_scale({}) == scale && other->get_zero_ints() == zero;
    }
    return same ? std::string() : "forward_eltwise_integer_float";
}

}  // namespace

std::vector<std::string> Eltwise::get_c_functions() const {
    const std::size_t n_out = get_formats("c_out_0").size();
    if (n_out != 1) throw AssertionError(fmt::format("Eltwise layer {} have {} outputs!", get_name(), n_out));
    const AIFormat& out = *get_format("c_out_0");
    const AIFormat& in = *get_format("c_in_0");
    const bool out_nq_int = out.is_non_quantized_integer();
    const bool out_float = out.is_float();

    const std::string stem = _operation();
    std::string op = stem;
    std::string buffer_op = stem + "_buffer";
    if (kIntegerOps.contains(stem)) {
        const int b = out.get_bit_size();
        std::string suffix;
        if (out_nq_int && out.is_signed())
            suffix = fmt::format("_s{}", b);
        else if (out_nq_int)
            suffix = fmt::format("_u{}", b);
        else
            suffix = fmt::format("_f{}", b);
        op += suffix;
        buffer_op += suffix;
    }

    std::string c_type, forward;
    bool supported = true;
    if (reads_run_time_quantisation()) {
        // The float function of the operation between the kernel's dequantisation and quantisation.
        c_type = "eltwise";
        forward = "forward_eltwise_qlinear";
        op = stem + "_f32";
        buffer_op = stem + "_buffer_f32";
    } else if (out.is_bool()) {
        if (in.is_quantized_integer(AIBitSizes::any())) {
            c_type = "eltwise_integer";
            forward = "forward_eltwise_integer_INT8";
            op = stem + "_s8";
            buffer_op = stem + "_buffer_s8";
        } else {
            c_type = "eltwise";
            forward = "forward_eltwise";
            const int c = in.get_bit_size();
            if (in.is_signed()) {
                op = fmt::format("{}_s{}", stem, c);
                buffer_op = fmt::format("{}_buffer_s{}", stem, c);
            } else if (in.is_unsigned()) {
                op = fmt::format("{}_u{}", stem, c);
                buffer_op = fmt::format("{}_buffer_u{}", stem, c);
            }
        }
    } else if (out_float || out_nq_int) {
        c_type = "eltwise";
        forward = "forward_eltwise";
    } else if (const std::string kernel = half_even_kernel(*this, stem, in, out); !kernel.empty()) {
        // One 8-bit code type throughout, computed in float as the model's own arithmetic is.
        c_type = "eltwise_integer";
        forward = kernel;
        op = stem + "_f32";
        buffer_op = stem + "_buffer_f32";
    } else if (const std::string kernel = rescaled_pick_kernel(*this, stem, in, out); !kernel.empty()) {
        // Each operand dequantised, the pick in float, the result quantised at the output's scale.
        c_type = "eltwise_integer";
        forward = kernel;
        op = stem + "_f32";
        buffer_op = stem + "_buffer_f32";
    } else if ((stem == "ai_max" || stem == "ai_min") && out.is_quantized_integer(16) && out.is_signed()) {
        // Kept only for a TFLite int16 maximum / minimum: the pick on the raw codes.
        c_type = "eltwise";
        forward = "forward_eltwise";
        op = stem + "_s16";
        buffer_op = stem + "_buffer_s16";
    } else if (out.is_quantized_integer(16) && out.is_signed()) {
        c_type = "eltwise_integer";
        forward = "forward_eltwise_integer_INT16";
        op = stem + "_f32";
        buffer_op = stem + "_buffer_INT16";
    } else if (out.is_quantized_integer(AIBitSizes::any()) && out.is_signed()) {
        c_type = "eltwise_integer";
        forward = "forward_eltwise_integer_INT8";
        op = stem + "_f32";
        buffer_op = stem + "_buffer_INT8";
    } else if (out.is_quantized_integer(AIBitSizes::any()) && out.is_unsigned()) {
        c_type = "eltwise_integer";
        forward = "forward_eltwise_integer_UINT8";
        op = stem + "_f32";
        buffer_op = stem + "_buffer_UINT8";
    } else {
        supported = false;
    }
    if (!supported) throw AssertionError("Unsupported output format type: " + out.str());

    CConf caps = CConf::object();
    caps["operation"] = op;
    caps["buffer_operation"] = buffer_op;
    ir_debug(get_logger(), fmt::format("[Eltwise] operation: {}, buffer_operation: {}", op, buffer_op));
    return {c_type, forward, c_type, caps.dump()};
}

std::pair<std::vector<std::string>, std::vector<CConf>> Eltwise::render_layer_params(const CConf& l_caps) {
    auto field = [&](const char* key) {
        if (!l_caps.is_object() || !l_caps.contains(key))
            throw KeyError(fmt::format("'{}' missing in the C capabilities of {}", key, get_name()));
        return l_caps.at(key).get<std::string>();
    };
    const std::string op = field("operation");
    const std::string buffer_op = field("buffer_operation");
    return {_render_scalar({"operation", "buffer_operation"}, {op, buffer_op}), {}};
}

void Eltwise::render_layer(CConf& conf, AIGraph& graph, CConf& tensor_chain) {
    if (operation_name() != "custom") return AILayer::render_layer(conf, graph, tensor_chain);
    // The text first: a record it cannot render leaves the description as it was.
    const std::string text = eltwise_merge::custom_function_c_text(*this);
    AILayer::render_layer(conf, graph, tensor_chain);
    CConf& functions = conf[std::string(labels::FUNCTIONS)];
    if (!functions.is_array()) functions = CConf::array();
    functions.push_back({{"name", _operation()}, {"text", text}});
}

void Eltwise::add_overlay_info(AIGraph* graph, Context*, AILayer* wrapper) {
    if (wrapper) return;
    // Its eight inputs keep their buffers (no overlay of the output on an operand).
    if (reads_run_time_quantisation()) return;
    ai_assert(graph != nullptr, fmt::format("{}: overlay information needs the graph", get_name()));
    auto [prev_arrays, next_arrays] = get_io_arrays(*graph);
    // Operands that are all constants the folding does not compute leave nothing to run on.
    if (prev_arrays.empty() && next_arrays.size() == 1)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: Eltwise layer {}: every operand of its {} is a constant, "
                                              "which is not folded for this operation",
                                              get_name(), operation_name()));
    if (prev_arrays.empty() || prev_arrays.size() > 2 || next_arrays.size() != 1)
        throw AssertionError("Eltwise layer: overlay failed: unsupported I/O configuration");
    const AIArrayPtr& out = next_arrays[0];
    const AIFormatType out_type = out->get_attribute("fmt").as_format()->get_format_type();
    // An input that a later layer still reads keeps its own buffer.
    std::set<const AIArray*> kept;
    for (const auto& t : get_io_tensors(*graph).first)
        if (read_after_layer(*graph, this, t.get()))
            for (const auto& a : t->get_arrays()) kept.insert(a.get());
    OverlayList overlays;
    for (const auto& in : prev_arrays) {
        if (kept.contains(in.get())) continue;
        if (!in->get_attribute("dynamic").value().as_bool()) continue;
        if (in->get_attribute("fmt").as_format()->get_format_type() != out_type) continue;
        if (in->get_attribute("elements").value().as_int() != out->get_attribute("elements").value().as_int()) continue;
        if (in->get_attribute("padded_elements").value().as_int() >
            out->get_attribute("padded_elements").value().as_int())
            continue;
        overlays.push_back(AIArray::create_overlay(in->get_name(), margin_delta(in->get_byte_size(), out->get_byte_size())));
    }
    out->add_overlays(std::move(overlays));
}

std::int64_t Eltwise::estimate_activations_size(Context* context) const {
    std::int64_t size = AILayer::estimate_activations_size(context);
    const ShapeList& ins = get_shapes(Direction::INPUT);
    ai_assert(!ins.empty() && ins[0], fmt::format("{}: no input shape to estimate", get_name()));
    return size - ins[0]->get_padded_sample_size(get_format("in_0").get(), true);
}

}  // namespace corvane
