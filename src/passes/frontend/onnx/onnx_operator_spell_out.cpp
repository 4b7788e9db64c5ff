#include "passes/frontend/onnx/onnx_operator_spell_out.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "passes/frontend/onnx/onnx_conv_spell_out.hpp"
#include "passes/frontend/onnx/onnx_shape_fold.hpp"
#include "passes/frontend/onnx/onnx_spell_out.hpp"

namespace corvane {

namespace {

using OperatorDims = std::vector<std::int64_t>;

std::int64_t operator_int_attribute(const onnx::NodeProto& node, const char* name, std::int64_t fallback) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return a.i();
    return fallback;
}

bool all_sizes_known(const std::optional<OperatorDims>& d) {
    if (!d) return false;
    for (std::int64_t v : *d)
        if (v < 0) return false;
    return true;
}

// The bytes of one element of an ONNX element type; 0 for one without a plain number form.
std::size_t onnx_element_bytes(std::int32_t elem) {
    switch (elem) {
        case onnx::TensorProto::BOOL:
        case onnx::TensorProto::INT8:
        case onnx::TensorProto::UINT8: return 1;
        case onnx::TensorProto::INT16:
        case onnx::TensorProto::UINT16:
        case onnx::TensorProto::FLOAT16:
        case onnx::TensorProto::BFLOAT16: return 2;
        case onnx::TensorProto::INT32:
        case onnx::TensorProto::UINT32:
        case onnx::TensorProto::FLOAT: return 4;
        case onnx::TensorProto::INT64:
        case onnx::TensorProto::UINT64:
        case onnx::TensorProto::DOUBLE: return 8;
        default: return 0;
    }
}

}  // namespace

void spell_out_operators_in_other_nodes(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    bool any = false;
    for (const auto& n : g.node())
        if (OnnxModel::domain_of(n).empty() &&
            (n.op_type() == "Size" || n.op_type() == "CastLike" || n.op_type() == "Trilu" ||
             n.op_type() == "QuantizeLinear" || n.op_type() == "DequantizeLinear" ||
             n.op_type() == "DynamicQuantizeLinear" || n.op_type() == "ConvInteger" || n.op_type() == "MatMulInteger"))
            any = true;
        else if (OnnxModel::domain_of(n) == kOnnxContribDomain && n.op_type() == "QGemm")
            any = true;
    if (!any) return;
    const std::set<std::string> run_time = onnx_run_time_tensors(g);

    OnnxSpellOut out(model);
    OnnxTensorTypes types(model);
    // The constant tensors a Trilu's k may be: initialisers and Constant nodes' values.
    std::map<std::string, const onnx::TensorProto*> constants;
    for (const auto& t : g.initializer()) constants.emplace(t.name(), &t);
    for (const auto& n : g.node())
        if (OnnxModel::domain_of(n).empty() && n.op_type() == "Constant" && n.output_size() == 1)
            for (const auto& a : n.attribute())
                if (a.name() == "value" && a.has_t()) constants.emplace(n.output(0), &a.t());
    auto float_constant = [&](float v, const OperatorDims& dims, const std::string& base) {
        onnx::TensorProto t;
        t.set_name(out.fresh(base));
        t.set_data_type(onnx::TensorProto::FLOAT);
        for (std::int64_t d : dims) t.add_dims(d);
        t.add_float_data(v);
        out.added.push_back(t);
        return t.name();
    };
    auto cast_to = [&](const std::string& t, std::int32_t to_type, const std::string& name,
                       const std::string& output = {}) {
        onnx::NodeProto* c = out.add_node("Cast", {t}, name, output);
        onnx::AttributeProto* to = c->add_attribute();
        to->set_name("to");
        to->set_type(onnx::AttributeProto::INT);
        to->set_i(to_type);
        return c->output(0);
    };
    auto eight_bits = [](std::int32_t e) { return e == onnx::TensorProto::INT8 || e == onnx::TensorProto::UINT8; };
    // A node's name in a message.
    auto named = [](const onnx::NodeProto& n) {
        return n.name().empty() ? fmt::format("the {} node of '{}'", n.op_type(), n.output(0))
                                : fmt::format("{} node '{}'", n.op_type(), n.name());
    };
    bool again = false;
    for (const onnx::NodeProto& node : out.old) {
        const std::string& type = node.op_type();
        const bool plain = OnnxModel::domain_of(node).empty() && node.input_size() >= 1 && !node.input(0).empty() &&
                           node.output_size() == 1 && !node.output(0).empty();
        const std::string base =
            !node.name().empty() ? node.name() : node.output_size() > 0 ? node.output(0) : std::string();

        if (plain && type == "Size") {
            const std::optional<OperatorDims> x = types.dims(node.input(0));
            if (all_sizes_known(x)) {
                std::int64_t count = 1;
                for (std::int64_t v : *x) count *= v;
                onnx::NodeProto* c = out.nodes.Add();
                c->set_op_type("Constant");
                c->set_name(out.fresh(base + "_count"));
                c->add_output(node.output(0));
                onnx::AttributeProto* a = c->add_attribute();
                a->set_name("value");
                a->set_type(onnx::AttributeProto::TENSOR);
                onnx::TensorProto* t = a->mutable_t();
                t->set_data_type(onnx::TensorProto::INT64);  // a scalar: no dims
                t->add_int64_data(count);
                out.changed = true;
                continue;
            }
        }

        if (plain && type == "CastLike" && node.input_size() == 2 && !node.input(1).empty()) {
            const std::int32_t to = types.elem_type(node.input(1));
            if (to != 0) {
                onnx::NodeProto* c = out.nodes.Add();
                c->set_op_type("Cast");
                c->set_name(out.fresh(base + "_cast"));
                c->add_input(node.input(0));
                c->add_output(node.output(0));
                onnx::AttributeProto* a = c->add_attribute();
                a->set_name("to");
                a->set_type(onnx::AttributeProto::INT);
                a->set_i(to);
                out.changed = true;
                continue;
            }
        }

        if (plain && type == "Trilu" && node.input_size() <= 2) {
            const std::optional<OperatorDims> x = types.dims(node.input(0));
            const std::int32_t elem = types.elem_type(node.input(0));
            const bool has_k = node.input_size() == 2 && !node.input(1).empty();
            const std::size_t zero_bytes = onnx_element_bytes(elem);
            if (all_sizes_known(x) && x->size() >= 2 && zero_bytes > 0) {
                for (std::int64_t v : *x)
                    if (v == 0)
                        throw NotImplementedError(fmt::format("{}: {}: its input '{}' of shape [{}] holds no element; "
                                                              "empty tensors are not supported",
                                                              model.filename(),
                                                              node.name().empty()
                                                                  ? fmt::format("the Trilu node of '{}'", node.output(0))
                                                                  : fmt::format("Trilu node '{}'", node.name()),
                                                              node.input(0), fmt::join(*x, ", ")));
                const std::int64_t rows = (*x)[x->size() - 2], cols = (*x)[x->size() - 1];
                const bool upper = operator_int_attribute(node, "upper", 1) != 0;
                std::optional<std::int64_t> k = has_k ? std::nullopt : std::optional<std::int64_t>(0);
                if (has_k)
                    if (const auto c = constants.find(node.input(1)); c != constants.end()) {
                        const NdArray v = model.tensor_values(*c->second, node.name());
                        if (v.size() == 1) k = v.to_int64s()[0];
                    }
                // The mask over the last two axes: an element (i, j) stays where j - i >= k
                // (upper) or j - i <= k (lower). With k known it is a constant; else a constant of
                // the offsets j - i, compared with k at run time.
                onnx::TensorProto d;
                d.set_name(out.fresh(base + (k ? "_mask" : "_offsets")));
                d.set_data_type(k ? onnx::TensorProto::BOOL : onnx::TensorProto::INT64);
                d.add_dims(rows);
                d.add_dims(cols);
                for (std::int64_t i = 0; i < rows; ++i)
                    for (std::int64_t j = 0; j < cols; ++j)
                        if (k) d.add_int32_data(upper ? j - i >= *k : j - i <= *k);
                        else d.add_int64_data(j - i);
                std::string mask = d.name();
                if (!k) {
                    onnx::NodeProto* cmp = out.nodes.Add();
                    cmp->set_op_type(upper ? "GreaterOrEqual" : "LessOrEqual");
                    cmp->set_name(out.fresh(base + "_mask"));
                    cmp->add_input(d.name());
                    cmp->add_input(node.input(1));
                    mask = out.fresh(node.output(0) + "_mask");
                    cmp->add_output(mask);
                }
                out.added.push_back(std::move(d));
                // A zero of the input's element type: all its bytes zero.
                onnx::TensorProto zero;
                zero.set_name(out.fresh(base + "_zero"));
                zero.set_data_type(elem);
                zero.add_dims(1);
                zero.set_raw_data(std::string(zero_bytes, '\0'));
                onnx::NodeProto* w = out.nodes.Add();
                w->set_op_type("Where");
                w->set_name(out.fresh(base + "_where"));
                w->add_input(mask);
                w->add_input(node.input(0));
                w->add_input(zero.name());
                w->add_output(node.output(0));
                out.added.push_back(std::move(zero));
                out.changed = true;
                continue;
            }
        }
        if (plain && (type == "QuantizeLinear" || type == "DequantizeLinear") && node.input_size() >= 2 &&
            node.input_size() <= 3 && !node.input(1).empty() && operator_int_attribute(node, "block_size", 0) == 0) {
            const bool quantize = type == "QuantizeLinear";
            const std::string& scale = node.input(1);
            const std::string zero = node.input_size() == 3 ? node.input(2) : std::string();
            const bool at_run_time = run_time.contains(scale) || (!zero.empty() && run_time.contains(zero));
            const std::optional<OperatorDims> x = types.dims(node.input(0));
            const std::optional<OperatorDims> s = types.dims(scale);
            const std::int32_t data_type = types.elem_type(node.input(0));
            // The codes' type: the zero point's, else (opset 21) output_dtype, else uint8.
            const std::int32_t codes = !zero.empty() ? types.elem_type(zero)
                                       : quantize ? static_cast<std::int32_t>(operator_int_attribute(
                                                        node, "output_dtype", onnx::TensorProto::UINT8))
                                                  : data_type;
            std::optional<std::pair<double, double>> range;
            switch (codes) {
                case onnx::TensorProto::UINT8: range = {0.0, 255.0}; break;
                case onnx::TensorProto::INT8: range = {-128.0, 127.0}; break;
                case onnx::TensorProto::UINT16: range = {0.0, 65535.0}; break;
                case onnx::TensorProto::INT16: range = {-32768.0, 32767.0}; break;
                case onnx::TensorProto::INT32:
                    if (!quantize) range = {-2147483648.0, 2147483647.0};
                    break;
                default: break;
            }
            std::int64_t count = 1;
            if (s)
                for (std::int64_t v : *s) count *= v;
            const bool known = at_run_time && x && all_sizes_known(s) && s->size() <= 1 && range &&
                               types.elem_type(scale) == onnx::TensorProto::FLOAT &&
                               (quantize ? data_type == onnx::TensorProto::FLOAT : data_type == codes);
            // Per axis: the scale (and zero point) lie along `axis`, reshaped to broadcast there.
            std::int64_t axis = operator_int_attribute(node, "axis", 1);
            const auto rank = x ? static_cast<std::int64_t>(x->size()) : 0;
            if (axis < 0) axis += rank;
            const bool per_axis = known && count > 1;
            if (known && (!per_axis || (axis >= 0 && axis < rank && (*x)[static_cast<std::size_t>(axis)] == count))) {
                auto cast = [&](onnx::NodeProto* n, std::int32_t to_type) {
                    onnx::AttributeProto* to = n->add_attribute();
                    to->set_name("to");
                    to->set_type(onnx::AttributeProto::INT);
                    to->set_i(to_type);
                    return n->output(0);
                };
                // Per axis, the values lie along `axis` of a shape of the input's rank, ones elsewhere.
                OperatorDims along(static_cast<std::size_t>(rank), 1);
                if (per_axis) along[static_cast<std::size_t>(axis)] = count;
                // The scale or zero point as a float operand: a constant written as float values
                // (a Cast or Reshape of it would give a folded constant a batch axis the data
                // lacks), a run-time one reshaped (per axis) and cast.
                auto operand = [&](const std::string& t, const std::string& what) {
                    if (const auto c = constants.find(t); c != constants.end()) {
                        const NdArray v = model.tensor_values(*c->second, node.name());
                        onnx::TensorProto f;
                        f.set_name(out.fresh(base + "_" + what));
                        f.set_data_type(onnx::TensorProto::FLOAT);
                        for (std::int64_t d : per_axis ? along : OperatorDims(v.shape().begin(), v.shape().end()))
                            f.add_dims(d);
                        for (double e : v.to_doubles()) f.add_float_data(static_cast<float>(e));
                        const std::string name = f.name();
                        out.added.push_back(std::move(f));
                        return name;
                    }
                    std::string v = t;
                    if (per_axis) {
                        onnx::TensorProto shape;
                        shape.set_name(out.fresh(base + "_" + what + "_shape"));
                        shape.set_data_type(onnx::TensorProto::INT64);
                        shape.add_dims(static_cast<std::int64_t>(along.size()));
                        for (std::int64_t d : along) shape.add_int64_data(d);
                        const std::string name = shape.name();
                        out.added.push_back(std::move(shape));
                        v = out.add_node("Reshape", {v, name}, base + "_" + what + "_along_axis")->output(0);
                    }
                    if (types.elem_type(t) != onnx::TensorProto::FLOAT)
                        v = cast(out.add_node("Cast", {v}, base + "_" + what + "_float"), onnx::TensorProto::FLOAT);
                    return v;
                };
                const std::string sb = operand(scale, "scale");
                const std::string zb = zero.empty() ? std::string() : operand(zero, "zero");
                if (quantize) {
                    const OperatorDims ones;  // a scalar
                    // saturate(round_half_even(x / scale) + zero), then the codes' type.
                    std::string v = out.add_node("Div", {node.input(0), sb}, base + "_scaled")->output(0);
                    v = out.add_node("Round", {v}, base + "_rounded")->output(0);
                    if (!zb.empty()) v = out.add_node("Add", {v, zb}, base + "_shifted")->output(0);
                    v = out.add_node("Max", {v, float_constant(static_cast<float>(range->first), ones, base + "_lowest")},
                                 base + "_above")
                            ->output(0);
                    v = out.add_node("Min", {v, float_constant(static_cast<float>(range->second), ones, base + "_highest")},
                                 base + "_saturated")
                            ->output(0);
                    cast(out.add_node("Cast", {v}, base + "_codes", node.output(0)), codes);
                } else {
                    // (codes - zero) * scale, the difference exact in float for codes of 16 bits.
                    std::string v =
                        cast(out.add_node("Cast", {node.input(0)}, base + "_codes_float"), onnx::TensorProto::FLOAT);
                    if (!zb.empty()) v = out.add_node("Sub", {v, zb}, base + "_centred")->output(0);
                    out.add_node("Mul", {v, sb}, base + "_real", node.output(0));
                }
                out.changed = true;
                continue;
            }
        }
        if (plain && type == "ConvInteger" && node.input_size() >= 2 && node.input_size() <= 4 && !node.input(1).empty()) {
            const std::optional<OperatorDims> w = types.dims(node.input(1));
            if (eight_bits(types.elem_type(node.input(0))) && eight_bits(types.elem_type(node.input(1))) &&
                all_sizes_known(w) && w->size() >= 3) {
                // Each output sums K products of differences of 8-bit codes (at most 255 each way):
                // below 2^24 every partial sum is an integer float holds exactly, in any order.
                std::int64_t taps = 1;
                for (std::size_t i = 1; i < w->size(); ++i) taps *= (*w)[i];
                constexpr std::int64_t kExactTaps = (std::int64_t{1} << 24) / (255 * 255);
                if (taps > kExactTaps)
                    throw NotImplementedError(fmt::format(
                        "{}: {}: each output sums {} products of 8-bit differences, which float sums can round; "
                        "up to {} are converted", model.filename(), named(node), taps, kExactTaps));
                auto to_float = [&](const std::string& t, const std::string& what) {
                    return cast_to(t, onnx::TensorProto::FLOAT, base + what);
                };
                const std::string xz = node.input_size() > 2 ? node.input(2) : std::string();
                const std::string wz = node.input_size() > 3 ? node.input(3) : std::string();
                const auto xz_c = xz.empty() ? constants.end() : constants.find(xz);
                const auto w_c = constants.find(node.input(1));
                const auto wz_c = wz.empty() ? constants.end() : constants.find(wz);
                const std::int64_t out_channels = (*w)[0];
                // A run-time weight zero point of unknown length, or weights holding nothing: the
                // node is left to its refusal.
                if (out_channels < 1 || taps < 1 || (!wz.empty() && wz_c == constants.end() && !all_sizes_known(types.dims(wz)))) {
                    out.keep(node);
                    continue;
                }
                // The data less its zero point, in float; a constant zero point written as a float
                // scalar (a Cast of a folded constant would give it a batch axis the data lacks).
                std::string xv = to_float(node.input(0), "_x_float");
                if (!xz.empty()) {
                    std::string zv;
                    if (xz_c != constants.end()) {
                        const NdArray v = model.tensor_values(*xz_c->second, node.name());
                        if (v.size() != 1)
                            throw InvalidModelError(fmt::format("{}: ConvInteger node of '{}': x_zero_point holds {} "
                                                                "values (one is allowed)",
                                                                model.filename(), node.output(0), v.size()));
                        zv = float_constant(static_cast<float>(v.to_doubles()[0]), {}, base + "_x_zero");
                    } else {
                        zv = to_float(xz, "_x_zero_float");
                    }
                    xv = out.add_node("Sub", {xv, zv}, base + "_x_centred")->output(0);
                }
                // The weights less their zero point (one, or one per output channel).
                std::string wv;
                if (w_c != constants.end() && (wz.empty() || wz_c != constants.end())) {
                    const NdArray wa = model.tensor_values(*w_c->second, node.name());
                    std::vector<double> zeros = {0.0};
                    if (!wz.empty()) zeros = model.tensor_values(*wz_c->second, node.name()).to_doubles();
                    if (zeros.size() != 1 && static_cast<std::int64_t>(zeros.size()) != out_channels)
                        throw InvalidModelError(fmt::format("{}: ConvInteger node of '{}': w_zero_point holds {} values "
                                                            "for {} output channels", model.filename(), node.output(0),
                                                            zeros.size(), out_channels));
                    onnx::TensorProto f;
                    f.set_name(out.fresh(base + "_weights"));
                    f.set_data_type(onnx::TensorProto::FLOAT);
                    for (std::int64_t d : *w) f.add_dims(d);
                    const std::vector<double> values = wa.to_doubles();
                    const std::size_t per_channel = values.size() / static_cast<std::size_t>(out_channels);
                    for (std::size_t i = 0; i < values.size(); ++i)
                        f.add_float_data(static_cast<float>(values[i] - zeros[zeros.size() == 1 ? 0 : i / per_channel]));
                    wv = f.name();
                    out.added.push_back(std::move(f));
                } else {
                    wv = to_float(node.input(1), "_w_float");
                    if (!wz.empty()) {
                        const std::optional<OperatorDims> zd = types.dims(wz);
                        std::int64_t count = 1;
                        for (std::int64_t v : *zd) count *= v;
                        std::string zv = wz;
                        if (count > 1) {
                            // One per output channel: along the weights' first axis.
                            onnx::TensorProto shape;
                            shape.set_name(out.fresh(base + "_w_zero_shape"));
                            shape.set_data_type(onnx::TensorProto::INT64);
                            shape.add_dims(static_cast<std::int64_t>(w->size()));
                            for (std::size_t i = 0; i < w->size(); ++i) shape.add_int64_data(i == 0 ? count : 1);
                            zv = out.add_node("Reshape", {zv, shape.name()}, base + "_w_zero_along")->output(0);
                            out.added.push_back(std::move(shape));
                        }
                        wv = out.add_node("Sub", {wv, to_float(zv, "_w_zero_float")}, base + "_w_centred")->output(0);
                    }
                }
                onnx::NodeProto* conv = out.add_node("Conv", {xv, wv}, base + "_float_sum");
                for (const auto& a : node.attribute()) *conv->add_attribute() = a;
                cast_to(conv->output(0), onnx::TensorProto::INT32, base + "_sum", node.output(0));
                out.changed = true;
                continue;
            }
        }
        if (plain && type == "MatMulInteger" && node.input_size() >= 2 && node.input_size() <= 4 &&
            !node.input(1).empty() && eight_bits(types.elem_type(node.input(0))) &&
            eight_bits(types.elem_type(node.input(1)))) {
            // The product of the centred codes as a float MatMul, exact where no sum can pass
            // 2^24: then every partial sum is an integer float holds, in any order.
            auto input = [&](int k) { return k < node.input_size() ? node.input(k) : std::string(); };
            const std::string& a = node.input(0);
            const std::string& b = node.input(1);
            const std::string az = input(2), bz = input(3);
            const std::optional<OperatorDims> ad = types.dims(a), bd = types.dims(b);
            const auto b_c = constants.find(b);
            const auto az_c = az.empty() ? constants.end() : constants.find(az);
            const auto bz_c = bz.empty() ? constants.end() : constants.find(bz);
            const std::optional<OperatorDims> azd = az.empty() ? std::nullopt : types.dims(az);
            const std::optional<OperatorDims> bzd = bz.empty() ? std::nullopt : types.dims(bz);
            // The product's depth K and A's rows M, from the shapes as far as they are known.
            std::int64_t depth = ad && !ad->empty() ? ad->back() : -1;
            if (depth < 1 && bd && !bd->empty()) depth = (*bd)[bd->size() > 1 ? bd->size() - 2 : 0];
            const std::int64_t rows = ad && ad->size() > 1 ? (*ad)[ad->size() - 2] : 1;
            // How many values a zero point holds (1 when absent).
            auto zero_count = [&](const std::string& zero,
                                  std::map<std::string, const onnx::TensorProto*>::const_iterator zc,
                                  const std::optional<OperatorDims>& dims) -> std::int64_t {
                if (zero.empty()) return 1;
                if (zc != constants.end()) return model.tensor_values(*zc->second, node.name()).size();
                std::int64_t n = 1;
                for (std::int64_t v : *dims) n *= v;
                return n;
            };
            // A zero point of a run-time size unknown, or sizes unknown: left to the refusal.
            if (depth < 1 || !bd || (!az.empty() && az_c == constants.end() && !all_sizes_known(azd)) ||
                (!bz.empty() && bz_c == constants.end() && !all_sizes_known(bzd))) {
                out.keep(node);
                continue;
            }
            // The widest difference of a code from its zero point: over a constant zero point's
            // values, else over the codes' whole range.
            auto spread = [&](std::int32_t codes, const std::string& zero,
                              std::map<std::string, const onnx::TensorProto*>::const_iterator zc) {
                const double lo = codes == onnx::TensorProto::UINT8 ? 0.0 : -128.0, hi = lo + 255.0;
                if (zero.empty()) return std::max(-lo, hi);
                if (zc == constants.end()) return hi - lo;
                double widest = 0.0;
                for (double z : model.tensor_values(*zc->second, node.name()).to_doubles())
                    widest = std::max({widest, z - lo, hi - z});
                return widest;
            };
            const double a_spread = spread(types.elem_type(a), az, az_c);
            // One zero point for A, or one per row of A.
            const std::int64_t a_zeros = zero_count(az, az_c, azd);
            if (a_zeros != 1 && a_zeros != rows)
                throw InvalidModelError(fmt::format("{}: {}: a_zero_point holds {} values for {} rows of A",
                                                    model.filename(), named(node), a_zeros, rows));
            std::string av = cast_to(a, onnx::TensorProto::FLOAT, base + "_a_float");
            if (!az.empty()) {
                const OperatorDims along = a_zeros > 1 ? OperatorDims{rows, 1} : OperatorDims{};
                std::string zv;
                if (az_c != constants.end()) {
                    onnx::TensorProto f;
                    f.set_name(out.fresh(base + "_a_zero"));
                    f.set_data_type(onnx::TensorProto::FLOAT);
                    for (std::int64_t d : along) f.add_dims(d);
                    for (double z : model.tensor_values(*az_c->second, node.name()).to_doubles())
                        f.add_float_data(static_cast<float>(z));
                    zv = f.name();
                    out.added.push_back(std::move(f));
                } else {
                    zv = az;
                    if (a_zeros > 1) {
                        // One per row: along A's second last axis.
                        onnx::TensorProto shape;
                        shape.set_name(out.fresh(base + "_a_zero_shape"));
                        shape.set_data_type(onnx::TensorProto::INT64);
                        shape.add_dims(2);
                        for (std::int64_t d : along) shape.add_int64_data(d);
                        zv = out.add_node("Reshape", {zv, shape.name()}, base + "_a_zero_along")->output(0);
                        out.added.push_back(std::move(shape));
                    }
                    zv = cast_to(zv, onnx::TensorProto::FLOAT, base + "_a_zero_float");
                }
                av = out.add_node("Sub", {av, zv}, base + "_a_centred")->output(0);
            }
            // One zero point for B, or one per column of B.
            const std::int64_t columns = bd->size() > 1 ? bd->back() : 1;
            const std::int64_t b_zeros = zero_count(bz, bz_c, bzd);
            if (b_zeros != 1 && b_zeros != columns)
                throw InvalidModelError(fmt::format("{}: {}: b_zero_point holds {} values for {} columns of B",
                                                    model.filename(), named(node), b_zeros, columns));
            std::string bv;
            double bound = 0.0;
            if (b_c != constants.end() && (bz.empty() || bz_c != constants.end())) {
                // Constant weights: centred once, and the bound is each column's own.
                const NdArray wa = model.tensor_values(*b_c->second, node.name());
                std::vector<double> zeros = {0.0};
                if (!bz.empty()) zeros = model.tensor_values(*bz_c->second, node.name()).to_doubles();
                const std::vector<double> values = wa.to_doubles();
                const NdShape& ws = wa.shape();
                const auto n = static_cast<std::size_t>(ws.size() > 1 ? ws.back() : 1);
                const auto k = static_cast<std::size_t>(ws.empty() ? 1 : ws[ws.size() > 1 ? ws.size() - 2 : 0]);
                if (n != static_cast<std::size_t>(columns) || k < 1 || n < 1 || values.size() % (k * n) != 0)
                    throw InvalidModelError(fmt::format("{}: {}: B of shape [{}] for {} columns", model.filename(),
                                                        named(node), fmt::join(ws, ", "), columns));
                std::vector<double> column_sums(values.size() / k, 0.0);
                onnx::TensorProto f;
                f.set_name(out.fresh(base + "_b_centred"));
                f.set_data_type(onnx::TensorProto::FLOAT);
                for (std::int64_t d : wa.shape()) f.add_dims(d);
                for (std::size_t i = 0; i < values.size(); ++i) {
                    const double v = values[i] - zeros[zeros.size() == 1 ? 0 : i % n];
                    f.add_float_data(static_cast<float>(v));
                    column_sums[i / (k * n) * n + i % n] += std::abs(v);
                }
                for (double c : column_sums) bound = std::max(bound, a_spread * c);
                bv = f.name();
                out.added.push_back(std::move(f));
            } else {
                bound = a_spread * spread(types.elem_type(b), bz, bz_c) * static_cast<double>(depth);
                bv = cast_to(b, onnx::TensorProto::FLOAT, base + "_b_float");
                if (!bz.empty()) {
                    // A constant zero point written as float values; one per column broadcasts
                    // along B's last axis as it stands.
                    std::string zv;
                    if (bz_c != constants.end()) {
                        onnx::TensorProto f;
                        f.set_name(out.fresh(base + "_b_zero"));
                        f.set_data_type(onnx::TensorProto::FLOAT);
                        if (b_zeros > 1) f.add_dims(b_zeros);
                        for (double z : model.tensor_values(*bz_c->second, node.name()).to_doubles())
                            f.add_float_data(static_cast<float>(z));
                        zv = f.name();
                        out.added.push_back(std::move(f));
                    } else {
                        zv = cast_to(bz, onnx::TensorProto::FLOAT, base + "_b_zero_float");
                    }
                    bv = out.add_node("Sub", {bv, zv}, base + "_b_centred")->output(0);
                }
            }
            constexpr double kExactSum = 16777216.0;  // 2^24
            if (bound > kExactSum)
                throw NotImplementedError(fmt::format(
                    "{}: {}: its sums of {} products of 8-bit differences can reach {}, above 2^24 = 16777216, where "
                    "float sums can round; only products whose sums stay within it are converted",
                    model.filename(), named(node), depth, static_cast<std::int64_t>(bound)));
            const std::string sum = out.add_node("MatMul", {av, bv}, base + "_float_sum")->output(0);
            cast_to(sum, onnx::TensorProto::INT32, base + "_sum", node.output(0));
            out.changed = true;
            continue;
        }
        if (type == "DynamicQuantizeLinear" && OnnxModel::domain_of(node).empty() && node.input_size() == 1 &&
            node.output_size() == 3 && types.elem_type(node.input(0)) == onnx::TensorProto::FLOAT) {
            // The operator's own function body: uint8 codes over the range of x widened to hold
            // 0, the zero point rounded half to even; its QuantizeLinear then becomes arithmetic
            // (the pass runs once more below).
            const std::string& x = node.input(0);
            auto reduce = [&](const char* op, const std::string& what) {
                onnx::NodeProto* r = out.add_node(op, {x}, base + what);
                onnx::AttributeProto* k = r->add_attribute();
                k->set_name("keepdims");
                k->set_type(onnx::AttributeProto::INT);
                k->set_i(0);
                return r->output(0);
            };
            const std::string zero = float_constant(0.0f, {}, base + "_q_min");
            const std::string top = float_constant(255.0f, {}, base + "_q_max");
            const std::string lo = out.add_node("Min", {reduce("ReduceMin", "_x_min"), zero}, base + "_lo")->output(0);
            const std::string hi = out.add_node("Max", {reduce("ReduceMax", "_x_max"), zero}, base + "_hi")->output(0);
            const std::string range = out.add_node("Sub", {hi, lo}, base + "_range")->output(0);
            const std::string scale = out.add_node("Div", {range, top}, base + "_scale")->output(0);
            const std::string scaled = out.add_node("Div", {lo, scale}, base + "_lo_scaled")->output(0);
            const std::string initial = out.add_node("Sub", {zero, scaled}, base + "_zero_initial")->output(0);
            const std::string clipped = out.add_node("Clip", {initial, zero, top}, base + "_zero_clipped")->output(0);
            const std::string rounded = out.add_node("Round", {clipped}, base + "_zero_rounded")->output(0);
            onnx::NodeProto* zp = out.add_node("Cast", {rounded}, base + "_zero_point");
            onnx::AttributeProto* to = zp->add_attribute();
            to->set_name("to");
            to->set_type(onnx::AttributeProto::INT);
            to->set_i(onnx::TensorProto::UINT8);
            out.add_node("QuantizeLinear", {x, scale, zp->output(0)}, base + "_codes", node.output(0));
            // The scale and zero point as outputs of their own: the quantisation reads them as
            // computed, not as the graph's outputs.
            for (int k : {1, 2})
                if (!node.output(k).empty())
                    out.add_node("Identity", {k == 1 ? scale : zp->output(0)}, base + "_output", node.output(k));
            again = true;
            out.changed = true;
            continue;
        }
        if (type == "QGemm" && OnnxModel::domain_of(node) == kOnnxContribDomain && node.input_size() >= 6 &&
            node.output_size() == 1 && !node.output(0).empty()) {
            // Y = alpha * A'B' + C' in real values, C quantised by alpha * a_scale * b_scale (zero
            // point 0), then quantised by y_scale when it is given: the DequantizeLinear, Gemm
            // and QuantizeLinear of a QDQ model, which the walk imports as such. A and B's scales
            // must be constants (one for A, one or one a column for B).
            auto input = [&](int k) { return k < node.input_size() ? node.input(k) : std::string(); };
            const std::optional<OperatorDims> b = types.dims(input(3));
            const auto a_scale = constants.find(input(1));
            const auto b_scale = constants.find(input(4));
            const bool trans_b = operator_int_attribute(node, "transB", 0) != 0;
            float alpha = 1.0f;
            for (const auto& a : node.attribute())
                if (a.name() == "alpha") alpha = a.f();
            const bool y_quantised = !input(7).empty();
            if (b && b->size() == 2 && a_scale != constants.end() && b_scale != constants.end() &&
                (!y_quantised || !input(8).empty())) {
                const NdArray as = model.tensor_values(*a_scale->second, node.name());
                const NdArray bs = model.tensor_values(*b_scale->second, node.name());
                const std::int64_t columns = (*b)[trans_b ? 0 : 1];
                if (as.size() == 1 && (bs.size() == 1 || bs.size() == columns)) {
                    auto dequantise = [&](const std::string& codes, const std::string& scale, const std::string& zero,
                                          std::int64_t axis, const std::string& what) {
                        onnx::NodeProto* dq = out.add_node("DequantizeLinear", {codes, scale}, base + "_" + what);
                        if (!zero.empty()) dq->add_input(zero);
                        if (axis >= 0) {
                            onnx::AttributeProto* a = dq->add_attribute();
                            a->set_name("axis");
                            a->set_type(onnx::AttributeProto::INT);
                            a->set_i(axis);
                        }
                        return dq->output(0);
                    };
                    const bool per_column = bs.size() > 1;
                    // alpha goes into B's scales: the product then has none of its own, the form
                    // whose quantised weights fold into it.
                    std::string b_scales = input(4);
                    if (alpha != 1.0f) {
                        onnx::TensorProto t;
                        t.set_name(out.fresh(base + "_b_scale_alpha"));
                        t.set_data_type(onnx::TensorProto::FLOAT);
                        for (std::int64_t d : bs.shape()) t.add_dims(d);
                        for (double v : bs.to_doubles())
                            t.add_float_data(static_cast<float>(static_cast<double>(alpha) * v));
                        b_scales = t.name();
                        out.added.push_back(std::move(t));
                    }
                    const std::string af = dequantise(input(0), input(1), input(2), -1, "a_real");
                    const std::string bf =
                        dequantise(input(3), b_scales, input(5), per_column ? (trans_b ? 0 : 1) : -1, "b_real");
                    std::string cf;
                    if (!input(6).empty()) {
                        onnx::TensorProto cs;
                        cs.set_name(out.fresh(base + "_c_scale"));
                        cs.set_data_type(onnx::TensorProto::FLOAT);
                        if (per_column) cs.add_dims(columns);
                        const std::vector<double> bv = bs.to_doubles();
                        for (double v : bv)
                            cs.add_float_data(static_cast<float>(static_cast<double>(alpha) * as.to_doubles()[0] * v));
                        const std::string name = cs.name();
                        out.added.push_back(std::move(cs));
                        const std::optional<OperatorDims> c = types.dims(input(6));
                        cf = dequantise(input(6), name, {}, per_column && c ? static_cast<std::int64_t>(c->size()) - 1 : -1,
                                        "c_real");
                    }
                    onnx::NodeProto* gemm = out.add_node("Gemm", {af, bf}, base + "_gemm",
                                                     y_quantised ? std::string() : node.output(0));
                    if (!cf.empty()) gemm->add_input(cf);
                    for (const auto& a : node.attribute())
                        if (a.name() == "transA" || a.name() == "transB") *gemm->add_attribute() = a;
                    if (y_quantised) out.add_node("QuantizeLinear", {gemm->output(0), input(7), input(8)}, base + "_y", node.output(0));
                    out.changed = true;
                    continue;
                }
            }
        }
        if (type == "QGemm" && OnnxModel::domain_of(node) == kOnnxContribDomain)
            throw NotImplementedError(fmt::format(
                "{}: QGemm node '{}': only the form with constant scales (one for A; one, or one a column, for a "
                "2-D B), B's shape known and a y_zero_point with any y_scale is imported",
                model.filename(), base));
        out.keep(node);
    }
    if (out.finish() && again) spell_out_operators_in_other_nodes(model);
}

}  // namespace corvane

namespace corvane {

namespace {

// A new int64 vector initialiser of `values` (a Reshape's shape), named after `base`.
std::string int64_vector(OnnxSpellOut& out, const std::vector<std::int64_t>& values, const std::string& base) {
    onnx::TensorProto t;
    t.set_name(out.fresh(base));
    t.set_data_type(onnx::TensorProto::INT64);
    t.add_dims(static_cast<std::int64_t>(values.size()));
    for (std::int64_t v : values) t.add_int64_data(v);
    out.added.push_back(t);
    return t.name();
}

void add_axis_attribute(onnx::NodeProto& node, std::int64_t axis) {
    onnx::AttributeProto* a = node.add_attribute();
    a->set_name("axis");
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(axis);
}

// Who gives and who reads each tensor of a graph, its initialisers and its outputs, by name.
struct TensorLinks {
    explicit TensorLinks(const onnx::GraphProto& g) {
        for (const auto& t : g.initializer()) initialisers.emplace(t.name(), &t);
        for (const auto& n : g.node()) {
            for (const auto& o : n.output()) producer.emplace(o, &n);
            for (const auto& i : n.input()) readers[i].push_back(&n);
        }
        for (const auto& o : g.output()) outputs.insert(o.name());
    }
    std::map<std::string, const onnx::TensorProto*> initialisers;
    std::map<std::string, const onnx::NodeProto*> producer;
    std::map<std::string, std::vector<const onnx::NodeProto*>> readers;
    std::set<std::string> outputs;
};

}  // namespace

void spell_out_flattened_normalisations(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    const auto opset = model.opsets().find("");
    if (opset == model.opsets().end() || opset->second >= 13) return;
    auto normalises = [](const onnx::NodeProto& n) {
        return OnnxModel::domain_of(n).empty() && n.input_size() == 1 && n.output_size() == 1 &&
               (n.op_type() == "Softmax" || n.op_type() == "LogSoftmax" || n.op_type() == "Hardmax");
    };
    if (std::none_of(g.node().begin(), g.node().end(), normalises)) return;
    // A constant's normalisation is folded by its layer, which reads the flattened axis itself.
    const std::set<std::string> run_time = onnx_run_time_tensors(g);
    OnnxSpellOut out(model);
    OnnxTensorTypes types(model);
    for (const onnx::NodeProto& node : out.old) {
        const std::optional<OperatorDims> x = normalises(node) ? types.dims(node.input(0)) : std::nullopt;
        if (!all_sizes_known(x) || !run_time.contains(node.input(0))) {
            out.keep(node);
            continue;
        }
        const auto rank = static_cast<std::int64_t>(x->size());
        std::int64_t axis = operator_int_attribute(node, "axis", 1);
        if (axis < 0) axis += rank;
        // An axis out of range, or one axis of more than one element from it on: the layer's own case.
        if (axis < 0 || axis >= rank ||
            std::count_if(x->begin() + axis, x->end(), [](std::int64_t d) { return d != 1; }) < 2) {
            out.keep(node);
            continue;
        }
        std::int64_t rows = 1, cols = 1;
        for (std::int64_t i = 0; i < rank; ++i) (i < axis ? rows : cols) *= (*x)[static_cast<std::size_t>(i)];
        const std::string base = !node.name().empty() ? node.name() : node.output(0);
        // The operator's own definition: the input as a matrix of rows by the flattened rest,
        // normalised along its second axis, then given back its shape.
        onnx::NodeProto* flat = out.add_node("Reshape", {node.input(0), int64_vector(out, {rows, cols}, base + "_rows")},
                                             base + "_flat");
        onnx::NodeProto* norm = out.add_node(node.op_type(), {flat->output(0)}, base);
        for (const auto& a : node.attribute())
            if (a.name() != "axis") *norm->add_attribute() = a;
        add_axis_attribute(*norm, 1);
        out.add_node("Reshape", {norm->output(0), int64_vector(out, *x, base + "_shape")}, base + "_unflat", node.output(0));
        out.changed = true;
    }
    out.finish();
}

void spell_out_gathers_of_outer_axes(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    auto gathers = [](const onnx::NodeProto& n) {
        return OnnxModel::domain_of(n).empty() && n.op_type() == "Gather" && n.input_size() == 2 &&
               n.output_size() == 1 && !n.input(0).empty() && !n.input(1).empty();
    };
    if (std::none_of(g.node().begin(), g.node().end(), gathers)) return;
    // The constant tensors the indices may be: initialisers and Constant nodes' values.
    std::map<std::string, const onnx::TensorProto*> constants;
    for (const auto& t : g.initializer()) constants.emplace(t.name(), &t);
    for (const auto& n : g.node())
        if (OnnxModel::domain_of(n).empty() && n.op_type() == "Constant" && n.output_size() == 1)
            for (const auto& a : n.attribute())
                if (a.name() == "value" && a.has_t()) constants.emplace(n.output(0), &a.t());
    // A table (a constant's gather) keeps its lookup: an embedding's rows stay the rows.
    const std::set<std::string> run_time = onnx_run_time_tensors(g);
    OnnxSpellOut out(model);
    OnnxTensorTypes types(model);
    for (const onnx::NodeProto& node : out.old) {
        const bool plain = gathers(node) && run_time.contains(node.input(0)) && constants.contains(node.input(1));
        const std::optional<OperatorDims> x = plain ? types.dims(node.input(0)) : std::nullopt;
        if (!all_sizes_known(x)) {
            out.keep(node);
            continue;
        }
        const auto rank = static_cast<std::int64_t>(x->size());
        std::int64_t axis = operator_int_attribute(node, "axis", 0);
        if (axis < 0) axis += rank;
        const onnx::TensorProto& indices = *constants.at(node.input(1));
        const OperatorDims idx(indices.dims().begin(), indices.dims().end());
        OperatorDims y(x->begin(), x->begin() + std::clamp<std::int64_t>(axis, 0, rank));
        y.insert(y.end(), idx.begin(), idx.end());
        if (axis >= 0 && axis < rank) y.insert(y.end(), x->begin() + axis + 1, x->end());
        std::int64_t count = 1;
        for (std::int64_t v : idx) count *= v;
        // The forms the layer's axis labels leave without a kernel axis: the first axis when it
        // holds one element (a batch of one picked from, or repeated), is the vector's only one
        // or is picked by a matrix of indices (any axis number: -2 of two axes too). Others keep
        // their own gather (the outer axes of five or six the kernel walks along n itself).
        const bool outer = axis == 0 && rank >= 1 && ((*x)[0] == 1 || rank == 1 || idx.size() >= 2);
        if (!outer || y.empty() || count < 1) {
            out.keep(node);
            continue;
        }
        std::int64_t before = 1, after = 1;
        for (std::int64_t i = 0; i < rank; ++i)
            if (i != axis) (i < axis ? before : after) *= (*x)[static_cast<std::size_t>(i)];
        const std::string base = !node.name().empty() ? node.name() : node.output(0);
        const std::int64_t size = (*x)[static_cast<std::size_t>(axis)];
        if (size == 1 && count == 1) {
            // One index of an axis of one (0 or -1, else the model is invalid): the same elements.
            const std::int64_t at = model.tensor_values(indices, node.name()).to_int64s().at(0);
            if (at != 0 && at != -1) {
                out.keep(node);  // the layer names the index outside the axis
                continue;
            }
            out.add_node("Reshape", {node.input(0), int64_vector(out, y, base + "_shape")}, base, node.output(0));
            out.changed = true;
            continue;
        }
        // The data as [outer, axis, inner], gathered along its middle axis by the indices read
        // flat (a matrix of them picks the same elements in the same order), then given the
        // output's shape.
        std::string picked = node.input(1);
        if (idx.size() > 1) {
            onnx::TensorProto t;
            t.set_name(out.fresh(base + "_indices"));
            t.set_data_type(onnx::TensorProto::INT64);
            t.add_dims(count);
            for (std::int64_t v : model.tensor_values(indices, node.name()).to_int64s()) t.add_int64_data(v);
            picked = t.name();
            out.added.push_back(std::move(t));
        }
        onnx::NodeProto* flat =
            out.add_node("Reshape", {node.input(0), int64_vector(out, {before, size, after}, base + "_rows")}, base + "_flat");
        onnx::NodeProto* pick = out.add_node("Gather", {flat->output(0), picked}, base);
        add_axis_attribute(*pick, 1);
        out.add_node("Reshape", {pick->output(0), int64_vector(out, y, base + "_shape")}, base + "_unflat", node.output(0));
        out.changed = true;
    }
    out.finish();
}

void spell_out_constant_compresses(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    auto compresses = [](const onnx::NodeProto& n) {
        return OnnxModel::domain_of(n).empty() && n.op_type() == "Compress" && n.input_size() == 2 &&
               n.output_size() == 1 && !n.input(0).empty() && !n.input(1).empty() && !n.output(0).empty();
    };
    if (std::none_of(g.node().begin(), g.node().end(), compresses)) return;
    std::set<std::string> inputs;
    for (const auto& i : g.input()) inputs.insert(i.name());
    std::map<std::string, const onnx::TensorProto*> constants;
    const auto note_constants = [&] {
        constants.clear();
        for (const auto& t : g.initializer())
            if (!inputs.contains(t.name())) constants.emplace(t.name(), &t);
        for (const auto& n : g.node())
            if (OnnxModel::domain_of(n).empty() && n.op_type() == "Constant" && n.output_size() == 1)
                for (const auto& a : n.attribute())
                    if (a.name() == "value" && a.has_t()) constants.emplace(n.output(0), &a.t());
    };
    note_constants();
    // A condition a comparison or Cast computes from constants alone (a Greater of two stored
    // tensors, a Cast of a stored one) is folded into a Constant first, as the later mask fold
    // would: the Compress then reads a constant condition. One the data decides stays a node.
    if (std::any_of(g.node().begin(), g.node().end(),
                    [&](const onnx::NodeProto& n) { return compresses(n) && !constants.contains(n.input(1)); })) {
        fold_constant_masks(model);
        note_constants();
    }
    OnnxSpellOut out(model);
    OnnxTensorTypes types(model);
    for (const onnx::NodeProto& node : out.old) {
        const auto c = compresses(node) ? constants.find(node.input(1)) : constants.end();
        const std::optional<OperatorDims> x = c != constants.end() ? types.dims(node.input(0)) : std::nullopt;
        if (!all_sizes_known(x) || x->empty() || c->second->dims_size() != 1) {
            out.keep(node);
            continue;
        }
        const auto rank = static_cast<std::int64_t>(x->size());
        const bool has_axis = std::any_of(node.attribute().begin(), node.attribute().end(),
                                          [](const onnx::AttributeProto& a) { return a.name() == "axis"; });
        std::int64_t axis = operator_int_attribute(node, "axis", 0);
        if (axis < 0) axis += rank;
        if (has_axis && (axis < 0 || axis >= rank)) {
            out.keep(node);  // an axis outside the input: the walk names the node
            continue;
        }
        std::int64_t length = 1;
        if (has_axis) length = (*x)[static_cast<std::size_t>(axis)];
        else
            for (std::int64_t v : *x) length *= v;
        const std::vector<double> cond = model.tensor_values(*c->second, node.name()).to_doubles();
        std::vector<std::int64_t> kept;
        for (std::size_t i = 0; i < cond.size() && static_cast<std::int64_t>(i) < length; ++i)
            if (cond[i] != 0.0) kept.push_back(static_cast<std::int64_t>(i));
        if (kept.empty()) {
            out.keep(node);
            continue;
        }
        const std::string base = !node.name().empty() ? node.name() : node.output(0);
        std::string data = node.input(0);
        if (!has_axis) data = out.add_node("Reshape", {data, int64_vector(out, {length}, base + "_flat_shape")},
                                           base + "_flat")->output(0);
        onnx::NodeProto* pick =
            out.add_node("Gather", {data, int64_vector(out, kept, base + "_kept")}, base, node.output(0));
        add_axis_attribute(*pick, has_axis ? axis : 0);
        out.changed = true;
    }
    out.finish();
}

void spell_out_gathers_of_quantised_codes(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    const TensorLinks links(g);
    const auto& [initialisers, producer, readers, outputs] = links;
    auto codes_table = [&](const onnx::NodeProto& n) -> const onnx::NodeProto* {
        if (!OnnxModel::domain_of(n).empty() || n.op_type() != "Gather" || n.input_size() != 2 || n.output_size() != 1)
            return nullptr;
        const auto t = initialisers.find(n.input(0));
        if (t == initialisers.end() || (t->second->data_type() != onnx::TensorProto::INT8 &&
                                        t->second->data_type() != onnx::TensorProto::UINT8))
            return nullptr;
        const auto r = readers.find(n.output(0));
        if (outputs.contains(n.output(0)) || r == readers.end() || r->second.size() != 1) return nullptr;
        const onnx::NodeProto& dq = *r->second.front();
        if (!OnnxModel::domain_of(dq).empty() || dq.op_type() != "DequantizeLinear" || dq.input_size() < 2 ||
            dq.input(0) != n.output(0))
            return nullptr;
        // One scale (and zero point) for the whole table, constants; a zero point left out is
        // uint8's, which the quantisation below writes too.
        auto scalar = [&](const std::string& name) {
            const auto c = initialisers.find(name);
            return c != initialisers.end() && c->second->dims_size() <= 1 &&
                   (c->second->dims_size() == 0 || c->second->dims(0) == 1);
        };
        const bool zero = dq.input_size() > 2 && !dq.input(2).empty();
        if (!scalar(dq.input(1)) || (zero && !scalar(dq.input(2))) ||
            (!zero && t->second->data_type() != onnx::TensorProto::UINT8))
            return nullptr;
        return &dq;
    };
    if (std::none_of(g.node().begin(), g.node().end(), [&](const onnx::NodeProto& n) { return codes_table(n); })) return;
    OnnxSpellOut out(model);
    for (const onnx::NodeProto& node : out.old) {
        const onnx::NodeProto* dq = codes_table(node);
        if (!dq) {
            out.keep(node);
            continue;
        }
        // A table of codes looked up, then dequantised: the quantiser's other spelling of the
        // same values, a dequantised table looked up and quantised again on its own scale (exact:
        // each code comes back). The import then keeps the codes and gathers them.
        const std::string base = !node.name().empty() ? node.name() : node.output(0);
        std::vector<std::string> q = {dq->input(1)};
        if (dq->input_size() > 2 && !dq->input(2).empty()) q.push_back(dq->input(2));
        std::vector<std::string> dq_inputs = {node.input(0)};
        dq_inputs.insert(dq_inputs.end(), q.begin(), q.end());
        onnx::NodeProto* table = out.add_node("DequantizeLinear", dq_inputs, base + "_table");
        onnx::NodeProto* pick = out.add_node("Gather", {table->output(0), node.input(1)}, base);
        for (const auto& a : node.attribute()) *pick->add_attribute() = a;
        std::vector<std::string> q_inputs = {pick->output(0)};
        q_inputs.insert(q_inputs.end(), q.begin(), q.end());
        out.add_node("QuantizeLinear", q_inputs, base + "_codes", node.output(0));
        out.changed = true;
    }
    out.finish();
}

namespace {

// One value of a constant (an initialiser), or none.
std::optional<NdArray> scalar_initialiser(OnnxModel& model, const TensorLinks& links, const std::string& name,
                                          const std::string& node) {
    const auto c = links.initialisers.find(name);
    if (c == links.initialisers.end()) return std::nullopt;
    NdArray v = model.tensor_values(*c->second, node);
    if (v.size() != 1) return std::nullopt;
    return v;
}

// The scale and zero point of a per-tensor (de)quantisation of constants, as numbers; none for
// any other form.
std::optional<std::pair<double, std::int64_t>> tensor_quantisation(OnnxModel& model, const TensorLinks& links,
                                                                   const onnx::NodeProto& n) {
    if (!OnnxModel::domain_of(n).empty() || n.input_size() < 2) return std::nullopt;
    const auto s = scalar_initialiser(model, links, n.input(1), n.name());
    if (!s) return std::nullopt;
    std::int64_t zero = 0;
    if (n.input_size() > 2 && !n.input(2).empty()) {
        const auto z = scalar_initialiser(model, links, n.input(2), n.name());
        if (!z) return std::nullopt;
        zero = z->to_int64s()[0];
    }
    return std::make_pair(s->to_doubles()[0], zero);
}

// Renames `node`'s output 0 (kept last in `out`) and writes it quantised and dequantised on the
// quantisation of inputs `q` (a scale and maybe a zero point) under its old name.
void requantise_kept_output(OnnxSpellOut& out, const onnx::NodeProto& node, const std::vector<std::string>& q) {
    const std::string base = !node.name().empty() ? node.name() : node.output(0);
    onnx::NodeProto& kept = *out.nodes.Mutable(out.nodes.size() - 1);
    const std::string moved = out.fresh(node.output(0) + "_picked");
    kept.set_output(0, moved);
    std::vector<std::string> q_inputs = {moved};
    q_inputs.insert(q_inputs.end(), q.begin(), q.end());
    onnx::NodeProto* codes = out.add_node("QuantizeLinear", q_inputs, base + "_codes");
    std::vector<std::string> dq_inputs = {codes->output(0)};
    dq_inputs.insert(dq_inputs.end(), q.begin(), q.end());
    out.add_node("DequantizeLinear", dq_inputs, base + "_real", node.output(0));
    out.changed = true;
}

}  // namespace

void spell_out_requantised_gathers(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    const TensorLinks links(g);
    const auto& [initialisers, producer, readers, outputs] = links;
    auto quantisation = [&](const onnx::NodeProto& n) { return tensor_quantisation(model, links, n); };
    // The DequantizeLinear feeding a Gather's data and the QuantizeLinear alone reading its
    // output, when both are per tensor and on other scales or zero points.
    auto pair_of = [&](const onnx::NodeProto& n) -> std::optional<std::pair<const onnx::NodeProto*, const onnx::NodeProto*>> {
        if (!OnnxModel::domain_of(n).empty() || n.op_type() != "Gather" || n.input_size() != 2 || n.output_size() != 1 ||
            outputs.contains(n.output(0)))
            return std::nullopt;
        const auto p = producer.find(n.input(0));
        const auto r = readers.find(n.output(0));
        if (p == producer.end() || p->second->op_type() != "DequantizeLinear" || r == readers.end() ||
            r->second.size() != 1 || r->second.front()->op_type() != "QuantizeLinear" ||
            r->second.front()->input(0) != n.output(0))
            return std::nullopt;
        const auto a = quantisation(*p->second), b = quantisation(*r->second.front());
        if (!a || !b || *a == *b) return std::nullopt;
        return std::make_pair(p->second, r->second.front());
    };
    if (std::none_of(g.node().begin(), g.node().end(), [&](const onnx::NodeProto& n) { return pair_of(n).has_value(); }))
        return;
    OnnxSpellOut out(model);
    for (const onnx::NodeProto& node : out.old) {
        const auto pair = pair_of(node);
        out.keep(node);
        if (!pair) continue;
        // The gather moves the input's codes (quantised again on their own scale, each comes back
        // exactly); their requantisation to the output's scale follows, as a conversion of its own.
        requantise_kept_output(out, node, {pair->first->input().begin() + 1, pair->first->input().end()});
    }
    out.finish();
}

void spell_out_requantised_pads(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    const TensorLinks links(g);
    const auto& [initialisers, producer, readers, outputs] = links;
    const auto opset_at = model.opsets().find("");
    const std::int64_t opset = opset_at == model.opsets().end() ? 1 : opset_at->second;
    // The constant a Pad writes: its attribute before opset 11, its third input (an initialiser)
    // after; none for a value computed at run time.
    auto pad_value = [&](const onnx::NodeProto& n) -> std::optional<double> {
        if (opset < 11) {
            for (const auto& a : n.attribute())
                if (a.name() == "value") return static_cast<double>(a.f());
            return 0.0;
        }
        if (n.input_size() < 3 || n.input(2).empty()) return 0.0;
        const auto v = scalar_initialiser(model, links, n.input(2), n.name());
        if (!v) return std::nullopt;
        return v->to_doubles()[0];
    };
    // The code range of a DequantizeLinear's input: its zero point's type, uint8 without one.
    auto code_range = [&](const onnx::NodeProto& dq) -> std::optional<std::pair<double, double>> {
        int type = onnx::TensorProto::UINT8;
        if (dq.input_size() > 2 && !dq.input(2).empty()) {
            const auto z = initialisers.find(dq.input(2));
            if (z == initialisers.end()) return std::nullopt;
            type = z->second->data_type();
        }
        switch (type) {
            case onnx::TensorProto::UINT8: return std::make_pair(0.0, 255.0);
            case onnx::TensorProto::INT8: return std::make_pair(-128.0, 127.0);
            case onnx::TensorProto::UINT16: return std::make_pair(0.0, 65535.0);
            case onnx::TensorProto::INT16: return std::make_pair(-32768.0, 32767.0);
            default: return std::nullopt;
        }
    };
    // The QuantizeLinear alone reading a constant Pad of a DequantizeLinear's real values, when
    // the padded value has no code of the input's (it lies beyond them) and the two differ.
    auto reader_of = [&](const onnx::NodeProto& n) -> const onnx::NodeProto* {
        if (!OnnxModel::domain_of(n).empty() || n.op_type() != "Pad" || n.input_size() < 1 || n.output_size() != 1 ||
            outputs.contains(n.output(0)))
            return nullptr;
        for (const auto& a : n.attribute())
            if (a.name() == "mode" && a.s() != "constant") return nullptr;
        const auto p = producer.find(n.input(0));
        const auto r = readers.find(n.output(0));
        if (p == producer.end() || p->second->op_type() != "DequantizeLinear" || r == readers.end() ||
            r->second.size() != 1 || r->second.front()->op_type() != "QuantizeLinear" ||
            r->second.front()->input(0) != n.output(0))
            return nullptr;
        const auto a = tensor_quantisation(model, links, *p->second);
        const auto b = tensor_quantisation(model, links, *r->second.front());
        const auto value = pad_value(n);
        const auto range = code_range(*p->second);
        if (!a || !b || *a == *b || !value || !range || !std::isfinite(*value) || !(a->first > 0.0)) return nullptr;
        const double code = std::nearbyint(static_cast<float>(*value) / static_cast<float>(a->first)) +
                            static_cast<double>(a->second);
        if (code >= range->first && code <= range->second) return nullptr;
        return r->second.front();
    };
    if (std::none_of(g.node().begin(), g.node().end(), [&](const onnx::NodeProto& n) { return reader_of(n); })) return;
    OnnxSpellOut out(model);
    for (const onnx::NodeProto& node : out.old) {
        const onnx::NodeProto* q = reader_of(node);
        if (!q) {
            out.keep(node);
            continue;
        }
        // The model pads the real value and quantises once on the output's scale. Quantising the
        // input onto that scale first (each code of it comes back through the Pad unchanged) lets
        // the pad write the value's own code there; the input's codes have none for it.
        std::vector<std::string> q_params(q->input().begin() + 1, q->input().end());
        const std::string base = !node.name().empty() ? node.name() : node.output(0);
        std::vector<std::string> q_inputs = {node.input(0)};
        q_inputs.insert(q_inputs.end(), q_params.begin(), q_params.end());
        onnx::NodeProto* codes = out.add_node("QuantizeLinear", q_inputs, base + "_requantised");
        std::vector<std::string> dq_inputs = {codes->output(0)};
        dq_inputs.insert(dq_inputs.end(), q_params.begin(), q_params.end());
        onnx::NodeProto* real = out.add_node("DequantizeLinear", dq_inputs, base + "_requantised_real");
        out.keep(node);
        out.nodes.Mutable(out.nodes.size() - 1)->set_input(0, real->output(0));
        out.changed = true;
    }
    out.finish();
}

}  // namespace corvane

namespace corvane {

namespace {

// The values of `name` when a constant holds them: an initialiser or a Constant node's value.
std::optional<NdArray> flag_count_constant(OnnxModel& model, const TensorLinks& links, const std::string& name) {
    if (const auto t = links.initialisers.find(name); t != links.initialisers.end())
        return model.tensor_values(*t->second, name);
    const auto p = links.producer.find(name);
    if (p == links.producer.end() || !OnnxModel::domain_of(*p->second).empty() || p->second->op_type() != "Constant")
        return std::nullopt;
    for (const auto& a : p->second->attribute())
        if (a.name() == "value" && a.has_t()) return model.tensor_values(a.t(), name);
    return std::nullopt;
}

// A chain of torch's any (all: between two Nots): the flags cast to an integer, their ReduceSum
// and its comparison with zero; the sum's axes (none: every axis) and keepdims.
struct FlagCount {
    const onnx::NodeProto* cast = nullptr;
    const onnx::NodeProto* sum = nullptr;
    std::vector<std::int64_t> axes;
    std::int64_t keepdims = 1;
};

}  // namespace

void spell_out_flag_counts(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    auto reads_greater = [](const onnx::NodeProto& n) {
        return OnnxModel::domain_of(n).empty() && n.op_type() == "Greater" && n.input_size() == 2 && n.output_size() == 1;
    };
    if (std::none_of(g.node().begin(), g.node().end(), reads_greater)) return;
    const TensorLinks links(g);
    const auto opset_it = model.opsets().find("");
    const std::int64_t opset = opset_it == model.opsets().end() ? 0 : opset_it->second;
    OnnxTensorTypes types(model);
    // The one node reading `tensor`, which is no graph output; none otherwise.
    auto only_reader = [&](const std::string& tensor) -> const onnx::NodeProto* {
        const auto r = links.readers.find(tensor);
        if (links.outputs.contains(tensor) || r == links.readers.end() || r->second.size() != 1) return nullptr;
        return r->second.front();
    };
    auto chain_of = [&](const onnx::NodeProto& greater) -> std::optional<FlagCount> {
        if (!reads_greater(greater)) return std::nullopt;
        const auto zero = flag_count_constant(model, links, greater.input(1));
        if (!zero || zero->size() != 1 || zero->get(0) != 0.0) return std::nullopt;
        const auto s = links.producer.find(greater.input(0));
        if (s == links.producer.end()) return std::nullopt;
        const onnx::NodeProto& sum = *s->second;
        if (!OnnxModel::domain_of(sum).empty() || sum.op_type() != "ReduceSum" || sum.input_size() < 1 ||
            sum.output_size() != 1 || only_reader(sum.output(0)) != &greater)
            return std::nullopt;
        FlagCount f;
        f.sum = &sum;
        std::int64_t noop = 0;
        for (const auto& a : sum.attribute()) {
            if (a.name() == "keepdims") f.keepdims = a.i();
            if (a.name() == "noop_with_empty_axes") noop = a.i();
            if (a.name() == "axes") f.axes.assign(a.ints().begin(), a.ints().end());
        }
        if (sum.input_size() > 1 && !sum.input(1).empty()) {
            const auto axes = flag_count_constant(model, links, sum.input(1));
            if (!axes) return std::nullopt;
            f.axes = axes->to_int64s();
        }
        // No axes and the no-op flag: the sum is its input, no reduction.
        if (f.axes.empty() && noop != 0) return std::nullopt;
        const auto c = links.producer.find(sum.input(0));
        if (c == links.producer.end()) return std::nullopt;
        const onnx::NodeProto& cast = *c->second;
        if (!OnnxModel::domain_of(cast).empty() || cast.op_type() != "Cast" || cast.input_size() != 1 ||
            cast.output_size() != 1 || only_reader(cast.output(0)) != &sum ||
            types.elem_type(cast.input(0)) != onnx::TensorProto::BOOL)
            return std::nullopt;
        // Counts that cannot wrap: a narrower integer's sum could (ONNX Runtime's would wrap too).
        const std::int32_t to = static_cast<std::int32_t>(operator_int_attribute(cast, "to", 0));
        if (to != onnx::TensorProto::INT64 && to != onnx::TensorProto::INT32) return std::nullopt;
        f.cast = &cast;
        return f;
    };
    std::map<const onnx::NodeProto*, FlagCount> chains;  // by their comparison
    std::set<const onnx::NodeProto*> replaced;            // the casts and sums they replace
    for (const auto& n : g.node())
        if (const auto f = chain_of(n)) {
            chains.emplace(&n, *f);
            replaced.insert(f->cast);
            replaced.insert(f->sum);
        }
    if (chains.empty()) return;
    // The nodes of the old list by their place in the graph, which `out.old` copies.
    std::map<const onnx::NodeProto*, int> place;
    for (int i = 0; i < g.node_size(); ++i) place.emplace(&g.node(i), i);
    std::map<int, const FlagCount*> chain_at;
    std::set<int> dropped;
    for (const auto& [greater, f] : chains) chain_at.emplace(place.at(greater), &f);
    for (const onnx::NodeProto* n : replaced) dropped.insert(place.at(n));

    OnnxSpellOut out(model);
    for (int i = 0; i < out.old.size(); ++i) {
        const onnx::NodeProto& node = out.old.Get(i);
        if (dropped.contains(i)) continue;
        const auto at = chain_at.find(i);
        if (at == chain_at.end()) {
            out.keep(node);
            continue;
        }
        // Whether any flag holds along the axes: their maximum as float32 (0 or 1) above 0, the
        // same booleans as the count's, on the float kernels.
        const FlagCount& f = *at->second;
        const std::string base = !node.name().empty() ? node.name() : node.output(0);
        onnx::NodeProto* flags = out.add_node("Cast", {f.cast->input(0)}, base + "_flags");
        onnx::AttributeProto* to = flags->add_attribute();
        to->set_name("to");
        to->set_type(onnx::AttributeProto::INT);
        to->set_i(onnx::TensorProto::FLOAT);
        std::vector<std::string> max_inputs = {flags->output(0)};
        if (!f.axes.empty() && opset >= 18) max_inputs.push_back(int64_vector(out, f.axes, base + "_axes"));
        onnx::NodeProto* any = out.add_node("ReduceMax", max_inputs, base + "_any");
        if (!f.axes.empty() && opset < 18) {
            onnx::AttributeProto* a = any->add_attribute();
            a->set_name("axes");
            a->set_type(onnx::AttributeProto::INTS);
            for (std::int64_t e : f.axes) a->add_ints(e);
        }
        onnx::AttributeProto* keep = any->add_attribute();
        keep->set_name("keepdims");
        keep->set_type(onnx::AttributeProto::INT);
        keep->set_i(f.keepdims != 0 ? 1 : 0);
        onnx::TensorProto zero;
        zero.set_name(out.fresh(base + "_zero"));
        zero.set_data_type(onnx::TensorProto::FLOAT);
        zero.add_float_data(0.0f);
        out.added.push_back(zero);
        out.add_node("Greater", {any->output(0), zero.name()}, base, node.output(0));
        out.changed = true;
    }
    out.finish();
}

}  // namespace corvane
