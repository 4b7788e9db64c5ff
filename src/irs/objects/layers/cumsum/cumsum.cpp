// CumSum: the ONNX import, shapes, constant folding, the generated-code view, the export and the
// class record.
#include "irs/objects/layers/cumsum/cumsum.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/layers/rounding.hpp"
#include "irs/objects/n_runs.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "utilities/fixed_point.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

AILayerDescription as_cumsum(AILayerDescription d) {
    d.layer_type = AILayerType::CUMSUM;
    return d;
}

// The formats the kernel sums: float32, int32, int64 (the output's the input's).
bool kernel_format(const AIFormat& f) {
    if (f.is_float()) return f.get_bit_size() == 32;
    return f.is_non_quantized_integer() && f.is_signed() && (f.get_bit_size() == 32 || f.get_bit_size() == 64);
}

// The running sums of `x` (C order) along position `pos`, in the kernel's order and number type:
// float32 summed in float32, int32 wrapping as the kernel's unsigned sums do. Nothing for the
// other types, which the kernel does not take either.
std::optional<NdArray> running_sums(const NdArray& x, int pos, bool exclusive, bool reverse) {
    const DType t = x.dtype();
    if (t != DType::Float32 && t != DType::Float64 && t != DType::Int32 && t != DType::Int64) return std::nullopt;
    std::int64_t outer = 1, inner = 1;
    for (int k = 0; k < x.ndim(); ++k) {
        if (k < pos) outer *= x.shape()[static_cast<std::size_t>(k)];
        if (k > pos) inner *= x.shape()[static_cast<std::size_t>(k)];
    }
    const std::int64_t size = x.shape()[static_cast<std::size_t>(pos)];
    NdArray out = x;
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t i = 0; i < inner; ++i) {
            float accf = 0.0f;
            double accd = 0.0;
            std::uint64_t acci = 0;
            for (std::int64_t s = 0; s < size; ++s) {
                const std::int64_t j = reverse ? size - 1 - s : s;
                const std::int64_t at = (o * size + j) * inner + i;
                if (t == DType::Float32) {
                    const auto v = static_cast<float>(x.get(at));
                    out.set(at, exclusive ? accf : accf + v);
                    accf += v;
                } else if (t == DType::Float64) {
                    const double v = x.get(at);
                    out.set(at, exclusive ? accd : accd + v);
                    accd += v;
                } else {
                    const auto v = static_cast<std::uint64_t>(x.get_int(at));
                    const std::uint64_t r = exclusive ? acci : acci + v;
                    out.set_int(at, t == DType::Int32 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(r))
                                                      : static_cast<std::int64_t>(r));
                    acci += v;
                }
            }
        }
    return out;
}

// An 8-bit code format (int8 or uint8) with one positive scale and one zero point.
bool one_scale_codes(const AIFormat& f) {
    if (!f.is_quantized_integer(8) || f.get_bit_size() != 8) return false;
    const auto& scale = f.get_scale();
    const auto& zero = f.get_zero();
    return scale && scale->size() == 1 && scale->front() > 0.0 && std::isfinite(scale->front()) && zero && zero->size() == 1;
}

// ONNX codes of 8 or 16 bits (QDQ int8 / uint8 / int16 / uint16), one scale and zero point or
// one per element of an axis, every scale positive: the sums run in float32 between the
// conversions, which take any of them.
bool onnx_code_format(const AIFormat& f) {
    if (!(f.is_quantized_integer(8) || f.is_quantized_integer(16))) return false;
    const auto& scale = f.get_scale();
    const auto& zero = f.get_zero();
    if (!scale || scale->empty() || !zero || (zero->size() != 1 && zero->size() != scale->size())) return false;
    for (double s : *scale)
        if (!(s > 0.0) || !std::isfinite(s)) return false;
    return true;
}

// A signed 8-bit format with one positive scale and one zero point (the int8 kernel's).
bool one_scale_int8(const AIFormat& f) { return one_scale_codes(f) && f.is_signed(); }

}  // namespace

CumSum::CumSum(AILayerDescription description)
    : AILayer(as_cumsum(std::move(description)), {},
              std::vector<std::string>{"exclusive", "reverse", "orig_axis", "ir_axis", rounding::kAttribute}) {
    if (!is_attribute("exclusive")) set_attribute("exclusive", Value(std::int64_t{0}));
    if (!is_attribute("reverse")) set_attribute("reverse", Value(std::int64_t{0}));
}

std::optional<ValueMap> CumSum::_get_complexity(const ShapeList& in_shapes, const ShapeList&) {
    if (in_shapes.empty() || !in_shapes[0]) return std::nullopt;
    return _to_complexity(in_shapes[0]->get_sample_size());
}

void CumSum::absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>& input_values) {
    if (is_attribute("orig_axis")) return;
    if (!input_values || input_values->size() < 2 || !(*input_values)[1])
        throw NotImplementedError(fmt::format("CumSum {}: its axis is computed at run time (only a constant axis is "
                                              "supported)",
                                              get_name()));
    const NdArray& axis = *(*input_values)[1];
    if (axis.size() != 1 || axis.ndim() > 1 || !dtype_is_integer(axis.dtype()))
        throw InvalidModelError(fmt::format("CumSum {}: its axis input holds {} values of shape {} (one integer "
                                            "expected)",
                                            get_name(), axis.size(), shape_str(axis.shape())));
    set_attribute("orig_axis", Value(axis.get_int(0)));
}

AILayer::ComputedShapes CumSum::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                               const std::optional<ValueArrays>& input_values) {
    if (input_shapes.empty() || !input_shapes.front())
        throw AssertionError(fmt::format("CumSum {} has no input shape", get_name()));
    absorb_constant_inputs(input_shapes, input_values);
    const AIShape& in = *input_shapes.front();
    set_attribute("ir_axis", axis_value(axis_at_position(*this, "CumSum", get_attribute("orig_axis").as_int(), in)));
    ComputedShapes out;
    out.input_shapes = input_shapes;
    out.output_shapes = {input_shapes.front()};
    return out;
}

std::optional<AILayer::ValueArrays> CumSum::compute_out_values(const ShapeList& input_shapes,
                                                               const std::optional<ValueArrays>& input_values,
                                                               const ShapeList&) {
    if (!input_values || input_values->empty() || !(*input_values)[0] || input_shapes.empty() || !input_shapes[0] ||
        !is_attribute("ir_axis"))
        return ValueArrays{nullptr};
    const NdArray& x = *(*input_values)[0];
    const auto pos = input_shapes[0]->index_of(value_axis(get_attribute("ir_axis")));
    if (!pos || static_cast<int>(*pos) >= x.ndim() || x.ndim() != static_cast<int>(input_shapes[0]->size()))
        return ValueArrays{nullptr};
    auto sums = running_sums(x, static_cast<int>(*pos), get_attribute("exclusive").truthy(),
                             get_attribute("reverse").truthy());
    if (!sums) return ValueArrays{nullptr};
    return ValueArrays{std::make_shared<NdArray>(std::move(*sums))};
}

bool CumSum::_optimize_add_batch_one() {
    const ShapeList old_inputs = get_shapes(Direction::INPUT, Implementation::DL);
    const bool changed = _base_optimize_add_batch_one();
    move_orig_axis_past_batch_one(*this, old_inputs, "CumSum");
    return changed;
}

void CumSum::check_c_implementation(const OptimizationObjective*, Context*) {
    const AIFormatPtr in = get_format("in_0");
    const AIFormatPtr out = get_format("out_0");
    // An ONNX graph's codes (QDQ of 8 or 16 bits, per tensor or per axis) are summed by ONNX
    // Runtime in float between its DequantizeLinear and QuantizeLinear, not by TFLite Micro's
    // arithmetic, which the int8 kernel follows: the sums run in float32 between conversions.
    const bool onnx_codes = in && out && rounding::half_even(*this) && onnx_code_format(*in) && onnx_code_format(*out);
    const bool int8 = !onnx_codes && in && out && one_scale_int8(*in) && one_scale_int8(*out);
    if (!in || !out || !(onnx_codes || int8 || (kernel_format(*in) && *in == *out)))
        throw NotImplementedError(fmt::format("CumSum {}: input of format {} and output of format {} (float32, int32 "
                                              "and int64 with the output of the input's format, or int8 with one scale "
                                              "and zero point each)",
                                              get_name(), in ? in->str() : std::string("none"),
                                              out ? out->str() : std::string("none")));
    if (int8) {
        // The kernel brings each sum to the output by 2 * s_in / (2^20 * s_out), which must stay
        // below one, as in the framework's kernel.
        const auto [mult, shift] = fixed_point::quantize_multiplier(
            2.0 * static_cast<double>(static_cast<float>(in->get_scale()->front())) /
            (static_cast<double>(1 << 20) * static_cast<double>(static_cast<float>(out->get_scale()->front()))));
        if (mult <= 0 || shift > 0)
            throw NotImplementedError(fmt::format("CumSum {}: int8 input scale {} and output scale {} (the input's "
                                                  "scale must stay below 2^19 times the output's)",
                                                  get_name(), in->get_scale()->front(), out->get_scale()->front()));
    }
    if (onnx_codes)
        set_all_float();
    else
        _keep_original_formats();
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    if (!ins.empty() && ins[0]) refuse_axes_outside_nhwc(ins[0]->to_c_channel_last(), fmt::format("CumSum {}", get_name()));
    _set_c_activation_shapes();
}

std::vector<std::string> CumSum::get_c_functions() const { return {"cumsum", "forward_cumsum", "cumsum", ""}; }

std::pair<std::vector<std::string>, std::vector<CConf>> CumSum::render_layer_params(const CConf&) {
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    AIShapeMap ir_axis = value_axis(get_attribute("ir_axis"));
    // An axis counted into the tensors' n: the sums run along the middle of n, between the samples
    // of the n axes outside and inside it.
    std::optional<NRun> run;
    if (!ins.empty() && ins[0]) run = n_run(ins[0]->to_c_channel_last(), ir_axis);
    if (run) ir_axis = AIShapeMap::BATCH;
    std::vector<std::string> fields =
        _render_scalar({"axis", "exclusive", "reverse"},
                       {std::to_string(to_c(ir_axis)), get_attribute("exclusive").truthy() ? "1" : "0",
                        get_attribute("reverse").truthy() ? "1" : "0"});
    if (run && run->outer != 1) fields.push_back(fmt::format(".n_outer = {}", run->outer));
    if (run && run->inner != 1) fields.push_back(fmt::format(".n_inner = {}", run->inner));
    return {fields, {}};
}

namespace {

onnx::TensorProto onnx_int8_scalar(const std::string& name, std::int64_t value) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::INT8);
    t.add_int32_data(static_cast<std::int32_t>(value));
    return t;
}

// The int8 kernel's arithmetic over the real values `x` (codes of `in`) as an ONNX graph, into
// `y` (real values of the output's codes): the codes less the input zero point summed exactly in
// int64 from minus that zero point (the framework's start value), scaled by 2^19 and wrapped to
// 32 bits as its sums wrap, then its multiply by the quantised multiplier (a doubling high
// multiply rounding half away from zero, then a rounding right shift) and the output zero point,
// saturated to the int8 codes. ONNX has no arithmetic shift of signed integers: the high multiply
// divides by 2^31 truncating, as the framework's does; the rounding shift is a floor division
// (Mod of a positive divisor is never negative) with the remainder against its threshold.
void write_int8_cumsum(OnnxTensorNode& out, const std::string& base, const std::string& x, const std::string& y,
                       const AIFormat& in, const AIFormat& outf, std::int64_t pos, bool exclusive, bool reverse) {
    const float s_in = static_cast<float>(in.get_scale()->front()), s_out = static_cast<float>(outf.get_scale()->front());
    const std::int64_t z_in = in.get_zero()->front().as_int();
    const std::int64_t z_out = outf.get_zero()->front().as_int();
    const auto [mult, shift] = fixed_point::quantize_multiplier(
        2.0 * static_cast<double>(s_in) / (static_cast<double>(1 << 20) * static_cast<double>(s_out)));
    const std::string b = base + "_q_";
    auto constant = [&](const std::string& name, std::int64_t v) {
        out.initializers.push_back(onnx_int64_tensor(b + name, {v}, {}));
        return b + name;
    };
    auto node = [&](const std::string& op, const std::vector<std::string>& ins, const std::string& name) {
        out.nodes.push_back(onnx_node(op, ins, {b + name}, b + name));
        return b + name;
    };
    auto cast = [&](const std::string& from, std::int64_t to, const std::string& name) {
        const std::string r = node("Cast", {from}, name);
        add_onnx_attribute(out.nodes.back(), "to", to);
        return r;
    };
    out.initializers.push_back(onnx_float_tensor(b + "in_scale", NdArray::scalar(s_in, DType::Float32)));
    out.initializers.push_back(onnx_int8_scalar(b + "in_zero", z_in));
    out.initializers.push_back(onnx_float_tensor(b + "out_scale", NdArray::scalar(s_out, DType::Float32)));
    out.initializers.push_back(onnx_int8_scalar(b + "out_zero", z_out));
    const std::string codes = node("QuantizeLinear", {x, b + "in_scale", b + "in_zero"}, "codes");
    const std::string centred = node("Sub", {cast(codes, onnx::TensorProto::INT64, "codes64"), constant("z_in", z_in)}, "centred");
    const std::string sums = node("CumSum", {centred, constant("axis", pos)}, "sums");
    add_onnx_attribute(out.nodes.back(), "exclusive", std::int64_t{exclusive ? 1 : 0});
    add_onnx_attribute(out.nodes.back(), "reverse", std::int64_t{reverse ? 1 : 0});
    const std::string started = node("Add", {sums, constant("start", -z_in)}, "started");
    const std::string scaled = node("Mul", {started, constant("two19", std::int64_t{1} << 19)}, "scaled");
    const std::string wrapped = cast(cast(scaled, onnx::TensorProto::INT32, "wrap32"), onnx::TensorProto::INT64, "wrapped");
    const std::string ab = node("Mul", {wrapped, constant("mult", mult)}, "ab");
    const std::string nudge = node("Where", {node("GreaterOrEqual", {ab, constant("zero", 0)}, "ab_nonneg"),
                                             constant("nudge_pos", std::int64_t{1} << 30),
                                             constant("nudge_neg", 1 - (std::int64_t{1} << 30))},
                                   "nudge");
    std::string r = node("Div", {node("Add", {ab, nudge}, "ab_nudged"), constant("two31", std::int64_t{1} << 31)}, "high");
    if (shift < 0) {
        const std::int64_t divisor = std::int64_t{1} << -shift;
        const std::string rem = node("Mod", {r, constant("divisor", divisor)}, "rem");
        const std::string floor = node("Div", {node("Sub", {r, rem}, "even"), b + "divisor"}, "floor");
        const std::string threshold =
            node("Add", {cast(node("Less", {r, b + "zero"}, "negative"), onnx::TensorProto::INT64, "negative64"),
                         constant("half", (divisor - 1) >> 1)},
                 "threshold");
        r = node("Add", {floor, cast(node("Greater", {rem, threshold}, "up"), onnx::TensorProto::INT64, "up64")},
                 "shifted");
    }
    const std::string clipped =
        node("Clip", {node("Add", {r, constant("z_out", z_out)}, "biased"), constant("min", -128), constant("max", 127)},
             "clipped");
    out.nodes.push_back(onnx_node("DequantizeLinear",
                                  {cast(clipped, onnx::TensorProto::INT8, "codes_out"), b + "out_scale", b + "out_zero"},
                                  {y}, base));
}

}  // namespace

OnnxTensorNode CumSum::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                            const std::vector<AILayerPtr>&, bool, bool) {
    const auto [ins, outs] = onnx_export_shapes(*this, tensors);
    const AIShapeMap axis = value_axis(get_attribute("ir_axis"));
    const auto pos = ins.front()->index_of(axis);
    if (!pos)
        throw NotImplementedError(fmt::format("ONNX export of CumSum {}: its input {} has no {} axis", get_name(),
                                              ins.front()->str(), to_string(axis)));
    const std::string base = fmt::format("CumSum_{}", index);
    const bool exclusive = get_attribute("exclusive").truthy(), reverse = get_attribute("reverse").truthy();
    OnnxTensorNode out;
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), outs.front()->get_values()));
    // A TFLite int8 CumSum sums its codes in its own fixed-point arithmetic (from a start value of
    // minus the input zero point), not the real values ONNX Runtime would sum in float: that
    // arithmetic is written out. An ONNX graph's codes are summed in float, as written.
    const AIFormatPtr in = get_format("in_0"), of = get_format("out_0");
    if (in && of && !rounding::half_even(*this) && one_scale_int8(*in) && one_scale_int8(*of)) {
        tensors.resize(1);
        write_int8_cumsum(out, base, tensors.front(), base + "_out_0", *in, *of, static_cast<std::int64_t>(*pos), exclusive,
                          reverse);
        return out;
    }
    tensors.resize(1);
    tensors.push_back(base + "_axis");
    out.initializers.push_back(onnx_int64_tensor(base + "_axis", {static_cast<std::int64_t>(*pos)}, {}));
    out.nodes.push_back(onnx_node("CumSum", tensors, {base + "_out_0"}, base));
    add_onnx_attribute(out.nodes.back(), "exclusive", std::int64_t{exclusive ? 1 : 0});
    add_onnx_attribute(out.nodes.back(), "reverse", std::int64_t{reverse ? 1 : 0});
    return out;
}

// ---------------------------------------------------------------- import

std::vector<AILayerDescription> CumSum::import_onnx_layer(const OnnxImportCall& call) {
    if (onnx_input_name(call, 1).empty())
        throw InvalidModelError(fmt::format("CumSum {}: no axis input", call.layer_name));
    if (onnx_input_is_graph_input(call, 1))
        throw NotImplementedError(fmt::format("CumSum {}: its axis input '{}' is a graph input (only a constant axis "
                                              "is supported)",
                                              call.layer_name, onnx_input_name(call, 1)));
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::CUMSUM;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("exclusive", Value(std::int64_t{onnx_int_attribute(call, "exclusive", 0) ? 1 : 0}));
    d.attributes->insert_or_assign("reverse", Value(std::int64_t{onnx_int_attribute(call, "reverse", 0) ? 1 : 0}));
    rounding::mark(*d.attributes);
    return {std::move(d)};
}

std::vector<TfliteImportedLayer> CumSum::import_tflite_layer(const TfliteImportCall& call) {
    const std::string what = fmt::format("Operator {} (CUMSUM)", call.index);
    const auto inputs = extract_tensors(call.model, call.raw_layer.inputs());
    if (inputs.size() < 2 || !inputs[0] || !inputs[1]) throw InvalidModelError(what + " has no data or axis input");
    const auto axis = extract_array(call.tflite_helper, call.context, call.model, *inputs[1]);
    if (!axis) throw NotImplementedError(fmt::format("{} with its axis computed at run time", what));
    if (axis->size() != 1)
        throw InvalidModelError(fmt::format("{}: its axis input holds {} values, not one", what, axis->size()));
    const auto* options = call.raw_layer.builtin_options_as_CumsumOptions();
    AILayerDescription d;
    d.layer_type = AILayerType::CUMSUM;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(axis->get_int(0)));
    d.attributes->insert_or_assign("exclusive", Value(std::int64_t{options && options->exclusive() ? 1 : 0}));
    d.attributes->insert_or_assign("reverse", Value(std::int64_t{options && options->reverse() ? 1 : 0}));
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

int CumSum::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "CUMSUM") return 1;  // the axis
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

void CumSum::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("generic layer");
    op_desc.set_description("The running sum of the input along one axis (exclusive and reverse forms)");
    op_desc.set_input_data_types(std::vector<std::string>{"float32", "int32", "int64", "int8"});
    op_desc.add_notes("the axis constant");
}

const LayerClassInfo CumSum::class_record{
    .name = "CumSum",
    .layer_type = AILayerType::CUMSUM,
    .operators = {.onnx = {"CumSum"}, .tflite = {"CUMSUM"}},
    .construct = &construct_layer<CumSum>,
    .import_onnx_layer = &CumSum::import_onnx_layer,
    .import_tflite_layer = &CumSum::import_tflite_layer,
    .get_tflite_params_count = &CumSum::get_tflite_params_count,
    // An ONNX axis is a position of the node's channel-first shape.
    .is_onnx_channel_first = [](Logger*, AILayerType) { return true; },
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &CumSum::get_description,
    .bases = {&AILayer::class_record},
};

}  // namespace corvane
